// The recursive-descent grammar of zem expressions and statements. Every operation returns what it
// built, or NULL after a syntax error; the first error recorded is the one reported.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "zem/ast.h"
#include "zem/function.h"
#include "zem/parser.h"

static const char* const NESTING_TOO_DEEP = "Expressions or statements nested too deeply";

bool Parser::isPunct(const Token& t, char c) const {
    return t.kind == Token::PUNCT && t.value.getInt32() == c;
}

// A token with template text in front of it starts something new, so it can't continue the
// expression before it.
bool Parser::isOperator(const Token& t, char c) const { return isPunct(t, c) && t.templateText == NULL; }

// Bounds the recursion, so that deeply nested input ends in a syntax error instead of using up the
// stack. Each true result must be paired with one unnest(); after false the depth is unchanged and
// unnest() must not be called.
bool Parser::nest() {
    if (depth >= ZEM_MAX_NESTING) {
        pError(NESTING_TOO_DEEP);
        return false;
    }
    depth++;
    return true;
}

// --- operator recognisers ---

template <class Node>
static BinaryExprAstNode* makeOp(Parser* p, Token& at, int opcode) {
    // Must run before the operator is advanced over, so that the location is that of its first
    // character.
    BinaryExprAstNode* n = new Node(opcode);
    n->setLocation(p, at);
    return n;
}

// True means that the operator was consumed. *op is set only for a compound one, so the caller
// must start it as NULL to tell x = 2 from x += 2. On false nothing was consumed.
bool Parser::pAssignment(BinaryExprAstNode** op) {
    if (t1.kind != Token::PUNCT || t1.templateText) return false;
    int c = t1.value.getInt32();
    if (c == '=' && !isOperator(t2, '=')) {
        advance();
        return true;
    }
    // For '==' the test above fails and this one passes; the switch then rejects '=' in its
    // default branch, so an equality operator is not taken for an assignment.
    if (!isOperator(t2, '=')) return false;
    BinaryExprAstNode* n = NULL;
    switch (c) {
        case '+':
            n = makeOp<AddAstNode>(this, t1, OP_ADD);
            break;
        case '-':
            n = makeOp<AddAstNode>(this, t1, OP_SUB);
            break;
        case '*':
            n = makeOp<MulAstNode>(this, t1, OP_MUL);
            break;
        case '/':
            n = makeOp<MulAstNode>(this, t1, OP_DIV);
            break;
        case '%':
            n = makeOp<MulAstNode>(this, t1, OP_MOD);
            break;
        default:
            return false;
    }
    advance();
    advance();
    *op = n;
    return true;
}

// Like the other recognisers used by binaryLevel(), returns NULL and consumes nothing when its
// operator is not at t1. Otherwise it returns a node still without operands and leaves t1 on the
// first token of the right operand.
BinaryExprAstNode* Parser::pLogicalOr() {
    if (!isOperator(t1, '|') || !isOperator(t2, '|')) return NULL;
    BinaryExprAstNode* n = makeOp<LogicalOrAstNode>(this, t1, 0);
    advance();
    advance();
    return n;
}

BinaryExprAstNode* Parser::pLogicalAnd() {
    if (!isOperator(t1, '&') || !isOperator(t2, '&')) return NULL;
    BinaryExprAstNode* n = makeOp<LogicalAndAstNode>(this, t1, 0);
    advance();
    advance();
    return n;
}

BinaryExprAstNode* Parser::pBitwiseOr() {
    // A second '|' makes this '||'. bitwiseOr() lies deeper than logicalOr() and sees the tokens
    // first, so without this test it would take half of that operator.
    if (!isOperator(t1, '|') || isOperator(t2, '|')) return NULL;
    BinaryExprAstNode* n = makeOp<BitwiseOrAstNode>(this, t1, 0);
    advance();
    return n;
}

BinaryExprAstNode* Parser::pBitwiseXor() {
    if (!isOperator(t1, '^')) return NULL;
    BinaryExprAstNode* n = makeOp<BitwiseXorAstNode>(this, t1, 0);
    advance();
    return n;
}

BinaryExprAstNode* Parser::pBitwiseAnd() {
    if (!isOperator(t1, '&') || isOperator(t2, '&')) return NULL;
    BinaryExprAstNode* n = makeOp<BitwiseAndAstNode>(this, t1, 0);
    advance();
    return n;
}

// Each character is a token of its own, so length is the number of tokens to drop: '==' gives
// OP_EQ and 2, '===' gives OP_SEQ and 3.
BinaryExprAstNode* Parser::pEquals() {
    int opcode;
    int length;
    if (isOperator(t1, '=') && isOperator(t2, '=')) {
        bool strict = isOperator(t3, '=');
        opcode = strict ? OP_SEQ : OP_EQ;
        length = strict ? 3 : 2;
    } else if (isOperator(t1, '!') && isOperator(t2, '=')) {
        bool strict = isOperator(t3, '=');
        opcode = strict ? OP_SNE : OP_NE;
        length = strict ? 3 : 2;
    } else {
        return NULL;
    }
    BinaryExprAstNode* n = makeOp<EqualsAstNode>(this, t1, opcode);
    while (length-- > 0) advance();
    return n;
}

BinaryExprAstNode* Parser::pCompare() {
    int opcode;
    int length = 1;
    if (isOperator(t1, '<')) {
        if (isOperator(t2, '<')) return NULL;
        opcode = OP_LT;
        if (isOperator(t2, '=')) {
            opcode = OP_LE;
            length = 2;
        }
    } else if (isOperator(t1, '>')) {
        if (isOperator(t2, '>')) return NULL;
        opcode = OP_GT;
        if (isOperator(t2, '=')) {
            opcode = OP_GE;
            length = 2;
        }
    } else {
        return NULL;
    }
    BinaryExprAstNode* n = makeOp<CompareAstNode>(this, t1, opcode);
    while (length-- > 0) advance();
    return n;
}

BinaryExprAstNode* Parser::pShift() {
    int opcode;
    int length;
    if (isOperator(t1, '<') && isOperator(t2, '<')) {
        opcode = OP_SHL;
        length = 2;
    } else if (isOperator(t1, '>') && isOperator(t2, '>')) {
        // '>>>' must be looked for here, or its third '>' would be left as the start of the right
        // operand.
        bool unsignedShift = isOperator(t3, '>');
        opcode = unsignedShift ? OP_USHR : OP_SHR;
        length = unsignedShift ? 3 : 2;
    } else {
        return NULL;
    }
    BinaryExprAstNode* n = makeOp<ShiftAstNode>(this, t1, opcode);
    while (length-- > 0) advance();
    return n;
}

BinaryExprAstNode* Parser::pAdd() {
    // '+=' and '-=' belong to pAssignment(). This level is reached first, so for x += 2 it must
    // leave both tokens alone and let the operand x end here.
    if (isOperator(t2, '=')) return NULL;
    BinaryExprAstNode* n;
    if (isOperator(t1, '+')) {
        n = makeOp<AddAstNode>(this, t1, OP_ADD);
    } else if (isOperator(t1, '-')) {
        n = makeOp<AddAstNode>(this, t1, OP_SUB);
    } else {
        return NULL;
    }
    advance();
    return n;
}

BinaryExprAstNode* Parser::pMul() {
    if (isOperator(t2, '=')) return NULL;
    BinaryExprAstNode* n;
    if (isOperator(t1, '*')) {
        n = makeOp<MulAstNode>(this, t1, OP_MUL);
    } else if (isOperator(t1, '/')) {
        n = makeOp<MulAstNode>(this, t1, OP_DIV);
    } else if (isOperator(t1, '%')) {
        n = makeOp<MulAstNode>(this, t1, OP_MOD);
    } else {
        return NULL;
    }
    advance();
    return n;
}

// --- levels ---

ExprAstNode* Parser::assignment() {
    // Parentheses, call arguments, indexes and initialisers come back through assignment(), so
    // counting here bounds their recursion. After this line the method leaves only at its end,
    // where unnest() runs.
    if (!nest()) return NULL;
    ExprAstNode* result = NULL;
    ExprAstNode* left = conditional();
    if (left == NULL) {
        pError("Expression expected on left side of '='");
    } else {
        Location* at = here(t1);
        BinaryExprAstNode* op = NULL;
        if (!pAssignment(&op)) {
            result = left;
        } else {
            // Recursion on the right groups from the right: in a = b = 1 the node for b = 1
            // becomes the right side of the outer assignment.
            ExprAstNode* right = assignment();
            if (right == NULL) {
                pError("Expression expected on the right side of '='");
                delete left;
                delete op;
            } else {
                AssignmentExprAstNode* a = new AssignmentExprAstNode();
                a->setLocation(this, at);
                a->left = left;
                // A compound assignment becomes a plain one over an operator node: x += 2 gives
                // left x and right x + 2. Both nodes point at the same left expression, so
                // ownsLeft is cleared to leave its deletion to the assignment alone.
                if (op) {
                    op->left = left;
                    op->ownsLeft = false;
                    op->right = right;
                    a->right = op;
                } else {
                    a->right = right;
                }
                result = a;
            }
        }
        delete at;
    }
    unnest();
    return result;
}

// Returns the bare condition when no '?' follows. whenFalse is read last, so it is set only when
// all three parts were read, and a NULL there covers each failure after the '?'.
ExprAstNode* Parser::conditional() {
    Location* at = here(t1);
    ExprAstNode* condition = logicalOr();
    if (condition == NULL) {
        pError("Expression expected");
        delete at;
        return NULL;
    }
    if (!isOperator(t1, '?')) {
        delete at;
        return condition;
    }
    advance();
    ExprAstNode* whenTrue = NULL;
    ExprAstNode* whenFalse = NULL;
    // This arm recurses into conditional() directly, so it has to count its own nesting. The arm
    // after ':' goes through assignment(), which counts for itself.
    if (nest()) {
        whenTrue = conditional();
        unnest();
    }
    if (whenTrue) {
        if (!isOperator(t1, ':')) {
            pError("Expected ':' after 'expression ? expression ");
        } else {
            advance();
            whenFalse = assignment();
            if (whenFalse == NULL) pError("Expected assignment expression after ':' in '?' operator");
        }
    }
    if (whenFalse == NULL) {
        delete condition;
        delete whenTrue;
        delete at;
        return NULL;
    }
    ConditionalExpressionAstNode* n = new ConditionalExpressionAstNode(condition, whenTrue, whenFalse);
    n->setLocation(this, at);
    delete at;
    return n;
}

// Reads operands with next, the tighter level, and operators with recognise. Without an operator
// the operand passes through unwrapped, so a lone 7 comes up through the levels as the bare
// literal. After an operator an operand is required, and its absence discards the whole chain.
ExprAstNode* Parser::binaryLevel(ExprAstNode* (Parser::*next)(), BinaryExprAstNode* (Parser::*recognise)()) {
    ExprAstNode* first = (this->*next)();
    if (first == NULL) return NULL;
    BinaryExprAstNode* op = (this->*recognise)();
    if (op == NULL) return first;
    // Operands and operators stay unlinked in separate vectors until the chain is complete, so
    // that on failure each node can be deleted by itself without being reached twice.
    std::vector<ExprAstNode*> operands(1, first);
    std::vector<BinaryExprAstNode*> ops;
    while (op) {
        ops.push_back(op);
        ExprAstNode* operand = (this->*next)();
        if (operand == NULL) {
            for (ExprAstNode* e : operands) delete e;
            for (BinaryExprAstNode* o : ops) delete o;
            return NULL;
        }
        operands.push_back(operand);
        op = (this->*recognise)();
    }
    ExprAstNode* right = operands.back();
    for (size_t i = ops.size(); i-- > 0;) {
        ops[i]->left = operands[i];
        ops[i]->right = right;
        right = ops[i];
    }
    return right;
}

// The levels run from loosest to tightest, each naming the next tighter one as its operand. In a
// || b && c, logicalAnd() has read b && c before logicalOr() gets it as one operand.
ExprAstNode* Parser::logicalOr() { return binaryLevel(&Parser::logicalAnd, &Parser::pLogicalOr); }

ExprAstNode* Parser::logicalAnd() { return binaryLevel(&Parser::bitwiseOr, &Parser::pLogicalAnd); }

ExprAstNode* Parser::bitwiseOr() { return binaryLevel(&Parser::bitwiseXor, &Parser::pBitwiseOr); }

ExprAstNode* Parser::bitwiseXor() { return binaryLevel(&Parser::bitwiseAnd, &Parser::pBitwiseXor); }

ExprAstNode* Parser::bitwiseAnd() { return binaryLevel(&Parser::equals, &Parser::pBitwiseAnd); }

ExprAstNode* Parser::equals() { return binaryLevel(&Parser::compare, &Parser::pEquals); }

ExprAstNode* Parser::compare() { return binaryLevel(&Parser::typeofOrShift, &Parser::pCompare); }

// An operand of the relational level: "typeof" takes the whole relational expression after it.
ExprAstNode* Parser::typeofOrShift() {
    if (t1.kind != Token::KEYWORD_TYPEOF) return shift();
    TypeofAstNode* n = new TypeofAstNode();
    n->setLocation(this, t1);
    advance();
    // compare() stops before '==', so typeof x == "string" compares the result of typeof x,
    // whereas typeof a < b applies to a < b. The recursion needs its own nest(), since typeof
    // typeof x does not pass through assignment() in between.
    if (nest()) {
        n->operand = compare();
        unnest();
    }
    if (n->operand == NULL) {
        delete n;
        return NULL;
    }
    return n;
}

ExprAstNode* Parser::shift() { return binaryLevel(&Parser::add, &Parser::pShift); }

ExprAstNode* Parser::add() { return binaryLevel(&Parser::mul, &Parser::pAdd); }

ExprAstNode* Parser::mul() { return binaryLevel(&Parser::prePrimaryExpression, &Parser::pMul); }

ExprAstNode* Parser::prePrimaryExpression() {
    UnaryExprAstNode* prefix = NULL;
    bool plusPair = isPunct(t1, '+') && isOperator(t2, '+');
    bool minusPair = isPunct(t1, '-') && isOperator(t2, '-');
    // The blank before the second token tells ++a from + +a. The constructor's argument is true
    // for the prefix form and false for the postfix form below.
    if ((plusPair || minusPair) && !t2.spaceBefore) {
        if (plusPair) {
            prefix = new IncrementAstNode(true);
        } else {
            prefix = new DecrementAstNode(true);
        }
        prefix->setLocation(this, t1);
        advance();
        advance();
    } else if (isPunct(t1, '+')) {
        advance();
    } else if (isPunct(t1, '-') || isPunct(t1, '~') || isPunct(t1, '!')) {
        int c = t1.value.getInt32();
        if (c == '-') {
            prefix = new NegativeAstNode();
        } else if (c == '~') {
            prefix = new BitwiseNotAstNode();
        } else {
            prefix = new BooleanNotAstNode();
        }
        prefix->setLocation(this, t1);
        advance();
    }
    ExprAstNode* operand = primaryExpression();
    // The prefix has no operand yet and is deleted by itself. If a deeper method has already
    // recorded an error, that one stays the one reported.
    if (operand == NULL) {
        delete prefix;
        pError("Primary expression expected");
        return NULL;
    }
    ExprAstNode* result = operand;
    if (prefix) {
        prefix->operand = operand;
        result = prefix;
    }
    // A postfix operator hugs its operand: a + + b is an addition of +b, not (a++) b.
    if (!t1.spaceBefore &&
        ((isOperator(t1, '+') && isOperator(t2, '+')) || (isOperator(t1, '-') && isOperator(t2, '-')))) {
        UnaryExprAstNode* postfix;
        if (isPunct(t1, '+')) {
            postfix = new IncrementAstNode(false);
        } else {
            postfix = new DecrementAstNode(false);
        }
        postfix->setLocation(this, t1);
        postfix->operand = result;
        result = postfix;
        advance();
        advance();
    }
    if (result->location == NULL) result->setLocation(this, t1);
    return result;
}

ExprAstNode* Parser::primaryExpression() {
    ExprAstNode* e = prePrimary();
    if (e == NULL) return NULL;
    // A chain of suffixes is read in a loop: its length is no nesting, only what the brackets hold.
    int suffixes = 0;
    bool first = true;
    // Each turn wraps e in a new node, so suffixes apply from left to right: a.b[0] is the member
    // access first and the index on top of it. A failure sets e to NULL, which ends the loop and
    // is also the result.
    while (e && (isOperator(t1, '.') || isOperator(t1, '[') || isOperator(t1, '('))) {
        if (++suffixes > ZEM_MAX_SUFFIXES) {
            pError(NESTING_TOO_DEEP);
            delete e;
            e = NULL;
            break;
        }
        if (isPunct(t1, '.')) {
            // A method called on a value made by `new` is a call on that value, like any later suffix.
            FnCallAstNode* made = first ? dynamic_cast<FnCallAstNode*>(e) : NULL;
            // Chooses between two shapes of call. In a.b() the first '.' gives a
            // MemberDerefAstNode, and the '(' then makes a call with that node as its object. In
            // a.b.c() the second '.' gives a call with object a.b and function "c". new X().c()
            // takes the second shape at its first '.', because a value already stands before it.
            bool onValue = !first || (made != NULL && made->isNew);
            if (onValue && t2.kind == Token::IDENT && isOperator(t3, '(')) {
                printf(2, "token implies a function call\n");
                FnCallAstNode* call = new FnCallAstNode();
                call->setLocation(this, t1);
                call->object = e;
                call->function = strdup(t2.value.getText() ? t2.value.getText() : "");
                // e must name the call before arguments() runs, so that a failure deletes the
                // outermost node. The two steps after it skip the '.' and the name and leave t1 on
                // the '(' that arguments() expects.
                e = call;
                advance();
                advance();
                if (!arguments(call)) {
                    delete e;
                    e = NULL;
                }
            } else {
                printf(2, "token is a . so case 1\n");
                Location* at = here(t1);
                advance();
                // prePrimary() stops before any further suffix, so that this loop can apply the
                // suffix to the whole chain and not to the member alone.
                ExprAstNode* member = prePrimary();
                if (member == NULL) {
                    pError("Member name expected after '.'");
                    delete e;
                    e = NULL;
                } else {
                    e = new MemberDerefAstNode(e, member);
                    e->setLocation(this, at);
                }
                delete at;
            }
        } else if (isPunct(t1, '[')) {
            ArrayDerefAstNode* deref = new ArrayDerefAstNode(e);
            deref->setLocation(this, t1);
            e = deref;
            // Neighbouring brackets are gathered in one node: a[1][2] is one ArrayDerefAstNode
            // with two indexes and counts as one suffix. After a failure deref points at a deleted
            // node, and the test of e ends the loop before it is used again.
            while (e && isOperator(t1, '[')) {
                advance();
                ExprAstNode* index = assignment();
                if (index == NULL) {
                    delete e;
                    e = NULL;
                } else {
                    deref->addIndex(index);
                    if (!isPunct(t1, ']')) {
                        pError("']' expected");
                        delete e;
                        e = NULL;
                    } else {
                        advance();
                    }
                }
            }
        } else {
            FnCallAstNode* call = new FnCallAstNode();
            call->setLocation(this, t1);
            call->object = e;
            e = call;
            if (!arguments(call)) {
                delete e;
                e = NULL;
            }
        }
        first = false;
    }
    return e;
}

ExprAstNode* Parser::prePrimary() {
    if (t1.kind != Token::KEYWORD_NEW) return primary();
    Location* at = here(t1);
    advance();
    // The dotted name is joined in a fixed buffer with one byte kept for the end mark. For new
    // a.b(), used is 1 after "a", room is then 256 - 1 - 1 = 254, the dot makes it 253, and "b"
    // brings used to 3. Text past 255 characters is cut off.
    char name[256];
    size_t used = 0;
    name[0] = 0;
    for (bool firstPart = true;; firstPart = false) {
        if (t1.kind != Token::IDENT) {
            pError("Expected class name after 'new'");
            delete at;
            return NULL;
        }
        const char* part = t1.value.getText() ? t1.value.getText() : "";
        size_t room = sizeof name - 1 - used;
        if (!firstPart && room > 0) {
            name[used++] = '.';
            room--;
        }
        size_t n = strlen(part) < room ? strlen(part) : room;
        memcpy(name + used, part, n);
        used += n;
        name[used] = 0;
        advance();
        if (!isPunct(t1, '.')) break;
        advance();
    }
    FnCallAstNode* call = new FnCallAstNode();
    call->setLocation(this, at);
    delete at;
    call->isNew = true;
    call->className = strdup(name);
    // A missing '(' makes arguments() return false without an error, so it is a caller that
    // reports new X; as "Primary expression expected".
    if (!arguments(call)) {
        delete call;
        return NULL;
    }
    return call;
}

ExprAstNode* Parser::primary() {
    switch (t1.kind) {
        case Token::IDENT: {
            IdentAstNode* n = new IdentAstNode(t1.value.getText());
            n->setLocation(this, t1);
            advance();
            return n;
        }
        case Token::STRING:
        case Token::DOUBLE:
        case Token::FLOAT:
        case Token::INTEGER:
        case Token::LONG_INTEGER:
        case Token::BOOL:
        case Token::LITERAL_NULL:
        case Token::LITERAL_UNDEFINED:
        case Token::REGEX: {
            Location* at = here(t1);
            LiteralAstNode* n = new LiteralAstNode(&t1);
            n->setLocation(this, at);
            delete at;
            advance();
            return n;
        }
        case Token::KEYWORD_FUNCTION: {
            Location* at = here(t1);
            advance();
            // A function expression gets a location but no name, so Function shows it as
            // "<anonymous>". Its setLocation() copies, which leaves at free to be used for the
            // node and then deleted.
            Function* f = pFunction();
            if (f == NULL) {
                delete at;
                return NULL;
            }
            f->setLocation(at);
            ObjectAstNode* n = new ObjectAstNode(f);
            n->setLocation(this, at);
            delete at;
            return n;
        }
        case Token::PUNCT:
            break;
        // No error is recorded for a token that can't start a primary expression; the callers add
        // the message that fits their place.
        default:
            return NULL;
    }
    if (isPunct(t1, '(')) {
        // The inner expression starts again at the loosest level, which is how (a + b) * c gets
        // round the order of the levels. The parentheses leave no node of their own.
        advance();
        ExprAstNode* inner = assignment();
        if (inner == NULL) return NULL;
        if (!isPunct(t1, ')')) {
            pError("Expected ')'");
            delete inner;
            return NULL;
        }
        inner->setLocation(this, t1);
        advance();
        return inner;
    }
    if (isPunct(t1, '{')) return jsObject();
    if (isPunct(t1, '[')) return jsArray();
    return NULL;
}

// Hands each argument to the call as soon as it is read, so after false the caller deletes only
// the call. A comma must be followed by another expression: f(a,) fails in assignment() at the
// ')'.
bool Parser::arguments(FnCallAstNode* call) {
    if (!isPunct(t1, '(')) return false;
    advance();
    if (isPunct(t1, ')')) {
        advance();
        return true;
    }
    for (;;) {
        ExprAstNode* arg = assignment();
        if (arg == NULL) return false;
        call->addArgument(arg);
        if (isPunct(t1, ',')) {
            advance();
        } else if (isPunct(t1, ')')) {
            advance();
            return true;
        } else {
            pError("Expected ')' after arguments");
            return false;
        }
    }
}

// The caller frees the returned name. NULL stands for an error, so an empty key has to come back
// as an empty string.
char* Parser::memberName() {
    if (t1.kind != Token::STRING) {
        pError("Member name as quoted string expected in object");
        return NULL;
    }
    // The token is dropped next: its text becomes the name.
    char* name = t1.value.takeText();
    if (name == NULL) name = strdup("");
    advance();
    if (!isPunct(t1, ':')) {
        free(name);
        pError("Expected ':' between member name and value");
        return NULL;
    }
    advance();
    return name;
}

// The loop leaves by return at '}' and by break on an error, so the cleanup stands once at the
// end. The empty object is handled first because the loop demands a member; for the same reason
// {"a": 1,} is refused by memberName() at the '}'.
ExprAstNode* Parser::jsObject() {
    ObjectFactoryAstNode* o = new ObjectFactoryAstNode(ObjectFactoryAstNode::OBJECT);
    o->setLocation(this, t1);
    advance();
    if (isPunct(t1, '}')) {
        advance();
        return o;
    }
    for (;;) {
        char* name = memberName();
        if (name == NULL) break;
        ExprAstNode* value = assignment();
        if (value == NULL) {
            pError("Expected primary expression in object creation");
            free(name);
            break;
        }
        o->add(name, value);
        free(name);
        if (isPunct(t1, ',')) {
            advance();
        } else if (isPunct(t1, '}')) {
            advance();
            return o;
        } else {
            pError("Expected '}' to end object. Were there too many commas?");
            break;
        }
    }
    delete o;
    return NULL;
}

// Works like jsObject() with NULL in place of the member name; [1,] is refused too, since a comma
// demands another value.
ExprAstNode* Parser::jsArray() {
    ObjectFactoryAstNode* a = new ObjectFactoryAstNode(ObjectFactoryAstNode::ARRAY);
    a->setLocation(this, t1);
    advance();
    if (isPunct(t1, ']')) {
        advance();
        return a;
    }
    for (;;) {
        ExprAstNode* value = assignment();
        if (value == NULL) {
            pError("Expected primary expression in array creation");
            break;
        }
        a->add(NULL, value);
        if (isPunct(t1, ',')) {
            advance();
        } else if (isPunct(t1, ']')) {
            advance();
            return a;
        } else {
            pError("Expected ']' to end array. Were there too many or too few commas?");
            break;
        }
    }
    delete a;
    return NULL;
}

// Starts at the '(' of the parameters and ends after the '}' of the body. Name and location are
// left to the callers: primary() sets only the location, functionStatement() sets both.
Function* Parser::pFunction() {
    if (!isPunct(t1, '(')) {
        pError("Argument list starting with '(' expected after 'function <functionName>'");
        return NULL;
    }
    advance();
    Function* f = new Function();
    if (isPunct(t1, ')')) {
        advance();
    } else if (t1.kind != Token::IDENT) {
        pError("variable name expected after 'function <functionName> ('");
        delete f;
        return NULL;
    } else {
        for (;;) {
            f->addArgument(t1.value.getText());
            advance();
            if (isPunct(t1, ')')) {
                advance();
                break;
            }
            if (!isPunct(t1, ',')) {
                pError("Expected ')' after arguments");
                delete f;
                return NULL;
            }
            advance();
            if (t1.kind != Token::IDENT) {
                pError("variable name expected in argument list");
                delete f;
                return NULL;
            }
        }
    }
    if (!isPunct(t1, '{')) {
        pError("Expected '{' to start body of function after arguments");
        delete f;
        return NULL;
    }
    advance();
    StmtListAstNode* body = statements();
    // statements() can return a partly filled list after a failed statement, so errorFlag has to
    // be checked as well as the pointer. Until setBody() the body does not belong to f and must be
    // deleted separately.
    if (body == NULL || errorFlag) {
        delete body;
        delete f;
        return NULL;
    }
    if (!isPunct(t1, '}')) {
        pError("Expected '}' to terminate body of function");
        delete body;
        delete f;
        return NULL;
    }
    advance();
    f->setBody(body);
    return f;
}

// --- statements ---

StmtListAstNode* Parser::statements() {
    // Stops at a '}' or the end of the input and leaves that token in t1, because only the caller
    // knows which of the two it needs. A failed statement also ends the loop, and what was read so
    // far is still returned.
    StmtListAstNode* list = new StmtListAstNode();
    list->setLocation(this, t1);
    while (!isPunct(t1, '}') && t1.kind != Token::END) {
        // Labels are gathered before the statement they mark: case 1: case 2: f(); gives one
        // statement with the labels 1 and 2. A 'default' in the same run only sets isDefault, so a
        // statement can carry both.
        LabelList* labels = NULL;
        bool isDefault = false;
        const char* labelError = NULL;
        for (;;) {
            if (t1.kind == Token::KEYWORD_CASE) {
                advance();
                Any* value = basic();
                if (value == NULL) {
                    labelError = "Expected literal value after 'case'";
                    break;
                }
                if (labels == NULL) labels = new LabelList();
                labels->add(value);
                if (!isPunct(t1, ':')) {
                    labelError = "Expected ':' after 'case' <literal>";
                    break;
                }
                advance();
            } else if (t1.kind == Token::KEYWORD_DEFAULT) {
                advance();
                if (!isPunct(t1, ':')) {
                    labelError = "Expected ':' after 'default'";
                    break;
                }
                advance();
                isDefault = true;
            } else {
                break;
            }
        }
        if (labelError) {
            pError(labelError);
            delete labels;
            delete list;
            return NULL;
        }
        StmtAstNode* s = statement();
        // This is either an error or a closing token right after the labels. In the second case
        // the labels mark nothing and are dropped without an error.
        if (s == NULL) {
            delete labels;
            break;
        }
        if (labels || isDefault) {
            list->addStatementWithCase(s, labels, isDefault);
        } else {
            list->addStatement(s);
        }
    }
    // Text in front of the closing token has no statement to lead, so it becomes the last
    // statement of the list. Clearing it in t1 keeps it from being picked up a second time.
    if ((isPunct(t1, '}') || t1.kind == Token::END) && t1.templateText) {
        OutputStmt* out = new OutputStmt(t1.templateText, NULL);
        t1.templateText = NULL;
        out->setLocation(this, t1);
        list->addStatement(out);
    }
    return list;
}

StmtAstNode* Parser::statement() {
    // Text at a closing "}" or at the end belongs to the list's own output.
    if (t1.templateText == NULL || isPunct(t1, '}') || t1.kind == Token::END) return _statement();
    OutputStmt* out = new OutputStmt(t1.templateText, NULL);
    t1.templateText = NULL;
    out->setLocation(this, t1);
    // A value to be output is an expression alone, and no ';' is asked for after it.
    if (t1.outputsValue) {
        out->expression = assignment();
        if (out->expression == NULL) {
            delete out;
            return NULL;
        }
        return out;
    }
    StmtAstNode* s = _statement();
    if (s == NULL) {
        delete out;
        return NULL;
    }
    // Text and statement stay one node, so that the body of an 'if' or a loop, which is read as a
    // single statement, keeps the text in front of it.
    s->leading = out;
    return s;
}

// A statement that a form requires: NULL without an error of its own (a "}" or the end) is one.
static StmtAstNode* required(Parser* p, StmtAstNode* s) {
    if (s == NULL) p->pError("Statement expected");
    return s;
}

StmtAstNode* Parser::_statement() {
    // NULL here is the normal end of a list and no error; forms that need a statement wrap the
    // call in required(). The test stands before nest(), so this return owes no unnest().
    if (isPunct(t1, '}') || t1.kind == Token::END) return NULL;
    if (!nest()) return NULL;
    // From here each branch, failed or not, leaves the switch by break, so that the one unnest()
    // below is reached.
    StmtAstNode* result = NULL;
    switch (t1.kind) {
        case Token::KEYWORD_VAR:
            result = declarations(2);
            break;
        case Token::KEYWORD_LET:
            result = declarations(1);
            break;
        case Token::KEYWORD_IF:
            result = ifStatement();
            break;
        case Token::KEYWORD_WHILE:
            result = whileStatement();
            break;
        case Token::KEYWORD_DO:
            result = doWhileStatement();
            break;
        case Token::KEYWORD_FOR:
            result = forStatement();
            break;
        case Token::KEYWORD_SWITCH:
            result = switchStatement();
            break;
        case Token::KEYWORD_FUNCTION:
            result = functionStatement();
            break;
        case Token::KEYWORD_RETURN: {
            advance();
            // A value is required: assignment() fails on the ';' of a bare 'return;'.
            ExprAstNode* value = assignment();
            if (value == NULL) break;
            if (!isPunct(t1, ';')) {
                pError("Expected ';' to follow statement.");
                delete value;
                break;
            }
            advance();
            result = new ReturnStmtAstNode(value);
            break;
        }
        case Token::KEYWORD_BREAK:
        case Token::KEYWORD_CONTINUE: {
            FlowStmtAstNode* flow = new FlowStmtAstNode(t1.kind);
            flow->setLocation(this, t1);
            advance();
            if (!isPunct(t1, ';')) {
                pError("Expected ';' to follow statement.");
                delete flow;
                break;
            }
            advance();
            result = flow;
            break;
        }
        default:
            // At the start of a statement '{' opens a block and not an object literal. Its
            // location is kept so that a block still open at the end of the input is reported at
            // the '{'.
            if (isPunct(t1, '{')) {
                Location* brace = here(t1);
                advance();
                StmtListAstNode* list = statements();
                if (list == NULL || errorFlag) {
                    delete list;
                    delete brace;
                    break;
                }
                if (!isPunct(t1, '}')) {
                    pError("Unmatched '{'", brace);
                    delete list;
                    break;
                }
                delete brace;
                advance();
                // The same number that 'let' passes to declarations(), where 'var' passes 2.
                // Function and switch bodies also come from statements() but keep the value their
                // constructor gave.
                list->scopeKind = 1;
                result = list;
            } else {
                Location* at = here(t1);
                // Anything else is an expression with a ';' after it, so a plain call is wrapped
                // in an AssignmentStmtAstNode too. A lone ';' is refused, because assignment()
                // finds no operand.
                ExprAstNode* e = assignment();
                if (e && !isPunct(t1, ';')) {
                    pError("Expected ';' to follow statement.");
                    delete e;
                    e = NULL;
                }
                if (e) {
                    advance();
                    result = new AssignmentStmtAstNode(e);
                    result->setLocation(this, at);
                }
                delete at;
            }
            break;
    }
    unnest();
    return result;
}

// One declaration is returned as it is, several are wrapped in a list. For let a = 1, b; the first
// turn sets single to a, and the second moves it into many and adds b. At most one of the two is
// set, so the cleanup can delete both.
StmtAstNode* Parser::declarations(int scopeKind) {
    Location* keyword = here(t1);
    advance();
    StmtListAstNode* many = NULL;
    StmtAstNode* single = NULL;
    bool ok = false;
    for (bool first = true;; first = false) {
        if (t1.kind != Token::IDENT) {
            pError("Identifier expected after 'var' or 'let'");
            break;
        }
        // The first declaration is located at the keyword, the others at their own name. The copy
        // is needed because at is deleted in each turn, while keyword must last until the loop
        // ends.
        Location* at = first ? new Location(*keyword) : here(t1);
        char* name = strdup(t1.value.getText() ? t1.value.getText() : "");
        advance();
        ExprAstNode* init = NULL;
        bool declared = true;
        if (isPunct(t1, '=')) {
            advance();
            init = assignment();
            if (init == NULL) {
                declared = false;
            } else if (!isPunct(t1, ';') && !isPunct(t1, ',')) {
                pError("Expected ';' or ',' to follow statement.");
                declared = false;
            }
        } else if (!isPunct(t1, ';') && !isPunct(t1, ',')) {
            pError("'=' operator expected after 'var' or 'let' <identifier>");
            declared = false;
        }
        if (!declared) {
            delete init;
            free(name);
            delete at;
            break;
        }
        LetOrVarAstNode* decl = new LetOrVarAstNode(name, init, scopeKind);
        free(name);
        decl->setLocation(this, at);
        delete at;
        if (single == NULL && many == NULL) {
            single = decl;
        } else {
            if (many == NULL) {
                many = new StmtListAstNode();
                many->setLocation(this, keyword);
                many->addStatement(single);
                single = NULL;
            }
            many->addStatement(decl);
        }
        // Saved before advance() replaces t1. After a ',' another turn follows, and it demands an
        // identifier.
        bool end = isPunct(t1, ';');
        advance();
        if (end) {
            ok = true;
            break;
        }
    }
    delete keyword;
    if (!ok) {
        delete single;
        delete many;
        return NULL;
    }
    return many ? (StmtAstNode*)many : single;
}

// Reads the whole chain in one loop, so a long row of 'else if' adds no nesting. if (a) x; else if
// (b) y; else z; appends (a, x), (b, y) and (NULL, z), where the NULL condition marks the 'else'.
// An 'else' goes to the nearest 'if', since the inner one looks for it first.
StmtAstNode* Parser::ifStatement() {
    IfStmtAstNode* n = new IfStmtAstNode();
    n->setLocation(this, t1);
    advance();
    bool elseIf = false;
    for (;;) {
        if (!isPunct(t1, '(')) {
            pError("Expected '(' after 'if' keyword");
            break;
        }
        advance();
        ExprAstNode* condition = assignment();
        if (condition == NULL) {
            pError(elseIf ? "Expected expression after 'else if ('" : "Expected expression after 'if ('");
            break;
        }
        if (!isPunct(t1, ')')) {
            pError(elseIf ? "Expected ')' after 'else if ( <expression> '"
                          : "Expected ')' after 'if ( <expression> '");
            delete condition;
            break;
        }
        advance();
        StmtAstNode* s = required(this, statement());
        if (s == NULL) {
            delete condition;
            break;
        }
        // Until this call the condition is held only here, which is why the failures above delete
        // it themselves.
        n->append(condition, s);
        if (t1.kind != Token::KEYWORD_ELSE) return n;
        advance();
        if (t1.kind != Token::KEYWORD_IF) {
            StmtAstNode* last = required(this, statement());
            if (last == NULL) break;
            n->append(NULL, last);
            return n;
        }
        advance();
        elseIf = true;
    }
    delete n;
    return NULL;
}

StmtAstNode* Parser::whileStatement() {
    Location* at = here(t1);
    advance();
    ExprAstNode* e = NULL;
    if (!isPunct(t1, '(')) {
        pError("Expected '(' after 'while' keyword");
    } else {
        advance();
        e = assignment();
        if (e == NULL) {
            pError("Expected expression after 'while ('");
        } else if (!isPunct(t1, ')')) {
            pError("Expected ')' after 'while ( <expression> '");
            delete e;
            e = NULL;
        } else {
            advance();
        }
    }
    // A NULL e stands for each failure above, so the body is read only after a complete 'while (
    // <expression> )'.
    StmtAstNode* body = e ? required(this, statement()) : NULL;
    if (body == NULL) {
        delete e;
        delete at;
        return NULL;
    }
    WhileStmtAstNode* n = new WhileStmtAstNode(e, body);
    n->setLocation(this, at);
    delete at;
    return n;
}

StmtAstNode* Parser::doWhileStatement() {
    Location* at = here(t1);
    advance();
    StmtAstNode* body = required(this, statement());
    ExprAstNode* e = NULL;
    // Body and expression can both be present while the closing ')' or ';' is missing, so success
    // needs a flag of its own.
    bool ok = false;
    if (body) {
        if (t1.kind != Token::KEYWORD_WHILE) {
            pError("Expected 'while' after 'do' <statement>");
        } else if (advance(), !isPunct(t1, '(')) {
            pError("Expected '(' after 'while' keyword");
        } else {
            advance();
            e = assignment();
            if (e == NULL) {
                pError("Expected expression after 'do ... while ('");
            } else if (!isPunct(t1, ')')) {
                pError("Expected ')' after 'while ( <expression> '");
            } else if (advance(), !isPunct(t1, ';')) {
                pError("Expected ';' after 'do .. while ( <expression> )'");
            } else {
                advance();
                ok = true;
            }
        }
    }
    if (!ok) {
        delete body;
        delete e;
        delete at;
        return NULL;
    }
    DoWhileStmtAstNode* n = new DoWhileStmtAstNode(e, body);
    n->setLocation(this, at);
    delete at;
    return n;
}

StmtAstNode* Parser::forStatement() {
    Location* at = here(t1);
    advance();
    StmtAstNode* init = NULL;
    ExprAstNode* condition = NULL;
    ExprAstNode* final = NULL;
    StmtAstNode* body = NULL;
    if (!isPunct(t1, '(')) {
        pError("Expected '(' after 'for' keyword");
    } else {
        advance();
        // The first part is a whole statement that consumes its own ';', so only one more is
        // looked for below. It can't be empty: for (;;) fails at the first ';'.
        init = required(this, statement());
        // conditional() does not take an assignment, so with i = 5 as the condition it stops at
        // the '=' and the missing ';' is reported.
        if (init) condition = conditional();
        if (condition) {
            if (!isPunct(t1, ';')) {
                pError("Expected ';' after 'for ( <expression> ; <condition> '");
            } else {
                advance();
                final = assignment();
                if (final && !isPunct(t1, ')')) {
                    pError("Expected ')' after 'for ( <expression> ; <condition> ; <expression> '");
                } else if (final) {
                    advance();
                    body = required(this, statement());
                }
            }
        }
    }
    // The body is read last, so NULL here covers a failure in any part. Parts not reached are
    // still NULL, and deleting them does nothing.
    if (body == NULL) {
        delete init;
        delete condition;
        delete final;
        delete at;
        return NULL;
    }
    ForStmtAstNode* n = new ForStmtAstNode(init, condition, final, body);
    n->setLocation(this, at);
    delete at;
    return n;
}

StmtAstNode* Parser::switchStatement() {
    Location* at = here(t1);
    advance();
    ExprAstNode* e = NULL;
    StmtListAstNode* body = NULL;
    bool ok = false;
    if (!isPunct(t1, '(')) {
        pError("Expected '(' after 'switch' keyword");
    } else {
        advance();
        e = assignment();
        if (e == NULL) {
            pError("Expected expression after 'switch ('");
        } else if (!isPunct(t1, ')')) {
            pError("Expected ')' after 'switch ( <expression> '");
        } else if (advance(), !isPunct(t1, '{')) {
            pError("Expected '{' to start body of switch statement");
        } else {
            advance();
            // The labels are handled in statements(), which ties each 'case' to the statement
            // after it. The list may come back incomplete after an error, hence the test of
            // errorFlag before ok can be set.
            body = statements();
            if (body && !errorFlag) {
                if (!isPunct(t1, '}')) {
                    pError("Expected '}' to end body of switch statement");
                } else {
                    advance();
                    ok = true;
                }
            }
        }
    }
    if (!ok) {
        delete e;
        delete body;
        delete at;
        return NULL;
    }
    SwitchStmtAstNode* n = new SwitchStmtAstNode(e, body);
    n->setLocation(this, at);
    delete at;
    return n;
}

// Turns function f(a) { ... }; into the assignment f = <function>, built by hand from an
// identifier, an object node and an assignment. Unlike a function expression it needs a name, and
// a ';' after the closing '}'.
StmtAstNode* Parser::functionStatement() {
    Location* at = here(t1);
    advance();
    if (t1.kind != Token::IDENT) {
        pError("function name expected after the 'function' keyword");
        delete at;
        return NULL;
    }
    // The token is dropped next: its text becomes the name.
    char* name = t1.value.takeText();
    if (name == NULL) name = strdup("");
    advance();
    Function* f = pFunction();
    if (f && !isPunct(t1, ';')) {
        pError("Expected ';' to follow statement.");
        delete f;
        f = NULL;
    }
    if (f == NULL) {
        free(name);
        delete at;
        return NULL;
    }
    advance();
    // setName() copies the text, so name can still serve for the target identifier before it is
    // freed.
    f->setName(name);
    f->setLocation(at);
    IdentAstNode* target = new IdentAstNode(name);
    free(name);
    target->setLocation(this, at);
    ObjectAstNode* value = new ObjectAstNode(f);
    value->setLocation(this, at);
    AssignmentExprAstNode* assign = new AssignmentExprAstNode();
    assign->setLocation(this, at);
    assign->left = target;
    assign->right = value;
    AssignmentStmtAstNode* s = new AssignmentStmtAstNode(assign);
    s->setLocation(this, at);
    delete at;
    return s;
}
