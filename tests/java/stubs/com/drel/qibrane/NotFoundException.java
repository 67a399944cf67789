package com.drel.qibrane;

public class NotFoundException extends com.drel.qibrane.DirectoryException {
    public NotFoundException() { super(15); }
    public NotFoundException(String message) { super(15, message); }
}
