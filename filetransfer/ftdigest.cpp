#include "filetransfer/ftdigest.h"

#include <string.h>

#include "filetransfer/ftat.h"

namespace {
// Sums kept at most (summed ahead and not yet asked for).
const size_t kMaxSums = 256;
}  // namespace

FtDigestAhead::FtDigestAhead(int fd, long long size, int threads) : _fd(fd), _size(size) {
    for (int i = 0; i < threads; i++) _workers.emplace_back([this] { work(); });
}

FtDigestAhead::~FtDigestAhead() {
    {
        std::lock_guard<std::mutex> g(_lock);
        _stop = true;
        _queue.clear();
    }
    _ready.notify_all();
    for (std::thread& t : _workers) t.join();
}

int FtDigestAhead::defaultThreads() {
    int n = (int)std::thread::hardware_concurrency() - 1;
    return n < 1 ? 1 : n > 4 ? 4 : n;
}

bool FtDigestAhead::digest(long long off, long long len, char out[33]) {
    std::shared_ptr<Sum> sum;
    bool queued = false;
    {
        std::unique_lock<std::mutex> g(_lock);
        auto it = _sums.find(Range(off, len));
        if (it != _sums.end()) {
            sum = it->second;
            _sums.erase(it);
        }
        // Sums of the same length before this one were passed over: they will not be asked for.
        for (auto i = _sums.begin(); i != _sums.end() && i->first.first < off;) {
            if (i->first.second != len) {
                ++i;
                continue;
            }
            i->second->started = true;  // a worker that has not taken it yet skips it
            i = _sums.erase(i);
        }
        if (sum && sum->started) _done.wait(g, [&] { return sum->done; });
        if (sum && !sum->started) sum->started = true;  // still queued: summed here, now
        // Like read-ahead: the longer the run of equal ranges one after another, the further
        // ahead, so that the workers stay busy without being woken for every range.
        _run = off == _lastOff + _lastLen && len == _lastLen ? _run + 1 : 0;
        _lastOff = off;
        _lastLen = len;
        int depth = 2 << (_run < 5 ? _run : 5);
        for (int k = 1; !_workers.empty() && len > 0 && k <= depth && _sums.size() < kMaxSums; k++) {
            long long at = off + k * len;
            if (at >= _size) break;
            Range r(at, len);
            if (_sums.count(r)) continue;
            auto s = std::make_shared<Sum>();
            _sums[r] = s;
            _queue.emplace_back(r, s);
            queued = true;
        }
    }
    if (queued) _ready.notify_all();
    if (sum && sum->done) {
        if (sum->ok) memcpy(out, sum->md5, 33);
        return sum->ok;
    }
    return ftat::md5At(_fd, off, len, out);
}

void FtDigestAhead::work() {
    std::unique_lock<std::mutex> g(_lock);
    for (;;) {
        _ready.wait(g, [this] { return _stop || !_queue.empty(); });
        if (_stop) return;
        auto job = _queue.front();
        _queue.pop_front();
        if (job.second->started) continue;  // taken by the session's thread meanwhile
        job.second->started = true;
        g.unlock();
        char md5[33];
        bool ok = ftat::md5At(_fd, job.first.first, job.first.second, md5);
        g.lock();
        memcpy(job.second->md5, md5, 33);
        job.second->ok = ok;
        job.second->done = true;
        _done.notify_all();
    }
}
