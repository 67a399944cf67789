// qib-ft-server: the file-transfer port of a daemon, for tests. It listens on 127.0.0.1 and, as the
// daemon does, starts one child per accepted socket by executing itself again; the child serves the
// stream with ftServeStream. Standard output gets "PORT <n>" once and "CHILD <pid>" per stream.
//
//   qib-ft-server -cert F -key F [-ca F]... [-install DIR] [-services A,B] [-lockUser U]
//                 [-timefactor X] [-log FILE] [-controlpoints FILE] [-stopinstall N]
//                 [-installlock FILE] [-stopreleased 1] [-madepause MS] [-droppause MS -dropnote FILE]
//                 [-stopplainrename NAME -renamenote FILE]
//
// -droppause MS, -dropnote FILE: where a child checks and unlinks a version it may remove, it
// appends that version's path and a newline to FILE and pauses MS, for another user to act on it.
//
// -installlock FILE: the file whose locks let the installs of every child into one directory take
// turns, as the daemon's install tree keeps one; without it they lock the directory itself.
//
// -stopinstall N: a child stops itself (SIGSTOP) after the Nth step of an install that moves a
// name, so that a test can look at the destination and kill it there.
//
// -stopplainrename NAME, -renamenote FILE: under the shim of file systems whose renames take no
// flags (filetransfer/tests/norenameflags_shim.c, preloaded), a child about to rename an entry to
// NAME by a plain rename (to any name that starts with NAME when it ends in '.') appends that name
// and a newline to FILE and stops itself (SIGSTOP), for another user to act between the look at
// the name and the rename.
//
// -stopreleased 1: a child stops itself (SIGSTOP) once an install let go of its install lock, before
// it removes the versions it no longer keeps.
//
// The listening parent owns the control-point store (-controlpoints, else "<install>/controlpoints"):
// each child sends the records of its versioned installs over a socket pair to the parent, which
// adds them, saves the store and answers one byte (0 when saved).
//
// -ca files are the trusted certificates of the peer check (a chain check; a domain CA must be the
// one of the principal's domain). Started again with -testcred it is the credential helper.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "directory/acl.h"
#include "filetransfer/controlpoint.h"
#include "filetransfer/ftserv.h"
#include "runtime/log.h"
#include "runtime/message.h"
#include "runtime/qibrane_os.h"
#include "runtime/unix_creds.h"

namespace {

struct Options {
    std::string cert, key, install, services, lockUser, log, controlPoints, installLock;
    std::vector<std::string> cas;
    double timeFactor = 1.0;
    int stopInstall = 0;
    bool stopReleased = false;
    int madePauseMs = 0;  // pause after each folder made by name, before it is opened
    int dropPauseMs = 0;
    std::string dropNote;
    std::string stopRename, renameNote;
    int serveFd = -1;
    int cpFd = -1;
};

// ---------------------------------------------------------------- install stop point

int installStopAt = 0;

void installStep() {
    static int steps = 0;
    if (++steps == installStopAt) raise(SIGSTOP);
}

void installReleased() { raise(SIGSTOP); }

int madePauseMs = 0;

// A window between a folder's making and its opening, for another user to exchange the name.
void pauseMs(int ms) {
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void madeDir(const char*) { pauseMs(madePauseMs); }

int dropPauseMs = 0;
std::string dropNote;

// A window between the move of a version to where it is checked and its unlink.
void dropping(int dirFd, const char* leaf) {
    char proc[64], path[PATH_MAX];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", dirFd);
    ssize_t n = readlink(proc, path, sizeof path - 1);
    if (n <= 0) return;
    path[n] = 0;
    std::string line = std::string(path) + "/" + leaf + "\n";
    int fd = open(dropNote.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!write(fd, line.data(), line.size());
        close(fd);
    }
    pauseMs(dropPauseMs);
}

std::string stopRename, renameNote;

// Called by the shim before each plain rename.
void beforePlainRename(int, const char* to) {
    bool prefix = !stopRename.empty() && stopRename.back() == '.';
    if (prefix ? strncmp(to, stopRename.c_str(), stopRename.size()) != 0 : stopRename != to) return;
    std::string line = std::string(to) + "\n";
    int fd = open(renameNote.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!write(fd, line.data(), line.size());
        close(fd);
    }
    raise(SIGSTOP);
}

// ---------------------------------------------------------------- control points, child side

int cpChannel = -1;

bool writeFull(int fd, const void* data, size_t n) {
    const char* p = (const char*)data;
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// The server's sink: the record, as object 598001, to the parent; its one-byte answer back.
int sendControlPoint(ControlPointRecord* r) {
    Message m(9);
    m.writeObject(OBJ_CONTROLPOINT_RECORD_ID, r);
    delete r;
    std::string payload;
    size_t skip = 9;  // the record header of a message built for sending
    for (MesgBuffer* b = m.frameForSend(); b; b = b->next) {
        size_t from = skip < b->used ? skip : b->used;
        skip -= from;
        payload.append(b->data + from, b->used - from);
    }
    unsigned char len[4] = {(unsigned char)(payload.size() >> 24), (unsigned char)(payload.size() >> 16),
                            (unsigned char)(payload.size() >> 8), (unsigned char)payload.size()};
    if (cpChannel < 0 || !writeFull(cpChannel, len, 4) ||
        !writeFull(cpChannel, payload.data(), payload.size()))
        return -1;
    struct pollfd pf = {cpChannel, POLLIN, 0};
    if (poll(&pf, 1, 30000) != 1) return -1;
    unsigned char answer = 1;
    return read(cpChannel, &answer, 1) == 1 && answer == 0 ? 0 : -1;
}

// ---------------------------------------------------------------- control points, parent side

struct CpPeer {
    std::string buf;
};

ControlPointInfo* store = nullptr;

// Takes every whole record the peer sent; false when the peer broke the framing.
bool takeRecords(int fd, CpPeer& peer) {
    while (peer.buf.size() >= 4) {
        const unsigned char* p = (const unsigned char*)peer.buf.data();
        size_t n = ((size_t)p[0] << 24) | ((size_t)p[1] << 16) | ((size_t)p[2] << 8) | p[3];
        if (n > (1u << 24)) return false;
        if (peer.buf.size() < 4 + n) return true;
        Message m(peer.buf.data() + 4, n);
        peer.buf.erase(0, 4 + n);
        Translatable* t = nullptr;
        unsigned char answer = 1;
        if (m.readObject(OBJ_CONTROLPOINT_RECORD_ID, &t) == 0 && t && store) {
            store->addOrReplace(static_cast<ControlPointRecord*>(t));
            t = nullptr;
            if (store->save() == 0) answer = 0;
        }
        delete t;
        if (!writeFull(fd, &answer, 1)) return false;
    }
    return true;
}

X509_STORE* trusted = nullptr;

X509* readCert(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return nullptr;
    X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    return c;
}

EVP_PKEY* readKey(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return nullptr;
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    return k;
}

// The chain must verify against the trusted files; when it ends in a domain CA, that CA must be
// the principal's domain's.
bool chainCheck(const char* domain, X509* cert) {
    if (!trusted || !cert || !domain) return false;
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    if (!ctx || X509_STORE_CTX_init(ctx, trusted, cert, nullptr) != 1) {
        X509_STORE_CTX_free(ctx);
        return false;
    }
    bool ok = X509_verify_cert(ctx) == 1;
    if (ok) {
        STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
        X509* top = chain ? sk_X509_value(chain, sk_X509_num(chain) - 1) : nullptr;
        char subject[512] = "";
        if (top) X509_NAME_oneline(X509_get_subject_name(top), subject, sizeof subject);
        const char* marker = strstr(subject, "OU=ServerCert/CN=");
        if (marker) ok = strcmp(marker + strlen("OU=ServerCert/CN="), domain) == 0;
    }
    X509_STORE_CTX_free(ctx);
    return ok;
}

char** splitList(const std::string& text) {
    std::vector<std::string> items;
    size_t at = 0;
    while (at <= text.size() && !text.empty()) {
        size_t comma = text.find(',', at);
        std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (!item.empty()) items.push_back(item);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    char** list = (char**)calloc(items.size() + 1, sizeof(char*));
    for (size_t i = 0; i < items.size(); i++) list[i] = strdup(items[i].c_str());
    return list;
}

int usage(const char* why) {
    fprintf(stderr, "\nError: %s\n", why);
    return 1;
}

[[noreturn]] void serve(const Options& o, char** argv0) {
    (void)argv0;
    setLog(o.log.empty() ? "/dev/null" : o.log.c_str());
    _debug_ft = TRACE;
    _ftTimeFactor = o.timeFactor;
    if (o.stopInstall > 0) {
        installStopAt = o.stopInstall;
        _ftInstallStepHook = installStep;
    }
    if (o.stopReleased) _ftInstallReleasedHook = installReleased;
    if (o.madePauseMs > 0) {
        madePauseMs = o.madePauseMs;
        _ftMadeDirHook = madeDir;
    }
    if (o.dropPauseMs > 0 && !o.dropNote.empty()) {
        dropPauseMs = o.dropPauseMs;
        dropNote = o.dropNote;
        _ftDropHook = dropping;
    }
    if (!o.stopRename.empty() && !o.renameNote.empty()) {
        // Found by its name: there only where the shim is preloaded.
        auto* hook = (void (**)(int, const char*))dlsym(RTLD_DEFAULT, "qibBeforePlainRename");
        if (hook) {
            stopRename = o.stopRename;
            renameNote = o.renameNote;
            *hook = beforePlainRename;
        }
    }
    X509* cert = readCert(o.cert);
    EVP_PKEY* key = readKey(o.key);
    if (!cert || !key) {
        log(0, "qib-ft-server: unable to read certificate or key");
        _exit(1);
    }
    trusted = X509_STORE_new();
    for (const std::string& ca : o.cas) {
        X509* c = readCert(ca);
        if (c) {
            X509_STORE_add_cert(trusted, c);
            X509_free(c);
        }
    }
    static FtServConfig config;
    static std::string install = o.install, lockUser = o.lockUser, installLock = o.installLock;
    config.installDir = install.empty() ? nullptr : install.c_str();
    config.installLock = installLock.empty() ? nullptr : installLock.c_str();
    config.services = splitList(o.services);
    config.lockUser = lockUser.empty() ? nullptr : lockUser.c_str();
    config.clientCertOk = chainCheck;
    if (o.cpFd >= 0) {
        cpChannel = o.cpFd;
        registerControlPointXlators();
        config.saveControlPoint = sendControlPoint;
    }
    AclFactory::_as = config.services;
    struct sockaddr_in sa;
    socklen_t sl = sizeof sa;
    char peer[64] = "";
    if (getpeername(o.serveFd, (struct sockaddr*)&sa, &sl) == 0)
        inet_ntop(AF_INET, &sa.sin_addr, peer, sizeof peer);
    ftServeStream(o.serveFd, peer, cert, key, config);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "-testcred") == 0) {
            setLog("/dev/null");
            testcred();
            return 0;
        }
    Options o;
    std::vector<std::string> passOn;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool hasValue = i + 1 < argc;
        if (!hasValue) return usage(("option without value: " + a).c_str());
        std::string v = argv[++i];
        if (a == "-serve") {
            o.serveFd = atoi(v.c_str());
            continue;
        }
        if (a == "-cpfd") {
            o.cpFd = atoi(v.c_str());
            continue;
        }
        if (a == "-cert")
            o.cert = v;
        else if (a == "-key")
            o.key = v;
        else if (a == "-ca")
            o.cas.push_back(v);
        else if (a == "-install")
            o.install = v;
        else if (a == "-installlock")
            o.installLock = v;
        else if (a == "-services")
            o.services = v;
        else if (a == "-lockUser")
            o.lockUser = v;
        else if (a == "-timefactor")
            o.timeFactor = atof(v.c_str());
        else if (a == "-log")
            o.log = v;
        else if (a == "-controlpoints")
            o.controlPoints = v;
        else if (a == "-stopinstall")
            o.stopInstall = atoi(v.c_str());
        else if (a == "-stopreleased")
            o.stopReleased = atoi(v.c_str()) != 0;
        else if (a == "-madepause")
            o.madePauseMs = atoi(v.c_str());
        else if (a == "-droppause")
            o.dropPauseMs = atoi(v.c_str());
        else if (a == "-dropnote")
            o.dropNote = v;
        else if (a == "-stopplainrename")
            o.stopRename = v;
        else if (a == "-renamenote")
            o.renameNote = v;
        else
            return usage(("unknown option " + a).c_str());
        passOn.push_back(a);
        passOn.push_back(v);
    }
    char self[PATH_MAX] = {0};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return usage("cannot find own executable");
    self[n] = 0;
    snprintf(commandPath, sizeof commandPath, "%s", self);
    if (o.serveFd >= 0) serve(o, argv);
    if (o.cert.empty() || o.key.empty()) return usage("-cert and -key are required");

    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd, (struct sockaddr*)&sa, sizeof sa) != 0 || listen(lfd, 16) != 0)
        return usage("cannot listen");
    socklen_t sl = sizeof sa;
    getsockname(lfd, (struct sockaddr*)&sa, &sl);
    // Children are not waited for: their end is what the tests watch.
    signal(SIGCHLD, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    std::string cpPath = !o.controlPoints.empty() ? o.controlPoints
                         : !o.install.empty()     ? o.install + "/controlpoints"
                                                  : std::string();
    if (!cpPath.empty()) {
        if (!o.log.empty()) setLog(o.log.c_str());
        registerControlPointXlators();
        store = new ControlPointInfo(cpPath.c_str());
    }
    printf("PORT %d\n", ntohs(sa.sin_port));
    fflush(stdout);
    std::map<int, CpPeer> peers;
    for (;;) {
        std::vector<struct pollfd> pfs;
        pfs.push_back({lfd, POLLIN, 0});
        for (auto& p : peers) pfs.push_back({p.first, POLLIN, 0});
        if (poll(pfs.data(), pfs.size(), -1) < 0) continue;
        for (size_t i = 1; i < pfs.size(); i++) {
            if (!(pfs[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            int pfd = pfs[i].fd;
            char b[4096];
            ssize_t n = read(pfd, b, sizeof b);
            if (n < 0 && errno == EINTR) continue;
            bool keep = n > 0;
            if (keep) {
                peers[pfd].buf.append(b, (size_t)n);
                keep = takeRecords(pfd, peers[pfd]);
            }
            if (!keep) {
                close(pfd);
                peers.erase(pfd);
            }
        }
        if (!(pfs[0].revents & POLLIN)) continue;
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0) continue;
        int sp[2] = {-1, -1};
        if (store && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) sp[0] = sp[1] = -1;
        pid_t pid = fork();
        if (pid == 0) {
            close(lfd);
            signal(SIGCHLD, SIG_DFL);
            signal(SIGPIPE, SIG_DFL);
            std::string fdText = std::to_string(fd);
            std::string cpText;
            std::vector<char*> args;
            args.push_back((char*)"qib-ft-child");
            for (std::string& s : passOn) args.push_back((char*)s.c_str());
            args.push_back((char*)"-serve");
            args.push_back((char*)fdText.c_str());
            if (sp[1] >= 0) {
                // The child's end survives the exec; the parent's does not.
                fcntl(sp[1], F_SETFD, 0);
                cpText = std::to_string(sp[1]);
                args.push_back((char*)"-cpfd");
                args.push_back((char*)cpText.c_str());
            }
            args.push_back(nullptr);
            execv(self, args.data());
            _exit(18);
        }
        close(fd);
        if (sp[1] >= 0) close(sp[1]);
        if (sp[0] >= 0) {
            if (pid > 0)
                peers[sp[0]] = CpPeer();
            else
                close(sp[0]);
        }
        if (pid > 0) {
            printf("CHILD %d\n", (int)pid);
            fflush(stdout);
        }
    }
}
