/*
 * Answers host look-ups away from the caller's thread: resolve() appends an entry to a queue and
 * starts a pool run while fewer than MAX_RUNS are active, and run() drains the queue and answers
 * through resolveComplete(). _lock guards the list and _active; the look-up and the answer happen
 * outside it.
 */
#include "server/resolver.h"

#include <stdlib.h>
#include <string.h>

#include "runtime/log.h"
#include "runtime/qibrane_os.h"
#include "runtime/thr.h"
#include "runtime/unix_creds.h"
#include "server/qibrane.h"

int AsyncResolver::_tooLateSeconds = 11;
int (*AsyncResolver::_lookup)(const char* host, int* address) = s_gethostbyname;

AsyncResolver::AsyncResolver(ThreadPool* pool, int kind)
    : _pool(pool), _kind(kind), _head(nullptr), _tail(nullptr), _active(0) {}

AsyncResolver::~AsyncResolver() { qib_assert(false); }

void AsyncResolver::resolve(const char* host, Connection* c) {
    c->addLock();
    log(_debug_serv, DEBUG, 0, 0, "Queuing resolve for %s", host ? host : "null");
    AREntry* e = new AREntry{time(NULL), strdup(host ? host : ""), c, nullptr};
    bool start = false;
    {
        CriticalSection cs(_lock);
        if (_tail)
            _tail->next = e;
        else
            _head = e;
        _tail = e;
        if (_active < MAX_RUNS) {
            _active++;
            start = true;
        }
    }
    if (start) _pool->queue(new DeferredOp((void*)(long)_kind, this));
}

void AsyncResolver::run() {
    for (;;) {
        AREntry* e;
        {
            CriticalSection cs(_lock);
            e = _head;
            // The empty check and the decrement share one critical section, so an entry queued
            // later finds _active lowered and starts a run.
            if (!e) {
                _active--;
                return;
            }
            _head = e->next;
            if (!_head) _tail = nullptr;
        }
        // With the limit at 11, a 10-second-old entry is tried and an 11-second-old one fails.
        if (time(NULL) - e->queued < _tooLateSeconds) {
            int address = 0;
            if (_lookup(e->host, &address) == 0)
                e->c->resolveComplete((unsigned)address, 0);
            else
                e->c->resolveComplete(0, -3);
        } else {
            log(_debug_serv, DEBUG, 0, 0, "Resolve for %s times out (too late)", e->host);
            e->c->resolveComplete(0, -3);
        }
        free(e->host);
        e->c->removeLock();
        delete e;
    }
}
