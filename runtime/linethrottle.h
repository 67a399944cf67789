// Lets a few log lines about one key (a peer's address) through per time window and counts the rest,
// so that a peer who can make the daemon log at will writes a bounded number of lines, and the next
// line written says how many were held back.
#ifndef QIB_RUNTIME_LINETHROTTLE_H
#define QIB_RUNTIME_LINETHROTTLE_H

#include <string>
#include <unordered_map>

// Not thread-safe: REQUIRES external synchronization.
class LineThrottle {
public:
    // linesPerWindow lines about one key are written in each window.
    explicit LineThrottle(int linesPerWindow = 1) : _lines(linesPerWindow) {}
    LineThrottle(const LineThrottle&) = delete;
    LineThrottle& operator=(const LineThrottle&) = delete;

    // Whether a line about key may be written at now (ms) in windows of windowMs. When it may, *held
    // is the number of lines about key held back since the last one written (0: none). Only keys
    // with a line in the last window are remembered: older ones go when a new key comes.
    bool admit(const std::string& key, long long now, long long windowMs, int* held);
    // Forgets every key.
    void clear() { _keys.clear(); }

private:
    struct Entry {
        long long windowStart = 0;
        int written = 0;
        int held = 0;
    };
    int _lines;
    std::unordered_map<std::string, Entry> _keys;
};

#endif
