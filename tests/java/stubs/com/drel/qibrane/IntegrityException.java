package com.drel.qibrane;

public class IntegrityException extends com.drel.qibrane.DirectoryException {
    public IntegrityException() { super(72); }
}
