// The parse-and-run context of one zem text. For now only its process-wide prototype registry; the
// parse context (lexer, tree, error, scopes, output) joins it later.
#ifndef QIB_ZEM_PARSER_H
#define QIB_ZEM_PARSER_H

class Any;
class Translatable;

class Parser {
public:
    // The registry has no lock: it is filled before scripts run and only read afterwards.

    // Registers name (a leading "drel.wf.var.api." is dropped) for typeId; a second registration of
    // the same id and name is ignored. The prototype is pinned while it is registered.
    static void registerObject(int typeId, const char* name, Translatable* prototype, bool alias);
    // A second name for the newest class named className; nothing when there is none.
    static void registerAlias(const char* className, const char* aliasName, Translatable* prototype);
    // Gives the newest class named className a copy of the 0-terminated list of member-name indexes.
    static void registerMembers(const char* className, const int* members);
    // Name of the newest entry with typeId, aliases included; NULL when none.
    static const char* findObjectName(int typeId);
    // Prototype of the newest non-alias entry for obj's type id; NULL when none.
    static Translatable* findPrototype(const Translatable* obj);
    // A new reference value to the prototype registered under name (caller owns it); NULL when none.
    static Any* findPrototypeByName(const char* name);
    // Whether obj's class lists name among the members a script may take as values.
    static bool isFunctionOf(const Translatable* obj, const char* name);
    // Empties the registry; prototypes that nothing else counts are deleted.
    static void unregisterAll();

    // The class's construct on its prototype with this parser; 51 when no class has that name.
    int constructObject(Translatable** made, const char* className, Any** args);

private:
    struct ObjectEntry;
    static ObjectEntry* _objects;
};

#endif
