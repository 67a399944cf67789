/*
 * Serves one file-transfer stream inside a process of its own, from the TLS handshake to the final
 * acknowledgement. ftServeStream builds the connection and an FtServ, whose read thread runs
 * opening() to check the peer and take on the native user's identity, then commandLoop() to carry
 * out commands. A second thread, started by the first command that calls startWriteThread(), turns
 * state into replies: the reader sets flags such as ackPending, transactionSyncPending or
 * indexPath under `lock` and broadcasts, and runWrite() sends what they ask for. At the end
 * shutdown() joins the writer before FT_QUIT_ACK goes out, so the two threads' messages cannot
 * mix.
 */
#include "filetransfer/ftserv.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <mutex>
#include <vector>

#include "directory/asset.h"
#include "directory/attributes.h"
#include "directory/principal.h"
#include "filetransfer/controlpoint.h"
#include "filetransfer/ftproto.h"
#include "runtime/coms.h"
#include "runtime/log.h"
#include "runtime/qibrane_os.h"
#include "runtime/stream.h"
#include "zem/any.h"

double _ftTimeFactor = 1.0;

// Takes the log id from whatever `logId` is in scope, so it works in FtServ's methods but not in a
// free function without such a variable.
#define FTLOG(level, ...) log(_debug_ft, level, 0, logId, __VA_ARGS__)

namespace {

const int kFailPauseMs = 10000;
const int kReplyWaitMs = 2000;
// Replies are collected and leave with the flush that ends each of them.
const size_t kReplyBuffer = 65536;

// The fraction is cut off: 10000 ms at a factor of 0.01 becomes 100, and 2000 ms at 0.0001 becomes
// 0. A caller that needs a real wait must handle 0 itself, as runWrite() does.
int scaled(int ms) {
    double v = ms * _ftTimeFactor;
    return v < 0 ? 0 : (int)v;
}

void pauseMs(int ms) {
    if (ms > 0) usleep((useconds_t)ms * 1000);
}

// Takes ownership of value, which must come from malloc or strdup and must not be the pointer
// already in field. Where another thread reads the field, the caller holds the lock around this.
void replaceString(char*& field, char* value) {
    free(field);
    field = value;
}

void registerTranslators() {
    // Several servers can live in one process when a driver makes them, hence the once flag. This
    // has to happen before opening() calls readObject for the principal and the endpoint.
    static std::once_flag once;
    std::call_once(once, [] {
        MessageBase::registerObjectXlator(OBJ_PRINCIPAL_ALT_ID, PrincipalXlator);
        MessageBase::registerObjectXlator(4000, AssetXlator);
        MessageBase::registerObjectXlator(4001, EndpointXlator);
        MessageBase::registerObjectXlator(1000, AnyXlator);
        MessageBase::registerObjectXlator(1030, AnyArrayXlator);
        MessageBase::registerObjectXlator(1001, AttributesXlator);
        MessageBase::registerObjectXlator(1002, AttributesAXlator);
        MessageBase::registerObjectXlator(1003, AttributesALXlator);
    });
}

// Null equals nothing, not even another null, so a principal that lacks a name or a domain can
// never pass as a match.
bool sameText(const char* a, const char* b) { return a && b && strcmp(a, b) == 0; }

// Looks the login up directly (the child's own change of user never goes through the credential
// helper), growing the buffer while the system asks for more.
bool lookupUser(const char* login, struct passwd* pw, std::vector<char>& buf) {
    // The strings in pw point into buf, so the caller must keep buf alive and unchanged for as
    // long as it uses pw. On failure errno holds the reason, which opening() passes to
    // failOpening().
    buf.assign(1024, 0);
    for (;;) {
        struct passwd* found = nullptr;
        int rc = getpwnam_r(login, pw, buf.data(), buf.size(), &found);
        // The size doubles from 1024 up to 1048576 bytes; if even that is too small, ERANGE is
        // returned as the failure instead of growing without end.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.assign(buf.size() * 2, 0);
            continue;
        }
        // getpwnam_r returns its error code instead of promising to set errno, and an unknown user
        // is reported as rc 0 with a null result. Both are turned into an errno value here.
        if (rc != 0)
            errno = rc;
        else if (!found)
            errno = ENOENT;
        return rc == 0 && found != nullptr;
    }
}

// A peer that has proven nothing holds the process only until a deadline; a thread of its own ends
// the process then, whatever the server waits for (the handshake, the opening, a certificate check,
// the pause after a refusal).
struct ProofDeadline {
    // Guards proven. The other fields are filled in before the deadline thread starts and are not
    // changed afterwards, and opening() broadcasts here so that the thread ends at once instead of
    // at the deadline.
    CondBlock cb;
    // A point on the qib_monotonic_ms() scale, not a duration: the start of ftServeStream plus
    // proofMs.
    long long at = 0;
    int exitCode = 1;
    bool proven = false;
};
// Set before the server's threads start; lives as long as the process.
ProofDeadline* _proofDeadline = nullptr;

class ProofDeadlineThread : public DaemonThread {
public:
    void run() override {
        setInitialized();
        ProofDeadline* d = _proofDeadline;
        d->cb.lock();
        while (!d->proven) {
            // Worked out anew after every wake, because a wait may end early: with at 5000 and the
            // clock at 4200 it waits 800 ms more. The lock is held from the test of proven to
            // _exit, so the peer cannot become proven in between.
            long long left = d->at - qib_monotonic_ms();
            // Nothing of the peer's has been acted on: no line, no flush, the parent logs the end.
            if (left <= 0) _exit(d->exitCode);
            d->cb.wait((int)left);
        }
        d->cb.unlock();
    }
};

}  // namespace

// ---------------------------------------------------------------- threads

void FtReadThread::run() {
    setInitialized();
    serv->runRead();
    // The process serves one stream; end it without running static destructors under the other
    // threads' feet.
    fflush(nullptr);
    // _exit does not write out stdio buffers, which is why they are flushed first. The status is 0
    // after a refused opening as well as after a normal quit.
    _exit(0);
}

void FtWriteThread::run() {
    setInitialized();
    serv->runWrite();
}

// ---------------------------------------------------------------- construction

void FtServ::init(const FtServConfig& config) {
    // Both constructors call this before any thread exists, so no lock is taken. Fields that have
    // an initializer in the class, such as errorHold, _inflater and _installLockFd, are not
    // repeated here; a new field needs one or the other.
    readThread = nullptr;
    writeThread = nullptr;
    protocol = 0;
    sourceName = targetName = destDir = nullptr;
    preserveOwner = transactionSyncPending = false;
    versionName = versionKey = versionStamp = nullptr;
    versionNumber1 = versionNumber2 = 0;
    tolerateRemoved = dryRun = false;
    currentName[0] = errorBuf[0] = strerrorBuf[0] = 0;
    outputBuf = nullptr;
    outputSize = 0;
    outputPending = false;
    indexPath = nullptr;
    indexMd5 = false;
    errorCode = 0;
    totalBytes = fileBytes = fileSize = 0;
    done = installInPlace = noKeepBackups = ackPending = errorSent = receiving = doingSendFile = false;
    writeThreadStarted = false;
    installList = nullptr;
    controlPointFiles = nullptr;
    fileSystem = nullptr;
    writeFd = -1;
    logId = nextLogId();
    _config = config;
    _errorDest = _errorSource = nullptr;
    _rootFd = _destFd = _recvFd = -1;
    _startSec = (long long)time(nullptr);
    _staged = false;
    _curMode = 0;
    _curMtime = 0;
    _curAcl = nullptr;
    registerTranslators();
    // The umask belongs to the whole process, so this also affects files created outside this
    // class.
    umask(0);
}

FtServ::FtServ(StreamConnection* c, const FtServConfig& config) : connection(c) {
    init(config);
    _in = c->_readMessage;
    _out = c->_writeMessage;
    _out->setWriteBuffer(kReplyBuffer);
    snprintf(_peerName, sizeof _peerName, "%s", c->_connName);
    _peerCert = c->_peerCert;
    writeThread = new FtWriteThread(this);
    // shutdown() or runRead() joins and deletes this object, so the thread must not delete itself
    // when it ends.
    writeThread->_deleteOnExit = false;
    readThread = new FtReadThread(this);
    // Must stay the last step: the new thread immediately uses the streams, the peer data and
    // writeThread set above.
    readThread->start();
}

FtServ::FtServ(StreamMessage* in, StreamMessage* out, const char* peerName, X509* peerCert,
               const FtServConfig& config)
    : connection(nullptr) {
    // readThread stays null after this, and runRead() takes that as the sign that it has to stop
    // the reply thread itself before returning to the driver.
    init(config);
    _in = in;
    _out = out;
    _out->setWriteBuffer(kReplyBuffer);
    // Longer names are cut to the 79 characters that fit, and a null name becomes an empty one.
    snprintf(_peerName, sizeof _peerName, "%s", peerName ? peerName : "");
    _peerCert = peerCert;
    writeThread = new FtWriteThread(this);
    writeThread->_deleteOnExit = false;
}

FtServ::~FtServ() {
    if (_inflater) {
        inflateEnd(_inflater);
        delete _inflater;
    }
    // Only a thread object that was never started is deleted here. One that ran has been joined,
    // deleted and set to null by shutdown() or runRead().
    if (writeThread && !writeThreadStarted) delete writeThread;
    free(sourceName);
    free(targetName);
    free(destDir);
    free(versionName);
    free(versionKey);
    free(versionStamp);
    free(outputBuf);
    free(indexPath);
    free(_curAcl);
    free(_errorDest);
    free(_errorSource);
    // Transactions that were staged but not installed are still on this list. The next pointer is
    // moved on before the entry is freed, since it lies inside the entry.
    while (installList) {
        FtInstallEntry* e = installList;
        installList = e->next;
        freeInstallEntry(e);
    }
    while (controlPointFiles) {
        ControlPointFile* f = controlPointFiles;
        controlPointFiles = f->next;
        delete f;
    }
    for (int* fd : {&_rootFd, &_destFd, &_recvFd, &_installLockFd})
        if (*fd >= 0) close(*fd);
    if (fileSystem) Qfs::dispose(fileSystem);
}

// ---------------------------------------------------------------- errors and output

void FtServ::setError(int err, const char* fmt, ...) {
    // Formats the text once, then takes one of two ways: while output is held it keeps the first
    // error for later and neither logs nor locks; otherwise it logs every error but stores only
    // the first. Text beyond 4095 characters is cut.
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (_holdOutput) {
        // Logged when it is passed on.
        if (!_heldErrorSet) {
            _heldErrorSet = true;
            _heldErrorCode = err;
            _heldErrorText = text;
        }
        return;
    }
    log(_debug_ft, ERROR, err, logId, "%s", text);
    lock.lock();
    if (errorBuf[0] == 0) {
        // A non-empty errorBuf is the mark that an error is set, so an empty message is stored as
        // "error"; otherwise the reply loop would not notice it.
        snprintf(errorBuf, sizeof errorBuf, "%s", text[0] ? text : "error");
        errorCode = err;
        _errorDest = destDir ? strdup(destDir) : nullptr;
        _errorSource = sourceName ? strdup(sourceName) : nullptr;
        _errorCurrent = currentName;
        if (err != 0)
            s_strerror(err, strerrorBuf, sizeof strerrorBuf);
        else
            strerrorBuf[0] = 0;
    }
    // Wakes the reply loop so that the error goes out without waiting for its time limit.
    lock.broadcast();
    lock.unlock();
}

void FtServ::holdErrors(bool hold) {
    lock.lock();
    // A count rather than a flag, so that holds can nest: with two open, the first release leaves
    // 1 and the error still waits. A release without its hold would make the count negative, and
    // runWrite() sends errors only at exactly 0.
    errorHold += hold ? 1 : -1;
    if (!hold) lock.broadcast();
    lock.unlock();
}

void FtServ::output(const char* text) {
    // While an install holds its install lock the text is only collected, because nothing under
    // that lock may wait on `lock`.
    if (_holdOutput) {
        _heldOutput += text;
        return;
    }
    lock.lock();
    size_t have = outputBuf ? strlen(outputBuf) : 0;
    // Room for the old text, the new text and one terminator: "abc" followed by "de" needs 3 + 2 +
    // 1 = 6 bytes. The buffer grows to just that size and is kept after sending, so later short
    // texts need no new allocation.
    size_t need = have + strlen(text) + 1;
    if (!outputBuf || outputSize < need) {
        char* grown = (char*)realloc(outputBuf, need);
        if (grown) {
            // Fresh memory has no terminator, and the strcat below needs a string to append to.
            if (!outputBuf) grown[0] = 0;
            outputBuf = grown;
            outputSize = need;
        }
    }
    // When realloc fails the old buffer is still valid and keeps its text; just the new text is
    // dropped.
    if (outputBuf && outputSize >= need) strcat(outputBuf, text);
    outputPending = true;
    lock.broadcast();
    lock.unlock();
}

void FtServ::fastFail(const char* text) {
    // The lock covers the whole message so that it leaves in one piece, and is released before the
    // pause so that other threads are not held up for those 10 seconds.
    lock.lock();
    _out->writeInt32(FT_FAIL);
    _out->writeString(text);
    _out->flush();
    lock.unlock();
    pauseMs(scaled(kFailPauseMs));
}

// ---------------------------------------------------------------- opening

bool FtServ::failOpening(const char* text, int err) {
    // Returns false in every case, so a step of opening() can fail with a single return statement.
    // The client receives only the text; err goes to the log.
    log(_debug_ft, ERROR, err, logId, "%s", text);
    FTLOG(DEBUG, "FtServ: send FT_FAIL");
    fastFail(text);
    lock.lock();
    done = true;
    lock.unlock();
    return false;
}

// A login certificate speaks for its own principal (or that principal's dry-run twin) only; a
// daemon's certificate of the domain may present any principal of the domain.
bool FtServ::peerMayAct(const Principal* p) {
    // Without a certificate, a domain or a check function the answer is no. The domain check comes
    // first and applies to login and daemon certificates alike.
    if (!_peerCert || !p->domain || !_config.clientCertOk) return false;
    if (!_config.clientCertOk(p->domain, _peerCert)) return false;
    Principal* own = Principal::createFromCertificate(_peerCert);
    // No principal could be made from the certificate, so it is treated as a daemon's, for which
    // the domain check above is enough.
    if (!own) return true;
    bool ok = sameText(own->name, p->name) && sameText(own->domain, p->domain);
    if (!ok) {
        Principal* twin = own->createTrialRunToken();
        ok = twin && sameText(twin->name, p->name) && sameText(twin->domain, p->domain);
        // createTrialRunToken may hand back the same object, which must not be deleted twice.
        if (twin != own) delete twin;
    }
    delete own;
    return ok;
}

// The order matters: read the principal, check that the peer may act for it, map it to a native
// login, do what needs the daemon's rights, then give those rights up. Failures up to the version
// check are only logged; from the principal on, failOpening() also tells the client.
bool FtServ::opening() {
    // Until the peer proved it may act for the principal it presents, it takes no more than a login
    // does: the opening's items are names and a principal of a few KB.
    const size_t itemCap = _in->maxItemSize();
    // The limit is only ever lowered here. A stream that already has a stricter one keeps it, and
    // the saved value is put back once the peer is accepted.
    if (itemCap > (size_t)kMaxPayloadBeforeLogin) _in->setMaxItemSize(kMaxPayloadBeforeLogin);
    int v = 0;
    if (_in->readInt32(v) != 0) {
        log(_debug_ft, ERROR, 0, logId, "Unexpected stream state while reading protocol version");
        return false;
    }
    // A client of the stream transport announces the stream type first; older peers start with the
    // protocol itself.
    if (v == FT_STREAM_TYPE && _in->readInt32(v) != 0) {
        log(_debug_ft, ERROR, 0, logId, "Unexpected stream state while reading protocol version");
        return false;
    }
    if (v != 1 && v != 2) {
        log(_debug_ft, ERROR, 0, logId, "Unsupported file-transfer protocol %d", v);
        return false;
    }
    protocol = v;

    Principal* p = nullptr;
    if (protocol == 1) {
        // Protocol 1 sends two plain strings, the domain first. Either may have been allocated
        // when the other fails, so both are freed on every way out.
        char* domain = nullptr;
        char* name = nullptr;
        if (_in->readString(domain) != 0 || _in->readString(name) != 0 || !domain || !name) {
            free(domain);
            free(name);
            return failOpening("Unexpected stream state while reading principal", 0);
        }
        p = new Principal(name, domain, "PV", 1);
        free(domain);
        free(name);
    } else {
        Translatable* obj = nullptr;
        if (_in->readObject(OBJ_PRINCIPAL_ALT_ID, &obj) != 0 || !obj) {
            // A failed read may still have left an object behind; deleting null does nothing.
            delete obj;
            return failOpening("Unexpected stream state while reading principal", 0);
        }
        p = static_cast<Principal*>(obj);
        int negotiate = 0;
        if (_in->readInt32(negotiate) != 0) {
            delete p;
            return failOpening("Unexpected stream state while negotiating transfer", 0);
        }
        // The endpoint and the negotiation number are not used, but must be read: left in the
        // stream, they would be taken for the first command.
        Translatable* endpoint = nullptr;
        if (_in->readObject(4001, &endpoint) != 0) {
            delete endpoint;
            delete p;
            return failOpening("Unexpected stream state while reading endpoint", 0);
        }
        delete endpoint;
    }
    // Noted now because the principal is deleted before the first command, and the commands look
    // at dryRun.
    if (p->isFlagSet(Principal::FLAG_TRIAL_RUN)) dryRun = true;

    // Before any identity is chosen: the peer must be entitled to the principal it presents.
    if (!peerMayAct(p)) {
        delete p;
        return failOpening("Unable to authenticate principal for file copy operation", 0);
    }
    // A principal of the domain from here on, no longer bounded as a stranger.
    _in->setMaxItemSize(itemCap);
    if (_proofDeadline) {
        _proofDeadline->cb.lock();
        _proofDeadline->proven = true;
        _proofDeadline->cb.broadcast();
        _proofDeadline->cb.unlock();
    }
    if (_config.proven) _config.proven();

    char login[256] = "", password[256] = "", service[256] = "";
    int rc = p->getBestNativeLogin(_config.services, _config.lockUser, login, sizeof login, password,
                                   sizeof password, service, sizeof service, nullptr, 0);
    memset(password, 0, sizeof password);
    delete p;
    if (rc != 0) return failOpening("Unable to find native identity for user to file copyoperation", 0);

    struct passwd pw;
    std::vector<char> pwbuf;
    if (!lookupUser(login, &pw, pwbuf))
        return failOpening("Unable to lookup username in naming mechanism", errno);

    // Only while the process is still the daemon can it open a lock file no other user can touch.
    openInstallLock();
    // With a lock user set, the process already runs as the user it should be, so the group and
    // user changes and their check are all skipped.
    bool change = _config.lockUser == nullptr;
    if (change) {
        // Both group calls need privileges that setuid() below gives up, so they must come first.
        // In the other order the process would keep the daemon's groups.
        if (setgid(pw.pw_gid) != 0)
            return failOpening("FtServ: Unable to set group id in new child.  Must exit", errno);
        if (initgroups(login, pw.pw_gid) != 0)
            return failOpening("FtServ: Unable to call initgroups in new child.  Must exit", errno);
    }
    char prefix[1024] = "";
    // The prefix counts only when an install directory is configured, the lookup succeeds and the
    // result is not empty; otherwise the root is "/".
    bool jailed = _config.installDir && s_getchroot(prefix, sizeof prefix, _config.installDir, login) == 0 &&
                  prefix[0] != 0;
    if (jailed) s_set_chroot_path(prefix);
    if (change) {
        if (setuid(pw.pw_uid) != 0)
            return failOpening("Unable to set user id in new child.  Must exit", errno);
        // Reads the ids back instead of relying on setuid()'s result alone: a saved user id still
        // at 0, for example, would let the process become root again.
        uid_t ru, eu, su;
        gid_t rg, eg, sg;
        if (getresuid(&ru, &eu, &su) != 0 || getresgid(&rg, &eg, &sg) != 0 || eu != pw.pw_uid ||
            su != pw.pw_uid || ru != pw.pw_uid || eg != pw.pw_gid || sg != pw.pw_gid)
            return failOpening("Unable to set user id in new child.  Must exit", EPERM);
    }
    log(_debug_ft, INFO, 0, logId, "File transfer from: %s, protocol: %d, user: %s", _peerName, protocol,
        login);

    fileSystem = getNativeFileSystem();
    if (jailed) fileSystem->chroot(prefix);
    // O_PATH gives a descriptor that serves as a starting point for resolving paths but cannot be
    // read from. It is opened after the change of user, so that user's rights apply.
    _rootFd = open(jailed ? prefix : "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (_rootFd < 0)
        log(_debug_ft, ERROR, errno, logId, "Unable to open the root '%s'", jailed ? prefix : "/");
    return true;
}

// ---------------------------------------------------------------- command loop

void FtServ::startWriteThread() {
    // Commands that need replies call this each time; only the first call starts the thread. Until
    // then the read thread is the only writer, which is why fastFail() can write directly during
    // the opening.
    if (writeThreadStarted) return;
    FTLOG(DEBUG, "FtServ: recv Starting write thread");
    writeThreadStarted = true;
    writeThread->start();
}

bool FtServ::isDone() {
    lock.lock();
    bool d = done;
    lock.unlock();
    return d;
}

void FtServ::handlerFailed() {
    lock.lock();
    if (protocol < 2) done = true;
    lock.broadcast();
    lock.unlock();
    // Called with the lock released, since skipping may wait for the network and the reply loop
    // needs the lock to send the error.
    if (protocol >= 2) _in->skipToCmd();
}

// Ends the stream: both loops see done and a waiting writer wakes.
void FtServ::markDone() {
    lock.lock();
    done = true;
    lock.broadcast();
    lock.unlock();
}

void FtServ::runRead() {
    FTLOG(DEBUG, "FtServ: recv Receive thread starts");
    if (!opening()) {
        lock.lock();
        done = true;
        lock.unlock();
        return;
    }
    commandLoop();
    // In-process drivers free the server after runRead; its reply loop must be over by then.
    if (!readThread && writeThreadStarted) {
        // commandLoop() returns without shutdown() when an index or remove command cannot be read
        // or expanded, so the reply thread may still be running. After a shutdown()
        // writeThreadStarted is false and this block is passed over.
        markDone();
        writeThread->join();
        delete writeThread;
        writeThread = nullptr;
        writeThreadStarted = false;
    }
}

void FtServ::commandLoop() {
    for (;;) {
        // Tested before each command, because the reply thread can end the stream too, not just a
        // handler here.
        if (isDone()) break;
        int cmd = 0;
        if (ftReadCommand(_in, protocol, cmd) != 0) {
            log(_debug_ft, ERROR, 0, logId, "Unexpected stream state while transferring file (1)");
            markDone();
            break;
        }
        switch (cmd) {
            case FT_RECV_START:
            case FT_RECV_START2: {
                FTLOG(DEBUG, "FtServ: recv %s", ftCommandName(cmd));
                startWriteThread();
                lock.lock();
                // While this is set, runWrite() sends a progress message on its passes.
                receiving = true;
                lock.unlock();
                int r = doRecvFile(cmd == FT_RECV_START2);
                if (r != 0) handlerFailed();
                lock.lock();
                receiving = false;
                // Cleared under the lock because the reply loop writes this name into its progress
                // messages.
                currentName[0] = 0;
                lock.unlock();
                break;
            }
            case FT_INSTALL_FILE:
                FTLOG(DEBUG, "FtServ: recv FT_INSTALL_FILE");
                startWriteThread();
                if (doInstallFile() != 0) handlerFailed();
                break;
            case FT_QUIT:
                FTLOG(DEBUG, "FtServ: recv FT_QUIT");
                markDone();
                break;
            case FT_MARK_COMPLETE:
            case FT_CANCELED:
                FTLOG(DEBUG, "FtServ: recv %s", ftCommandName(cmd));
                startWriteThread();
                lock.lock();
                // The reply loop answers with FT_ACK_COMPLETE and the total byte count, the same
                // for a completed and a cancelled transfer.
                ackPending = true;
                lock.broadcast();
                lock.unlock();
                break;
            case FT_GET_FILE:
                FTLOG(DEBUG, "FtServ: recv FT_GET_FILE");
                startWriteThread();
                doSendFile();
                break;
            case FT_WRITE_FILE:
                FTLOG(DEBUG, "FtServ: recv FT_WRITE_FILE");
                startWriteThread();
                doWriteFile();
                break;
            case FT_INDEX_START_MD5:
            case FT_INDEX_START: {
                FTLOG(DEBUG, "FtServ: recv %s", ftCommandName(cmd));
                if (cmd == FT_INDEX_START_MD5) indexMd5 = true;
                startWriteThread();
                FTLOG(DEBUG, "FtServ: got index command");
                char* dir = nullptr;
                if (_in->readString(dir) != 0 || !dir) {
                    free(dir);
                    setError(0, "Unexpected stream state while indexing");
                    markDone();
                    doCleanup();
                    return;
                }
                char* expanded = expand(dir);
                if (!expanded) {
                    setError(0, "Unable to expand special directory");
                    markDone();
                    doCleanup();
                    return;
                }
                lock.lock();
                // A non-null indexPath is itself the request: the reply loop sees it and calls
                // sendIndex().
                replaceString(indexPath, expanded);
                lock.broadcast();
                lock.unlock();
                break;
            }
            case FT_REMOVE: {
                FTLOG(DEBUG, "FtServ: recv FT_REMOVE");
                char* path = nullptr;
                if (_in->readString(path) != 0 || !path) {
                    free(path);
                    setError(0, "Unexpected stream state while removing files");
                    markDone();
                    doCleanup();
                    return;
                }
                char* expanded = expand(path);
                if (!expanded) {
                    setError(0, "Unable to expand special directory");
                    markDone();
                    doCleanup();
                    return;
                }
                std::string renamable;
                // A dry run counts as removed without touching anything, so it gives no warning.
                int removed = dryRun ? 0 : removeInRoot(expanded, &renamable);
                if (removed == kLeftRenamable) {
                    std::string t = "Warning: Left '" + ftat::printableText(expanded) +
                                    "': " + ftat::printableText(renamable.c_str()) +
                                    " on its way lets other users rename what it holds";
                    log(_debug_ft, WARNING, 0, logId, "%s", t.c_str());
                    output((t + "\n").c_str());
                } else if (removed == kLeftInPlace) {
                    // Names are escaped: a line break in one cannot make a line of this side's own.
                    std::string t = "Warning: Left '" + ftat::printableText(expanded) +
                                    "': it may hold what other users put there";
                    log(_debug_ft, WARNING, 0, logId, "%s", t.c_str());
                    output((t + "\n").c_str());
                } else if (removed != 0) {
                    // Saved first, because the calls that follow can change errno.
                    int e = errno;
                    char tb[256];
                    const char* t = s_strerror(e, tb, sizeof tb);
                    std::string shown = ftat::printableText(expanded);
                    log(e, "Warning: Unable to remove '%s'", shown.c_str());
                    // The fixed text, a number of up to 11 characters and the terminator take at
                    // most 49 bytes, so 64 on top of the two variable parts is enough.
                    std::vector<char> line(shown.size() + (t ? strlen(t) : 0) + 64);
                    snprintf(line.data(), line.size(), "Warning: Unable to remove '%s'\n    (%d) %s\n",
                             shown.c_str(), e, t ? t : "");
                    output(line.data());
                }
                free(expanded);
                break;
            }
            case FT_CREATE_DEST:
                FTLOG(DEBUG, "FtServ: recv FT_CREATE_DEST");
                startWriteThread();
                FTLOG(DEBUG, "FT: got start command");
                if (dryRun) {
                    // Nothing is created in a dry run, but the path has to be taken out of the
                    // stream to reach the next command.
                    char* path = nullptr;
                    _in->readString(path);
                    free(path);
                } else if (doCreateDest() != 0) {
                    handlerFailed();
                }
                break;
            case FT_INSTALL_IN_PLACE:
                FTLOG(DEBUG, "FtServ: recv FT_INSTALL_IN_PLACE");
                // Stays on for later commands until FT_TRANSACTION_SYNC turns it off, as does
                // noKeepBackups.
                installInPlace = true;
                break;
            case FT_SET_BANDWIDTH: {
                FTLOG(DEBUG, "FtServ: recv FT_SET_BANDWIDTH");
                // For example, 3 is raised to 8, 0 stays 0 and 2e9 becomes 0. NaN fails every
                // comparison, so the negated test below catches it.
                double rate = 0;
                if (_in->readDouble(rate) == 0) {
                    // Below 8 kbps the writer's time slices never earn a whole byte and the reply
                    // stream would stall for good.
                    if (rate > 0 && rate < 8) rate = 8;
                    // Beyond any real link (and NaN) the budget would not fit the writer's counters:
                    // no limit.
                    if (!(rate <= 1e9)) rate = 0;
                    // The reply loop writes to _out under the same lock, so the limit does not
                    // change in the middle of a message.
                    lock.lock();
                    _out->setFlowLimit(rate);
                    lock.unlock();
                }
                break;
            }
            case FT_KEEP_FALLBACKS: {
                // Not served, but its items are consumed so that they are not taken for commands.
                FTLOG(DEBUG, "FtServ: recv FT_KEEP_FALLBACKS");
                char* a = nullptr;
                char* b = nullptr;
                int n1 = 0, n2 = 0;
                if (_in->readString(a) == 0 && _in->readString(b) == 0 && _in->readInt32(n1) == 0)
                    _in->readInt32(n2);
                free(a);
                free(b);
                break;
            }
            case FT_NO_KEEP_BACKUPS:
                FTLOG(DEBUG, "FtServ: recv FT_NO_KEEP_BACKUPS");
                noKeepBackups = true;
                break;
            case FT_TRANSACTION_SYNC:
                FTLOG(DEBUG, "FtServ: recv FT_TRANSACTION_SYNC");
                startWriteThread();
                // A sync closes a transaction, so the three options set by earlier commands are
                // switched off and must be sent again for the next one.
                tolerateRemoved = false;
                lock.lock();
                transactionSyncPending = true;
                installInPlace = false;
                noKeepBackups = false;
                lock.broadcast();
                lock.unlock();
                break;
            case FT_VERSIONINFO:
                FTLOG(DEBUG, "FtServ: recv FT_VERSIONINFO");
                startWriteThread();
                if (doVersionInfo() != 0) handlerFailed();
                break;
            case FT_TOLERATE_REMOVED:
                tolerateRemoved = true;
                break;
            default:
                // Unknown ids carry no items we could skip; they are ignored.
                break;
        }
    }
    shutdown();
}

void FtServ::shutdown() {
    FTLOG(DEBUG, "FtServ: recv Command loop exits, will wait for write thread to exit then send QUIT_ACK");
    if (writeThreadStarted) {
        FTLOG(DEBUG, "FtServ: Waiting for write thread to exit");
        // done is already set; this wakes a writer that is waiting so that the join does not have
        // to sit out its time limit.
        lock.lock();
        lock.broadcast();
        lock.unlock();
        writeThread->join();
        FTLOG(DEBUG, "FtServ: Cleaning up write thread");
        delete writeThread;
        writeThread = nullptr;
        // Cleared together with the pointer, so that neither runRead() nor the destructor handles
        // the thread a second time.
        writeThreadStarted = false;
    }
    doCleanup();
    FTLOG(DEBUG, "FtServ: recv Sending QUIT_ACK");
    _out->writeInt32(FT_QUIT_ACK);
    _out->flush();
    FTLOG(DEBUG, "FtServ: recv Waiting for QUIT_ACK");
    if (protocol >= 2) {
        // Protocol 2 clients answer the acknowledgement. Its value is not looked at: whether it
        // arrives or the read fails, the stream is over.
        int ack = 0;
        _in->readCmd(ack);
    }
    FTLOG(DEBUG, "FtServ: recv Sender thread exits");
}

// ---------------------------------------------------------------- reply loop

void FtServ::writeError() {
    // The lock is held to the end of the message, so nothing sent under it by the other thread can
    // land between these fields.
    lock.lock();
    // The error itself stays set. This flag makes runWrite() wait before it sends the error again,
    // instead of repeating it without a pause.
    errorSent = true;
    FTLOG(DEBUG, "FtServ: send FT_ERROR, (errorBuf = '%s')", errorBuf);
    FTLOG(DEBUG, "    errno = %d, strerror = '%s'", errorCode, strerrorBuf);
    _out->writeInt32(FT_ERROR);
    _out->writeString(_errorDest);
    _out->writeString(_errorSource);
    _out->writeString(_errorCurrent.c_str());
    _out->writeString(errorBuf);
    _out->writeInt32(errorCode);
    _out->writeString(strerrorBuf);
    _out->flush();
    lock.unlock();
}

void FtServ::sendOutput() {
    FTLOG(DEBUG, "FtServ: send FT_OUTPUT");
    _out->writeInt32(FT_OUTPUT);
    _out->writeString(outputBuf);
    // The text is emptied but the buffer and outputSize stay, ready for the next output(). The
    // caller holds the lock and does the flush.
    outputBuf[0] = 0;
    outputPending = false;
}

// Each pass sends at most one of pending output, acknowledgement or index, then waits if nothing
// else is due, and after that deals with an error, a sync or a progress message. Output comes
// before an error, so warnings reach the client ahead of the failure.
void FtServ::runWrite() {
    FTLOG(DEBUG, "FtServ: runWrite()");
    for (;;) {
        lock.lock();
        // With an error set the loop does not end here even when done: the pass goes on to
        // writeError() and returns after that, so the client still learns why.
        if (done && errorBuf[0] == 0) {
            // What the last commands said still leaves before the thread ends.
            if (outputPending && outputBuf) {
                sendOutput();
                _out->flush();
            }
            lock.unlock();
            FTLOG(DEBUG, "FtServ: send Thread exits.");
            return;
        }
        if (doingSendFile) {
            // In this state the reply thread reads from the client instead of writing. The lock is
            // released first because the read can block. A 0 ends the stream, a 3 wakes nobody,
            // and other values wake whoever waits on the lock.
            lock.unlock();
            FTLOG(DEBUG, "FtServ: runWrite(): doingSendFile = true");
            int v = 0;
            if (_in->readInt32(v) != 0) {
                FTLOG(DEBUG, "Write: in closed. time to exit");
                markDone();
                return;
            }
            FTLOG(DEBUG, "FtServ: runWrite(): command from remote: %d", v);
            lock.lock();
            if (v == 0) {
                FTLOG(DEBUG, "FtServ: runWrite(): setting done = true");
                done = true;
            }
            if (v != 3) lock.broadcast();
            lock.unlock();
            continue;
        }
        if (outputPending && outputBuf) {
            sendOutput();
            _out->flush();
        } else if (errorBuf[0] != 0) {
            // Sent below.
        } else if (ackPending) {
            FTLOG(DEBUG, "FtServ: send FT_ACK_COMPLETE");
            _out->writeInt32(FT_ACK_COMPLETE);
            _out->writeInt64(totalBytes);
            ackPending = false;
            _out->flush();
        } else if (indexPath) {
            // Called with the lock free, so the read thread can go on changing shared state while
            // the index is written.
            lock.unlock();
            sendIndex();
            continue;
        }
        // Skips the wait when an unsent error, the end, or an output or acknowledgement still
        // pending needs another step at once. Otherwise it sleeps up to 2000 ms, or until a
        // broadcast; the lower bound of 1 covers a time factor so small that scaled() gives 0.
        if (!(errorBuf[0] != 0 && errorHold == 0 && !errorSent) && !done && !outputPending && !ackPending)
            lock.wait(scaled(kReplyWaitMs) > 0 ? scaled(kReplyWaitMs) : 1);
        // Looked at again after the wait, since the error or the end of a hold may be what woke
        // the thread.
        bool haveError = errorBuf[0] != 0 && errorHold == 0;
        lock.unlock();
        if (haveError) {
            writeError();
            lock.lock();
            // Read after the error has gone out, so a stream that ended meanwhile stops here.
            // Otherwise the loop starts over, and while the error stands neither a sync reply nor
            // a progress message is sent.
            bool finished = done;
            lock.unlock();
            if (finished) {
                FTLOG(DEBUG, "FtServ: send Thread exits on error");
                return;
            }
            continue;
        }
        lock.lock();
        // What the transaction's commands said leaves before the reply that ends it: the output
        // may have come in while this thread waited, just before the sync.
        if (transactionSyncPending && outputPending && outputBuf) sendOutput();
        if (transactionSyncPending) {
            FTLOG(DEBUG, "FtServ: send FT_TRANSACTION_SYNC");
            _out->writeInt32(FT_TRANSACTION_SYNC);
            transactionSyncPending = false;
            _out->flush();
        } else if (receiving) {
            // Goes out once per pass, so about every 2 seconds while nothing else wakes the loop.
            // The lock keeps the names and counters from changing between fields where the read
            // thread updates them under it.
            FTLOG(DEBUG, "FtServ: send FT_UPDATE");
            _out->writeInt32(FT_UPDATE);
            _out->writeString(destDir);
            _out->writeString(sourceName);
            _out->writeString(currentName);
            _out->writeInt64(totalBytes);
            _out->writeInt64(fileBytes);
            _out->writeInt64(fileSize);
            _out->flush();
        }
        lock.unlock();
    }
}

// ---------------------------------------------------------------- install and file service

// ---------------------------------------------------------------- the child's body

void ftServeStream(int fd, const char* peerAddress, X509* cert, EVP_PKEY* key, const FtServConfig& config) {
    // Replies are small and each ends with a flush; waiting for more to fill a segment only delays them.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Started before the connection is made, so that the TLS handshake counts against the deadline
    // too. opening() finds _proofDeadline already set, or null when there is no bound.
    if (config.proofMs > 0) {
        _proofDeadline = new ProofDeadline();
        _proofDeadline->at = qib_monotonic_ms() + config.proofMs;
        _proofDeadline->exitCode = config.unprovenExit;
        (new ProofDeadlineThread())->start();
    }
    StreamConnection* c =
        new StreamConnection(fd, peerAddress ? peerAddress : "", cert, key, config.handshakeMs);
    // No FtServ exists yet at this point, so there is no one to send a reply; the failure is
    // logged and the process ends.
    if (!c->connected()) {
        log(_debug_ft, ERROR, 0, 0, "File transfer from %s: TLS accept failed",
            peerAddress ? peerAddress : "");
        fflush(nullptr);
        _exit(0);
    }
    // The object is never freed: its read thread ends the whole process with _exit, while this
    // thread only has to stay alive, since the function must not return.
    new FtServ(c, config);
    for (;;) sleep(100);
}
