// How statements run: lists and blocks, declarations, if, loops, switch, flow statements, return
// and template output.
#include <stdlib.h>
#include <string.h>

#include <typeinfo>

#include "filetransfer/qfs.h"
#include "zem/ast.h"
#include "zem/function.h"
#include "zem/parser.h"
#include "zem/varset.h"

namespace {
bool flowPending(Parser* p) { return p->runFlags != 0; }
bool returning(Parser* p) { return (p->runFlags & ZEM_FLOW_RETURN) != 0; }
void clearLoopFlags(Parser* p) { p->runFlags &= ~(ZEM_FLOW_CONTINUE | ZEM_FLOW_BREAK); }

// Expressions that only compute and touch variables by name.
bool closedExpression(ExprAstNode* e) {
    // Down a chain of operators in a loop: a long one must not exhaust the stack.
    while (BinaryExprAstNode* b = dynamic_cast<BinaryExprAstNode*>(e)) {
        if (!closedExpression(b->left)) return false;
        e = b->right;
    }
    if (e == NULL || dynamic_cast<IdentAstNode*>(e) || dynamic_cast<LiteralAstNode*>(e)) return true;
    if (dynamic_cast<TypeofAstNode*>(e)) return false;
    if (UnaryExprAstNode* u = dynamic_cast<UnaryExprAstNode*>(e)) return closedExpression(u->operand);
    if (ConditionalExpressionAstNode* c = dynamic_cast<ConditionalExpressionAstNode*>(e)) {
        return closedExpression(c->condition) && closedExpression(c->whenTrue) &&
               closedExpression(c->whenFalse);
    }
    return false;
}

// Statements whose whole tree is made of closed expressions and declares nothing with let.
bool closedStatement(StmtAstNode* s) {
    if (s == NULL) return true;
    if (!closedStatement(s->leading)) return false;
    if (AssignmentStmtAstNode* a = dynamic_cast<AssignmentStmtAstNode*>(s))
        return closedExpression(a->expression);
    if (ReturnStmtAstNode* r = dynamic_cast<ReturnStmtAstNode*>(s)) return closedExpression(r->value);
    if (LetOrVarAstNode* d = dynamic_cast<LetOrVarAstNode*>(s)) {
        return d->scopeKind == VarSet::FUNCTION_SCOPE && closedExpression(d->initializer);
    }
    if (OutputStmt* o = dynamic_cast<OutputStmt*>(s)) return closedExpression(o->expression);
    if (dynamic_cast<FlowStmtAstNode*>(s)) return true;
    if (StmtListAstNode* l = dynamic_cast<StmtListAstNode*>(s)) {
        for (StmtListAstNode::Entry* e = l->entries; e; e = e->next) {
            if (e->labels || e->isDefault || !closedStatement(e->statement)) return false;
        }
        return true;
    }
    if (IfStmtAstNode* i = dynamic_cast<IfStmtAstNode*>(s)) {
        for (StmtHelperEntry* b = i->branches; b; b = b->next) {
            if (!closedExpression(b->condition) || !closedStatement(b->statement)) return false;
        }
        return true;
    }
    if (ForStmtAstNode* f = dynamic_cast<ForStmtAstNode*>(s)) {
        return closedStatement(f->init) && closedExpression(f->condition) && closedExpression(f->final) &&
               closedStatement(f->body);
    }
    if (dynamic_cast<WhileStmtAstNode*>(s) || dynamic_cast<DoWhileStmtAstNode*>(s)) {
        LoopStmtAstNode* w = static_cast<LoopStmtAstNode*>(s);
        return closedExpression(w->expression) && closedStatement(w->body);
    }
    // Anything else, the plain empty statement aside.
    return typeid(*s) == typeid(StmtAstNode);
}

// Runs stmt in a new block scope, when one could make a difference.
bool inBlock(Parser* p, StmtAstNode* stmt) {
    if (stmt == NULL || !stmt->needsBlockScope(p)) return stmt == NULL || stmt->execute(p);
    p->push(VarSet::BLOCK_SCOPE);
    bool ok = stmt->execute(p);
    p->pop();
    return ok;
}
}  // namespace

bool StmtAstNode::needsBlockScope(Parser* p) {
    // The trace lists every push and pop.
    if (p->traceLevel <= 1) return true;
    int use = scopeUse.load(std::memory_order_relaxed);
    if (use == 0) {
        use = closedStatement(this) ? 2 : 1;
        scopeUse.store(use, std::memory_order_relaxed);
    }
    if (use == 1) return true;
    Translatable* scope = p->getCurrentScope();
    return scope == NULL || typeid(*scope) != typeid(VarSet);
}

bool StmtListAstNode::execute(Parser* p) {
    if (!StmtAstNode::execute(p)) return false;
    bool scoped = scopeKind != 0 && needsBlockScope(p);
    if (scoped) p->push(scopeKind);
    Entry* start = entries;
    if (p->switchValue) {
        Any* value = p->switchValue;
        p->switchValue = NULL;
        start = NULL;
        Entry* fallback = NULL;
        for (Entry* e = entries; e; e = e->next) {
            if (start == NULL && e->labels && e->labels->contains(value)) start = e;
            if (e->isDefault) fallback = e;
        }
        delete value;
        if (start == NULL) start = fallback;
        if (start == NULL) {
            p->printf(1, "No case and no default, switch is a no-op\n");
            if (scoped) p->pop();
            return true;
        }
    }
    bool ok = true;
    for (Entry* e = start; e; e = e->next) {
        if (e->statement && !e->statement->execute(p)) {
            // Here, with the scopes still pushed, is where the run stopped.
            p->noteStop(e->statement);
            ok = false;
            break;
        }
        if (flowPending(p)) break;
    }
    if (scoped) p->pop();
    return ok;
}

bool LetOrVarAstNode::execute(Parser* p) {
    if (!StmtAstNode::execute(p)) return false;
    Any* v = NULL;
    if (initializer) {
        if (!initializer->evaluateToValue(p, &v)) {
            delete v;
            return false;
        }
    }
    if (v == NULL) v = new Any(ANY_UNDEFINED);
    return p->define(name, v, scopeKind) == 0;
}

bool ReturnStmtAstNode::execute(Parser* p) {
    if (!StmtAstNode::execute(p)) return false;
    Any* v = NULL;
    // The caller reads the result at once and nothing runs in between, so a variable is read now
    // rather than through an lvalue that would keep this scope alive. A read that fails or gives
    // nothing takes the lvalue way, so the error and the value stay those of the later read.
    if (value && p->returnAsValue && p->traceLevel > 1 && value->isIdentifier()) {
        if (static_cast<IdentAstNode*>(value)->read(p, &v) == 0 && v != NULL) {
            p->setReturnValue(v);
            p->runFlags |= ZEM_FLOW_RETURN;
            return true;
        }
        delete v;
        v = NULL;
    }
    if (value && !value->evaluate(p, &v)) {
        delete v;
        return false;
    }
    p->setReturnValue(v);
    // The function ends here: the enclosing lists and loops stop until Function::call clears it.
    p->runFlags |= ZEM_FLOW_RETURN;
    return true;
}

bool OutputStmt::execute(Parser* p) {
    if (!StmtAstNode::execute(p)) return false;
    QfsFile* out = p->outputFile;
    if (out == NULL) return false;
    if (text && *text) out->write(text, (int)strlen(text));
    if (expression == NULL) return true;
    Any* v = NULL;
    if (!expression->evaluateToValue(p, &v) || v == NULL) {
        delete v;
        return false;
    }
    if (v->getType() == ANY_STRING) {
        const char* t = v->getText();
        if (t && *t) out->write(t, (int)strlen(t));
    } else {
        ValueWalk::reset();
        char* t = v->toString(p);
        bool stopped = p->walkStopped(this);
        if (t && *t && !stopped) out->write(t, (int)strlen(t));
        free(t);
        if (stopped) {
            delete v;
            return false;
        }
    }
    delete v;
    return true;
}

bool IfStmtAstNode::execute(Parser* p) {
    if (!StmtAstNode::execute(p)) return false;
    for (StmtHelperEntry* b = branches; b; b = b->next) {
        bool take = true;
        if (b->condition && !ExprAstNode::expectBoolean(p, b->condition, &take)) return false;
        if (take) return inBlock(p, b->statement);
    }
    return true;
}

bool WhileStmtAstNode::execute(Parser* p) {
    if (!StmtAstNode::execute(p)) return false;
    for (;;) {
        bool go;
        if (!ExprAstNode::expectBoolean(p, expression, &go)) return false;
        if (!go) return true;
        if (!inBlock(p, body)) return false;
        if (returning(p)) return true;
        bool broke = (p->runFlags & ZEM_FLOW_BREAK) != 0;
        clearLoopFlags(p);
        if (broke) return true;
    }
}

bool DoWhileStmtAstNode::execute(Parser* p) {
    if (!StmtAstNode::execute(p)) return false;
    for (;;) {
        if (!inBlock(p, body)) return false;
        if (returning(p)) return true;
        bool broke = (p->runFlags & ZEM_FLOW_BREAK) != 0;
        clearLoopFlags(p);
        bool go;
        if (!ExprAstNode::expectBoolean(p, expression, &go)) return false;
        if (broke || !go) return true;
    }
}

bool ForStmtAstNode::execute(Parser* p) {
    if (!StmtAstNode::execute(p)) return false;
    bool scoped = needsBlockScope(p);
    if (scoped) p->push(VarSet::BLOCK_SCOPE);
    bool ok = init == NULL || init->execute(p);
    while (ok) {
        bool go = true;
        if (condition && !ExprAstNode::expectBoolean(p, condition, &go)) {
            ok = false;
            break;
        }
        if (!go) break;
        if (body && !body->execute(p)) {
            ok = false;
            break;
        }
        if (returning(p)) break;
        bool broke = (p->runFlags & ZEM_FLOW_BREAK) != 0;
        clearLoopFlags(p);
        if (broke) break;
        if (final) {
            Any* v = NULL;
            ok = final->evaluate(p, &v);
            delete v;
        }
    }
    if (scoped) p->pop();
    return ok;
}

bool SwitchStmtAstNode::execute(Parser* p) {
    if (!StmtAstNode::execute(p)) return false;
    Any* v = NULL;
    if (!expression->evaluateToValue(p, &v)) {
        delete v;
        return false;
    }
    if (v == NULL) v = new Any(ANY_UNDEFINED);
    p->push(VarSet::BLOCK_SCOPE);
    delete p->switchValue;
    p->switchValue = v;
    bool ok = body == NULL || body->execute(p);
    // A body that never took the value (not a list) must not leave it to the next list.
    delete p->switchValue;
    p->switchValue = NULL;
    if (ok) p->runFlags &= ~ZEM_FLOW_BREAK;
    p->pop();
    return ok;
}

bool FlowStmtAstNode::execute(Parser* p) {
    if (!StmtAstNode::execute(p)) return false;
    p->runFlags |= flowKind == Token::KEYWORD_BREAK ? ZEM_FLOW_BREAK : ZEM_FLOW_CONTINUE;
    return true;
}

// --- script functions ---

int Function::call(Parser* p, const Location* callSite, Any** result, Any** args) {
    return run(p, callSite, result, args, false);
}

int Function::callTaking(Parser* p, const Location* callSite, Any** result, Any** args) {
    return run(p, callSite, result, args, true);
}

namespace {
// Values whose reference is a plain copy: such an argument can be bound as it is.
bool bindsAsIs(const Any* v) {
    return !v->isOpaque() && v->getType() != ANY_BAD && v->getType() <= ANY_UNDEFINED;
}
}  // namespace

int Function::run(Parser* p, const Location* callSite, Any** result, Any** args, bool take) {
    bool asValue = p->callWantsValue;
    p->callWantsValue = false;
    p->push(VarSet::FUNCTION_SCOPE);
    AbstractVarSet* scope = (AbstractVarSet*)p->getCurrentScope();
    // The scope was pushed just now: nothing below it has looked through it yet.
    VarSet* fresh =
        typeid(*scope) == typeid(VarSet) && scope->refCount() == 1 ? static_cast<VarSet*>(scope) : NULL;
    int n = 0;
    if (take && args) {
        while (args[n]) n++;
    }
    int i = 0;
    Param* param = _first;
    bool bound = true;
    for (; param && args && args[i]; param = param->next, i++) {
        Any* v;
        if (take && bindsAsIs(args[i])) {
            v = args[i];
            args[i] = NULL;
        } else {
            v = args[i]->createReference();
        }
        if (!(fresh ? fresh->defineFresh(param->name, param->length, param->hash, v) : scope->define(param->name, v))) {
            delete v;
            bound = false;
            break;
        }
    }
    // What was not bound as it is stays ours to free.
    for (int k = 0; k < n; k++) {
        delete args[k];
        args[k] = NULL;
    }
    if (!bound) {
        p->pop();
        return 0;
    }
    // The call site and this function's name outlive the call, so the scope only points at them
    // unless something still holds the scope when the call ends.
    scope->lendLocation(_name, callSite);
    bool outerAsValue = p->returnAsValue;
    p->returnAsValue = asValue;
    bool ok = _body == NULL || _body->execute(p);
    p->returnAsValue = outerAsValue;
    if (scope->refCount() > (p->getCurrentScope() == scope ? 1 : 0)) scope->keepLocation();
    p->pop();
    p->runFlags &= ~ZEM_FLOW_RETURN;
    Any* v = p->getReturnValue();
    if (!ok) {
        delete v;
        return TR_CALL_FAILED;
    }
    *result = v ? v : new Any();
    return 0;
}
