// Lengthy operations and their worker threads.
#ifndef QIB_SERVER_LENGTHY_H
#define QIB_SERVER_LENGTHY_H

// Stub until lengthy operations land.
class LengthyThread {
public:
    // The limit of worker threads (max_worker_threads); the stub keeps nothing.
    static void setMaxThreads(int n);
};

#endif
