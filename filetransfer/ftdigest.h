// Digests of file ranges worked out on a few threads, handed back in the order they were asked
// for. Both ends of a block sync ask for many same-size ranges in a row; digesting them one after
// the other on one thread bounds the whole sync.
#ifndef QIB_FILETRANSFER_FTDIGEST_H
#define QIB_FILETRANSFER_FTDIGEST_H

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "filetransfer/md5lanes.h"

class FtDigestQueue {
public:
    // threads < 2 digests on the caller's thread in take(). Workers start with the first range
    // worth sending to them and stay until the queue is destroyed. lanes: how many ranges of one
    // size a worker digests at once (0 one by one; 8 or 16 where Md5Lanes::widest() allows);
    // the widest the processor runs when negative.
    explicit FtDigestQueue(int threads, int lanes = -1);
    // Joins the workers; digests not taken are dropped.
    ~FtDigestQueue();
    FtDigestQueue(const FtDigestQueue&) = delete;
    FtDigestQueue& operator=(const FtDigestQueue&) = delete;

    // min(4, cores): the digests of one sync share the machine with its other work.
    static int defaultThreads();

    // Queues the MD5 of up to length bytes of fd from offset. fd stays open until its digest is
    // taken.
    void add(int fd, long long offset, long long length);
    // The oldest digest not yet taken, as hexadecimal text: true, or false on a read error (out
    // is then the digest of what was read). Waits for it; the queue must not be empty.
    bool take(char out[33]);
    size_t size() const { return _items.size(); }

private:
    struct Item {
        int fd;
        long long offset;
        long long length;
        char md5[33];
        bool ok;
        bool done;
        bool claimed;
    };
    void work();
    // Something for an idle worker. Holds _lock.
    bool ready() const;
    void digest(Item* it);
    // Claims the next item and the queued ones of its length after it, up to a set of lanes:
    // their count. Holds _lock.
    int claim(Item* group[]);
    // Digests n claimed items; *buf is the lanes' read buffer, borrowed when still NULL.
    void run(Item* const group[], int n, unsigned char** buf);
    // n (2 up to _lanes) items of one length at once, read into buf.
    void digestLanes(Item* const group[], int n, unsigned char* buf);

    const int _threads;
    const int _lanes;
    std::vector<std::thread> _workers;
    // Items are claimed from _next onwards; taken from the front. A deque keeps their addresses
    // while items are added behind and taken in front.
    std::deque<Item> _items;
    size_t _next = 0;
    bool _stop = false;
    int _idle = 0;         // workers waiting for an item
    bool _taking = false;  // take() waits for a worker
    bool _hurry = false;   // take() found its item unclaimed
    std::mutex _lock;
    std::condition_variable _queued;
    std::condition_variable _finished;
};

#endif
