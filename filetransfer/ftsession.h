// One run of a transfer job over one file-transfer stream: the commands the job's thread writes,
// the replies the session's reader thread takes in, and the destination's index.
#ifndef QIB_FILETRANSFER_FTSESSION_H
#define QIB_FILETRANSFER_FTSESSION_H

#include <stdio.h>
#include <time.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/sem.h"
#include "runtime/thr.h"

class Ft;
class FtDeflatePool;
struct FtDeflateJob;
class FtListener;
class FtSession;
class FtTransaction;
class MessageBase;
class Qfs;
class StreamConnection;

// One entry of the destination's index, in server order.
struct _IndexEntry {
    long long hash;
    long long mtime;  // milliseconds
    long long size;
    char* name;  // relative to the destination
    int kind;    // 1 directory, 2 file, 3 other, 5 symbolic link
    bool seen;   // the source has the entry in this run
    char* md5;   // kind 2 with an MD5 index only
    char* link;  // kind 5 only
    _IndexEntry* prev;
    _IndexEntry* next;
};

class FtSessionReadThread : public DaemonThread {
public:
    explicit FtSessionReadThread(FtSession* s) : session(s) {}
    void run() override;
    FtSession* session;
};

class FtSession {
public:
    // Opens the report file (mode "w") when reportPath names one that can be opened.
    FtSession(Ft* ft, const char* reportPath);
    ~FtSession();
    FtSession(const FtSession&) = delete;
    FtSession& operator=(const FtSession&) = delete;

    // The reply loop (reader thread) until the stream ends.
    void runReadThread();
    // Reads index entries up to FT_INDEX_END. 0, or -1 with the session failed.
    int getIndex(bool withMd5);
    // A new entry with seen set, placed after its deepest existing ancestor.
    _IndexEntry* insertIndexEntry(const char* name, int kind, const char* linkTarget, const char* md5);
    // Links e after its deepest existing ancestor.
    void insertIt(_IndexEntry* e);
    // Appends e at the tail.
    void appendIndex(_IndexEntry* e);
    _IndexEntry* findIndex(const char* name);
    void freeIndex();
    // The saved index: true when it was read to its end mark (the entries read stay either way).
    // Only a file of this user's that no other user may write is read, and only where no folder on
    // its way lets other users rename entries.
    bool readIndexFile(Qfs* fs, const char* path);
    // Writes the seen entries whole: a new file put in place by a rename, never written through a
    // link. 0, or -1 with the file system's error left in fs, or with *refused saying why the index
    // may not be kept there (a folder on its way lets other users rename entries). *kept, when
    // given, names what stood at the index's name and was kept aside beside it ("" when nothing).
    int writeIndexFile(Qfs* fs, const char* path, std::string* refused = nullptr, std::string* kept = nullptr);

    // The first failure wins: message (printf form) and detail (may be NULL) are kept, the flag
    // set and every waiter woken. Later failures are dropped. Any thread.
    void fail(const char* detail, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    // fail() with the detail "(%d) %s" of the file system's last error.
    void failFromFs(Qfs* fs, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void setErrorFromFs(Qfs* fs);
    // Writes text to the report file when there is one.
    void report(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // The error to the listener with the transaction's src and dest.
    void notifyError(FtTransaction* t);

    // Writers of the job's thread; the reader's own answer goes through the same lock.
    void command(int cmd);
    void rawInt32(int v);
    void writeInt32(int v);
    void writeInt64(long long v);
    void writeBool(bool v);
    void writeDouble(double v);
    void writeString(const char* s);
    void writeBytes(const char* data, size_t n);
    // Pushes buffered items out; every wait for a reply comes after one. Waits for queued deflate
    // pieces first.
    void flush();
    // Hands job (ownership included) to the session's workers; its output goes on the wire as
    // bytes items at this place in the stream, after what was written before and before what is
    // written after. Blocks while too much is queued. Job's thread only.
    void queueDeflate(FtDeflateJob* job);
    // Applies the writer's flow limit to what is written from now on. Job's thread only.
    void setFlowLimit(double limit);

    // Waits (2000 ms at a time) until *flag, FT_QUIT_ACK or a failure; clears *flag. True when the
    // flag was seen.
    bool waitFlag(bool* flag);
    // The next FT_SYNC_FIND_MD5_REPLY in order of arrival: true with status and text; false when
    // none came within waitMs (or the session failed or the stream ended).
    bool nextMd5Reply(int* status, std::string* md5, int waitMs);
    // Drops replies still queued (after a sync that gave up early).
    void unblockReply();

    bool isFailed() const { return failed.load(); }

    std::atomic<bool> indexDone;
    bool ackComplete;
    bool txSync;
    bool quitAck;
    bool retryReply;
    std::atomic<bool> streamEnded;
    Ft* ft;
    char message[4096];
    char detail[136];
    char* errorSrc;
    char* errorDest;
    std::atomic<long long> bytesDone;
    std::atomic<bool> failed;
    // The listener was told the failure already (notifyError): the job's end does not tell it again.
    std::atomic<bool> failureTold{false};
    StreamConnection* connection;
    MessageBase* out;
    MessageBase* in;
    FtListener* listener;
    FILE* reportFile;
    // Warnings of the destination the program running the job hears at its end (a version it kept
    // aside), and the paths whose removal it left; guarded by mainBlock.
    std::vector<std::string> warnings;
    std::vector<std::string> leftRemovals;
    int protocol;
    _IndexEntry* indexHead;
    _IndexEntry* indexTail;
    int filesSkipped;
    int filesCopied;
    int transactions;
    long long bytesRead;
    long long bytesSent;
    time_t startTime;
    FtTransaction* awaited;
    CondBlock mainBlock;
    CondBlock replyBlock;
    long long logId;

private:
    // The report is written to a new file in the folder of its name (reached through no link another
    // user may have put there) and put in place whole when the session ends.
    void openReport(const char* reportPath);
    void commitReport();
    // Takes note of what a line of the destination's output says the program should hear of.
    void noteOutput(const char* text);
    int _reportDirFd = -1;
    int _reportFd = -1;
    std::string _reportLeaf;
    std::string _reportPath;  // as the job named it: what the destination's record binds to
    std::string _reportTmp;
    // Output that must wait behind a deflate job still running; guarded by _writeLock.
    struct Pending {
        FtDeflateJob* job;
        std::function<void()> write;
    };
    // Writes now when nothing is queued, else queues the write behind the jobs. Holds _writeLock.
    void emit(std::function<void()> write);
    // Writes the queued output in order: all of it (waiting for jobs) or what is ready. True when
    // the queue is empty. Holds _writeLock.
    bool drain(bool all);
    std::deque<Pending> _pending;
    long long _pendingBytes = 0;
    FtDeflatePool* _pool = nullptr;
    std::deque<std::pair<int, std::string>> _md5Replies;
    std::unordered_map<std::string, _IndexEntry*> _byName;
    std::mutex _writeLock;
};

#endif
