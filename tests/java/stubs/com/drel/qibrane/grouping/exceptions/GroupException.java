package com.drel.qibrane.grouping.exceptions;

public class GroupException extends com.drel.qibrane.DirectoryException {
    public GroupException() { super(112); }
}
