// What the operators compute: arithmetic, comparison and equality, shifts and bitwise operators,
// the logical and conditional operators, and the unary operators.
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <typeinfo>
#include <vector>

#include "runtime/stringbuilder.h"
#include "zem/ast.h"
#include "zem/lex.h"
#include "zem/parser.h"

namespace {

// Numbers handed to throwErrorCode; the kind of error, TypeError or ReferenceError, is chosen at
// each call.
enum { ILLEGAL_MATH = 99, NOT_CONVERTIBLE = 49, ILLEGAL_BINARY = 101, NOT_IMPLEMENTED = 21 };

bool isNumber(AnyType t) { return t == ANY_INT32 || t == ANY_INT64 || t == ANY_FLOAT || t == ANY_DOUBLE; }
// Null and undefined are loosely equal to each other and to nothing else, so mathValues handles
// them together, before any conversion to numbers.
bool isNothing(AnyType t) { return t == ANY_NULL || t == ANY_UNDEFINED; }
// Whether v's text may come from host code, with the lock let go of.
bool textMayCallOut(const Any* v) {
    // mathOp asks this before an addition, to decide whether a right operand read in place must be
    // copied before the left's text is made.
    return v->isOpaque() || v->getType() > ANY_UNDEFINED || v->getType() == ANY_OBJREF;
}

// The text a value contributes to a concatenation; a string without text contributes nothing.
void appendText(Parser* p, StringBuilder& sb, const Any* v) {
    // A string is appended straight from its own buffer; other types need a temporary text, which
    // is freed below.
    if (v->getType() == ANY_STRING) {
        if (v->getText()) sb.append(v->getText());
        return;
    }
    // Printing a number or a literal changes nothing in it; an object's text may let the lock go.
    char* t = heldText(p, const_cast<Any*>(v));
    if (t) sb.append(t);
    free(t);
}

// The default reads a double, so strings, null, undefined and objects must be ruled out by the
// caller. An int64 beyond 2^53 is rounded: 9007199254740993 becomes 9007199254740992.
double asDouble(const Any* v) {
    switch (v->getType()) {
        case ANY_BOOL:
            return v->getBool() ? 1.0 : 0.0;
        case ANY_INT32:
            return v->getInt32();
        case ANY_INT64:
            return (double)v->getInt64();
        case ANY_FLOAT:
            return v->getFloat();
        default:
            return v->getDouble();
    }
}

// There is no case for a double: mathValues comes here only after its double branch has taken
// those pairs. Integers beyond 2^24 are rounded, so 16777217 becomes 16777216.
float asFloat(const Any* v) {
    switch (v->getType()) {
        case ANY_BOOL:
            return v->getBool() ? 1.0f : 0.0f;
        case ANY_INT32:
            return (float)v->getInt32();
        case ANY_INT64:
            return (float)v->getInt64();
        default:
            return v->getFloat();
    }
}

// For bool, int32 and int64 only; the default reads the value as an int64 without checking.
long long asInt64(const Any* v) {
    switch (v->getType()) {
        case ANY_BOOL:
            return v->getBool() ? 1 : 0;
        case ANY_INT32:
            return v->getInt32();
        default:
            return v->getInt64();
    }
}

// Depends on the four ordering operators having neighbouring numbers from OP_LT to OP_GE, as do
// the range tests in int32Op and peekBoolean.
bool isCompare(int op) { return op >= OP_LT && op <= OP_GE; }

// The four arithmetic operators and % over floating values; NULL for any other operator.
template <typename T>
Any* floatingArith(int op, T l, T r) {
    // A NULL result is not an error: the callers take it as the sign to go on to equality and
    // ordering. A zero divisor does not fail here as it does for integers; it gives an infinity or
    // NaN.
    switch (op) {
        case OP_ADD:
            return new Any(l + r);
        case OP_SUB:
            return new Any(l - r);
        case OP_MUL:
            return new Any(l * r);
        case OP_DIV:
            return new Any(l / r);
        case OP_MOD:
            // fmod keeps the sign of the left operand, so -7.0 % 3.0 is -1.0. Floats are computed
            // as doubles and narrowed again.
            return new Any((T)fmod((double)l, (double)r));
        default:
            return NULL;
    }
}

template <typename T>
bool compare(int op, T l, T r) {
    // The default stands for OP_GE, so op must already be known to be an ordering operator. With a
    // NaN on either side all four answers are false.
    switch (op) {
        case OP_LT:
            return l < r;
        case OP_LE:
            return l <= r;
        case OP_GT:
            return l > r;
        default:
            return l >= r;
    }
}

// Integer arithmetic of one width, wrapping through the unsigned type. False for a zero divisor
// and for the smallest value divided by -1, which the hardware traps.
template <typename S, typename U>
bool integerOp(int op, S l, S r, S minValue, S* out) {
    // Signed overflow is undefined in C++, unsigned is not: for int, 2147483647 + 1 is computed as
    // 2147483648u and converts back to -2147483648.
    switch (op) {
        case OP_ADD:
            *out = (S)((U)l + (U)r);
            return true;
        case OP_SUB:
            *out = (S)((U)l - (U)r);
            return true;
        case OP_MUL:
            *out = (S)((U)l * (U)r);
            return true;
        case OP_DIV:
        case OP_MOD:
            if (r == 0 || (l == minValue && r == -1)) return false;
            *out = op == OP_DIV ? l / r : l % r;
            return true;
        default:
            // Comparison and equality end here as well, with out untouched; int32Value counts on
            // this false to move on to them.
            return false;
    }
}

}  // namespace

// Evaluates node to a plain value; a node that succeeds without one stands for undefined.
static bool operandValue(Parser* p, ExprAstNode* node, Any** out) {
    *out = NULL;
    // On success the caller owns the value and must delete it. On failure anything half made is
    // freed and out is NULL, so the caller has nothing to clean up for this operand.
    if (!node->evaluateToValue(p, out)) {
        delete *out;
        *out = NULL;
        return false;
    }
    // Spares the callers a NULL test: after a success they can ask for the type at once.
    if (*out == NULL) *out = new Any(ANY_UNDEFINED);
    return true;
}

// Evaluates top and the nodes of its class down the right, a + (b + (c + d)), without recursing:
// the left operands in order, then the last right one, then the operators from the bottom up.
static bool chainOp(Parser* p, BinaryExprAstNode* top, int op, bool math, Any** result) {
    // For 10 - (4 - (3 - 1)), taken as one chain, nodes holds three nodes and lefts gets 10 and 4.
    // The last node computes 3 - 1 = 2, then the loop upwards gives 4 - 2 = 2 and 10 - 2 = 8.
    std::vector<BinaryExprAstNode*> nodes(1, top);
    while (nodes.back()->rightIsSameKind()) {
        nodes.push_back(static_cast<BinaryExprAstNode*>(nodes.back()->right));
    }
    // A bitwise node carries no opcode of its own; every other node of the chain has its own.
    bool ownOpcode = op == top->opcode;
    // Owns the copied left operands; lefts[i] belongs to nodes[i], and all are freed below whether
    // or not the chain succeeds.
    std::vector<Any*> lefts;
    bool ok = true;
    // Stops one short of the end: the last node evaluates its own left operand in mathOp or bitOp,
    // and doing it here too would run it twice.
    for (size_t i = 0; ok && i + 1 < nodes.size(); i++) {
        Any* v = NULL;
        // A literal or variable is copied now, as the rest of the chain may change it.
        const Any* seen = math ? nodes[i]->left->peek(p) : NULL;
        if (seen) {
            v = new Any(*seen);
        } else {
            ok = operandValue(p, nodes[i]->left, &v);
        }
        // After a failure v is NULL, as operandValue has freed it, so there is nothing to keep.
        if (ok) lefts.push_back(v);
    }
    BinaryExprAstNode* last = nodes.back();
    int lastOp = ownOpcode ? last->opcode : op;
    Any* acc = NULL;
    // This cannot come back into chainOp: the walk above ended at this node because its
    // rightIsSameKind is false.
    if (ok) ok = math ? last->mathOp(p, lastOp, &acc) : last->bitOp(p, lastOp, &acc);
    // The test comes before the decrement, so i runs from the last left operand down to 0 without
    // the unsigned index going below zero.
    for (size_t i = lefts.size(); ok && i-- > 0;) {
        Any* out = NULL;
        int nodeOp = ownOpcode ? nodes[i]->opcode : op;
        ok = math ? nodes[i]->mathValues(p, nodeOp, lefts[i], acc, &out)
                  : nodes[i]->bitValues(p, nodeOp, lefts[i], acc, &out);
        // The old accumulator was only read by the operator and is freed here. After a failure out
        // is still NULL, so the delete at the end does nothing.
        delete acc;
        acc = out;
    }
    for (Any* v : lefts) delete v;
    if (!ok) {
        delete acc;
        return false;
    }
    *result = acc;
    return true;
}

// Reads both operands without evaluating them. False means that at least one cannot be peeked at
// or is not an int32; l and r are then left unset.
bool BinaryExprAstNode::int32Operands(Parser* p, int* l, int* r) {
    // The right first: it is most often a literal, and a miss there costs no variable lookup.
    const Any* b = right->peek(p);
    if (b == NULL || b->getType() != ANY_INT32) return false;
    const Any* a = left->peek(p);
    if (a == NULL || a->getType() != ANY_INT32) return false;
    *l = a->getInt32();
    *r = b->getInt32();
    return true;
}

// The return value tells whether an answer was found, the answer itself is in out. False therefore
// means that the node has to be evaluated the ordinary way, not that the comparison is false.
bool BinaryExprAstNode::peekBoolean(Parser* p, bool* out) {
    // Only comparison and equality nodes carry these operator numbers.
    bool relational = opcode >= OP_LT && opcode <= OP_GE;
    if (!relational && !(opcode >= OP_EQ && opcode <= OP_SNE)) return false;
    int l, r;
    if (rightIsSameKind() || !int32Operands(p, &l, &r)) return false;
    // For equality, the outcome of l == r is compared with whether equality was asked for: 3 != 4
    // gives false == false, which is true. Strict and loose agree because both sides are int32.
    if (relational) {
        *out = compare(opcode, l, r);
    } else {
        *out = (l == r) == (opcode == OP_EQ || opcode == OP_SEQ);
    }
    return true;
}

namespace {
// The operators two int32s are computed in place for: arithmetic that stays in int32 (a division
// or % does not), comparison and equality.
bool int32Op(int op) {
    // Division and % can also fail, on a zero divisor for one, and int32Value has no way to report
    // that. They go through mathValues, which throws the error.
    return op == OP_ADD || op == OP_SUB || op == OP_MUL || (op >= OP_LT && op <= OP_GE) ||
           (op >= OP_EQ && op <= OP_SNE);
}

// op of int32Op on two int32s, as a new value.
Any* int32Value(int op, int l, int r) {
    int v;
    // integerOp answers false for an operator that is not arithmetic, which leaves the comparisons
    // and equalities for the lines below. This holds only for operators that int32Op accepts.
    if (integerOp<int, unsigned int>(op, l, r, INT_MIN, &v)) return new Any(v);
    if (op >= OP_LT && op <= OP_GE) return new Any(compare(op, l, r));
    return new Any((l == r) == (op == OP_EQ || op == OP_SEQ));
}
}  // namespace

// Peeks first and evaluates only what cannot be peeked at, always left before right. On success
// the caller owns the new value in result.
bool BinaryExprAstNode::mathOp(Parser* p, int op, Any** result) {
    if (rightIsSameKind()) return chainOp(p, this, op, true, result);
    // Each operand looked at once; two int32s read in place are the common case of counters and
    // indexes, computed without operand copies.
    const Any* r = right->peek(p);
    const Any* l = left->peek(p);
    if (l && r && l->getType() == ANY_INT32 && r->getType() == ANY_INT32 && int32Op(op)) {
        *result = int32Value(op, l->getInt32(), r->getInt32());
        return true;
    }
    // Copies or evaluated values that this call must free. l and r point either at these or at
    // values read in place, which belong to someone else; a NULL here means the operand was not
    // copied.
    Any* lOwn = NULL;
    Any* rOwn = NULL;
    if (l == NULL) {
        if (!operandValue(p, left, &lOwn)) return false;
        l = lOwn;
        // The left operand ran code that may have given the right one another value.
        r = right->peek(p);
    } else if (r == NULL) {
        // The right operand runs code that may change the left one.
        lOwn = new Any(*l);
        l = lOwn;
    }
    // By now l is a value of this call's own, so whatever the right operand runs cannot change it.
    if (r == NULL) {
        if (!operandValue(p, right, &rOwn)) {
            delete lOwn;
            return false;
        }
        r = rOwn;
    }
    if (rOwn == NULL && op == OP_ADD && textMayCallOut(l)) {
        // The left's text comes first and may let the lock go: a right operand read in place is
        // copied now, as another thread may set it meanwhile.
        rOwn = new Any(*r);
        r = rOwn;
    }
    bool ok;
    // Tested a second time because an operand that had to be evaluated, such as a call or a nested
    // expression, may well turn out to be an int32.
    if (l->getType() == ANY_INT32 && r->getType() == ANY_INT32 && int32Op(op)) {
        *result = int32Value(op, l->getInt32(), r->getInt32());
        ok = true;
    } else {
        ok = mathValues(p, op, l, r, result);
    }
    // For an operand read in place and never copied the pointer is NULL and the delete does
    // nothing.
    delete lOwn;
    delete rOwn;
    return ok;
}

// The order of the branches matters. Concatenation comes before the null test, so adding null to a
// string joins texts; strings are gone before the test for numbers; then the wider type wins,
// double before float before integers, with two bools last. l and r are only read, and result is
// set only on success.
bool BinaryExprAstNode::mathValues(Parser* p, int op, const Any* l, const Any* r, Any** result) {
    AnyType lt = l->getType(), rt = r->getType();
    Any* out = NULL;
    bool ok = true;

    // Other operators on two strings are comparisons and are handled further down.
    if (op == OP_ADD && lt == ANY_STRING && rt == ANY_STRING) {
        // Two texts: one block of the joined length, written once.
        const char* a = l->getText() ? l->getText() : "";
        const char* b = r->getText() ? r->getText() : "";
        // For "ab" and "cde" six bytes are allocated; the second copy takes nb + 1 bytes and so
        // brings the terminating zero along.
        size_t na = strlen(a), nb = strlen(b);
        char* text = (char*)malloc(na + nb + 1);
        memcpy(text, a, na);
        memcpy(text + na, b, nb + 1);
        // The block is handed over to the new value and must not be freed here.
        out = Any::adoptText(text);
    } else if (op == OP_ADD && (lt == ANY_STRING || rt == ANY_STRING)) {
        // One string is enough to make + a concatenation: 1 + "2" is "12", while 3 - "2" further
        // down reads the text as a number and gives 1.
        StringBuilder sb;
        // Reset once before both texts are made and asked about once after them, so a stop in
        // either one fails the whole operator.
        ValueWalk::reset();
        appendText(p, sb, l);
        appendText(p, sb, r);
        if (p->walkStopped(this)) return false;
        // The builder may have no buffer when both sides added nothing; the result is then an
        // empty string, not one without text.
        out = new Any(sb.get() ? sb.get() : "");
    } else if (isNothing(lt) || isNothing(rt)) {
        // null == undefined is true because both are nothing, null === undefined is false because
        // the types differ, and null == 0 is false. Arithmetic and ordering have no result here.
        bool eq = (lt == ANY_NULL || lt == ANY_UNDEFINED) && (rt == ANY_NULL || rt == ANY_UNDEFINED);
        bool same = lt == rt;
        switch (op) {
            case OP_EQ:
                out = new Any(eq);
                break;
            case OP_NE:
                out = new Any(!eq);
                break;
            case OP_SEQ:
                out = new Any(same);
                break;
            case OP_SNE:
                out = new Any(!same);
                break;
            default:
                ok = false;
        }
    } else if (lt == ANY_STRING || rt == ANY_STRING) {
        // The type of the side that is not a string; it decides whether the text is read as a
        // double or as an int64.
        AnyType other = lt == ANY_STRING ? rt : lt;
        const Any* s = lt == ANY_STRING ? l : r;
        const char* st = s->getText() ? s->getText() : "";
        if (lt == ANY_STRING && rt == ANY_STRING) {
            int c = strcmp(l->getText() ? l->getText() : "", r->getText() ? r->getText() : "");
            switch (op) {
                case OP_EQ:
                case OP_SEQ:
                    out = new Any(c == 0);
                    break;
                case OP_NE:
                case OP_SNE:
                    out = new Any(c != 0);
                    break;
                default:
                    if (isCompare(op)) {
                        // Only the sign of strcmp counts, so texts are ordered byte by byte and
                        // not as numbers: "10" < "9" is true.
                        out = new Any(compare(op, c, 0));
                    } else {
                        ok = false;
                    }
            }
        } else if (other == ANY_FLOAT || other == ANY_DOUBLE) {
            double sd;
            // Text that does not read as a number stands for NaN.
            if (!Lex::convertToDouble(st, sd)) sd = NAN;
            // The parsed text goes back to the side it came from, as the order matters for -, /
            // and %: "5" - 2.5 is 2.5, not -2.5.
            double ld = lt == ANY_STRING ? sd : asDouble(l);
            double rd = rt == ANY_STRING ? sd : asDouble(r);
            // A NaN from unreadable text is not an error: it carries through the arithmetic, and
            // makes every ordering false and != true.
            out = floatingArith(op, ld, rd);
            if (out == NULL) switch (op) {
                    case OP_EQ:
                        out = new Any(fabs(ld - rd) < 1e-11);
                        break;
                    case OP_NE:
                        out = new Any(ld != rd);
                        break;
                    case OP_SEQ:
                        // A string and a number differ in type, so they are never strictly equal,
                        // whatever the text says.
                        out = new Any(false);
                        break;
                    case OP_SNE:
                        out = new Any(true);
                        break;
                    default:
                        out = new Any(compare(op, ld, rd));
                }
        } else if (other == ANY_INT32 || other == ANY_INT64) {
            // Kept apart from the parsed number, as sv is 0 both for the text "0" and, possibly,
            // for text that cannot be read.
            long long sv = 0;
            bool reads = Lex::convertToInt64(st, sv);
            long long li = lt == ANY_STRING ? sv : asInt64(l);
            long long ri = rt == ANY_STRING ? sv : asInt64(r);
            // Settled by the types alone, before it matters whether the text can be read: "5" ===
            // 5 is false.
            if (op == OP_SEQ || op == OP_SNE) {
                out = new Any(op == OP_SNE);
            } else if (!reads) {
                // Arithmetic on text that is no integer throws. The other operators still have an
                // answer: "abc" != 5 is true, while "abc" == 5 and "abc" < 5 are false.
                if (op == OP_SUB || op == OP_MUL || op == OP_DIV || op == OP_MOD) {
                    p->throwErrorCode(this, Error::TypeError, NOT_CONVERTIBLE);
                    ok = false;
                } else {
                    out = new Any(op == OP_NE);
                }
            } else if (op == OP_EQ || op == OP_NE) {
                out = new Any((li == ri) == (op == OP_EQ));
            } else if (isCompare(op)) {
                out = new Any(compare(op, li, ri));
            } else {
                // The result is an int64 even when the number was an int32, since the text was
                // read as one: "6" * 7 is an int64 42.
                long long v;
                if (integerOp<long long, unsigned long long>(op, li, ri, LLONG_MIN, &v)) {
                    out = new Any(v);
                } else {
                    p->throwErrorCode(this, Error::TypeError, ILLEGAL_MATH);
                    ok = false;
                }
            }
        } else {
            ok = false;
        }
    } else if (!(isNumber(lt) || lt == ANY_BOOL) || !(isNumber(rt) || rt == ANY_BOOL)) {
        // At least one side is neither a number nor a bool here, and strings, null and undefined
        // are already dealt with. Equality throws too. Both sides cannot be bool, so lb != rb
        // means that exactly one is.
        bool lb = lt == ANY_BOOL, rb = rt == ANY_BOOL;
        if (lb != rb) {
            p->throwErrorCode(this, Error::ReferenceError, NOT_IMPLEMENTED);
        } else {
            p->throwErrorCode(this, Error::TypeError, ILLEGAL_MATH);
        }
        ok = false;
    } else if (lt == ANY_DOUBLE || rt == ANY_DOUBLE) {
        // From here on both sides are numbers or bools. 1.0 == 1 is true after conversion, but 1.0
        // === 1 is false because same asks for two doubles.
        double ld = asDouble(l), rd = asDouble(r);
        bool same = lt == ANY_DOUBLE && rt == ANY_DOUBLE;
        out = floatingArith(op, ld, rd);
        if (out == NULL) switch (op) {
                case OP_EQ:
                    out = new Any(ld == rd);
                    break;
                case OP_NE:
                    out = new Any(ld != rd);
                    break;
                case OP_SEQ:
                    out = new Any(ld == rd && same);
                    break;
                case OP_SNE:
                    out = new Any(!(ld == rd && same));
                    break;
                default:
                    out = new Any(compare(op, ld, rd));
            }
    } else if (lt == ANY_FLOAT || rt == ANY_FLOAT) {
        // An integer next to a float is rounded to float before anything is compared, so the int32
        // 16777217 is loosely equal to the float 16777216.
        float lf = asFloat(l), rf = asFloat(r);
        bool same = lt == ANY_FLOAT && rt == ANY_FLOAT;
        out = floatingArith(op, lf, rf);
        if (out == NULL) switch (op) {
                case OP_EQ:
                    out = new Any(lf == rf);
                    break;
                case OP_NE:
                    out = new Any(lf != rf);
                    break;
                case OP_SEQ:
                    out = new Any(lf == rf && same);
                    break;
                case OP_SNE:
                    out = new Any(!(lf == rf && same));
                    break;
                default:
                    out = new Any(compare(op, lf, rf));
            }
    } else if (lt == ANY_INT64 || rt == ANY_INT64 || lt == ANY_INT32 || rt == ANY_INT32) {
        // The wider operand decides where a result wraps: 2147483647 + 1 is -2147483648 for two
        // int32s, but 2147483648 if one side is an int64. A bool counts as 0 or 1.
        bool wide = lt == ANY_INT64 || rt == ANY_INT64;
        AnyType kind = wide ? ANY_INT64 : ANY_INT32;
        // Strict equality needs both sides in the one type, so an int32 5 === an int64 5 is false,
        // and so is true === 1.
        bool same = lt == kind && rt == kind;
        long long li = asInt64(l), ri = asInt64(r);
        switch (op) {
            case OP_EQ:
                out = new Any(li == ri);
                break;
            case OP_NE:
                out = new Any(li != ri);
                break;
            case OP_SEQ:
                out = new Any(li == ri && same);
                break;
            case OP_SNE:
                out = new Any(!(li == ri && same));
                break;
            default:
                if (isCompare(op)) {
                    out = new Any(compare(op, li, ri));
                } else if (wide) {
                    long long v;
                    ok = integerOp<long long, unsigned long long>(op, li, ri, LLONG_MIN, &v);
                    if (ok) out = new Any(v);
                } else {
                    int v;
                    // Nothing is lost in the casts: without an int64 operand both values came from
                    // an int32 or a bool.
                    ok = integerOp<int, unsigned int>(op, (int)li, (int)ri, INT_MIN, &v);
                    if (ok) out = new Any(v);
                }
                // Only arithmetic can get here with ok false: a zero divisor, or the smallest
                // value divided by -1.
                if (!ok) p->throwErrorCode(this, Error::TypeError, ILLEGAL_MATH);
        }
    } else {
        // Both bools.
        int li = l->getBool() ? 1 : 0, ri = r->getBool() ? 1 : 0;
        switch (op) {
            case OP_ADD:
                out = new Any(li + ri);
                break;
            case OP_SUB:
                out = new Any(li - ri);
                break;
            case OP_MUL:
                out = new Any(li * ri);
                break;
            case OP_DIV:
                out = new Any(li);
                break;
            case OP_MOD:
                out = new Any(0);
                break;
            case OP_EQ:
            case OP_SEQ:
                out = new Any(li == ri);
                break;
            case OP_NE:
            case OP_SNE:
                out = new Any(li != ri);
                break;
            default:
                out = new Any(compare(op, li, ri));
        }
    }
    if (!ok) {
        delete out;
        return false;
    }
    *result = out;
    return true;
}

// Unlike mathOp this does not peek: both operands become values of its own, the left one first, so
// code run by the right operand cannot change the left one.
bool BinaryExprAstNode::bitOp(Parser* p, int op, Any** result) {
    if (rightIsSameKind()) return chainOp(p, this, op, false, result);
    Any* l = NULL;
    Any* r = NULL;
    if (!operandValue(p, left, &l)) return false;
    if (!operandValue(p, right, &r)) {
        delete l;
        return false;
    }
    bool ok = bitValues(p, op, l, r, result);
    delete l;
    delete r;
    return ok;
}

// Takes int32 and int64 only; a bool, a floating value or a string throws even if it holds a whole
// number. The result is an int64 as soon as one side is.
bool BinaryExprAstNode::bitValues(Parser* p, int op, const Any* l, const Any* r, Any** result) {
    AnyType lt = l->getType(), rt = r->getType();
    bool lInt = lt == ANY_INT32 || lt == ANY_INT64;
    bool rInt = rt == ANY_INT32 || rt == ANY_INT64;
    Any* out = NULL;
    if (lInt && rInt && (lt == ANY_INT64 || rt == ANY_INT64)) {
        long long li = asInt64(l), ri = asInt64(r);
        long long v;
        switch (op) {
            case OP_SHL:
                // The mask keeps the count below the width, as a larger shift is undefined in C++:
                // an int64 1 << 65 shifts by 1 and gives 2. Shifting as unsigned allows negative
                // values and lost high bits.
                v = (long long)((unsigned long long)li << (ri & 63));
                break;
            case OP_SHR:
                // The value stays signed, so the sign is kept: -8 >> 1 is -4.
                v = li >> (ri & 63);
                break;
            case OP_USHR:
                v = (long long)((unsigned int)li >> (ri & 31));
                break;
            case OP_BITWISE_AND:
                v = li & ri;
                break;
            case OP_BITWISE_OR:
                v = li | ri;
                break;
            // Stands for exclusive or, so no operator outside this group may be passed in.
            default:
                v = li ^ ri;
        }
        out = new Any(v);
    } else if (lt == ANY_INT32 && rt == ANY_INT32) {
        int li = l->getInt32(), ri = r->getInt32();
        int v;
        switch (op) {
            case OP_SHL:
                // The same masking for 32 bits: 1 << 33 shifts by 1 and gives 2.
                v = (int)((unsigned int)li << (ri & 31));
                break;
            case OP_SHR:
                v = li >> (ri & 31);
                break;
            case OP_USHR:
                // Going through unsigned fills with zeros from the left: -1 >>> 28 is 15, where -1
                // >> 28 stays -1.
                v = (int)((unsigned int)li >> (ri & 31));
                break;
            case OP_BITWISE_AND:
                v = li & ri;
                break;
            case OP_BITWISE_OR:
                v = li | ri;
                break;
            default:
                v = li ^ ri;
        }
        out = new Any(v);
    }
    // Still NULL only when one of the operands was not an integer.
    if (out == NULL) {
        p->throwErrorCode(this, Error::TypeError, ILLEGAL_BINARY);
        return false;
    }
    *result = out;
    return true;
}

// These four node kinds differ in their opcode alone; mathOp and mathValues tell arithmetic,
// ordering and equality apart by it.
bool MulAstNode::evaluate(Parser* p, Any** result) { return mathOp(p, opcode, result); }
bool AddAstNode::evaluate(Parser* p, Any** result) { return mathOp(p, opcode, result); }
bool CompareAstNode::evaluate(Parser* p, Any** result) { return mathOp(p, opcode, result); }
bool EqualsAstNode::evaluate(Parser* p, Any** result) { return mathOp(p, opcode, result); }
bool ShiftAstNode::evaluate(Parser* p, Any** result) { return bitOp(p, opcode, result); }
// The operator is given as a constant, which is also what chainOp then uses for each node of the
// chain.
bool BitwiseAndAstNode::evaluate(Parser* p, Any** result) { return bitOp(p, OP_BITWISE_AND, result); }
bool BitwiseOrAstNode::evaluate(Parser* p, Any** result) { return bitOp(p, OP_BITWISE_OR, result); }
bool BitwiseXorAstNode::evaluate(Parser* p, Any** result) { return bitOp(p, OP_BITWISE_XOR, result); }

// a && (b && (c && d)) and the same with ||, walked down the right in a loop: the first left operand
// equal to decisive settles the value, else the last right operand does.
static bool logicalChain(Parser* p, BinaryExprAstNode* top, bool decisive, Any** result) {
    // For true && (false && x) decisive is false: the first left operand does not match, the walk
    // goes down, the second one matches and ends it, and x is never evaluated.
    BinaryExprAstNode* n = top;
    bool b;
    for (;;) {
        // An operand that is not accepted as a boolean fails the whole chain, with result
        // untouched.
        if (!ExprAstNode::expectBoolean(p, n->left, &b)) return false;
        if (b == decisive) break;
        // The last node has no further left operand to try, so its right one gives the answer
        // whichever value it has.
        if (!n->rightIsSameKind()) {
            if (!ExprAstNode::expectBoolean(p, n->right, &b)) return false;
            break;
        }
        n = static_cast<BinaryExprAstNode*>(n->right);
    }
    *result = new Any(b);
    return true;
}

// The result is always a new bool, not the operand that settled it.
bool LogicalAndAstNode::evaluate(Parser* p, Any** result) { return logicalChain(p, this, false, result); }

bool LogicalOrAstNode::evaluate(Parser* p, Any** result) { return logicalChain(p, this, true, result); }

bool ConditionalExpressionAstNode::evaluate(Parser* p, Any** result) {
    bool b;
    if (!expectBoolean(p, condition, &b)) return false;
    // Only the chosen branch runs. It is called through evaluate and not evaluateToValue, so what
    // it yields is passed on without being turned into a plain value first.
    return (b ? whenTrue : whenFalse)->evaluate(p, result);
}

bool NegativeAstNode::evaluate(Parser* p, Any** result) {
    Any* v;
    if (!operandValue(p, operand, &v)) return false;
    Any* out = NULL;
    switch (v->getType()) {
        case ANY_INT32:
            // Subtracting from an unsigned zero wraps where a plain minus would overflow: the
            // negative of -2147483648 is -2147483648 again. The int64 case does the same in its
            // width.
            out = new Any((int)(0u - (unsigned int)v->getInt32()));
            break;
        case ANY_INT64:
            out = new Any((long long)(0ull - (unsigned long long)v->getInt64()));
            break;
        case ANY_FLOAT:
            out = new Any(-v->getFloat());
            break;
        case ANY_DOUBLE:
            out = new Any(-v->getDouble());
            break;
        // Bools, strings and the rest have no negative; out stays NULL and the error is thrown
        // once v is freed.
        default:
            break;
    }
    delete v;
    if (out == NULL) {
        p->throwErrorCode(this, Error::TypeError, ILLEGAL_MATH);
        return false;
    }
    *result = out;
    return true;
}

bool BooleanNotAstNode::evaluate(Parser* p, Any** result) {
    bool b;
    if (!expectBoolean(p, operand, &b)) return false;
    *result = new Any(!b);
    return true;
}

bool TypeofAstNode::evaluate(Parser* p, Any** result) {
    Any* v = NULL;
    if (!operand->evaluateToValue(p, &v)) {
        delete v;
        const Error* e = p->getError();
        // Just this one error code is turned into an answer. Any other error, or a failure that
        // left no error, goes on to the caller as a failure.
        if (e == NULL || e->getCode() != 46) return false;
        // The error has to be cleared before returning true, or it would still be pending after a
        // typeof that succeeded.
        p->recover();
        *result = new Any("undefined");
        return true;
    }
    // An operand may succeed and give no value; that counts as undefined, as it does in
    // operandValue.
    if (v == NULL) {
        *result = new Any("undefined");
        return true;
    }
    *result = new Any(v->getTypeOf(p));
    delete v;
    return true;
}

bool BitwiseNotAstNode::evaluate(Parser* p, Any** result) {
    Any* v;
    if (!operandValue(p, operand, &v)) return false;
    Any* out = NULL;
    // The width is kept, so ~5 is an int32 -6 for an int32 operand and an int64 -6 for an int64
    // one. Other types match neither line and end in the error below.
    if (v->getType() == ANY_INT32) out = new Any(~v->getInt32());
    if (v->getType() == ANY_INT64) out = new Any(~v->getInt64());
    delete v;
    if (out == NULL) {
        p->throwErrorCode(this, Error::TypeError, ILLEGAL_MATH);
        return false;
    }
    *result = out;
    return true;
}
