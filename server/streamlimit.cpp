#include "server/streamlimit.h"

#include <arpa/inet.h>
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

#include "runtime/admission.h"
#include "runtime/linethrottle.h"
#include "runtime/log.h"
#include "runtime/sem.h"
#include "server/qibrane.h"

namespace {

// What an address's line is about; part of its key.
enum LineKind : char { kRefusedLine = 'r', kTimedOutLine = 't' };

struct Child {
    std::string address;
    // When it was started (monotonic ms).
    long long startedAt = 0;
    // Out of the strangers' count: proven, or ended to make room.
    bool proven = false;
    // Order of start, the oldest first to go.
    long long seq = 0;
    // The process, for ending it without the pid's reuse in the way; -1 when none could be had.
    int pidfd = -1;
};

std::mutex& _limitLock = *new std::mutex();
std::unordered_map<int, Child>& _children = *new std::unordered_map<int, Child>();
// Unproven children only, by pid, per address.
AdmissionPlaces<int>& _strangers = *new AdmissionPlaces<int>(
    StreamChildLimit::kMaxChildren, StreamChildLimit::kMaxPerAddress, StreamChildLimit::kMaxFreshChildren);
// Addresses a child proved its peer from.
ProvenAddresses& _provenFrom = *new ProvenAddresses();
std::atomic<bool (*)(const char*)> _knownPeers{nullptr};

// The table's key of an address: its IPv4 number, or a hash of its text for any other.
uint32_t addressKey(const std::string& address) {
    struct in_addr a;
    if (inet_pton(AF_INET, address.c_str(), &a) == 1) return a.s_addr;
    return (uint32_t)std::hash<std::string>()(address);
}
long long _nextSeq = 0;
// Lines about one address (keyed by kind and address), and about the two total bounds.
LineThrottle& _addressLines = *new LineThrottle();
LineThrottle& _totalLines = *new LineThrottle();

std::string keyOf(LineKind kind, const std::string& address) { return std::string(1, (char)kind) + address; }

// Whether a line about key may go out now; more receives the count of those left out since the last
// one, as text ("" for none). Caller holds _limitLock.
bool mayLog(LineThrottle& t, const std::string& key, char* more, size_t moreLen, const char* what) {
    int held = 0;
    if (!t.admit(key, qib_monotonic_ms(), qibScaledMs(StreamChildLimit::kRefusalLogMs), &held)) return false;
    more[0] = 0;
    if (held > 0) snprintf(more, moreLen, " (%d more %s since the last such line)", held, what);
    return true;
}

// The bound a connection met.
enum Bound { kAddressBound, kStrangersBound, kInAllBound };

// Logs a refusal unless a line about the same bound (and, for an address's bound, the same address)
// was logged within the window. Caller holds _limitLock.
void logRefusal(const std::string& address, Bound bound) {
    char more[64];
    bool ok = bound == kAddressBound
                  ? mayLog(_addressLines, keyOf(kRefusedLine, address), more, sizeof more, "refused")
                  : mayLog(_totalLines, bound == kStrangersBound ? "strangers" : "in all", more, sizeof more,
                           "refused");
    if (!ok) return;
    if (bound == kAddressBound)
        log(0, "File-transfer connection from %s refused: %d children already serve that address%s",
            address.c_str(), (int)_strangers.share(false), more);
    else
        log(0, "File-transfer connection from %s refused: %d file-transfer children already run%s",
            address.c_str(),
            bound == kStrangersBound ? (int)_strangers.held() : (int)StreamChildLimit::kMaxChildrenInAll,
            more);
}

// Caller holds _limitLock.
void leaveUnproven(int pid, Child& c) {
    if (c.proven) return;
    c.proven = true;
    _strangers.release(pid);
}

void closePidfd(Child& c) {
    if (c.pidfd >= 0) close(c.pidfd);
    c.pidfd = -1;
}

}  // namespace

void StreamChildLimit::setKnownPeers(bool (*known)(const char*)) { _knownPeers.store(known); }

bool StreamChildLimit::knownAddress(const char* address) {
    std::string a = address ? address : "";
    bool (*known)(const char*) = _knownPeers.load();
    // Asked before the table's lock: the query takes locks of its own.
    if (known && known(a.c_str())) return true;
    std::lock_guard<std::mutex> g(_limitLock);
    return _provenFrom.known(addressKey(a), qib_monotonic_ms());
}

int StreamChildLimit::start(const char* address, const std::function<int()>& startChild,
                            const EndChild& endChild) {
    std::string a = address ? address : "";
    bool known = knownAddress(a.c_str());
    uint32_t key = addressKey(a);
    std::lock_guard<std::mutex> g(_limitLock);
    if ((int)_children.size() >= kMaxChildrenInAll) {
        logRefusal(a, kInAllBound);
        return kRefused;
    }
    long long now = qib_monotonic_ms();
    for (;;) {
        int pid = 0;
        // A child's youth protects it no more than anything its peer does.
        AdmissionPlaces<int>::Verdict v = _strangers.admit(key, known, nullptr, &pid);
        if (v == AdmissionPlaces<int>::kAdmit) break;
        auto victim = v == AdmissionPlaces<int>::kTakeVictim ? _children.find(pid) : _children.end();
        if (victim == _children.end()) {
            if (v == AdmissionPlaces<int>::kTakeVictim) {
                // Listed but not a child: cannot be, yet it must not hold a place.
                _strangers.release(pid);
                continue;
            }
            logRefusal(a, _strangers.held(key) >= _strangers.share(known) ? kAddressBound : kStrangersBound);
            return kRefused;
        }
        long long full = _strangers.held();
        // Counted free at once; its end is seen when it is reaped.
        if (endChild) endChild(victim->first, victim->second.pidfd);
        std::string big = victim->second.address;
        leaveUnproven(victim->first, victim->second);
        closePidfd(victim->second);
        char more[64];
        if (mayLog(_totalLines, "ended", more, sizeof more, "ended"))
            log(0,
                "File-transfer connection from %s ended to make room for one from %s: %d strangers' children "
                "already run%s",
                big.c_str(), a.c_str(), (int)full, more);
    }
    int pid = startChild();
    if (pid > 0) {
        Child& c = _children[pid];
        c.address = a;
        c.startedAt = now;
        c.seq = _nextSeq++;
        // Before anything reaps it: the child cannot be gone and its pid reused this soon.
        c.pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
        _strangers.add(pid, key, known);
    }
    return pid;
}

void StreamChildLimit::killChild(int, int pidfd) {
    // Never by pid: the child may have been reaped and its pid reused. Without a descriptor (an old
    // kernel) the child runs on until its own time-out, still within the bound of all children.
    if (pidfd >= 0) syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
}

void StreamChildLimit::childProven(int pid) {
    std::lock_guard<std::mutex> g(_limitLock);
    auto it = _children.find(pid);
    if (it == _children.end()) return;
    if (!it->second.proven) _provenFrom.proven(addressKey(it->second.address), qib_monotonic_ms());
    leaveUnproven(pid, it->second);
    // Only strangers are ever ended.
    closePidfd(it->second);
}

void StreamChildLimit::childEnded(int pid, int status) {
    std::lock_guard<std::mutex> g(_limitLock);
    auto it = _children.find(pid);
    if (it == _children.end()) return;
    bool timedOut = !it->second.proven && WIFEXITED(status) && WEXITSTATUS(status) == kUnprovenExit;
    std::string address = it->second.address;
    leaveUnproven(pid, it->second);
    closePidfd(it->second);
    _children.erase(it);
    if (!timedOut) return;
    char more[64];
    if (mayLog(_addressLines, keyOf(kTimedOutLine, address), more, sizeof more, "closed"))
        log(0, "File-transfer connection from %s closed: its peer proved no identity within %d s%s",
            address.c_str(), kProofMs / 1000, more);
}

int StreamChildLimit::count(const char* address) {
    std::lock_guard<std::mutex> g(_limitLock);
    return (int)(address ? _strangers.held(addressKey(address)) : _strangers.held());
}

int StreamChildLimit::countInAll() {
    std::lock_guard<std::mutex> g(_limitLock);
    return (int)_children.size();
}

void StreamChildLimit::reset() {
    std::lock_guard<std::mutex> g(_limitLock);
    for (auto& kv : _children) closePidfd(kv.second);
    _children.clear();
    _strangers.clear();
    _provenFrom = ProvenAddresses();
    _addressLines.clear();
    _totalLines.clear();
}
