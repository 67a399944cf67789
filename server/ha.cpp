// High availability: the primary replays file operations to its standby servers; a standby writes
// them beneath its replica directory and keeps the last checkpoint.
#include "server/ha.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "directory/alerts.h"
#include "directory/dirname.h"
#include "runtime/log.h"
#include "runtime/message.h"
#include "runtime/plainfile.h"
#include "server/domainproof.h"
#include "server/domctxt.h"
#include "server/qibrane.h"
#include "server/routing.h"
#include "zem/any.h"

// Two ends of one replication link, joined by the HaProtocol message types. On the primary, a
// connection that passes the certificate check in doStart is registered with the manager that
// primaryMgr points to, and the send methods then turn file operations into messages, with a Java
// peer told over JNI when to start syncing. On the standby, a timer makes the connection, and a
// signed answer to a random value sets proven before onReceive hands anything to the do methods
// that write below replicaFd. A replaced file goes to a temporary at open and takes its final name
// at close. A failure that reaches createAlert ends the session and stops further checkpoints in
// it, so the next HA_START reports the last one stored.
PrimaryHaMgr* primaryMgr = nullptr;

namespace {

// Written with slashes, the form FindClass takes. The class must have a constructor taking a
// PrimaryHaServer, a long field nativePtr, and the void methods startSync(long), startSync() and
// close() that are looked up by name below.
const char* kConnectionClass = "com/drel/qibrane/ha/PrimaryHaConnection";

// "%x %H:%M:%S" of a checkpoint in local time.
void checkpointText(long long ms, char* out, size_t n) {
    // Milliseconds are cut to whole seconds: 1999 gives t = 1.
    time_t t = (time_t)(ms / 1000);
    struct tm tm;
    // strftime returns 0 when the text does not fit, and the buffer's content is then undefined,
    // so the raw number is printed instead. Either way out ends up terminated.
    if (!localtime_r(&t, &tm) || strftime(out, n, "%x %H:%M:%S", &tm) == 0) snprintf(out, n, "%lld", ms);
}

// Sets the long field "nativePtr" of obj; false when the class has none (logged).
bool setNativePtr(JNIEnv* env, jobject obj, void* p) {
    jclass c = env->GetObjectClass(obj);
    jfieldID f = c ? env->GetFieldID(c, "nativePtr", "J") : nullptr;
    if (c) env->DeleteLocalRef(c);
    if (!f) {
        // A failed GetFieldID leaves a Java exception pending, and further JNI calls on this
        // thread are not allowed until it is cleared.
        env->ExceptionClear();
        log(_debug_ha, ERROR, 0, 0, "HA: Error: Java peer has no field nativePtr");
        return false;
    }
    // Null is a valid value here: cleanup stores it to cut the Java peer off from a connection
    // that is about to go.
    env->SetLongField(obj, f, (jlong)(intptr_t)p);
    return true;
}

// Calls a void method of obj; a Java exception is described and cleared.
void callVoid(JNIEnv* env, jobject obj, const char* name, const char* sig, long long arg, bool withArg) {
    jclass c = env->GetObjectClass(obj);
    jmethodID m = c ? env->GetMethodID(c, name, sig) : nullptr;
    // Dropped by hand because on a thread attached from native code local references pile up until
    // it detaches. The method id stays usable, since obj itself keeps its class loaded.
    if (c) env->DeleteLocalRef(c);
    if (!m) {
        env->ExceptionClear();
        log(_debug_ha, ERROR, 0, 0, "HA: Error: Java peer has no method %s%s", name, sig);
        return;
    }
    // withArg must agree with sig: "(J)V" goes with true and "()V" with false, because JNI does
    // not check the arguments against the signature.
    if (withArg)
        env->CallVoidMethod(obj, m, (jlong)arg);
    else
        env->CallVoidMethod(obj, m);
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
    }
}

}  // namespace

// The id may come straight from a peer's message, so an unknown one gives a text rather than null;
// callers pass the result directly to %s. The strings are constants and are not freed.
const char* HaProtocol::toString(int id) {
    switch (id) {
        case HA_START:
            return "HA_START";
        case HA_START_ERROR:
            return "HA_START_ERROR";
        case HA_TIMESTAMP:
            return "HA_TIMESTAMP";
        case HA_MKDIR:
            return "HA_MKDIR";
        case HA_OPEN_FILE:
            return "HA_OPEN_FILE";
        case HA_CLOSE_FILE:
            return "HA_CLOSE_FILE";
        case HA_WRITE_FILE:
            return "HA_WRITE_FILE";
        case HA_SYNC_DIRECTORY:
            return "HA_SYNC_DIRECTORY";
        case HA_REMOVE_FILE:
            return "HA_REMOVE_FILE";
        default:
            return "<unknown>";
    }
}

// ------------------------------------------------------------------------------------ primary

PrimaryHaMgr::PrimaryHaMgr(jobject javaPeer) : head(nullptr), peer(javaPeer) {
    log(_debug_ha, INFO, 0, 0, "HA: Primary HA Manager started");
    // The static-style sendFile and the connections reach the manager through this pointer, so the
    // manager constructed last is the one in use.
    primaryMgr = this;
}

PrimaryHaMgr::~PrimaryHaMgr() {
    // A manager constructed later may have taken the pointer over, and its registration must
    // survive the end of this one.
    if (primaryMgr == this) primaryMgr = nullptr;
}

// Links c into the list, then builds its Java peer with the server's peer as constructor argument.
// The result is a global reference that the connection releases in cleanup, or null without a JVM
// or when the Java side fails. A null result does not undo the joining: c still gets files and
// timestamps from the manager.
jobject PrimaryHaMgr::addConnection(PrimaryHaConnection* c) {
    log(_debug_ha, INFO, 0, 0, "HA: Primary HA Manager added connection");
    {
        CriticalSection cs(block);
        c->next = head;
        head = c;
        c->joined = true;
    }
    if (!jvm || !peer) return nullptr;
    JNIEnv* env = _qibJniAttach();
    if (!env) return nullptr;
    jclass cls = env->FindClass(kConnectionClass);
    jmethodID ctor =
        cls ? env->GetMethodID(cls, "<init>", "(Lcom/drel/qibrane/ha/PrimaryHaServer;)V") : nullptr;
    jobject obj = ctor ? env->NewObject(cls, ctor, peer) : nullptr;
    if (cls) env->DeleteLocalRef(cls);
    if (!obj) {
        if (env->ExceptionCheck()) env->ExceptionDescribe();
        env->ExceptionClear();
        log(_debug_ha, ERROR, 0, 0, "HA: Error: unable to make the Java %s", kConnectionClass);
        return nullptr;
    }
    jobject ref = nullptr;
    {
        // A native of the new peer may run at once: it finds the connection under the block.
        CriticalSection cs(block);
        // Without the field the Java object could not find its connection, so no global reference
        // is made and the caller gets null.
        if (setNativePtr(env, obj, c)) ref = env->NewGlobalRef(obj);
    }
    env->DeleteLocalRef(obj);
    return ref;
}

// The caller holds block, as cleanup does; this method does not take it. The walk goes over the
// links instead of the nodes, so taking out the first entry needs no special case: at then points
// at head itself. The connection is unlinked but not freed.
void PrimaryHaMgr::removeConnection(PrimaryHaConnection* c) {
    log(_debug_ha, INFO, 0, 0, "HA: Primary HA removed connection");
    for (PrimaryHaConnection** at = &head; *at; at = &(*at)->next) {
        if (*at == c) {
            *at = c->next;
            break;
        }
    }
    c->next = nullptr;
    c->joined = false;
}

// Usable by code that holds no manager: where none exists, the call does nothing.
void PrimaryHaMgr::sendFile(const char* path, int mode) {
    PrimaryHaMgr* m = primaryMgr;
    if (m) m->doSendFile(path, mode);
}

// The block is held for the whole transfer to all standbys. A connection cannot be freed
// meanwhile, since its cleanup has to take the same block to unlink it first. One connection's
// failure is logged by its sendFile and does not keep the others from getting the file.
void PrimaryHaMgr::doSendFile(const char* path, int mode) {
    CriticalSection cs(block);
    for (PrimaryHaConnection* c = head; c; c = c->next) c->sendFile(path, mode);
}

// Taking the block that doSendFile holds keeps a checkpoint from another thread from falling
// between the open and the close of a file being sent.
void PrimaryHaMgr::sendTimestamp(long long ms) {
    CriticalSection cs(block);
    for (PrimaryHaConnection* c = head; c; c = c->next) c->sendTimestamp(ms);
}

int PrimaryHaMgr::connectionCount() {
    CriticalSection cs(block);
    int n = 0;
    for (PrimaryHaConnection* c = head; c; c = c->next) n++;
    return n;
}

// The object owns itself from here on: it is the connection's listener and deletes itself in
// cleanup or when doStart refuses the peer. The addLock here is paired with the removeLock in
// those two places. nextFileId starts at -1 and counts down, so sendFile uses -1, -2, -3 and so
// on; the standby keeps these ids in one table with those given to sendOpenFile directly.
PrimaryHaConnection::PrimaryHaConnection(Connection* c)
    : nextFileId(-1),
      connection(c),
      next(nullptr),
      peer(nullptr),
      pendingDirectory(nullptr),
      pendingCount(0),
      pendingAdded(0),
      joined(false) {
    log(_debug_ha, INFO, 0, 0, "HA: (%s) new HA Connection from standby", c->_connName);
    c->_listener = this;
    c->addLock();
}

// Holds a list only when composeDirectory ran without a sendDirectory after it.
PrimaryHaConnection::~PrimaryHaConnection() { delete pendingDirectory; }

const char* PrimaryHaConnection::name() const { return connection ? connection->_connName : ""; }

// HA_START is the one message a standby sends that has an effect here; other types are logged and
// dropped. doStart may delete this object, so no member is touched after it.
int PrimaryHaConnection::onReceive(Connection* c, Message* m) {
    log(_debug_ha, TRACE, 0, 0, "HA: (%s) received %s", name(), HaProtocol::toString(m->type));
    if (m->type == HA_START) doStart(c, m);
    return 0;
}

void PrimaryHaConnection::onLost(Connection*) { cleanup(); }
void PrimaryHaConnection::onClosed(Connection*) { cleanup(); }

// Checks a standby's HA_START and answers it. A refused connection ends here together with this
// object. An accepted one gets the reply, is registered, and its Java peer is told to sync from
// the checkpoint. A repeated HA_START on a joined connection skips the certificate check, the
// login and the registration, but is answered and starts the sync again.
void PrimaryHaConnection::doStart(Connection* c, Message* m) {
    char* domain = nullptr;
    char* mode = nullptr;
    long long checkpoint = 0;
    if (m->readString(domain) != 0 || m->readString(mode) != 0 || m->readInt64(checkpoint) != 0) {
        log(_debug_ha, ERROR, 0, 0, "HA: (%s) Error: invalid HA_START data packet.", name());
        MessageBase::freeString(domain);
        MessageBase::freeString(mode);
        return;
    }
    log(_debug_ha, INFO, 0, 0, "HA: (%s) doStart(domain = '%s', mode = '%s', timestamp = %lld)", name(),
        domain ? domain : "", mode ? mode : "", checkpoint);
    // A standby of this version adds a value of its choosing for this server to sign.
    size_t challengeLen = 0;
    char* challenge = nullptr;
    // A missing item or one of another size leaves challenge null, and the reply then carries the
    // checkpoint alone.
    if (m->readBytes(challengeLen, challenge) != 0 || challengeLen != 32) {
        MessageBase::freeBytes(challenge);
        challenge = nullptr;
    }
    MessageBase::freeString(domain);
    MessageBase::freeString(mode);
    bool known = joined || Qibrane::instance()->isValidAgentCert(c->_peerCert);
    if (!known) {
        char host[64];
        if (c->getPeerAddress(host, sizeof host) != 0) snprintf(host, sizeof host, "%s", name());
        log(0, "Error: An agent connected from [host = %s] as an HA standby", host);
        log(0, "but there is no certificate on file for this agent.");
        log(0, "The connection will be terminated because of a security concern.");
    }
    // Counted as the agent's links among the links that logged in: any agent's key on file passes
    // here, and one agent's links must leave room for the standby's. That pool says a refusal.
    if (!known || (!joined && !logInAsAgent(c, "the HA standby of agent"))) {
        MessageBase::freeBytes(challenge);
        // Never joined: nothing but this object knows the connection, which is given up once.
        c->close();
        Connection::destroy(c);
        c->removeLock();
        connection = nullptr;
        delete this;
        return;
    }
    // This choice affects the log only. The -1 that a standby sends when it has no readable
    // checkpoint lands in this branch, and the value is still echoed and handed to startSync as it
    // came.
    if (checkpoint < 11) {
        log(_debug_ha, INFO, 0, 0, "HA: (%s) Starting handshake with no prior data", name());
    } else {
        char when[64];
        checkpointText(checkpoint, when, sizeof when);
        log(_debug_ha, INFO, 0, 0, "HA: (%s) Starting handshake from timestamp %s", name(), when);
    }
    log(_debug_ha, INFO, 0, 0, "HA: (%s) sending HA_START", name());
    Message* r = new Message(HA_START);
    // The order matters: verifyStart reads this number first and the signature after it.
    r->writeInt64(checkpoint);
    if (challenge) {
        // The proof that this server holds its domain's key: a standby replays nothing without it.
        Qibrane* q = Qibrane::instance();
        // The signed text is built from the purpose, the domain, the standby's value and the
        // standby's certificate. verifyStart builds the same text from its own side, so a change
        // to the order or the items must be made in both places or no proof verifies.
        std::string sig;
        if (q->serverKey())
            sig = domainproof::sign(q->serverKey(), domainproof::text(domainproof::kStandby, q->serves(),
                                                                      (const unsigned char*)challenge,
                                                                      challengeLen, c->_peerCert));
        if (sig.empty())
            log(0, "HA: (%s) Error: no key of the domain to prove this server with; the standby will refuse it",
                name());
        else
            r->writeBytes(sig.size(), sig.data());
        MessageBase::freeBytes(challenge);
    }
    // The reply must go out before addConnection. Once joined, the connection can be given files
    // by another thread, and a standby refuses a peer whose first message is not HA_START.
    c->send(r);
    // Only a standby whose certificate is on file gets replicated files (stored secrets among them).
    if (!joined && primaryMgr) peer = primaryMgr->addConnection(this);
    if (peer) {
        JNIEnv* env = _qibJniAttach();
        if (env) callVoid(env, peer, "startSync", "(J)V", checkpoint, true);
    }
}

// Starts a sync without naming a checkpoint, through the Java method of the same name that takes
// no argument. Before doStart has made the peer there is nothing to call.
void PrimaryHaConnection::startSync() {
    if (!peer) return;
    JNIEnv* env = _qibJniAttach();
    if (env) callVoid(env, peer, "startSync", "()V", 0, false);
}

// Ends the connection after a loss or a close and deletes this object, so a caller must not touch
// it afterwards. The order is: leave the manager's list and detach the Java peer under the block,
// give up the connection, tell the Java peer, release its reference.
void PrimaryHaConnection::cleanup() {
    log(_debug_ha, INFO, 0, 0, "HA: (%s) HA connection cleanup()", name());
    JNIEnv* env = peer ? _qibJniAttach() : nullptr;
    if (primaryMgr) {
        CriticalSection cs(primaryMgr->block);
        if (joined) primaryMgr->removeConnection(this);
        // Under the block: a native that finds this connection holds the block until it is done.
        if (env) setNativePtr(env, peer, nullptr);
    }
    Connection* c = connection;
    connection = nullptr;
    if (c) {
        Connection::destroy(c);
        c->removeLock();
    }
    if (env) {
        // Called after the block is released: Java code run from here may wait for a thread whose
        // native is itself waiting for the block.
        callVoid(env, peer, "close", "()V", 0, false);
        env->DeleteGlobalRef(peer);
    }
    peer = nullptr;
    delete this;
}

// The standby stores this number as its checkpoint and reports it in its next HA_START, so it must
// follow the files it stands for.
void PrimaryHaConnection::sendTimestamp(long long ms) {
    log(_debug_ha, TRACE, 0, 0, "HA: (%s) HA send HA_TIMESTAMP %lld", name(), ms);
    Message* m = new Message(HA_TIMESTAMP);
    m->writeInt64(ms);
    // send takes the message over. Without a connection it is still owned here and has to be
    // deleted; the other send methods follow the same pattern.
    if (connection)
        connection->send(m);
    else
        delete m;
}

// If the name already exists on the standby, doMkdir sets its mode instead, for a plain file too,
// so this message also carries a change of mode.
void PrimaryHaConnection::sendMkdir(const char* dir, int mode) {
    log(_debug_ha, TRACE, 0, 0, "HA: (%s) sending HA_MKDIR (name = %s, mode = 0%o)", name(), dir, mode);
    Message* m = new Message(HA_MKDIR);
    m->writeString(dir);
    m->writeInt32(mode);
    if (connection)
        connection->send(m);
    else
        delete m;
}

// The order on the wire is id, name, mode, randomAccess, buildPath, which is not the parameter
// order; doOpenFile reads it that way. randomAccess makes the standby write into the file itself,
// otherwise it fills a temporary that replaces the file at close. The id ties later writes and the
// close to this open.
void PrimaryHaConnection::sendOpenFile(const char* file, long long id, bool randomAccess, int mode,
                                       bool buildPath) {
    log(_debug_ha, TRACE, 0, 0,
        "HA: (%s) sending HA_OPEN_FILE (id = %lld, name = %s, mode = 0%o, rand = %d, buildPath = %d)", name(),
        id, file, mode, randomAccess ? 1 : 0, buildPath ? 1 : 0);
    Message* m = new Message(HA_OPEN_FILE);
    m->writeInt64(id);
    m->writeString(file);
    m->writeInt32(mode);
    m->writeBool(randomAccess);
    m->writeBool(buildPath);
    if (connection)
        connection->send(m);
    else
        delete m;
}

// For a file not opened with randomAccess this is the commit: the standby gives the temporary its
// final name on receiving it. It must not be sent when part of the content is missing.
void PrimaryHaConnection::sendCloseFile(long long id) {
    log(_debug_ha, TRACE, 0, 0, "HA: (%s) sending HA_CLOSE_FILE (id = %lld)", name(), id);
    Message* m = new Message(HA_CLOSE_FILE);
    m->writeInt64(id);
    if (connection)
        connection->send(m);
    else
        delete m;
}

// The length travels twice, as a number and as the size of the byte item, and doWriteFile rejects
// the message when the two differ or the offset is negative.
void PrimaryHaConnection::sendFileBytes(long long id, int offset, const char* data, int length) {
    log(_debug_ha, TRACE, 0, 0, "HA: (%s) sending HA_WRITE_FILE (id = %lld, offs = %d, len = %d)", name(), id,
        offset, length);
    // A length of -1 becomes an empty write, which the standby accepts and which changes nothing;
    // without this the cast to size_t below would make it a huge size.
    if (length < 0) length = 0;
    Message* m = new Message(HA_WRITE_FILE);
    m->writeInt64(id);
    m->writeInt32(offset);
    m->writeInt32(length);
    m->writeBytes((size_t)length, data);
    if (connection)
        connection->send(m);
    else
        delete m;
}

// The standby also removes the backup that belongs to the name: for "bin/a.jar" both "bin/a.jar"
// and "bin/a.old" go.
void PrimaryHaConnection::sendRemove(const char* path) {
    log(_debug_ha, TRACE, 0, 0, "HA: (%s) sending HA_REMOVE_FILE (file = '%s')", name(), path);
    Message* m = new Message(HA_REMOVE_FILE);
    m->writeString(path);
    if (connection)
        connection->send(m);
    else
        delete m;
}

// First of three steps: this writes the header, addDirectory appends one name per call, and
// sendDirectory sends the result. The count stands before the names on the wire, so it must be
// known in advance. A list begun earlier and not sent is thrown away.
void PrimaryHaConnection::composeDirectory(const char* dir, long long id, const char* suffix, int count) {
    log(_debug_ha, TRACE, 0, 0, "HA: (%s) composing directory (id = %lld, name = %s, suffix = %s, len = %d)",
        name(), id, dir, suffix, count);
    delete pendingDirectory;
    pendingDirectory = new Message(HA_SYNC_DIRECTORY);
    pendingDirectory->writeInt64(id);
    pendingDirectory->writeString(dir);
    pendingDirectory->writeString(suffix);
    pendingDirectory->writeInt32(count);
    pendingCount = count;
    pendingAdded = 0;
}

// Ignored when no list is being composed. Too many or too few names are noticed in sendDirectory,
// not here.
void PrimaryHaConnection::addDirectory(const char* entry) {
    if (!pendingDirectory) return;
    log(_debug_ha, TRACE, 0, 0, "HA: (%s) directory '%s' added", name(), entry);
    pendingDirectory->writeString(entry);
    pendingAdded++;
}

// Sends the composed list if it is complete. The pointer is cleared first, so the list is gone
// whichever way this ends and a second call does nothing. With 3 names announced and 2 added, the
// message is deleted and the standby's directory stays as it is.
void PrimaryHaConnection::sendDirectory() {
    if (!pendingDirectory) return;
    log(_debug_ha, TRACE, 0, 0, "HA: (%s) sending HA_SYNC_DIRECTORY from composed message", name());
    Message* m = pendingDirectory;
    pendingDirectory = nullptr;
    if (pendingAdded != pendingCount) {
        // The standby would read a different list than announced and prune what is to stay.
        log(_debug_ha, ERROR, 0, 0, "HA: (%s) Error: directory has %d names, %d announced; not sent", name(),
            pendingAdded, pendingCount);
        delete m;
        return;
    }
    if (connection)
        connection->send(m);
    else
        delete m;
}

// Sends one file as an open, a run of writes and a close, and returns 0, or -1 when it could not
// be read to its end. The path is used to open the file here and also as its name beneath the
// replica, so it has to be relative: the standby refuses an absolute one.
int PrimaryHaConnection::sendFile(const char* path, int mode) {
    // O_NONBLOCK keeps the open itself from waiting for a writer when path is a FIFO; its type can
    // be checked only once it is open.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    int e = 0;
    if (fd < 0 || fstat(fd, &st) != 0)
        e = errno;
    else if (!S_ISREG(st.st_mode))
        e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;  // a pipe would hold the manager's lock for ever
    else if (st.st_size >= 0x80000000LL)
        e = EFBIG;  // offsets travel as int32
    if (e != 0) {
        log(_debug_ha, ERROR, e, 0, "HA: (%s) Primary: unable to send file, %s", name(), path);
        if (fd >= 0) close(fd);
        return -1;
    }
    long long id = nextFileId--;
    sendOpenFile(path, id, false, mode, false);
    char buf[4096];
    long long offset = 0;
    // A file of 10000 bytes goes out as pieces at 0, 4096 and 8192, the last one 1808 bytes long.
    // An empty file sends no piece at all, and its open and close alone make an empty file on the
    // standby.
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // No close: the standby would commit a cut file. It drops the open file when it next
            // disconnects, and the previous version stays.
            log(_debug_ha, ERROR, errno, 0, "HA: (%s) Primary: unable to send file, %s", name(), path);
            close(fd);
            return -1;
        }
        if (n == 0) break;
        sendFileBytes(id, (int)offset, buf, (int)n);
        offset += n;
    }
    close(fd);
    sendCloseFile(id);
    return 0;
}

// ------------------------------------------------------------------------------------ standby

namespace {

// Opens path beneath the directory base: no absolute name, ".." or symbolic link leads out.
int openBeneath(int base, const char* path, int flags, int mode) {
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = (unsigned long long)(flags | O_CLOEXEC);
    // openat2 fails with EINVAL when a mode is given without O_CREAT, so it must be zero for plain
    // opens.
    how.mode = (flags & O_CREAT) ? (unsigned long long)mode : 0;
    how.resolve = RESOLVE_BENEATH;
    long r;
    // With RESOLVE_BENEATH the kernel answers EAGAIN when a rename or mount at the same moment
    // keeps it from proving that a ".." stayed inside; trying again is the documented response.
    do {
        r = syscall(SYS_openat2, base, path, &how, sizeof how);
    } while (r < 0 && (errno == EINTR || errno == EAGAIN));
    return (int)r;
}

// The directory of rel (opened beneath base, for the *at calls) and its last component; -1 with
// errno set when rel has no usable last component or its directory leads out.
int openParent(int base, const char* rel, std::string& leaf) {
    std::string r(rel ? rel : "");
    size_t slash = r.rfind('/');
    // "a/b.txt" gives the directory "a" and the leaf "b.txt"; "b.txt" gives "." and "b.txt".
    // "/b.txt" gives "/", which openBeneath then refuses as absolute. "a/" leaves an empty leaf
    // and is refused just below, as are "." and "..", since the *at calls would act on a directory
    // other than the one opened.
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : r.substr(0, slash);
    leaf = slash == std::string::npos ? r : r.substr(slash + 1);
    if (leaf.empty() || leaf == "." || leaf == "..") {
        errno = EINVAL;
        return -1;
    }
    return openBeneath(base, dir.c_str(), O_PATH | O_DIRECTORY, 0);
}

// S of the commit scheme: rel cut before its last '.' (the whole of rel without one).
std::string stem(const char* rel) {
    // "bin/a.jar" gives "bin/a", which makes the backup "bin/a.old". Names that differ only after
    // the last dot, such as a.jar and a.xml, share that one backup.
    const char* dot = strrchr(rel, '.');
    return dot ? std::string(rel, (size_t)(dot - rel)) : std::string(rel);
}

// Directories made for a file's path can be entered wherever the file's mode lets read.
int dirModeFor(int mode) { return (mode & 07777) | ((mode & 0444) >> 2); }

// Runs fn on the coms thread: at once when already there, otherwise from its later list. With
// wait, returns once it ran.
void onComs(std::function<void()> fn, bool wait) {
    startComsThread();
    if (onComsThread()) {
        fn();
        return;
    }
    struct Job {
        std::function<void()> fn;
        std::promise<void> done;
    };
    Job* j = new Job{std::move(fn), std::promise<void>()};
    // Taken before the job is handed over: the coms thread may run and delete it before
    // deleteLater even returns.
    std::future<void> f = j->done.get_future();
    _comsThread->deleteLater(j, [](void* p) {
        Job* job = (Job*)p;
        job->fn();
        // The waiting future keeps the shared state alive, so the promise may be deleted right
        // after this.
        job->done.set_value();
        delete job;
    });
    if (ThreadContext* tc = _comsThread->_tc.load()) tc->nudge();
    // Whoever waits must not hold a lock that the coms thread needs, or neither gets further.
    // Without wait the function just returns, because a future obtained from a promise does not
    // block when it is destroyed.
    if (wait) f.wait();
}

}  // namespace

StandbyHaMgr::StandbyHaMgr()
    : connection(nullptr),
      peer(nullptr),
      timer(nullptr),
      alertFactory(nullptr),
      alert(nullptr),
      openFiles(nullptr),
      replicaFd(-1),
      stopped(false),
      proven(false),
      refused(false),
      replayFailed(false),
      swept(false) {
    replicaDir[0] = 0;
    memset(challenge, 0, sizeof challenge);
    log(_debug_ha, INFO, 0, 0, "HA: Standby HA manager created");
    // The creating thread may run no reactor; the timer and the connection live on the coms thread.
    // The timer exists once this returns.
    onComs(
        [this] {
            timer = new TimerEvent(this);
            // Starts the cycle of attempts: handleEvent runs when the timer fires, and the end of
            // a session arms it again.
            arm(5000);
        },
        true);
}

// The timer, the connection and the open files are taken down on the thread that uses them, and
// the wait ensures that no lambda still refers to this object afterwards. The listener is cleared
// before the destroy so that no callback reaches a manager being torn down. replicaFd is closed
// last because dropOpenFiles needs it to remove the temporaries.
StandbyHaMgr::~StandbyHaMgr() {
    onComs(
        [this] {
            delete timer;
            timer = nullptr;
            if (connection) {
                connection->_listener = nullptr;
                Connection::destroy(connection);
                connection = nullptr;
            }
            dropOpenFiles();
        },
        true);
    delete alert;
    if (replicaFd >= 0) close(replicaFd);
}

// The argument is in milliseconds before scaling. Without a timer, as after the destructor has
// deleted it, the call does nothing.
void StandbyHaMgr::arm(int ms) {
    if (timer) timer->set(qibScaledMs(ms));
}

// Turns the code given to onNoConnect into log text. A code not listed gets the general text, so
// the result is not null.
const char* StandbyHaMgr::reason(int code) {
    switch (code) {
        case -23:
            return "No route to host or host down";
        case -22:
            return "No route to network or network is down";
        case -21:
            return "Authentication failure";
        case -20:
            return "Timeout";
        case -8:
            return "Connection Refused (aka the peer is not running)";
        case -7:
            return "Unable to connect";
        case -3:
            return "Unable to lookup hostname";
        case -2:
            return "Resource not available";
        default:
            return "Unexpected IO Error";
    }
}

// Opens the replica directory anew for each attempt and closes the previous descriptor first. A
// missing directory is made, but only its last component: with a missing parent this returns -1
// and handleEvent tries again later. The file operations go through this descriptor, and
// replicaDir serves them only for messages.
int StandbyHaMgr::openReplica() {
    if (replicaFd >= 0) close(replicaFd);
    replicaFd = open(replicaDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (replicaFd < 0 && errno == ENOENT && mkdir(replicaDir, 0755) == 0)
        replicaFd = open(replicaDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (replicaFd < 0) {
        log(_debug_ha, ERROR, errno, 0, "HA: Standby: unable to open the replica directory %s", replicaDir);
        return -1;
    }
    return 0;
}

// One attempt to reach the primary, run by the timer. An existing connection is merely told to
// connect again. Otherwise the server mode is read, the replica directory opened and a connection
// made. A wrong setting sets stopped and leaves the timer unarmed, which ends the attempts; a
// missing domain context waits 15000 ms, and a replica directory or connection that cannot be made
// 5000 ms.
void StandbyHaMgr::handleEvent(Event*) {
    log(_debug_ha, DEBUG, 0, 0, "HA: standby handleEvent()");
    if (connection) {
        if (connection->connect() != 0)
            log(_debug_ha, ERROR, 0, 0, "HA: Standby: Unable to connect to primary server.");
        return;
    }
    log(_debug_ha, INFO, 0, 0, "HA: standby will try and reconnect");
    // Each new connection starts without an alert, so its first failure makes a fresh one.
    delete alert;
    alert = nullptr;
    Qibrane* q = Qibrane::instance();
    std::string words[4];
    const char* mode = q->serverMode() ? q->serverMode() : "";
    {
        // Splits at '/': "standby/mydomain/hostb/7000" gives "standby", "mydomain", "hostb" and
        // "7000". A missing part stays empty and is caught by the checks below. The loop ends at a
        // fourth '/', so whatever follows it is ignored.
        int w = 0;
        for (const char* p = mode; *p && w < 4; p++) {
            if (*p == '/')
                w++;
            else if (w < 4)
                words[w] += *p;
        }
    }
    // A cut-off name would be some other directory, which the replica would overwrite.
    const char* suffix = strcasecmp(words[0].c_str(), "test") == 0 ? "_bak" : "";
    // With a lock user the install folder stays root's: the copy goes to a folder of his in run/.
    std::string root = q->lockUser() ? q->runPath("standby") : std::string(q->installDir());
    // In test mode the suffix is added to the directory's own name, so "/x/y" becomes its
    // neighbour "/x/y_bak". In the other modes the replica is root itself. snprintf returns the
    // length it needed, so a result of at least the buffer's size means the name was cut.
    int n = snprintf(replicaDir, sizeof replicaDir, "%s%s", root.c_str(), suffix);
    bool fatal = false;
    if (n < 0 || (size_t)n >= sizeof replicaDir) {
        replicaDir[0] = 0;
        log(0, "Error: Standby: the replica directory's name is longer than %d bytes",
            (int)sizeof replicaDir - 1);
        fatal = true;
    } else if (words[1].empty()) {
        log(0, "Error: host not set in SERVERMODE=standby/domain/host/port");
        fatal = true;
    } else {
        // Held for the look-up: the context may be removed meanwhile; its factory outlives it.
        DomainContextHold ctx(DomainContext::findHeld(words[1].c_str(), true));
        if (!ctx) {
            log(0, "Warning: Standby: server from %s not connected (must wait for domain context)",
                words[1].c_str());
            log(0, "Note: This error may be temporarily caused because the server has not connected.");
            log(0, "Otherwise, to correct this, add this agent to domain via the UI or command-line tool");
            log(0, " ** CANNOT BE HOT STANDBY **");
            arm(15000);
            return;
        }
        // The factory outlives the context, which may go while the standby runs.
        alertFactory = ctx->getAlertFactory();
        if (words[2].empty()) {
            log(0, "Error: host not set in SERVERMODE=standby/domain/host/port");
            fatal = true;
        } else if (words[3].empty()) {
            log(0, "Error: port not set in SERVERMODE=standby/domain/host/port");
            fatal = true;
        }
    }
    if (fatal) {
        log(0, "Please correct this by editing /etc/qibrane.conf then restarting the agent");
        log(0, " ** CANNOT BE HOT STANDBY **");
        stopped = true;
        return;
    }
    if (openReplica() != 0) {
        arm(5000);
        return;
    }
    // Needs the directory that openReplica has just opened, and must come before the connection
    // can deliver a file.
    removeLeftTemporaries();
    // The primary's listener presents its agent certificate, which proves nothing of the domain:
    // whoever answers there must sign this standby's value with the domain's key before anything it
    // sends is replayed into bin/, modules/ or startup/ (verifyStart).
    domain = words[1];
    primaryHost = words[2];
    primaryPort = words[3];
    log(_debug_ha, INFO, 0, 0, "HA: standby connecting to %s/%s", words[2].c_str(), words[3].c_str());
    connection =
        Connection::create(words[2].c_str(), words[3].c_str(), q->agentCert(), q->agentKey(), CT_HA_STANDBY);
    if (!connection) {
        log(_debug_ha, ERROR, 0, 0, "HA: Standby: Unable to connect to primary server.");
        arm(5000);
        return;
    }
    // Set before connect, whose outcome arrives through onConnectComplete or onNoConnect.
    connection->_listener = this;
    // Until the primary proved the domain key its one message is the proof; a refused peer never
    // gets more.
    connection->capPayload(kMaxPayloadBeforeLogin);
    if (connection->connect() != 0)
        log(_debug_ha, ERROR, 0, 0, "HA: Standby: Unable to connect to primary server.");
}

// Returns the number doTimestamp stored last, or -1 when the file is missing, cannot be opened or
// does not begin with a number. The primary logs such a value as having no prior data.
long long StandbyHaMgr::readCheckpoint() {
    if (replicaFd < 0) return -1;
    int fd = openBeneath(replicaFd, "standby.data", O_RDONLY, 0);
    if (fd < 0) return -1;
    FILE* f = fdopen(fd, "r");
    if (!f) {
        close(fd);
        return -1;
    }
    long long v = -1;
    if (fscanf(f, "%lld", &v) != 1) v = -1;
    // Closes fd as well, which belongs to the stream once fdopen has succeeded; only when fdopen
    // fails is it closed by hand.
    fclose(f);
    return v;
}

// Opens the session. beginSession must run first, because it makes the value that goes out as the
// last item and resets the flags that onReceive goes by.
void StandbyHaMgr::onConnectComplete(Connection* c) {
    log(_debug_ha, INFO, 0, 0, "HA: Standby: connected");
    log(_debug_ha, INFO, 0, 0, "HA: Standby: sending HA_START");
    Qibrane* q = Qibrane::instance();
    if (!beginSession()) {
        log(0, "HA: Standby: Error: no random value for the primary to sign; the connection is dropped");
        cleanup();
        return;
    }
    Message* m = new Message(HA_START);
    m->writeString(q->serves() ? q->serves() : "");
    m->writeString(q->serverMode() ? q->serverMode() : "");
    m->writeInt64(readCheckpoint());
    // An older primary reads the first three items only, and answers with no proof.
    m->writeBytes(sizeof challenge, (const char*)challenge);
    c->send(m);
}

// Forgets the previous session's outcome and draws a new value, so a signature made for an earlier
// connection does not fit this one. Clearing replayFailed allows checkpoints again, which is right
// because the HA_START that follows reports the last one stored. A false result means that no
// random bytes were available, and the caller gives the connection up.
bool StandbyHaMgr::beginSession() {
    proven = false;
    refused = false;
    replayFailed = false;
    return RAND_bytes(challenge, (int)sizeof challenge) == 1;
}

// Decides on the primary's first message: it ends with proven set or through refusePeer. The
// domain and its certificate come from this standby's own configuration and files, not from the
// message. The echoed checkpoint is read just to reach the signature behind it.
void StandbyHaMgr::verifyStart(Message* m) {
    if (proven || refused) return;
    long long echoed = 0;
    size_t len = 0;
    char* sig = nullptr;
    if (m->readInt64(echoed) != 0 || m->readBytes(len, sig) != 0 || !sig || len == 0) {
        MessageBase::freeBytes(sig);
        refusePeer("it sent no proof (a primary older than this standby, or not the domain's primary)");
        return;
    }
    Qibrane* q = Qibrane::instance();
    X509* cert = q->findCert(domain.c_str());
    bool ok = cert && domainproof::verify(cert,
                                          domainproof::text(domainproof::kStandby, domain.c_str(), challenge,
                                                            sizeof challenge, q->agentCert()),
                                          sig, len);
    MessageBase::freeBytes(sig);
    if (!cert) {
        refusePeer("no certificate of the domain is on file in security/servers");
        return;
    }
    // The certificate from findCert is released here; cert is not used after this, and ok already
    // holds the result.
    X509_free(cert);
    if (!ok) {
        refusePeer("its proof does not verify with the domain's certificate");
        return;
    }
    proven = true;
    log(_debug_ha, INFO, 0, 0, "HA: Standby: the primary proved it holds the key of domain %s", domain.c_str());
}

// Gives the peer up for this session. refused is set first and stays set until beginSession, so
// messages that still arrive are ignored. createAlert drops the connection and arms the next
// attempt; alert stays null when there is no alert factory.
void StandbyHaMgr::refusePeer(const char* why) {
    if (refused) return;
    refused = true;
    std::string at = primaryHost + "/" + primaryPort;
    log(0, "HA: Standby: Error: the server at %s did not prove it holds the key of domain %s: %s", at.c_str(),
        domain.c_str(), why);
    log(0, "HA: Standby: nothing it sent is replicated; the connection is dropped and tried again later");
    createAlert();
    if (alert) alert->update(2, EACCES, "1.7.3", new Any(at.c_str()), (Any*)nullptr);
}

void StandbyHaMgr::onNoConnect(Connection*, int code) {
    log(_debug_ha, ERROR, 0, 0, "HA: Unable to connect to primary server");
    log(_debug_ha, ERROR, 0, 0, "    %s", reason(code));
    cleanup();
}

void StandbyHaMgr::onLost(Connection*) { cleanup(); }

void StandbyHaMgr::onClosed(Connection*) {
    log(_debug_ha, DEBUG, 0, 0, "on closed called");
    cleanup();
}

// Ends a session that failed to connect, was lost or was closed. Files without their close are
// discarded, so their previous versions stay, and the next attempt is armed. createAlert does the
// same after a failure, but with a longer wait.
void StandbyHaMgr::cleanup() {
    log(_debug_ha, INFO, 0, 0, "HA: Standby: disconnected from primary");
    proven = false;
    if (connection) {
        Connection::destroy(connection);
        connection = nullptr;
    }
    dropOpenFiles();
    arm(5000);
}

// Empties the table of open files without committing any. For a file written in place only the
// descriptor is closed, and what was written stays. A temporary is unlinked, which needs replicaFd
// to be still open.
void StandbyHaMgr::dropOpenFiles() {
    while (OpenFile* f = openFiles) {
        openFiles = f->next;
        if (f->fd >= 0) close(f->fd);
        if (!f->randomAccess && f->temp && replicaFd >= 0) {
            // The temporary lies beside the final name; what was there before stays as it was.
            std::string leaf;
            int d = openParent(replicaFd, f->name, leaf);
            if (d >= 0) {
                unlinkat(d, f->temp, 0);
                close(d);
            }
        }
        free(f->name);
        free(f->temp);
        delete f;
    }
}

namespace {

// ".<name>.ha-" and eight hexadecimal digits: a temporary of doOpenFile.
bool isReplayTemporary(const char* n) {
    // The tail ".ha-" with eight digits is 12 characters long; with the leading dot and a name of
    // at least one character that makes 14. In ".a.jar.ha-0012ab9f", 18 characters long, tag
    // points at ".ha-0012ab9f". The pattern must match the format used in doOpenFile.
    size_t l = strlen(n);
    if (l < 14 || n[0] != '.') return false;
    const char* tag = n + l - 12;
    if (strncmp(tag, ".ha-", 4) != 0) return false;
    for (int i = 4; i < 12; i++)
        if (!isxdigit((unsigned char)tag[i])) return false;
    return true;
}

// Removes the replay temporaries below the directory dfd: regular files only, never through a link
// and never into another file system; directories deeper than 64 are left.
int sweepReplay(int dfd, dev_t dev, int depth) {
    // fdopendir takes its descriptor over and closedir closes it, while dfd is needed afterwards
    // for the unlinks and the subdirectories, so the stream gets a duplicate.
    int fd = dup(dfd);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0) close(fd);
        return 0;
    }
    // Names are gathered first and acted on after closedir: the directory is not changed while it
    // is read, and no stream stays open during the recursion.
    std::vector<std::string> gone, dirs;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        struct stat st;
        // Some file systems report no type in the entry. DT_UNKNOWN therefore goes on to fstatat,
        // which decides; links, pipes and devices are skipped without it.
        if (e->d_type != DT_UNKNOWN && e->d_type != DT_REG && e->d_type != DT_DIR) continue;
        if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Only ones this daemon's user made: in a directory every user can write (logs/) another's
        // file of such a name stays.
        if (S_ISREG(st.st_mode) && st.st_uid == geteuid() && isReplayTemporary(e->d_name))
            gone.push_back(e->d_name);
        else if (S_ISDIR(st.st_mode) && st.st_dev == dev && depth < 64)
            dirs.push_back(e->d_name);
    }
    closedir(d);
    int n = 0;
    for (const std::string& g : gone) {
        // Looked at again because the entry may have been replaced since it was listed.
        struct stat st;
        if (fstatat(dfd, g.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == geteuid() && unlinkat(dfd, g.c_str(), 0) == 0)
            n++;
    }
    for (const std::string& sub : dirs) {
        // O_NOFOLLOW and the device check on the opened descriptor cover a link or a mount that
        // took the directory's place after the listing.
        int sfd = openat(dfd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (sfd >= 0 && fstat(sfd, &st) == 0 && st.st_dev == dev) n += sweepReplay(sfd, dev, depth + 1);
        if (sfd >= 0) close(sfd);
    }
    return n;
}

}  // namespace

void StandbyHaMgr::removeLeftTemporaries() {
    // Only before this manager's first file: every temporary then is one a killed process left.
    if (swept || openFiles || replicaFd < 0) return;
    // Set before the work, so the sweep is tried once per manager even if the fstat below fails.
    swept = true;
    struct stat st;
    if (fstat(replicaFd, &st) != 0) return;
    int n = sweepReplay(replicaFd, st.st_dev, 0);
    if (n > 0) log(0, "HA: Standby: removed %d temporary file(s) that an ended standby left in %s", n, replicaDir);
}

// Does more than its name says: it marks the session's replay as failed, drops the connection and
// discards the open files. Callers must not use the connection or an OpenFile from the table
// afterwards, and copy what they need beforehand. The alert may still be null on return, so they
// test it. Without a connection the timer is left as it is.
void StandbyHaMgr::createAlert() {
    if (!alert && alertFactory) {
        char about[1200];
        const char* host = Qibrane::instance()->hostName();
        snprintf(about, sizeof about, "/ha:name=\"%s\"", host ? host : "");
        int err = 0;
        DirName* n = DirName::createFromString(about, &err);
        alert = alertFactory->createAlert(n);
    }
    // Whatever failed, the next checkpoint of this connection would claim it was replayed.
    replayFailed = true;
    if (connection) {
        proven = false;
        connection->close();
        Connection::destroy(connection);
        connection = nullptr;
        dropOpenFiles();
        arm(10000);
    }
}

// Finds an open file by the primary's id; if two had the same id, the one opened last is found.
// With unlink the entry leaves the table and the caller owns it, including its descriptor and both
// names. Without it the table keeps the entry.
StandbyHaMgr::OpenFile* StandbyHaMgr::findEntry(long long id, bool unlink) {
    for (OpenFile** at = &openFiles; *at; at = &(*at)->next) {
        if ((*at)->id == id) {
            OpenFile* f = *at;
            if (unlink) {
                *at = f->next;
                f->next = nullptr;
            }
            return f;
        }
    }
    return nullptr;
}

int StandbyHaMgr::onReceive(Connection* c, Message* m) {
    log(_debug_ha, TRACE, 0, 0, "HA: Standby: received message %s", HaProtocol::toString(m->type));
    if (refused) return 0;
    // Until the proof is accepted the message is not looked at beyond its type, unless it is
    // HA_START. Whatever the outcome, this message goes no further than here.
    if (!proven) {
        if (m->type == HA_START) {
            verifyStart(m);
            // proven is still false when verifyStart refused the peer. The connection has been
            // destroyed by then, so c may be used only in the other case.
            if (proven) c->capPayload(Connection::kUncapped);
        } else {
            char why[96];
            snprintf(why, sizeof why, "it sent %s before any proof", HaProtocol::toString(m->type));
            refusePeer(why);
        }
        return 0;
    }
    switch (m->type) {
        case HA_TIMESTAMP:
            doTimestamp(m);
            break;
        case HA_MKDIR:
            doMkdir(m);
            break;
        case HA_OPEN_FILE:
            doOpenFile(m);
            break;
        case HA_CLOSE_FILE:
            doCloseFile(m);
            break;
        case HA_WRITE_FILE:
            doWriteFile(m);
            break;
        case HA_SYNC_DIRECTORY:
            doSyncDirectory(m);
            break;
        case HA_REMOVE_FILE:
            doRemoveFile(m);
            break;
        case HA_START:
            doStart(m);
            break;
        case HA_START_ERROR:
            doStartError(m);
            break;
        default:
            break;
    }
    return 0;
}

// Stores the checkpoint as a line of text in standby.data, which readCheckpoint reads at the next
// connect. A failure here is logged but raises no alert and keeps the connection, so the next
// timestamp tries again.
void StandbyHaMgr::doTimestamp(Message* m) {
    long long ms = 0;
    if (m->readInt64(ms) != 0) {
        log(_debug_ha, ERROR, 0, 0, "HA: Standby: received corrupted timestamp message");
        return;
    }
    if (replicaFd < 0) return;
    if (replayFailed) {
        log(_debug_ha, ERROR, 0, 0,
            "HA: Standby: Error: checkpoint not stored: something sent since the last one was not written");
        return;
    }
    // Replaced whole: a crash leaves the previous checkpoint, never half a number.
    const char* tmp = ".standby.data.tmp";
    // A temporary left by a crash would make the O_EXCL open fail at every later checkpoint.
    unlinkat(replicaFd, tmp, 0);
    int fd = openBeneath(replicaFd, tmp, O_WRONLY | O_CREAT | O_EXCL, 0644);
    char line[32];
    int n = snprintf(line, sizeof line, "%lld\n", ms);
    // A short write counts as a failure. The fsync comes before the rename, or a power cut could
    // leave the new name with no content behind it.
    bool ok = fd >= 0 && write(fd, line, (size_t)n) == n && fsync(fd) == 0;
    int e = errno;
    if (fd >= 0) close(fd);
    if (!ok || renameat(replicaFd, tmp, replicaFd, "standby.data") != 0) {
        // The write went well, so it was the rename that failed, and its errno is the one to
        // report.
        if (ok) e = errno;
        log(_debug_ha, ERROR, e, 0, "HA: Standby: Error: unable to write file: %s/standby.data", replicaDir);
        unlinkat(replicaFd, tmp, 0);
        return;
    }
    // Until the directory is synced a power cut may bring back the previous checkpoint.
    if (syncDir(replicaFd) != 0) {
        log(_debug_ha, ERROR, errno, 0, "HA: Standby: Error: unable to write file: %s/standby.data",
            replicaDir);
        return;
    }
    char when[64];
    checkpointText(ms, when, sizeof when);
    log(_debug_ha, INFO, 0, 0, "HA: Standby: Checkpoint: %s", when);
}

// Makes one directory, or sets the mode of a directory or plain file already there. The parent has
// to exist, since only the last component is made. A failure raises the alert and thereby ends the
// session, so no later checkpoint can cover it.
void StandbyHaMgr::doMkdir(Message* m) {
    char* name = nullptr;
    int mode = 0;
    if (m->readString(name) != 0 || m->readInt32(mode) != 0) {
        MessageBase::freeString(name);
        return;
    }
    std::string path = std::string(replicaDir) + "/" + (name ? name : "");
    std::string leaf;
    int d = replicaFd >= 0 ? openParent(replicaFd, name, leaf) : -1;
    int rc = -1;
    if (d >= 0) {
        struct stat st;
        if (fstatat(d, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode)) {
                errno = ELOOP;  // a link may lead out of the replica
            } else {
                if (afterMkdirCheck) afterMkdirCheck(d, leaf.c_str());
                // The entry may have been swapped since the look: the mode changes through a
                // descriptor of what is there now, opened without following a link. A file with a
                // second link may share its data with one outside the replica, so it keeps its mode.
                int fd = openat(d, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
                struct stat now;
                if (fd >= 0 && fstat(fd, &now) == 0 &&
                    (S_ISDIR(now.st_mode) || (S_ISREG(now.st_mode) && now.st_nlink == 1))) {
                    rc = fchmod(fd, (mode_t)mode);
                } else if (fd >= 0) {
                    errno = EINVAL;
                }
                if (fd >= 0) {
                    // close may change errno, which is logged and put in the alert further down.
                    int e = errno;
                    close(fd);
                    errno = e;
                }
            }
        } else {
            // The umask applies here but not to fchmod: with a umask of 022, mode 0775 makes a new
            // directory 0755, while an existing one is set to exactly 0775.
            rc = mkdirat(d, leaf.c_str(), (mode_t)mode);
        }
    }
    int e = errno;
    if (d >= 0) close(d);
    MessageBase::freeString(name);
    if (rc != 0) {
        log(_debug_ha, ERROR, e, 0, "HA: Standby: unable to create a directory (%s) during backup",
            path.c_str());
        createAlert();
        if (alert) alert->update(2, e, "1.7.2", new Any(path.c_str()), (Any*)nullptr);
    }
}

// Prepares a file for the writes that follow. buildPath first makes the missing directories. With
// randomAccess the file itself is opened, otherwise a temporary in the same directory that
// doCloseFile renames. The new entry in openFiles holds the descriptor and the names until
// doCloseFile or dropOpenFiles takes it out.
void StandbyHaMgr::doOpenFile(Message* m) {
    long long id = 0;
    char* name = nullptr;
    int mode = 0;
    bool randomAccess = false, buildPath = false;
    if (m->readInt64(id) != 0 || m->readString(name) != 0 || !name || m->readInt32(mode) != 0 ||
        m->readBool(randomAccess) != 0 || m->readBool(buildPath) != 0) {
        log(_debug_ha, ERROR, 0, 0, "HA: received corrupted message for doOpenFile");
        MessageBase::freeString(name);
        return;
    }
    log(_debug_ha, DEBUG, 0, 0, "HA: Standby: open(id = %lld, name = %s, mode = o%o, randomAccess = %d)", id,
        name, mode, randomAccess ? 1 : 0);
    std::string path = std::string(replicaDir) + "/" + name;
    if (buildPath && replicaFd >= 0) {
        const char* last = strrchr(name, '/');
        if (last) {
            std::string dirs(name, (size_t)(last - name));
            log(_debug_ha, DEBUG, 0, 0, "building path to '%s'", dirs.c_str());
            // Runs one step past the last character so that the full path is made too: for "a/b/c"
            // the parts are "a", "a/b" and "a/b/c". A leading or doubled '/' adds at most a
            // repeated or empty part.
            for (size_t at = 0; at <= dirs.size(); at++) {
                if (at != dirs.size() && dirs[at] != '/') continue;
                std::string part = dirs.substr(0, at), leaf;
                if (part.empty()) continue;
                log(_debug_ha, DEBUG, 0, 0, "mkdir: %s/%s", replicaDir, part.c_str());
                int d = openParent(replicaFd, part.c_str(), leaf);
                if (d >= 0) {
                    // The result is not checked, because the directory usually exists already and
                    // a real failure shows when the file is opened. A file mode of 0644 gives 0755
                    // here, and 0640 gives 0750.
                    mkdirat(d, leaf.c_str(), (mode_t)dirModeFor(mode));
                    close(d);
                }
            }
        }
    }
    int fd = -1;
    char* temp = nullptr;
    if (replicaFd < 0) {
        errno = EBADF;
    } else if (randomAccess) {
        // Written in place: only a plain file of one link, never a FIFO someone left there.
        fd = openBeneath(replicaFd, name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, mode & 07777);
        // The open does not truncate, so content outside the ranges written later stays. The check
        // is made on the descriptor, and thus on the very file the writes will go to.
        struct stat st;
        if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)) {
            close(fd);
            fd = -1;
            errno = EINVAL;
        }
        // The flag served only to keep the open from waiting; once the file is known to be a plain
        // one it is taken off again.
        if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    } else {
        std::string leaf;
        int d = openParent(replicaFd, name, leaf);
        if (d >= 0) {
            // A fresh dot-file beside the final name: files of one stem written at once never
            // share it, and pruning leaves it alone.
            for (int tries = 0; tries < 100 && fd < 0; tries++) {
                char t[300];
                // The leaf is cut at 200 characters, so the name has at most 213, within the usual
                // limit of 255. random() stays below 2^31, which %08lx prints as exactly eight
                // digits, as isReplayTemporary expects.
                snprintf(t, sizeof t, ".%.200s.ha-%08lx", leaf.c_str(), (unsigned long)random());
                // O_EXCL makes the name this file's own: one already taken gives EEXIST and
                // another number is tried, up to 100 times, while a different error ends the loop.
                // The mode is given now because the rename at close keeps it.
                fd = openat(d, t, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
                if (fd >= 0)
                    temp = strdup(t);
                else if (errno != EEXIST)
                    break;
            }
            int e = errno;
            close(d);
            errno = e;
        }
    }
    if (fd < 0) {
        int e = errno;
        log(_debug_ha, ERROR, e, 0, "HA: Standby: unable to open file (name = %s) for backup", path.c_str());
        MessageBase::freeString(name);
        createAlert();
        if (alert) alert->update(2, e, "1.7.1", new Any(path.c_str()), (Any*)nullptr);
        return;
    }
    OpenFile* f = new OpenFile;
    // Copied with strdup because the entry's names are released with free, while name belongs to
    // the message and goes back through freeString.
    f->name = strdup(name);
    f->id = id;
    f->fd = fd;
    f->randomAccess = randomAccess;
    f->temp = temp;
    f->failed = false;
    f->next = openFiles;
    openFiles = f;
    MessageBase::freeString(name);
    log(_debug_ha, DEBUG, 0, 0, "HA: Standby: open, id = %lld, succeeded", id);
}

// Writes one piece at its own offset, so pieces do not depend on the descriptor's position. An
// unknown id is logged and ignored, and pieces for a file that already failed are skipped.
void StandbyHaMgr::doWriteFile(Message* m) {
    long long id = 0;
    int offset = 0, length = 0;
    size_t len = 0;
    char* data = nullptr;
    if (m->readInt64(id) != 0 || m->readInt32(offset) != 0 || m->readInt32(length) != 0 ||
        m->readBytes(len, data) != 0 || offset < 0 || length < 0 || len != (size_t)length) {
        log(_debug_ha, ERROR, 0, 0, "HA: Standby: received corrupted write message");
        MessageBase::freeBytes(data);
        return;
    }
    log(_debug_ha, TRACE, 0, 0, "HA: Standby: write(id = %lld, ofs = %d, len = %d)", id, offset, length);
    OpenFile* f = findEntry(id, false);
    if (!f) {
        log(_debug_ha, ERROR, 0, 0, "HA: Standby: unable to find HA entry in local file table");
    } else if (!f->failed) {
        size_t done = 0;
        errno = 0;
        // pwrite may write less than asked. With offset 4096 and 4096 bytes, a first result of
        // 1000 leads to a second call at 5096 for the remaining 3096. A result of 0 sets no errno,
        // so EIO stands in for it.
        while (done < len) {
            ssize_t n = pwrite(f->fd, data + done, len - done, (off_t)offset + (off_t)done);
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) errno = EIO;
            if (n <= 0) break;
            done += (size_t)n;
        }
        if (done != len) {
            int e = errno != 0 ? errno : EIO;
            // Copied now because createAlert below may free f through dropOpenFiles.
            std::string path = std::string(replicaDir) + "/" + f->name;
            log(_debug_ha, ERROR, e, 0, "HA: Standby: Error: unable to write file: %s", path.c_str());
            // Never committed: the old replica stays, and the primary sends it again after the reconnect.
            f->failed = true;
            MessageBase::freeBytes(data);
            createAlert();
            if (alert) alert->update(2, e, "1.7.1", new Any(path.c_str()), (Any*)nullptr);
            return;
        }
    }
    MessageBase::freeBytes(data);
}

// Ends an open file in one of three ways: one with a failed write is discarded, one written in
// place is just closed, and a temporary is synced and renamed over the final name. The entry
// leaves the table first, so the dropOpenFiles inside createAlert cannot free it a second time.
void StandbyHaMgr::doCloseFile(Message* m) {
    long long id = 0;
    if (m->readInt64(id) != 0) return;
    log(_debug_ha, DEBUG, 0, 0, "HA: Standby: close(id = %lld)", id);
    OpenFile* f = findEntry(id, true);
    if (!f) {
        log(_debug_ha, ERROR, 0, 0, "Unable to find HA entry in local file table matching id %lld", id);
        return;
    }
    std::string path = std::string(replicaDir) + "/" + f->name;
    // Set when the file could not be committed: the alert is raised once it is let go.
    int failure = 0;
    if (f->failed) {
        // A piece is missing: the temporary goes and what was there stays, until the replay.
        close(f->fd);
        std::string leaf;
        // Only a temporary has something to remove; a file written in place keeps what reached it.
        int d = f->randomAccess || !f->temp ? -1 : openParent(replicaFd, f->name, leaf);
        if (d >= 0) {
            unlinkat(d, f->temp, 0);
            close(d);
        }
        log(_debug_ha, ERROR, 0, 0, "HA: Standby: Error: %s not committed: a write to it failed", path.c_str());
    } else if (f->randomAccess) {
        close(f->fd);
        log(_debug_ha, INFO, 0, 0, "HA: Standby: committed file: %s (no rename)", path.c_str());
    } else {
        // Synced before the rename, so the final name does not come to stand for data that a power
        // cut could still lose. errno is kept because the close may change it.
        bool synced = fsync(f->fd) == 0;
        int se = errno;
        close(f->fd);
        std::string leaf, oldLeaf;
        std::string old = stem(f->name) + ".old";
        int d = openParent(replicaFd, f->name, leaf);
        int od = openParent(replicaFd, old.c_str(), oldLeaf);
        std::string oldPath = std::string(replicaDir) + "/" + old;
        if (!synced || d < 0) {
            int e = synced ? errno : se;
            failure = e != 0 ? e : EIO;
            log(_debug_ha, ERROR, failure, 0, "Error: Unable to rename %s to %s", f->temp, path.c_str());
            if (d >= 0) unlinkat(d, f->temp, 0);
        } else {
            // The previous version becomes the backup by a second link, so the final name is never
            // missing; the new data then replaces it in one rename.
            if (od >= 0 && old != f->name) {
                // Not reached for a name that itself ends in ".old", which would be its own
                // backup. The older backup has to go first, since linkat does not replace an
                // existing name. ENOENT is normal in both calls: there was no backup yet, or the
                // file is new. Other failures are logged and the commit goes on without a backup.
                if (unlinkat(od, oldLeaf.c_str(), 0) != 0 && errno != ENOENT)
                    log(_debug_ha, ERROR, errno, 0, "HA: Standby: Error: Unable to remove temporary file: %s",
                        oldPath.c_str());
                if (linkat(d, leaf.c_str(), od, oldLeaf.c_str(), 0) != 0 && errno != ENOENT)
                    log(_debug_ha, ERROR, errno, 0, "HA: Standby: Error: Unable to rename %s to %s",
                        path.c_str(), oldPath.c_str());
            }
            // Both names lie in the same directory, so the rename is atomic: a reader sees the old
            // version or the new one.
            if (renameat(d, f->temp, d, leaf.c_str()) != 0) {
                failure = errno != 0 ? errno : EIO;
                log(_debug_ha, ERROR, failure, 0, "Error: Unable to rename %s to %s", f->temp, path.c_str());
                unlinkat(d, f->temp, 0);
            } else if (syncDir(d) != 0) {
                // Renamed, but a power cut may still bring back the previous version.
                log(_debug_ha, ERROR, errno, 0, "HA: Standby: Error: unable to sync the directory of %s",
                    path.c_str());
            } else {
                log(_debug_ha, INFO, 0, 0, "HA: Standby: committed file: %s", path.c_str());
            }
        }
        if (d >= 0) close(d);
        if (od >= 0) close(od);
    }
    free(f->name);
    free(f->temp);
    delete f;
    // Not committed: no later checkpoint may claim it, and the primary sends it again after the
    // reconnect (a failed write raised the alert already).
    if (failure != 0) {
        createAlert();
        if (alert) alert->update(2, failure, "1.7.1", new Any(path.c_str()), (Any*)nullptr);
    }
}

// Removes a file and the backup doCloseFile made for it: "bin/a.jar" takes "bin/a.old" with it. A
// name that is not there is no failure. Other errors are logged without an alert and the session
// goes on. Directories stay, since unlinkat without AT_REMOVEDIR does not remove them.
void StandbyHaMgr::doRemoveFile(Message* m) {
    char* name = nullptr;
    if (m->readString(name) != 0 || !name) {
        log(_debug_ha, ERROR, 0, 0, "HA: Standby: received corrupted remove file message");
        MessageBase::freeString(name);
        return;
    }
    std::string names[2] = {name, stem(name) + ".old"};
    for (const std::string& n : names) {
        std::string leaf;
        int d = replicaFd >= 0 ? openParent(replicaFd, n.c_str(), leaf) : -1;
        int rc = d >= 0 ? unlinkat(d, leaf.c_str(), 0) : -1;
        int e = errno;
        if (d >= 0) close(d);
        if (rc != 0 && e != ENOENT)
            log(_debug_ha, ERROR, e, 0, "HA: Standby: Warning: unable to remove temporary HA file: %s/%s",
                replicaDir, n.c_str());
    }
    MessageBase::freeString(name);
}

// Prunes one directory: entries that end in the suffix and are not in the primary's list are
// removed. The whole list is read before the directory is opened, so a message that breaks off
// removes nothing. The id is read to get past it and is not used further.
void StandbyHaMgr::doSyncDirectory(Message* m) {
    long long id = 0;
    char* dir = nullptr;
    char* suffix = nullptr;
    int count = 0;
    std::multiset<std::string> keep;
    bool ok = m->readInt64(id) == 0 && m->readString(dir) == 0 && dir && m->readString(suffix) == 0 &&
              suffix && m->readInt32(count) == 0 && count >= 0;
    for (int i = 0; ok && i < count; i++) {
        char* s = nullptr;
        if (m->readString(s) != 0 || !s) {
            ok = false;
        } else {
            log(_debug_ha, DEBUG, 0, 0, "HA: Standby:     added: %s", s);
            keep.insert(s);
        }
        MessageBase::freeString(s);
    }
    if (!ok) {
        log(_debug_ha, ERROR, 0, 0, "HA: Standby: received corrupted sync directory message");
        MessageBase::freeString(dir);
        MessageBase::freeString(suffix);
        return;
    }
    log(_debug_ha, DEBUG, 0, 0, "HA: Standby: sync dir: name = '%s', suffix = %s", dir, suffix);
    int fd = replicaFd >= 0 ? openBeneath(replicaFd, dir, O_RDONLY | O_DIRECTORY, 0) : -1;
    // The stream owns fd from here and closedir closes it; it is closed by hand only when
    // fdopendir failed.
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        log(_debug_ha, ERROR, errno, 0, "HA: Standby: unable to open directory %s/%s for sync", replicaDir,
            dir);
        if (fd >= 0) close(fd);
    } else {
        size_t sl = strlen(suffix);
        std::vector<std::string> gone;
        while (struct dirent* e = readdir(d)) {
            size_t nl = strlen(e->d_name);
            // With the suffix ".jar", "a.jar" is tested against the list while "a.old" is left
            // alone. The name must be longer than the suffix, which also keeps the pointer
            // arithmetic inside it. Skipping a leading dot spares the replay temporaries as well
            // as "." and "..".
            if (e->d_name[0] == '.' || nl <= sl || strcmp(e->d_name + nl - sl, suffix) != 0) continue;
            auto it = keep.find(e->d_name);
            int found = it != keep.end() ? 1 : 0;
            if (found) keep.erase(it);
            log(_debug_ha, DEBUG, 0, 0, "HA: Standby: testing '%s', found = %d", e->d_name, found);
            if (!found) gone.push_back(e->d_name);
        }
        // Removed after the reading is done, so the directory does not change under readdir. The
        // names are resolved against the opened directory, and a subdirectory whose name matches
        // stays, with a line in the log.
        for (const std::string& g : gone) {
            log(_debug_ha, DEBUG, 0, 0, "HA: Standby: will remove %s", g.c_str());
            if (unlinkat(dirfd(d), g.c_str(), 0) != 0 && errno != ENOENT)
                log(_debug_ha, ERROR, errno, 0, "Warning: HA file from directory: %s", g.c_str());
        }
        closedir(d);
    }
    MessageBase::freeString(dir);
    MessageBase::freeString(suffix);
    log(_debug_ha, DEBUG, 0, 0, "HA: Standby: sync dir completes");
}
