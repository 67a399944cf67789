// Deflating file data on worker threads while the job's thread reads ahead. A file's data stays one
// zlib stream: each piece is raw deflate primed with the 32 KiB before it and ended on a byte
// boundary (a sync flush), the first carries the stream header and the last the final block and
// the Adler-32 trailer of the whole file, so the pieces concatenate into what one deflater would
// have sent at the same level.
#ifndef QIB_FILETRANSFER_FTDEFLATE_H
#define QIB_FILETRANSFER_FTDEFLATE_H

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One piece of one file's stream. Filled by the job's thread, deflated by a worker, written and
// deleted by the job's thread.
struct FtDeflateJob {
    std::vector<char> in;
    std::vector<char> dict;  // the up to 32 KiB of file data just before in
    int level = 0;
    bool first = false;       // starts the stream: zlib header
    bool last = false;        // ends the stream: final block and trailer
    unsigned long adler = 0;  // of the whole file, needed by the last piece
    std::string out;          // the piece's share of the stream
    bool ok = false;
    bool done = false;  // guarded by the pool's lock

    // Deflates in into out. Any thread; touches nothing but the job.
    void run();
};

// Worker threads owned by one transfer session. submit() and wait() are called by the session's
// job thread; workers touch only the jobs they take.
class FtDeflatePool {
public:
    explicit FtDeflatePool(int threads);
    // Finishes the jobs still queued and joins the workers.
    ~FtDeflatePool();
    FtDeflatePool(const FtDeflatePool&) = delete;
    FtDeflatePool& operator=(const FtDeflatePool&) = delete;

    void submit(FtDeflateJob* job);
    // Blocks until job has run.
    void wait(FtDeflateJob* job);
    bool isDone(FtDeflateJob* job);
    int threads() const { return (int)_workers.size(); }

    // Workers for this machine: its cores, at least 2 (the job's thread reads meanwhile), at most 8.
    static int defaultThreads();

private:
    void work();
    std::mutex _lock;
    std::condition_variable _ready;  // a job was queued or the pool stops
    std::condition_variable _done;   // a job finished
    std::deque<FtDeflateJob*> _queue;
    std::vector<std::thread> _workers;
    bool _stop = false;
};

// True when the first 64 KiB of data do not shrink at level 1: random or already compressed data,
// which goes stored (level 0).
bool ftIncompressible(const char* data, size_t n);

#endif
