package com.drel.qibrane;

public class NoLoginException extends com.drel.qibrane.DirectoryException {
    public NoLoginException() { super(96); }
}
