package com.drel.qibrane;

public class NotImplementedException extends com.drel.qibrane.DirectoryException {
    public NotImplementedException() { super(21); }
}
