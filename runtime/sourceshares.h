// The accounting of one shared pool (queued requests, links, bytes, children, streams, log lines): a
// total, and a share per source (an address, or a user once proven). A source at its share is turned
// away. When the total is full, room is made by taking from the source holding the most, never by
// turning away a source holding less than it: so a flood spread over many sources, or one source at
// its share, cannot keep everyone else out. What "taking" means (ending the oldest link, dropping a
// queued request) is the pool's; this type only says whom.
#ifndef QIB_RUNTIME_SOURCESHARES_H
#define QIB_RUNTIME_SOURCESHARES_H

#include <cstddef>
#include <map>

// Not thread-safe: REQUIRES external synchronization (the pool's own lock).
template <class Key>
class SourceShares {
public:
    enum Verdict {
        // It fits: the caller takes it and calls add.
        kAdmit,
        // The source is at its share, or the total is full and no one holds more than the source
        // would: the newcomer is turned away.
        kRefuse,
        // The total is full and *victim holds the most: the caller releases something of *victim's
        // and asks again.
        kTakeFromVictim,
    };

    SourceShares(long long total, long long perSource) : _totalCap(total), _shareCap(perSource) {}
    SourceShares(const SourceShares&) = delete;
    SourceShares& operator=(const SourceShares&) = delete;

    // Whether amount more for source fits. On kTakeFromVictim, *victim (if given) is the source
    // holding the most, which is never source itself.
    Verdict admit(const Key& source, long long amount, Key* victim = nullptr) const {
        long long mine = held(source);
        if (mine + amount > _shareCap) return kRefuse;
        if (_held + amount <= _totalCap) return kAdmit;
        const Key* big = biggest();
        // Take from the biggest only where that leaves the newcomer holding no more than it did.
        if (big == nullptr || *big == source || _per.at(*big) <= mine + amount) return kRefuse;
        if (victim) *victim = *big;
        return kTakeFromVictim;
    }
    // As admit, but where many sources hold little each (one link per address of a wide flood), a
    // newcomer that would hold as much as the biggest holders also takes from one of them: the one
    // older(a, b) puts first, so that the newest holder, the newcomer's like, is taken last.
    template <class Older>
    Verdict admitTakingTies(const Key& source, long long amount, Key* victim, Older older) const {
        long long mine = held(source);
        if (mine + amount > _shareCap) return kRefuse;
        if (_held + amount <= _totalCap) return kAdmit;
        const Key* big = biggest();
        if (big == nullptr) return kRefuse;
        long long most = _per.at(*big);
        if (mine + amount > most) return kRefuse;
        const Key* pick = nullptr;
        for (const auto& kv : _per)
            if (kv.second == most && !(kv.first == source) && (!pick || older(kv.first, *pick))) pick = &kv.first;
        if (pick == nullptr) return kRefuse;
        if (victim) *victim = *pick;
        return kTakeFromVictim;
    }
    void add(const Key& source, long long amount) {
        if (amount <= 0) return;
        _per[source] += amount;
        _held += amount;
    }
    // Gives back amount of source's (never more than it holds).
    void release(const Key& source, long long amount) {
        auto it = _per.find(source);
        if (it == _per.end() || amount <= 0) return;
        if (amount > it->second) amount = it->second;
        it->second -= amount;
        _held -= amount;
        if (it->second == 0) _per.erase(it);
    }
    long long held(const Key& source) const {
        auto it = _per.find(source);
        return it == _per.end() ? 0 : it->second;
    }
    long long held() const { return _held; }
    long long total() const { return _totalCap; }
    // A total that follows what it bounds (the descriptors a process may open, say); what is held
    // already stays held.
    void setTotal(long long total) { _totalCap = total; }
    // The same for the share of each source.
    void setShare(long long perSource) { _shareCap = perSource; }
    long long share() const { return _shareCap; }
    size_t sources() const { return _per.size(); }
    // The source holding the most (the first of equals in key order), or NULL when none holds any.
    const Key* biggest() const {
        const Key* best = nullptr;
        long long most = 0;
        for (const auto& kv : _per) {
            if (kv.second > most) {
                most = kv.second;
                best = &kv.first;
            }
        }
        return best;
    }
    void clear() {
        _per.clear();
        _held = 0;
    }

private:
    long long _totalCap;
    long long _shareCap;
    long long _held = 0;
    std::map<Key, long long> _per;
};

#endif
