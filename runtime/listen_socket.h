// Ports and listening sockets shared by the message bus and the raw streams.
#ifndef QIB_RUNTIME_LISTEN_SOCKET_H
#define QIB_RUNTIME_LISTEN_SOCKET_H

#include <functional>

// A port given as text: all decimal digits naming 1 to 65535, or else a "tcp" service of that name.
// -1 for anything else ("0", "70000", "80x", "", a service nobody knows).
int comsPortNumber(const char* port);

// What one listen attempt logs, so each kind of listener keeps its own texts. The ones with a "%s"
// get the listener's name.
struct ListenTexts {
    const char* noSocket;
    const char* noService;
    const char* inUse;
    const char* bindFailed;
    const char* listenFailed;
};

// One attempt to listen on every IPv4 address at port (text as comsPortNumber takes it). *fd is the
// socket to reuse from an earlier attempt (-1 for none); afterwards it holds the listening socket.
// Returns 0 listening, 1 address in use (unless last; *fd kept for the next attempt), -1 failure
// (*fd closed and -1). nonBlocking makes the socket non-blocking.
int comsListenAttempt(int* fd, const char* port, const char* name, int queue, bool nonBlocking, bool last,
                      const ListenTexts& texts);

// The retry of both listeners: attempt(n, last) for n = 1 to 20 while it answers 1 (address in use),
// sleeping 4 s between attempts on the calling thread. The answer of the last attempt made. The first
// call raises the process's soft descriptor limit to the hard one.
int comsBindWithRetry(const std::function<int(int attempt, bool last)>& attempt, unsigned sleepMs = 4000);

#endif
