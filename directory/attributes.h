// Attributes: the one map type of the system, names to script values with display hints.
#ifndef QIB_DIRECTORY_ATTRIBUTES_H
#define QIB_DIRECTORY_ATTRIBUTES_H

#include "runtime/translatable.h"
#include "zem/any.h"

class MessageBase;
class Parser;
class Principal;

enum {
    OBJ_ATTRIBUTES_ENTRY_ID = 1002,
    OBJ_ATTRIBUTES_LIST_ID = 1003,
};

// A singly linked list, newest entry first; a name may occur more than once and every look-up by
// name takes the newest entry of that name. Not thread-safe: one owner at a time.
// Where the map is: ZemPlaced (zem/any.h). What is put into a map sent away is sent away with it.
class Attributes : public Translatable, public ZemPlaced {
public:
    // One entry. An owned value is held through the ObjRef part (a counted reference); a lent value
    // (setAttributeDontFree) is kept beside it and never released by the map.
    class AttrList : public ObjRef, public Translatable {
    public:
        AttrList(const char* name, Any* value, int hint, bool owns);
        ~AttrList() override;
        Any* getValue() const { return ownsValue ? static_cast<Any*>(getTarget()) : lent; }
        // Replaces the value: an owned old value is released, a lent one dropped; the map owns the new.
        void replace(Any* value);

        char* name;
        int displayHint;
        bool ownsValue;
        Any* lent;
        AttrList* next;
    };

    Attributes();
    // A deep copy: every value cloned, order kept.
    Attributes(const Attributes& other);
    Attributes& operator=(const Attributes&) = delete;
    ~Attributes() override;

    // Typed setters replace the value of the newest entry of that name (keeping its place and hint),
    // else put a new entry at the head.
    void setAttribute(const char* name, bool value, int hint = 0);
    void setAttribute(const char* name, int value, int hint = 0);
    void setAttribute(const char* name, long long value, int hint = 0);
    void setAttribute(const char* name, float value, int hint = 0);
    void setAttribute(const char* name, double value, int hint = 0);
    // Always a new entry at the head holding a plain string (NULL: a string without text).
    void setAttribute(const char* name, const char* value, int hint = 0);
    // A new entry at the head taking a counted reference to value (NULL allowed).
    void addAttribute(const char* name, Any* value, int hint = 0);
    // Replaces the value of the newest entry of that name (hint kept), else as addAttribute.
    void addOrSetAttribute(const char* name, Any* value, int hint = 0);
    // A new entry at the head that refers to value without ever releasing it.
    void setAttributeDontFree(const char* name, Any* value, int hint = 0);

    // The newest entry's value or NULL; the map keeps it.
    Any* getAttribute(const char* name);
    const Any* getAttribute(const char* name) const;
    // A new value the caller always owns: a copy of the newest entry's value, or undefined.
    Any* getAttributeOrUndefined(const char* name) const;
    // The text of the newest string entry of that name (the map keeps it); a NULL value on the way
    // ends the search with NULL.
    const char* getStringAttribute(const char* name) const;
    int getDisplayHint(const char* name) const;
    // NULL-terminated heap array of heap names in list order; free with freeKeys.
    char** getKeys() const;
    static void freeKeys(char** keys);
    int size() const;
    // Removes every entry.
    void clear();
    AttrList* getHead() const { return head; }

    bool operator==(const Attributes& other) const;
    bool operator!=(const Attributes& other) const { return !(*this == other); }
    int isEqual(const Principal* who, bool* equal, const Translatable* other) const override;
    int clone(const Principal* who, Translatable** copy) const override;

    // "{ "name" : value, ... }"; the caller frees it. toJSON gives the same text.
    char* toString(Parser* p) override;
    char* toJSON(Parser* p) override;
    // URL-encoded name=value pairs joined by "&"; NULL for an empty map. The caller frees it.
    char* toHTTPQuery() const;
    // The query of url as plain strings, last pair newest; NULL without "?" or with a piece lacking
    // "=". The caller owns the map.
    static Attributes* fromURL(const char* url);

    int getField(Parser* p, Any** result, const char* name) const override;
    int setField(Parser* p, const char* name, Any* value) override;
    int getArrayElement(Parser* p, Any** result, const Any* index) const override;
    int setArrayElement(Parser* p, const Any* index, Any* value) override;
    int getObjectID() const override { return OBJ_ATTRIBUTES_ID; }
    virtual const char* getObjectType() const { return "Attributes"; }

private:
    friend int AttributesALXlator(MessageBase* m, Translatable** obj, int direction);
    AttrList* find(const char* name) const;
    void pushHead(AttrList* e);
    void setScalar(const char* name, Any* value, int hint);

    AttrList* head;
};

// Codec translators of ids 1001, 1002 and 1003.
int AttributesXlator(MessageBase* m, Translatable** obj, int direction);
int AttributesAXlator(MessageBase* m, Translatable** obj, int direction);
int AttributesALXlator(MessageBase* m, Translatable** obj, int direction);

// Points the runtime's properties hook at the Attributes maker; Directory::init calls it.
void installPropertiesHook();

#endif
