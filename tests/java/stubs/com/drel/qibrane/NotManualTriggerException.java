package com.drel.qibrane;

public class NotManualTriggerException extends com.drel.qibrane.DirectoryException {
    public NotManualTriggerException() { super(58); }
}
