// The admission of links before they prove themselves, one rule for every port that takes them (the
// message bus's handshakes, the file-transfer port's waiting links and its children): a total, a share
// per address, and a part of the total that addresses no peer proved itself from (fresh ones) may
// hold together, so that the rest stays kept for known peers. Nothing such a link does protects its
// place: when a newcomer finds no place, the victim is drawn uniformly at random among the links of
// the address holding the most of the part it takes from, the newcomer's own address counted with
// the newcomer (a fresh newcomer takes from the fresh part; a known one from the fresh part first,
// then from the known part). A known address's links beyond the known part hold places of the fresh
// part, victims there like any other's. An address at its share takes one of its own links. Only a link whose
// proof a worker is checking right now is never taken. A flood of one address then churns its own
// links, and under a flood of many addresses a link that needs h seconds to prove itself keeps its
// place with a chance of about exp(-rate * h / places), whatever the flood's links do.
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
        // No link that may be taken (each one drawn is being checked, or the part is empty): the
        // newcomer is turned away.
        kRefuse,
        // *victim is to go: the caller ends it, calls release(*victim), then add for the newcomer.
        kTakeVictim,
    };
    // Draws before a victim is looked for by a walk: only links being checked are passed over, and
    // those are at most the workers' count.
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
    void setPerAddress(long long perAddress) { _perAddress = perAddress; }
    void seed(uint64_t s) { _rng.seed(s); }

    // Whether a link of addr (known: a known peer's address) may have a place. checking(id) says
    // whether a worker is checking that held link's login or proof right now (null: none is); such a
    // link is never the victim. Nothing else the link did counts.
    Verdict admit(uint32_t addr, bool known, const std::function<bool(const Id&)>& checking, Id* victim) {
        if (held(addr) + 1 > share(known)) return pickOwn(addr, checking, victim) ? kTakeVictim : kRefuse;
        bool roomInAll = (long long)_places.size() + 1 <= _total;
        // A known link takes the known part's room, then the fresh part's, where it is a victim like
        // any other: no known address holds what is kept for fresh links.
        if (known && roomInAll && knownRoom()) return kAdmit;
        if (roomInAll && (long long)_fresh.ids.size() + 1 <= _freshTotal) return kAdmit;
        if (pickFrom(_fresh, addr, checking, victim)) return kTakeVictim;
        if (!known) return kRefuse;
        return pickFrom(_known, addr, checking, victim) ? kTakeVictim : kRefuse;
    }
    void add(const Id& id, uint32_t addr, bool known) {
        if (_places.count(id)) return;
        // Past the known part a known link holds a place of the fresh part.
        bool inKnown = known && knownRoom();
        Part& part = inKnown ? _known : _fresh;
        Place p;
        p.addr = addr;
        p.known = inKnown;
        p.slot = part.ids.size();
        part.ids.push_back(id);
        Addr& a = part.addrs[addr];
        if (a.ids.empty()) {
            a.bucketSlot = 0;
        } else {
            leaveBucket(part, addr, a);
        }
        p.addrSlot = a.ids.size();
        a.ids.push_back(id);
        enterBucket(part, addr, a);
        _places[id] = p;
        _perAddr[addr]++;
    }
    // False when id held no place.
    bool release(const Id& id) {
        auto it = _places.find(id);
        if (it == _places.end()) return false;
        Place p = it->second;
        _places.erase(it);
        Part& part = p.known ? _known : _fresh;
        // The last one takes the slot: a random draw needs them dense.
        if (p.slot + 1 != part.ids.size()) {
            part.ids[p.slot] = part.ids.back();
            _places[part.ids[p.slot]].slot = p.slot;
        }
        part.ids.pop_back();
        auto ai = part.addrs.find(p.addr);
        if (ai != part.addrs.end()) {
            Addr& a = ai->second;
            leaveBucket(part, p.addr, a);
            if (p.addrSlot + 1 != a.ids.size()) {
                a.ids[p.addrSlot] = a.ids.back();
                _places[a.ids[p.addrSlot]].addrSlot = p.addrSlot;
            }
            a.ids.pop_back();
            if (a.ids.empty())
                part.addrs.erase(ai);
            else
                enterBucket(part, p.addr, a);
            settleMost(part);
        }
        auto c = _perAddr.find(p.addr);
        if (c != _perAddr.end() && --c->second <= 0) _perAddr.erase(c);
        return true;
    }
    bool holds(const Id& id) const { return _places.count(id) > 0; }
    // Every link holding a place.
    std::vector<Id> ids() const {
        std::vector<Id> all;
        all.reserve(_places.size());
        for (const auto& kv : _places) all.push_back(kv.first);
        return all;
    }
    long long held() const { return (long long)_places.size(); }
    long long held(uint32_t addr) const {
        auto it = _perAddr.find(addr);
        return it == _perAddr.end() ? 0 : it->second;
    }
    long long share(bool known) const {
        return known && _total - _freshTotal > _perAddress ? _total - _freshTotal : _perAddress;
    }
    long long heldFresh() const { return (long long)_fresh.ids.size(); }
    long long total() const { return _total; }
    long long freshTotal() const { return _freshTotal; }
    void clear() {
        _places.clear();
        _perAddr.clear();
        _fresh = Part();
        _known = Part();
    }

private:
    struct Place {
        uint32_t addr;
        bool known;
        size_t slot;
        size_t addrSlot;
    };
    struct Addr {
        std::vector<Id> ids;
        size_t bucketSlot;
    };
    // One part's links: all of them (dense, for a draw), per address, and the addresses by how many
    // they hold there (byCount[n]: those holding n), so that the most is found without a walk.
    struct Part {
        std::vector<Id> ids;
        std::unordered_map<uint32_t, Addr> addrs;
        std::vector<std::vector<uint32_t>> byCount;
        size_t most = 0;
    };

    void enterBucket(Part& part, uint32_t addr, Addr& a) {
        size_t n = a.ids.size();
        if (part.byCount.size() <= n) part.byCount.resize(n + 1);
        a.bucketSlot = part.byCount[n].size();
        part.byCount[n].push_back(addr);
        if (n > part.most) part.most = n;
    }
    void leaveBucket(Part& part, uint32_t addr, Addr& a) {
        size_t n = a.ids.size();
        if (n >= part.byCount.size()) return;
        std::vector<uint32_t>& b = part.byCount[n];
        size_t s = a.bucketSlot;
        if (s >= b.size() || b[s] != addr) return;
        if (s + 1 != b.size()) {
            b[s] = b.back();
            part.addrs[b[s]].bucketSlot = s;
        }
        b.pop_back();
    }
    // After a release: the most comes down to the next count some address holds (a step, mostly).
    void settleMost(Part& part) {
        while (part.most > 0 && part.byCount[part.most].empty()) part.most--;
    }

    bool knownRoom() const { return (long long)_known.ids.size() + 1 <= _total - _freshTotal; }

    size_t draw(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(_rng); }

    // A link of addr's own, uniformly among all it holds: an address at its share churns itself.
    bool pickOwn(uint32_t addr, const std::function<bool(const Id&)>& checking, Id* victim) {
        auto f = _fresh.addrs.find(addr);
        auto k = _known.addrs.find(addr);
        size_t nf = f == _fresh.addrs.end() ? 0 : f->second.ids.size();
        size_t nk = k == _known.addrs.end() ? 0 : k->second.ids.size();
        if (nf + nk == 0) return false;
        for (int i = 0; i < kVictimTries; i++) {
            size_t at = draw(nf + nk);
            const Id& id = at < nf ? f->second.ids[at] : k->second.ids[at - nf];
            if (take(id, checking, victim)) return true;
        }
        for (size_t i = 0; i < nf + nk; i++) {
            const Id& id = i < nf ? f->second.ids[i] : k->second.ids[i - nf];
            if (take(id, checking, victim)) return true;
        }
        return false;
    }

    // From part, for a newcomer of addr: uniformly among the links of the addresses holding the most
    // there, addr counted with the newcomer (never the newcomer itself).
    bool pickFrom(Part& part, uint32_t addr, const std::function<bool(const Id&)>& checking, Id* victim) {
        if (part.ids.empty()) return false;
        auto o = part.addrs.find(addr);
        size_t mine = o == part.addrs.end() ? 0 : o->second.ids.size();
        size_t most = part.most;
        // With the newcomer addr holds mine + 1: the most alone when it holds the most already (its own
        // links are drawn), as many as the most (they are drawn with those of the addresses holding
        // it), or fewer (only those are).
        const std::vector<uint32_t>& top = part.byCount[most];
        size_t others = mine >= most ? 0 : top.size();
        size_t ownLinks = mine + 1 >= most ? mine : 0;
        size_t candidates = others * most + ownLinks;
        for (int i = 0; candidates > 0 && i < kVictimTries; i++) {
            size_t at = draw(candidates);
            const Id& id = at < others * most ? part.addrs[top[at / most]].ids[at % most]
                                              : o->second.ids[at - others * most];
            if (take(id, checking, victim)) return true;
        }
        // Each one drawn is being checked: any other of the part's links, from a random start.
        size_t n = part.ids.size(), start = draw(n);
        for (size_t i = 0; i < n; i++)
            if (take(part.ids[(start + i) % n], checking, victim)) return true;
        return false;
    }

    bool take(const Id& id, const std::function<bool(const Id&)>& checking, Id* victim) {
        if (checking && checking(id)) return false;
        if (victim) *victim = id;
        return true;
    }

    long long _total;
    long long _perAddress;
    long long _freshTotal;
    std::unordered_map<Id, Place> _places;
    std::unordered_map<uint32_t, long long> _perAddr;
    Part _fresh;
    Part _known;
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
