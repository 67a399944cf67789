// Directory names: an ordered list of components, each a class with ordered attributes.
#ifndef QIB_DIRECTORY_DIRNAME_H
#define QIB_DIRECTORY_DIRNAME_H

#include "runtime/translatable.h"

class Any;
class MessageBase;
class Parser;

// Object type ids of names on the wire.
enum {
    OBJ_DIRNAMEENTRY_ID = 1004,
    OBJ_DIRNAMEENTRY_ATTR_ID = 1005,
    OBJ_DIRNAMEENTRY_ATTRLIST_ID = 1006,
    OBJ_DIRNAME_ID = 1007,
    OBJ_DIRNAME_NODE_ID = 1008,
    OBJ_DIRNAME_NODELIST_ID = 1009,
};

// Longest class, attribute segment, attribute name and (quotes removed) component of a name.
enum { DIRNAME_MAX_PART = 255 };

// One component: a class (or class pattern) and its attributes in order of addition. Several
// attributes may share a name; a look-up by name takes the first. Not thread-safe.
class DirNameEntry : public Translatable {
public:
    class AttrList : public Translatable {
    public:
        AttrList(const char* name, Any* value, bool isExpression);
        ~AttrList() override;
        char* name;
        bool isExpression;
        Any* value;  // owned, may be NULL
        AttrList* next;
    };

    explicit DirNameEntry(const char* className);
    DirNameEntry(const char* className, const char* attrName, const char* attrValue);
    DirNameEntry(const char* className, const char* name1, const char* value1, const char* name2,
                 const char* value2);
    DirNameEntry(const DirNameEntry& other);
    DirNameEntry& operator=(const DirNameEntry&) = delete;
    ~DirNameEntry() override;

    // Parses one component; quotes protect ":" in the class and "," in attribute segments.
    // A new entry (caller owns it) with *err = 0, or NULL with *err a directory error code.
    static DirNameEntry* createFromString(const char* text, int* err);

    // The component's text; the caller frees it.
    char* toString(Parser* p) override;

    // Every setter appends, never replaces an attribute of the same name.
    void setAttribute(const char* name, const char* value);
    void setAttribute(const char* name, bool value);
    void setAttribute(const char* name, int value);
    void setAttribute(const char* name, long long value);
    void setAttribute(const char* name, float value);
    void setAttribute(const char* name, double value);
    void setAttributeExpression(const char* name, const char* text);
    // Takes ownership of value.
    void addAttribute(const char* name, Any* value, bool isExpression);

    // By position from 0; NULL when out of range. The entry keeps ownership.
    const char* getAttributeName(int i) const;
    Any* getAttributeValue(int i) const;
    Any* getAttributeValue(const char* name) const;
    bool isAttributeExpression(int i) const;
    int getAttributeCount() const;
    // The text of the first attribute of that name when it is a string; the entry keeps it.
    char* getStringAttributeValue(const char* name) const;

    // One-sided: every attribute of this entry must be matched by the first of its name in other.
    bool operator==(const DirNameEntry& other) const;
    unsigned long hashValue() const;
    virtual const char* getObjectName() const { return "com.drel.DirNameEntry"; }

    char* className;  // owned; the text between the brackets for a class pattern
    bool isClassPattern;
    AttrList* attrHead;
    AttrList* attrTail;

private:
    AttrList* find(const char* name) const;
    AttrList* at(int i) const;
};

// A whole name: absolute ("/..."), a domain reference ("//...") or relative. Owns its components.
class DirName : public Translatable {
public:
    class NameList : public Translatable {
    public:
        explicit NameList(DirNameEntry* e) : entry(e), next(nullptr) {}
        ~NameList() override;
        DirNameEntry* entry;  // owned
        NameList* next;
    };

    DirName();
    DirName(const DirName& other);
    DirName& operator=(const DirName&) = delete;
    ~DirName() override;

    // Parses a whole name; quotes protect only "/". A new name (caller owns it) with *err = 0, or
    // NULL with *err a directory error code. err may be NULL.
    static DirName* createFromString(const char* text, int* err);

    // The name's text; the caller frees it.
    char* toString(Parser* p) override;

    // Both take ownership of the entry.
    NameList* append(DirNameEntry* e);
    NameList* prepend(DirNameEntry* e);
    // The i-th component from 0, NULL when out of range.
    DirNameEntry* get(int i) const;

    long hashValue() const;
    virtual const char* getObjectName() const { return "com.drel.DirName"; }

    NameList* head;
    NameList* tail;
    int count;
    bool absolute;
    bool domainRef;
};

// Codec translators of ids 1004 to 1009.
int DirNameEntryXlator(MessageBase* m, Translatable** obj, int direction);
int DirNameEntryAXlator(MessageBase* m, Translatable** obj, int direction);
int DirNameEntryAlXlator(MessageBase* m, Translatable** obj, int direction);
int DirNameXlator(MessageBase* m, Translatable** obj, int direction);
int DirNameNXlator(MessageBase* m, Translatable** obj, int direction);
int DirNameNLXlator(MessageBase* m, Translatable** obj, int direction);

// Hash of a value as name components use it: defined for every value, NaN and out-of-range
// floating values included.
unsigned long dirValueHash(const Any* v);

#endif
