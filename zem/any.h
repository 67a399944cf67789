// Script values: the one value type of scripts, attributes, execute arguments and results.
#ifndef QIB_ZEM_ANY_H
#define QIB_ZEM_ANY_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "runtime/translatable.h"

class Parser;
class Principal;
class MessageBase;
class AnyArray;
class Function;
class Attributes;

// Low half of an Any's type word.
enum AnyType : int {
    ANY_BAD = 0,
    ANY_NULL = 1,
    ANY_BOOL = 2,
    ANY_INT32 = 3,
    ANY_INT64 = 4,
    ANY_FLOAT = 5,
    ANY_DOUBLE = 6,
    ANY_STRING = 7,
    ANY_OBJREF = 8,
    ANY_CHAR = 9,
    ANY_UNDEFINED = 10,
};

// High half of an Any's type word: how typed text or a number is to be read.
enum MtsType {
    MTS_NONE = 0,
    MTS_STRING = 1,
    MTS_BOOLEAN = 4,
    MTS_FLOAT = 5,
    MTS_INT32 = 6,
    MTS_INT64 = 7,
    MTS_DOUBLE = 8,
    MTS_ENUM = 9,
    MTS_DATE = 13,
    MTS_NO_SETTING = 1001,
    MTS_NO_VALUE = 1002,
};

#define OBJ_ANY_ID 1000
#define OBJ_ANYARRAY_ID 1030
#define OBJ_FUNCTION_ID 9224
#define OBJ_ATTRIBUTES_ID 1001
// Every string the system builds carries this type word.
#define ANY_PLAIN_STRING 0x10007u

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QIB_ZEM_POOL 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QIB_ZEM_POOL 0
#endif
#endif
#ifndef QIB_ZEM_POOL
#define QIB_ZEM_POOL 1
#endif

// Per-thread free lists of blocks of one size, for the small objects an evaluation makes and drops
// by the million (values, references, scopes). A block freed on another thread joins that thread's
// list; a list keeps at most a few thousand blocks and gives the rest back. Sanitized builds go
// straight to new and delete, so use after free stays visible.
template <size_t Size>
class BlockPool {
public:
    static void* take(size_t n) {
#if QIB_ZEM_POOL
        List& l = _list;
        if (n == Size && l.head) {
            Block* b = l.head;
            l.head = b->next;
            l.count--;
            return b;
        }
#endif
        return ::operator new(n);
    }
    static void give(void* p, size_t n) {
#if QIB_ZEM_POOL
        List& l = _list;
        if (n == Size && l.count < LIMIT) {
            if (!l.registered) {
                l.registered = true;
                // Writing the drain makes it run at thread exit.
                _drain.armed = true;
            }
            if (!l.closed) {
                Block* b = (Block*)p;
                b->next = l.head;
                l.head = b;
                l.count++;
                return;
            }
        }
#else
        (void)n;
#endif
        ::operator delete(p);
    }

private:
    enum { LIMIT = 4096 };
    struct Block {
        Block* next;
    };
    // Trivially destructible, so it stays usable while other thread-exit code still frees values.
    struct List {
        Block* head;
        int count;
        bool registered;
        bool closed;
    };
    struct Drain {
        bool armed;
        ~Drain() {
            List& l = _list;
            l.closed = true;
            while (l.head) {
                Block* b = l.head;
                l.head = b->next;
                ::operator delete(b);
            }
            l.count = 0;
        }
    };
    static thread_local List _list;
    static thread_local Drain _drain;
};

template <size_t Size>
thread_local typename BlockPool<Size>::List BlockPool<Size>::_list;
template <size_t Size>
thread_local typename BlockPool<Size>::Drain BlockPool<Size>::_drain;

// Class-wide operator new and delete of T through the pool of T's size (rounded to 16 bytes);
// subclasses of another size fall through to the global ones.
#define QIB_POOLED(T)                                                                                  \
    static void* operator new(size_t n) { return BlockPool<(sizeof(T) + 15) / 16 * 16>::take(round16(n)); } \
    static void operator delete(void* p, size_t n) { BlockPool<(sizeof(T) + 15) / 16 * 16>::give(p, round16(n)); } \
    static size_t round16(size_t n) { return (n + 15) / 16 * 16; }

// A counted reference to a shared Translatable. Each ObjRef holds one count on its target; the
// last one to let go deletes the target.
class ObjRef {
public:
    explicit ObjRef(Translatable* target = NULL);
    ObjRef(const ObjRef& other);
    ObjRef& operator=(const ObjRef& other);
    virtual ~ObjRef();

    // The new target is counted before the old one is released, so re-setting the held object keeps it.
    void set(Translatable* target);
    // Hands the held count over to the caller and holds nothing.
    Translatable* detach() {
        Translatable* t = _target;
        _target = NULL;
        return t;
    }
    // Releases the old target and takes over a count the caller already holds on target.
    void attach(Translatable* target);
    // Adds delta to the target's count without making a reference (the prototype registry's pin).
    void adjustLock(int delta);
    Translatable* getTarget() const { return _target; }
    // The target's text (caller frees), NULL without a target.
    char* toString(Parser* p) const;

    QIB_POOLED(ObjRef)

private:
    Translatable* _target;
};

// Counting helpers shared by ObjRef and the registry; inline, as every value copy and scope runs them.
inline void objRefAdd(Translatable* t) {
    if (t) t->addRef();
}
// Deletes t, whose last count just went. What a running delete lets go of in turn is queued on this
// thread and deleted after it, one by one, so freeing a long chain of values costs no stack.
void releaseLast(Translatable* t);
// Set once, from the environment (QIB_ZEM_GC_STRESS=1), before any run: every dropped count is a
// chance to collect every generation of rings (zem/cycles.h), so a stale pointer shows in tests.
extern bool zemGcStress;
void zemStressCollect();
// A count on t, one of the ring collector's oldest holders, was dropped and some are left.
void zemOldDropped(Translatable* t);
inline void objRefRelease(Translatable* t) {
    if (t == NULL) return;
    // Read before the count goes: once it has, another thread may free t.
    bool old = t->gcOld();
    if (t->dropRef() == 0) {
        releaseLast(t);
    } else if (old) {
        zemOldDropped(t);
    }
    if (zemGcStress) zemStressCollect();
}
// Runs f(arg) once every delete queued on this thread has run: at once when no delete runs here.
// What lets go of values inside a running delete, and must count holders afterwards, waits so.
void afterReleases(void (*f)(void* arg), void* arg);
// Inside a running delete, deletes at once what it queued on this thread so far; nothing otherwise.
// A hold of a heap that ends frees so what was let go of under it.
void drainReleases();

// How many times a thread has let zem's lock go in the middle of its holds (zem/parser.h
// HeapCallOut, a wait for a parser): a walk over a container that saw it change while a value's text
// was made (a Java object's comes from its own code) may have had the container changed under it.
unsigned long long zemLetGoCount();
// Holds t by a count for a walk over it, when counts hold it at all (refCount() > 0): a walk that
// lets the lock go keeps its container meanwhile, whoever drops the other counts.
class WalkHold {
public:
    explicit WalkHold(Translatable* t) : _t(t && t->refCount() > 0 ? t : NULL) { objRefAdd(_t); }
    ~WalkHold() { objRefRelease(_t); }
    WalkHold(const WalkHold&) = delete;
    WalkHold& operator=(const WalkHold&) = delete;

private:
    Translatable* _t;
};

// v's text (its JSON form with json) while a count of its own holds what v refers to: the text may
// come from host code with the lock let go of (a Java object's), and v be replaced or freed meanwhile.
char* heldText(Parser* p, Any* v, bool json = false);

// Maps and arrays made during a run, or while this thread holds zem's lock (HeapHold, zem/parser.h),
// are local until sent away (handOut): only local ones are ever tracked to free rings
// (zem/cycles.h). A run or a hold is going on on this thread while inScriptRun() is true.
bool inScriptRun();
// Where a map or array is: local (made by a run or under a hold: collections may read it), unowned
// (made with neither: the first run that writes it or stores it takes it in) or sent away.
enum { ZEM_PLACE_AWAY = 0, ZEM_PLACE_LOCAL = 1, ZEM_PLACE_UNOWNED = 2 };
inline unsigned char newZemPlace() { return inScriptRun() ? ZEM_PLACE_LOCAL : ZEM_PLACE_UNOWNED; }

class ZemPlaced;
// Tracks c (whose object is self) for ring collection, when it is local and this thread holds the
// lock; a collection may run here (zem/cycles.h).
void zemTrack(ZemPlaced* c, Translatable* self);
// Stops tracking c; it is being freed, under the lock.
void zemUntrack(ZemPlaced* c);

// Where a map, an array or another holder of values is (see handOut), and the ring collector's
// record of it: a local one is tracked once it holds a reference, and forgotten as it is freed or
// sent away. A copy is placed anew, never where its source was.
class ZemPlaced {
public:
    ZemPlaced() : _place(newZemPlace()) {}
    ZemPlaced(const ZemPlaced&) : _place(newZemPlace()) {}
    ZemPlaced& operator=(const ZemPlaced&) { return *this; }
    ~ZemPlaced() { forget(); }

    bool runLocal() const { return _place.load(std::memory_order_relaxed) == ZEM_PLACE_LOCAL; }
    bool handedOut() const { return _place.load(std::memory_order_relaxed) == ZEM_PLACE_AWAY; }
    void setHandedOut() { _place.store(ZEM_PLACE_AWAY, std::memory_order_relaxed); }
    // An unowned one becomes local; false for any other.
    bool takeIn() {
        unsigned char u = ZEM_PLACE_UNOWNED;
        // Nearly every one a run writes is local already: a read spares the exchange.
        return _place.load(std::memory_order_relaxed) == u &&
               _place.compare_exchange_strong(u, ZEM_PLACE_LOCAL, std::memory_order_relaxed);
    }
    bool tracked() const { return gcPrev != NULL; }
    // self now holds what v refers to: a ring may close through it.
    void holding(Translatable* self, const Any* v);
    // A holder's destructor calls it first: no collection reads it while its parts go.
    void forget() {
        if (gcPrev) zemUntrack(this);
    }

    // The collector's, changed under the lock only: its generation list, the object, the count of
    // holders a collection has not yet found among the collected, its generation, the collections
    // of the middle one it survived, and marks.
    ZemPlaced* gcPrev = NULL;
    ZemPlaced* gcNext = NULL;
    Translatable* gcSelf = NULL;
    long gcRefs = 0;
    unsigned char gcGen = 0;
    unsigned char gcAge = 0;
    unsigned char gcMark = 0;
    // Set when a collection found this untracked holder holding no holder; any reference stored
    // into it clears it. The collector walks such a one no more.
    unsigned char gcNoHolder = 0;

private:
    std::atomic<unsigned char> _place;
};
void enterScriptRun();
void leaveScriptRun();
// Ends every run mark of this thread for a while, returning how many there were; resumed after.
int suspendScriptRuns();
void resumeScriptRuns(int runs);
class ScriptRunMark {
public:
    ScriptRunMark();
    ~ScriptRunMark();
    ScriptRunMark(const ScriptRunMark&) = delete;
    ScriptRunMark& operator=(const ScriptRunMark&) = delete;
};
// Marks the map or array t (or that v refers to), with every one it reaches, as sent away: held
// from now on by a thread that does not take zem's lock (the directory's execute thread). For the
// thread that holds the lock, before they move.
void handOut(Translatable* t);
void handOut(const Any* v);

inline void ObjRef::attach(Translatable* target) {
    Translatable* old = _target;
    _target = target;
    objRefRelease(old);
}

// Walks over nested values that recurse once per level: text forms, JSON and equality. A container
// a walk enters stays on this thread's path while the walk is inside it; entering one past the
// JSON reader's nesting limit, or one the walk is already inside, is refused and recorded, and the
// walk goes on around it. Whoever reports such a stop resets before the walk and reads after it.
class ValueWalk {
public:
    enum { TOO_DEEP = 1, CYCLIC = 2 };
    static void reset();
    // False when container may not be entered; leave() follows only a true.
    static bool enter(const void* container);
    static void leave();
    // 0, TOO_DEEP or CYCLIC: the first stop since reset().
    static int stopped();
};

class Any : public Translatable {
public:
    Any();  // null
    explicit Any(AnyType kind);  // null or undefined
    explicit Any(bool b);
    explicit Any(int n);
    explicit Any(long long n);
    explicit Any(float f);
    explicit Any(double d);
    // A plain string (type word 0x10007); NULL gives a string without text.
    explicit Any(const char* text);
    // A text value with the given type word; its low half must be 7 (string) or 9 (char).
    Any(const char* text, uint32_t typeWord);
    // An object reference sharing the target of ref.
    explicit Any(const ObjRef& ref);
    // Holds obj directly and owns it; its type id becomes the AnyType (1030 for an array).
    explicit Any(Translatable* held);
    // A new object-reference value to target (AnyType 8).
    static Any* newReference(Translatable* target);
    // A new plain string that takes over text (malloc'd, not NULL).
    static Any* adoptText(char* text);
    // Takes over an encoded object buffer of the given type id (from MessageBase::readOpaqueObjectField).
    static Any* newEncoded(int typeId, char* buffer, size_t length);

    Any(const Any& other);
    Any& operator=(const Any& other);
    ~Any() override;

    AnyType getType() const { return (AnyType)(_typeWord & 0xFFFF); }
    int getTypeId() const { return (int)(_typeWord & 0xFFFF); }
    int getMtsType() const { return (int)(_typeWord >> 16); }
    uint32_t getTypeWord() const { return _typeWord; }
    void setMtsType(int t);
    bool isOpaque() const { return _opaque; }
    size_t getOpaqueLength() const { return _opaqueLength; }
    const char* getOpaqueBuffer() const { return _opaque ? _p.buf : NULL; }

    bool getBool() const { return _p.b; }
    int getInt32() const { return _p.i; }
    long long getInt64() const { return _p.l; }
    float getFloat() const { return _p.f; }
    double getDouble() const { return _p.d; }
    // Text of a string or char value (the value keeps it), NULL otherwise.
    const char* getText() const;
    // Hands the text of a string or char value to the caller, who frees it; the value keeps no
    // text. NULL for other values.
    char* takeText();
    // The ObjRef of a reference value (the value keeps it), NULL otherwise.
    ObjRef* getRef() const { return getType() == ANY_OBJREF ? _p.ref : NULL; }
    // The target of a reference value, NULL otherwise.
    Translatable* getRefTarget() const;
    // The array held directly, NULL otherwise.
    AnyArray* getArray() const;

    Any* createReference() const;
    static Any* createForVariableAssign(const Any* source);
    void takeFrom(Any& source);
    void clear();
    void setSign(int sign);

    // Decodes an encoded object first; false for scalars and texts. The value keeps the object.
    bool getObject(Translatable** out);
    // Like getObject, but the caller owns the result.
    bool takeObject(Translatable** out);

    // "length" of a text, then the defaults.
    int getField(Parser* p, Any** result, const char* name) const override;
    char* toString(Parser* p) override;
    char* toJSON(Parser* p) override;
    const char* getTypeOf(Parser* p) const override;
    const char* getClassOf(Parser* p) const override;
    int getObjectID() const override { return OBJ_ANY_ID; }
    int clone(const Principal* who, Translatable** copy) const override;
    int isEqual(const Principal* who, bool* equal, const Translatable* other) const override;
    bool operator==(const Any& other) const;
    bool operator!=(const Any& other) const { return !(*this == other); }
    long hashValue() const;

    // Conversions: true with the output set, false with the output untouched. The Parser forms read
    // through an assignable reference first.
    bool convertToBool(bool& out) const;
    bool convertToBool(Parser* p, bool& out) const;
    bool convertToInt32(int& out) const;
    bool convertToInt32(Parser* p, int& out) const;
    bool convertToInt64(long long& out) const;
    bool convertToInt64(Parser* p, long long& out) const;
    bool convertToDouble(double& out) const;
    bool convertToDouble(Parser* p, double& out) const;
    bool convertToEnum(int& out) const;
    // out becomes a new heap copy the caller frees (NULL when the value has no text).
    bool convertToString(char*& out) const;
    bool convertToString(Parser* p, char*& out) const;
    bool convertToFunction(Function** out) const;
    bool convertToFunction(Parser* p, Function** out) const;
    bool convertToArray(AnyArray** out) const;
    bool convertToArray(Parser* p, AnyArray** out) const;
    bool convertToAttributes(Attributes** out) const;
    bool convertToAttributes(Parser* p, Attributes** out) const;
    bool purifyAssignable(Parser* p, ObjRef* out) const;

    // The text of a number as the script prints it (no quotes); caller frees. Shared with the
    // built-in members.
    static char* numberText(double d);

    QIB_POOLED(Any)

private:
    friend int AnyXlator(MessageBase* m, Translatable** obj, int direction);
    void setTypeWord(uint32_t w);
    void copyFrom(const Any& other);
    char* textForm(Parser* p, bool json);

    bool _opaque;
    size_t _opaqueLength;
    uint32_t _typeWord;
    union {
        bool b;
        int i;
        long long l;
        float f;
        double d;
        char* s;
        ObjRef* ref;
        Translatable* obj;
        char* buf;
    } _p;
    // typeof of a held object is its text; kept here so the caller's const char* stays valid.
    mutable char* _typeText;
};

class AnyArray : public Translatable, public ZemPlaced {
public:
    AnyArray();
    AnyArray(const AnyArray& other);
    AnyArray& operator=(const AnyArray&) = delete;
    ~AnyArray() override;

    int size() const { return _n; }
    Any* get(int i) const { return i >= 0 && i < _n ? _items[i] : NULL; }
    void append(Any* value);
    void clear();

    // "length", then the defaults.
    int getField(Parser* p, Any** result, const char* name) const override;
    int getArrayElement(Parser* p, Any** result, const Any* index) const override;
    int setArrayElement(Parser* p, const Any* index, Any* value) override;
    char* toString(Parser* p) override;
    int getObjectID() const override { return OBJ_ANYARRAY_ID; }
    int clone(const Principal* who, Translatable** copy) const override;
    int isEqual(const Principal* who, bool* equal, const Translatable* other) const override;
    bool operator==(const AnyArray& other) const;

private:
    friend int AnyArrayXlator(MessageBase* m, Translatable** obj, int direction);
    int _n;
    Any** _items;
};

inline void ZemPlaced::holding(Translatable* self, const Any* v) {
    // Numbers and texts, by far the most values, close nothing.
    if (v == NULL || v->getType() != ANY_OBJREF || v->isOpaque()) return;
    gcNoHolder = 0;
    if (gcPrev == NULL && runLocal()) zemTrack(this, self);
}

// Codec translators of object ids 1000 and 1030.
int AnyXlator(MessageBase* m, Translatable** obj, int direction);
int AnyArrayXlator(MessageBase* m, Translatable** obj, int direction);

#endif
