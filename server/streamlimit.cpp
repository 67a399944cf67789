#include "server/streamlimit.h"

#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "runtime/linethrottle.h"
#include "runtime/log.h"
#include "runtime/sem.h"
#include "runtime/sourceshares.h"
#include "server/qibrane.h"

namespace {

// What an address's line is about; part of its key.
enum LineKind : char { kRefusedLine = 'r', kTimedOutLine = 't' };

struct Child {
    std::string address;
    // Out of the strangers' count: proven, or ended to make room.
    bool proven = false;
    // Order of start, the oldest first to go.
    long long seq = 0;
    // The process, for ending it without the pid's reuse in the way; -1 when none could be had.
    int pidfd = -1;
};

std::mutex& _limitLock = *new std::mutex();
std::unordered_map<int, Child>& _children = *new std::unordered_map<int, Child>();
// Unproven children only, per address.
SourceShares<std::string>& _strangers =
    *new SourceShares<std::string>(StreamChildLimit::kMaxChildren, StreamChildLimit::kMaxPerAddress);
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
    bool ok = bound == kAddressBound ? mayLog(_addressLines, keyOf(kRefusedLine, address), more, sizeof more, "refused")
                                     : mayLog(_totalLines, bound == kStrangersBound ? "strangers" : "in all", more,
                                              sizeof more, "refused");
    if (!ok) return;
    if (bound == kAddressBound)
        log(0, "File-transfer connection from %s refused: %d children already serve that address%s",
            address.c_str(), (int)StreamChildLimit::kMaxPerAddress, more);
    else
        log(0, "File-transfer connection from %s refused: %d file-transfer children already run%s",
            address.c_str(),
            bound == kStrangersBound ? (int)StreamChildLimit::kMaxChildren : (int)StreamChildLimit::kMaxChildrenInAll,
            more);
}

// Caller holds _limitLock.
void leaveUnproven(Child& c) {
    if (c.proven) return;
    c.proven = true;
    _strangers.release(c.address, 1);
}

void closePidfd(Child& c) {
    if (c.pidfd >= 0) close(c.pidfd);
    c.pidfd = -1;
}

// The oldest stranger's child of address, or NULL. Caller holds _limitLock.
std::pair<const int, Child>* oldestStranger(const std::string& address) {
    std::pair<const int, Child>* best = nullptr;
    for (auto& kv : _children)
        if (!kv.second.proven && kv.second.address == address && (!best || kv.second.seq < best->second.seq))
            best = &kv;
    return best;
}

}  // namespace

int StreamChildLimit::start(const char* address, const std::function<int()>& startChild, const EndChild& endChild) {
    std::string a = address ? address : "";
    std::lock_guard<std::mutex> g(_limitLock);
    if ((int)_children.size() >= kMaxChildrenInAll) {
        logRefusal(a, kInAllBound);
        return kRefused;
    }
    for (;;) {
        std::string big;
        SourceShares<std::string>::Verdict v = _strangers.admit(a, 1, &big);
        if (v == SourceShares<std::string>::kAdmit) break;
        auto* victim = v == SourceShares<std::string>::kTakeFromVictim ? oldestStranger(big) : nullptr;
        if (!victim) {
            logRefusal(a, _strangers.held(a) >= kMaxPerAddress ? kAddressBound : kStrangersBound);
            return kRefused;
        }
        // Counted free at once; its end is seen when it is reaped.
        if (endChild) endChild(victim->first, victim->second.pidfd);
        leaveUnproven(victim->second);
        closePidfd(victim->second);
        char more[64];
        if (mayLog(_totalLines, "ended", more, sizeof more, "ended"))
            log(0,
                "File-transfer connection from %s ended to make room for one from %s: %d strangers' children "
                "already run%s",
                big.c_str(), a.c_str(), (int)kMaxChildren, more);
    }
    int pid = startChild();
    if (pid > 0) {
        Child& c = _children[pid];
        c.address = a;
        c.seq = _nextSeq++;
        // Before anything reaps it: the child cannot be gone and its pid reused this soon.
        c.pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
        _strangers.add(a, 1);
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
    leaveUnproven(it->second);
    // Only strangers are ever ended.
    closePidfd(it->second);
}

void StreamChildLimit::childEnded(int pid, int status) {
    std::lock_guard<std::mutex> g(_limitLock);
    auto it = _children.find(pid);
    if (it == _children.end()) return;
    bool timedOut = !it->second.proven && WIFEXITED(status) && WEXITSTATUS(status) == kUnprovenExit;
    std::string address = it->second.address;
    leaveUnproven(it->second);
    closePidfd(it->second);
    _children.erase(it);
    if (!timedOut) return;
    char more[64];
    if (mayLog(_addressLines, keyOf(kTimedOutLine, address), more, sizeof more, "closed"))
        log(0, "File-transfer connection from %s closed: its peer proved no identity within %d s%s", address.c_str(),
            kProofMs / 1000, more);
}

int StreamChildLimit::count(const char* address) {
    std::lock_guard<std::mutex> g(_limitLock);
    return (int)(address ? _strangers.held(address) : _strangers.held());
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
    _addressLines.clear();
    _totalLines.clear();
}
