/*
 * Turns zem source into an expression or statement tree and runs it against a stack of scopes. The
 * constructor fills a window of three tokens, which advance() slides along as the grammar methods
 * consume t1; a parse call builds the tree, and an execute call then claims the parser, takes the
 * host's scope as root and walks the tree. During a run, push, pop and define work on
 * currentScope, whose parent links lead back to rootScope. Failures are kept as one error with a
 * traceback, or as a stop when nothing reported an error.
 */
#include "zem/parser.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <typeinfo>

#include "filetransfer/qfs.h"
#include "runtime/direrror.h"
#include "runtime/log.h"
#include "runtime/qibrane_os.h"
#include "zem/anycodec.h"
#include "zem/ast.h"
#include "zem/cycles.h"
#include "zem/varset.h"

static AbstractVarSet* scopeOf(const ObjRef* ref) { return ref ? (AbstractVarSet*)ref->getTarget() : NULL; }

namespace {
// For its lifetime, a run of p is going on on this thread (p claimed by it).
class RunGoing {
public:
    explicit RunGoing(Parser* p) : _p(p) { p->running = true; }
    ~RunGoing() { _p->running = false; }
    RunGoing(const RunGoing&) = delete;
    RunGoing& operator=(const RunGoing&) = delete;

private:
    Parser* _p;
};
}  // namespace

// Code of a define that the scope refused (a read-only scope).
enum { ZEM_DEFINE_REFUSED = 86 };

Parser::Parser(const char* name, const char* text, const ObjRef* scope, int line, int column,
               bool templateMode)
    : traceLevel(_debug_zem),
      traceFile(NULL),
      outputFile(NULL),
      hostContext(NULL),
      runFlags(0),
      principal(NULL),
      switchValue(NULL),
      callDepth(0),
      callWantsValue(false),
      returnAsValue(false),
      heldFunction(NULL),
      settleDue(false),
      runner(NULL),
      running(false),
      lex(text, line, column, templateMode),
      expressionTree(NULL),
      statementTree(NULL),
      errorFlag(false),
      error(NULL),
      stop(NULL),
      fileName(strdup(name ? name : "")),
      returnValue(NULL),
      rootScope(NULL),
      currentScope(NULL),
      spareCount(0),
      depth(0) {
    installAnyHooks();
    lineBuffer[0] = 0;
    useScope(scope);
    // regexAllowed has to be set before nextToken reads the token, because the lexer decides there
    // whether a "/" may begin a regular expression. Each later answer depends on the token before
    // it.
    t1.regexAllowed = false;
    lex.nextToken(&t1);
    t2.regexAllowed = t1.kind == Token::PUNCT;
    lex.nextToken(&t2);
    t3.regexAllowed = t2.kind == Token::PUNCT;
    lex.nextToken(&t3);
    if (traceLevel <= 2) traceWindow("Inital State", 2);
}

Parser::~Parser() {
    {
        // What the parser still holds belongs to its root scope's heap, which other threads may run on.
        HeapHold hold(scopeOf(rootScope));
        popAll();
        delete expressionTree;
        expressionTree = NULL;
        delete statementTree;
        statementTree = NULL;
        delete returnValue;
        returnValue = NULL;
        delete switchValue;
        switchValue = NULL;
        releaseScopes();
        while (spareCount > 0) delete spareScopes[--spareCount];
        settleRings(this, NULL);
        // Results of this parser the host has dropped since its last run go now.
        drainReleases();
        // rootScope is already NULL here, so the heap comes from hold, which was built while the
        // scope was known.
        collectHeap(hold.heap());
    }
    free(fileName);
    delete error;
    delete stop;
}

// Root and current start at the same target, which is how pop and popAll recognise that nothing is
// pushed. The old references go first, so scope must not be one of the parser's own. A NULL scope
// or target leaves both NULL.
void Parser::useScope(const ObjRef* scope) {
    releaseScopes();
    if (scope && scope->getTarget()) {
        rootScope = new ObjRef(scope->getTarget());
        currentScope = new ObjRef(scope->getTarget());
    }
}

void Parser::releaseScopes() {
    HeapHold hold(scopeOf(rootScope));
    // A run ends here: what it wrote is settled while its root scope is still held.
    if (settleDue) settleRings(this, scopeOf(rootScope));
    delete currentScope;
    currentScope = NULL;
    delete rootScope;
    rootScope = NULL;
}

void Parser::traceWindow(const char* title, int level) {
    printf(level, "%s: t1: ", title);
    t1.print(this);
    printf(level, ", t2: ");
    t2.print(this);
    printf(level, ", t3: ");
    t3.print(this);
    printf(level, "\n");
}

bool Parser::advance() {
    t1.moveTo(&t2);
    t2.moveTo(&t3);
    // The token about to be read follows t2, so t2 decides: after "=" a "/" may begin a regular
    // expression, after ")" or a name it divides.
    t3.regexAllowed =
        (t2.kind == Token::PUNCT && t2.value.getInt32() != ')') || t2.kind == Token::KEYWORD_TYPEOF;
    lex.nextToken(&t3);
    if (traceLevel <= 2) traceWindow("State", 2);
    return t1.kind != Token::END;
}

bool Parser::parse() {
    if (runsOnThisThread(this)) return false;
    if (traceLevel <= 2) traceWindow("Inital State", 1);
    expressionTree = assignment();
    // assignment() stops at the first token it cannot use; for "1 2" that leaves the 2 in t1,
    // where END is required.
    if (expressionTree && t1.kind != Token::END) pError("Unexpected input at end");
    if (traceLevel == 1) {
        if (expressionTree) {
            expressionTree->dump(this);
        } else {
            printf(1, "result is NULL\n");
        }
    }
    return !errorFlag;
}

bool Parser::parseStatements() {
    if (runsOnThisThread(this)) return false;
    if (traceLevel <= 1) traceWindow("Inital State", 1);
    statementTree = statements();
    if (statementTree && t1.kind != Token::END) pError("Unexpected input at end");
    if (traceLevel == 1 && statementTree) statementTree->dump(this);
    return !errorFlag;
}

bool Parser::parseScript() { return parseStatements(); }

bool Parser::parseScriptlet() { return parseStatements(); }

bool Parser::executeScript(const Principal* who, const ObjRef* scope) {
    ParserRun run(this);
    if (run.refused()) return false;
    // Set only once the claim has succeeded: on a refused call the destructor would otherwise
    // clear running under the run that owns the parser.
    RunGoing going(this);
    principal = who;
    useScope(scope);
    if (statementTree == NULL) return false;
    HeapHold hold(scopeOf(rootScope));
    ScriptRunMark running;
    settleDue = true;
    clearStop();
    bool ok = statementTree->execute(this);
    if (!ok) noteStop(statementTree);
    // A top-level return ends the run only; the parser can run again.
    runFlags &= ~ZEM_FLOW_RETURN;
    // Scopes left pushed by a return or a failure are let go first, so releaseScopes settles the
    // run with the parser back at its root.
    popAll();
    releaseScopes();
    return ok;
}

bool Parser::executeExpression(const Principal* who, const ObjRef* scope, Any** out) {
    *out = NULL;
    ParserRun run(this);
    if (run.refused()) return false;
    RunGoing going(this);
    principal = who;
    useScope(scope);
    if (expressionTree == NULL) return false;
    HeapHold hold(scopeOf(rootScope));
    bool ok;
    {
        ScriptRunMark running;
        settleDue = true;
        clearStop();
        ok = expressionTree->evaluateToValue(this, out);
        if (!ok) noteStop(expressionTree);
    }
    // The scopes stay held, but the run is over: the host may hand on what it wrote from now on.
    settleRings(this, scopeOf(rootScope));
    return ok;
}

void Parser::dump() {
    if (expressionTree) {
        expressionTree->dump(this);
    } else if (statementTree) {
        statementTree->dump(this);
    }
}

// Replaces an error already held, unlike throwErrorCode and pError, which keep the first one. The
// parser stores its own copy of e.
void Parser::throwError(const Error* e) {
    delete error;
    error = new Error(*e);
    errorFlag = true;
}

void Parser::throwErrorCode(AstNode* node, Error::Type type, int code) {
    if (error == NULL) error = new Error(type, code, DirError::getErrorDescription(code), getTraceback(node));
    errorFlag = true;
}

// Turns a halted value walk into a RangeError or TypeError and returns true so the caller can give
// up; false means the walk was not stopped. An earlier error is kept.
bool Parser::walkStopped(AstNode* node) {
    int stop = ValueWalk::stopped();
    if (stop == 0) return false;
    if (error == NULL) {
        bool deep = stop == ValueWalk::TOO_DEEP;
        error = new Error(deep ? Error::RangeError : Error::TypeError, 24,
                          deep ? "Value nested too deeply" : "Value holds itself", getTraceback(node));
    }
    errorFlag = true;
    return true;
}

void Parser::clearStop() {
    delete stop;
    stop = NULL;
}

// Records where a run failed when no error explains it. The record goes into stop, leaving error
// and errorFlag alone, and the first one noted stays until clearStop.
void Parser::noteStop(AstNode* node) {
    if (error != NULL || stop != NULL) return;
    // Type Mismatch: what such operators meet, a text against a map, arithmetic on null.
    stop = new Error(Error::EvalError, 16, "The script stopped at an operation that failed without an error",
                     getTraceback(node));
}

void Parser::recover() {
    delete error;
    error = NULL;
}

void Parser::pError(const char* message) {
    if (error == NULL) error = new Error(Error::SyntaxError, ZEM_PARSE_ERROR, message, getTraceback(NULL));
    errorFlag = true;
}

// Takes over where: it becomes the only traceback entry, followed by the NULL that ends the array,
// or is deleted when an earlier error is kept.
void Parser::pError(const char* message, Location* where) {
    if (error == NULL) {
        Location** tb = (Location**)calloc(2, sizeof(Location*));
        tb[0] = where;
        error = new Error(Error::SyntaxError, ZEM_PARSE_ERROR, message, tb);
    } else {
        delete where;
    }
    errorFlag = true;
}

Location* Parser::here(const Token& t) const { return t.getLocation(fileName); }

// The parent of a scope the parser pushed; the root (or a host's own scope) has none it can see.
static AbstractVarSet* parentOf(AbstractVarSet* s) {
    VarSet* v = dynamic_cast<VarSet*>(s);
    return v ? v->getParent() : NULL;
}

Location** Parser::getTraceback(AstNode* node) {
    AbstractVarSet* root = scopeOf(rootScope);
    AbstractVarSet* cur = scopeOf(currentScope);
    int n = 1;
    for (AbstractVarSet* s = cur; s && s != root; s = parentOf(s)) {
        if (s->getLocation()) n++;
    }
    Location** tb = (Location**)calloc(n + 1, sizeof(Location*));
    const Location* at = node ? node->getLocation() : NULL;
    Location* first = at ? new Location(*at) : here(t1);
    if (cur && cur->getFunctionName()) {
        Location* named =
            new Location(cur->getFunctionName(), first->getFileName(), first->getLine(), first->getColumn());
        delete first;
        first = named;
    }
    tb[0] = first;
    int i = 1;
    for (AbstractVarSet* s = cur; s && s != root && i < n; s = parentOf(s)) {
        const Location* call = s->getLocation();
        if (call == NULL) continue;
        const char* fn = NULL;
        for (AbstractVarSet* up = parentOf(s); up; up = parentOf(up)) {
            if (up->getLocation()) {
                fn = up->getFunctionName();
                break;
            }
        }
        tb[i++] = fn ? new Location(fn, call->getFileName(), call->getLine(), call->getColumn())
                     : new Location(call->getFileName(), call->getLine(), call->getColumn());
    }
    return tb;
}

void Parser::push(int scopeKind) {
    if (traceLevel <= 1) printf(1, "Parser: pushing varset, scope = %d\n", scopeKind);
    if (currentScope == NULL) {
        _qibrane_assert("currentScope != NULL", __FILE__, __LINE__);
        return;
    }
    // The parser's count on the current scope passes to the new scope's parent link.
    VarSet* v;
    if (spareCount > 0) {
        v = spareScopes[--spareCount];
        // A kept scope still holds the count its last push gave it.
        v->adopt((AbstractVarSet*)currentScope->detach());
    } else {
        v = VarSet::adoptingChild((AbstractVarSet*)currentScope->detach());
        v->addRef();
    }
    v->setKind(scopeKind);
    currentScope->attach(v);
}

void Parser::pop() {
    if (traceLevel <= 1) printf(1, "Parser: popping varset\n");
    if (currentScope == NULL || scopeOf(currentScope) == scopeOf(rootScope)) return;
    AbstractVarSet* cur = scopeOf(currentScope);
    // The exact type is tested, because an object of a derived class must not be set aside and
    // later handed out by push as a plain VarSet.
    VarSet* v = typeid(*cur) == typeid(VarSet) ? static_cast<VarSet*>(cur) : NULL;
    if (v && v->getParent() && v->soleHolder()) {
        // Nothing else holds the scope (and so no other thread can): its count on the parent
        // passes back to the parser.
        currentScope->detach();
        currentScope->attach(v->detachParent());
        if (spareCount < SPARE_SCOPES && !VarSet::traced()) {
            v->recycle();
            spareScopes[spareCount++] = v;
        } else {
            delete v;
        }
        return;
    }
    AbstractVarSet* parent = parentOf(cur);
    // Reached when something else holds the scope or it is not a plain VarSet: only the parser's
    // own reference moves to the parent, and the scope is not recycled.
    if (parent) currentScope->set(parent);
}

// Unlike pop, this sets no scopes aside for reuse. It ends at the root or at a scope whose parent
// cannot be seen.
void Parser::popAll() {
    while (currentScope && scopeOf(currentScope) != scopeOf(rootScope) && parentOf(scopeOf(currentScope))) {
        currentScope->set(parentOf(scopeOf(currentScope)));
    }
}

// Takes value over: after a 0 return it stays with the scope, and with either failure code it has
// been deleted. BLOCK_SCOPE uses the innermost scope; another kind climbs to the nearest function
// scope, which from a block directly inside a function is one step up.
int Parser::define(const char* name, Any* value, int scopeKind) {
    if (value == NULL) {
        printf(1, "Parser: logic error. Cannot define value to NULL should be Any(NULL)");
        printf(1, "Parser: asked to define %s, scope = %d, value = %s\n", name, scopeKind, "NULL");
        // A scope holds values, never holes: NULL is stored as null.
        value = new Any();
    } else if (traceLevel <= 1) {
        // The value's text only for the trace: building it costs as much as the define.
        char* text = value->toString(this);
        printf(1, "Parser: asked to define %s, scope = %d, value = %s\n", name, scopeKind, text ? text : "");
        free(text);
    }
    for (AbstractVarSet* s = scopeOf(currentScope); s; s = parentOf(s)) {
        if (traceLevel <= 1) printf(1, "frame is scope = %d\n", scopeKind);
        VarSet* v = dynamic_cast<VarSet*>(s);
        if (scopeKind == VarSet::BLOCK_SCOPE || (v && v->getKind() == VarSet::FUNCTION_SCOPE)) {
            if (traceLevel <= 1) printf(1, "Parser: will define: %s, in this scope\n", name);
            if (s->define(name, value)) return 0;
            delete value;
            return ZEM_DEFINE_REFUSED;
        }
        if (traceLevel <= 1) printf(1, "Parser: moving up the stack\n");
    }
    delete value;
    return ZEM_NO_FUNCTION_SCOPE;
}

void Parser::setReturnValue(Any* value) {
    // Without this test, setting the value already held would delete it and keep a dangling
    // pointer.
    if (value == returnValue) return;
    delete returnValue;
    returnValue = value;
}

// Hands ownership to the caller; a second call gives NULL until another value is set.
Any* Parser::getReturnValue() {
    Any* v = returnValue;
    returnValue = NULL;
    return v;
}

Translatable* Parser::expectObject(Any* value, int typeId) {
    if (value == NULL || value->getType() != ANY_OBJREF) return NULL;
    Translatable* t = value->getRefTarget();
    return t && t->getObjectID() == typeId ? t : NULL;
}

void Parser::printf(int level, const char* format, ...) {
    // Higher levels pass: with traceLevel 2, level 1 is dropped while 2 and 5 are written.
    if (level < traceLevel) return;
    char text[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    size_t len = strlen(text);
    if (len == 0) return;
    if (traceFile) traceFile->write(text, (int)len);
    if (_debug_zem != TRACE && _debug_zem != DEBUG) return;
    bool endsLine = text[len - 1] == '\n';
    if (endsLine) text[--len] = 0;
    size_t have = strlen(lineBuffer);
    // One byte stays reserved for the terminator; text beyond the room left is dropped from the
    // log line.
    size_t room = sizeof lineBuffer - 1 - have;
    size_t take = len < room ? len : room;
    memcpy(lineBuffer + have, text, take);
    lineBuffer[have + take] = 0;
    if (endsLine) {
        log(0, "Zem: %s", lineBuffer);
        lineBuffer[0] = 0;
    }
}

Any* Parser::basic() { return literal(minusSign()); }

bool Parser::minusSign() {
    if (!isPunct(t1, '-')) return false;
    advance();
    return true;
}

// Returns a new Any and moves past the token, or NULL with t1 untouched when it is no literal. For
// "-5" minusSign has already consumed the "-", so t1 holds 5 and negative supplies the sign.
Any* Parser::literal(bool negative) {
    Any* v = NULL;
    switch (t1.kind) {
        case Token::STRING:
            // The token is dropped next: its text moves instead of being copied.
            v = new Any();
            v->takeFrom(t1.value);
            break;
        case Token::BOOL:
            v = new Any(t1.value);
            break;
        case Token::DOUBLE:
        case Token::FLOAT:
        case Token::INTEGER:
        case Token::LONG_INTEGER:
            v = new Any(t1.value);
            if (negative) v->setSign(-1);
            break;
        case Token::LITERAL_NULL:
            v = new Any();
            break;
        default:
            return NULL;
    }
    advance();
    return v;
}
