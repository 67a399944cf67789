// The script object of one directory entry: indexing a search result from a script yields one.
// Member calls read the entry's attributes and ACL; any other member runs that operation remotely
// on the entry. Member calls block the script's thread, which must be neither the coms thread nor
// the exec-dir thread.
#ifndef QIB_DIRECTORY_ZEMDIROBJ_H
#define QIB_DIRECTORY_ZEMDIROBJ_H

#include "runtime/translatable.h"

class AbstractVarSet;
class Acl;
class Any;
class Attributes;
class DirName;
class DirNameEntry;
class Directory;
class Parser;

// The type id under which scripts find the members of directory entries, and the class name.
enum { OBJ_ZEMDIROBJ_ID = 1015 };
#define ZEMDIROBJ_CLASS_NAME "ZemDirectoryObject"

class ZemDirectoryObject : public Translatable {
public:
    // name copied; nothing known yet.
    ZemDirectoryObject(Directory* d, const DirName* name);
    // A found entry: the name is base without its last (pattern) component, followed by a copy of
    // entry, so that later reads reach the entry itself. a and acl are copied when given.
    ZemDirectoryObject(Directory* d, const DirName* base, const DirNameEntry* entry, const Attributes* a,
                       const Acl* acl);
    ~ZemDirectoryObject() override;
    ZemDirectoryObject(const ZemDirectoryObject&) = delete;
    ZemDirectoryObject& operator=(const ZemDirectoryObject&) = delete;

    const DirName* getName() const { return name; }
    // The attributes known from the search (handed over once), else fetched; 0 or the code.
    int getAttributes(Attributes** out);
    int getAcl(Acl** out);

    // "getAttributes" and "getAcl" give an object reference to a map or ACL; any other member runs a
    // remote execute and gives its value. 0, or the failing read's or execute's code.
    virtual int callMemberFn(Parser* p, Any** result, AbstractVarSet* vars, const char* member, Any** args);
    int callMemberFn(Parser* p, Any** result, Translatable* self, const char* member, Any** args) override;
    virtual const char* getObjectType() const { return "ZemDirectoryObject"; }
    // Its own id, so that a script's member call finds the class's prototype.
    int getObjectID() const override { return OBJ_ZEMDIROBJ_ID; }

    // Installs the factory through which search results make these objects, and registers the
    // class with the scripts' prototype registry. Called once, from Directory::init.
    static void install();

private:
    DirName* name;
    Attributes* attributes;
    Acl* acl;
    Directory* directory;
};

#endif
