#include "filetransfer/ftdeflate.h"

#include <zlib.h>

bool ftIncompressible(const char* data, size_t n) {
    uLong take = (uLong)(n < 65536 ? n : 65536);
    if (take < 4096) return false;
    std::vector<Bytef> scratch(compressBound(take));
    uLongf got = scratch.size();
    if (compress2(scratch.data(), &got, (const Bytef*)data, take, 1) != Z_OK) return false;
    return got * 100 >= take * 97;
}

namespace {
// Each stretch of a piece is judged on its own, so that text after noise in one piece is still
// compressed; a stretch goes stored only when samples at both its ends are noise.
const size_t kStretch = 65536;
const size_t kSample = 4096;

int stretchLevel(int level, const char* data, size_t n) {
    if (level == 0 || n < 2 * kSample) return level;
    return ftIncompressible(data, kSample) && ftIncompressible(data + n - kSample, kSample) ? 0 : level;
}
}  // namespace

void FtDeflateJob::run() {
    ok = false;
    out.clear();
    z_stream z = {};
    size_t at = 0;
    size_t n = in.size();
    int current = stretchLevel(level, in.data(), n < kStretch ? n : kStretch);
    if (deflateInit2(&z, current, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
    if (!dict.empty() && deflateSetDictionary(&z, (const Bytef*)dict.data(), (uInt)dict.size()) != Z_OK) {
        deflateEnd(&z);
        return;
    }
    out.resize(n + n / 8 + 65536);
    size_t have = 0;
    auto room = [&]() {
        if (out.size() - have < 32768) out.resize(out.size() * 2);
        z.next_out = (Bytef*)&out[have];
        z.avail_out = (uInt)(out.size() - have);
    };
    auto took = [&]() { have = out.size() - z.avail_out; };
    if (first) {
        // The header a deflater at the file's level writes: window 32 KiB, no dictionary.
        int flevel = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
        unsigned h = (0x78u << 8) | (unsigned)(flevel << 6);
        h += 31 - h % 31;
        out[have++] = (char)(h >> 8);
        out[have++] = (char)(h & 0xff);
    }
    bool failed = false;
    while (!failed) {
        size_t len = n - at < kStretch ? n - at : kStretch;
        if (at > 0) {
            int want = stretchLevel(level, in.data() + at, len);
            // Changing the level ends the current deflate block; it may need more output room.
            for (int tries = 0; want != current && tries < 64; tries++) {
                room();
                int r = deflateParams(&z, want, Z_DEFAULT_STRATEGY);
                took();
                if (r == Z_OK)
                    current = want;
                else if (r != Z_BUF_ERROR)
                    failed = true;
                if (failed) break;
            }
        }
        z.next_in = (Bytef*)in.data() + at;
        z.avail_in = (uInt)len;
        at += len;
        bool end = at >= n;
        int flush = !end ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            room();
            int r = deflate(&z, flush);
            took();
            if (r == Z_STREAM_ERROR) {
                failed = true;
                break;
            }
            if (flush == Z_FINISH ? r == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) break;
        }
        if (end) break;
    }
    deflateEnd(&z);
    if (failed) return;
    out.resize(have);
    if (last) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back((char)((adler >> shift) & 0xff));
    }
    ok = true;
}

FtDeflatePool::FtDeflatePool(int threads) {
    for (int i = 0; i < threads; i++) _workers.emplace_back([this] { work(); });
}

FtDeflatePool::~FtDeflatePool() {
    {
        std::lock_guard<std::mutex> g(_lock);
        _stop = true;
    }
    _ready.notify_all();
    for (std::thread& t : _workers) t.join();
}

int FtDeflatePool::defaultThreads() {
    int n = (int)std::thread::hardware_concurrency();
    return n < 2 ? 2 : n > 8 ? 8 : n;
}

void FtDeflatePool::submit(FtDeflateJob* job) {
    {
        std::lock_guard<std::mutex> g(_lock);
        job->done = false;
        _queue.push_back(job);
    }
    _ready.notify_one();
}

void FtDeflatePool::wait(FtDeflateJob* job) {
    std::unique_lock<std::mutex> g(_lock);
    _done.wait(g, [job] { return job->done; });
}

bool FtDeflatePool::isDone(FtDeflateJob* job) {
    std::lock_guard<std::mutex> g(_lock);
    return job->done;
}

void FtDeflatePool::work() {
    std::unique_lock<std::mutex> g(_lock);
    for (;;) {
        _ready.wait(g, [this] { return _stop || !_queue.empty(); });
        if (_queue.empty()) return;  // stopping, nothing left
        FtDeflateJob* job = _queue.front();
        _queue.pop_front();
        g.unlock();
        job->run();
        g.lock();
        job->done = true;
        _done.notify_all();
    }
}
