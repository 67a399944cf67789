// The host provider: root provider of the daemon's directory.
#ifndef QIB_SERVER_HOSTSPI_H
#define QIB_SERVER_HOSTSPI_H

#include "directory/spi.h"

// Stub until the host provider lands: the provider base's defaults, 21 "Not Implemented" for the
// operations the base leaves abstract.
class HostSPI : public DirectorySPI {
public:
    HostSPI();
    int resolve(const Endpoint* endpoint, const Principal* p, DirectoryObject* current,
                const DirNameEntry* component, DirectoryObject*& out) override;
    int search(const Endpoint* endpoint, const Principal* p, SearchHelper* filter, DirectoryObject* current,
               const DirNameEntry* component, char* attrList, DirectoryEnumeration* out) override;
    int execute(const Principal* p, DirectoryObject* target, const char* operation, Any** args,
                FutureResult* result) override;
    int getAttributes(const Principal* p, DirectoryObject* target, Attributes*& out) override;
    int getAcl(const Principal* p, DirectoryObject* target, Acl*& out) override;

    // The daemon's one host provider; made by start-up.
    static HostSPI* _instance;
};

#endif
