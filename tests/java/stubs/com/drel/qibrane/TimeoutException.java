package com.drel.qibrane;

public class TimeoutException extends com.drel.qibrane.DirectoryException {
    public TimeoutException() { super(13); }
}
