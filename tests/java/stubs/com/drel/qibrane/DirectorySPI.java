package com.drel.qibrane;

public interface DirectorySPI {
    DirectoryObject resolve(Principal principal, DirectoryObject parent, DirNameEntry entry);
    void search(Principal principal, SearchHelper filter, DirectoryObject parent, DirNameEntry entry,
                DirectoryEnumeration out);
    Object execute(Principal principal, DirectoryObject target, String operation, Object[] args);
    Attributes getAttributes(Principal principal, DirectoryObject target);
    Acl getAcl(Principal principal, DirectoryObject target);
}
