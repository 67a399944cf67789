#include "server/streamlimit.h"

#include <stdio.h>

#include <iterator>
#include <mutex>
#include <string>
#include <unordered_map>

#include "runtime/log.h"
#include "runtime/sem.h"
#include "server/qibrane.h"

namespace {

// Refused connections since the last line logged about them.
struct Refusals {
    long long lastLog = 0;
    int unlogged = 0;
};

std::mutex& _limitLock = *new std::mutex();
std::unordered_map<int, std::string>& _children = *new std::unordered_map<int, std::string>();
std::unordered_map<std::string, int>& _perAddress = *new std::unordered_map<std::string, int>();
// Only addresses refused within the last window; older entries go as new ones come.
std::unordered_map<std::string, Refusals>& _refusedAddresses =
    *new std::unordered_map<std::string, Refusals>();
Refusals _refusedInAll;

// The refusal record of address, made now; records older than the window go first.
Refusals& refusalsOf(const std::string& address, long long now, long long window) {
    auto it = _refusedAddresses.find(address);
    if (it != _refusedAddresses.end()) return it->second;
    for (auto i = _refusedAddresses.begin(); i != _refusedAddresses.end();)
        i = now - i->second.lastLog >= window ? _refusedAddresses.erase(i) : std::next(i);
    return _refusedAddresses[address];
}

// Logs a refusal unless a line of the same kind (about this address, or about the total bound) was
// logged within the window. Caller holds _limitLock.
void logRefusal(const std::string& address, bool perAddress) {
    long long now = qib_monotonic_ms();
    long long window = qibScaledMs(StreamChildLimit::kRefusalLogMs);
    Refusals& r = perAddress ? refusalsOf(address, now, window) : _refusedInAll;
    if (r.lastLog != 0 && now - r.lastLog < window) {
        r.unlogged++;
        return;
    }
    char more[64] = "";
    if (r.unlogged > 0)
        snprintf(more, sizeof more, " (%d more refused since the last such line)", r.unlogged);
    r.lastLog = now;
    r.unlogged = 0;
    if (perAddress)
        log(0, "File-transfer connection from %s refused: %d children already serve that address%s",
            address.c_str(), (int)StreamChildLimit::kMaxPerAddress, more);
    else
        log(0, "File-transfer connection from %s refused: %d file-transfer children already run%s",
            address.c_str(), (int)StreamChildLimit::kMaxChildren, more);
}

}  // namespace

int StreamChildLimit::start(const char* address, const std::function<int()>& startChild) {
    std::string a = address ? address : "";
    std::lock_guard<std::mutex> g(_limitLock);
    auto it = _perAddress.find(a);
    int here = it == _perAddress.end() ? 0 : it->second;
    if (here >= kMaxPerAddress || (int)_children.size() >= kMaxChildren) {
        logRefusal(a, here >= kMaxPerAddress);
        return kRefused;
    }
    int pid = startChild();
    if (pid > 0) {
        _children[pid] = a;
        _perAddress[a]++;
    }
    return pid;
}

void StreamChildLimit::childEnded(int pid) {
    std::lock_guard<std::mutex> g(_limitLock);
    auto it = _children.find(pid);
    if (it == _children.end()) return;
    auto at = _perAddress.find(it->second);
    if (at != _perAddress.end() && --at->second <= 0) _perAddress.erase(at);
    _children.erase(it);
}

int StreamChildLimit::count(const char* address) {
    std::lock_guard<std::mutex> g(_limitLock);
    if (!address) return (int)_children.size();
    auto it = _perAddress.find(address);
    return it == _perAddress.end() ? 0 : it->second;
}

void StreamChildLimit::reset() {
    std::lock_guard<std::mutex> g(_limitLock);
    _children.clear();
    _perAddress.clear();
    _refusedAddresses.clear();
    _refusedInAll = Refusals();
}
