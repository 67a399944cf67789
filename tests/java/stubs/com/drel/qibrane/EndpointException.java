package com.drel.qibrane;

public class EndpointException extends com.drel.qibrane.DirectoryException {
    public EndpointException() { super(103); }
}
