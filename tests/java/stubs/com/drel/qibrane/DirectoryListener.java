package com.drel.qibrane;

public interface DirectoryListener {
    void onObjectAdded(DirNameEntry entry, Attributes attributes, Acl acl);
    void onObjectModified(DirNameEntry entry, Attributes attributes, Acl acl);
    void onObjectDeleted(DirNameEntry entry, Attributes attributes);
    void onLostConnection();
    void onConnected();
}
