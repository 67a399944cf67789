// The syntax tree of zem: expression nodes produce a value, statement nodes success or failure.
// Trees are built by the Parser, never changed by evaluation, and freed from the root; all run-time
// state lives in the Parser handed to every call.
#ifndef QIB_ZEM_AST_H
#define QIB_ZEM_AST_H

#include <stdint.h>

#include <atomic>
#include <typeinfo>

#include "zem/any.h"
#include "zem/lex.h"

class Location;
class Parser;

// Operator numbers of the arithmetic, shift, relational, equality and bitwise nodes.
enum _OPCODE {
    OP_ADD = 16,
    OP_SUB = 17,
    OP_MUL = 18,
    OP_DIV = 19,
    OP_MOD = 20,
    OP_LT = 21,
    OP_LE = 22,
    OP_GT = 23,
    OP_GE = 24,
    OP_SHL = 25,
    OP_SHR = 26,
    OP_USHR = 27,
    OP_EQ = 28,
    OP_NE = 29,
    OP_SEQ = 30,
    OP_SNE = 31,
    OP_BITWISE_AND = 35,
    OP_BITWISE_OR = 36,
    OP_BITWISE_XOR = 37,
};

// Print names by opcode; entries no node uses are NULL.
extern const char* const opName[58];

// An lvalue: remembers where a value lives and reads or writes it. Both return 0 or a directory
// error code; set takes value whether it succeeds or not, get stores a new Any the caller owns.
class Assignable : public Translatable {
public:
    bool isAssignable() override { return true; }
    virtual int set(Parser* p, Any* value) = 0;
    virtual int get(Parser* p, Any** result) = 0;
    // Reads value into *result when it refers to an lvalue (true when the read succeeded); any other
    // value is left alone and gives true.
    static bool purify(Parser* p, Any* value, Any** result);
};

class AstNode {
public:
    AstNode() : location(NULL), identifier(false) {}
    virtual ~AstNode();
    AstNode(const AstNode&) = delete;
    AstNode& operator=(const AstNode&) = delete;

    // 1 member dereference, 2 identifier or literal, 0 otherwise (the call rule looks at it).
    virtual int getType() { return 0; }
    // A plain field rather than a virtual call: every variable read and call asks.
    bool isIdentifier() const { return identifier; }
    // Prints the node and its subtree through Parser::printf; leaves _indent as it found it.
    virtual void dump(Parser* p);

    // A column of 0 is given as 1.
    void setLocation(Parser* p, Token& t);
    void setLocation(Parser* p, const Location* where);
    const Location* getLocation() const { return location; }

    void printIndent(Parser* p);
    void printLocation(Parser* p);
    // printIndent, the label, printLocation.
    void printLine(Parser* p, const char* label);
    // Runs child's dump with _indent raised by levels.
    static void dumpChild(Parser* p, AstNode* child, int levels);

    // Depth of the tree being printed; process-wide and unguarded.
    static int _indent;

    Location* location;

protected:
    // Set by IdentAstNode only.
    bool identifier;
};

class ExprAstNode : public AstNode {
public:
    ExprAstNode() : isCall(false) {}
    // Success: true with a new Any in *result (caller owns it; *result is NULL before the call).
    // Failure: false, normally with an error recorded in the parser.
    virtual bool evaluate(Parser* p, Any** result) = 0;
    // The plain value (no object; the node or a scope keeps it) that evaluating to a value would
    // copy, when getting it runs nothing and cannot fail; else NULL. Valid until the next
    // evaluation of anything.
    virtual const Any* peek(Parser*) { return NULL; }
    // A condition's value when it can be had without building a value and cannot fail; false
    // otherwise, with nothing run.
    virtual bool peekBoolean(Parser*, bool*) { return false; }
    // Whether a value is plain data: nothing reading or printing it can run code.
    static bool isPlain(const Any* v) {
        AnyType t = v->getType();
        return !v->isOpaque() && t != ANY_BAD && t != ANY_OBJREF && t <= ANY_UNDEFINED;
    }
    // Evaluates and reads an lvalue through to its value.
    bool evaluateToValue(Parser* p, Any** result);
    // Evaluates node as a condition: only booleans qualify.
    static bool expectBoolean(Parser* p, ExprAstNode* node, bool* out);
    // Evaluates node and insists on an lvalue; with plain given, a non-assignable object reference
    // lands there instead of raising. The caller owns the ObjRefs it receives.
    static bool expectAssignable(Parser* p, ExprAstNode* node, ObjRef** assignable, ObjRef** plain);

    // Whether this is a call node; a plain field, as evaluateToValue asks on every evaluation.
    bool isCall;
};

class StmtAstNode : public AstNode {
public:
    StmtAstNode() : leading(NULL), scopeUse(0) {}
    ~StmtAstNode() override;
    // Runs leading only: a plain StmtAstNode is an empty statement. Every statement starts here.
    virtual bool execute(Parser* p) { return leading ? leading->execute(p) : true; }
    void dump(Parser* p) override;
    void dumpLeading(Parser* p);
    // Whether a block scope pushed around this statement could be seen: false only when nothing in
    // it declares with let or reaches code (calls, members, elements, object and function literals,
    // typeof) that may look at the current scope, and the current scope is a plain VarSet. Without
    // that, the block reads, writes and declares exactly as in the scope around it.
    bool needsBlockScope(Parser* p);

    // Runs (and prints) before this statement: template text in front of it.
    StmtAstNode* leading;

private:
    // needsBlockScope's look at the tree, done once: 0 not yet, 1 needed, 2 not needed. Atomic
    // because a function's body may run on more than one thread.
    std::atomic<int> scopeUse;
};

// A singly linked list of owned expressions in source order.
struct ExprList {
    ExprAstNode* expr;
    char* name;
    ExprList* next;
};

class LiteralAstNode : public ExprAstNode {
public:
    // Takes the token over, value and all.
    explicit LiteralAstNode(Token* from);
    int getType() override { return 2; }
    bool evaluate(Parser* p, Any** result) override;
    const Any* peek(Parser*) override { return plain; }
    void dump(Parser* p) override;
    Token token;

private:
    // What peek gives, found once: the token never changes.
    const Any* plain;
};

// A function literal or declaration: holds its Function by counted reference.
class ObjectAstNode : public ExprAstNode {
public:
    explicit ObjectAstNode(Translatable* obj) : object(obj) {}
    bool evaluate(Parser* p, Any** result) override;
    void dump(Parser* p) override;
    ObjRef object;
};

class ObjectFactoryAstNode : public ExprAstNode {
public:
    enum { OBJECT = 1, ARRAY = 2 };
    explicit ObjectFactoryAstNode(int k) : kind(k), members(NULL), last(NULL), count(0) {}
    ~ObjectFactoryAstNode() override;
    // Appends a member; name (copied) only for objects; takes value.
    void add(const char* name, ExprAstNode* value);
    bool evaluate(Parser* p, Any** result) override;
    void dump(Parser* p) override;
    int kind;
    ExprList* members;
    ExprList* last;
    int count;
};

class IdentAstNode : public ExprAstNode {
public:
    explicit IdentAstNode(const char* n);
    ~IdentAstNode() override;
    int getType() override { return 2; }
    bool evaluate(Parser* p, Any** result) override;
    const Any* peek(Parser* p) override;
    void dump(Parser* p) override;
    // The variable's value as its scope keeps it, when a plain scope holds the name and it names no
    // class; NULL when only read can tell. Valid until the next evaluation of anything.
    const Any* lookup(Parser* p);
    // What reading and writing the lvalue that evaluate gives would do, without building it: 0 or
    // the lookup's code. read stores a new Any (or NULL) in *result; write takes value and writes
    // it to the variable as seen from scope.
    int read(Parser* p, Any** result);
    int write(Parser* p, Translatable* scope, Any* value);
    char* name;

private:
    // lookup, inlined where this file's own readers call it.
    inline const Any* lookupHere(Parser* p);
    uint32_t hash;
    // Registry generation this name was last looked up in, times two, plus 1 when it named a class.
    // Atomic because a function's body may run on more than one thread.
    std::atomic<unsigned> classCheck;
};

class MemberDerefAstNode : public ExprAstNode {
public:
    MemberDerefAstNode(ExprAstNode* l, ExprAstNode* r) : left(l), right(r) {}
    ~MemberDerefAstNode() override;
    int getType() override { return 1; }
    bool evaluate(Parser* p, Any** result) override;
    void dump(Parser* p) override;
    ExprAstNode* left;
    ExprAstNode* right;
};

class ArrayDerefAstNode : public ExprAstNode {
public:
    explicit ArrayDerefAstNode(ExprAstNode* b) : base(b), indexes(NULL), last(NULL) {}
    ~ArrayDerefAstNode() override;
    void addIndex(ExprAstNode* index);
    bool evaluate(Parser* p, Any** result) override;
    void dump(Parser* p) override;
    ExprAstNode* base;
    ExprList* indexes;
    ExprList* last;
};

class FnCallAstNode : public ExprAstNode {
public:
    FnCallAstNode() : isNew(false), className(NULL), function(NULL), object(NULL), args(NULL), last(NULL) {
        isCall = true;
    }
    ~FnCallAstNode() override;
    void addArgument(ExprAstNode* arg);
    bool evaluate(Parser* p, Any** result) override;
    void dump(Parser* p) override;
    bool isNew;
    char* className;
    char* function;
    ExprAstNode* object;
    ExprList* args;
    ExprList* last;
};

class ConditionalExpressionAstNode : public ExprAstNode {
public:
    ConditionalExpressionAstNode(ExprAstNode* c, ExprAstNode* t, ExprAstNode* f)
        : condition(c), whenTrue(t), whenFalse(f) {}
    ~ConditionalExpressionAstNode() override;
    bool evaluate(Parser* p, Any** result) override;
    void dump(Parser* p) override;
    ExprAstNode* condition;
    ExprAstNode* whenTrue;
    ExprAstNode* whenFalse;
};

class BinaryExprAstNode : public ExprAstNode {
public:
    explicit BinaryExprAstNode(int op) : left(NULL), right(NULL), opcode(op), ownsLeft(true), chained(0) {}
    ~BinaryExprAstNode() override;
    // Whether the right operand is a node of this one's class, so the two belong to one chain.
    bool rightIsSameKind() {
        int c = chained.load(std::memory_order_relaxed);
        if (c == 0) {
            c = typeid(*right) == typeid(*this) ? 1 : 2;
            chained.store(c, std::memory_order_relaxed);
        }
        return c == 1;
    }
    void dumpChildren(Parser* p);
    // Arithmetic, comparison and equality; shifts and bitwise operators. A chain of nodes of one
    // class down the right (a + (b + (c + d))) is evaluated in a loop, left operands first.
    bool mathOp(Parser* p, int op, Any** result);
    bool bitOp(Parser* p, int op, Any** result);
    // The operator of this node applied to two values it does not take.
    bool mathValues(Parser* p, int op, const Any* l, const Any* r, Any** result);
    bool bitValues(Parser* p, int op, const Any* l, const Any* r, Any** result);
    // A comparison or equality of two int32 operands read in place.
    bool peekBoolean(Parser* p, bool* out) override;
    // Both operands are int32 values read in place.
    bool int32Operands(Parser* p, int* l, int* r);
    ExprAstNode* left;
    ExprAstNode* right;
    int opcode;
    // False in the operator node of a compound assignment, whose left operand is the assignment's
    // target and freed with it.
    bool ownsLeft;

private:
    // rightIsSameKind's answer, found once: comparing classes costs a string compare when they
    // differ. 0 not yet, 1 same, 2 not. Atomic because a function's body may run on more than one
    // thread.
    std::atomic<int> chained;
};

#define QIB_BINARY_NODE(Name)                                \
    class Name : public BinaryExprAstNode {                  \
    public:                                                  \
        explicit Name(int op = 0) : BinaryExprAstNode(op) {} \
        bool evaluate(Parser* p, Any** result) override;     \
        void dump(Parser* p) override;                       \
    };
QIB_BINARY_NODE(MulAstNode)
QIB_BINARY_NODE(AddAstNode)
QIB_BINARY_NODE(ShiftAstNode)
QIB_BINARY_NODE(CompareAstNode)
QIB_BINARY_NODE(EqualsAstNode)
QIB_BINARY_NODE(BitwiseAndAstNode)
QIB_BINARY_NODE(BitwiseXorAstNode)
QIB_BINARY_NODE(BitwiseOrAstNode)
QIB_BINARY_NODE(LogicalAndAstNode)
QIB_BINARY_NODE(LogicalOrAstNode)
#undef QIB_BINARY_NODE

class AssignmentExprAstNode : public BinaryExprAstNode {
public:
    explicit AssignmentExprAstNode(int op = 0) : BinaryExprAstNode(op) {}
    bool evaluate(Parser* p, Any** result) override;
    void dump(Parser* p) override;
    // evaluate, with result NULL when the caller drops the value: no copy of it is made.
    bool assign(Parser* p, Any** result);
};

class UnaryExprAstNode : public ExprAstNode {
public:
    UnaryExprAstNode() : operand(NULL) {}
    ~UnaryExprAstNode() override;
    // Shared body of ++ and --.
    virtual bool doIncDec(Parser* p, Any** result, bool prefix, int delta);
    // Adds delta to a number in place; TypeError 49 for anything else.
    bool doMath(Parser* p, Any* value, int delta);
    ExprAstNode* operand;
};

class IncrementAstNode : public UnaryExprAstNode {
public:
    explicit IncrementAstNode(bool pre) : prefix(pre) {}
    bool evaluate(Parser* p, Any** result) override;
    void dump(Parser* p) override;
    bool prefix;
};

class DecrementAstNode : public UnaryExprAstNode {
public:
    explicit DecrementAstNode(bool pre) : prefix(pre) {}
    bool evaluate(Parser* p, Any** result) override;
    void dump(Parser* p) override;
    bool prefix;
};

#define QIB_UNARY_NODE(Name)                             \
    class Name : public UnaryExprAstNode {               \
    public:                                              \
        bool evaluate(Parser* p, Any** result) override; \
        void dump(Parser* p) override;                   \
    };
QIB_UNARY_NODE(NegativeAstNode)
QIB_UNARY_NODE(TypeofAstNode)
QIB_UNARY_NODE(BooleanNotAstNode)
#undef QIB_UNARY_NODE

// Prints no line of its own: it keeps the base dump.
class BitwiseNotAstNode : public UnaryExprAstNode {
public:
    bool evaluate(Parser* p, Any** result) override;
};

class AssignmentStmtAstNode : public StmtAstNode {
public:
    explicit AssignmentStmtAstNode(ExprAstNode* e) : expression(e), isAssignment(0) {}
    ~AssignmentStmtAstNode() override;
    bool execute(Parser* p) override;
    void dump(Parser* p) override;
    ExprAstNode* expression;

private:
    // Whether expression is an assignment, found once: 0 not yet, 1 yes, 2 no. Atomic because a
    // function's body may run on more than one thread.
    std::atomic<int> isAssignment;
};

class LetOrVarAstNode : public StmtAstNode {
public:
    LetOrVarAstNode(const char* n, ExprAstNode* init, int kind);
    ~LetOrVarAstNode() override;
    bool execute(Parser* p) override;
    void dump(Parser* p) override;
    char* name;
    ExprAstNode* initializer;
    // 1 let, 2 var.
    int scopeKind;
};

class ReturnStmtAstNode : public StmtAstNode {
public:
    explicit ReturnStmtAstNode(ExprAstNode* v) : value(v) {}
    ~ReturnStmtAstNode() override;
    bool execute(Parser* p) override;
    void dump(Parser* p) override;
    ExprAstNode* value;
};

// The case values of one switch entry, newest first.
class LabelList {
public:
    LabelList() : head(NULL) {}
    ~LabelList();
    LabelList(const LabelList&) = delete;
    LabelList& operator=(const LabelList&) = delete;
    // Takes value.
    void add(Any* value);
    bool contains(const Any* value) const;

    struct Label {
        Any* value;
        Label* next;
    };
    Label* head;
};

class StmtListAstNode : public StmtAstNode {
public:
    StmtListAstNode() : entries(NULL), last(NULL), scopeKind(0) {}
    ~StmtListAstNode() override;
    void addStatement(StmtAstNode* stmt);
    // Takes labels (may be NULL).
    void addStatementWithCase(StmtAstNode* stmt, LabelList* labels, bool isDefault);
    bool execute(Parser* p) override;
    void dump(Parser* p) override;

    struct Entry {
        bool isDefault;
        LabelList* labels;
        StmtAstNode* statement;
        Entry* next;
    };
    Entry* entries;
    Entry* last;
    // 0: runs in the enclosing scope; 1: a block scope of its own.
    int scopeKind;
};

class OutputStmt : public StmtAstNode {
public:
    // Takes text and expression (may be NULL).
    OutputStmt(char* t, ExprAstNode* e) : text(t), expression(e) {}
    ~OutputStmt() override;
    bool execute(Parser* p) override;
    void dump(Parser* p) override;
    char* text;
    ExprAstNode* expression;
};

struct StmtHelperEntry {
    ExprAstNode* condition;
    StmtAstNode* statement;
    StmtHelperEntry* next;
};

class IfStmtAstNode : public StmtAstNode {
public:
    IfStmtAstNode() : branches(NULL), last(NULL) {}
    ~IfStmtAstNode() override;
    // Takes both; condition NULL for the final else.
    void append(ExprAstNode* condition, StmtAstNode* statement);
    bool execute(Parser* p) override;
    void dump(Parser* p) override;
    StmtHelperEntry* branches;
    StmtHelperEntry* last;
};

class ForStmtAstNode : public StmtAstNode {
public:
    ForStmtAstNode(StmtAstNode* i, ExprAstNode* c, ExprAstNode* f, StmtAstNode* b)
        : init(i), condition(c), final(f), body(b) {}
    ~ForStmtAstNode() override;
    bool execute(Parser* p) override;
    void dump(Parser* p) override;
    StmtAstNode* init;
    ExprAstNode* condition;
    ExprAstNode* final;
    StmtAstNode* body;
};

// Shape shared by while, do-while and switch.
class LoopStmtAstNode : public StmtAstNode {
public:
    LoopStmtAstNode(ExprAstNode* e, StmtAstNode* b) : expression(e), body(b) {}
    ~LoopStmtAstNode() override;
    void dumpAs(Parser* p, const char* label);
    ExprAstNode* expression;
    StmtAstNode* body;
};

#define QIB_LOOP_NODE(Name)                                             \
    class Name : public LoopStmtAstNode {                               \
    public:                                                             \
        Name(ExprAstNode* e, StmtAstNode* b) : LoopStmtAstNode(e, b) {} \
        bool execute(Parser* p) override;                               \
        void dump(Parser* p) override;                                  \
    };
QIB_LOOP_NODE(WhileStmtAstNode)
QIB_LOOP_NODE(DoWhileStmtAstNode)
QIB_LOOP_NODE(SwitchStmtAstNode)
#undef QIB_LOOP_NODE

class FlowStmtAstNode : public StmtAstNode {
public:
    explicit FlowStmtAstNode(int kind) : flowKind(kind) {}
    bool execute(Parser* p) override;
    void dump(Parser* p) override;
    // Token::KEYWORD_BREAK or Token::KEYWORD_CONTINUE.
    int flowKind;
};

#endif
