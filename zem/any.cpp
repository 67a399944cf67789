/*
 * Implements the script engine's variant value, the array of such values and the counted reference
 * to shared objects. The low half of a value's type word says which payload is live: a scalar,
 * heap text, a counted reference, an owned object or a still encoded buffer that getObject decodes
 * in place. Copying, moving and clearing all switch on that type so that a payload is freed once.
 * Deletes set off by other deletes wait in a per-thread queue, which keeps the stack flat, and a
 * per-thread path stops walks over cyclic or too deeply nested values.
 */
#include "zem/any.h"

#include <limits.h>
#include <malloc.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "runtime/log.h"
#include "runtime/qibrane_os.h"
#include "zem/anycodec.h"
#include "zem/parser.h"
#include "zem/prototypes.h"

namespace {

// NULL passes through, so a value of string type may hold no text at all; code that reads the text
// has to allow for that.
char* dupText(const char* s) { return s ? strdup(s) : NULL; }

// Heap copy of s with c before and after it.
char* quoted(const char* s, char c) {
    // The three extra bytes are the two quote characters and the terminator: "ab" has n = 2 and
    // takes 5 bytes.
    size_t n = strlen(s);
    char* out = (char*)malloc(n + 3);
    out[0] = c;
    memcpy(out + 1, s, n);
    out[n + 1] = c;
    out[n + 2] = 0;
    return out;
}

// Writes UTC time: 1500 splits into 1 second and 500 milliseconds and gives
// 1970-01-01T00:00:01.500Z. struct tm counts years from 1900 and months from 0, hence the two
// additions.
char* dateText(long long ms) {
    long long secs = ms / 1000;
    int millis = (int)(ms - secs * 1000);
    time_t t = (time_t)secs;
    struct tm tm;
    char buf[96];
    if (gmtime_r(&t, &tm) == NULL) {
        // Out of the calendar's range: the plain number rather than an unfilled date.
        snprintf(buf, sizeof buf, "%lld", ms);
    } else {
        snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    }
    return strdup(buf);
}

}  // namespace

// ---- ObjRef ----

namespace {
// Objects whose last count went while another delete ran on this thread. Trivially destructible,
// as values are still freed while the thread ends.
struct Doomed {
    // Points at local or at a heap block once local is full, and is NULL between runs. The first
    // 64 entries need no allocation.
    Translatable** items;
    size_t n;
    size_t cap;
    // Set while the outermost releaseLast of this thread is at work; nested calls see it and queue
    // instead of deleting.
    bool running;
    Translatable* local[64];
};
thread_local Doomed doomed;

// False when no room could be had; the caller then deletes t itself.
bool queueDoomed(Doomed& d, Translatable* t) {
    // Thread-local storage starts zeroed, so the pointer to the built-in slots is set up on first
    // use.
    if (d.items == NULL) {
        d.items = d.local;
        d.cap = sizeof d.local / sizeof d.local[0];
    }
    if (d.n == d.cap) {
        // Not realloc, because the current block may be the local array, which is not on the heap.
        // On failure the old block and its entries stay as they were.
        Translatable** grown = (Translatable**)malloc(d.cap * 2 * sizeof(Translatable*));
        if (grown == NULL) return false;
        memcpy(grown, d.items, d.n * sizeof(Translatable*));
        if (d.items != d.local) free(d.items);
        d.items = grown;
        d.cap *= 2;
    }
    d.items[d.n++] = t;
    return true;
}

// Work waiting for the queued deletes of this thread (afterReleases), run in the order given.
struct Later {
    void (*f)(void*);
    void* arg;
};
struct LaterList {
    Later* items;
    size_t n;
    // Entries before this index have already been started. The indexes return to zero only after
    // the whole list has run.
    size_t next;
    size_t cap;
};
thread_local LaterList later;

// False when no room could be had.
bool queueLater(void (*f)(void*), void* arg) {
    LaterList& l = later;
    // The room grows 8, 16, 32 and so on. A failed realloc leaves the old block intact, so work
    // queued earlier is not lost.
    if (l.n == l.cap) {
        size_t cap = l.cap ? l.cap * 2 : 8;
        Later* grown = (Later*)realloc(l.items, cap * sizeof(Later));
        if (grown == NULL) return false;
        l.items = grown;
        l.cap = cap;
    }
    l.items[l.n].f = f;
    l.items[l.n].arg = arg;
    l.n++;
    return true;
}

// A count rather than a flag, so that leaving an inner run does not end the outer one.
thread_local int scriptRuns;
}  // namespace

// The outermost call deletes t itself. Objects released by that delete come back here, find
// running set and are queued, and the loop below deletes them one after another. A chain of 100000
// objects, each holding the next, thus queues one object per delete instead of nesting 100000
// destructors. Only when the queue cannot grow does a delete nest.
void releaseLast(Translatable* t) {
    Doomed& d = doomed;
    if (d.running) {
        if (!queueDoomed(d, t)) delete t;
        return;
    }
    d.running = true;
    delete t;
    LaterList& l = later;
    for (;;) {
        while (d.n > 0) delete d.items[--d.n];
        // Reached with the delete queue empty, so the run ends once no later work is left either.
        if (l.next == l.n) break;
        // What the work lets go of is queued, and deleted before the next piece of work.
        Later w = l.items[l.next++];
        // w is a copy because f may call afterReleases, which can move the list's block.
        w.f(w.arg);
    }
    // Both lists go back to their empty state here because the thread-locals have no destructor
    // that would free the blocks when the thread ends.
    free(l.items);
    l.items = NULL;
    l.n = l.next = l.cap = 0;
    if (d.items != d.local) free(d.items);
    d.items = NULL;
    d.cap = 0;
    d.running = false;
}

// With no release under way on this thread, or no room to queue, f runs at once, before this call
// returns. Otherwise it runs after the queued deletes, so arg must stay valid until then.
void afterReleases(void (*f)(void* arg), void* arg) {
    if (!doomed.running || !queueLater(f, arg)) f(arg);
}

// Lets code running inside a release finish the queued deletes early. Work queued by afterReleases
// is left for the outermost releaseLast.
void drainReleases() {
    Doomed& d = doomed;
    if (!d.running) return;
    while (d.n > 0) delete d.items[--d.n];
}

bool inScriptRun() { return scriptRuns > 0; }

void enterScriptRun() { scriptRuns++; }

void leaveScriptRun() { scriptRuns--; }

// Makes inScriptRun() false until resumeScriptRuns gets the returned count back: with two nested
// runs it returns 2, sets 0, and the resume restores 2.
int suspendScriptRuns() {
    int n = scriptRuns;
    scriptRuns = 0;
    return n;
}

void resumeScriptRuns(int runs) { scriptRuns = runs; }

// Ties the count to a scope, so that every way out of the scope gives back what was added.
ScriptRunMark::ScriptRunMark() { scriptRuns++; }

ScriptRunMark::~ScriptRunMark() { scriptRuns--; }

ObjRef::ObjRef(Translatable* target) : _target(target) { objRefAdd(_target); }

ObjRef::ObjRef(const ObjRef& other) : _target(other._target) { objRefAdd(_target); }

ObjRef& ObjRef::operator=(const ObjRef& other) {
    set(other._target);
    return *this;
}

ObjRef::~ObjRef() { objRefRelease(_target); }

// The new target is counted before the old one is released, so setting the same target again
// cannot take its count to zero. _target changes before the release because that may run a
// destructor which looks at this reference.
void ObjRef::set(Translatable* target) {
    objRefAdd(target);
    Translatable* old = _target;
    _target = target;
    objRefRelease(old);
}

// Adds or drops as many counts as delta says. Each pin needs a matching call with the opposite
// sign, or the target's count stays too high.
void ObjRef::adjustLock(int delta) {
    if (_target == NULL) return;
    // A pin never deletes: the reference that made it still counts the target.
    for (; delta > 0; delta--) _target->addRef();
    for (; delta < 0; delta++) _target->dropRef();
}

char* ObjRef::toString(Parser* p) const { return _target ? _target->toString(p) : NULL; }

// ---- walks over nested values ----

namespace {
struct WalkPath {
    int depth;
    // Keeps the first reason a walk was refused, and outlives the walk so that the caller can ask
    // for it through stopped().
    int stop;
    const void* inside[ZEM_MAX_NESTING];
};
thread_local WalkPath walkPath;
}  // namespace

// Clears just the reason. The depth is kept right by pairing each successful enter with a leave.
void ValueWalk::reset() { walkPath.stop = 0; }

// Pushes the container on this thread's path; leave() must follow only when this returned true.
// Only containers still being walked count as a cycle: an array holding the same array twice side
// by side is fine, as the first visit has left before the second enters, while an array holding
// itself is refused.
bool ValueWalk::enter(const void* container) {
    WalkPath& w = walkPath;
    int stop = 0;
    if (w.depth >= ZEM_MAX_NESTING) {
        stop = TOO_DEEP;
    } else {
        for (int i = 0; i < w.depth; i++)
            if (w.inside[i] == container) stop = CYCLIC;
    }
    if (stop != 0) {
        if (w.stop == 0) w.stop = stop;
        return false;
    }
    w.inside[w.depth++] = container;
    return true;
}

void ValueWalk::leave() { walkPath.depth--; }

int ValueWalk::stopped() { return walkPath.stop; }

// ---- Any ----

Any::Any() : _opaque(false), _opaqueLength(0), _typeWord(ANY_NULL), _typeText(NULL) { _p.l = 0; }

// Takes just the two kinds that need no payload; any other kind becomes null where the assertion
// does not stop the program.
Any::Any(AnyType kind) : Any() {
    qib_assert(kind == ANY_NULL || kind == ANY_UNDEFINED);
    _typeWord = kind == ANY_UNDEFINED ? ANY_UNDEFINED : ANY_NULL;
}

Any::Any(bool b) : Any() {
    _typeWord = ANY_BOOL;
    _p.b = b;
}

Any::Any(int n) : Any() {
    _typeWord = ANY_INT32;
    _p.i = n;
}

Any::Any(long long n) : Any() {
    _typeWord = ANY_INT64;
    _p.l = n;
}

Any::Any(float f) : Any() {
    _typeWord = ANY_FLOAT;
    _p.f = f;
}

Any::Any(double d) : Any() {
    _typeWord = ANY_DOUBLE;
    _p.d = d;
}

Any::Any(const char* text) : Any() {
    _typeWord = ANY_PLAIN_STRING;
    _p.s = dupText(text);
}

// The high half of typeWord is kept as it is. A low half that is neither string nor char is
// replaced by string, so that clear() frees the copied text.
Any::Any(const char* text, uint32_t typeWord) : Any() {
    qib_assert((typeWord & 0xFFFF) == ANY_STRING || (typeWord & 0xFFFF) == ANY_CHAR);
    _typeWord = typeWord;
    if ((typeWord & 0xFFFF) != ANY_STRING && (typeWord & 0xFFFF) != ANY_CHAR)
        _typeWord = (typeWord & 0xFFFF0000u) | ANY_STRING;
    _p.s = dupText(text);
}

// The value gets an ObjRef of its own, and so a count of its own on the target.
Any::Any(const ObjRef& ref) : Any() {
    _typeWord = ANY_OBJREF;
    _p.ref = new ObjRef(ref);
}

// Takes ownership of held, which clear() deletes, and uses the object's own id as the type. NULL
// gives a null value.
Any::Any(Translatable* held) : Any() {
    if (held == NULL) return;
    setTypeWord((uint32_t)held->getObjectID());
    _p.obj = held;
}

// Shares target through a count, unlike the constructor from Translatable*, which owns the object
// outright.
Any* Any::newReference(Translatable* target) {
    Any* a = new Any();
    a->_typeWord = ANY_OBJREF;
    a->_p.ref = new ObjRef(target);
    return a;
}

// Takes over text without copying it. It must come from malloc or strdup, as clear() passes it to
// free().
Any* Any::adoptText(char* text) {
    Any* a = new Any();
    a->_typeWord = ANY_PLAIN_STRING;
    a->_p.s = text;
    return a;
}

// Takes over buffer, which clear() gives to freeOpaqueBuffer. typeId names the class that the
// bytes are decoded to later.
Any* Any::newEncoded(int typeId, char* buffer, size_t length) {
    Any* a = new Any();
    a->setTypeWord((uint32_t)typeId);
    a->_opaque = true;
    a->_opaqueLength = length;
    a->_p.buf = buffer;
    return a;
}

// The low 16 bits are the type id and the high 16 bits the MTS type. After the masking, 0xFFFF is
// the one id that can fail the check.
void Any::setTypeWord(uint32_t w) {
    uint32_t type = w & 0xFFFFu;
    if (type >= 0xFFFF) {
        _qibrane_assert("type < 0xFFFF", __FILE__, __LINE__);
        type &= 0xFFFF;
    }
    _typeWord = (w & 0xFFFF0000u) | type;
}

// Replaces the high half and leaves the type id alone: t = 5 on the word 0x0000000A gives
// 0x0005000A. The cast to unsigned makes a negative t fail the check as well.
void Any::setMtsType(int t) {
    if ((unsigned)t >= 0xFFFF) _qibrane_assert("t < 0xFFFF", __FILE__, __LINE__);
    _typeWord = ((uint32_t)(t & 0xFFFF) << 16) | (_typeWord & 0xFFFF);
}

Any::Any(const Any& other)
    : Translatable(), _opaque(false), _opaqueLength(0), _typeWord(ANY_NULL), _typeText(NULL) {
    _p.l = 0;
    copyFrom(other);
}

Any& Any::operator=(const Any& other) {
    // Without this test a self-assignment would clear the very payload it is about to copy.
    if (this != &other) {
        clear();
        copyFrom(other);
    }
    return *this;
}

// Expects this value to hold nothing, since it overwrites the payload without freeing it. Text,
// buffers and arrays are duplicated, whereas a reference shares its target and adds a count.
void Any::copyFrom(const Any& other) {
    _typeWord = other._typeWord;
    if (other._opaque) {
        _p.buf = other._p.buf ? dupOpaqueBuffer(other._p.buf, other._opaqueLength) : NULL;
        _opaqueLength = other._opaqueLength;
        _opaque = true;
        return;
    }
    switch (other.getTypeId()) {
        case ANY_BAD:
            log(0, "Any::Any called on bad object");
            _qibrane_assert("false", __FILE__, __LINE__);
            _p.l = 0;
            break;
        case ANY_NULL:
        case ANY_UNDEFINED:
            _p.l = 0;
            break;
        case ANY_BOOL:
        case ANY_INT32:
        case ANY_INT64:
        case ANY_FLOAT:
        case ANY_DOUBLE:
            _p = other._p;
            break;
        case ANY_STRING:
        case ANY_CHAR:
            _p.s = dupText(other._p.s);
            break;
        case ANY_OBJREF:
            _p.ref = other._p.ref ? new ObjRef(*other._p.ref) : NULL;
            break;
        case OBJ_ANYARRAY_ID:
            _p.obj = other._p.obj ? new AnyArray(*(const AnyArray*)other._p.obj) : NULL;
            break;
        default:
            // Every other class is copied by its translator; without one the copy holds nothing.
            _p.obj = other._p.obj ? copyThroughCodec(other.getTypeId(), other._p.obj) : NULL;
            break;
    }
}

Any::~Any() {
    // Numbers and the like hold nothing to free: most values that die are such.
    AnyType t = getType();
    if (!_opaque && _typeText == NULL && (t <= ANY_DOUBLE || t == ANY_UNDEFINED)) return;
    clear();
}

void Any::clear() {
    // Numbers and the like hold nothing: the lexer clears such values for every token.
    if (!_opaque && _typeText == NULL) {
        AnyType t = getType();
        if (t <= ANY_DOUBLE || t == ANY_UNDEFINED) {
            _p.l = 0;
            _opaqueLength = 0;
            _typeWord = ANY_NULL;
            return;
        }
    }
    // An encoded buffer is tested first: its type id names the class it would decode to, and the
    // switch would delete the raw bytes as such an object.
    if (_opaque) {
        freeOpaqueBuffer(_p.buf);
    } else {
        switch (getTypeId()) {
            case ANY_BAD:
            case ANY_NULL:
            case ANY_BOOL:
            case ANY_INT32:
            case ANY_INT64:
            case ANY_FLOAT:
            case ANY_DOUBLE:
            case ANY_UNDEFINED:
                break;
            case ANY_STRING:
            case ANY_CHAR:
                free(_p.s);
                break;
            case ANY_OBJREF:
                delete _p.ref;
                break;
            default:
                delete _p.obj;
                break;
        }
    }
    // Text cached by getTypeOf.
    free(_typeText);
    _typeText = NULL;
    _p.l = 0;
    _opaque = false;
    _opaqueLength = 0;
    _typeWord = ANY_NULL;
}

// The text still belongs to the value and is gone once the value is cleared or assigned.
const char* Any::getText() const {
    AnyType t = getType();
    return (t == ANY_STRING || t == ANY_CHAR) ? _p.s : NULL;
}

// The caller must free the result. The value keeps its string or char type but holds no text
// afterwards.
char* Any::takeText() {
    AnyType t = getType();
    if (_opaque || (t != ANY_STRING && t != ANY_CHAR)) return NULL;
    char* text = _p.s;
    _p.s = NULL;
    return text;
}

Translatable* Any::getRefTarget() const {
    ObjRef* r = getRef();
    return r ? r->getTarget() : NULL;
}

AnyArray* Any::getArray() const {
    return (!_opaque && getTypeId() == OBJ_ANYARRAY_ID) ? (AnyArray*)_p.obj : NULL;
}

// Makes a new value for a reader such as getArrayElement: scalars and text are copied, and a
// reference shares its target. The whole type word is kept, so a date stays a date. An object held
// directly has a single owner and cannot be shared this way; the result is then null, after a log
// entry and an assertion.
Any* Any::createReference() const {
    Any* a = new Any();
    a->_typeWord = _typeWord;
    if (_opaque) {
        a->_opaque = true;
        a->_opaqueLength = _opaqueLength;
        a->_p.buf = _p.buf ? dupOpaqueBuffer(_p.buf, _opaqueLength) : NULL;
        return a;
    }
    switch (getTypeId()) {
        case ANY_STRING:
        case ANY_CHAR:
            a->_p.s = dupText(_p.s);
            break;
        case ANY_OBJREF:
            a->_p.ref = _p.ref ? new ObjRef(*_p.ref) : NULL;
            break;
        case ANY_BAD:
        case ANY_NULL:
        case ANY_BOOL:
        case ANY_INT32:
        case ANY_INT64:
        case ANY_FLOAT:
        case ANY_DOUBLE:
        case ANY_UNDEFINED:
            a->_p = _p;
            break;
        case OBJ_ANYARRAY_ID:
            log(0, "Logic Error: OBJ_ANYARRAY_ID cannot be used in createReference()");
            _qibrane_assert("false", __FILE__, __LINE__);
            a->_typeWord = ANY_NULL;
            break;
        default:
            log(0, "Logic Error: generic type cannot be used in createReference()");
            _qibrane_assert("false", __FILE__, __LINE__);
            a->_typeWord = ANY_NULL;
            break;
    }
    return a;
}

// Keeps less than createReference: only the type id survives for numbers, a char becomes a plain
// string, and undefined becomes null. Objects held directly give NULL, which the caller has to
// handle.
Any* Any::createForVariableAssign(const Any* source) {
    switch (source->getTypeId()) {
        case ANY_BAD:
            log(0, "Any::createForVariableAssign called on bad object");
            _qibrane_assert("false", __FILE__, __LINE__);
            return NULL;
        case ANY_BOOL:
        case ANY_INT32:
        case ANY_INT64:
        case ANY_FLOAT:
        case ANY_DOUBLE: {
            Any* a = new Any();
            a->_typeWord = source->getTypeId();
            a->_p = source->_p;
            return a;
        }
        case ANY_STRING:
        case ANY_CHAR:
            return new Any(source->_p.s);
        case ANY_OBJREF: {
            Any* a = new Any();
            a->_typeWord = ANY_OBJREF;
            a->_p.ref = source->_p.ref ? new ObjRef(*source->_p.ref) : NULL;
            return a;
        }
        case ANY_NULL:
        case ANY_UNDEFINED:
            return new Any();
        default:
            return NULL;
    }
}

// Moves the payload without copying it. Afterwards a number can still be read from source, a
// string or reference keeps its type but is empty, and a held object or encoded buffer leaves
// source null.
void Any::takeFrom(Any& source) {
    if (&source == this) return;
    clear();
    _typeWord = source._typeWord;
    if (source._opaque) {
        _opaque = true;
        _opaqueLength = source._opaqueLength;
        _p.buf = source._p.buf;
        source._p.buf = NULL;
        source._opaque = false;
        source._opaqueLength = 0;
        source._typeWord = ANY_NULL;
        return;
    }
    _p = source._p;
    switch (source.getTypeId()) {
        case ANY_BOOL:
        case ANY_INT32:
        case ANY_INT64:
        case ANY_FLOAT:
        case ANY_DOUBLE:
        case ANY_NULL:
        case ANY_UNDEFINED:
        case ANY_BAD:
            break;
        case ANY_STRING:
        case ANY_CHAR:
        case ANY_OBJREF:
            source._p.l = 0;
            break;
        default:
            // A held object moves whole; the source becomes null so nothing is owned twice.
            source._p.l = 0;
            source._typeWord = ANY_NULL;
            break;
    }
}

void Any::setSign(int sign) {
    if (_opaque) return;
    switch (getType()) {
        case ANY_INT32:
            // Multiplying as unsigned avoids signed overflow: 5 times -1 wraps to 2^32 - 5, which
            // reads as -5, and the smallest int stays itself instead of being undefined.
            _p.i = (int)((unsigned)_p.i * (unsigned)sign);
            break;
        case ANY_INT64:
            _p.l = (long long)((unsigned long long)_p.l * (unsigned long long)(long long)sign);
            break;
        case ANY_FLOAT:
            _p.f *= (float)sign;
            break;
        case ANY_DOUBLE:
            _p.d *= (double)sign;
            break;
        default:
            break;
    }
}

// Hands out a borrowed pointer; the value, or the reference's other holders, keep the object
// alive. False means that there is no object to give, but true can come with NULL, for undefined
// or for a reference without target. An encoded buffer is decoded once and replaced by the object.
bool Any::getObject(Translatable** out) {
    if (!_opaque) {
        int t = getTypeId();
        // Relies on the order of the ids: those up to ANY_STRING carry no object, and char is
        // tested apart because it lies beyond them.
        if (t <= ANY_STRING || t == ANY_CHAR) return false;
        // A reference hands out its target: the ObjRef itself is no Translatable.
        *out = t == ANY_OBJREF ? getRefTarget() : t == ANY_UNDEFINED ? NULL : _p.obj;
        return true;
    }
    Translatable* made = NULL;
    // On failure the buffer is kept and the value stays as it was.
    if (decodeOpaque(getTypeId(), _p.buf, _opaqueLength, &made) != 0 || made == NULL) {
        log(0, "Warning: decode of object type: %d failed", getTypeId());
        return false;
    }
    freeOpaqueBuffer(_p.buf);
    _opaque = false;
    _opaqueLength = 0;
    _typeWord = (uint32_t)getTypeId();
    _p.obj = made;
    *out = made;
    return true;
}

// On success the caller owns what it gets. A directly held object leaves the value with its type
// but no payload; an encoded value keeps its buffer, so a second call decodes a second object. A
// reference gives false and NULL.
bool Any::takeObject(Translatable** out) {
    if (!_opaque) {
        int t = getTypeId();
        if (t <= ANY_STRING || t == ANY_CHAR) return false;
        // A shared target cannot be handed over; undefined holds nothing.
        if (t == ANY_OBJREF || t == ANY_UNDEFINED) {
            *out = NULL;
            return t == ANY_UNDEFINED;
        }
        *out = _p.obj;
        _p.obj = NULL;
        return true;
    }
    Translatable* made = NULL;
    if (decodeOpaque(getTypeId(), _p.buf, _opaqueLength, &made) != 0 || made == NULL) {
        log(0, "Warning: decode of object type: %d failed", getTypeId());
        return false;
    }
    *out = made;
    return true;
}

char* Any::numberText(double d) {
    // Measured first because %f writes out every integer digit: 1e300 needs 301 of them before the
    // point. The count leaves out the terminator, so 2.5, first written as 2.500000, gives 8 and
    // takes 9 bytes.
    int n = snprintf(NULL, 0, "%f", d);
    if (n < 0) return NULL;
    char* out = (char*)malloc((size_t)n + 1);
    snprintf(out, (size_t)n + 1, "%f", d);
    trimNumeric(out);
    return out;
}

// Shared by toString and toJSON; json matters only for the target of a reference. The caller frees
// the result, and NULL means that there is no text to give.
char* Any::textForm(Parser* p, bool json) {
    if (_opaque) {
        Translatable* obj = NULL;
        // Asking for the text decodes the value in place, so later calls work on the object.
        if (!getObject(&obj) || obj == NULL) return NULL;
        return obj->toString(p);
    }
    // The longest 64-bit number takes 20 characters with its sign, plus the terminator.
    char buf[32];
    switch (getTypeId()) {
        case ANY_NULL:
            return strdup("null");
        case ANY_BOOL:
            return strdup(_p.b ? "true" : "false");
        case ANY_INT32:
            snprintf(buf, sizeof buf, "%d", _p.i);
            return strdup(buf);
        case ANY_INT64:
            if (getMtsType() == MTS_DATE) return dateText(_p.l);
            snprintf(buf, sizeof buf, "%lld", _p.l);
            return strdup(buf);
        case ANY_FLOAT:
            return numberText((double)_p.f);
        case ANY_DOUBLE:
            return numberText(_p.d);
        case ANY_STRING:
            return _p.s ? quoted(_p.s, '"') : NULL;
        case ANY_CHAR:
            return _p.s ? quoted(_p.s, '\'') : NULL;
        case ANY_OBJREF:
            if (_p.ref == NULL) return NULL;
            if (_p.ref->getTarget() == NULL) return strdup("null");
            return json ? _p.ref->getTarget()->toJSON(p) : _p.ref->getTarget()->toString(p);
        case ANY_UNDEFINED:
            return strdup("undefined");
        case ANY_BAD:
            return NULL;
        default:
            return _p.obj ? _p.obj->toString(p) : NULL;
    }
}

char* Any::toString(Parser* p) { return textForm(p, false); }

// Making the text of a target may run code that replaces or deletes v. The copy on the stack holds
// a count of its own, so the target lasts until its text is complete.
char* heldText(Parser* p, Any* v, bool json) {
    if (v->isOpaque() || v->getType() != ANY_OBJREF || v->getRefTarget() == NULL)
        return json ? v->toJSON(p) : v->toString(p);
    Any held(*v);
    return json ? held.toJSON(p) : held.toString(p);
}

int Any::getField(Parser* p, Any** result, const char* name) const {
    return anyGetField(p, result, this, name);
}

char* Any::toJSON(Parser* p) { return textForm(p, true); }

const char* Any::getTypeOf(Parser* p) const {
    if (_opaque) return "nativeJava";
    switch (getTypeId()) {
        case ANY_NULL:
        case OBJ_ANYARRAY_ID:
            return "object";
        case ANY_BOOL:
            return "boolean";
        case ANY_INT32:
        case ANY_FLOAT:
        case ANY_DOUBLE:
            return "number";
        case ANY_INT64:
            return getMtsType() == MTS_DATE ? "date" : "number";
        case ANY_STRING:
        case ANY_CHAR:
            return "string";
        case ANY_OBJREF: {
            Translatable* t = getRefTarget();
            return (t && t->getObjectID() == OBJ_FUNCTION_ID) ? "function" : "object";
        }
        case ANY_UNDEFINED:
            return "undefined";
        case ANY_BAD:
            return NULL;
        default:
            if (_p.obj == NULL) return NULL;
            // The previous text is freed first, so a pointer returned for such a value lasts only
            // until the next call or until the value is cleared.
            free(_typeText);
            _typeText = _p.obj->toString(p);
            return _typeText;
    }
}

const char* Any::getClassOf(Parser*) const {
    if (_opaque) return "nativeJava";
    switch (getTypeId()) {
        case ANY_NULL:
            return "null";
        case ANY_BOOL:
            return "boolean";
        case ANY_INT32:
            return getMtsType() == MTS_DATE ? "date" : "int32";
        case ANY_INT64:
            return getMtsType() == MTS_DATE ? "date" : "int64";
        case ANY_FLOAT:
            return "float";
        case ANY_DOUBLE:
            return "double";
        case ANY_STRING:
            return "string";
        case ANY_OBJREF: {
            Translatable* t = getRefTarget();
            // The name registered for the target's class; a class without one, or a missing
            // target, reads as "object".
            const char* name = t ? Parser::findObjectName(t->getObjectID()) : NULL;
            return name ? name : "object";
        }
        case ANY_CHAR:
            return "char";
        case ANY_UNDEFINED:
            return "undefined";
        case OBJ_ANYARRAY_ID:
            return "array";
        default:
            return "nodef";
    }
}

int Any::clone(const Principal*, Translatable** copy) const {
    *copy = new Any(*this);
    return 0;
}

int Any::isEqual(const Principal*, bool* equal, const Translatable* other) const {
    *equal = other != NULL && other->getObjectID() == OBJ_ANY_ID && *this == *(const Any*)other;
    return 0;
}

// The whole type words must match, so an int32 1 differs from an int64 1, and a date from a plain
// number with the same payload. Encoded values equal nothing, not even themselves.
bool Any::operator==(const Any& other) const {
    if (_opaque || other._opaque || _typeWord != other._typeWord) return false;
    switch (getTypeId()) {
        case ANY_NULL:
        case ANY_UNDEFINED:
            return true;
        case ANY_BOOL:
            return _p.b == other._p.b;
        case ANY_INT32:
            return _p.i == other._p.i;
        case ANY_INT64:
            return _p.l == other._p.l;
        case ANY_FLOAT:
            return _p.f == other._p.f;
        case ANY_DOUBLE:
            return _p.d == other._p.d;
        case ANY_STRING:
        case ANY_CHAR:
            if (_p.s == NULL || other._p.s == NULL) return _p.s == other._p.s;
            return strcmp(_p.s, other._p.s) == 0;
        case ANY_OBJREF: {
            Translatable* a = getRefTarget();
            Translatable* b = other.getRefTarget();
            // Two references without target are both "null"; one missing target makes them differ.
            if (a == NULL || b == NULL) return a == b;
            bool eq = false;
            // A nonzero result means that the target could not be compared; the two are then equal
            // only if they are the same object.
            if (a->isEqual(NULL, &eq, b) != 0) return a == b;
            return eq;
        }
        case OBJ_ANYARRAY_ID: {
            const AnyArray* a = (const AnyArray*)_p.obj;
            const AnyArray* b = (const AnyArray*)other._p.obj;
            if (a == NULL || b == NULL) return a == b;
            return *a == *b;
        }
        default:
            return false;
    }
}

namespace {
// Truncation toward zero, with NaN as 0 and values beyond the range held at its ends.
long truncToLong(double d) {
    if (isnan(d)) return 0;
    // With a 64-bit long, LONG_MAX rounds up to 2^63 as a double. Testing with > would let exactly
    // 2^63 through to a cast whose result is undefined.
    if (d >= (double)LONG_MAX) return LONG_MAX;
    if (d <= (double)LONG_MIN) return LONG_MIN;
    return (long)d;
}
}  // namespace

// Values that compare equal hash equal: 0.0 and -0.0 both give 0. References, arrays and the other
// kinds share 0, so a lookup among them rests on the comparison alone.
long Any::hashValue() const {
    if (_opaque) return 0;
    switch (getTypeId()) {
        case ANY_BOOL:
            return _p.b ? 1 : 0;
        case ANY_INT32:
            return _p.i;
        case ANY_INT64:
            // Folds the high half into the low one: 4294967298 is 2^32 + 2 and gives 2 ^ 1 = 3.
            return (long)((_p.l & 0xFFFFFFFFLL) ^ (_p.l >> 32));
        case ANY_FLOAT:
            return truncToLong((double)_p.f);
        case ANY_DOUBLE:
            return truncToLong(_p.d);
        case ANY_STRING:
        case ANY_CHAR:
            return _p.s ? getHashValue(_p.s) : 0;
        default:
            return 0;
    }
}

// ---- AnyArray ----

AnyArray::AnyArray() : _n(0), _items(NULL) {}

// Copies every element into a new value, so the two arrays share no slots; an empty slot stays
// empty.
AnyArray::AnyArray(const AnyArray& other) : Translatable(), ZemPlaced(), _n(0), _items(NULL) {
    if (other._n > 0) {
        _items = (Any**)calloc((size_t)other._n, sizeof(Any*));
        _n = other._n;
        for (int i = 0; i < _n; i++) _items[i] = other._items[i] ? new Any(*other._items[i]) : NULL;
    }
}

AnyArray::~AnyArray() {
    forget();
    clear();
}

// Takes ownership of value in every case, and deletes it when the block cannot grow.
void AnyArray::append(Any* value) {
    if (handedOut()) handOut(value);
    // The room left is read from the block itself, so arrays filled any other way append too; the
    // block doubles, so building a long array copies it a bounded number of times.
    size_t need = sizeof(Any*) * ((size_t)_n + 1);
    if (_items == NULL || malloc_usable_size(_items) < need) {
        // Starts at 4 slots, then goes to 8 when a fifth value finds no room, then to 16.
        size_t room = _n < 4 ? 4 : (size_t)_n * 2;
        Any** grown = (Any**)realloc(_items, sizeof(Any*) * room);
        qib_assert(grown != NULL);
        if (grown == NULL) {
            delete value;
            return;
        }
        _items = grown;
    }
    _items[_n++] = value;
    holding(this, value);
}

void AnyArray::clear() {
    // Empty before any value goes: what a value's release runs reads no slot being freed.
    Any** items = _items;
    int n = _n;
    _items = NULL;
    _n = 0;
    for (int i = 0; i < n; i++) delete items[i];
    free(items);
}

int AnyArray::getField(Parser* p, Any** result, const char* name) const {
    return anyArrayGetField(p, result, this, name);
}

// Gives the caller a new value to delete. An index outside the array or an empty slot is no error
// and reads as undefined: index 5 of 3 elements returns 0 with undefined. Only a missing, encoded
// or non-integer index returns 24.
int AnyArray::getArrayElement(Parser*, Any** result, const Any* index) const {
    long long i;
    if (index == NULL || index->isOpaque()) return 24;
    if (index->getType() == ANY_INT32) {
        i = index->getInt32();
    } else if (index->getType() == ANY_INT64) {
        i = index->getInt64();
    } else {
        return 24;
    }
    if (i >= 0 && i < _n && _items[i] != NULL) {
        *result = _items[i]->createReference();
    } else {
        *result = new Any(ANY_UNDEFINED);
    }
    return 0;
}

int AnyArray::setArrayElement(Parser*, const Any* index, Any* value) {
    if (index == NULL || index->isOpaque() || index->getType() != ANY_INT32) return 24;
    int i = index->getInt32();
    if (i < 0 || i >= _n) {
        // Never written outside the slots; the value is dropped since the array owns what it is given.
        _qibrane_assert("i < _n", __FILE__, __LINE__);
        delete value;
        return 24;
    }
    if (handedOut()) handOut(value);
    // The slot holds the new value before the old one is deleted, since that delete may run code
    // that reads the array.
    Any* old = _items[i];
    _items[i] = value;
    delete old;
    holding(this, value);
    return 0;
}

// Elements 1 and "a" give [ 1, "a" ]. An array that is already being walked, or lies too deep,
// returns NULL, which the enclosing array writes as null.
char* AnyArray::toString(Parser* p) {
    if (!ValueWalk::enter(this)) return NULL;
    // An element's text may come from host code with the lock let go of: the array stays while it
    // is read, and its slots are read afresh after each element.
    WalkHold hold(this);
    size_t cap = 64, len = 0;
    char* out = (char*)malloc(cap);
    auto add = [&](const char* s) {
        size_t n = strlen(s);
        // len leaves out the terminator, hence the + 1: with 60 bytes used and 10 to add, 71 are
        // needed and the room goes from 64 to 128.
        if (len + n + 1 > cap) {
            while (len + n + 1 > cap) cap *= 2;
            out = (char*)realloc(out, cap);
        }
        memcpy(out + len, s, n);
        len += n;
        out[len] = 0;
    };
    add("[ ");
    for (int i = 0; i < _n; i++) {
        if (i > 0) add(", ");
        char* t = _items[i] ? heldText(p, _items[i]) : NULL;
        add(t ? t : "null");
        free(t);
    }
    add(" ]");
    ValueWalk::leave();
    return out;
}

int AnyArray::clone(const Principal*, Translatable** copy) const {
    *copy = new AnyArray(*this);
    return 0;
}

int AnyArray::isEqual(const Principal*, bool* equal, const Translatable* other) const {
    *equal = other != NULL && other->getObjectID() == OBJ_ANYARRAY_ID && *this == *(const AnyArray*)other;
    return 0;
}

bool AnyArray::operator==(const AnyArray& other) const {
    if (_n != other._n) return false;
    // Entering one side is enough to end the recursion, as both are walked in step. An array met
    // again inside itself, or nested too deep, compares as unequal.
    if (!ValueWalk::enter(this)) return false;
    bool equal = true;
    for (int i = 0; i < _n && equal; i++) {
        const Any* a = _items[i];
        const Any* b = other._items[i];
        // An empty slot equals only another empty slot, not a null value.
        equal = (a == NULL || b == NULL) ? a == b : *a == *b;
    }
    ValueWalk::leave();
    return equal;
}
