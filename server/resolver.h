// The daemon's host-name resolver: outgoing connections hand their look-ups to the directory worker
// pool instead of resolving on the coms thread.
#ifndef QIB_SERVER_RESOLVER_H
#define QIB_SERVER_RESOLVER_H

#include <time.h>

#include "runtime/coms.h"
#include "runtime/sem.h"

class ThreadPool;

class AsyncResolver : public Resolver {
public:
    // Queues its runs on pool as DeferredOp {kind, this}; the pool's run calls run().
    AsyncResolver(ThreadPool* pool, int kind);
    // Never destroyed: a coms thread may still be connecting at exit.
    ~AsyncResolver() override;
    AsyncResolver(const AsyncResolver&) = delete;
    AsyncResolver& operator=(const AsyncResolver&) = delete;

    // Any thread (the coms thread): holds a lock on c until its answer.
    void resolve(const char* host, Connection* c) override;
    // A pool worker: answers queued look-ups in order until none is left.
    void run();

    // At most this many runs at once.
    enum { MAX_RUNS = 3 };
    // A look-up that waited this long (seconds) fails without being tried.
    static int _tooLateSeconds;
    // The look-up; s_gethostbyname, replaced by tests.
    static int (*_lookup)(const char* host, int* address);

    struct AREntry {
        time_t queued;
        char* host;
        Connection* c;
        AREntry* next;
    };

private:
    ThreadPool* _pool;
    int _kind;
    CriticalBlock _lock;
    AREntry* _head;
    AREntry* _tail;
    int _active;
};

#endif
