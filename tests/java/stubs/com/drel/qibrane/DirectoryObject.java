package com.drel.qibrane;

public class DirectoryObject {
    private final String domainId;
    private final Object objectId;
    public DirectoryObject(String domainId, Object objectId) {
        this.domainId = domainId;
        this.objectId = objectId;
    }
    public String getDomainId() { return domainId; }
    public Object getObjectId() { return objectId; }
    public String toString() { return domainId + "/" + objectId; }
}
