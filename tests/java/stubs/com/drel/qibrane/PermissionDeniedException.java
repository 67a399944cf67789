package com.drel.qibrane;

public class PermissionDeniedException extends com.drel.qibrane.DirectoryException {
    public PermissionDeniedException() { super(23); }
}
