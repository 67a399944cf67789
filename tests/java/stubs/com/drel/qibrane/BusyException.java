package com.drel.qibrane;

public class BusyException extends com.drel.qibrane.DirectoryException {
    public BusyException() { super(71); }
}
