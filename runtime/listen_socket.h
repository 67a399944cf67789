// Ports and listening sockets shared by the message bus and the raw streams.
#ifndef QIB_RUNTIME_LISTEN_SOCKET_H
#define QIB_RUNTIME_LISTEN_SOCKET_H

#include <stddef.h>

#include <functional>

// A port given as text: all decimal digits naming 1 to 65535, or else a "tcp" service of that name.
// -1 for anything else ("0", "70000", "80x", "", a service nobody knows).
int comsPortNumber(const char* port);

// The end of the ports only root may bind (the system's own setting; 1024 where it cannot be read):
// a link from 127.0.0.1 and a port below it is one of this host's root processes'.
int comsPrivilegedPortsEnd();
// The daemon's own links to 127.0.0.1 come from a port below this.
const int kOwnPortsEnd = 1024;
// Binds fd (an IPv4 socket) to 127.0.0.1 at a free port below comsPrivilegedPortsEnd(), drawn at
// random from the upper half of them (where they are too few, from the upper half of those below
// kOwnPortsEnd); false when none was had (not root, none free).
bool comsBindPrivileged(int fd);
// Whether the live link from 127.0.0.1:peerPort to 127.0.0.1:localPort was opened by root or by
// this process's user, as the kernel tells (false where it cannot tell).
bool comsOwnLoopbackPeer(int peerPort, int localPort);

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

// What comsBindWithRetry answers when a stop was asked for while it waited.
const int COMS_BIND_STOPPED = -2;
// The wait between two listen attempts on a port in use.
const unsigned COMS_BIND_INTERVAL_MS = 4000;

// How comsBindWithRetry waits between attempts in this process: intervalMs in place of the 4 s (0
// keeps 4 s), and stopFd, a descriptor (the daemon's stop signals) whose readiness ends the wait at
// once; -1 for none. Set before the first bind, on the thread that binds.
void comsSetBindWait(unsigned intervalMs, int stopFd);

// The retry of both listeners: attempt(n, last) for n = 1 to 20 while it answers 1 (address in use),
// waiting between attempts on the calling thread: sleepMs, or when that is 0 the process's interval
// (4 s unless comsSetBindWait set another). The answer of the last attempt made, or COMS_BIND_STOPPED
// when the stop descriptor became ready during a wait. With port, the first answer 1 is logged once
// where a user sees it: the port is in use and the attempts go on. The first call raises the
// process's soft descriptor limit to the hard one.
int comsBindWithRetry(const std::function<int(int attempt, bool last)>& attempt, unsigned sleepMs = 0,
                      const char* port = NULL);

#endif
