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

// Read buffers for the lanes outlive the threads that use them: touching fresh pages costs a new
// thread more than digesting its first ranges. The shelf is never destroyed, since a buffer may
// come back while the process exits.
struct Shelf {
    std::mutex lock;
    std::vector<unsigned char*> free;
};
Shelf& shelf() {
    static Shelf* s = new Shelf;
    return *s;
}

unsigned char* borrowBuffer() {
    {
        std::lock_guard<std::mutex> g(shelf().lock);
        if (!shelf().free.empty()) {
            unsigned char* p = shelf().free.back();
            shelf().free.pop_back();
            return p;
        }
    }
    return new unsigned char[(size_t)(Md5Lanes::kMaxLanes * kLaneChunk)];
}

void returnBuffer(unsigned char* p) {
    if (!p) return;
    std::lock_guard<std::mutex> g(shelf().lock);
    if (shelf().free.size() < 16)
        shelf().free.push_back(p);
    else
        delete[] p;
}
}  // namespace

FtDigestQueue::FtDigestQueue(int threads, int lanes)
    : _threads(threads), _lanes(lanes < 0 || lanes > Md5Lanes::widest() ? Md5Lanes::widest() : lanes) {}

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

void FtDigestQueue::digestLanes(Item* const group[], int n, unsigned char* buf) {
    long long length = group[0]->length;
    Md5Lanes md5(_lanes);
    // Lanes beyond the group's ranges repeat its last one; their digests are dropped.
    const unsigned char* at[Md5Lanes::kMaxLanes];
    for (int l = 0; l < _lanes; l++) at[l] = buf + (l < n ? l : n - 1) * kLaneChunk;
    for (long long done = 0;;) {
        long long want = length - done < kLaneChunk ? length - done : kLaneChunk;
        for (int l = 0; l < n; l++)
            if (readAt(group[l]->fd, buf + l * kLaneChunk, want, group[l]->offset + done) != want) {
                // A range cut by the end of its file or a read error: each goes on its own.
                for (int i = 0; i < n; i++) digest(group[i]);
                return;
            }
        size_t blocks = (size_t)(want / 64);
        md5.update(at, blocks);
        done += want;
        if (done < length) continue;
        const unsigned char* tail[Md5Lanes::kMaxLanes];
        for (int l = 0; l < _lanes; l++) tail[l] = at[l] + blocks * 64;
        unsigned char out[Md5Lanes::kMaxLanes][16];
        md5.finish(tail, (unsigned long long)length, out);
        for (int l = 0; l < n; l++) {
            md5_digestToString(out[l], group[l]->md5);
            group[l]->ok = true;
        }
        return;
    }
}

int FtDigestQueue::claim(Item* group[]) {
    int n = 0;
    long long length = _items[_next].length;
    // Ranges of one size after the first go through the vector lanes with it.
    int most = _lanes > 0 && length >= kInlineBelow ? _lanes : 1;
    while (n < most && _next < _items.size() && _items[_next].length == length) {
        group[n] = &_items[_next++];
        group[n++]->claimed = true;
    }
    return n;
}

void FtDigestQueue::run(Item* const group[], int n, unsigned char** buf) {
    if (n < 2) {
        digest(group[0]);
        return;
    }
    if (!*buf) *buf = borrowBuffer();
    digestLanes(group, n, *buf);
}

void FtDigestQueue::work() {
    unsigned char* buf = nullptr;
    std::unique_lock<std::mutex> g(_lock);
    for (;;) {
        _idle++;
        _queued.wait(g, [this] { return _stop || ready(); });
        _idle--;
        if (_stop) {
            returnBuffer(buf);
            return;
        }
        Item* group[Md5Lanes::kMaxLanes];
        int n = claim(group);
        g.unlock();
        run(group, n, &buf);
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
        // digests it and what follows it in the lanes, and idle workers take the rest as it is
        // meanwhile.
        Item* group[Md5Lanes::kMaxLanes];
        int n = claim(group);
        _hurry = true;
        if (_idle > 0 && ready()) _queued.notify_all();
        g.unlock();
        unsigned char* buf = nullptr;
        run(group, n, &buf);
        returnBuffer(buf);
        g.lock();
        _hurry = false;
        for (int l = 0; l < n; l++) group[l]->done = true;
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
