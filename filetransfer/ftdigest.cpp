#include "filetransfer/ftdigest.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "filetransfer/adler.h"
#include "filetransfer/ftat.h"
#include "filetransfer/md5lanes.h"

namespace {
// Ranges this small are not worth a hand-over between threads.
const long long kInlineBelow = 16 * 1024;
// Ranges read per lane at a time.
const long long kLaneChunk = 64 * 1024;

// Up to n bytes at offset; the count read (short only at the end of the file), or -1.
long long readAt(int fd, unsigned char* p, long long n, long long offset) {
    long long got = 0;
    while (got < n) {
        ssize_t r = pread(fd, p + got, (size_t)(n - got), (off_t)(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += r;
    }
    return got;
}
}  // namespace

FtDigestQueue::FtDigestQueue(int threads, int lanes)
    : _threads(threads), _lanes(lanes < 0 ? Md5Lanes::widest() : lanes) {}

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
    bool wake;
    {
        std::lock_guard<std::mutex> g(_lock);
        _items.push_back(Item{fd, offset, length, {0}, false, false, false});
        if (spread && _workers.empty())
            for (int i = 0; i < _threads; i++) _workers.emplace_back([this] { work(); });
        wake = _idle > 0 && ready();
    }
    // Busy workers find the item on their own; waking one costs more than a small digest.
    if (wake) _queued.notify_one();
}

bool FtDigestQueue::ready() const {
    size_t queued = _items.size() - _next;
    // Idle workers wait for a full set of lanes unless the taker is ahead of them.
    int lanes = _lanes;
    return (lanes > 0 && queued >= (size_t)lanes) || (queued > 0 && (_hurry || lanes == 0));
}

void FtDigestQueue::digest(Item* it) { it->ok = ftat::md5At(it->fd, it->offset, it->length, it->md5); }

void FtDigestQueue::digestLanes(Item* const group[], int lanes) {
    static thread_local std::vector<unsigned char> buf((size_t)(Md5Lanes::kMaxLanes * kLaneChunk));
    long long length = group[0]->length;
    Md5Lanes md5(lanes);
    const unsigned char* at[Md5Lanes::kMaxLanes];
    for (int l = 0; l < lanes; l++) at[l] = buf.data() + l * kLaneChunk;
    for (long long done = 0;;) {
        long long want = length - done < kLaneChunk ? length - done : kLaneChunk;
        for (int l = 0; l < lanes; l++)
            if (readAt(group[l]->fd, buf.data() + l * kLaneChunk, want, group[l]->offset + done) != want) {
                // A range cut by the end of its file or a read error: each goes on its own.
                for (int i = 0; i < lanes; i++) digest(group[i]);
                return;
            }
        size_t blocks = (size_t)(want / 64);
        md5.update(at, blocks);
        done += want;
        if (done < length) continue;
        const unsigned char* tail[Md5Lanes::kMaxLanes];
        for (int l = 0; l < lanes; l++) tail[l] = at[l] + blocks * 64;
        unsigned char out[Md5Lanes::kMaxLanes][16];
        md5.finish(tail, (unsigned long long)length, out);
        for (int l = 0; l < lanes; l++) {
            md5_digestToString(out[l], group[l]->md5);
            group[l]->ok = true;
        }
        return;
    }
}

void FtDigestQueue::work() {
    std::unique_lock<std::mutex> g(_lock);
    for (;;) {
        _idle++;
        _queued.wait(g, [this] { return _stop || ready(); });
        _idle--;
        if (_stop) return;
        // Queued ranges of one size go through the vector lanes together.
        const int lanes = _lanes;
        Item* group[Md5Lanes::kMaxLanes];
        int n = 1;
        long long length = _items[_next].length;
        if (lanes > 0 && length >= kInlineBelow && _items.size() - _next >= (size_t)lanes) {
            n = lanes;
            for (int l = 1; l < lanes; l++)
                if (_items[_next + l].length != length) n = 1;
        }
        for (int l = 0; l < n; l++) {
            group[l] = &_items[_next++];
            group[l]->claimed = true;
        }
        g.unlock();
        if (n > 1)
            digestLanes(group, n);
        else
            digest(group[0]);
        g.lock();
        for (int l = 0; l < n; l++) group[l]->done = true;
        if (_taking) _finished.notify_all();
    }
}

bool FtDigestQueue::take(char out[33]) {
    std::unique_lock<std::mutex> g(_lock);
    Item* it = &_items.front();
    if (!it->claimed) {
        // Nobody has it yet (no workers, all busy, or too few to fill the lanes): the caller
        // digests it itself, and idle workers take what follows one by one meanwhile.
        it->claimed = true;
        _next++;
        _hurry = true;
        if (_idle > 0 && ready()) _queued.notify_all();
        g.unlock();
        digest(it);
        g.lock();
        _hurry = false;
        it->done = true;
    }
    _taking = true;
    _finished.wait(g, [it] { return it->done; });
    _taking = false;
    memcpy(out, it->md5, 33);
    bool ok = it->ok;
    _items.pop_front();
    _next--;
    return ok;
}
