// The parse-and-run context of one zem text: lexer and token window, the syntax trees, the first
// recorded error, the scope chain of a run, the pending return value, and the trace and output sinks.
// Also the process-wide prototype registry.
#ifndef QIB_ZEM_PARSER_H
#define QIB_ZEM_PARSER_H

#include <stdint.h>

#include <atomic>

#include "zem/error.h"
#include "zem/lex.h"

class Any;
class AnyArray;
class Attributes;
class AstNode;
class BinaryExprAstNode;
class ExprAstNode;
class FnCallAstNode;
class Function;
class ObjRef;
class Principal;
class QfsFile;
class StmtAstNode;
class StmtListAstNode;
class Translatable;
class VarSet;
struct ZemHeap;

// zem has one lock in the process. Every run, every close or release of a parser or scope that may
// free values, and every ring collection holds it, which zem takes itself; it is re-entrant on its
// thread. A run lets it go for the length of every call out to host code (HeapCallOut: a Java method
// a script calls, a host callback) and takes it back after, so no host thread waits for such a call,
// and the host's code may use any value or run any script meanwhile. The maps and arrays runs make
// are tracked by the one ring collector (zem/cycles.h), whichever root's run made them: a value two
// roots share needs nothing more.
// A host that shares values between threads must still:
// - hold a HeapHold (on any scope, or holdHeap(NULL)) while it reads or changes a zem value (a
//   variable's value from get(), a map or array a result reaches, a map it gives to scripts) and
//   while it drops a count on one; made under a hold of a scope, a map joins that scope's heap;
// - let the lock go with a HeapCallOut around its own code that a run calls and that may wait for
//   another thread or a peer (the lock is not held across it), and hold by a count of its own what
//   it still reads after (zem/any.h WalkHold; a value other threads may change meanwhile is read
//   afresh, as zemLetGoCount tells);
// - hand out (zem/any.h handOut), under the hold, a map or array it passes to a thread that will use
//   it without the lock: from then on collections never read it.
// - read nothing after its own let-go that another thread may have freed or changed meanwhile: what
//   a native or a walk still uses after a HeapCallOut is held by a count (an Any copy of a value,
//   WalkHold) or copied before it, or read afresh after it; a JNI reference it hands the VM with
//   the lock let go of is a local one of its own, never a wrapper's global one;
// - never wait, in host code a run calls, for a run of the same parser (on another thread, say):
//   that run waits for the calling one, and such a wait, made outside zem, is seen by no check.
// A parser runs on one thread at a time: a run, or a ParserRun, on another thread waits for it, or
// is refused where that wait would close a cycle. On the run's own thread, host code the run calls
// that runs, parses or claims that parser again is refused: the run goes on with what it had.
class HeapHold {
public:
    HeapHold() : _heap(NULL), _prev(NULL), _locked(false) {}
    // Takes the lock, and remembers the heap of scope when it is a plain scope.
    explicit HeapHold(const Translatable* scope) : HeapHold() { hold(scope); }
    ~HeapHold() { let(); }
    HeapHold(const HeapHold&) = delete;
    HeapHold& operator=(const HeapHold&) = delete;

    void hold(const Translatable* scope);
    // Takes the lock, with a count on h (none for NULL); nothing when this hold has it already.
    void holdHeap(ZemHeap* h);
    // Ends the hold early: what was let go of under it is freed first.
    void let();
    ZemHeap* heap() const { return _heap; }

private:
    ZemHeap* _heap;
    ZemHeap* _prev;
    bool _locked;
};

// For its lifetime, a call from a run out to the host's own code: the lock is let go of (however
// deep this thread holds it) and taken back, as deep, at the end.
class HeapCallOut {
public:
    HeapCallOut();
    ~HeapCallOut();
    HeapCallOut(const HeapCallOut&) = delete;
    HeapCallOut& operator=(const HeapCallOut&) = delete;

private:
    int _depth;
    ZemHeap* _heap;
    int _runs;
};

// Holds the lock and p for this thread: a run of p on another thread (one waiting in a call out)
// is waited for first, with the lock let go of. Runs claim their parser so; a host claims it so to
// parse or to read what a run left in it. Refused (refused() true, p not claimed, the lock held)
// where p's runner waits, through other runners, for a parser this thread runs: two scripts whose
// Java methods each run the other's parser would else wait for good. A refused caller leaves p as
// it is (its error and output are another thread's). Refused, too, from host code a run of p on
// this thread calls.
class ParserRun {
public:
    explicit ParserRun(Parser* p);
    ~ParserRun();
    ParserRun(const ParserRun&) = delete;
    ParserRun& operator=(const ParserRun&) = delete;
    bool refused() const { return _refused; }

private:
    HeapHold _hold;
    Parser* _p;
    const void* _prev;
    bool _refused;
};

// Parse errors are SyntaxErrors with this directory code.
enum { ZEM_PARSE_ERROR = 105, ZEM_NO_FUNCTION_SCOPE = 113 };

// Deeper nesting of expressions or statements is refused instead of exhausting the stack.
enum { ZEM_MAX_NESTING = 100 };

// Longest run of ".", "[" and "(" suffixes on one operand. The evaluator walks such a chain
// recursively, so it is bounded like nesting, though far more generously.
enum { ZEM_MAX_SUFFIXES = 1000 };

// Flow flags of runFlags. A return stops every enclosing list and loop until the function call (or
// the script run) that it ends clears it.
enum { ZEM_FLOW_CONTINUE = 1, ZEM_FLOW_BREAK = 2, ZEM_FLOW_RETURN = 4 };

// Script calls nest at most this deep; a deeper call fails instead of exhausting the stack.
enum { ZEM_MAX_CALL_DEPTH = 1000 };

// One parser serves one text, parsed once and executed any number of times; one thread at a time
// (ParserRun above). Its runs and its close hold the lock (HeapHold above).
class Parser {
public:
    // Copies fileName and builds the lexer over text at line and column; with scope the run's root
    // and current scopes are two new references to its target. Reads the first three tokens.
    Parser(const char* fileName, const char* text, const ObjRef* scope, int line, int column,
           bool templateMode);
    virtual ~Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // The whole text as one expression. False when an error was recorded, and false with the parser
    // untouched when called from host code a run of this parser calls (as for the parses below).
    bool parse();
    // The whole text as a statement list; "<?" blocks count only in template mode.
    bool parseScript();
    bool parseScriptlet();
    // Runs the statement tree against scope, holding the lock; releases both scope references
    // afterwards. False without a tree or when the run failed (the error is kept); false with the
    // parser untouched where its run on another thread waits for this one, or from host code a run of
    // this parser calls (ParserRun above).
    bool executeScript(const Principal* principal, const ObjRef* scope);
    // Evaluates the expression tree to a plain value in *out (caller owns it); the scope references
    // stay held until the next execute call. The caller reads and drops the value under a HeapHold
    // (see above). A ring it holds is freed once the caller drops it, by the next run on the heap or
    // the root scope's release.
    bool executeExpression(const Principal* principal, const ObjRef* scope, Any** out);
    // Prints the expression tree, or else the statement tree, at trace level 2.
    void dump();

    // Errors: only the first is kept until recover(); every one sets the error flag for good.
    void throwError(const Error* e);
    void throwErrorCode(AstNode* node, Error::Type type, int code);
    void recover();
    // After a walk over nested values (ValueWalk::reset() before it): when it stopped, records a
    // RangeError (too deep) or a TypeError (a value holding itself) at node and returns true.
    bool walkStopped(AstNode* node);
    // A new NULL-terminated array of new Locations: node (or the current token), then the call sites
    // of the scopes up to the root. The receiving Error owns it.
    Location** getTraceback(AstNode* node);
    // A SyntaxError (code 105) at the current token, or with where as the only traceback entry.
    void pError(const char* message);
    void pError(const char* message, Location* where);
    bool hasError() const { return errorFlag; }
    const Error* getError() const { return error; }
    // Where the last run stopped when it failed with no error of its own (an operator that fails
    // without one, as a text compared with a map): the failing statement with its call sites. NULL
    // after a run that completed or recorded an error.
    const Error* getStop() const { return error ? NULL : stop; }
    // Records where a run stopped at node, unless an error or an earlier stop says so already.
    void noteStop(AstNode* node);

    // Scopes of a run.
    Translatable* getCurrentScope() { return currentScope ? currentScope->getTarget() : NULL; }
    // 0, or 113 when a var finds no function scope.
    int define(const char* name, Any* value, int scopeKind);
    void push(int scopeKind);
    void pop();
    void popAll();

    // Takes value; the previous one is released.
    void setReturnValue(Any* value);
    // Hands the value over (NULL when none) and clears it.
    Any* getReturnValue();

    // value's target when it is an object reference to an object of typeId; not owned.
    Translatable* expectObject(Any* value, int typeId);

    // Writes when level reaches traceLevel: to traceFile when set, and to the log while the zem log
    // level is TRACE or DEBUG.
    void printf(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    const char* getFileName() const { return fileName; }
    ExprAstNode* getExpressionTree() const { return expressionTree; }
    StmtListAstNode* getStatementTree() const { return statementTree; }

    // One literal (a string, boolean, null or number with an optional "-"), as a new Any; NULL
    // without error and without consuming the token when there is none.
    Any* basic();

    // One JSON object or array from the start of the text, as a new reference value (caller owns
    // it); NULL after recording a SyntaxError. Text after the value is not read.
    Any* parseJSON();
    // An object at the current "{" or an array at the current "["; NULL after an error.
    Attributes* parseJSONObject();
    AnyArray* parseJSONArray();

    // object's field name, else a member function of its class bound to object; 0 or a directory code.
    int getProperty(Translatable* object, Any** result, const char* name);

    // Runs the script file, or every script file of the tree, at path, each in a parser of its own
    // against scope; displayName names the file in messages. 0 on success and for skipped entries,
    // the file system's directory code, the parse error's code, or 105 when a script fails to run.
    static int source(const Principal* principal, const ObjRef* scope, const char* path);
    static int source(const Principal* principal, const ObjRef* scope, const char* path, const char* displayName);

    // The registry is filled mostly before scripts run; a directory started later adds its classes
    // while scripts may run, so every call takes the registry's lock (readers share it).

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
    // Changes whenever a class name comes or goes, so a lookup by name can be remembered until then.
    static unsigned registryGeneration() { return _registryGeneration; }

    // A new root scope with the built-in globals, as a new reference the caller owns; the first call
    // in the process also registers the built-in classes. Only the Java binding, which alone offers
    // those built-ins, defines it; the first call must end before other threads run scripts.
    static ObjRef* buildRootVarSet();

    // The class's construct on its prototype with this parser; 51 when no class has that name.
    int constructObject(Translatable** made, const char* className, Any** args);

    // Run state the evaluator reads and writes.
    int32_t traceLevel;
    QfsFile* traceFile;
    QfsFile* outputFile;
    void* hostContext;
    // Bit 0 continue, bit 1 break.
    int32_t runFlags;
    const Principal* principal;
    // The value a running switch is matching (owned).
    Any* switchValue;
    // Script calls now running on this parser.
    int callDepth;
    // Set by a caller that reads a call's result at once, for the script function it calls next; the
    // function clears it on entry and keeps it in returnAsValue while its body runs. A return of a
    // variable then reads the variable itself instead of handing out an lvalue read right after.
    bool callWantsValue;
    bool returnAsValue;
    // A script function that a call further out on this parser holds a count on for as long as it
    // runs: a call of the same function inside it (recursion) needs no count of its own.
    const Translatable* heldFunction;
    // Whether a run began since rings were last collected for this parser (see zem/cycles.h):
    // settled when the run's scopes are let go of.
    bool settleDue;
    // The thread whose ParserRun has the parser, NULL when none.
    std::atomic<const void*> runner;
    // While a run is going on, written by the runner's thread only: a ParserRun, run or parse of the
    // parser from host code that run calls is refused.
    bool running;

private:
    // Token window and grammar (expressions).
    bool advance();
    void traceWindow(const char* title, int level);
    bool isPunct(const Token& t, char c) const;
    // isPunct for a token that may continue an expression: in a template the first token of a code
    // block never does, so an expression ends at its block's "?>".
    bool isOperator(const Token& t, char c) const;
    bool nest();
    void unnest() { depth--; }
    ExprAstNode* assignment();
    ExprAstNode* conditional();
    ExprAstNode* logicalOr();
    ExprAstNode* logicalAnd();
    ExprAstNode* bitwiseOr();
    ExprAstNode* bitwiseXor();
    ExprAstNode* bitwiseAnd();
    ExprAstNode* equals();
    ExprAstNode* compare();
    ExprAstNode* typeofOrShift();
    ExprAstNode* shift();
    ExprAstNode* add();
    ExprAstNode* mul();
    ExprAstNode* prePrimaryExpression();
    ExprAstNode* primaryExpression();
    ExprAstNode* prePrimary();
    ExprAstNode* primary();
    bool pAssignment(BinaryExprAstNode** op);
    BinaryExprAstNode* pLogicalOr();
    BinaryExprAstNode* pLogicalAnd();
    BinaryExprAstNode* pBitwiseOr();
    BinaryExprAstNode* pBitwiseXor();
    BinaryExprAstNode* pBitwiseAnd();
    BinaryExprAstNode* pEquals();
    BinaryExprAstNode* pCompare();
    BinaryExprAstNode* pShift();
    BinaryExprAstNode* pAdd();
    BinaryExprAstNode* pMul();
    // One binary level: next parses the operands and recognise the operators between them. A chain
    // of one level groups from the right, a - b - c being a - (b - c); it is read in a loop, so its
    // length is not nesting.
    ExprAstNode* binaryLevel(ExprAstNode* (Parser::*next)(), BinaryExprAstNode* (Parser::*recognise)());
    bool arguments(FnCallAstNode* call);
    ExprAstNode* jsObject();
    // The `"name" :` of an object member, shared by object literals and JSON: the name as a new
    // malloc'd string, or NULL after an error.
    char* memberName();
    ExprAstNode* jsArray();
    Function* pFunction();

    // Statements.
    StmtListAstNode* statements();
    StmtAstNode* statement();
    StmtAstNode* _statement();
    StmtAstNode* declarations(int scopeKind);
    StmtAstNode* ifStatement();
    StmtAstNode* whileStatement();
    StmtAstNode* doWhileStatement();
    StmtAstNode* forStatement();
    StmtAstNode* switchStatement();
    StmtAstNode* functionStatement();
    // A new Location at t, in this parser's file.
    Location* here(const Token& t) const;
    bool parseStatements();
    // One JSON value: a literal, or a nested array or object; NULL when the token is none.
    Any* jsonValue();
    // Consumes a leading "-"; true when there was one.
    bool minusSign();
    // The literal of basic() at the current token, negated when negative and a number; NULL without
    // consuming the token when it is no literal.
    Any* literal(bool negative);
    void useScope(const ObjRef* scope);
    void releaseScopes();
    void clearStop();

    Lex lex;
    Token t1, t2, t3;
    ExprAstNode* expressionTree;
    StmtListAstNode* statementTree;
    bool errorFlag;
    Error* error;
    Error* stop;
    char* fileName;
    Any* returnValue;
    ObjRef* rootScope;
    ObjRef* currentScope;
    // Scopes popped that nothing else held, for the next pushes: calls push and pop one per call.
    enum { SPARE_SCOPES = 16 };
    VarSet* spareScopes[SPARE_SCOPES];
    int spareCount;
    char lineBuffer[4096];
    // Current nesting of expressions and statements being parsed.
    int depth;

    struct ObjectEntry;
    static ObjectEntry* _objects;
    static std::atomic<unsigned> _registryGeneration;
};

#endif
