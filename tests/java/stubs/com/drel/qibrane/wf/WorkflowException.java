package com.drel.qibrane.wf;

public class WorkflowException extends com.drel.qibrane.DirectoryException {
    public WorkflowException() { super(102); }
}
