/*
 * Hands out stream places and takes them back, with the counts guarded by one mutex. A take first
 * refreshes the total, then checks the link's bound, then asks the user shares, which may cost
 * another user his oldest place. That place leaves the shares and the age list at once, but still
 * counts on its link until its stream calls give.
 */
#include "server/streamplaces.h"

#include <sys/resource.h>

#include "runtime/sem.h"

void StreamPlaces::refreshTotal() {
    if (_descriptorsPer <= 0) return;
    long long now = qib_monotonic_ms();
    // The descriptor limit may be changed while the process runs.
    if (_totalReadAt != 0 && now - _totalReadAt < 1000) return;
    _totalReadAt = now;
    // With _all 100, 8 descriptors per place and a soft limit of 512, 512 / 8 = 64 becomes the
    // total; an unlimited or unreadable limit leaves 100.
    long long total = _all;
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && (long long)rl.rlim_cur / _descriptorsPer < total)
        total = (long long)rl.rlim_cur / _descriptorsPer;
    if (total < _perLink) total = _perLink;
    _shares.setTotal(total);
}

StreamPlaces::Place* StreamPlaces::take(const void* link, const std::string& user, Place** victim) {
    if (victim) *victim = nullptr;
    std::lock_guard<std::mutex> g(_m);
    refreshTotal();
    auto l = _byLink.find(link);
    // Checked before the shares, so a stream its own link must refuse never costs another user a
    // place.
    if (l != _byLink.end() && l->second >= _perLink) return nullptr;
    std::string big;
    SourceShares<std::string>::Verdict v = _shares.admit(user, 1, &big);
    if (v == SourceShares<std::string>::kRefuse) return nullptr;
    if (v == SourceShares<std::string>::kTakeFromVictim) {
        Place* old = nullptr;
        for (auto it = _order.begin(); it != _order.end(); ++it) {
            if ((*it)->_user == big) {
                old = *it;
                _order.erase(it);
                break;
            }
        }
        if (!old) return nullptr;
        // Set under _m, where give reads it, so the share is released here and not a second time
        // there.
        old->_taken = true;
        _shares.release(big, 1);
        if (victim) *victim = old;
    }
    Place* p = new Place();
    p->_link = link;
    p->_user = user;
    _byLink[link]++;
    _shares.add(user, 1);
    _order.push_back(p);
    return p;
}

void StreamPlaces::give(Place* p) {
    if (!p) return;
    {
        std::lock_guard<std::mutex> g(_m);
        auto l = _byLink.find(p->_link);
        // Dropping the entry at zero keeps ended links out of the map.
        if (l != _byLink.end() && --l->second <= 0) _byLink.erase(l);
        if (!p->_taken.load()) {
            _shares.release(p->_user, 1);
            for (auto it = _order.begin(); it != _order.end(); ++it) {
                if (*it == p) {
                    _order.erase(it);
                    break;
                }
            }
        }
    }
    delete p;
}

int StreamPlaces::onLink(const void* link) const {
    std::lock_guard<std::mutex> g(_m);
    auto l = _byLink.find(link);
    return l == _byLink.end() ? 0 : l->second;
}

int StreamPlaces::ofUser(const std::string& user) const {
    std::lock_guard<std::mutex> g(_m);
    return (int)_shares.held(user);
}

int StreamPlaces::inAll() const {
    std::lock_guard<std::mutex> g(_m);
    return (int)_shares.held();
}
