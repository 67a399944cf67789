/*
 * Keeps three tallies in step under one mutex: the numbered places, a count per link and the
 * shares per user. A caller asks admit and then add, which takes the lock anew and does not test
 * the link's bound again. Places leave through drop, whether given back or taken to make room.
 */
#include "directory/listenerplaces.h"

bool ListenerPlaces::admit(const void* link, const std::string& user) const {
    std::lock_guard<std::mutex> g(_m);
    auto l = _byLink.find(link);
    // With a bound of 256, a link holding 255 passes and one holding 256 is refused.
    if (l != _byLink.end() && l->second >= _perLink) return false;
    return _shares.admit(user, 1) != SourceShares<std::string>::kRefuse;
}

long long ListenerPlaces::add(const void* link, const std::string& user, long long* victim) {
    if (victim) *victim = 0;
    std::lock_guard<std::mutex> g(_m);
    std::string big;
    if (_shares.admit(user, 1, &big) == SourceShares<std::string>::kTakeFromVictim) {
        // Only when the total is full: the walk is over at most the total's places.
        auto it = _places.begin();
        while (it != _places.end() && it->second.user != big) ++it;
        if (it != _places.end()) {
            // Copied out before drop, which erases the entry and invalidates the iterator.
            if (victim) *victim = it->first;
            drop(it);
        }
    }
    long long n = _next++;
    _places.emplace(n, Place{link, user});
    _byLink[link]++;
    _shares.add(user, 1);
    return n;
}

bool ListenerPlaces::give(long long n) {
    std::lock_guard<std::mutex> g(_m);
    auto it = _places.find(n);
    if (it == _places.end()) return false;
    drop(it);
    return true;
}

bool ListenerPlaces::holds(long long n) const {
    std::lock_guard<std::mutex> g(_m);
    return _places.count(n) != 0;
}

void ListenerPlaces::drop(std::map<long long, Place>::iterator it) {
    auto l = _byLink.find(it->second.link);
    // The link's entry goes with its last place, so no count stays behind under an unused pointer.
    if (l != _byLink.end() && --l->second <= 0) _byLink.erase(l);
    // Reads the user from the entry, so it must come before the erase.
    _shares.release(it->second.user, 1);
    _places.erase(it);
}

int ListenerPlaces::onLink(const void* link) const {
    std::lock_guard<std::mutex> g(_m);
    auto l = _byLink.find(link);
    return l == _byLink.end() ? 0 : l->second;
}

int ListenerPlaces::ofUser(const std::string& user) const {
    std::lock_guard<std::mutex> g(_m);
    return (int)_shares.held(user);
}

int ListenerPlaces::inAll() const {
    std::lock_guard<std::mutex> g(_m);
    return (int)_shares.held();
}
