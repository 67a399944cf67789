package com.drel.qibrane;

public class WorkflowConfirmationException extends com.drel.qibrane.DirectoryException {
    public WorkflowConfirmationException() { super(70); }
}
