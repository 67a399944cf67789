/*
 * Holds the parts of the syntax tree that do not depend on one operator's meaning: ownership of
 * child nodes, reading of operands, and a debug dump. The shared evaluation routines call a node's
 * evaluate, which may yield a plain value or a reference to an lvalue, and read through the
 * lvalue; identifiers skip that step and go straight to the scope. Nodes own their children and
 * lists, so deleting a root frees what hangs below it. A dump walks the same links, with the depth
 * kept in one static counter that all nodes share.
 */
#include "zem/ast.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <typeinfo>

#include "zem/error.h"
#include "zem/function.h"
#include "zem/parser.h"
#include "zem/varset.h"

// Indexed by opcode: 16 is "+", 31 is "!==", 35 to 37 are the bitwise names. The list stops at 37,
// so entries 38 to 57 are NULL like the gaps, and readers must expect NULL. Inserting an entry
// shifts the name of every later opcode.
const char* const opName[58] = {
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    "+",
    "-",
    "*",
    "/",
    "%",
    "<",
    "<=",
    ">",
    ">=",
    "<<",
    ">>",
    ">>>",
    "==",
    "!=",
    "===",
    "!==",
    NULL,
    NULL,
    NULL,
    "OP_BITWISE_AND",
    "OP_BITWISE_OR",
    "OP_BITWISE_XOR",
};

// Depth in steps of four spaces. It must be back at its old value after each child, or all later
// lines of the dump shift.
int AstNode::_indent = 0;

// Covers opcodes outside the table as well as its gaps: 16 gives "+", while 32 and 58 both give
// "?", so the result can go to printf without a check.
static const char* opText(int opcode) {
    const char* name = opcode >= 0 && opcode < 58 ? opName[opcode] : NULL;
    return name ? name : "?";
}

// Frees the expressions along with the list. It loops rather than recursing, so a long argument
// list costs no stack; next is saved because the entry is gone before the step. Entries without a
// name hold NULL, which free accepts.
static void freeExprList(ExprList* l) {
    while (l) {
        ExprList* next = l->next;
        delete l->expr;
        free(l->name);
        delete l;
        l = next;
    }
}

// Takes over expr but copies name. *last must be NULL exactly when the list is empty: it decides
// whether *first is set, and it lets entries be added in source order without walking the list.
static void appendExpr(ExprList** first, ExprList** last, ExprAstNode* expr, const char* name) {
    ExprList* e = new ExprList{expr, name ? strdup(name) : NULL, NULL};
    if (*last) {
        (*last)->next = e;
    } else {
        *first = e;
    }
    *last = e;
}

// --- base ---

AstNode::~AstNode() { delete location; }

void AstNode::dump(Parser* p) { p->printf(1, "ERROR: virtual dump() called in AstNode\n"); }

void AstNode::setLocation(Parser* p, Token& t) {
    // The node owns its location, so one set earlier is freed before the token's takes its place.
    delete location;
    location = t.getLocation(p);
}

void AstNode::setLocation(Parser*, const Location* where) {
    // Passing a node its own location must do nothing: without this test it would be deleted and
    // then copied from. Otherwise the node takes its own copy, so two nodes never free the same
    // Location.
    if (where == location) return;
    delete location;
    location = where ? new Location(*where) : NULL;
}

void AstNode::printIndent(Parser* p) {
    for (int i = 0; i < _indent; i++) p->printf(2, "    ");
}

// Ends the line in both cases, so callers print their label without a newline. The warning about a
// missing location goes to standard output and not through the parser's printf.
void AstNode::printLocation(Parser* p) {
    if (location) {
        p->printf(2, " (%s:%d:%d)\n", location->getFileName() ? location->getFileName() : "",
                  location->getLine(), location->getColumn());
    } else {
        p->printf(2, "\n");
        puts("\n\nWARNING: location is null");
    }
}

void AstNode::printLine(Parser* p, const char* label) {
    printIndent(p);
    p->printf(2, "%s", label);
    printLocation(p);
}

// Optional children may be NULL and print nothing. With levels 2 at depth 1 the child runs at
// depth 3, indented by 12 spaces, and the subtraction brings the depth back to 1.
void AstNode::dumpChild(Parser* p, AstNode* child, int levels) {
    if (child == NULL) return;
    _indent += levels;
    child->dump(p);
    _indent -= levels;
}

// A text line at depth levels below the current one.
static void printAt(Parser* p, int levels, const char* text) {
    for (int i = 0; i < AstNode::_indent + levels; i++) p->printf(2, "    ");
    p->printf(2, "%s", text);
}

StmtAstNode::~StmtAstNode() { delete leading; }

void StmtAstNode::dump(Parser* p) { dumpLeading(p); }

// Runs before the statement prints its own line and leaves the depth alone, so the leading part
// appears as a sibling above it, not as a child.
void StmtAstNode::dumpLeading(Parser* p) {
    if (leading) leading->dump(p);
}

// --- shared evaluation routines ---

bool ExprAstNode::evaluateToValue(Parser* p, Any** result) {
    // A bare name is read directly from the scope, which saves building an lvalue only to read and
    // delete it.
    if (isIdentifier()) {
        int code = static_cast<IdentAstNode*>(this)->read(p, result);
        if (code != 0) {
            p->throwErrorCode(this, Error::ReferenceError, code);
            return false;
        }
        return true;
    }
    Any* t = NULL;
    // The result of a call is read here at once, before anything else runs.
    if (isCall) p->callWantsValue = true;
    if (!evaluate(p, &t)) {
        delete t;
        return false;
    }
    // Returns true with *result as the caller left it, so true alone does not prove that there is
    // a value.
    if (t == NULL) {
        p->printf(
            1,
            "result of evaluate was NULL. This is illegal, the function should return an any set to null not "
            "null\n");
        return true;
    }
    // A value that is no reference passes to the caller without a copy; this is the one path on
    // which t is not deleted.
    if (t->getType() != ANY_OBJREF) {
        *result = t;
        return true;
    }
    Translatable* o = t->getRefTarget();
    // A reference to an ordinary object, or to none, is already a value. The caller gets a
    // reference of its own and the temporary is deleted.
    if (o == NULL || !o->isAssignable()) {
        *result = Any::newReference(o);
        delete t;
        return true;
    }
    // The lvalue is reached through t, so t is deleted only after get has run.
    int code = static_cast<Assignable*>(o)->get(p, result);
    delete t;
    if (code != 0) {
        p->throwErrorCode(this, Error::ReferenceError, code);
        return false;
    }
    return true;
}

// Tries the cheapest way first: peekBoolean, then a borrowed value from peek, then a direct read
// of an identifier, and a full evaluate last. Each way accepts a real boolean only; there is no
// truthiness, so a condition of 1 or "x" throws a SyntaxError with code 97. *out is written only
// when true is returned by the steps below peekBoolean.
bool ExprAstNode::expectBoolean(Parser* p, ExprAstNode* node, bool* out) {
    if (node->peekBoolean(p, out)) return true;
    // The peeked value still belongs to its holder, so it is not deleted here, unlike the values
    // that read, evaluate and get produce below.
    if (const Any* v = node->peek(p)) {
        if (v->getType() == ANY_BOOL) {
            *out = v->getBool();
            return true;
        }
        p->throwErrorCode(node, Error::SyntaxError, 97);
        return false;
    }
    if (node->isIdentifier()) {
        Any* v = NULL;
        int code = static_cast<IdentAstNode*>(node)->read(p, &v);
        if (code != 0) {
            delete v;
            p->throwErrorCode(node, Error::ReferenceError, code);
            return false;
        }
        // The flag and the boolean are both taken out before v is deleted, because the error is
        // decided after that.
        bool isBool = v && v->getType() == ANY_BOOL;
        if (isBool) *out = v->getBool();
        delete v;
        if (isBool) return true;
        p->throwErrorCode(node, Error::SyntaxError, 97);
        return false;
    }
    Any* t = NULL;
    // No error is thrown here when evaluate fails or yields nothing; the caller just sees false.
    // Code 97 is kept for a value of the wrong type.
    if (!node->evaluate(p, &t) || t == NULL) {
        delete t;
        return false;
    }
    if (t->getType() == ANY_BOOL) {
        *out = t->getBool();
        delete t;
        return true;
    }
    Translatable* o = t->getType() == ANY_OBJREF ? t->getRefTarget() : NULL;
    if (o && o->isAssignable()) {
        Any* v = NULL;
        int code = static_cast<Assignable*>(o)->get(p, &v);
        if (code != 0) {
            delete v;
            delete t;
            p->throwErrorCode(node, Error::ReferenceError, code);
            return false;
        }
        bool isBool = v && v->getType() == ANY_BOOL;
        if (isBool) *out = v->getBool();
        delete v;
        delete t;
        if (isBool) return true;
        p->throwErrorCode(node, Error::SyntaxError, 97);
        return false;
    }
    delete t;
    p->throwErrorCode(node, Error::SyntaxError, 97);
    return false;
}

// Has three outcomes. True sets *assignable; false with *plain set means the node gave an ordinary
// object, and no error was thrown; false with *plain untouched is a failure. A caller that passes
// plain must therefore start it at NULL and look at it before treating false as an error. Either
// ObjRef is new and the caller's to delete. With plain NULL, an ordinary object ends in code 98
// like any other value.
bool ExprAstNode::expectAssignable(Parser* p, ExprAstNode* node, ObjRef** assignable, ObjRef** plain) {
    Any* t = NULL;
    if (!node->evaluate(p, &t) || t == NULL) {
        delete t;
        return false;
    }
    Translatable* o = t->getType() == ANY_OBJREF ? t->getRefTarget() : NULL;
    if (o && o->isAssignable()) {
        *assignable = new ObjRef(o);
        delete t;
        return true;
    }
    if (o && plain) {
        *plain = new ObjRef(o);
        delete t;
        return false;
    }
    delete t;
    p->throwErrorCode(node, Error::SyntaxError, 98);
    return false;
}

// --- expressions ---

LiteralAstNode::LiteralAstNode(Token* from) {
    token.moveTo(from);
    bool nothing = token.kind == Token::LITERAL_NULL || token.kind == Token::LITERAL_UNDEFINED;
    // Points into this node's own token, so it is valid as long as the node is. It stays NULL for
    // the null and undefined literals, which evaluate makes from the token kind without looking at
    // the value.
    plain = !nothing && isPlain(&token.value) ? &token.value : NULL;
}

// Each call makes a new Any, since callers delete or keep what they get; the token's value must
// survive for the next evaluation, for instance in a loop.
bool LiteralAstNode::evaluate(Parser*, Any** result) {
    if (token.kind == Token::LITERAL_NULL) {
        *result = new Any();
        return true;
    }
    if (token.kind == Token::LITERAL_UNDEFINED) {
        *result = new Any(ANY_UNDEFINED);
        return true;
    }
    *result = new Any(token.value);
    return true;
}

void LiteralAstNode::dump(Parser* p) {
    AnyType t = token.value.getType();
    if (t == ANY_NULL) {
        printLine(p, "literal: null");
    } else if (t == ANY_UNDEFINED) {
        printLine(p, "literal: undefined");
    } else {
        char* text = token.value.toString(p);
        printIndent(p);
        p->printf(2, "literal: %s", text ? text : "");
        printLocation(p);
        free(text);
    }
}

void ObjectAstNode::dump(Parser* p) {
    Translatable* t = object.getTarget();
    // The object id is what permits the cast to Function below. A missing target counts as no
    // function and prints an empty line of text.
    bool isFunction = t && t->getObjectID() == OBJ_FUNCTION_ID;
    printLine(p, isFunction ? "function:" : "object:");
    char* text = t ? t->toString(p) : NULL;
    printAt(p, 1, text ? text : "");
    p->printf(2, "\n");
    free(text);
    if (isFunction) {
        printAt(p, 0, "body:\n");
        dumpChild(p, static_cast<Function*>(t)->getBody(), 1);
    }
}

ObjectFactoryAstNode::~ObjectFactoryAstNode() { freeExprList(members); }

void ObjectFactoryAstNode::add(const char* name, ExprAstNode* value) {
    // The name is kept for object members only; an array element is stored without one even if a
    // name is passed.
    appendExpr(&members, &last, value, kind == OBJECT ? name : NULL);
    count++;
}

void ObjectFactoryAstNode::dump(Parser* p) {
    printLine(p, kind == ARRAY ? "array:" : "object:");
    for (ExprList* m = members; m; m = m->next) {
        if (kind == OBJECT) {
            printAt(p, 1, m->name ? m->name : "");
            p->printf(2, ":\n");
            dumpChild(p, m->expr, 2);
        } else {
            dumpChild(p, m->expr, 1);
        }
    }
}

// The hash is computed from the copied name, so name has to be initialised before it. Keeping it
// here spares the scope from hashing the same text on each access.
IdentAstNode::IdentAstNode(const char* n)
    : name(strdup(n ? n : "")), hash(VarSet::hashName(name)), classCheck(0) {
    // The shared evaluation routines cast to IdentAstNode on the strength of this flag alone.
    identifier = true;
}

const Any* IdentAstNode::lookup(Parser* p) { return lookupHere(p); }

// Answers without allocating, and only when nothing can hide the variable: the last class check
// must be from the current registry generation and have found no class. It does not refresh that
// check, so it gives NULL until read has done so. NULL thus means "take the slow way", not "no
// such variable". The pointer is borrowed from the scope.
inline const Any* IdentAstNode::lookupHere(Parser* p) {
    unsigned check = classCheck.load(std::memory_order_relaxed);
    if ((check >> 1) != Parser::registryGeneration() || (check & 1) != 0) return NULL;
    Translatable* scope = p->getCurrentScope();
    // The exact type is compared, so a class derived from VarSet does not take this path; read
    // sends such a scope to getProperty.
    if (scope == NULL || typeid(*scope) != typeid(VarSet)) return NULL;
    return static_cast<VarSet*>(scope)->findPlain(name, hash);
}

// Narrows the lookup to plain values; a variable holding anything else gives NULL and goes through
// read or evaluate.
const Any* IdentAstNode::peek(Parser* p) {
    const Any* v = lookupHere(p);
    return v && isPlain(v) ? v : NULL;
}

// Looks for a class first, then a variable in a plain VarSet, then asks the scope through
// getProperty. Returns 0 or an error code and throws nothing itself; callers turn the code into a
// ReferenceError.
int IdentAstNode::read(Parser* p, Any** result) {
    *result = NULL;
    // A class name hides a variable of that name.
    unsigned generation = Parser::registryGeneration();
    unsigned check = classCheck.load(std::memory_order_relaxed);
    // With no class of this name the registry is asked once per generation. With one, the low bit
    // is set and it is asked on each read, because every caller needs a value to return.
    if ((check >> 1) != generation || (check & 1) != 0) {
        Any* cls = Parser::findPrototypeByName(name);
        // Packs the generation and the answer into one word, so both change together: generation 5
        // gives 11 with a class and 10 without. Relaxed order is enough because no other data is
        // read on the strength of it.
        classCheck.store((generation << 1) | (cls ? 1u : 0u), std::memory_order_relaxed);
        if (cls) {
            *result = cls;
            return 0;
        }
    }
    Translatable* scope = p->getCurrentScope();
    if (scope == NULL) return 110;
    // A miss here is not yet an error: it falls through to getProperty, which decides the result.
    // A hit is copied, since the scope keeps its own value.
    if (typeid(*scope) == typeid(VarSet)) {
        Any* v = static_cast<VarSet*>(scope)->get(name, hash);
        if (v) {
            *result = new Any(*v);
            return 0;
        }
    }
    return p->getProperty(scope, result, name);
}

// Takes over value on each path. The scope comes from the caller and need not be the current one,
// and no class check is made here.
int IdentAstNode::write(Parser* p, Translatable* scope, Any* value) {
    if (scope == NULL) {
        delete value;
        return 110;
    }
    if (typeid(*scope) == typeid(VarSet)) {
        // A VarSet that refuses the value has not taken it, so it is deleted here before 46 is
        // returned.
        if (static_cast<VarSet*>(scope)->set(name, hash, value)) return 0;
        delete value;
        return 46;
    }
    return scope->setField(p, name, value);
}

IdentAstNode::~IdentAstNode() { free(name); }

void IdentAstNode::dump(Parser* p) {
    printIndent(p);
    p->printf(2, "identifier: '%s'", name);
    printLocation(p);
}

MemberDerefAstNode::~MemberDerefAstNode() {
    delete left;
    delete right;
}

void MemberDerefAstNode::dump(Parser* p) {
    printLine(p, "'.' property dereference ");
    dumpChild(p, left, 1);
    dumpChild(p, right, 1);
}

ArrayDerefAstNode::~ArrayDerefAstNode() {
    delete base;
    freeExprList(indexes);
}

void ArrayDerefAstNode::addIndex(ExprAstNode* index) { appendExpr(&indexes, &last, index, NULL); }

void ArrayDerefAstNode::dump(Parser* p) {
    printLine(p, "'[' array/map dereference");
    dumpChild(p, base, 1);
    int i = 0;
    for (ExprList* x = indexes; x; x = x->next) {
        // The longest line, with an int of 11 characters, takes 20 characters and the terminator,
        // so 32 bytes are enough.
        char line[32];
        snprintf(line, sizeof line, "index %d: \n", i++);
        printAt(p, 1, line);
        dumpChild(p, x->expr, 2);
    }
}

FnCallAstNode::~FnCallAstNode() {
    free(className);
    free(function);
    delete object;
    freeExprList(args);
}

void FnCallAstNode::addArgument(ExprAstNode* arg) { appendExpr(&args, &last, arg, NULL); }

void FnCallAstNode::dump(Parser* p) {
    if (isNew) {
        printIndent(p);
        p->printf(2, "call: new '%s'", className ? className : "");
        printLocation(p);
    } else {
        printLine(p, "call:");
    }
    printAt(p, 1, "function: ");
    p->printf(2, "%s\n", function ? function : "");
    // A new expression shows null here whatever object holds; its class name was printed on the
    // first line.
    if (isNew || object == NULL) {
        printAt(p, 1, "    null\n");
    } else {
        dumpChild(p, object, 2);
    }
    int i = 0;
    for (ExprList* a = args; a; a = a->next) {
        char line[32];
        snprintf(line, sizeof line, "arg %d: \n", i++);
        printAt(p, 1, line);
        dumpChild(p, a->expr, 2);
    }
    if (args == NULL) printAt(p, 1, "arg <no arguments>\n");
}

ConditionalExpressionAstNode::~ConditionalExpressionAstNode() {
    delete condition;
    delete whenTrue;
    delete whenFalse;
}

void ConditionalExpressionAstNode::dump(Parser* p) {
    printLine(p, "'? conditional");
    // All three parts must be present: they are called directly, without the NULL test that
    // dumpChild makes.
    ExprAstNode* parts[3] = {condition, whenTrue, whenFalse};
    for (ExprAstNode* part : parts) {
        _indent++;
        printIndent(p);
        part->dump(p);
        _indent--;
    }
}

BinaryExprAstNode::~BinaryExprAstNode() {
    // When the flag is off, the left operand belongs to someone else and must outlive this node's
    // use of it.
    if (ownsLeft) delete left;
    // A long chain of operators hangs off the right: free it without recursing down it.
    ExprAstNode* rest = right;
    // For a + (b + (c + d)) rest moves from the b node to the c node to d. Clearing right before
    // each delete leaves the nested destructor only its left operand to free, so the depth stays
    // the same however long the chain is.
    while (BinaryExprAstNode* b = dynamic_cast<BinaryExprAstNode*>(rest)) {
        rest = b->right;
        b->right = NULL;
        delete b;
    }
    delete rest;
}

void BinaryExprAstNode::dumpChildren(Parser* p) {
    dumpChild(p, left, 1);
    dumpChild(p, right, 1);
}

// The format goes to printf with one string argument, so it must contain exactly one %s and no
// other conversion.
static void dumpBinary(Parser* p, BinaryExprAstNode* n, const char* format) {
    n->printIndent(p);
    p->printf(2, format, opText(n->opcode));
    n->printLocation(p);
    n->dumpChildren(p);
}

void MulAstNode::dump(Parser* p) { dumpBinary(p, this, "'%s' multiplicative"); }
void AddAstNode::dump(Parser* p) { dumpBinary(p, this, "'%s' additive"); }
void ShiftAstNode::dump(Parser* p) { dumpBinary(p, this, "'%s' shift"); }
void CompareAstNode::dump(Parser* p) { dumpBinary(p, this, "'%s' compare"); }
void EqualsAstNode::dump(Parser* p) { dumpBinary(p, this, "'%s' equal"); }

// For operators whose text is fixed by the node type, so no opcode is looked up. The label is
// printed as an argument, not as a format.
#define QIB_FIXED_LABEL(Name, label) \
    void Name::dump(Parser* p) {     \
        printLine(p, label);         \
        dumpChildren(p);             \
    }
QIB_FIXED_LABEL(BitwiseAndAstNode, "'&' bitwise and")
QIB_FIXED_LABEL(BitwiseXorAstNode, "'^' bitwise xor")
QIB_FIXED_LABEL(BitwiseOrAstNode, "'|' bitwise or")
QIB_FIXED_LABEL(LogicalAndAstNode, "'&&' logical and")
QIB_FIXED_LABEL(LogicalOrAstNode, "'||' logical or")
QIB_FIXED_LABEL(AssignmentExprAstNode, "'=' assign")
#undef QIB_FIXED_LABEL

UnaryExprAstNode::~UnaryExprAstNode() { delete operand; }

void IncrementAstNode::dump(Parser* p) {
    printIndent(p);
    p->printf(2, "'++' %s increment", prefix ? "pre" : "post");
    printLocation(p);
    dumpChild(p, operand, 1);
}

void DecrementAstNode::dump(Parser* p) {
    printIndent(p);
    p->printf(2, "'--' %s decrement", prefix ? "pre" : "post");
    printLocation(p);
    dumpChild(p, operand, 1);
}

#define QIB_UNARY_LABEL(Name, label) \
    void Name::dump(Parser* p) {     \
        printLine(p, label);         \
        dumpChild(p, operand, 1);    \
    }
QIB_UNARY_LABEL(NegativeAstNode, "'-' negative")
QIB_UNARY_LABEL(TypeofAstNode, "'typeof'")
QIB_UNARY_LABEL(BooleanNotAstNode, "'!' logical not")
#undef QIB_UNARY_LABEL

// --- statements ---

AssignmentStmtAstNode::~AssignmentStmtAstNode() { delete expression; }

void AssignmentStmtAstNode::dump(Parser* p) {
    dumpLeading(p);
    printLine(p, "assignment statement");
    dumpChild(p, expression, 1);
}

LetOrVarAstNode::LetOrVarAstNode(const char* n, ExprAstNode* init, int kind)
    : name(strdup(n ? n : "")), initializer(init), scopeKind(kind) {}

LetOrVarAstNode::~LetOrVarAstNode() {
    free(name);
    delete initializer;
}

void LetOrVarAstNode::dump(Parser* p) {
    dumpLeading(p);
    printLine(p, scopeKind == 1 ? "let statement" : "var statement");
    printAt(p, 1, "variable: '");
    p->printf(2, "%s'\n", name);
    if (initializer) {
        printAt(p, 1, "value:\n");
        dumpChild(p, initializer, 2);
    }
}

ReturnStmtAstNode::~ReturnStmtAstNode() { delete value; }

void ReturnStmtAstNode::dump(Parser* p) {
    dumpLeading(p);
    printLine(p, "return");
    dumpChild(p, value, 1);
}

LabelList::~LabelList() {
    while (head) {
        Label* next = head->next;
        delete head->value;
        delete head;
        head = next;
    }
}

// Takes over value and puts it in front, so the list runs backwards: adding 1, 2, 3 dumps as
// "case... 3 2 1". The order does not matter to contains, which only asks whether one matches.
void LabelList::add(Any* value) { head = new Label{value, head}; }

bool LabelList::contains(const Any* value) const {
    // NULL matches no label, not even an entry whose own value is NULL; those are skipped in the
    // loop.
    if (value == NULL) return false;
    for (Label* l = head; l; l = l->next) {
        if (l->value && *l->value == *value) return true;
    }
    return false;
}

StmtListAstNode::~StmtListAstNode() {
    // Walks the list instead of recursing, so the length of a block does not add to the stack
    // depth; only nesting does.
    while (entries) {
        Entry* next = entries->next;
        delete entries->labels;
        delete entries->statement;
        delete entries;
        entries = next;
    }
}

void StmtListAstNode::addStatement(StmtAstNode* stmt) { addStatementWithCase(stmt, NULL, false); }

// Takes over stmt and labels. Labels and the default mark are independent, so one entry can carry
// both; a plain statement has neither. Entries stay in the order they were added.
void StmtListAstNode::addStatementWithCase(StmtAstNode* stmt, LabelList* labels, bool isDefault) {
    Entry* e = new Entry{isDefault, labels, stmt, NULL};
    if (last) {
        last->next = e;
    } else {
        entries = e;
    }
    last = e;
}

void StmtListAstNode::dump(Parser* p) {
    dumpLeading(p);
    printLine(p, "'{' statement list");
    for (Entry* e = entries; e; e = e->next) {
        if (e->labels) {
            printAt(p, 1, "case...");
            for (LabelList::Label* l = e->labels->head; l; l = l->next) {
                char* text = l->value ? l->value->toString(p) : NULL;
                p->printf(2, " %s", text ? text : "");
                free(text);
            }
            p->printf(2, "\n");
        }
        if (e->isDefault) printAt(p, 1, "default:\n");
        dumpChild(p, e->statement, 1);
    }
}

OutputStmt::~OutputStmt() {
    free(text);
    delete expression;
}

void OutputStmt::dump(Parser* p) {
    dumpLeading(p);
    // The expression shows only in the label; its subtree is not dumped.
    printLine(p, expression ? "<output expr>" : "<output>");
    printAt(p, 0, "\"");
    p->printf(2, "%s\"\n", text ? text : "");
}

IfStmtAstNode::~IfStmtAstNode() {
    while (branches) {
        StmtHelperEntry* next = branches->next;
        delete branches->condition;
        delete branches->statement;
        delete branches;
        branches = next;
    }
}

// A NULL condition marks the else branch, which is how dump recognises it. Both arguments belong
// to the list afterwards.
void IfStmtAstNode::append(ExprAstNode* condition, StmtAstNode* statement) {
    StmtHelperEntry* e = new StmtHelperEntry{condition, statement, NULL};
    if (last) {
        last->next = e;
    } else {
        branches = e;
    }
    last = e;
}

void IfStmtAstNode::dump(Parser* p) {
    printLine(p, "'if'");
    for (StmtHelperEntry* b = branches; b; b = b->next) {
        if (b->condition) {
            printAt(p, 1, "expr: \n");
            dumpChild(p, b->condition, 2);
        } else {
            printAt(p, 1, "expr: <else>\n");
        }
        printAt(p, 1, "stmt:\n");
        dumpChild(p, b->statement, 2);
    }
}

ForStmtAstNode::~ForStmtAstNode() {
    delete init;
    delete condition;
    delete final;
    delete body;
}

// Each of the four parts may be NULL, as in for (;;). dumpChild then prints nothing, and for the
// first three only the label remains.
void ForStmtAstNode::dump(Parser* p) {
    printLine(p, "'for'");
    printAt(p, 1, "init: ");
    dumpChild(p, init, 2);
    printAt(p, 1, "condition: ");
    dumpChild(p, condition, 2);
    printAt(p, 1, "final: ");
    dumpChild(p, final, 2);
    dumpChild(p, body, 2);
}

LoopStmtAstNode::~LoopStmtAstNode() {
    delete expression;
    delete body;
}

// Serves while, do-while and switch alike, since each is one expression and one body; only the
// label differs.
void LoopStmtAstNode::dumpAs(Parser* p, const char* label) {
    printLine(p, label);
    printAt(p, 1, "expr: \n");
    dumpChild(p, expression, 2);
    printAt(p, 1, "stmt:\n");
    dumpChild(p, body, 2);
}

void WhileStmtAstNode::dump(Parser* p) { dumpAs(p, "'while'"); }
void DoWhileStmtAstNode::dump(Parser* p) { dumpAs(p, "'do-while'"); }
void SwitchStmtAstNode::dump(Parser* p) { dumpAs(p, "'switch'"); }

void FlowStmtAstNode::dump(Parser* p) {
    printLine(p, flowKind == Token::KEYWORD_BREAK ? "'break'" : "'continue'");
}
