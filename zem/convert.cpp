// Typed conversions of values: the value is never changed, the output only on success.
#include <ctype.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "zem/any.h"
#include "directory/attributes.h"
#include "zem/ast.h"
#include "zem/function.h"

namespace {

// Unit factors of the integer conversions; int32 knows only K, M and T (which is 2^30 there).
unsigned long long unitFactor(char c, bool wide) {
    // Both letter cases count alike. In the narrow form G, P and E fall back to 1 just as an
    // unknown letter does, so "5G" read as int32 is 5, while "5K" is 5120.
    switch (c) {
        case 'K':
        case 'k':
            return 1ULL << 10;
        case 'M':
        case 'm':
            return 1ULL << 20;
        case 'G':
        case 'g':
            return wide ? 1ULL << 30 : 1;
        case 'T':
        case 't':
            return wide ? 1ULL << 40 : 1ULL << 30;
        case 'P':
        case 'p':
            return wide ? 1ULL << 50 : 1;
        case 'E':
        case 'e':
            return wide ? 1ULL << 60 : 1;
        default:
            return 1;
    }
}

// Truncates toward zero into the range of the target type; NaN gives 0.
long long clampToRange(double d, long long lo, long long hi) {
    // NaN must be caught first: it fails both comparisons below and would reach the cast, which is
    // undefined for it.
    if (isnan(d)) return 0;
    if (d <= (double)lo) return lo;
    // LLONG_MAX is not exact as a double and rounds up to 2^63, so the test has to be >= to keep
    // 2^63 itself away from the cast.
    if (d >= (double)hi) return hi;
    return (long long)d;
}

// Integer text with an optional fraction and unit. Integer arithmetic wraps in unsigned form rather
// than overflowing; a floating number is held within the target's range.
bool parseIntegerText(const char* text, bool wide, long long& out) {
    // NULL and empty text both succeed and give 0.
    if (text == NULL) text = "";
    const char* s = text;
    while (isspace((unsigned char)*s)) s++;
    bool negative = false;
    if (*s == '-') {
        negative = true;
        s++;
    }
    // Placed after the sign, so strtod sees only the magnitude and the sign is applied once, at
    // the end.
    const char* numberStart = s;
    unsigned long long value = 0;
    bool floating = false;
    double fvalue = 0;
    while (isdigit((unsigned char)*s)) value = value * 10 + (unsigned long long)(*s++ - '0');
    // The digits already summed are dropped and the number is read again from its start, so "1.5K"
    // gives 1.5 and leaves K as the unit. A lone dot gives strtod nothing to read; stepping one
    // past it keeps the scan moving.
    if (*s == '.') {
        char* end = NULL;
        fvalue = strtod(numberStart, &end);
        floating = true;
        s = end > s ? end : s + 1;
    }
    while (isspace((unsigned char)*s)) s++;
    unsigned long long factor = 1;
    // One character may follow the number, then only spaces. "5KB" fails with out unchanged,
    // whereas "5x" passes as 5.
    if (*s) {
        factor = unitFactor(*s, wide);
        s++;
        while (isspace((unsigned char)*s)) s++;
        if (*s) return false;
    }
    long long lo = wide ? LLONG_MIN : INT_MIN;
    long long hi = wide ? LLONG_MAX : INT_MAX;
    if (floating) {
        double r = fvalue * (double)factor;
        out = clampToRange(negative ? -r : r, lo, hi);
    } else {
        // Int32 keeps the low 32 bits: "2T" is 2 * 2^30 = 2^31 and comes out as -2147483648. The
        // floating branch clamps instead, so "2.0T" gives 2147483647.
        unsigned long long r = value * factor;
        if (negative) r = 0 - r;
        out = wide ? (long long)r : (long long)(int)(unsigned)r;
    }
    return true;
}

// The value the Parser forms convert: what an assignable reference holds, else the value itself.
// *fetched keeps a value that was read, for the caller to release.
const Any* resolved(Parser* p, const Any* self, Any** fetched) {
    *fetched = NULL;
    // A failed or empty read falls back to the reference itself, so the conversion then judges the
    // reference as an ordinary value.
    Translatable* t = self->getRefTarget();
    if (t == NULL || !t->isAssignable()) return self;
    Any* v = NULL;
    if (static_cast<Assignable*>(t)->get(p, &v) != 0 || v == NULL) {
        delete v;
        return self;
    }
    *fetched = v;
    return v;
}

}  // namespace

bool Any::convertToBool(bool& out) const {
    if (_opaque) return false;
    // No value counts as success but leaves out as it was, so callers must set their default
    // beforehand. The numeric and enum conversions follow the same rule.
    if (getMtsType() == MTS_NO_VALUE) return true;
    if (getType() == ANY_BOOL) {
        out = _p.b;
        return true;
    }
    if (getMtsType() == MTS_BOOLEAN) {
        const char* t = getText();
        // Any other text, and NULL, is false rather than a failed conversion.
        out = t != NULL && (strcasecmp(t, "yes") == 0 || strcasecmp(t, "true") == 0 || strcmp(t, "1") == 0);
        return true;
    }
    return false;
}

bool Any::convertToInt32(int& out) const {
    if (_opaque) return false;
    if (getType() == ANY_INT32) {
        out = _p.i;
        return true;
    }
    if (getMtsType() == MTS_NO_VALUE) return true;
    if (getMtsType() == MTS_INT32) {
        // Parsing goes to a local because the parser works in long long; its narrow form has
        // already brought the result into int range, so the later cast loses nothing.
        long long v;
        if (!parseIntegerText(getText(), false, v)) return false;
        out = (int)v;
        return true;
    }
    return false;
}

bool Any::convertToInt64(long long& out) const {
    if (_opaque) return false;
    // An int32 widens here, but convertToInt32 has no matching branch for a value of type
    // ANY_INT64.
    if (getType() == ANY_INT32) {
        out = _p.i;
        return true;
    }
    if (getType() == ANY_INT64) {
        out = _p.l;
        return true;
    }
    if (getMtsType() == MTS_NO_VALUE) return true;
    if (getMtsType() == MTS_INT64) return parseIntegerText(getText(), true, out);
    return false;
}

bool Any::convertToDouble(double& out) const {
    if (_opaque) return false;
    int mts = getMtsType();
    if (mts == MTS_NO_VALUE) return true;
    if (mts == MTS_FLOAT || mts == MTS_DOUBLE) {
        const char* t = getText();
        if (t == NULL) return false;
        char* end = NULL;
        double d = strtod(t, &end);
        // Fails only when no number leads the text. Trailing characters are ignored, so "2.5 m"
        // gives 2.5.
        if (end == t) return false;
        out = d;
        return true;
    }
    return false;
}

bool Any::convertToEnum(int& out) const {
    if (_opaque) return false;
    if (getMtsType() == MTS_NO_VALUE) return true;
    if (getMtsType() == MTS_ENUM) {
        const char* t = getText();
        if (t == NULL) t = "";
        while (isspace((unsigned char)*t)) t++;
        // atoi stops at the first character that is not a digit, so "7 abc" gives 7, and text
        // without a leading number gives 0 and still succeeds.
        out = atoi(t);
        return true;
    }
    return false;
}

bool Any::convertToString(char*& out) const {
    // Unlike the numeric forms, a missing value is a failure here. On success the caller owns the
    // copy, which is NULL when the text is NULL.
    if (_opaque || getMtsType() != MTS_STRING) return false;
    const char* t = getText();
    out = t ? strdup(t) : NULL;
    return true;
}

bool Any::convertToFunction(Function** out) const {
    if (_opaque) return false;
    Translatable* t = getRefTarget();
    if (t == NULL || t->getObjectID() != OBJ_FUNCTION_ID) return false;
    // A bound member function shares the id but is no script function.
    Function* f = dynamic_cast<Function*>(t);
    if (f == NULL) return false;
    *out = f;
    return true;
}

bool Any::convertToArray(AnyArray** out) const {
    if (_opaque) return false;
    Translatable* t = getRefTarget();
    // The id is the only check before the cast. No reference is taken on the array, so the pointer
    // lasts only as long as something else holds it.
    if (t == NULL || t->getObjectID() != OBJ_ANYARRAY_ID) return false;
    *out = (AnyArray*)t;
    return true;
}

bool Any::convertToAttributes(Attributes** out) const {
    if (_opaque) return false;
    Translatable* t = getRefTarget();
    if (t == NULL || t->getObjectID() != OBJ_ATTRIBUTES_ID) return false;
    *out = static_cast<Attributes*>(t);
    return true;
}

// Returns true only when an lvalue was really read; a plain value gives false with out untouched,
// so the caller goes on using the original.
bool Any::purifyAssignable(Parser* p, ObjRef* out) const {
    if (_opaque) return false;
    Translatable* t = getRefTarget();
    if (t == NULL || !t->isAssignable()) return false;
    Any* v = NULL;
    if (static_cast<Assignable*>(t)->get(p, &v) != 0 || v == NULL) {
        delete v;
        return false;
    }
    out->set(v);
    return true;
}

// Shared body of the Parser forms. The inner call has no Parser argument and so picks the plain
// overload, which means one level of reference is read and no more. The result is kept in ok
// because v may point to fetched, which must live until the conversion is done.
#define QIB_PARSER_FORM(call)                  \
    Any* fetched;                              \
    const Any* v = resolved(p, this, &fetched); \
    bool ok = v->call;                         \
    delete fetched;                            \
    return ok

bool Any::convertToBool(Parser* p, bool& out) const { QIB_PARSER_FORM(convertToBool(out)); }
bool Any::convertToInt32(Parser* p, int& out) const { QIB_PARSER_FORM(convertToInt32(out)); }
bool Any::convertToInt64(Parser* p, long long& out) const { QIB_PARSER_FORM(convertToInt64(out)); }
bool Any::convertToDouble(Parser* p, double& out) const { QIB_PARSER_FORM(convertToDouble(out)); }
bool Any::convertToString(Parser* p, char*& out) const { QIB_PARSER_FORM(convertToString(out)); }
bool Any::convertToFunction(Parser* p, Function** out) const { QIB_PARSER_FORM(convertToFunction(out)); }
bool Any::convertToArray(Parser* p, AnyArray** out) const { QIB_PARSER_FORM(convertToArray(out)); }
bool Any::convertToAttributes(Parser* p, Attributes** out) const { QIB_PARSER_FORM(convertToAttributes(out)); }
