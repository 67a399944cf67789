package com.drel.qibrane;

public class NameFormatException extends com.drel.qibrane.DirectoryException {
    public NameFormatException(int code, String message) { super(code, message); }
}
