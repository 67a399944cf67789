// The server-side links of the process whose peer proved who it is (a login, a certificate the daemon
// checked): each holds a descriptor and some 40 KiB for as long as its peer likes. They have a total
// below the descriptor limit, so that files, children and links that have not logged in yet keep the
// rest, and a share per source (the user, agent or helper the proof named), so that one user's links
// cannot take them all. When the total is full, the oldest link of the source holding the most is
// ended for a newcomer whose source holds less; a newcomer whose source holds the most, or is at its
// share, is turned away.
#ifndef QIB_RUNTIME_PROVENLINKS_H
#define QIB_RUNTIME_PROVENLINKS_H

#include <map>
#include <string>

#include "runtime/linethrottle.h"
#include "runtime/sem.h"
#include "runtime/sourceshares.h"

class Connection;

class ProvenLinks {
public:
    enum {
        // A process allowed few descriptors still takes a few users' links.
        kMinTotal = 16,
        // About 2.5 GiB of daemon memory at most, whatever the descriptor limit.
        kMaxTotal = 65536,
        // A line about links ended to make room, or refused, is written at most once in this many ms.
        kLineWindowMs = 60000,
    };
    // Half the descriptors the process may open (within the bounds above): a quarter is left to links
    // that have not logged in (the Connector's total), and the rest to remote files (one per 32
    // descriptors), file-transfer children's process descriptors (up to 128), pipes, logs and the
    // process's own links, so that at a limit of 1,024 all of them together still fit.
    static long long totalFor(long long descriptorLimit);
    // Two thirds of the total: a user alone never holds it all, and a second user still finds room
    // and then takes from the first until both hold as much.
    static long long shareOf(long long total) { return total * 2 / 3; }

    // The process's pool, its total read from the descriptor limit (again at most once a second).
    static ProvenLinks& instance();

    // Counts c (server side, not yet counted) for source, which lines name as shown (a text without
    // secrets; log escapes it). When the total is full, the oldest link of the source holding the
    // most is ended for it (Connection::shed) and logged once a window. False, and c not counted,
    // when source is at its share or holds as much as anyone; also logged once a window. A link
    // cleaned up already is not counted (true).
    bool admit(Connection* c, const std::string& source, const std::string& shown);
    // c is cleaned up or being deleted: its place, if it holds one, is free. Any thread.
    void release(Connection* c);

    long long held();
    long long held(const std::string& source);
    long long total();
    // Tests: a fixed total (its share shareOf) instead of the descriptor limit's; 0 goes back to it.
    void setTotalForTests(long long total);
    // Tests: called with the pool's lock held once a link to end has left the count, before it is ended.
    static void (*_victimTakenForTests)(Connection* victim);

    ProvenLinks();
    ProvenLinks(const ProvenLinks&) = delete;
    ProvenLinks& operator=(const ProvenLinks&) = delete;

private:
    // Under _lock: the total from the descriptor limit, read at most once a second.
    void refreshTotal(long long now);

    CriticalBlock _lock;
    SourceShares<std::string> _shares;
    // The counted links of each source by the order they were counted in (the first is the oldest),
    // and the source as lines show it.
    struct Holder {
        std::string shown;
        std::map<long long, Connection*> links;
    };
    std::map<std::string, Holder> _holders;
    long long _counted = 0;
    long long _totalReadAt = 0;
    long long _fixedTotal = 0;
    LineThrottle _lines;
};

#endif
