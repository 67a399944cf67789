#include "server/streamlimit.h"

#include <stdio.h>
#include <sys/wait.h>

#include <iterator>
#include <mutex>
#include <string>
#include <unordered_map>

#include "runtime/log.h"
#include "runtime/sem.h"
#include "server/qibrane.h"

namespace {

// Lines of one kind about one address (or about the total bounds) and those left out since.
struct Lines {
    long long lastLog = 0;
    int unlogged = 0;
};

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
// Only keys logged within the last window; older entries go as new ones come.
std::unordered_map<std::string, Lines>& _addressLines = *new std::unordered_map<std::string, Lines>();
Lines _refusedStrangers;
Lines _refusedInAll;

std::string keyOf(LineKind kind, const std::string& address) { return std::string(1, (char)kind) + address; }

// The line record of key, made now; records older than the window go first.
Lines& linesOf(const std::string& key, long long now, long long window) {
    auto it = _addressLines.find(key);
    if (it != _addressLines.end()) return it->second;
    for (auto i = _addressLines.begin(); i != _addressLines.end();)
        i = now - i->second.lastLog >= window ? _addressLines.erase(i) : std::next(i);
    return _addressLines[key];
}

// Whether a line may go out now for r; if not it is counted. more receives the count of those left
// out since the last line, as text ("" for none). Caller holds _limitLock.
bool mayLog(Lines& r, long long now, long long window, char* more, size_t moreLen, const char* what) {
    if (r.lastLog != 0 && now - r.lastLog < window) {
        r.unlogged++;
        return false;
    }
    more[0] = 0;
    if (r.unlogged > 0) snprintf(more, moreLen, " (%d more %s since the last such line)", r.unlogged, what);
    r.lastLog = now;
    r.unlogged = 0;
    return true;
}

// The bound a connection met.
enum Bound { kAddressBound, kStrangersBound, kInAllBound };

// Logs a refusal unless a line about the same bound (and, for an address's bound, the same address)
// was logged within the window. Caller holds _limitLock.
void logRefusal(const std::string& address, Bound bound) {
    long long now = qib_monotonic_ms();
    long long window = qibScaledMs(StreamChildLimit::kRefusalLogMs);
    Lines& r = bound == kAddressBound     ? linesOf(keyOf(kRefusedLine, address), now, window)
               : bound == kStrangersBound ? _refusedStrangers
                                          : _refusedInAll;
    char more[64];
    if (!mayLog(r, now, window, more, sizeof more, "refused")) return;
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
    long long now = qib_monotonic_ms();
    long long window = qibScaledMs(kRefusalLogMs);
    char more[64];
    if (mayLog(linesOf(keyOf(kTimedOutLine, address), now, window), now, window, more, sizeof more, "closed"))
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
    _refusedStrangers = Lines();
    _refusedInAll = Lines();
}
