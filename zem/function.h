// Functions defined in a script: parameters, name, body and where they were defined.
#ifndef QIB_ZEM_FUNCTION_H
#define QIB_ZEM_FUNCTION_H

#include "runtime/translatable.h"
#include "zem/any.h"

class Location;
class StmtAstNode;

// Held by counted reference (ObjRef), so a function outlives the parser that built it.
class Function : public Translatable {
public:
    Function();
    ~Function() override;

    void setName(const char* name);
    void addArgument(const char* name);
    // Deletes the old body and takes the new one.
    void setBody(StmtAstNode* body);
    void setLocation(const Location* where);

    const char* getName() const { return _name; }
    StmtAstNode* getBody() const { return _body; }
    const Location* getLocation() const { return _location; }
    int getArgumentCount() const { return _count; }
    // The i-th parameter name, NULL past the end.
    const char* getArgument(int i) const;

    int getObjectID() const override { return OBJ_FUNCTION_ID; }
    // The name (or "<anonymous>"), a blank and the location's text; caller frees.
    char* toString(Parser* p) override;
    // Runs the body in a new function scope whose parent is the caller's current scope (dynamic
    // scoping), parameters bound to references of the arguments. 108 when the body fails; else 0
    // with the returned value, or null, in *result.
    int call(Parser* p, const Location* callSite, Any** result, Any** args) override;
    // call, taking over the arguments (the array stays the caller's): each is bound as it is
    // rather than through a reference made of it.
    int callTaking(Parser* p, const Location* callSite, Any** result, Any** args);
    int getField(Parser* p, Any** result, const char* name) const override;

private:
    struct Param {
        char* name;
        // The name's length and scope hash, found once.
        size_t length;
        uint32_t hash;
        Param* next;
    };
    int run(Parser* p, const Location* callSite, Any** result, Any** args, bool take);
    Param* _first;
    Param* _last;
    int _count;
    char* _name;
    StmtAstNode* _body;
    Location* _location;
};

#endif
