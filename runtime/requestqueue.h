// The waiting requests of one worker pool. Work of proven links and the pool's own work wait in one
// first-in first-out line; requests of links that have proven nothing wait in one line per address,
// and the address whose requests took the least worker time (charge) goes next, in turn among
// equals: a newcomer is served as soon as a worker is free, however many addresses a flood of slow
// requests comes from. The two kinds take turns. An address the pool vouches for (ahead: its links
// proved themselves lately) goes before every address it does not, by the same rule among
// themselves: a flood from addresses never seen before cannot stand between it and a worker.
// The unproven lines have a total and a share per address (SourceShares): an address at its share is
// refused, and when the total is full the oldest request of the address holding the most is dropped
// to make room for a newcomer whose address holds less.
#ifndef QIB_RUNTIME_REQUESTQUEUE_H
#define QIB_RUNTIME_REQUESTQUEUE_H

#include <stdint.h>

#include <deque>
#include <map>
#include <set>

#include "runtime/sourceshares.h"

// Not thread-safe: REQUIRES external synchronization (the pool's lock).
template <class T>
class RequestQueue {
public:
    enum Outcome {
        kQueued,
        // The address is at its share, or the total is full of requests of addresses holding no
        // more than it: nothing is queued.
        kRefused,
        // Queued, after the oldest request of *droppedAddress (which holds the most) was taken out
        // as *dropped: the caller ends it.
        kQueuedDroppedOldest,
    };

    RequestQueue(int total, int perAddress) : _shares(total, perAddress) {}
    RequestQueue(const RequestQueue&) = delete;
    RequestQueue& operator=(const RequestQueue&) = delete;

    void pushProven(const T& item) { _proven.push_back(item); }

    Outcome pushUnproven(uint32_t address, const T& item, T* dropped, uint32_t* droppedAddress,
                         bool ahead = false) {
        uint32_t victim = 0;
        typename SourceShares<uint32_t>::Verdict v = _shares.admit(address, 1, &victim);
        if (v == SourceShares<uint32_t>::kRefuse) return kRefused;
        Outcome out = kQueued;
        if (v == SourceShares<uint32_t>::kTakeFromVictim) {
            std::deque<T>& line = _unproven[victim];
            *dropped = line.front();
            *droppedAddress = victim;
            line.pop_front();
            if (line.empty()) forget(victim);
            _shares.release(victim, 1);
            out = kQueuedDroppedOldest;
        }
        lineOf(address, ahead).push_back(item);
        _shares.add(address, 1);
        return out;
    }

    // An unproven request that waited out a delay comes back and counts again, whatever the share. It
    // goes last in its address's line: first there, it would be the first one a full queue drops.
    void returnUnproven(uint32_t address, const T& item, bool ahead = false) {
        lineOf(address, ahead).push_back(item);
        _shares.add(address, 1);
    }

    // The next request to run: false when none waits. *unproven tells which kind it is and *address
    // its address.
    bool take(T* item, bool* unproven, uint32_t* address) {
        if (_proven.empty() && _unproven.empty()) return false;
        bool fromUnproven = !_unproven.empty() && (_proven.empty() || _unprovenTurn);
        _unprovenTurn = !fromUnproven;
        *unproven = fromUnproven;
        if (!fromUnproven) {
            *item = _proven.front();
            _proven.pop_front();
            return true;
        }
        // The address with the least worker time; among equals the first after the one served last,
        // in address order, wrapping round.
        // Addresses vouched for first, when any waits.
        bool aheadOnly = !_ahead.empty();
        auto start = _served ? _unproven.upper_bound(_lastAddress) : _unproven.begin();
        if (start == _unproven.end()) start = _unproven.begin();
        auto it = start;
        auto best = _unproven.end();
        do {
            if ((!aheadOnly || _ahead.count(it->first)) &&
                (best == _unproven.end() || _tags[it->first] < _tags[best->first]))
                best = it;
            if (++it == _unproven.end()) it = _unproven.begin();
        } while (it != start);
        it = best;
        *item = it->second.front();
        *address = it->first;
        it->second.pop_front();
        _lastAddress = it->first;
        _served = true;
        _virtual = _tags[it->first];
        // A turn costs at least one, so that requests that take no time are served in turn too.
        _tags[it->first] += 1;
        if (it->second.empty()) forget(it->first);
        _shares.release(*address, 1);
        return true;
    }

    // The worker time (any unit) a request of address took: its later requests wait behind those of
    // addresses that took less. Forgotten once none of its requests waits.
    void charge(uint32_t address, long long cost) {
        auto t = _tags.find(address);
        if (t != _tags.end() && cost > 0) t->second += cost;
    }

    bool empty() const { return _proven.empty() && _unproven.empty(); }
    long long unprovenWaiting() const { return _shares.held(); }
    long long unprovenWaiting(uint32_t address) const { return _shares.held(address); }

private:
    // An address's line; a new one starts at the worker time of the address served last.
    std::deque<T>& lineOf(uint32_t address, bool ahead) {
        if (ahead) _ahead.insert(address);
        auto it = _unproven.find(address);
        if (it != _unproven.end()) return it->second;
        _tags[address] = _virtual;
        return _unproven[address];
    }

    // An address's line is empty: it goes.
    void forget(uint32_t address) {
        _unproven.erase(address);
        _tags.erase(address);
        _ahead.erase(address);
    }

    std::deque<T> _proven;
    std::map<uint32_t, std::deque<T>> _unproven;
    SourceShares<uint32_t> _shares;
    bool _unprovenTurn = false;
    bool _served = false;
    uint32_t _lastAddress = 0;
    // Worker time of each address with a line, and that of the address served last.
    std::map<uint32_t, long long> _tags;
    long long _virtual = 0;
    // Addresses with a line that goes first.
    std::set<uint32_t> _ahead;
};

#endif
