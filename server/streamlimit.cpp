#include "server/streamlimit.h"

#include <stdio.h>
#include <sys/wait.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "runtime/linethrottle.h"
#include "runtime/log.h"
#include "runtime/sem.h"
#include "server/qibrane.h"

namespace {

// What an address's line is about; part of its key.
enum LineKind : char { kRefusedLine = 'r', kTimedOutLine = 't' };

struct Child {
    std::string address;
    bool proven = false;
};

std::mutex& _limitLock = *new std::mutex();
std::unordered_map<int, Child>& _children = *new std::unordered_map<int, Child>();
// Unproven children only.
std::unordered_map<std::string, int>& _perAddress = *new std::unordered_map<std::string, int>();
int _unproven = 0;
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
    _unproven--;
    auto at = _perAddress.find(c.address);
    if (at != _perAddress.end() && --at->second <= 0) _perAddress.erase(at);
}

}  // namespace

int StreamChildLimit::start(const char* address, const std::function<int()>& startChild) {
    std::string a = address ? address : "";
    std::lock_guard<std::mutex> g(_limitLock);
    auto it = _perAddress.find(a);
    int here = it == _perAddress.end() ? 0 : it->second;
    if (here >= kMaxPerAddress || _unproven >= kMaxChildren || (int)_children.size() >= kMaxChildrenInAll) {
        logRefusal(a, here >= kMaxPerAddress   ? kAddressBound
                      : _unproven >= kMaxChildren ? kStrangersBound
                                                  : kInAllBound);
        return kRefused;
    }
    int pid = startChild();
    if (pid > 0) {
        _children[pid].address = a;
        _perAddress[a]++;
        _unproven++;
    }
    return pid;
}

void StreamChildLimit::childProven(int pid) {
    std::lock_guard<std::mutex> g(_limitLock);
    auto it = _children.find(pid);
    if (it != _children.end()) leaveUnproven(it->second);
}

void StreamChildLimit::childEnded(int pid, int status) {
    std::lock_guard<std::mutex> g(_limitLock);
    auto it = _children.find(pid);
    if (it == _children.end()) return;
    bool timedOut = !it->second.proven && WIFEXITED(status) && WEXITSTATUS(status) == kUnprovenExit;
    std::string address = it->second.address;
    leaveUnproven(it->second);
    _children.erase(it);
    if (!timedOut) return;
    char more[64];
    if (mayLog(_addressLines, keyOf(kTimedOutLine, address), more, sizeof more, "closed"))
        log(0, "File-transfer connection from %s closed: its peer proved no identity within %d s%s", address.c_str(),
            kProofMs / 1000, more);
}

int StreamChildLimit::count(const char* address) {
    std::lock_guard<std::mutex> g(_limitLock);
    if (!address) return _unproven;
    auto it = _perAddress.find(address);
    return it == _perAddress.end() ? 0 : it->second;
}

int StreamChildLimit::countInAll() {
    std::lock_guard<std::mutex> g(_limitLock);
    return (int)_children.size();
}

void StreamChildLimit::reset() {
    std::lock_guard<std::mutex> g(_limitLock);
    _children.clear();
    _perAddress.clear();
    _unproven = 0;
    _addressLines.clear();
    _totalLines.clear();
}
