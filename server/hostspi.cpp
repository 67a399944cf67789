#include "server/hostspi.h"

// STUB (host provider): the provider defaults. Replaced by the host provider.

HostSPI* HostSPI::_instance = nullptr;

HostSPI::HostSPI() {}

int HostSPI::resolve(const Endpoint*, const Principal*, DirectoryObject*, const DirNameEntry*,
                     DirectoryObject*& out) {
    out = nullptr;
    return 21;
}

int HostSPI::search(const Endpoint*, const Principal*, SearchHelper*, DirectoryObject*, const DirNameEntry*,
                    char*, DirectoryEnumeration*) {
    return 21;
}

int HostSPI::execute(const Principal*, DirectoryObject*, const char*, Any**, FutureResult*) { return 21; }

int HostSPI::getAttributes(const Principal*, DirectoryObject*, Attributes*& out) {
    out = nullptr;
    return 21;
}

int HostSPI::getAcl(const Principal*, DirectoryObject*, Acl*& out) {
    out = nullptr;
    return 21;
}
