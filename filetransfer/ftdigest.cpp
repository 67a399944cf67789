#include "filetransfer/ftdigest.h"

#include <string.h>

#include "filetransfer/ftat.h"

namespace {
// Ranges this small are not worth a hand-over between threads.
const long long kInlineBelow = 16 * 1024;
}  // namespace

FtDigestQueue::FtDigestQueue(int threads) : _threads(threads) {}

FtDigestQueue::~FtDigestQueue() {
    {
        std::lock_guard<std::mutex> g(_lock);
        _stop = true;
    }
    _queued.notify_all();
    for (std::thread& t : _workers) t.join();
}

int FtDigestQueue::defaultThreads() {
    int n = (int)std::thread::hardware_concurrency();
    return n < 1 ? 1 : n > 4 ? 4 : n;
}

void FtDigestQueue::add(int fd, long long offset, long long length) {
    bool spread = _threads > 1 && length >= kInlineBelow;
    {
        std::lock_guard<std::mutex> g(_lock);
        _items.push_back(Item{fd, offset, length, {0}, false, false, false});
        if (spread && _workers.empty())
            for (int i = 0; i < _threads; i++) _workers.emplace_back([this] { work(); });
    }
    if (!_workers.empty()) _queued.notify_one();
}

void FtDigestQueue::digest(Item* it) { it->ok = ftat::md5At(it->fd, it->offset, it->length, it->md5); }

void FtDigestQueue::work() {
    std::unique_lock<std::mutex> g(_lock);
    for (;;) {
        _queued.wait(g, [this] { return _stop || _next < _items.size(); });
        if (_stop) return;
        Item* it = &_items[_next++];
        it->claimed = true;
        g.unlock();
        digest(it);
        g.lock();
        it->done = true;
        _finished.notify_all();
    }
}

bool FtDigestQueue::take(char out[33]) {
    std::unique_lock<std::mutex> g(_lock);
    Item* it = &_items.front();
    if (!it->claimed) {
        // Nobody has it yet (no workers, or all busy): the caller digests it itself.
        it->claimed = true;
        _next++;
        g.unlock();
        digest(it);
        g.lock();
        it->done = true;
    }
    _finished.wait(g, [it] { return it->done; });
    memcpy(out, it->md5, 33);
    bool ok = it->ok;
    _items.pop_front();
    _next--;
    return ok;
}
