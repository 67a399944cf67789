// The admission of links before they prove themselves, one rule for every port that takes them (the
// message bus's handshakes, the file-transfer port's silent links and its children): a total, a share
// per address, and a part of the total that addresses no peer proved itself from (fresh ones) may
// hold together, so that the rest stays kept for known peers. When a newcomer finds no place, the
// victim is a link of the address holding the most, if it holds more than the newcomer would; else,
// where addresses hold alike (a flood of addresses never used twice), one chosen at random among the
// links that have not moved, never one whose handshake is moving. The newcomer's chance is then
// about the places freed over the flood's arrivals, never none; the oldest of equals would be the
// newcomer's own link soon enough.
#ifndef QIB_RUNTIME_ADMISSION_H
#define QIB_RUNTIME_ADMISSION_H

#include <stdint.h>

#include <functional>
#include <random>
#include <unordered_map>
#include <vector>

// Not thread-safe: REQUIRES external synchronization (the port's own lock or thread).
template <class Id>
class AdmissionPlaces {
public:
    enum Verdict {
        // It fits: the caller takes it and calls add.
        kAdmit,
        // No place, and no link that may be taken: the newcomer is turned away.
        kRefuse,
        // *victim is to go: the caller ends it, calls release(*victim), then add for the newcomer.
        kTakeVictim,
    };
    // Links looked at for a victim at one admission: a random sample, so that a full table costs
    // no walk; where all of them move, the newcomer is refused (the table is busy, not held).
    enum { kVictimTries = 16 };

    // A known address may hold as many as the known part (total - freshTotal) if that is more than
    // perAddress: a burst of links from behind one address that proved itself is a known peer's.
    AdmissionPlaces(long long total, long long perAddress, long long freshTotal)
        : _total(total), _perAddress(perAddress), _freshTotal(freshTotal), _rng(std::random_device()()) {}
    AdmissionPlaces(const AdmissionPlaces&) = delete;
    AdmissionPlaces& operator=(const AdmissionPlaces&) = delete;

    void setTotals(long long total, long long freshTotal) {
        _total = total;
        _freshTotal = freshTotal;
    }
    void seed(uint64_t s) { _rng.seed(s); }

    // Whether a link of addr (known: a known peer's address) may have a place. moving(id) says
    // whether a held link's handshake is moving; such a link is never the victim.
    Verdict admit(uint32_t addr, bool known, const std::function<bool(const Id&)>& moving, Id* victim) {
        if (held(addr) + 1 > share(known)) return kRefuse;
        bool roomInAll = (long long)_places.size() + 1 <= _total;
        if (!known && roomInAll && (long long)_fresh.size() + 1 <= _freshTotal) return kAdmit;
        if (known && roomInAll) return kAdmit;
        // A fresh address takes from fresh ones only; a known one from fresh ones first.
        if (pickFrom(_fresh, addr, moving, victim)) return kTakeVictim;
        if (!known || roomInAll) return kRefuse;
        return pickFrom(_known, addr, moving, victim) ? kTakeVictim : kRefuse;
    }
    void add(const Id& id, uint32_t addr, bool known) {
        if (_places.count(id)) return;
        std::vector<Id>& list = known ? _known : _fresh;
        _places[id] = Place{addr, known, list.size()};
        list.push_back(id);
        _perAddr[addr]++;
    }
    // False when id held no place.
    bool release(const Id& id) {
        auto it = _places.find(id);
        if (it == _places.end()) return false;
        std::vector<Id>& list = it->second.known ? _known : _fresh;
        size_t slot = it->second.slot;
        // The last one takes the slot: a random pick needs them dense.
        if (slot + 1 != list.size()) {
            list[slot] = list.back();
            _places[list[slot]].slot = slot;
        }
        list.pop_back();
        auto a = _perAddr.find(it->second.addr);
        if (a != _perAddr.end() && --a->second <= 0) _perAddr.erase(a);
        _places.erase(it);
        return true;
    }
    bool holds(const Id& id) const { return _places.count(id) > 0; }
    long long held() const { return (long long)_places.size(); }
    long long held(uint32_t addr) const {
        auto it = _perAddr.find(addr);
        return it == _perAddr.end() ? 0 : it->second;
    }
    long long share(bool known) const {
        return known && _total - _freshTotal > _perAddress ? _total - _freshTotal : _perAddress;
    }
    long long heldFresh() const { return (long long)_fresh.size(); }
    long long total() const { return _total; }
    long long freshTotal() const { return _freshTotal; }
    void clear() {
        _places.clear();
        _perAddr.clear();
        _fresh.clear();
        _known.clear();
    }

private:
    // From list, for a newcomer of addr: a link of the address holding the most there, when it holds
    // more than addr would (moving or not: it is no newcomer); else one that has not moved, at
    // random, of an address holding as much as addr would at least.
    bool pickFrom(const std::vector<Id>& list, uint32_t addr, const std::function<bool(const Id&)>& moving,
                  Id* victim) {
        if (list.empty()) return false;
        long long mine = held(addr) + 1;
        uint32_t big = 0;
        long long most = 0;
        for (const auto& kv : _perAddr)
            if (kv.second > most && kv.first != addr) {
                most = kv.second;
                big = kv.first;
            }
        if (most > mine) {
            auto ofBig = [this, big](const Id& id) { return _places.at(id).addr == big; };
            // Its links that have not moved first; any of them after.
            if (pick(list, moving, ofBig, victim, 4 * kVictimTries)) return true;
            if (pick(list, nullptr, ofBig, victim, 4 * kVictimTries)) return true;
        }
        auto notSmaller = [this, addr, mine](const Id& id) {
            uint32_t a = _places.at(id).addr;
            return a != addr && held(a) >= mine;
        };
        return pick(list, moving, notSmaller, victim, kVictimTries);
    }

    struct Place {
        uint32_t addr;
        bool known;
        size_t slot;
    };

    bool pick(const std::vector<Id>& list, const std::function<bool(const Id&)>& moving,
              const std::function<bool(const Id&)>& allowed, Id* victim, int tries) {
        if (list.empty()) return false;
        // A short list is looked at whole, from a random start; a long one at random places.
        size_t n = list.size();
        size_t start = std::uniform_int_distribution<size_t>(0, n - 1)(_rng);
        for (size_t i = 0; i < (size_t)tries && i < n; i++) {
            size_t at =
                n <= (size_t)tries ? (start + i) % n : std::uniform_int_distribution<size_t>(0, n - 1)(_rng);
            const Id& id = list[at];
            if (allowed && !allowed(id)) continue;
            if (moving && moving(id)) continue;
            if (victim) *victim = id;
            return true;
        }
        return false;
    }

    long long _total;
    long long _perAddress;
    long long _freshTotal;
    std::unordered_map<Id, Place> _places;
    std::unordered_map<uint32_t, long long> _perAddr;
    std::vector<Id> _fresh;
    std::vector<Id> _known;
    std::mt19937_64 _rng;
};

// Addresses whose links proved themselves at a port lately (by login, certificate or key), a
// bounded number of them: at a port no user logs in at (an agent's bus port, the file-transfer
// port) these are its known peers, and at any port a burst of links from such an address is a known
// peer's. Not thread-safe.
class ProvenAddresses {
public:
    // As long as a user's login keeps its address known.
    static const long long kMemoryMs = 24LL * 3600 * 1000;
    static const size_t kMost = 16384;

    void proven(uint32_t addr, long long now) {
        if (_at.size() >= kMost && !_at.count(addr)) {
            // The stalest goes; a sweep once the table is full, not at every proof.
            uint32_t oldest = 0;
            long long when = now + 1;
            for (const auto& kv : _at)
                if (kv.second < when) {
                    when = kv.second;
                    oldest = kv.first;
                }
            _at.erase(oldest);
        }
        _at[addr] = now;
    }
    bool known(uint32_t addr, long long now) const {
        auto it = _at.find(addr);
        return it != _at.end() && now - it->second < kMemoryMs;
    }
    size_t size() const { return _at.size(); }

private:
    std::unordered_map<uint32_t, long long> _at;
};

#endif
