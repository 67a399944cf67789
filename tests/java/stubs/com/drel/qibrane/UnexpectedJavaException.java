package com.drel.qibrane;

public class UnexpectedJavaException extends com.drel.qibrane.DirectoryException {
    public UnexpectedJavaException() { super(25); }
}
