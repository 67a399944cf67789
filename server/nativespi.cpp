// The native provider, its per-user helper processes and the pipe protocol between them.
//
// Frames on both pipes: a 4-byte length N in host order, then the message header without its record
// byte (big-endian payload length N - 8, big-endian type), then the payload. Every request and reply
// opens with a request id except M_PROXY_REGISTER, M_SET_SECDATA and M_EVENT_DISPATCH.
#include "server/nativespi.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "directory/acl.h"
#include "directory/attributes.h"
#include "directory/dirname.h"
#include "directory/dirobject.h"
#include "directory/dirprotocol.h"
#include "directory/enumeration.h"
#include "directory/future.h"
#include "directory/principal.h"
#include "directory/qibevent.h"
#include "directory/searchhelper.h"
#include "runtime/event.h"
#include "runtime/log.h"
#include "runtime/message.h"
#include "runtime/qibrane_os.h"
#include "runtime/thr.h"
#include "runtime/translatable.h"
#include "runtime/unix_creds.h"
#include "server/domctxt.h"
#include "server/qibrane.h"

// Runs directory operations in helper processes, one per combination of start file, login and
// service. An operation picks or starts a helper, writes a request to its pipe and sleeps until
// the pump thread reads the reply with the same request id. In the helper process, serve reads
// those requests and calls the real provider. _nhList guards the helper list, use counts and
// closing marks, _waitLock a helper's table of waiters, and _writeLock its request pipe. Clean-up
// only marks and unlinks helpers; the pump deletes them, because it may be reading from one.
NativeHelper* NativeSPI::_nativeHelpers = nullptr;
// Allocated and never destroyed, like the other globals made this way below, so threads still
// running while the process exits don't meet a destructed lock.
CriticalBlock& NativeSPI::_nhList = *new CriticalBlock();
// Stays -1 except in a helper process, where runServer sets it. queueEvent takes a negative value
// to mean that there is no daemon to send to.
int NativeHelper::serverOutPipe = -1;

namespace {

// Stands for more than malformed data: a dead helper, a failed write and a reply that never came
// also reach the caller as this code.
const int kProtocolError = 14;
// What onHelper returns whenever it gets no helper, so a failed fork or pipe shows up as this code
// too; the log tells them apart.
const int kLoginFailure = 20;
// Size of one read, not a limit on messages. A body of 10000 bytes takes at least three reads:
// 4096, 4096 and 1808.
const int kChunk = 4096;

// Serialises the writes of a helper process (replies and events of any thread).
CriticalBlock& replyBlock = *new CriticalBlock();

// Helpers unlinked by clean-up, deleted by the pump once it dropped their readers. Under _nhList.
std::vector<NativeHelper*>& retired = *new std::vector<NativeHelper*>();

// Helpers forked and not yet listed, by pid: how each ended, kNotEnded while it runs. A helper that
// ends during its set-up is reaped before addHelper lists it; without this its end went unlogged and
// the helper was later signalled by a pid that may be another process's by then. Under _nhList.
const int kNotEnded = -1;
std::unordered_map<int, int>& forkedHelpers = *new std::unordered_map<int, int>();

void logEnd(const NativeHelper* h, int pid, int status) {
    if (WIFEXITED(status))
        log(0, "Native helper %s (%d) ended with exit code %d", h->key, pid, WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        log(0, "Native helper %s (%d) ended by signal %d", h->key, pid, WTERMSIG(status));
}

// Identities whose helper is being started, outside _nhList; their first callers wait here.
struct Starting {
    // Own copies, because the login and service of the caller live in buffers on its stack.
    std::string startFile, login, service;
};
// Guards the vector below. Where both locks are needed, this one is taken before _nhList; keep
// that order.
CondBlock& startBlock = *new CondBlock();
std::vector<Starting>& starting = *new std::vector<Starting>();

// Compares the three parts and not the joined key, which can be ambiguous: file "a-b" with login
// "c" and file "a" with login "b-c" both give "a-b-c@" plus the service.
bool sameIdentity(const NativeHelper* h, const char* startFile, const char* login, const char* service) {
    return strcmp(h->startFile, startFile) == 0 && strcmp(h->login, login) == 0 &&
           strcmp(h->service, service) == 0;
}

bool sameIdentity(const Starting& s, const char* startFile, const char* login, const char* service) {
    return s.startFile == startFile && s.login == login && s.service == service;
}

long long idleLimitMs() { return qibScaledMs(60000); }

// Blocking read of up to len bytes: the count, 0 at end of file, -1 on failure.
ssize_t readSome(int fd, void* p, size_t len) {
    // Only an interrupted call is repeated. A short count is normal on a pipe, so callers loop
    // until they have all they need.
    for (;;) {
        ssize_t n = read(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

std::string pemOfCert(X509* cert) {
    std::string out;
    if (!cert) return out;
    BIO* b = BIO_new(BIO_s_mem());
    if (b && PEM_write_bio_X509(b, cert) == 1) {
        char* data = nullptr;
        long n = BIO_get_mem_data(b, &data);
        // Copied here because data points into the BIO's own memory, which goes with BIO_free.
        if (n > 0) out.assign(data, (size_t)n);
    }
    BIO_free(b);
    return out;
}

// A frame length no message can have: shorter than its header or beyond the codec's limit.
bool badLength(long long n) { return n < 8 || (unsigned long long)(n - 8) > Message::kMaxPayload; }

// Bytes read from a helper's pipe; 0 when it has none just now, -1 when the helper closed it or the
// read failed (logged).
ssize_t readPipe(int fd, void* buf, size_t n, const char* key, int pid) {
    for (;;) {
        ssize_t got = read(fd, buf, n);
        if (got > 0) return got;
        // End of file can't be passed on as 0, since 0 already tells the caller to come back
        // later.
        if (got == 0) return -1;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        log(errno, "Read failure on helper %s (%d)", key, pid);
        return -1;
    }
}

}  // namespace

// ---------------------------------------------------------------- the pump thread

// Reads the reply pipes of every helper through its own reactor: one descriptor event per helper
// that is neither closing nor dead, rebuilt when nudged.
class NativeHelperThread : public DaemonThread, public EventHandler {
public:
    NativeHelperThread() : _wake(nullptr) { _deleteOnExit = false; }

    void run() override {
        _wake = new CountEvent(this);
        setInitialized();
        // A nudge that arrives while _wake is still null does nothing, so this first scan takes in
        // the helpers listed by then.
        rebuild();
        for (;;) Reactor::run(-1);
    }

    // Any thread: the pump rebuilds its descriptor set.
    void nudge() {
        if (_wake) _wake->advanceWriteCount();
    }

    void handleEvent(Event* e) override {
        if (e == _wake) {
            // Taken before the scan, so that a nudge for a helper listed during the scan isn't
            // swallowed along with the one being served.
            _wake->advanceReadCount();
            rebuild();
            return;
        }
        // An event whose reader has been dropped has no entry any more and is ignored.
        auto it = _byEvent.find(e);
        if (it == _byEvent.end()) return;
        NativeHelper* h = it->second;
        // Non-zero means end of file, a read error or a malformed frame. None of these can be
        // recovered from, as the position in the stream is lost; markDead then fails every waiting
        // request at once. The helper stays listed until clean-up takes it out.
        if (h->dataAvailable() != 0) {
            h->markDead();
            // The reader of a dead pipe would fire for ever; the rebuild drops it.
            e->enabled(false);
            nudge();
        }
    }

private:
    void rebuild() {
        // Collected under the lock and deleted after it is released, so that signalling the
        // process and closing its pipes doesn't hold up callers looking for a helper.
        std::vector<NativeHelper*> gone;
        {
            CriticalSection cs(NativeSPI::_nhList);
            for (NativeHelper* h = NativeSPI::_nativeHelpers; h; h = h->next) {
                // Compares the wanted state with the present one, so repeated or merged nudges do
                // no harm: a helper that already has its reader is left alone.
                bool want = !h->closing && !h->isDead();
                if (want && !h->_watch) {
                    h->_watch = new FdEvent(this, h->readFd, FdEvent::READ);
                    _byEvent[h->_watch] = h;
                } else if (!want && h->_watch) {
                    drop(h);
                }
            }
            gone.swap(retired);
        }
        for (NativeHelper* h : gone) {
            // A retired helper is no longer in the list, so the loop above can't have dropped its
            // reader. Without this, _byEvent would keep a pointer to a deleted helper.
            if (h->_watch) drop(h);
            delete h;
        }
    }

    void drop(NativeHelper* h) {
        _byEvent.erase(h->_watch);
        delete h->_watch;
        h->_watch = nullptr;
    }

    CountEvent* _wake;
    std::unordered_map<Event*, NativeHelper*> _byEvent;
};

namespace {

// Published once the thread runs; read by any thread that nudges it.
std::atomic<NativeHelperThread*> nativeThread{nullptr};
std::once_flag pumpOnce;

void ensurePump() {
    // Threads that arrive together wait here until the first has started the pump, so there is one
    // pump per process and it is published when this returns.
    std::call_once(pumpOnce, [] {
        NativeHelperThread* t = new NativeHelperThread();
        t->start();
        nativeThread = t;
    });
}

void nudgePump() {
    if (NativeHelperThread* t = nativeThread.load()) t->nudge();
}

}  // namespace

// ---------------------------------------------------------------- NativeSPI

NativeSPI::NativeSPI(const char* file) : startupFile(strdup(file ? file : "")) {
    Registry::registerObject(getDomainGuid(), this);
}

NativeSPI::~NativeSPI() {
    // Taken out of the registry before the start file name it works with is freed.
    Registry::unregisterObject(this);
    free(startupFile);
}

// Returns a helper whose use count already includes the caller, who must give it back with
// release. A live helper of the same identity is shared; otherwise this thread announces the
// identity in starting and creates the helper with no lock held, since forking and the set-up
// writes can take long. Callers for other identities are not held up meanwhile. Null means that no
// login was found or no process could be started.
NativeHelper* NativeSPI::getNativeHelper(const Principal* p) {
    Qibrane* q = Qibrane::instance();
    char login[256], password[256], service[256];
    if (!p || p->getBestNativeLogin(q->authList(), q->lockUser(), login, sizeof login, password,
                                    sizeof password, service, sizeof service, nullptr, 0) != 0) {
        log(0, "Unable to find native identity for user to run directory operation");
        return nullptr;
    }
    // The password item never leaves this frame.
    memset(password, 0, sizeof password);

    startBlock.lock();
    for (;;) {
        {
            CriticalSection cs(_nhList);
            for (NativeHelper* h = _nativeHelpers; h; h = h->next) {
                if (h->isDead() || h->closing || !sameIdentity(h, startupFile, login, service)) continue;
                // Counted under the same hold of _nhList that found it. Clean-up marks only
                // helpers with a count of zero, so it can't close this one in between.
                h->lastUseMs = qib_monotonic_ms();
                h->useCount++;
                startBlock.unlock();
                return h;
            }
        }
        // After each wait the loop starts over with the list. If the other caller succeeded, its
        // helper is found there; if it failed, neither a helper nor a starting entry is left and
        // this thread makes the next attempt.
        bool busy = false;
        for (const Starting& s : starting)
            if (sameIdentity(s, startupFile, login, service)) busy = true;
        if (!busy) break;
        // Another caller starts this identity's helper: share it once it runs.
        startBlock.wait(200);
    }
    // Entered without letting go of startBlock since the check, or two callers could both find the
    // identity free and start a helper each.
    starting.push_back(Starting{startupFile, login, service});
    startBlock.unlock();

    NativeHelper* h = NativeHelper::create(startupFile, login, service, getDomainGuid());
    // A helper whose set-up failed is listed as well, already dead: exchange refuses it at once,
    // later callers pass over it, and clean-up disposes of it.
    if (h) addHelper(h);

    startBlock.lock();
    // Searched again by identity, because entries of other callers may have come and gone and
    // moved this one to another index.
    for (size_t i = 0; i < starting.size(); i++) {
        if (sameIdentity(starting[i], startupFile, login, service)) {
            starting.erase(starting.begin() + (long)i);
            break;
        }
    }
    // Waiters for different identities share this block, so all are woken and each checks for its
    // own.
    startBlock.broadcast();
    startBlock.unlock();
    if (h) Qibrane::instance()->requireNativeCleanup();
    return h;
}

// The caller holds _nhList, and must have held it since before the fork, so that processEnded
// can't look for the pid before it is entered.
void NativeSPI::helperForked(int pid) { forkedHelpers[pid] = kNotEnded; }

void NativeSPI::addHelper(NativeHelper* h) {
    ensurePump();
    {
        CriticalSection cs(_nhList);
        // From here on the list takes over from forkedHelpers. If the child has already been
        // reaped, ended is set now, which keeps the destructor from signalling a pid that may
        // belong to another process.
        auto early = forkedHelpers.find(h->pid);
        if (early != forkedHelpers.end()) {
            if (early->second != kNotEnded) {
                h->ended = true;
                logEnd(h, h->pid, early->second);
            }
            forkedHelpers.erase(early);
        }
        // This is the creator's own use; onHelper releases it after the first operation.
        h->useCount = 1;
        h->lastUseMs = qib_monotonic_ms();
        h->next = _nativeHelpers;
        _nativeHelpers = h;
    }
    // The helper has no reader until the pump rebuilds. A reply that comes sooner just waits in
    // the pipe.
    nudgePump();
}

// Leaves lastUseMs alone: idle time is counted from the moment a use was taken, not from its end.
void NativeSPI::release(NativeHelper* h) {
    CriticalSection cs(_nhList);
    if (h->useCount > 0) h->useCount--;
}

// Works in two steps, marking and then unlinking, both measured against the last use. With a limit
// of 60000 ms and a last use at 0, a pass at 61000 marks the helper and the next pass unlinks it.
// A helper that died at 5000 is marked by the next pass once nobody uses it, but stays in the list
// until more than 60000 ms have gone by.
void NativeSPI::cleanup() {
    long long now = qib_monotonic_ms();
    long long idle = idleLimitMs();
    bool nudge = false;
    bool any = false;
    {
        CriticalSection cs(_nhList);
        NativeHelper** pp = &_nativeHelpers;
        while (NativeHelper* h = *pp) {
            // The use count needs no test here: it was zero when closing was set, and
            // getNativeHelper hands out no helper that is closing.
            if (h->closing && now - h->lastUseMs > idle) {
                log(0, "NativeSPI::cleanup: %s (%d) marked for close and unsued.  deleting", h->key, h->pid);
                *pp = h->next;
                h->next = nullptr;
                retired.push_back(h);
                nudge = true;
                // pp stays where it is, as it already points at the link to the following helper.
                continue;
            }
            if (!h->closing && h->useCount == 0 && (h->isDead() || now - h->lastUseMs > idle)) {
                log(0, "NativeSPI::cleanup: %s (%d) marked for deletion (locks = %d)", h->key, h->pid,
                    h->useCount);
                // On the nudge the pump drops the reader of a closing helper, well before the
                // object itself is deleted.
                h->closing = true;
                nudge = true;
            }
            pp = &h->next;
        }
        any = _nativeHelpers != nullptr;
    }
    if (nudge) nudgePump();
    // Asks for another pass while helpers remain. With an empty list the chain stops, and
    // getNativeHelper starts it again with the next helper it creates.
    if (any) Qibrane::instance()->requireNativeCleanup();
}

// Only records the end. Waiting requests are failed by the pump when it sees the pipe close, not
// from here. A pid found neither in the list nor among the forked ones is some other child and is
// ignored.
void NativeSPI::processEnded(int pid, int status) {
    CriticalSection cs(_nhList);
    for (NativeHelper* h = _nativeHelpers; h; h = h->next) {
        if (h->pid != pid) continue;
        h->ended = true;
        logEnd(h, pid, status);
        return;
    }
    auto early = forkedHelpers.find(pid);
    if (early != forkedHelpers.end()) early->second = status;
}

namespace {

// Runs one relay on the helper of p's identity, holding a use of it for the call.
template <typename Relay>
int onHelper(NativeSPI* spi, const Principal* p, Relay relay) {
    // The use taken here keeps the helper from being retired during the relay, so every path after
    // this has to reach release.
    NativeHelper* h = spi->getNativeHelper(p);
    if (!h) return kLoginFailure;
    int rc = relay(h);
    NativeSPI::release(h);
    return rc;
}

}  // namespace

int NativeSPI::resolve(const Endpoint* endpoint, const Principal* p, DirectoryObject* current,
                       const DirNameEntry* component, DirectoryObject*& out) {
    // Cleared here as well as in the helper's method, which isn't reached when no helper can be
    // had.
    out = nullptr;
    return onHelper(this, p,
                    [&](NativeHelper* h) { return h->resolve(endpoint, p, current, component, out); });
}

int NativeSPI::search(const Endpoint* endpoint, const Principal* p, SearchHelper* filter,
                      DirectoryObject* current, const DirNameEntry* component, char* attrList,
                      DirectoryEnumeration* out) {
    return onHelper(this, p, [&](NativeHelper* h) {
        return h->search(endpoint, p, filter, current, component, attrList, out);
    });
}

int NativeSPI::execute(const Principal* p, DirectoryObject* target, const char* operation, Any** args,
                       FutureResult* result) {
    return onHelper(this, p, [&](NativeHelper* h) { return h->execute(p, target, operation, args, result); });
}

int NativeSPI::getAttributes(const Principal* p, DirectoryObject* target, Attributes*& out) {
    out = nullptr;
    return onHelper(this, p, [&](NativeHelper* h) { return h->getAttributes(p, target, out); });
}

int NativeSPI::list(const Principal* p, DirectoryObject* target, ClassEnumeration* out) {
    return onHelper(this, p, [&](NativeHelper* h) { return h->list(p, target, out); });
}

int NativeSPI::getAcl(const Principal* p, DirectoryObject* target, Acl*& out) {
    out = nullptr;
    return onHelper(this, p, [&](NativeHelper* h) { return h->getAcl(p, target, out); });
}

// ---------------------------------------------------------------- NativeHelper, daemon side

NativeHelper::NativeHelper(const char* file, const char* user, const char* svc, int p, int wfd, int rfd)
    : key(nullptr),
      startFile(strdup(file ? file : "")),
      login(strdup(user ? user : "")),
      service(strdup(svc ? svc : "")),
      writeFd(wfd),
      readFd(rfd),
      pid(p),
      useCount(0),
      lastUseMs(qib_monotonic_ms()),
      closing(false),
      ended(false),
      next(nullptr),
      _inMessage(nullptr),
      _bodyReceived(0),
      _bodyLength(0),
      _prefixReceived(0),
      _dead(false),
      _watch(nullptr) {
    // File "a", login "bob" and service "ssh" give "a-bob@ssh". The key names the helper in the
    // log and as the source of its events.
    std::string k = std::string(startFile) + "-" + login + "@" + service;
    key = strdup(k.c_str());
    // The pump serves all helpers from one thread, so a read must never block it. The mode belongs
    // to this end of the pipe alone; the helper's own ends stay blocking, as serve expects.
    if (readFd >= 0) s_setnonblocking(readFd);
    // Writes wait at most as long as a reply would.
    if (writeFd >= 0) s_setnonblocking(writeFd);
}

NativeHelper::~NativeHelper() {
    // A process already reaped may have passed its id on.
    if (pid > 0 && !ended) kill(pid, SIGTERM);
    // Fails whatever still waits, before the strings and descriptors go.
    markDead();
    free(key);
    free(startFile);
    free(login);
    free(service);
    if (writeFd > 0) close(writeFd);
    if (readFd > 0) close(readFd);
    delete _inMessage;
}

// Returns null if anything fails up to and including the fork. Once the child exists, a helper
// object is returned in any case, dead if the set-up frames could not be written, so that the
// process has an owner that will end it.
NativeHelper* NativeHelper::create(const char* file, const char* user, const char* svc,
                                   const char* providerKey) {
    ensurePump();
    Qibrane* q = Qibrane::instance();

    struct passwd pw;
    struct passwd* found = nullptr;
    char pwbuf[1024];
    if (s_getpwnam_r(user, &pw, pwbuf, sizeof pwbuf, &found) != 0 || !found) {
        log(errno, "Native Factory: Unable lookup username in naming mechanism");
        return nullptr;
    }
    uid_t uid = pw.pw_uid;
    gid_t gid = pw.pw_gid;

    // Close-on-exec until the child hands its own two ends on: no other child of the daemon may
    // inherit them.
    int request[2], replies[2];
    // Index 0 is the reading end of a pipe. The child gets request[0] and replies[1]; the daemon
    // keeps request[1] and replies[0].
    if (pipe2(request, O_CLOEXEC) != 0) return nullptr;
    if (pipe2(replies, O_CLOEXEC) != 0) {
        close(request[0]);
        close(request[1]);
        return nullptr;
    }
    auto closeAll = [&] {
        close(request[0]);
        close(request[1]);
        close(replies[0]);
        close(replies[1]);
    };

    q->verifyQibraneConf();
    char chrootDir[1024];
    bool jailed = s_getchroot(chrootDir, sizeof chrootDir, q->installDir(), user) == 0;

    gid_t groups[100];
    int ngroups = 100;
    if (s_getgroups(uid, groups, &ngroups) != 0) {
        closeAll();
        log(0, "Unable to get supplementary groups to start FtProxy");
        return nullptr;
    }

    // Everything the child needs is made here: after the fork it only changes identity and execs.
    int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int dayLog = q->openDayLogForChild();
    Qibrane::ProxyLaunch launch;
    // Only the forking thread lives on in the child. A lock that another thread held at that
    // moment, the allocator's for instance, would never be released there, so lookups and
    // allocations belong before the fork.
    q->prepareProxy(launch, file, request[0], replies[1], jailed ? chrootDir : nullptr, dayLog);
    // With a lock user configured the child keeps the identity the daemon already has.
    bool changeIdentity = q->lockUser() == nullptr;

    pid_t child;
    {
        // The reaper reports the child under the same lock: it finds the pid kept for addHelper.
        CriticalSection cs(NativeSPI::_nhList);
        child = fork();
        if (child > 0) NativeSPI::helperForked(child);
    }
    if (child < 0) {
        // Saved first, as the closes below may overwrite errno.
        int e = errno;
        closeAll();
        if (devNull >= 0) close(devNull);
        if (dayLog >= 0) close(dayLog);
        log(e, "Unable to start child process");
        return nullptr;
    }
    if (child == 0) {
        // The copy made by dup2 doesn't inherit close-on-exec, so descriptor 0 survives the exec
        // although devNull itself does not.
        if (devNull >= 0)
            dup2(devNull, 0);
        else
            close(0);
        // An ignored signal stays ignored across exec. Children that the helper starts are then
        // discarded by the kernel when they end and leave no zombies.
        signal(SIGCHLD, SIG_IGN);
        // The daemon's threads block the signals its signal thread handles; the helper must die of
        // the daemon's SIGTERM.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (changeIdentity) {
            // The order matters: after setuid has given up root, the groups can no longer be
            // changed. A failure ends the child rather than let it run with the wrong rights, and
            // _exit is used so that the daemon's exit handlers and copied stdio buffers are not
            // run or flushed a second time.
            if (setgid(gid) != 0) _exit(11);
            if (setgroups((size_t)ngroups, groups) != 0) _exit(11);
            if (setuid(uid) != 0) _exit(11);
        }
        // Control must not come back from this call, as everything below is the daemon's half.
        Qibrane::execProxy(launch);
    }

    // The daemon must not keep the child's ends. With replies[1] open here, the pump would never
    // see end of file when the helper dies, and with request[0] open, writes to a dead helper
    // would not fail.
    close(request[0]);
    close(replies[1]);
    if (devNull >= 0) close(devNull);
    if (dayLog >= 0) close(dayLog);
    NativeHelper* h = new NativeHelper(file, user, svc, child, request[1], replies[0]);

    // The agent's private key stays in the daemon: the helper gets the certificate only.
    std::string cert = pemOfCert(q->agentCert());
    // Neither frame has a request id or is answered on success, so they go out through reply and
    // not through exchange. Being first in the pipe, they take effect before any directory
    // request.
    Message* reg = DirProtocol::proxyRegister(providerKey);
    Message* sec = DirProtocol::setSecData(cert.data(), cert.size(), "", 0);
    bool ok;
    {
        CriticalSection ws(h->_writeLock);
        ok = reply(h->writeFd, reg, h->writeWaitMs()) == 0 && reply(h->writeFd, sec, h->writeWaitMs()) == 0;
    }
    delete reg;
    delete sec;
    if (!ok) {
        log(errno, "Unable to set up helper %s (%d)", h->key, h->pid);
        h->markDead();
    }
    return h;
}

// Writes one whole frame and returns 0, or -1 on failure. The caller holds the lock of that pipe,
// because a frame can take several writev calls and another thread's bytes must not land in
// between. With a negative timeout there is no polling, and a full non-blocking pipe counts as a
// failure.
int NativeHelper::reply(int fd, const Message* message, int timeoutMs) {
    Message* m = const_cast<Message*>(message);
    MesgBuffer* b = m->frameForSend();
    size_t total = m->frameSize();
    // Nine bytes are the record byte and the two 4-byte header fields. A payload of 20 makes a
    // frame of 29 and is announced as 28, from which the receiver gets back 28 - 8 = 20.
    if (!b || total < 9 || m->getError() != 0) return -1;
    // Host order: both ends run on this machine.
    uint32_t n = (uint32_t)(total - 1);
    std::vector<struct iovec> iov;
    iov.push_back({&n, sizeof n});
    // Only the first buffer begins with the record byte, so skip falls to 0 after one round.
    for (size_t skip = 1; b; b = b->next, skip = 0)
        if (b->used > skip) iov.push_back({b->data + skip, b->used - skip});
    // The whole frame, however the pipe takes it.
    long long deadline = timeoutMs >= 0 ? qib_monotonic_ms() + timeoutMs : 0;
    size_t i = 0;
    while (i < iov.size()) {
        // The system limits how many pieces one writev accepts, so a message in many buffers goes
        // out in several rounds.
        int cnt = (int)std::min<size_t>(iov.size() - i, 512);
        ssize_t w = writev(fd, &iov[i], cnt);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && timeoutMs >= 0) {
            // A helper that reads nothing for the whole wait is as good as dead.
            long long left = deadline - qib_monotonic_ms();
            if (left <= 0) {
                errno = ETIMEDOUT;
                return -1;
            }
            struct pollfd pfd = {fd, POLLOUT, 0};
            // The result isn't needed: the write is simply tried again, and the deadline, which
            // covers the frame as a whole, decides when to stop.
            poll(&pfd, 1, (int)std::min<long long>(left, 1000));
            continue;
        }
        if (w <= 0) return -1;
        // After a partial write, finished pieces are skipped and the next one is shortened. With
        // pieces of 4, 8 and 100 bytes and 10 written, the first is done, and the second moves on
        // by 6 and has 2 left.
        size_t left = (size_t)w;
        while (i < iov.size() && left >= iov[i].iov_len) left -= iov[i++].iov_len;
        if (left) {
            iov[i].iov_base = (char*)iov[i].iov_base + left;
            iov[i].iov_len -= left;
        }
    }
    return 0;
}

// May be called repeatedly and from any thread; a second call finds the table empty. Because _dead
// is set under _waitLock, a request is either entered in time to be failed here or turned away by
// exchange.
void NativeHelper::markDead() {
    std::vector<DelayedEvent*> waiting;
    {
        CriticalSection cs(_waitLock);
        _dead = true;
        for (auto& w : _waiting) waiting.push_back(w.second);
        _waiting.clear();
        // Set while the table lock is held: a waiter that finds its entry gone finds the result set.
        for (DelayedEvent* e : waiting) e->setError(kProtocolError);
    }
}

// Sends one request and waits for its answer. The caller owns the returned message; null means a
// dead helper, a failed write or a timeout.
Message* NativeHelper::exchange(DelayedEvent* event, const Message* request) {
    {
        CriticalSection cs(_waitLock);
        if (_dead) return nullptr;
        // Entered before the write, since the pump may read the reply before the write has even
        // returned.
        _waiting[event->id] = event;
    }
    int wrc;
    {
        CriticalSection ws(_writeLock);
        wrc = reply(writeFd, request, writeWaitMs());
    }
    if (wrc != 0) {
        log(errno, "Unable to write to helper %s (%d)", key, pid);
        // Part of the frame may already be in the pipe, so the helper can't be used for another
        // request. This also sets the error on our own event, which ends the wait below.
        markDead();
    }
    bool answered = event->waitResult(qibScaledMs(30000));
    Message* m = nullptr;
    bool pending;
    {
        CriticalSection cs(_waitLock);
        // The table decides, not the result of the wait. An entry still there means that nobody
        // answered; if it is gone, a reply or markDead took it, perhaps just after the wait ran
        // out, and a reply is still used. One that comes after the erase is dropped by
        // processMessage.
        pending = _waiting.erase(event->id) > 0;
        if (!pending && !event->isError) m = (Message*)event->value;
        event->value = nullptr;
    }
    if (pending && !answered) log(0, "exchanged failed -- timeout");
    return m;
}

// Counted separately from the wait for the reply: before scaling, a write that takes 29 s followed
// by a full wait keeps the caller for 59 s.
int NativeHelper::writeWaitMs() { return qibScaledMs(30000); }

// Takes over the request and deletes it, also when nothing could be sent. Returns 0 only for a
// reply of the expected type that decoded, the helper's own code for an error reply, and
// kProtocolError otherwise.
int NativeHelper::relay(int expectedType, Message* request, DelayedEvent* event, DirItems& it) {
    Message* m = exchange(event, request);
    delete request;
    if (!m) return kProtocolError;
    it.type = m->type;
    int rc;
    if (m->type == M_ERROR_REPLY) {
        rc = DirProtocol::readFromServer(m, it) == 0 ? it.code : kProtocolError;
        // An error reply never stands for success.
        if (rc == 0) rc = kProtocolError;
    } else if (m->type != expectedType) {
        rc = kProtocolError;
    } else {
        // A search keeps in it.results the entries read before a failure.
        rc = DirProtocol::readFromServer(m, it) == 0 ? 0 : kProtocolError;
    }
    delete m;
    return rc;
}

int NativeHelper::resolve(const Endpoint*, const Principal* p, DirectoryObject* current,
                          const DirNameEntry* component, DirectoryObject*& out) {
    out = nullptr;
    // May live on the stack: by the time relay returns, its entry has left the table, so no other
    // thread can still reach it.
    DelayedEvent e(nullptr);
    DirItems it;
    int rc = relay(M_RESOLVE_REPLY, DirProtocol::resolve(nullptr, e.id, p, current, component), &e, it);
    if (rc != 0) return rc;
    out = it.object;
    // Ownership has passed to the caller, so the item must not keep the pointer. The attribute and
    // ACL calls do the same.
    it.object = nullptr;
    return 0;
}

// The endpoint and the filter are not sent. The helper builds its own filter from the component
// and the attribute list.
int NativeHelper::search(const Endpoint*, const Principal* p, SearchHelper*, DirectoryObject* current,
                         const DirNameEntry* component, char* attrList, DirectoryEnumeration* out) {
    DelayedEvent e(nullptr);
    DirItems it;
    int rc = relay(M_SEARCH_REPLY,
                   DirProtocol::search(M_SEARCH, nullptr, e.id, p, current, component, attrList), &e, it);
    // Done before rc is looked at, so that entries decoded ahead of a failure reach the caller
    // together with the error code.
    if (it.type == M_SEARCH_REPLY && it.results && out) out->takeContents(it.results);
    return rc;
}

int NativeHelper::execute(const Principal* p, DirectoryObject* target, const char* operation, Any** args,
                          FutureResult* result) {
    DelayedEvent e(nullptr);
    DirItems it;
    int rc = relay(M_EXECUTE_REPLY, DirProtocol::execute(nullptr, e.id, p, target, operation, args), &e, it);
    if (rc != 0) return rc;
    // A reply that decodes but holds no result is not passed off as success.
    if (!it.result) return kProtocolError;
    if (result) result->assignFrom(it.result);
    return 0;
}

int NativeHelper::getAttributes(const Principal* p, DirectoryObject* target, Attributes*& out) {
    out = nullptr;
    DelayedEvent e(nullptr);
    DirItems it;
    int rc = relay(M_GET_ATTRIBUTES_REPLY,
                   DirProtocol::objectRequest(M_GET_ATTRIBUTES, nullptr, e.id, p, target), &e, it);
    if (rc != 0) return rc;
    out = it.attributes;
    it.attributes = nullptr;
    return 0;
}

int NativeHelper::getAcl(const Principal* p, DirectoryObject* target, Acl*& out) {
    out = nullptr;
    DelayedEvent e(nullptr);
    DirItems it;
    // Unlike the other requests, this one is answered with its own type.
    int rc = relay(M_GET_ACL, DirProtocol::objectRequest(M_GET_ACL, nullptr, e.id, p, target), &e, it);
    if (rc != 0) return rc;
    out = it.acl;
    it.acl = nullptr;
    return 0;
}

int NativeHelper::list(const Principal* p, DirectoryObject* target, ClassEnumeration* out) {
    DelayedEvent e(nullptr);
    DirItems it;
    int rc = relay(M_LIST_REPLY, DirProtocol::objectRequest(M_LIST, nullptr, e.id, p, target), &e, it);
    if (rc != 0) return rc;
    // A reply without a class list still succeeds and leaves out as it was.
    if (out && it.classes) out->takeContents(it.classes);
    return 0;
}

// Called by the pump when the pipe is readable. Progress is kept in members, so a frame may arrive
// in any number of pieces: if two prefix bytes come, the call returns 0 and the next one asks for
// the other two. It handles at most one frame per call and returns -1 when the helper has to be
// given up.
int NativeHelper::dataAvailable() {
    while (_prefixReceived < 4) {
        ssize_t n = readPipe(readFd, _prefix + _prefixReceived, (size_t)(4 - _prefixReceived), key, pid);
        if (n <= 0) return (int)n;
        _prefixReceived += (int)n;
        if (_prefixReceived < 4) continue;
        int32_t len;
        memcpy(&len, _prefix, 4);
        // The length is signed, so a value with the top bit set is negative and is refused as too
        // short. Exactly 8 is allowed: a header with no payload.
        if (badLength(len)) {
            log(0, "Helper %s (%d) sent a frame of %d bytes", key, pid, len);
            return -1;
        }
        _bodyLength = len;
        _bodyReceived = 0;
        delete _inMessage;
        _inMessage = new Message();
    }
    char buf[kChunk];
    while (_bodyReceived < _bodyLength) {
        // Never asks for more than the rest of this frame, so the next frame's prefix stays in the
        // pipe.
        size_t want = (size_t)(_bodyLength - _bodyReceived);
        if (want > sizeof buf) want = sizeof buf;
        ssize_t n = readPipe(readFd, buf, want, key, pid);
        if (n <= 0) return (int)n;
        size_t left = (size_t)n;
        int rc = _inMessage->read((const unsigned char*)buf, left);
        _bodyReceived += (int)n;
        // The header's length must end the message exactly where the frame ends.
        bool last = _bodyReceived == _bodyLength;
        // Refuses undecodable data, bytes left over after the message, and a message that is
        // complete too early or not complete at the end. Were one let through, every later frame
        // would be read from the wrong position.
        if (rc < 0 || left != 0 || (rc == 1) != last) {
            log(0, "Helper %s (%d) sent a frame whose header disagrees with its length", key, pid);
            return -1;
        }
    }
    processMessage();
    // Null if processMessage gave the message to a waiter; otherwise it is still ours to delete.
    delete _inMessage;
    _inMessage = nullptr;
    _prefixReceived = 0;
    _bodyLength = 0;
    _bodyReceived = 0;
    return 0;
}

void NativeHelper::processMessage() {
    Message* m = _inMessage;
    if (!m) return;
    if (m->type == M_EVENT_DISPATCH) {
        DirItems it;
        it.type = M_EVENT_DISPATCH;
        if (DirProtocol::readFromServer(m, it) != 0 || !it.event) {
            log(0, "Undecodable event from helper %s (%d) dropped", key, pid);
            // Only this event is lost. The frame was read in full, so the stream is in step and
            // the helper stays in use.
            return;
        }
        QibEvent* e = it.event;
        it.event = nullptr;
        DomainContext::queueEvent(e, key, (size_t)_bodyLength);
        return;
    }
    long long id = 0;
    if (m->readInt64(id) != 0) {
        log(0, "Reply without request id from helper %s (%d) dropped", key, pid);
        return;
    }
    CriticalSection cs(_waitLock);
    auto w = _waiting.find(id);
    if (w == _waiting.end()) {
        log(0, "Reply %lld of type %d from helper %s (%d) matches no request; dropped", id, m->type, key,
            pid);
        return;
    }
    // The value is set while _waitLock is held. The event lives on the waiter's stack, and
    // exchange has to take this lock before it can return, so the event can't vanish halfway
    // through.
    DelayedEvent* e = w->second;
    _waiting.erase(w);
    // The message now belongs to the waiter, and dataAvailable must not delete it.
    _inMessage = nullptr;
    e->setValue(m);
}

// ---------------------------------------------------------------- the helper process

void NativeHelper::handleRequest(DirectorySPI* spi, Message* m, int replyFd) {
    DirItems it;
    it.type = m->type;
    // Set-up frames carry no request id and get no answer when they succeed; only a failed decode
    // produces an error reply for them.
    bool setup = m->type == M_PROXY_REGISTER || m->type == M_SET_SECDATA;
    bool withId = !setup && m->type != M_EVENT_DISPATCH;
    int rc = 0;
    if (withId && m->readInt64(it.requestId) != 0) {
        it.requestId = 0;
        rc = kProtocolError;
    }
    if (rc == 0) {
        switch (m->type) {
            case M_RESOLVE:
            case M_SEARCH:
            case M_EXECUTE:
            case M_GET_ATTRIBUTES:
            case M_GET_ACL:
            case M_LIST:
            case M_PROXY_REGISTER:
            case M_SET_SECDATA:
                rc = DirProtocol::readFromClient(m, it);
                break;
            default:
                // No handler: answered below without reading further.
                break;
        }
    }
    Message* out = nullptr;
    long long id = it.requestId;
    if (rc != 0) {
        out = DirProtocol::errorReply(M_ERROR_REPLY, id, kProtocolError);
    } else {
        switch (m->type) {
            case M_RESOLVE: {
                DirectoryObject* o = nullptr;
                // The endpoint is null because the request doesn't carry one.
                rc = spi->resolve(nullptr, it.principal, it.object, it.entry, o);
                out = rc == 0 ? DirProtocol::resolveReply(id, o)
                              : DirProtocol::errorReply(M_ERROR_REPLY, id, rc);
                delete o;
                break;
            }
            case M_SEARCH: {
                DirectoryEnumeration found;
                SearchHelper sh;
                sh.set(it.entry, it.attrList);
                rc = spi->search(nullptr, it.principal, &sh, it.object, it.entry, it.attrList, &found);
                out = rc == 0 ? DirProtocol::searchReply(id, &found)
                              : DirProtocol::errorReply(M_ERROR_REPLY, id, rc);
                break;
            }
            case M_EXECUTE: {
                // Without arguments the provider is given an empty, null-terminated array in place
                // of a null pointer.
                Any* none[1] = {nullptr};
                FutureResult* r = new FutureResult(nullptr);
                rc = spi->execute(it.principal, it.object, it.operation, it.args ? it.args : none, r);
                out = rc == 0 ? DirProtocol::executeReply(id, r)
                              : DirProtocol::errorReply(M_ERROR_REPLY, id, rc);
                FutureResult::destroy(r);
                break;
            }
            case M_GET_ATTRIBUTES: {
                Attributes* a = nullptr;
                rc = spi->getAttributes(it.principal, it.object, a);
                out = rc == 0 ? DirProtocol::attributesReply(id, a)
                              : DirProtocol::errorReply(M_ERROR_REPLY, id, rc);
                delete a;
                break;
            }
            case M_GET_ACL: {
                Acl* a = nullptr;
                rc = spi->getAcl(it.principal, it.object, a);
                out = rc == 0 ? DirProtocol::aclReply(id, a) : DirProtocol::errorReply(M_ERROR_REPLY, id, rc);
                delete a;
                break;
            }
            case M_LIST: {
                ClassEnumeration classes;
                rc = spi->list(it.principal, it.object, &classes);
                out = rc == 0 ? DirProtocol::listReply(id, &classes)
                              : DirProtocol::errorReply(M_ERROR_REPLY, id, rc);
                break;
            }
            case M_PROXY_REGISTER:
                if (it.text1) spi->setDomainGuid(it.text1);
                break;
            case M_SET_SECDATA: {
                Qibrane* q = Qibrane::instance();
                X509* cert = nullptr;
                EVP_PKEY* key = nullptr;
                if (it.data && it.dataLength) {
                    BIO* b = BIO_new_mem_buf(it.data, (int)it.dataLength);
                    cert = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
                    BIO_free(b);
                }
                // The daemon keeps its private key: an empty key item is the normal case.
                if (it.data2 && it.data2Length) {
                    BIO* b = BIO_new_mem_buf(it.data2, (int)it.data2Length);
                    key = b ? PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr) : nullptr;
                    BIO_free(b);
                }
                if (cert) {
                    if (q->_agentCert) X509_free(q->_agentCert);
                    q->_agentCert = cert;
                }
                // The certificate is replaced only by one that parsed, but the key in any case, so
                // an empty key item clears it.
                if (q->_agentKey) EVP_PKEY_free(q->_agentKey);
                q->_agentKey = key;
                break;
            }
            default:
                out = DirProtocol::errorReply(M_ERROR_REPLY, id, kProtocolError);
                break;
        }
    }
    if (out) {
        CriticalSection cs(replyBlock);
        reply(replyFd, out);
    }
    delete out;
}

// Handles one request at a time, in the order of arrival, so a slow operation delays the others
// sent to this helper. Returns 0 when the daemon closes the pipe, which is the normal way to end,
// and 1 after a read error between frames or a malformed frame.
int NativeHelper::serve(DirectorySPI* spi, int requestFd, int replyFd) {
    char buf[kChunk];
    for (;;) {
        unsigned char prefix[4];
        size_t got = 0;
        while (got < 4) {
            ssize_t n = readSome(requestFd, prefix + got, 4 - got);
            if (n == 0) return 0;
            if (n < 0) {
                log(errno, "Unexpected read failure in native server");
                return 1;
            }
            got += (size_t)n;
        }
        int32_t len;
        memcpy(&len, prefix, 4);
        if (badLength(len)) {
            log(0, "Unexpected frame of %d bytes in native server", len);
            return 1;
        }
        Message* m = new Message();
        long long left = len;
        int rc = 0;
        while (left > 0) {
            // Stops at the end of the frame, as the daemon's side does, and leaves the next prefix
            // unread.
            size_t want = left > kChunk ? kChunk : (size_t)left;
            ssize_t n = readSome(requestFd, buf, want);
            if (n <= 0) {
                delete m;
                return 0;
            }
            size_t rest = (size_t)n;
            rc = m->read((const unsigned char*)buf, rest);
            left -= n;
            if (rc < 0 || rest != 0 || (rc == 1) != (left == 0)) {
                log(0, "Unexpected frame in native server");
                delete m;
                return 1;
            }
        }
        handleRequest(spi, m, replyFd);
        delete m;
    }
}

void NativeHelper::runServer(DirectorySPI* spi, int requestFd, int replyFd) {
    // Assertion failures in a helper return silently.
    _shutdown = true;
    // Set before the first request is served, so that events the provider raises from then on have
    // a way out.
    serverOutPipe = replyFd;
    int code = spi ? serve(spi, requestFd, replyFd) : 1;
    // _exit runs no exit handlers or static destructors, which threads of the provider might still
    // depend on, but it flushes no stdio buffers either; hence the explicit flush.
    fflush(NULL);
    _exit(code);
}

// Takes ownership of the event on every path. Outside a helper process it is simply deleted.
void NativeHelper::queueEvent(QibEvent* event) {
    if (!event) return;
    if (serverOutPipe < 0) {
        delete event;
        return;
    }
    Message* m = DirProtocol::eventDispatch(event);
    delete event;
    {
        CriticalSection cs(replyBlock);
        reply(serverOutPipe, m);
    }
    delete m;
}
