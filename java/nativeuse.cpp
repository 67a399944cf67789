#include "java/nativeuse.h"

#include <condition_variable>
#include <mutex>
#include <unordered_map>

namespace {

struct Live {
    int users = 0;
    // Uses handed on past their native (a future's lock until its unlock).
    int kept = 0;
    bool closed = false;
    NativeKind kind = NATIVE_INPUT;
    NativeFree free = nullptr;
};
// Never destroyed: natives may run while the process exits.
std::mutex& liveLock = *new std::mutex();
std::condition_variable& liveChanged = *new std::condition_variable();
std::unordered_map<void*, Live>& live = *new std::unordered_map<void*, Live>();

}  // namespace

void addNative(void* p, NativeKind kind, NativeFree free) {
    if (p == nullptr) return;
    std::lock_guard<std::mutex> g(liveLock);
    Live& l = live[p];
    l = Live();
    l.kind = kind;
    l.free = free;
}

void retireNative(void* p, NativeKind kind) {
    NativeUse use(p, kind, true);
    if (use.get() == nullptr) return;
    {
        std::lock_guard<std::mutex> g(liveLock);
        live[p].free = nullptr;
    }
    use.close();
    use.waitAlone();
}

NativeUse::NativeUse(void* p, NativeKind kind, bool evenClosed) : _p(nullptr) {
    if (p == nullptr) return;
    std::lock_guard<std::mutex> g(liveLock);
    auto it = live.find(p);
    if (it == live.end() || it->second.kind != kind || (it->second.closed && !evenClosed)) return;
    it->second.users++;
    _p = p;
}

NativeUse::~NativeUse() {
    if (_p == nullptr) return;
    NativeFree free = nullptr;
    bool last = false;
    {
        std::lock_guard<std::mutex> g(liveLock);
        auto it = live.find(_p);
        free = it->second.free;
        last = --it->second.users == 0 && it->second.closed;
        if (last) live.erase(it);
    }
    liveChanged.notify_all();
    if (last && free != nullptr) free(_p);
}

bool NativeUse::closed() const {
    std::lock_guard<std::mutex> g(liveLock);
    return live[_p].closed;
}

bool NativeUse::close() {
    std::lock_guard<std::mutex> g(liveLock);
    Live& l = live[_p];
    if (l.closed) return false;
    l.closed = true;
    return true;
}

void NativeUse::waitAlone() {
    std::unique_lock<std::mutex> g(liveLock);
    liveChanged.wait(g, [&] { return live[_p].users == 1; });
}

void NativeUse::keep() {
    if (_p == nullptr) return;
    std::lock_guard<std::mutex> g(liveLock);
    live[_p].kept++;
    _p = nullptr;
}

bool NativeUse::releaseKept() {
    if (_p == nullptr) return false;
    std::lock_guard<std::mutex> g(liveLock);
    Live& l = live[_p];
    if (l.kept == 0) return false;
    l.kept--;
    // This use still holds the object: the last one out frees it when the native ends.
    l.users--;
    return true;
}
