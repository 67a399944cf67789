// Bounds the file-transfer children of the working daemon. A stream gets a process of its own once
// its whole hello arrived, at the connector's start rate; without a bound on the children one peer with
// no credentials would still fill the process table. A child is unproven until its peer opened with a
// principal its certificate may act for (the child says so over its validation channel); only unproven
// children count against the bounds a stranger can reach, and each of them ends after kProofMs. They
// are admitted by the rule of every port's unproven links (AdmissionPlaces): an address over its share
// ends one of its own children, drawn at random; addresses that are not known peers' (no user logged in
// from them, no transfer from them proved itself) hold at most kMaxFreshChildren together, the rest
// kept for known ones; when no place is left, a child of the address holding the most, the newcomer's
// own counted with it, is ended at random for the newcomer, however young, so that addresses
// reconnecting at will, or never twice the same, cannot keep an honest client out. Refusals and the
// ends of children that ran out of time are logged at most once a window per address, and refusals
// over the total bounds and children ended for room once a window in all, whose addresses a peer may
// vary at will.
#ifndef QIB_SERVER_STREAMLIMIT_H
#define QIB_SERVER_STREAMLIMIT_H

#include <functional>
#include <string>

#include "runtime/coms.h"

class StreamChildLimit {
public:
    enum {
        // A client runs a few transfers at once; a handful of clients behind one address still fit.
        // Unproven children only.
        kMaxPerAddress = 8,
        // Each child is a root process of tens of MB: this many stay inside a small host's memory
        // while eight busy addresses are served at once. Unproven children only.
        kMaxChildren = 64,
        // Of those, the children of addresses that are not known peers'.
        kMaxFreshChildren = 48,
        // Proven or not. Members of the domain no longer take a stranger's place, but their children
        // stay bounded too: the strangers' share again for transfers already under way.
        kMaxChildrenInAll = 2 * kMaxChildren,
        // From the child's start to a principal the peer's certificate may act for, as a
        // message-bus link has to log in; the child ends when it passes first. Like the login
        // time-out it is not scaled by the test time factor: the child has to register and have
        // the certificate checked in it.
        kProofMs = T_LOGIN,
        // Exit code of a child whose peer ran out of that time.
        kUnprovenExit = 40,
        // At most one line of a kind per address in this time; scaled by the test time factor.
        kRefusalLogMs = 60000,
        // Result of start for a refused connection.
        kRefused = -2,
    };

    // Ends a stranger's child (pid, and a descriptor of the process or -1) to make room; its place is
    // counted free at once. Called with the table's lock held: it must not call back.
    typedef std::function<void(int pid, int pidfd)> EndChild;

    // Starting thread: runs startChild, which forks and returns the child's pid to the parent (the
    // child never returns), unless kMaxChildrenInAll children run. When the address already has its
    // share of unproven children, or all peers together have kMaxChildren, endChild ends one drawn at
    // random by the admission rule; address is refused only when the rule finds none it may take. A pid > 0 is counted as unproven for address
    // until childProven or childEnded. The table's lock is held across startChild, so that the
    // child's end is never seen before it is counted. startChild's result, or kRefused (logged)
    // without calling it.
    static int start(const char* address, const std::function<int()>& startChild, const EndChild& endChild);
    // The daemon's EndChild: SIGKILL through the process descriptor, never by pid, which may have been
    // reaped and reused meanwhile.
    static void killChild(int pid, int pidfd);
    // The child pid's peer has shown who it is: it leaves its address's and the unproven count.
    // Pids never counted, and repeats, are ignored.
    static void childProven(int pid);
    // Signal thread: the child pid was reaped with the wait status; its place is free. A child that
    // ran out of time before its peer proved anything is logged. Pids never counted are ignored.
    static void childEnded(int pid, int status = 0);
    // The daemon's query of addresses users logged in from lately (none unless set).
    static void setKnownPeers(bool (*known)(const char*));
    // Whether a child serving address proved its peer lately (a day), or the query above says so.
    static bool knownAddress(const char* address);
    // Unproven children counted for address, or for all addresses with NULL (tests).
    static int count(const char* address);
    // Every child counted, proven or not (tests).
    static int countInAll();
    // Forgets every child and line (tests).
    static void reset();
};

#endif
