// The authentication provider: the login services a daemon offers as directory classes (the host's
// native users and groups, and on a primary server the domain-wide class "auth").
#ifndef QIB_SERVER_AUTHSPI_H
#define QIB_SERVER_AUTHSPI_H

#include "directory/spi.h"

// No state of its own; runs on the directory worker threads.
class AuthSPI : public DirectorySPI {
public:
    // server: federates "auth" domain-wide; otherwise "nativeUser" and "nativeGroup".
    explicit AuthSPI(bool server);

    int resolve(const Endpoint* endpoint, const Principal* p, DirectoryObject* current,
                const DirNameEntry* component, DirectoryObject*& out) override;
    int search(const Endpoint* endpoint, const Principal* p, SearchHelper* filter, DirectoryObject* current,
               const DirNameEntry* component, char* attrList, DirectoryEnumeration* out) override;
    int execute(const Principal* p, DirectoryObject* target, const char* operation, Any** args,
                FutureResult* result) override;
    int getAttributes(const Principal*, DirectoryObject*, Attributes*& out) override {
        out = nullptr;
        return 21;
    }
    int list(const Principal* p, DirectoryObject* target, ClassEnumeration* out) override;
    int listen(const Principal*, DirectoryObject*, const DirNameEntry*, int) override { return 0; }
    int getAcl(const Principal*, DirectoryObject*, Acl*& out) override {
        out = nullptr;
        return 21;
    }
    bool isIdle() override { return false; }
    bool isNetworkSPI() override { return false; }
    void closeDirectory() override {}
};

#endif
