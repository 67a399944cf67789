// The places of one kind of remote file stream (senders, or receivers): a bound per link, a share
// per user below the total, and when the total is full the oldest stream of the user holding the
// most makes room for a user holding less. One user on many links cannot take every place.
#ifndef QIB_SERVER_STREAMPLACES_H
#define QIB_SERVER_STREAMPLACES_H

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include "runtime/sourceshares.h"

class StreamPlaces {
public:
    // One stream's place. Its stream ends once taken() turns true, and gives it back with give.
    class Place {
    public:
        bool taken() const { return _taken.load(); }
        const std::string& user() const { return _user; }

    private:
        friend class StreamPlaces;
        const void* _link = nullptr;
        std::string _user;
        std::atomic<bool> _taken{false};
    };

    // With descriptorsPer > 0 the total is also at most one place per descriptorsPer descriptors the
    // process may open (never below perLink), read again at most once a second: each stream holds a
    // descriptor, and links and files together must leave some for the next login.
    StreamPlaces(int perLink, int perUser, int all, int descriptorsPer = 0)
        : _perLink(perLink), _all(all), _descriptorsPer(descriptorsPer), _shares(all, perUser) {}
    StreamPlaces(const StreamPlaces&) = delete;
    StreamPlaces& operator=(const StreamPlaces&) = delete;

    // A place for a stream of user on link, or NULL when the link is at its bound, the user at its
    // share, or all places are held and no user holds more than user would. When a place was taken
    // from another user to make room, *victim is it (already out of the count; its stream sees it
    // taken and ends), else NULL. Only to be compared, never read: that stream's thread may free it
    // at once.
    Place* take(const void* link, const std::string& user, Place** victim);
    // The stream of p has ended: p is freed. A place taken from its stream was counted out already.
    void give(Place* p);

    // Streams counted for link, for user, and in all (tests).
    int onLink(const void* link) const;
    int ofUser(const std::string& user) const;
    int inAll() const;

private:
    // Under _m: the total from the descriptor limit, when it follows it.
    void refreshTotal();

    mutable std::mutex _m;
    const int _perLink;
    const int _all;
    const int _descriptorsPer;
    long long _totalReadAt = 0;
    // Streams still running on a link, taken or not: each holds a thread or a descriptor until it ends.
    std::map<const void*, int> _byLink;
    // Places not taken, per user.
    SourceShares<std::string> _shares;
    // Places not taken, oldest first.
    std::list<Place*> _order;
};

#endif
