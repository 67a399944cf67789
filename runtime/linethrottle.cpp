/*
 * Keeps one entry per key, from which a line is either admitted or merely counted.
 */
#include "runtime/linethrottle.h"

#include <iterator>

bool LineThrottle::admit(const std::string& key, long long now, long long windowMs, int* held) {
    auto it = _keys.find(key);
    if (it == _keys.end()) {
        // Expired entries go together with any held count not yet reported.
        for (auto i = _keys.begin(); i != _keys.end();)
            i = now - i->second.windowStart >= windowMs ? _keys.erase(i) : std::next(i);
        it = _keys.emplace(key, Entry()).first;
    }
    Entry& e = it->second;
    // held outlives the reset, so the next admitted line reports it.
    if (e.written > 0 && now - e.windowStart >= windowMs) e.written = 0;
    if (e.written >= _lines) {
        e.held++;
        return false;
    }
    if (e.written == 0) e.windowStart = now;
    e.written++;
    *held = e.held;
    e.held = 0;
    return true;
}
