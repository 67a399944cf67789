// Bounds the file-transfer children of the working daemon. Every accepted stream gets a process of its
// own before any TLS, so without a bound one peer with no credentials fills the process table. A
// connection over a bound is closed before any fork. Refusals are logged at most once a window per
// address over its own bound, and once a window in all for the total bound, whose addresses a peer
// may vary at will.
#ifndef QIB_SERVER_STREAMLIMIT_H
#define QIB_SERVER_STREAMLIMIT_H

#include <functional>

class StreamChildLimit {
public:
    enum {
        // A client runs a few transfers at once; a handful of clients behind one address still fit.
        kMaxPerAddress = 8,
        // Each child is a root process of tens of MB: this many stay inside a small host's memory
        // while eight busy addresses are served at once.
        kMaxChildren = 64,
        // At most one refusal line per address in this time; scaled by the test time factor.
        kRefusalLogMs = 60000,
        // Result of start for a refused connection.
        kRefused = -2,
    };

    // Accept thread: runs startChild, which forks and returns the child's pid to the parent (the
    // child never returns), unless the peer at address already has kMaxPerAddress children or all
    // peers together kMaxChildren. A pid > 0 is counted for address until childEnded. The table's
    // lock is held across startChild, so that the child's end is never seen before it is counted.
    // startChild's result, or kRefused (logged) without calling it.
    static int start(const char* address, const std::function<int()>& startChild);
    // Signal thread: the child pid was reaped; its place is free. Pids never counted are ignored.
    static void childEnded(int pid);
    // Children counted for address, or in all for NULL (tests).
    static int count(const char* address);
    // Forgets every child and refusal (tests).
    static void reset();
};

#endif
