// One thread-specific slot.
#ifndef QIB_RUNTIME_THREADLOCAL_H
#define QIB_RUNTIME_THREADLOCAL_H

#include <pthread.h>

// Owns one pthread key; the key is deleted with the object. Objects that threads may still use at
// process exit are made with new and never deleted.
class ThreadLocalVar {
public:
    ThreadLocalVar() : _made(pthread_key_create(&_key, NULL) == 0) {}
    ~ThreadLocalVar() {
        if (_made) pthread_key_delete(_key);
    }
    ThreadLocalVar(const ThreadLocalVar&) = delete;
    ThreadLocalVar& operator=(const ThreadLocalVar&) = delete;

    // The calling thread's value; NULL until it set one.
    void* get() const { return _made ? pthread_getspecific(_key) : NULL; }
    void set(void* value) {
        if (_made) pthread_setspecific(_key, value);
    }

private:
    pthread_key_t _key;
    bool _made;
};

#endif
