// Remote file streams of the directory server: a file read pushed to the client by a SenderThread,
// and file writes received into a temporary file that replaces the target on the last message.
// Every open, create, rename and removal runs as the principal's native identity in a short-lived
// child, which hands the open descriptor back over a socket pair.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/openat2.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "directory/dirobject.h"
#include "directory/dirprotocol.h"
#include "directory/principal.h"
#include "runtime/coms.h"
#include "runtime/log.h"
#include "runtime/message.h"
#include "runtime/qibrane_os.h"
#include "runtime/thr.h"
#include "runtime/unix_creds.h"
#include "server/dirserv.h"
#include "server/qibrane.h"
#include "server/streamplaces.h"
#include "zem/any.h"

namespace {

enum { CHUNK = 4096, MAX_QUEUED = 1 << 20 };

// The native identity a principal acts as on this host, looked up before any fork.
struct NativeId {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string prefix;  // chroot.conf prefix of the login, empty when none
};

int nativeIdentity(const Principal* p, NativeId& id) {
    Qibrane* q = Qibrane::instance();
    char login[256], service[256];
    if (!p || p->getBestNativeLogin(q->authList(), q->lockUser(), login, sizeof login, nullptr, 0, service,
                                    sizeof service, nullptr, 0) != 0)
        return 23;
    struct passwd pw;
    char buf[4096];
    struct passwd* res = nullptr;
    if (s_getpwnam_r(login, &pw, buf, sizeof buf, &res) != 0 || !res) return 23;
    id.uid = pw.pw_uid;
    id.gid = pw.pw_gid;
    char** names = nullptr;
    if (s_getgrouplist(login, &names) == 0 && names) {
        for (char** n = names; *n; n++) {
            int g = s_get_gid(*n);
            if (g != -1) id.groups.push_back((gid_t)g);
        }
        s_free_grouplist(names);
    }
    if (id.groups.empty()) id.groups.push_back(id.gid);
    char prefix[1024];
    if (s_getchroot(prefix, sizeof prefix, q->installDir(), login) == 0) id.prefix = prefix;
    return 0;
}

enum FileOp { OP_READ, OP_CREATE_TEMP, OP_RENAME, OP_UNLINK, OP_PROBE_TARGET };

// Result of one operation in the child: errno (0 success), a mode and maybe a descriptor.
struct OpResult {
    int error;
    int mode;
    int exists;
    int regular;  // OP_PROBE_TARGET: what exists is a regular file
};

// A path the child opens beneath the login's root: the part below the prefix, and its directory and
// last name for the calls that act on a name rather than a file.
struct InRoot {
    std::string rel;
    std::string dir;
    std::string leaf;
};

InRoot inRoot(const NativeId& id, const char* path) {
    InRoot r;
    std::string p = path ? path : "";
    if (!id.prefix.empty() && p.compare(0, id.prefix.size(), id.prefix) == 0) p = p.substr(id.prefix.size());
    r.rel = p.empty() ? std::string(".") : p;
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
        r.dir = ".";
        r.leaf = p;
    } else {
        r.dir = slash == 0 ? std::string("/") : p.substr(0, slash);
        r.leaf = p.substr(slash + 1);
    }
    return r;
}

// The file-op child shares the daemon's memory instead of copying it: a fork of a daemon this size,
// with many threads running, copies its page tables and then makes every thread fault on each page
// it writes, which on a busy host stalled links and logins for seconds at every file op. Sharing
// the memory (and the calling thread's thread storage) means the child may run no C library or
// sanitizer code at all: it makes its system calls itself, never touches errno, and writes only
// its own stack.
#if defined(__x86_64__)
__attribute__((always_inline)) inline long rawCall(long n, long a = 0, long b = 0, long c = 0, long d = 0,
                                                   long e = 0) {
    long ret;
    register long r10 asm("r10") = d;
    register long r8 asm("r8") = e;
    asm volatile("syscall"
                 : "=a"(ret)
                 : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                 : "rcx", "r11", "memory");
    return ret;
}
#elif defined(__aarch64__)
__attribute__((always_inline)) inline long rawCall(long n, long a = 0, long b = 0, long c = 0, long d = 0,
                                                   long e = 0) {
    register long x8 asm("x8") = n;
    register long x0 asm("x0") = a;
    register long x1 asm("x1") = b;
    register long x2 asm("x2") = c;
    register long x3 asm("x3") = d;
    register long x4 asm("x4") = e;
    asm volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
    return x0;
}
#else
#error "the file-op child needs its system calls written for this processor"
#endif

// What the child does, all worked out by the parent: the child only reads it.
struct ChildJob {
    FileOp op;
    bool root;
    uid_t uid;
    gid_t gid;
    const gid_t* groups;
    long ngroups;
    const char* rootDir;
    const char* rel;
    const char* dir;
    const char* leaf;
    const char* dir2;
    const char* leaf2;
    int mode;
    int sock;
};

// The child's own kernel error numbers: a negative return is -errno.
#define CHILD_NO_SANITIZE __attribute__((noinline, no_sanitize("address", "undefined", "thread")))

CHILD_NO_SANITIZE int childOpen(int dirFd, const char* path, long flags) {
    struct open_how how;
    how.flags = (unsigned long long)(flags | O_CLOEXEC);
    how.mode = 0;
    // A walk kept inside a root must not leave it through a process's magic links either.
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    for (int i = 0; i < 20; i++) {
        long r = rawCall(SYS_openat2, dirFd, (long)path, (long)&how, (long)sizeof how);
        // EAGAIN: a rename raced the in-root walk; the kernel asks for a retry.
        if (r >= 0 || (r != -EINTR && r != -EAGAIN)) return (int)r;
    }
    return -EAGAIN;
}

CHILD_NO_SANITIZE void childAnswer(int sock, const OpResult* r, int fd) {
    struct iovec iov;
    iov.iov_base = (void*)r;
    iov.iov_len = sizeof *r;
    struct msghdr mh;
    mh.msg_name = nullptr;
    mh.msg_namelen = 0;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = nullptr;
    mh.msg_controllen = 0;
    mh.msg_flags = 0;
    union {
        struct cmsghdr h;
        char bytes[CMSG_SPACE(sizeof(int))];
    } ctrl;
    if (fd >= 0) {
        ctrl.h.cmsg_level = SOL_SOCKET;
        ctrl.h.cmsg_type = SCM_RIGHTS;
        ctrl.h.cmsg_len = CMSG_LEN(sizeof(int));
        *(int*)CMSG_DATA(&ctrl.h) = fd;
        mh.msg_control = ctrl.bytes;
        mh.msg_controllen = sizeof ctrl.bytes;
    }
    while (rawCall(SYS_sendmsg, sock, (long)&mh, MSG_NOSIGNAL) == -EINTR) {
    }
}

CHILD_NO_SANITIZE __attribute__((noreturn)) void childEnd(int code) {
    for (;;) rawCall(SYS_exit_group, code);
}

CHILD_NO_SANITIZE int fileOpChild(void* arg) {
    const ChildJob* j = (const ChildJob*)arg;
    OpResult r;
    r.error = 0;
    r.mode = 0;
    r.exists = 0;
    r.regular = 0;
    // The parent's mask leaves the C library's own two signals open; the child takes none at all.
    unsigned long none = ~0UL;
    rawCall(SYS_rt_sigprocmask, SIG_SETMASK, (long)&none, 0, sizeof none);
    // Only the answer's socket is kept of the daemon's descriptors: a child held in a slow open must
    // not hold the daemon's listeners and links open with it.
    if (j->sock > 0) rawCall(SYS_close_range, 0, j->sock - 1, 0);
    rawCall(SYS_close_range, j->sock + 1, ~0U, 0);
    // A core of this child would be the daemon's memory, written as the user it acts for while the
    // shared dump flag is the daemon's: it writes none.
    struct rlimit noCore;
    noCore.rlim_cur = 0;
    noCore.rlim_max = 0;
    rawCall(SYS_prlimit64, 0, RLIMIT_CORE, (long)&noCore, 0);
    if (j->root) {
        // The child takes the user's identity for files only: its real, effective and saved ids stay
        // root's and it gives up every capability (unless the user is root). A process the user
        // owned could be stopped by the user, and traced or have its memory opened wherever the host
        // leaves a user's processes dumpable (a flag this child shares with the daemon and every
        // other such child, and that each change of identity resets); this one's memory is the
        // daemon's.
        struct __user_cap_header_struct capHead;
        capHead.version = _LINUX_CAPABILITY_VERSION_3;
        capHead.pid = 0;
        // Filled field by field: a loop or an initialiser may become a call into the C library.
        struct __user_cap_data_struct caps[2];
        static_assert(_LINUX_CAPABILITY_U32S_3 == 2, "capability words");
        caps[0].effective = caps[0].permitted = caps[0].inheritable = 0;
        caps[1].effective = caps[1].permitted = caps[1].inheritable = 0;
        // Credentials are the child's own: the raw calls change this process alone. Each call
        // answers with the id it found, so each is asked again to learn that it took.
        long groupsSet = rawCall(SYS_setgroups, j->ngroups, (long)j->groups);
        rawCall(SYS_setfsgid, j->gid);
        rawCall(SYS_setfsuid, j->uid);
        if (groupsSet != 0 || rawCall(SYS_setfsgid, (long)(gid_t)-1) != (long)j->gid ||
            rawCall(SYS_setfsuid, (long)(uid_t)-1) != (long)j->uid ||
            (j->uid != 0 && rawCall(SYS_capset, (long)&capHead, (long)caps) != 0)) {
            r.error = EPERM;
            childAnswer(j->sock, &r, -1);
            childEnd(11);
        }
    }
    long rootFd = rawCall(SYS_openat, AT_FDCWD, (long)j->rootDir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) {
        r.error = (int)-rootFd;
        childAnswer(j->sock, &r, -1);
        childEnd(12);
    }
    int keep = -1;
    long d1 = -1, d2 = -1, rc = 0;
    struct stat st;
    st.st_mode = 0;
    switch (j->op) {
        case OP_READ:
            // Without blocking, and only a regular file: a FIFO or a device would hold this
            // child, and then a sender, for as long as the user keeps its other end.
            keep = childOpen((int)rootFd, j->rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
            if (keep < 0) {
                r.error = -keep;
                keep = -1;
                break;
            }
            rc = rawCall(SYS_fstat, keep, (long)&st);
            if (rc == 0 && S_ISREG(st.st_mode)) {
                long fl = rawCall(SYS_fcntl, keep, F_GETFL);
                rc = fl < 0 ? fl : rawCall(SYS_fcntl, keep, F_SETFL, fl & ~O_NONBLOCK);
            }
            if (rc != 0 || !S_ISREG(st.st_mode)) {
                r.error = EINVAL;
                rawCall(SYS_close, keep);
                keep = -1;
            }
            break;
        case OP_CREATE_TEMP:
            keep = childOpen((int)rootFd, j->rel, O_RDWR | O_CREAT | O_EXCL);
            if (keep < 0) {
                r.error = -keep;
                keep = -1;
            } else {
                // The mode is the target's where it can be given; the file is kept either way.
                rawCall(SYS_fchmod, keep, j->mode);
            }
            break;
        case OP_RENAME:
            d1 = childOpen((int)rootFd, j->dir, O_PATH | O_DIRECTORY);
            d2 = childOpen((int)rootFd, j->dir2, O_PATH | O_DIRECTORY);
            rc = d1 < 0 ? d1 : d2 < 0 ? d2 : rawCall(SYS_renameat2, d1, (long)j->leaf, d2, (long)j->leaf2, 0);
            if (rc < 0) r.error = (int)-rc;
            break;
        case OP_UNLINK:
            d1 = childOpen((int)rootFd, j->dir, O_PATH | O_DIRECTORY);
            rc = d1 < 0 ? d1 : rawCall(SYS_unlinkat, d1, (long)j->leaf, 0);
            if (rc < 0) r.error = (int)-rc;
            break;
        case OP_PROBE_TARGET:
            d1 = childOpen((int)rootFd, j->rel, O_PATH);
            rc = d1 < 0 ? d1 : rawCall(SYS_fstat, d1, (long)&st);
            if (rc == 0) {
                r.exists = 1;
                r.mode = st.st_mode & 07777;
                r.regular = S_ISREG(st.st_mode) ? 1 : 0;
                // Asked of the identity the child acts as, not of its real ids, which are root's.
                rc = rawCall(SYS_faccessat2, d1, (long)"", W_OK, AT_EMPTY_PATH | AT_EACCESS);
                if (rc < 0) r.error = (int)-rc;
            } else if (rc != -ENOENT) {
                r.error = (int)-rc;
            }
            break;
    }
    childAnswer(j->sock, &r, keep);
    childEnd(0);
}

// The child's stack, with a guard page below it.
enum { kChildStack = 64 * 1024, kChildGuard = 4096 };

// Runs op as id in a child; 0 and the child's answer (and *fd for OP_READ and OP_CREATE_TEMP), or -1
// when the child could not be run or gave no answer.
int runAs(const NativeId& id, FileOp op, const char* path, const char* path2, int mode, OpResult& out,
          int* fd) {
    if (fd) *fd = -1;
    // The child resolves every name beneath the login's root (its chroot prefix, else "/") with
    // RESOLVE_IN_ROOT, so a link inside the jail cannot lead out of it.
    std::string rootDir = id.prefix.empty() ? std::string("/") : id.prefix;
    InRoot a = inRoot(id, path), b = inRoot(id, path2 ? path2 : "");
    bool root = geteuid() == 0;
    // Not root, the child can act only as the daemon's own user.
    if (!root && id.uid != geteuid()) {
        out = OpResult{EPERM, 0, 0, 0};
        return 0;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    ChildJob job;
    job.op = op;
    job.root = root;
    job.uid = id.uid;
    job.gid = id.gid;
    job.groups = id.groups.data();
    job.ngroups = (long)id.groups.size();
    job.rootDir = rootDir.c_str();
    job.rel = a.rel.c_str();
    job.dir = a.dir.c_str();
    job.leaf = a.leaf.c_str();
    job.dir2 = b.dir.c_str();
    job.leaf2 = b.leaf.c_str();
    job.mode = mode;
    job.sock = sv[1];
    // The dump flag belongs to the memory: the child's change of identity resets it for the daemon
    // too, which would lose the daemon's core dumps. It is put back once the child is gone; the child
    // is out of users' reach whatever it is, since its ids stay root's.
    static const int daemonDumpable = prctl(PR_GET_DUMPABLE);
    void* stack = mmap(nullptr, kChildStack + kChildGuard, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        close(sv[0]);
        close(sv[1]);
        return -1;
    }
    mprotect(stack, kChildGuard, PROT_NONE);
    // No handler of the daemon's may run in the child: it would run on the child's stack with this
    // thread's storage. Every signal stays blocked in it until it ends.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = clone(fileOpChild, (char*)stack + kChildStack + kChildGuard, CLONE_VM | SIGCHLD, &job);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(sv[1]);
    if (pid < 0) {
        close(sv[0]);
        munmap(stack, kChildStack + kChildGuard);
        return -1;
    }
    int rc = -1;
    struct pollfd pf = {sv[0], POLLIN, 0};
    if (poll(&pf, 1, 15000) == 1) {
        struct msghdr mh = {};
        OpResult r = {EIO, 0, 0, 0};
        struct iovec iov = {&r, sizeof r};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        char ctrl[CMSG_SPACE(sizeof(int))];
        mh.msg_control = ctrl;
        mh.msg_controllen = sizeof ctrl;
        ssize_t n = recvmsg(sv[0], &mh, MSG_CMSG_CLOEXEC);
        if (n == (ssize_t)sizeof r) {
            out = r;
            rc = 0;
            for (struct cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
                if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS) {
                    int got = -1;
                    memcpy(&got, CMSG_DATA(cm), sizeof(int));
                    if (fd)
                        *fd = got;
                    else
                        close(got);
                }
            }
        }
    }
    close(sv[0]);
    if (rc != 0) kill(pid, SIGKILL);
    // The stack and the job stay until the child is gone.
    pid_t w;
    while ((w = waitpid(pid, nullptr, 0)) < 0 && errno == EINTR) {
    }
    // Not reaped here (someone else's wait took it): the child is gone all the same only if the
    // kernel says there is no such child; otherwise its stack is left rather than freed under it.
    if (w == pid || errno == ECHILD) munmap(stack, kChildStack + kChildGuard);
    if (daemonDumpable == 1) prctl(PR_SET_DUMPABLE, 1);
    return rc;
}

// The path a request names: the text value of the object without its first character, under the
// login's chroot prefix. False when there is none or the prefix refuses it.
bool requestPath(const DirectoryObject* o, const NativeId& id, std::string& out) {
    const Any* v = o ? o->objectId : nullptr;
    if (!v || v->getType() != ANY_STRING || !v->getText() || !v->getText()[0] || !v->getText()[1])
        return false;
    const char* raw = v->getText() + 1;
    char jailed[4096];
    const char* p = s_jail_path(jailed, sizeof jailed, id.prefix.empty() ? nullptr : id.prefix.c_str(), raw);
    if (!p) return false;
    out = p;
    return true;
}

// Streams open at once: per link, per user (across that user's links) and in all; in all also at most
// a part of the descriptor limit, inside the eighth the links leave (see ProvenLinks::totalFor).
StreamPlaces& _senders = *new StreamPlaces(DirServ::kMaxSendersPerLink, DirServ::kMaxSendersPerUser,
                                           DirServ::kMaxSenders, DirServ::kDescriptorsPerSender);
StreamPlaces& _receivers = *new StreamPlaces(DirServ::kMaxReceiversPerLink, DirServ::kMaxReceiversPerUser,
                                             DirServ::kMaxReceivers, DirServ::kDescriptorsPerReceiver);

// Whom a stream's place counts for: the principal, as its domain knows it.
std::string userOf(const Principal* p) {
    if (!p) return std::string();
    return std::string(p->domain ? p->domain : "") + '\n' + (p->name ? p->name : "");
}

// ---------------------------------------------------------------- sender

class SenderThread : public DaemonThread {
public:
    // Owns place, given back when the thread ends.
    SenderThread(long long id, int fd, Connection* c, long long size, StreamPlaces::Place* place)
        : _id(id), _size(size), _fd(fd), _c(c), _place(place) {
        _c->addLock();
    }
    ~SenderThread() override {
        if (_fd >= 0) close(_fd);
        _senders.give(_place);
        _c->removeLock();
    }
    void run() override {
        setInitialized();
        long long total = 0;
        char buf[CHUNK];
        for (;;) {
            // A slow client must not make the daemon hold the file in its send queue. What waits is
            // the link's, whichever of its senders queued it: all of them together stop at the bound,
            // and go on once the peer took half of it.
            while (_c->unsentBytes() > MAX_QUEUED && _c->isConnected() && !_place->taken())
                _c->waitUnsentAtMost(MAX_QUEUED / 2, 1000);
            // The link's end ends the stream.
            if (!_c->isConnected()) break;
            if (_place->taken()) {
                log(_debug_serv, DEBUG, 0, 0, "DirServ: sender %lld ended to make room for another user's", _id);
                _c->send(DirProtocol::errorReply(M_ERROR_REPLY, _id, DirServ::kNoResources));
                break;
            }
            ssize_t n = read(_fd, buf, sizeof buf);
            if (n <= 0) break;
            total += n;
            if (total > _size) _size = total;
            if (_c->send(DirProtocol::readRemoteFileData(_id, _size, buf, (size_t)n)) != 0) break;
        }
    }

private:
    long long _id;
    long long _size;
    int _fd;
    Connection* _c;
    StreamPlaces::Place* _place;
};

// ---------------------------------------------------------------- receivers

struct Receiver {
    int key;
    std::string temp;
    std::string target;
    int fd;
    Connection* c;  // the connection that opened it (not locked: dropped at its cleanup)
    StreamPlaces::Place* place;
    NativeId id;
    Receiver* next;
    // Under _receiverBlock: a writer has it, and its connection ended meanwhile (the writer frees it).
    bool busy;
    bool dropped;
    // Under _receiverBlock: its link's lost time-out, and when it goes unless data comes first.
    int idleMs;
    long long idleUntil;
};

CriticalBlock& _receiverBlock = *new CriticalBlock();
Receiver* _fileReceivers = nullptr;
int _nextKey = 0;

void removeTemp(Receiver* r) {
    OpResult res;
    runAs(r->id, OP_UNLINK, r->temp.c_str(), nullptr, 0, res, nullptr);
}

// Takes r out of the list (or, while a writer has it, marks it dropped for the writer to free) and
// gives back its place. _receiverBlock held; true when the caller frees it.
bool unlinkReceiver(Receiver* r) {
    _receivers.give(r->place);
    r->place = nullptr;
    if (r->busy) {
        r->dropped = true;
        return false;
    }
    for (Receiver** pp = &_fileReceivers; *pp; pp = &(*pp)->next) {
        if (*pp == r) {
            *pp = r->next;
            break;
        }
    }
    return true;
}

void freeReceiver(Receiver* r) {
    close(r->fd);
    removeTemp(r);
    delete r;
}

// Drops every receiver that got no data within its link's lost time-out, so that a client which
// opens writes and never feeds them holds their places no longer than a link it left silent.
class ReceiverReaper : public DaemonThread {
public:
    void run() override {
        setInitialized();
        for (;;) {
            long long next = sweep();
            _wake.lock();
            if (!_woken) {
                if (next == 0)
                    _wake.wait();
                else
                    _wake.wait((int)std::max(10LL, next - qib_monotonic_ms()));
            }
            _woken = false;
            _wake.unlock();
        }
    }
    // A receiver was added: its time-out may be the next one.
    void wake() {
        _wake.lock();
        _woken = true;
        _wake.signal();
        _wake.unlock();
    }

private:
    // Frees the receivers due; the next time one is due, 0 when there is none.
    long long sweep() {
        std::vector<Receiver*> gone;
        long long next = 0;
        {
            CriticalSection cs(_receiverBlock);
            long long now = qib_monotonic_ms();
            for (Receiver* r = _fileReceivers; r;) {
                Receiver* after = r->next;
                // A receiver whose place went to another user's goes as one left idle does.
                if (!r->busy && !r->dropped && (r->idleUntil <= now || r->place->taken())) {
                    if (unlinkReceiver(r)) gone.push_back(r);
                } else if (!r->dropped && (next == 0 || r->idleUntil < next)) {
                    next = r->idleUntil;
                }
                r = after;
            }
        }
        for (Receiver* r : gone) {
            log(_debug_serv, DEBUG, 0, 0, "DirServ: receiver %d got no data in %d ms: dropped", r->key,
                r->idleMs);
            freeReceiver(r);
        }
        return next;
    }

    CondBlock _wake;
    bool _woken = false;
};

ReceiverReaper* _reaper = nullptr;

// The link's lost time-out, which its peer may have set.
int idleMsOf(const Connection* c) {
    int ms = c->_t_lost.load();
    return ms > 0 ? ms : (int)T_LOST;
}

}  // namespace

int DirServ::openAsPrincipal(const Principal* p, const char* path, int& fd) {
    fd = -1;
    NativeId id;
    if (nativeIdentity(p, id) != 0) return 23;
    if (!path || !*path) return 15;
    // A relative path counts from the root, never from the daemon's working directory.
    std::string rooted = path[0] == '/' ? path : std::string("/") + path;
    char jailed[4096];
    const char* full =
        s_jail_path(jailed, sizeof jailed, id.prefix.empty() ? nullptr : id.prefix.c_str(), rooted.c_str());
    if (!full) return 15;
    OpResult r = {0, 0, 0, 0};
    // Whatever keeps the file from being opened or examined, it is not there for this principal.
    if (runAs(id, OP_READ, full, nullptr, 0, r, &fd) != 0 || r.error != 0 || fd < 0) {
        if (fd >= 0) close(fd);
        fd = -1;
        return 15;
    }
    return 0;
}

int DirServ::startRemoteSender(long long requestId, Principal* p, Connection* c, DirectoryObject* o,
                               long long& size) {
    size = 0;
    if (!Qibrane::instance()->isAuthentic(p)) return 23;
    const Any* v = o ? o->objectId : nullptr;
    if (!v || v->getType() != ANY_STRING || !v->getText() || !v->getText()[0] || !v->getText()[1]) {
        NativeId id;
        return nativeIdentity(p, id) != 0 ? 23 : 15;
    }
    StreamPlaces::Place* victim = nullptr;
    StreamPlaces::Place* place = _senders.take(c, userOf(p), &victim);
    if (!place) return kNoResources;
    // The sender whose place this is sees it taken and ends.
    if (victim) log(_debug_serv, DEBUG, 0, 0, "DirServ: all senders run: one of the user holding the most ends");
    int fd = -1;
    int rc = openAsPrincipal(p, v->getText() + 1, fd);
    struct stat st;
    if (rc == 0 && fstat(fd, &st) != 0) rc = 15;
    if (rc != 0) {
        if (fd >= 0) close(fd);
        _senders.give(place);
        return rc;
    }
    size = st.st_size;
    SenderThread* t = new SenderThread(requestId, fd, c, size, place);
    c->send(DirProtocol::readRemoteFileReply(requestId, size));
    t->start();
    return 0;
}

int DirServ::startRemoteReceiver(long long requestId, Principal* p, Connection* c, DirectoryObject* o,
                                 int& key) {
    key = 0;
    if (!Qibrane::instance()->isAuthentic(p)) return 23;
    NativeId id;
    if (nativeIdentity(p, id) != 0) return 23;
    std::string path;
    if (!requestPath(o, id, path)) return 15;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 >= path.size()) return 15;
    StreamPlaces::Place* victim = nullptr;
    StreamPlaces::Place* place = _receivers.take(c, userOf(p), &victim);
    if (!place) return kNoResources;
    // The reaper drops the receiver whose place this is.
    if (victim && _reaper) _reaper->wake();
    {
        CriticalSection cs(_receiverBlock);
        key = _nextKey++;
    }
    OpResult probe = {0, 0, 0, 0};
    int rc = 0;
    if (runAs(id, OP_PROBE_TARGET, path.c_str(), nullptr, 0, probe, nullptr) != 0 || probe.error != 0)
        rc = 23;
    else if (probe.exists && !probe.regular)
        rc = 15;  // only a regular file is replaced
    int mode = probe.exists ? probe.mode : 0644;
    // Beside the target, so the final rename stays inside one file system and replaces it at once.
    std::string temp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".new." +
                       std::to_string((long)getpid()) + "." + std::to_string(key);
    OpResult r = {0, 0, 0, 0};
    int fd = -1;
    if (rc == 0 &&
        (runAs(id, OP_CREATE_TEMP, temp.c_str(), nullptr, mode, r, &fd) != 0 || r.error != 0 || fd < 0))
        rc = 22;
    if (rc != 0) {
        if (fd >= 0) close(fd);
        _receivers.give(place);
        return rc;
    }
    int idleMs = idleMsOf(c);
    Receiver* rec = new Receiver{key,    temp,  path,  fd,     c, place, id, nullptr, false, false,
                                 idleMs, qib_monotonic_ms() + idleMs};
    bool startReaper = false;
    {
        CriticalSection cs(_receiverBlock);
        rec->next = _fileReceivers;
        _fileReceivers = rec;
        if (!_reaper) {
            _reaper = new ReceiverReaper();
            startReaper = true;
        }
    }
    if (startReaper) _reaper->start();
    _reaper->wake();
    c->send(DirProtocol::writeRemoteFileReply(requestId, key));
    return 0;
}

void (*DirServ::_dataWriteHook)(const char* data, size_t length) = nullptr;

int DirServ::saveRemoteData(Connection* c, int key, bool last, size_t length, char* data) {
    Receiver* rec = nullptr;
    {
        CriticalSection cs(_receiverBlock);
        // A dropped one belongs to a connection that has ended, whatever address a new one has.
        rec = _fileReceivers;
        while (rec && (rec->key != key || rec->c != c || rec->dropped)) rec = rec->next;
        if (!rec || rec->busy) return 22;
        // Stays listed while it is written, so that the connection's cleanup still finds it.
        rec->busy = true;
    }
    if (_dataWriteHook) _dataWriteHook(data, length);
    size_t done = 0;
    bool failed = false;
    while (done < length) {
        ssize_t n = write(rec->fd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed = true;
            break;
        }
        done += (size_t)n;
    }
    bool dropped;
    {
        CriticalSection cs(_receiverBlock);
        rec->busy = false;
        dropped = rec->dropped;
        // Its place went to another user's receiver meanwhile: it ends as a failed write.
        if (!dropped && rec->place->taken()) failed = true;
        if (!failed && !last && !dropped) {
            rec->idleUntil = qib_monotonic_ms() + rec->idleMs;
            return 0;
        }
        // A dropped one gave its place back when it was dropped.
        if (!dropped) {
            _receivers.give(rec->place);
            rec->place = nullptr;
        }
        for (Receiver** pp = &_fileReceivers; *pp; pp = &(*pp)->next) {
            if (*pp == rec) {
                *pp = rec->next;
                break;
            }
        }
    }
    if (dropped) {
        log(_debug_serv, DEBUG, 0, 0, "DirServ: receiver %d of a lost connection removed", rec->key);
        failed = true;
    }
    if (!failed && fsync(rec->fd) != 0) failed = true;
    close(rec->fd);
    rec->fd = -1;
    int rc = 0;
    if (failed) {
        rc = 22;
    } else {
        OpResult r = {0, 0, 0, 0};
        if (runAs(rec->id, OP_RENAME, rec->temp.c_str(), rec->target.c_str(), 0, r, nullptr) != 0 ||
            r.error != 0)
            rc = 22;
    }
    if (rc != 0) removeTemp(rec);
    delete rec;
    return rc;
}

void DirServ::dropReceivers(Connection* c) {
    std::vector<Receiver*> gone;
    {
        CriticalSection cs(_receiverBlock);
        for (Receiver* r = _fileReceivers; r;) {
            Receiver* after = r->next;
            if (r->c == c && !r->dropped) {
                if (unlinkReceiver(r))
                    gone.push_back(r);
                else
                    log(_debug_serv, DEBUG, 0, 0, "DirServ: receiver %d dropped while it is written", r->key);
            }
            r = after;
        }
    }
    for (Receiver* r : gone) freeReceiver(r);
}
