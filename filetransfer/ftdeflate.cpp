#include "filetransfer/ftdeflate.h"

#include <zlib.h>

namespace {
// Deflaters kept by each thread and reset per use: on this path setting one up and freeing it
// costs more than deflating a small file does.
struct ThreadDeflater {
    explicit ThreadDeflater(int windowBits) {
        ok = deflateInit2(&z, 1, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~ThreadDeflater() {
        if (ok) deflateEnd(&z);
    }
    // Starts a new stream at level; false when the deflater cannot be used.
    bool start(int level) {
        return ok && deflateReset(&z) == Z_OK && deflateParams(&z, level, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    z_stream z = {};
    bool ok = false;
};

// The one that judges samples: a zlib stream at level 1, as compress2 would make it.
ThreadDeflater& sampler() {
    thread_local ThreadDeflater d(15);
    return d;
}

// The one that deflates pieces: raw deflate.
ThreadDeflater& pieceDeflater() {
    thread_local ThreadDeflater d(-15);
    return d;
}
}  // namespace

bool ftIncompressible(const char* data, size_t n) {
    uLong take = (uLong)(n < 65536 ? n : 65536);
    if (take < 4096) return false;
    thread_local std::vector<Bytef> scratch(compressBound(65536));
    ThreadDeflater& d = sampler();
    if (!d.start(1)) return false;
    d.z.next_in = (Bytef*)data;
    d.z.avail_in = (uInt)take;
    d.z.next_out = scratch.data();
    d.z.avail_out = (uInt)scratch.size();
    if (deflate(&d.z, Z_FINISH) != Z_STREAM_END) return false;
    uLong got = d.z.total_out;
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
    size_t at = 0;
    size_t n = in.size();
    int current = stretchLevel(level, in.data(), n < kStretch ? n : kStretch);
    ThreadDeflater& d = pieceDeflater();
    if (!d.start(current)) return;
    z_stream& z = d.z;
    if (!dict.empty() && deflateSetDictionary(&z, (const Bytef*)dict.data(), (uInt)dict.size()) != Z_OK) return;
    // Room for stored data plus block headers; grown if a level change needs more. Sized to the
    // piece: many small files are queued at once.
    out.resize(n + n / 64 + 4096);
    size_t have = 0;
    auto room = [&]() {
        if (out.size() - have < 4096) out.resize(out.size() * 2);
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
