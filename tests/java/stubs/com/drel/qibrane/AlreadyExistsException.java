package com.drel.qibrane;

public class AlreadyExistsException extends com.drel.qibrane.DirectoryException {
    public AlreadyExistsException() { super(33); }
    public AlreadyExistsException(String message) { super(33, message); }
}
