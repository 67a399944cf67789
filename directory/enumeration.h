// Search results (DirectoryEnumeration) and class listings (ClassEnumeration).
#ifndef QIB_DIRECTORY_ENUMERATION_H
#define QIB_DIRECTORY_ENUMERATION_H

#include <mutex>

#include "runtime/translatable.h"

class AbstractVarSet;
class Acl;
class Any;
class Attributes;
class DirName;
class DirNameEntry;
class Directory;
class MessageBase;
class Parser;
class SearchHelper;

enum {
    OBJ_DIRENUM_ID = 1010,
    OBJ_DIRENUM_ENTRY_ID = 1011,
    OBJ_DIRENUM_LIST_ID = 1012,
    OBJ_CLASSENUM_ID = 1020,
    OBJ_CLASSENUM_ENTRY_ID = 1021,
    OBJ_CLASSENUM_LIST_ID = 1022,
};

// Makes the script object of one search result (a ZemDirectoryObject) for getArrayElement. The
// arguments stay the enumeration's; the result is new and owned by the caller.
typedef Translatable* (*DirectoryObjectFactory)(Directory* d, const DirName* base, const DirNameEntry* entry,
                                                const Attributes* attrs, const Acl* acl);

// The found objects of a search, each an entry, its attributes and its ACL (any of them may be
// NULL), with a cursor. Owns every element; one owner at a time.
class DirectoryEnumeration : public Translatable {
public:
    // One element; deletes its three members.
    class EnumEntry : public Translatable {
    public:
        EnumEntry(DirNameEntry* e, Attributes* a, Acl* c) : entry(e), attributes(a), acl(c), next(nullptr) {}
        ~EnumEntry() override;
        DirNameEntry* entry;
        Attributes* attributes;
        Acl* acl;
        EnumEntry* next;
    };

    DirectoryEnumeration();
    DirectoryEnumeration(const DirectoryEnumeration&) = delete;
    DirectoryEnumeration& operator=(const DirectoryEnumeration&) = delete;
    ~DirectoryEnumeration() override;

    // Takes ownership of the three. A provider may append from several threads at once.
    void append(DirNameEntry* entry, Attributes* attrs, Acl* acl);
    // Moves the cursor on; after it answered false the next call starts again at the first element.
    bool next();
    // Members of the element under the cursor, NULL without one; the enumeration keeps them.
    DirNameEntry* getName() const;
    Attributes* getAttributes() const;
    Acl* getAcl() const;
    // Moves every element of other to the end of this one; other is left empty. NULL changes nothing.
    void takeContents(DirectoryEnumeration* other);
    int getCount() const { return count; }
    EnumEntry* getHead() const { return head; }

    // The name the search ran under (the enumeration takes it) and the directory it ran in (not owned).
    void setBase(DirName* base, Directory* d);
    const DirName* getBaseName() const { return baseName; }
    Directory* getDirectory() const { return directory; }
    // The filter of the search that fills this enumeration; lent by the search, never freed here.
    void setFilter(SearchHelper* f) { filter = f; }
    SearchHelper* getFilter() const { return filter; }

    // Member "size" answers the element count; any other member 21.
    virtual int callMemberFn(Parser* p, Any** result, AbstractVarSet* scope, const char* member, Any** args);
    virtual const char* getObjectType() const { return "DirectoryEnumeration"; }
    // The scope-less form answers as the scoped one, so "size" is reachable through either.
    int callMemberFn(Parser* p, Any** result, Translatable* self, const char* member, Any** args) override;
    int getArrayElement(Parser* p, Any** result, const Any* index) const override;
    int findNext(Parser* p, Any** result, const Any* previous) override;

    // Set by the directory's script layer once ZemDirectoryObject exists; until then indexing a
    // valid element answers 21.
    static DirectoryObjectFactory _objectFactory;

private:
    friend int DirectoryEnumerationEELXlator(MessageBase* m, Translatable** obj, int direction);
    EnumEntry* head;
    EnumEntry* tail;
    EnumEntry* cursor;
    int count;
    DirName* baseName;
    Directory* directory;
    SearchHelper* filter;
    std::mutex appendLock;
};

// Class names below a name, with a cursor.
class ClassEnumeration : public Translatable {
public:
    class EnumEntry : public Translatable {
    public:
        explicit EnumEntry(const char* cls);
        ~EnumEntry() override;
        char* className;
        EnumEntry* next;
    };

    ClassEnumeration();
    ClassEnumeration(const ClassEnumeration&) = delete;
    ClassEnumeration& operator=(const ClassEnumeration&) = delete;
    ~ClassEnumeration() override;

    // Keeps a copy of className.
    void append(const char* className);
    bool next();
    const char* getClass() const;
    void takeContents(ClassEnumeration* other);
    EnumEntry* getHead() const { return head; }

private:
    friend int ClassEnumerationEELXlator(MessageBase* m, Translatable** obj, int direction);
    EnumEntry* head;
    EnumEntry* tail;
    EnumEntry* cursor;
};

// Codec translators of ids 1010 to 1012 and 1020 to 1022.
int DirectoryEnumerationXlator(MessageBase* m, Translatable** obj, int direction);
int DirectoryEnumerationEEXlator(MessageBase* m, Translatable** obj, int direction);
int DirectoryEnumerationEELXlator(MessageBase* m, Translatable** obj, int direction);
int ClassEnumerationXlator(MessageBase* m, Translatable** obj, int direction);
int ClassEnumerationEEXlator(MessageBase* m, Translatable** obj, int direction);
int ClassEnumerationEELXlator(MessageBase* m, Translatable** obj, int direction);

#endif
