#include "server/loginlimit.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "directory/principal.h"
#include "runtime/log.h"
#include "runtime/sem.h"
#include "runtime/unix_creds.h"
#include "server/qibrane.h"

namespace {

// Failures that followed each other within the window; lockedUntil is 0 when not locked out.
struct Failures {
    int count = 0;
    long long last = 0;
    long long lockedUntil = 0;
};

// Peers choose addresses and names: the tables stay bounded, dropping stale entries first.
enum { kMaxEntries = 10000, kMaxNameKey = 256 };

std::mutex& _limitLock = *new std::mutex();
std::unordered_map<std::string, Failures>& _byAddress = *new std::unordered_map<std::string, Failures>();
std::unordered_map<std::string, Failures>& _byName = *new std::unordered_map<std::string, Failures>();
// When the next check of a delayed name may run, for callers that wait without a thread: each one
// books the slot after the last, so a name is checked no faster than its delay allows, however many
// links ask at once.
std::unordered_map<std::string, long long>& _nameSlots = *new std::unordered_map<std::string, long long>();
// Checks under way, by name (those of every Check: a caller holding its thread waits in the credential
// layer all the same); an entry goes with its last check.
std::unordered_map<std::string, int>& _checking = *new std::unordered_map<std::string, int>();
// Checks admitted and not yet recorded, by address; an entry goes when its count drops to 0, so the
// table holds no more entries than checks running.
std::unordered_map<std::string, int>& _pending = *new std::unordered_map<std::string, int>();

thread_local const RequestPeer* _requestPeer = nullptr;

std::string addressKey(const char* address) { return address && *address ? address : "local"; }

std::string nameKey(const char* user) {
    std::string s = user ? user : "";
    if (s.size() > kMaxNameKey) s.resize(kMaxNameKey);
    return s;
}

bool stale(const Failures& f, long long now, long long window) {
    return f.lockedUntil <= now && now - f.last > window;
}

// The entry of key, made when there is room; NULL when the table is full of live entries.
Failures* entryOf(std::unordered_map<std::string, Failures>& table, const std::string& key, long long now,
                  long long window) {
    auto it = table.find(key);
    if (it != table.end()) return &it->second;
    if (table.size() >= kMaxEntries) {
        for (auto i = table.begin(); i != table.end();) {
            if (stale(i->second, now, window))
                i = table.erase(i);
            else
                ++i;
        }
        if (table.size() >= kMaxEntries) return nullptr;
    }
    return &table[key];
}

// Counts one failure, starting over when the previous one is older than the window.
void addFailure(Failures& f, long long now, long long window) {
    if (now - f.last > window) f.count = 0;
    f.count++;
    f.last = now;
}

// Ends one pending check of address. _limitLock held.
void endPending(const std::string& address) {
    auto it = _pending.find(address);
    if (it == _pending.end()) return;
    if (--it->second <= 0) _pending.erase(it);
}

}  // namespace

namespace {

// Whether address would be refused now. _limitLock held.
bool refusedNow(const std::string& a, long long now, long long window) {
    auto it = _byAddress.find(a);
    int failures = 0;
    if (it != _byAddress.end()) {
        if (it->second.lockedUntil > now) return true;
        if (it->second.lockedUntil == 0 && now - it->second.last <= window) failures = it->second.count;
    }
    auto pi = _pending.find(a);
    return failures + (pi == _pending.end() ? 0 : pi->second) >= LoginLimit::kAddressFailures;
}

// The delay before a check of name n. _limitLock held.
long long delayOf(const std::string& n, long long now, long long window) {
    auto ni = _byName.find(n);
    if (ni == _byName.end() || now - ni->second.last > window || ni->second.count <= LoginLimit::kNameFreeFailures)
        return 0;
    long long steps = ni->second.count - LoginLimit::kNameFreeFailures;
    long long delay = steps * qibScaledMs(LoginLimit::kNameDelayStepMs);
    long long most = qibScaledMs(LoginLimit::kNameDelayMaxMs);
    return delay > most ? most : delay;
}

// Books the next slot of name n, step after the slot booked before it (or after now): the ms until
// it, or -1 when the name's bookings reach kMaxLineMs ahead. _limitLock held.
long long bookSlot(const std::string& n, long long now, long long step) {
    if (_nameSlots.size() >= kMaxEntries) {
        for (auto i = _nameSlots.begin(); i != _nameSlots.end();) {
            if (i->second <= now)
                i = _nameSlots.erase(i);
            else
                ++i;
        }
        // Full of live bookings: the name waits its step as the first of its own.
        if (_nameSlots.size() >= kMaxEntries) return step;
    }
    auto found = _nameSlots.find(n);
    // The line is full: nothing is booked, the caller waits on its thread.
    if (found != _nameSlots.end() && found->second - now >= LoginLimit::kMaxLineMs) return -1;
    long long& last = _nameSlots[n];
    long long at = last > now ? last + step : now + step;
    last = at;
    return at - now;
}

// Whether a check of name n is under way. _limitLock held.
bool checking(const std::string& n) { return _checking.count(n) != 0; }

// The wait of a request that found its name's check under way. _limitLock held.
long long busyWait(const std::string& n, long long now, long long window) {
    long long step = delayOf(n, now, window);
    return bookSlot(n, now, step > LoginLimit::kNameBusyStepMs ? step : (long long)LoginLimit::kNameBusyStepMs);
}

// One check of name n under way ended. _limitLock held.
void endChecking(const std::string& n) {
    auto it = _checking.find(n);
    if (it == _checking.end()) return;
    if (--it->second <= 0) _checking.erase(it);
}

// admit, and for a caller waiting without a thread (holdBack) not while another check of the name is
// under way (*laterMs: when to come back); with count, one admitted counts as under way until
// endChecking.
bool admitChecked(const std::string& a, const std::string& n, bool wait, bool holdBack, bool count,
                  long long* laterMs) {
    long long window = qibScaledMs(LoginLimit::kWindowMs);
    long long delay = 0;
    {
        std::lock_guard<std::mutex> g(_limitLock);
        long long now = qib_monotonic_ms();
        auto it = _byAddress.find(a);
        if (it != _byAddress.end() && it->second.lockedUntil != 0 && it->second.lockedUntil <= now)
            _byAddress.erase(it);
        if (refusedNow(a, now, window)) return false;
        if (holdBack && checking(n)) {
            long long w = busyWait(n, now, window);
            // With the name's line full the check goes on and waits for the name on its thread.
            if (w > 0) {
                *laterMs = w;
                return false;
            }
        }
        _pending[a]++;
        if (wait) delay = delayOf(n, now, window);
        // Under way from the check itself on, not while its thread sleeps the delay: a sleeping
        // check holding the name would keep requests waiting without a thread out for nothing.
        if (count && delay <= 0) _checking[n]++;
    }
    if (delay > 0) {
        usleep((useconds_t)(delay * 1000));
        if (count) {
            std::lock_guard<std::mutex> g(_limitLock);
            _checking[n]++;
        }
    }
    return true;
}

}  // namespace

bool LoginLimit::admit(const char* address, const char* user, bool wait) {
    long long later = 0;
    return admitChecked(addressKey(address), nameKey(user), wait, false, false, &later);
}

namespace {

// nameDelayMs, with the wait for a check of the name under way only when busyToo.
long long waitBefore(const char* address, const char* user, bool delayWaited, bool busyToo) {
    std::string a = addressKey(address);
    long long window = qibScaledMs(LoginLimit::kWindowMs);
    std::lock_guard<std::mutex> g(_limitLock);
    long long now = qib_monotonic_ms();
    if (refusedNow(a, now, window)) return 0;
    std::string n = nameKey(user);
    if (!delayWaited) {
        long long delay = delayOf(n, now, window);
        if (delay > 0) return bookSlot(n, now, delay);
    }
    return busyToo && checking(n) ? busyWait(n, now, window) : 0;
}

}  // namespace

long long LoginLimit::nameDelayMs(const char* address, const char* user, bool delayWaited) {
    return waitBefore(address, user, delayWaited, true);
}

long long LoginLimit::beforeCheck(const char* address, const char* user, int waits, bool* delayWaited,
                                  bool* holdBack) {
    // A principal's authentication string is checked by signature, not by the credential layer,
    // and every such login has the one name "*": it waits for the name's delay only.
    bool bySignature = user && strcmp(user, "*") == 0;
    *holdBack = !bySignature && waits < kMaxHoldBacks;
    *delayWaited = waits > 0;
    if (waits > 0 && !*holdBack) return 0;
    long long later = waitBefore(address, user, waits > 0, *holdBack);
    if (later < 0) {
        // The name's line is full: the check waits the delay (on the first run) on its thread.
        *holdBack = false;
        return 0;
    }
    if (later > 0) return later;
    *delayWaited = true;
    return 0;
}

void LoginLimit::record(const char* address, const char* user, bool ok) {
    std::string a = addressKey(address);
    std::string n = nameKey(user);
    long long window = qibScaledMs(kWindowMs);
    std::lock_guard<std::mutex> g(_limitLock);
    endPending(a);
    if (ok) {
        _byAddress.erase(a);
        _byName.erase(n);
        return;
    }
    long long now = qib_monotonic_ms();
    if (Failures* f = entryOf(_byName, n, now, window)) addFailure(*f, now, window);
    Failures* f = entryOf(_byAddress, a, now, window);
    if (!f) return;
    addFailure(*f, now, window);
    if (f->count >= kAddressFailures && f->lockedUntil <= now) {
        int lockout = qibScaledMs(kLockoutMs);
        f->lockedUntil = now + lockout;
        log(0, "Login: %d failed password checks from %s: its checks are refused for %d s", f->count,
            a.c_str(), (lockout + 999) / 1000);
    }
}

void LoginLimit::release(const char* address) {
    std::string a = addressKey(address);
    std::lock_guard<std::mutex> g(_limitLock);
    endPending(a);
}

void LoginLimit::reset() {
    std::lock_guard<std::mutex> g(_limitLock);
    _byAddress.clear();
    _byName.clear();
    _pending.clear();
    _nameSlots.clear();
    _checking.clear();
}

LoginLimit::Check::Check(const char* address, const char* user, bool delayWaited)
    : Check(address, user, delayWaited, delayWaited) {}

LoginLimit::Check::Check(const char* address, const char* user, bool delayWaited, bool holdBack)
    : _address(addressKey(address)), _user(user ? user : ""), _admitted(false) {
    _admitted = admitChecked(_address, nameKey(_user.c_str()), !delayWaited, holdBack, true, &_laterMs);
    _claimed = _admitted;
    s_verify_login_forget();
}

LoginLimit::Check::~Check() {
    if (_admitted && !_recorded) release(_address.c_str());
    unclaim();
}

void LoginLimit::Check::unclaim() {
    if (!_claimed) return;
    _claimed = false;
    std::lock_guard<std::mutex> g(_limitLock);
    endChecking(nameKey(_user.c_str()));
}

void LoginLimit::Check::record(bool ok) {
    if (!_admitted || _recorded) return;
    _recorded = true;
    // The host could not check the password (out of descriptors, say): no guess was made.
    if (!ok && s_verify_login_unchecked()) {
        _unchecked = true;
        log(0, "Login: the password of %s could not be checked: not counted as a failure", _user.c_str());
        release(_address.c_str());
    } else {
        LoginLimit::record(_address.c_str(), _user.c_str(), ok);
    }
    // The name is free once its result counts: the next check of it meets the failure.
    unclaim();
}

bool LoginLimit::checkAdmin(const char* address, const char* service, const char* user, const char* password,
                            int waits, long long* laterMs) {
    bool delayWaited = true, holdBack = true;
    if ((*laterMs = beforeCheck(address, user, waits, &delayWaited, &holdBack)) > 0) return false;
    Check check(address, user, delayWaited, holdBack);
    if ((*laterMs = check.laterMs()) > 0 || !check.admitted()) return false;
    bool ok = s_verify_admin_user(service, user, password);
    check.record(ok);
    return ok;
}

char** LoginLimit::checkLogin(const char* address, const char* service, const char* user, const char* domain,
                              const char* password) {
    Check check(address, user);
    if (!check.admitted()) return nullptr;
    char** groups = s_verify_login(service, user, domain, password);
    check.record(groups != nullptr);
    return groups;
}

RequestPeer::RequestPeer(const char* address, bool fromServer, const Principal* requester)
    : _key(address ? address : ""), _byUser(fromServer && !requester), _saved(_requestPeer) {
    if (fromServer && requester) {
        char login[256];
        if (requester->getLoginUser(login, sizeof login) == 0 && login[0]) {
            _key = std::string("requester ") + login;
        } else {
            // Never the raw name: it may hold password items.
            char* name = requester->redactedName();
            _key = std::string("requester ") + (name ? name : "");
            free(name);
        }
        _key += std::string(" of ") + (requester->domain ? requester->domain : "");
    } else if (_byUser) {
        _key += " for ";
    }
    _requestPeer = this;
}

RequestPeer::~RequestPeer() { _requestPeer = _saved; }

std::string RequestPeer::current(const char* user) {
    if (!_requestPeer) return "";
    return _requestPeer->_byUser ? _requestPeer->_key + nameKey(user) : _requestPeer->_key;
}
