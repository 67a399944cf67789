// Locks and result latches shared by every thread of the core.
#ifndef QIB_RUNTIME_SEM_H
#define QIB_RUNTIME_SEM_H

#include <pthread.h>
#include <time.h>

#include <unordered_map>

#include "runtime/qibrane_os.h"

// Non-recursive mutex that records its owner and reports misuse through _qibrane_assert.
// The reports cite fixed lines of this header so that logs from every build read alike.
class CriticalBlock {
public:
    CriticalBlock() : _destroyed(false), _lockCount(0), _owner((pthread_t)0) {
        pthread_mutex_init(&_mutex, NULL);
    }
    ~CriticalBlock() {
        _destroyed = true;
        if (_lockCount != 0) _qibrane_assert("_lockCount == 0", "sem.h", 60);
        if (_owner != (pthread_t)0) _qibrane_assert("_owner == (pthread_t) NULL", "sem.h", 61);
        pthread_mutex_destroy(&_mutex);
    }
    CriticalBlock(const CriticalBlock&) = delete;
    CriticalBlock& operator=(const CriticalBlock&) = delete;

    // Blocks until the mutex is free. Must not be called by the thread that holds it.
    void enter() {
        if (_destroyed) _qibrane_assert("!_destroyed", "sem.h", 68);
        pthread_mutex_lock(&_mutex);
        if (_owner != (pthread_t)0) _qibrane_assert("_owner == (pthread_t) NULL", "sem.h", 72);
        _owner = pthread_self();
        if (++_lockCount != 1) _qibrane_assert("_lockCount == 1", "sem.h", 77);
    }
    // Only the owner may exit; anyone else is reported.
    void exit() {
        if (_destroyed) _qibrane_assert("!_destroyed", "sem.h", 82);
        if (!pthread_equal(_owner, pthread_self()))
            _qibrane_assert("pthread_equal(_owner, pthread_self())", "sem.h", 83);
        _owner = (pthread_t)0;
        if (--_lockCount != 0) _qibrane_assert("_lockCount == 0", "sem.h", 86);
        pthread_mutex_unlock(&_mutex);
    }

    // For std::lock_guard and friends.
    void lock() { enter(); }
    void unlock() { exit(); }

    bool _destroyed;
    int _lockCount;
    pthread_mutex_t _mutex;
    pthread_t _owner;
};

// Scoped holder of a CriticalBlock.
class CriticalSection {
public:
    explicit CriticalSection(CriticalBlock& b) : _b(b) { _b.enter(); }
    ~CriticalSection() { _b.exit(); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

private:
    CriticalBlock& _b;
};

// Mutex with a condition variable. Timed waits run on the monotonic clock so that a step of the
// wall clock neither fires nor stalls them.
class CondBlock {
public:
    CondBlock();
    ~CondBlock();
    CondBlock(const CondBlock&) = delete;
    CondBlock& operator=(const CondBlock&) = delete;

    void lock() {
        pthread_mutex_lock(&_mutex);
        _locked = true;
    }
    void unlock() {
        _locked = false;
        pthread_mutex_unlock(&_mutex);
    }
    // The caller holds the mutex for signal, broadcast and both waits.
    void signal() { pthread_cond_signal(&_cond); }
    void broadcast() { pthread_cond_broadcast(&_cond); }
    void wait() { pthread_cond_wait(&_cond, &_mutex); }
    // True when woken, false when the time ran out or the wait failed.
    bool wait(int ms);
    // Waits until the monotonic deadline; same result as wait(ms).
    bool waitUntil(const struct timespec& deadline);

    bool _freed;
    bool _locked;
    pthread_mutex_t _mutex;
    pthread_cond_t _cond;
};

// Monotonic time, for deadlines.
struct timespec qib_monotonic_now();
// t plus ms milliseconds.
struct timespec qib_timespec_add_ms(struct timespec t, long long ms);
// Milliseconds of the monotonic clock.
long long qib_monotonic_ms();

class DelayedEvent;

class DelayedEventListener {
public:
    virtual ~DelayedEventListener() {}
    // Runs inside DelayedEvent::release() with the registry lock held: it must not construct,
    // destroy or look up a DelayedEvent.
    virtual void onDelayedEventChange(DelayedEvent* e) = 0;
};

// One-shot result latch, findable by a process-wide id while it lives.
// Any thread may set the result; any number of threads may wait.
class DelayedEvent : public CondBlock {
public:
    explicit DelayedEvent(DelayedEventListener* listener);
    ~DelayedEvent();

    void setValue(void* v);
    void setError(int code);
    void setError(const char* text, int code);
    void waitResult();
    // True when the wait ended with a result, false when the time ran out.
    bool waitResult(int ms);
    // Asks a running waitResult(ms) for one more full period.
    void moreTime();

    // The live latch with that id, returned with the registry lock held (end with release()),
    // or NULL with the lock free.
    static DelayedEvent* lockById(long long id);
    void release();

    // Ties the latch to the link its request goes out on (a value no other link has, never 0) and
    // the reply types that answer it (0: any). Set before the request is sent.
    void expect(unsigned long long link, int replyType, int otherReplyType = 0);
    // A reply's look-up: the live latch with that id whose request went out on link, returned with
    // the registry lock held (end with release()), or NULL with the lock free. A latch never tied
    // to a link is not found.
    static DelayedEvent* lockReply(long long id, unsigned long long link);
    // Whether a reply of that type answers this latch (read under the registry lock).
    bool expects(int replyType) const;
    // Ends with code every latch still tied to link, which is gone: no other link may answer them.
    // The number ended.
    static int failAllOn(unsigned long long link, int code);

    char* errorText;
    int errorCode;
    bool done;
    unsigned long long moreTimeRequested;
    long long id;
    unsigned long long userData1, userData2, userData3;
    void* value;
    bool isError;
    DelayedEventListener* listener;
    // Set by expect(); under the registry lock.
    unsigned long long link;
    int replyType, otherReplyType;

    // Registries are never destroyed: threads such as the coms thread may still use them while
    // the process exits.
    static CriticalBlock& _lock;
    static long long _nextId;
    static std::unordered_map<long long, DelayedEvent*>& _list;
};

// Completion latch of synchronous cross-thread operations; its own registry and ids.
class DelayedEvent2 : public CondBlock {
public:
    DelayedEvent2();
    ~DelayedEvent2();

    void setValue(void* v);
    void setError(int code);
    void setError(const char* text, int code);
    void waitResult();
    bool waitResult(int ms);
    void moreTime();
    static DelayedEvent2* lockById(long long id);
    void release();

    char* errorText;
    int errorCode;
    bool done;
    unsigned long long moreTimeRequested;
    long long id;
    void* value;
    bool isError;

    static CriticalBlock& _lock;
    static long long _nextId;
    static std::unordered_map<long long, DelayedEvent2*>& _list;
};

#endif
