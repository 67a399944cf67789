#include "java/nativeuse.h"

#include <condition_variable>
#include <mutex>
#include <unordered_map>

namespace {

struct Live {
    // The object: the key itself for objects open by address.
    void* object = nullptr;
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
std::unordered_map<unsigned long long, Live>& live = *new std::unordered_map<unsigned long long, Live>();
// Keys are odd, so none is ever an object's address; the next one to give.
unsigned long long nextKey = 1;

unsigned long long addressKey(void* p) { return (unsigned long long)(uintptr_t)p; }

}  // namespace

void addNative(void* p, NativeKind kind, NativeFree free) {
    if (p == nullptr) return;
    std::lock_guard<std::mutex> g(liveLock);
    Live& l = live[addressKey(p)];
    l = Live();
    l.object = p;
    l.kind = kind;
    l.free = free;
}

long long openKeyed(void* p, NativeKind kind, NativeFree free) {
    if (p == nullptr) return 0;
    std::lock_guard<std::mutex> g(liveLock);
    unsigned long long key = nextKey;
    nextKey += 2;
    Live& l = live[key];
    l.object = p;
    l.kind = kind;
    l.free = free;
    return (long long)key;
}

void closeKeyed(long long key, NativeKind kind) {
    KeyedUse use(key, kind);
    if (use.get() != nullptr) use.close();
}

void retireNative(void* p, NativeKind kind) {
    NativeUse use(p, kind, true);
    if (use.get() == nullptr) return;
    {
        std::lock_guard<std::mutex> g(liveLock);
        live[addressKey(p)].free = nullptr;
    }
    use.close();
    use.waitAlone();
}

NativeUse::NativeUse(unsigned long long key, NativeKind kind, bool evenClosed, int) : _key(0), _p(nullptr) {
    if (key == 0) return;
    std::lock_guard<std::mutex> g(liveLock);
    auto it = live.find(key);
    if (it == live.end() || it->second.kind != kind || (it->second.closed && !evenClosed)) return;
    it->second.users++;
    _key = key;
    _p = it->second.object;
}

NativeUse::~NativeUse() {
    if (_p == nullptr) return;
    NativeFree free = nullptr;
    bool last = false;
    {
        std::lock_guard<std::mutex> g(liveLock);
        auto it = live.find(_key);
        free = it->second.free;
        last = --it->second.users == 0 && it->second.closed;
        if (last) live.erase(it);
    }
    liveChanged.notify_all();
    if (last && free != nullptr) free(_p);
}

bool NativeUse::closed() const {
    std::lock_guard<std::mutex> g(liveLock);
    return live[_key].closed;
}

bool NativeUse::close() {
    std::lock_guard<std::mutex> g(liveLock);
    Live& l = live[_key];
    if (l.closed) return false;
    l.closed = true;
    return true;
}

void NativeUse::waitAlone() {
    std::unique_lock<std::mutex> g(liveLock);
    liveChanged.wait(g, [&] { return live[_key].users == 1; });
}

void NativeUse::keep() {
    if (_p == nullptr) return;
    std::lock_guard<std::mutex> g(liveLock);
    live[_key].kept++;
    _p = nullptr;
}

bool NativeUse::releaseKept() {
    if (_p == nullptr) return false;
    std::lock_guard<std::mutex> g(liveLock);
    Live& l = live[_key];
    if (l.kept == 0) return false;
    l.kept--;
    // This use still holds the object: the last one out frees it when the native ends.
    l.users--;
    return true;
}
