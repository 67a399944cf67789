// The native provider and its per-user helper processes: every call of a native module runs in a
// helper process that holds the caller's native identity, reached over two pipes.
#ifndef QIB_SERVER_NATIVESPI_H
#define QIB_SERVER_NATIVESPI_H

#include <atomic>
#include <unordered_map>

#include "directory/spi.h"
#include "runtime/sem.h"

class DelayedEvent;
class FdEvent;
class Message;
class NativeHelper;
class QibEvent;

// Daemon side of a native module: relays each call to the helper of the caller's native identity.
class NativeSPI : public DirectorySPI {
public:
    // Registers the provider under its own key, which every helper of this start file serves under.
    explicit NativeSPI(const char* startupFile);
    ~NativeSPI() override;

    int resolve(const Endpoint* endpoint, const Principal* p, DirectoryObject* current,
                const DirNameEntry* component, DirectoryObject*& out) override;
    int search(const Endpoint* endpoint, const Principal* p, SearchHelper* filter, DirectoryObject* current,
               const DirNameEntry* component, char* attrList, DirectoryEnumeration* out) override;
    int execute(const Principal* p, DirectoryObject* target, const char* operation, Any** args,
                FutureResult* result) override;
    int getAttributes(const Principal* p, DirectoryObject* target, Attributes*& out) override;
    int list(const Principal* p, DirectoryObject* target, ClassEnumeration* out) override;
    int listen(const Principal*, DirectoryObject*, const DirNameEntry*, int) override { return 0; }
    int getAcl(const Principal* p, DirectoryObject* target, Acl*& out) override;
    bool isIdle() override { return false; }
    bool isNetworkSPI() override { return false; }
    void closeDirectory() override {}

    // The helper of p's native identity with one more use (give it back with release), started when
    // none serves that identity; NULL when p has no usable identity or no helper could be started.
    NativeHelper* getNativeHelper(const Principal* p);
    // Ends one use of a helper.
    static void release(NativeHelper* h);
    // Links a running helper at the head of the list with one use and has the pump read it.
    static void addHelper(NativeHelper* h);
    // Logs how a helper process ended (the daemon's reaper, for every child). A helper forked and not
    // yet listed has its end kept until addHelper lists it.
    static void processEnded(int pid, int status);
    // A helper process forked now: its end is kept for addHelper (called with _nhList held, before
    // the reaper can report the pid).
    static void helperForked(int pid);
    // Marks idle and dead helpers for close and deletes those marked long enough ago (clean-up timer).
    static void cleanup();

    char* startupFile;

    // Newest first; the list, use counts, last uses and the closing flags are guarded by _nhList.
    static NativeHelper* _nativeHelpers;
    static CriticalBlock& _nhList;
};

// The daemon's handle on one helper process, itself a provider whose operations are relays.
class NativeHelper : public DirectorySPI {
public:
    // Takes over both descriptors (the read end is made non-blocking).
    NativeHelper(const char* startupFile, const char* login, const char* service, int pid, int writeFd,
                 int readFd);
    // SIGTERM to the process, descriptors closed; waiting calls end with 14.
    ~NativeHelper() override;

    // Starts the helper process of (startupFile, login, service) serving under providerKey; NULL on
    // failure.
    static NativeHelper* create(const char* startupFile, const char* login, const char* service,
                                const char* providerKey);

    int resolve(const Endpoint* endpoint, const Principal* p, DirectoryObject* current,
                const DirNameEntry* component, DirectoryObject*& out) override;
    int search(const Endpoint* endpoint, const Principal* p, SearchHelper* filter, DirectoryObject* current,
               const DirNameEntry* component, char* attrList, DirectoryEnumeration* out) override;
    int execute(const Principal* p, DirectoryObject* target, const char* operation, Any** args,
                FutureResult* result) override;
    int getAttributes(const Principal* p, DirectoryObject* target, Attributes*& out) override;
    int list(const Principal* p, DirectoryObject* target, ClassEnumeration* out) override;
    int listen(const Principal*, DirectoryObject*, const DirNameEntry*, int) override { return 0; }
    int getAcl(const Principal* p, DirectoryObject* target, Acl*& out) override;
    bool isIdle() override { return false; }
    bool isNetworkSPI() override { return false; }
    void closeDirectory() override {}

    // Writes the request and waits for its reply: the reply (the caller frees it), or NULL after a
    // time-out ("exchanged failed -- timeout") or when the helper is or becomes dead.
    Message* exchange(DelayedEvent* event, const Message* request);
    // Pump thread, when the reply pipe is readable: -1 at end of file, on a read error or a frame
    // that cannot be right (the helper is then dead), else 0.
    int dataAvailable();
    // Dispatches the complete received message (pump thread).
    void processMessage();
    // Marks the helper dead and ends every waiting call with 14.
    void markDead();
    bool isDead() const { return _dead.load(); }

    // Frames and writes one message whole: 4-byte length in host order, the header without its
    // record byte, the payload. 0, or -1 when the write failed (or, with timeoutMs >= 0 on a
    // non-blocking descriptor, did not end in time). Callers serialise writes per pipe.
    static int reply(int fd, const Message* message, int timeoutMs = -1);

    // The helper process's loop over the request pipe; never returns.
    static void runServer(DirectorySPI* spi, int requestFd, int replyFd) __attribute__((noreturn));
    // The loop itself: the exit code the process is to end with (0 when the request pipe closed or
    // a body was cut short, 1 after a failed read).
    static int serve(DirectorySPI* spi, int requestFd, int replyFd);
    // Answers one complete request on replyFd.
    static void handleRequest(DirectorySPI* spi, Message* request, int replyFd);
    // In a helper process: sends the event (taken) to the daemon.
    static void queueEvent(QibEvent* event);

    // The key for log lines: "<start file>-<login>@<service>".
    char* key;
    // The identity served; helpers are matched on these three.
    char* startFile;
    char* login;
    char* service;
    int writeFd;
    int readFd;
    int pid;
    // Guarded by NativeSPI::_nhList.
    int useCount;
    long long lastUseMs;
    bool closing;
    // The daemon reaped the process.
    std::atomic<bool> ended;
    NativeHelper* next;

    // The reply pipe of a helper process, -1 elsewhere.
    static int serverOutPipe;

private:
    friend class NativeHelperThread;
    friend class NativeSPI;

    // Builds a request with a fresh id, exchanges it, decodes the reply header and returns 0 with
    // the reply's items, or an error code.
    int relay(int expectedType, Message* request, DelayedEvent* event, struct DirItems& items);
    static int writeWaitMs();

    // Receive state of the reply pipe (pump thread).
    Message* _inMessage;
    int _bodyReceived;
    int _bodyLength;
    int _prefixReceived;
    unsigned char _prefix[4];

    std::atomic<bool> _dead;
    // Serialises the writes on the request pipe.
    CriticalBlock _writeLock;
    // Outstanding requests by id; replies are matched here only.
    CriticalBlock _waitLock;
    std::unordered_map<long long, DelayedEvent*> _waiting;
    // The pump's reader of the reply pipe; made, dropped and read on the pump thread only.
    FdEvent* _watch;
};

#endif
