// The host's "filesystem" object: reads pieces of the host's files for a client that cannot reach the
// daemon's file-transfer port (a stream pulled through "readBytes").
#ifndef QIB_SERVER_FSSPI_H
#define QIB_SERVER_FSSPI_H

#include "directory/spi.h"

// No state of its own; runs on the directory worker threads.
class FileSystemSPI : public DirectorySPI {
public:
    // Federates "filesystem" for the host.
    FileSystemSPI();

    // "filesystem:" below the host gives the file system's object; each component below it that
    // carries a "name" gives the object whose value is the path so far ("/etc", "/etc/hosts").
    int resolve(const Endpoint* endpoint, const Principal* p, DirectoryObject* current,
                const DirNameEntry* component, DirectoryObject*& out) override;
    int search(const Endpoint*, const Principal*, SearchHelper*, DirectoryObject*, const DirNameEntry*, char*,
               DirectoryEnumeration*) override {
        return 15;
    }
    // "readBytes" (string path, int64 offset): completes with a FileIo; a failure is its kind.
    int execute(const Principal* p, DirectoryObject* target, const char* operation, Any** args,
                FutureResult* result) override;
    int getAttributes(const Principal*, DirectoryObject*, Attributes*& out) override {
        out = nullptr;
        return 21;
    }
    int listen(const Principal*, DirectoryObject*, const DirNameEntry*, int) override { return 0; }
    int getAcl(const Principal*, DirectoryObject*, Acl*& out) override {
        out = nullptr;
        return 21;
    }
    bool isIdle() override { return false; }
    bool isNetworkSPI() override { return false; }
    void closeDirectory() override {}

    // Most bytes one answer carries.
    enum { CHUNK = 32768 };
};

#endif
