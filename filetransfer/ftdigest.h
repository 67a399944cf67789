// Block digests of one file summed ahead on worker threads. A sync asks for ranges in order, most
// often runs of equal ranges one after another, so while one reply goes out the ranges that
// follow it are already being summed.
#ifndef QIB_FILETRANSFER_FTDIGEST_H
#define QIB_FILETRANSFER_FTDIGEST_H

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

class FtDigestAhead {
public:
    // fd stays open and unchanged while this lives; size bounds what is summed ahead.
    FtDigestAhead(int fd, long long size, int threads);
    // Stops the workers; sums still queued are dropped.
    ~FtDigestAhead();
    FtDigestAhead(const FtDigestAhead&) = delete;
    FtDigestAhead& operator=(const FtDigestAhead&) = delete;

    // MD5 of up to len bytes at off as hexadecimal text, as md5At gives it; false on a read error.
    // Queues the ranges that would follow it.
    bool digest(long long off, long long len, char out[33]);
    int fd() const { return _fd; }

    // Workers for this machine: one fewer than its cores (the session's thread sums too), at most 4.
    static int defaultThreads();

private:
    struct Sum {
        bool started = false;
        bool done = false;
        bool ok = false;
        char md5[33] = "";
    };
    using Range = std::pair<long long, long long>;
    void work();

    int _fd;
    long long _size;
    std::mutex _lock;
    std::condition_variable _ready;  // a range was queued or the workers stop
    std::condition_variable _done;   // a sum finished
    std::map<Range, std::shared_ptr<Sum>> _sums;
    std::deque<std::pair<Range, std::shared_ptr<Sum>>> _queue;
    std::vector<std::thread> _workers;
    bool _stop = false;
    long long _lastOff = -1, _lastLen = 0;
    int _run = 0;
};

#endif
