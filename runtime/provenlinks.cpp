#include "runtime/provenlinks.h"

#include <sys/resource.h>

#include "runtime/coms.h"
#include "runtime/log.h"

long long ProvenLinks::totalFor(long long descriptorLimit) {
    long long n = descriptorLimit > 0 ? descriptorLimit / 2 : (long long)kMaxTotal;
    if (n < kMinTotal) n = kMinTotal;
    if (n > kMaxTotal) n = kMaxTotal;
    return n;
}

ProvenLinks& ProvenLinks::instance() {
    // Never destroyed: links are cleaned up on the coms thread until the process ends.
    static ProvenLinks* links = new ProvenLinks();
    return *links;
}

void (*ProvenLinks::_victimTakenForTests)(Connection* victim) = nullptr;

ProvenLinks::ProvenLinks() : _shares(kMaxTotal, shareOf(kMaxTotal)) {}

void ProvenLinks::refreshTotal(long long now) {
    long long total = _fixedTotal;
    if (total <= 0) {
        // The descriptor limit may be changed while the process runs.
        if (_totalReadAt != 0 && now - _totalReadAt < 1000) return;
        _totalReadAt = now;
        struct rlimit rl;
        long long limit = 0;
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) limit = (long long)rl.rlim_cur;
        total = totalFor(limit);
    }
    _shares.setTotal(total);
    _shares.setShare(shareOf(total));
}

bool ProvenLinks::admit(Connection* c, const std::string& source, const std::string& shown) {
    Connection* victim = nullptr;
    // What to log, written once the lock is let go.
    std::string victimShown;
    long long victimHeld = 0, open = 0, sourceHeld = 0;
    int heldBack = 0;
    bool takenLine = false, refusedLine = false, ok = true;
    {
        CriticalSection s(_lock);
        if (c->_provenSeq != 0) return true;
        // Marked before the state is read, as cleanup marks the state before it reads this: either
        // the cleanup sees the mark and releases, or this sees the cleanup and counts nothing.
        c->_provenMarked = true;
        if (c->linkState() == Connection::LinkState::Closed) {
            c->_provenMarked = false;
            return true;
        }
        long long now = qib_monotonic_ms();
        refreshTotal(now);
        std::string big;
        SourceShares<std::string>::Verdict v = _shares.admit(source, 1, &big);
        if (v == SourceShares<std::string>::kTakeFromVictim) {
            auto holder = _holders.find(big);
            victim = holder->second.links.begin()->second;
            holder->second.links.erase(holder->second.links.begin());
            victimShown = holder->second.shown;
            if (holder->second.links.empty()) _holders.erase(holder);
            // Held before it leaves the count: a clean-up that no longer sees the mark does not wait
            // for this lock, and may go on to delete the link at once.
            victim->addLock();
            victim->_provenSeq = 0;
            victim->_provenMarked = false;
            if (_victimTakenForTests) _victimTakenForTests(victim);
            _shares.release(big, 1);
            victimHeld = _shares.held(big);
            takenLine = _lines.admit("*", now, kLineWindowMs, &heldBack);
            v = SourceShares<std::string>::kAdmit;
        }
        if (v == SourceShares<std::string>::kAdmit) {
            _shares.add(source, 1);
            c->_provenSeq = ++_counted;
            c->_provenSource = source;
            Holder& mine = _holders[source];
            mine.shown = shown;
            mine.links[c->_provenSeq] = c;
        } else {
            c->_provenMarked = false;
            ok = false;
            // One key for all: sources a domain's certificates name may be many.
            refusedLine = _lines.admit("refused", now, kLineWindowMs, &heldBack);
        }
        open = _shares.held();
        sourceHeld = _shares.held(source);
    }
    if (victim) {
        victim->shed();
        victim->removeLock();
    }
    // Said whatever the newcomer's address has made the daemon log: once a window is the bound.
    PeerLogScope unthrottled(nullptr);
    char more[64] = "";
    if (heldBack > 0) snprintf(more, sizeof more, " (%d more since the last such line)", heldBack);
    if (takenLine)
        log(0,
            "%lld links that logged in are open, their total: the oldest link of %s (%lld left) is ended to "
            "make room for one of %s%s",
            open, victimShown.c_str(), victimHeld, shown.c_str(), more);
    if (refusedLine)
        log(0, "%s holds %lld of the %lld links that logged in, its share or the most; another one is refused%s",
            shown.c_str(), sourceHeld, open, more);
    return ok;
}

void ProvenLinks::release(Connection* c) {
    if (!c->_provenMarked.load()) return;
    CriticalSection s(_lock);
    c->_provenMarked = false;
    if (c->_provenSeq == 0) return;
    auto it = _holders.find(c->_provenSource);
    if (it != _holders.end() && it->second.links.erase(c->_provenSeq) > 0) {
        _shares.release(it->first, 1);
        if (it->second.links.empty()) _holders.erase(it);
    }
    c->_provenSeq = 0;
}

long long ProvenLinks::held() {
    CriticalSection s(_lock);
    return _shares.held();
}

long long ProvenLinks::held(const std::string& source) {
    CriticalSection s(_lock);
    return _shares.held(source);
}

long long ProvenLinks::total() {
    CriticalSection s(_lock);
    refreshTotal(qib_monotonic_ms());
    return _shares.total();
}

void ProvenLinks::setTotalForTests(long long total) {
    CriticalSection s(_lock);
    _fixedTotal = total;
    _totalReadAt = 0;
    refreshTotal(qib_monotonic_ms());
}
