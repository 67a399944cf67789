// The places of the listeners that links add on this directory server: a bound per link, a share per
// user below a daemon-wide total, and when the total is full the oldest listener of the user holding
// the most makes room for a user holding less. Many users together, or one user on many links, cannot
// grow the listener table without end, and none of them can keep a light user out.
#ifndef QIB_DIRECTORY_LISTENERPLACES_H
#define QIB_DIRECTORY_LISTENERPLACES_H

#include <list>
#include <map>
#include <mutex>
#include <string>

#include "runtime/sourceshares.h"

class ListenerPlaces {
public:
    enum {
        kPerLink = 256,
        kPerUser = 512,
        // Each listener is an entry of one table that every change is matched against under the
        // table's lock (which attaches and other changes wait on), and each match queues a message
        // on its link: the total is the longest walk and the widest fan-out one change may cost. An
        // entry with its copies is well under 1 KiB, so memory is not what sets it. Half a share above
        // one user's: a user alone keeps its whole share, and another still gets in by taking from it.
        kTotal = 768,
    };

    ListenerPlaces(int perLink = kPerLink, int perUser = kPerUser, int total = kTotal)
        : _perLink(perLink), _shares(total, perUser) {}
    ListenerPlaces(const ListenerPlaces&) = delete;
    ListenerPlaces& operator=(const ListenerPlaces&) = delete;

    // Whether a listener of user on link fits: false when the link is at its bound, the user at its
    // share, or the total is full and no one holds more than user would. Nothing changes.
    bool admit(const void* link, const std::string& user) const;
    // Counts a listener of user on link, admitted just before under the caller's own serialization:
    // its place's number, never 0. When the total was full, the oldest place of the user holding the
    // most is taken out of the count to make room: *victim is its number (its listener must go),
    // else 0. Room is made only for a listener that is counted, never for one only asked for.
    long long add(const void* link, const std::string& user, long long* victim);
    // The listener of place n has gone: its place comes back, unless it was taken already (false).
    bool give(long long n);
    // Whether place n is still counted (not given back, not taken).
    bool holds(long long n) const;

    // Places counted for link, for user, and in all.
    int onLink(const void* link) const;
    int ofUser(const std::string& user) const;
    int inAll() const;

private:
    struct Place {
        const void* link;
        std::string user;
    };
    // Out of every count; under _m.
    void drop(std::map<long long, Place>::iterator it);

    mutable std::mutex _m;
    const int _perLink;
    long long _next = 1;
    std::map<const void*, int> _byLink;
    SourceShares<std::string> _shares;
    // Counted places by number: numbers grow, so the first of a user is its oldest.
    std::map<long long, Place> _places;
};

#endif
