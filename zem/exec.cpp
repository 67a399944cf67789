// How statements run: lists and blocks, declarations, if, loops, switch, flow statements, return
// and template output.
#include <stdlib.h>
#include <string.h>

#include "filetransfer/qfs.h"
#include "zem/ast.h"
#include "zem/function.h"
#include "zem/parser.h"
#include "zem/varset.h"

namespace {
bool flowPending(Parser* p) { return p->runFlags != 0; }
bool returning(Parser* p) { return (p->runFlags & ZEM_FLOW_RETURN) != 0; }
void clearLoopFlags(Parser* p) { p->runFlags &= ~(ZEM_FLOW_CONTINUE | ZEM_FLOW_BREAK); }

// Runs stmt in a new block scope.
bool inBlock(Parser* p, StmtAstNode* stmt) {
    p->push(VarSet::BLOCK_SCOPE);
    bool ok = stmt == NULL || stmt->execute(p);
    p->pop();
    return ok;
}
}  // namespace

bool StmtListAstNode::execute(Parser* p) {
    if (!StmtAstNode::execute(p)) return false;
    if (scopeKind != 0) p->push(scopeKind);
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
            if (scopeKind != 0) p->pop();
            return true;
        }
    }
    bool ok = true;
    for (Entry* e = start; e; e = e->next) {
        if (e->statement && !e->statement->execute(p)) {
            ok = false;
            break;
        }
        if (flowPending(p)) break;
    }
    if (scopeKind != 0) p->pop();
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
        char* t = v->toString(p);
        if (t && *t) out->write(t, (int)strlen(t));
        free(t);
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
    p->push(VarSet::BLOCK_SCOPE);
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
    p->pop();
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
    p->push(VarSet::FUNCTION_SCOPE);
    AbstractVarSet* scope = (AbstractVarSet*)p->getCurrentScope();
    int i = 0;
    for (Param* param = _first; param && args && args[i]; param = param->next, i++) {
        Any* v = args[i]->createReference();
        if (!scope->define(param->name, v)) {
            delete v;
            p->pop();
            return 0;
        }
    }
    scope->setLocation(_name ? _name : "<anonymous>", callSite);
    bool ok = _body == NULL || _body->execute(p);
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
