#include "server/streamlimit.h"

#include <stdio.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "runtime/linethrottle.h"
#include "runtime/log.h"
#include "runtime/sem.h"
#include "server/qibrane.h"

namespace {

std::mutex& _limitLock = *new std::mutex();
std::unordered_map<int, std::string>& _children = *new std::unordered_map<int, std::string>();
std::unordered_map<std::string, int>& _perAddress = *new std::unordered_map<std::string, int>();
// Refusal lines about each address over its own bound, and about the total bound under one key.
LineThrottle& _refusedAddresses = *new LineThrottle();
LineThrottle& _refusedInAll = *new LineThrottle();

// Logs a refusal unless a line of the same kind (about this address, or about the total bound) was
// logged within the window. Caller holds _limitLock.
void logRefusal(const std::string& address, bool perAddress) {
    int held = 0;
    LineThrottle& t = perAddress ? _refusedAddresses : _refusedInAll;
    if (!t.admit(perAddress ? address : std::string(), qib_monotonic_ms(),
                 qibScaledMs(StreamChildLimit::kRefusalLogMs), &held))
        return;
    char more[64] = "";
    if (held > 0) snprintf(more, sizeof more, " (%d more refused since the last such line)", held);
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
    _refusedInAll.clear();
}
