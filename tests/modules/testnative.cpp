// A native module for per-user helper children: its moduleMain gives a provider that has nothing
// and answers 9 to everything.
#include "directory/spi.h"

namespace {

class EmptySPI : public DirectorySPI {
public:
    int resolve(const Endpoint*, const Principal*, DirectoryObject*, const DirNameEntry*,
                DirectoryObject*& out) override {
        out = nullptr;
        return 9;
    }
    int search(const Endpoint*, const Principal*, SearchHelper*, DirectoryObject*, const DirNameEntry*, char*,
               DirectoryEnumeration*) override {
        return 9;
    }
    int execute(const Principal*, DirectoryObject*, const char*, Any**, FutureResult*) override { return 9; }
    int getAttributes(const Principal*, DirectoryObject*, Attributes*& out) override {
        out = nullptr;
        return 9;
    }
    int getAcl(const Principal*, DirectoryObject*, Acl*& out) override {
        out = nullptr;
        return 9;
    }
};

}  // namespace

extern "C" DirectorySPI* moduleMain() { return new EmptySPI(); }
