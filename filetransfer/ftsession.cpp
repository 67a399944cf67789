#include "filetransfer/ftsession.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "filetransfer/ft.h"
#include "filetransfer/ftat.h"
#include "filetransfer/ftdeflate.h"
#include "filetransfer/ftproto.h"
#include "filetransfer/qfs.h"
#include "filetransfer/unixqfs.h"
#include "runtime/log.h"
#include "runtime/message.h"
#include "runtime/qibrane_os.h"
#include "runtime/stream.h"

#define SLOG(level, ...) log(_debug_ft, level, 0, logId, __VA_ARGS__)

namespace {

char* dupOrNull(const char* s) { return s ? strdup(s) : nullptr; }

void freeEntry(_IndexEntry* e) {
    free(e->name);
    free(e->md5);
    free(e->link);
    delete e;
}

_IndexEntry* newEntry(const char* name, int kind) {
    _IndexEntry* e = new _IndexEntry();
    e->hash = makeHash(name);
    e->mtime = e->size = 0;
    e->name = strdup(name);
    e->kind = kind;
    e->seen = false;
    e->md5 = e->link = nullptr;
    e->prev = e->next = nullptr;
    return e;
}

}  // namespace

void FtSessionReadThread::run() {
    setInitialized();
    session->runReadThread();
}

FtSession::FtSession(Ft* f, const char* reportPath)
    : indexDone(false),
      ackComplete(false),
      txSync(false),
      quitAck(false),
      retryReply(false),
      streamEnded(false),
      ft(f),
      errorSrc(nullptr),
      errorDest(nullptr),
      bytesDone(0),
      failed(false),
      connection(nullptr),
      out(nullptr),
      in(nullptr),
      listener(nullptr),
      reportFile(nullptr),
      protocol(1),
      indexHead(nullptr),
      indexTail(nullptr),
      filesSkipped(0),
      filesCopied(0),
      transactions(0),
      bytesRead(0),
      bytesSent(0),
      startTime(time(nullptr)),
      awaited(nullptr),
      logId(nextLogId()) {
    message[0] = detail[0] = 0;
    if (reportPath) openReport(reportPath);
}

FtSession::~FtSession() {
    // Output still queued has nowhere to go now (the stream failed before a flush).
    for (Pending& p : _pending) {
        if (!p.job) continue;
        _pool->wait(p.job);
        delete p.job;
    }
    _pending.clear();
    delete _pool;
    freeIndex();
    free(errorSrc);
    free(errorDest);
    commitReport();
}

void FtSession::openReport(const char* reportPath) {
    std::string why;
    int dirFd = ftat::openTrustedParent(reportPath, false, &_reportLeaf, &why);
    struct stat st;
    int fd = -1;
    if (dirFd >= 0 && ftat::isOneComponent(_reportLeaf.c_str()) &&
        !(fstatat(dirFd, _reportLeaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)))
        fd = ftat::createTemp(dirFd, _reportLeaf, &_reportTmp);
    int wfd = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    reportFile = wfd >= 0 ? fdopen(wfd, "w") : nullptr;
    if (!reportFile) {
        int e = errno;
        char tb[256];
        SLOG(WARNING, "FT: no report file %s: %s", ftat::printableText(reportPath).c_str(),
             why.empty() ? s_strerror(e, tb, sizeof tb) : why.c_str());
        if (wfd >= 0) close(wfd);
        if (fd >= 0) ftat::dropTemp(dirFd, fd, _reportTmp);
        if (dirFd >= 0) close(dirFd);
        return;
    }
    _reportDirFd = dirFd;
    _reportFd = fd;
    _reportPath = reportPath;
}

void FtSession::commitReport() {
    if (!reportFile) return;
    bool ok = fflush(reportFile) == 0 && fsync(_reportFd) == 0;
    if (fclose(reportFile) != 0) ok = false;
    reportFile = nullptr;
    if (!ok) {
        ftat::dropTemp(_reportDirFd, _reportFd, _reportTmp);
    } else {
        // Where other users may rename this user's entries, what stands at the name may be any file
        // of his they moved there: it is kept aside, not replaced.
        int dirFd = _reportDirFd;
        auto renamable = [dirFd] { return ftat::renamableToRoot(dirFd) != 0; };
        // An earlier report of this user's is replaced like one recorded: whoever may rename in the
        // folder could otherwise make every report kept, run after run, by moving the last one or
        // its record. Only this user's file with one link that begins as a report is taken so, and
        // where the file system keeps marks, only one marked as a report at this name: any other
        // report of his (another job's, which no run makes again), or a file of his that begins as
        // one, another user may have moved to the name.
        std::string target = _reportPath;
        auto earlierReport = [target](int fd, const struct stat& st) {
            static const char head[] = "Starting file transfer.\n";
            char b[sizeof head - 1];
            return st.st_uid == geteuid() && st.st_nlink == 1 &&
                   pread(fd, b, sizeof b, 0) == (ssize_t)sizeof b && memcmp(b, head, sizeof b) == 0 &&
                   ftat::markNamesTarget(fd, target) != 0;
        };
        std::string kept;
        if (ftat::commitTemp(dirFd, _reportFd, _reportTmp, _reportLeaf, &kept, renamable, true, earlierReport,
                             _reportPath) != 0)
            SLOG(WARNING, "FT: the report %s could not be put in place",
                 ftat::printableText(_reportLeaf.c_str()).c_str());
        // The report is written by now and cannot say it: what stood at its name (another user may
        // have moved any file of this user's there) would lie beside it with no word of where.
        if (!kept.empty())
            SLOG(WARNING, "FT: what stood at the report's name %s is kept as %s",
                 ftat::printableText(_reportPath.c_str()).c_str(), ftat::printableText(kept.c_str()).c_str());
        close(_reportFd);
    }
    close(_reportDirFd);
    _reportFd = _reportDirFd = -1;
}

// A name the destination escaped in its lines (every byte outside printable ASCII, and '\\', as
// \xNN), as it is.
static std::string unescapedName(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && isxdigit((unsigned char)s[i + 2]) &&
            isxdigit((unsigned char)s[i + 3])) {
            out += (char)strtol(s.substr(i + 2, 2).c_str(), nullptr, 16);
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

void FtSession::noteOutput(const char* text) {
    // The destination's own words, line by line (one output may carry several): "Warning: Left
    // '<path>': ..." and "Warning: Unable to remove '<path>'" (its cause on the next line), and any
    // version it kept aside, whatever the words around it ("Warning: ... is kept as ...": a block
    // sync's, a whole copy's, a backup's).
    std::vector<std::string> lines;
    for (const char* p = text; *p;) {
        const char* nl = strchr(p, '\n');
        lines.emplace_back(p, nl ? (size_t)(nl - p) : strlen(p));
        p = nl ? nl + 1 : p + strlen(p);
    }
    std::vector<std::string> left, kept;
    const std::string gone = "    (" + std::to_string(ENOENT) + ") ";
    for (size_t i = 0; i < lines.size(); i++) {
        size_t a = lines[i].find_first_not_of(' ');
        if (a == std::string::npos) continue;
        std::string l = lines[i].substr(a);
        if (l.compare(0, 15, "Warning: Left '") == 0) {
            size_t e = l.find("': ", 15);
            if (e != std::string::npos) left.push_back(unescapedName(l.substr(15, e - 15)));
        } else if (l.compare(0, 27, "Warning: Unable to remove '") == 0) {
            // A name that is gone already is not tried again.
            bool isGone = i + 1 < lines.size() && lines[i + 1].compare(0, gone.size(), gone) == 0;
            if (l.size() > 27 && l.back() == '\'' && !isGone)
                left.push_back(unescapedName(l.substr(27, l.size() - 28)));
        } else if (l.compare(0, 9, "Warning: ") == 0 && l.find(" is kept as ") != std::string::npos) {
            size_t b = l.find_last_not_of(' ');
            kept.push_back(l.substr(0, b + 1));
        }
    }
    if (left.empty() && kept.empty()) return;
    mainBlock.lock();
    leftRemovals.insert(leftRemovals.end(), left.begin(), left.end());
    warnings.insert(warnings.end(), kept.begin(), kept.end());
    mainBlock.unlock();
}

// ---------------------------------------------------------------- errors and report

void FtSession::fail(const char* d, const char* fmt, ...) {
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    mainBlock.lock();
    if (!failed.load()) {
        snprintf(message, sizeof message, "%s", text);
        snprintf(detail, sizeof detail, "%s", d ? d : "");
        failed = true;
        SLOG(ERROR, "FT: %s %s", message, detail);
    }
    mainBlock.broadcast();
    mainBlock.unlock();
    replyBlock.lock();
    replyBlock.broadcast();
    replyBlock.unlock();
}

void FtSession::failFromFs(Qfs* fs, const char* fmt, ...) {
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    char d[136];
    const char* t = fs->getErrorString();
    snprintf(d, sizeof d, "(%d) %s", fs->getLastError(), t ? t : "");
    fail(d, "%s", text);
}

void FtSession::setErrorFromFs(Qfs* fs) {
    const char* t = fs->getErrorString();
    mainBlock.lock();
    snprintf(detail, sizeof detail, "(%d) %s", fs->getLastError(), t ? t : "");
    mainBlock.unlock();
}

void FtSession::report(const char* fmt, ...) {
    if (!reportFile) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(reportFile, fmt, ap);
    va_end(ap);
    fflush(reportFile);
}

void FtSession::notifyError(FtTransaction* t) {
    if (!listener) return;
    if (failed.load()) failureTold = true;
    listener->onError(t ? t->src : nullptr, t ? t->dest : nullptr, message, detail);
}

// ---------------------------------------------------------------- writing

namespace {
// Queued deflate input beyond which the job's thread waits for the workers. Output leaves in
// order, so while the oldest piece is still running the others must have work queued behind it:
// small files are queued by the hundred.
const long long kMaxPendingBytes = 32LL << 20;
const size_t kMaxPendingJobs = 1024;
const size_t kItem = 32768;
}  // namespace

void FtSession::emit(std::function<void()> write) {
    if (_pending.empty() || drain(false))
        write();
    else
        _pending.push_back({nullptr, std::move(write)});
}

bool FtSession::drain(bool all) {
    while (!_pending.empty()) {
        Pending& p = _pending.front();
        if (p.job) {
            if (all)
                _pool->wait(p.job);
            else if (!_pool->isDone(p.job))
                return false;
            FtDeflateJob* j = p.job;
            _pendingBytes -= (long long)j->in.size();
            if (j->ok) {
                for (size_t at = 0; at < j->out.size(); at += kItem) {
                    size_t n = j->out.size() - at < kItem ? j->out.size() - at : kItem;
                    log(_debug_ft, TRACE, 0, logId, "FT: writeBytes: %d", (int)n);
                    out->writeBytes(n, j->out.data() + at);
                }
                bytesSent += (long long)j->out.size();
            } else {
                // A piece that could not be deflated leaves the stream unreadable: end the
                // file's data early so the destination drops it, and fail.
                if (protocol >= 2) out->writeBytes(0, "");
                fail("", "Unable to initialize deflator");
            }
            delete j;
        } else {
            p.write();
        }
        _pending.pop_front();
    }
    return true;
}

void FtSession::queueDeflate(FtDeflateJob* job) {
    std::lock_guard<std::mutex> g(_writeLock);
    if (!_pool) _pool = new FtDeflatePool(FtDeflatePool::defaultThreads());
    _pool->submit(job);
    _pending.push_back({job, nullptr});
    _pendingBytes += (long long)job->in.size();
    // Bounded read-ahead: wait for the oldest pieces while too much is queued.
    while (!_pending.empty() && (_pendingBytes > kMaxPendingBytes || _pending.size() > kMaxPendingJobs)) {
        Pending& p = _pending.front();
        if (p.job) _pool->wait(p.job);
        drain(false);
    }
}

void FtSession::setFlowLimit(double limit) {
    std::lock_guard<std::mutex> g(_writeLock);
    drain(true);
    static_cast<StreamMessage*>(out)->setFlowLimit(limit);
}

void FtSession::command(int cmd) {
    std::lock_guard<std::mutex> g(_writeLock);
    emit([this, cmd] { ftWriteCommand(out, cmd, protocol); });
}
void FtSession::rawInt32(int v) {
    std::lock_guard<std::mutex> g(_writeLock);
    emit([this, v] { out->writeInt32(v); });
}
void FtSession::writeInt32(int v) {
    std::lock_guard<std::mutex> g(_writeLock);
    emit([this, v] { out->writeInt32(v); });
}
void FtSession::writeInt64(long long v) {
    std::lock_guard<std::mutex> g(_writeLock);
    emit([this, v] { out->writeInt64(v); });
}
void FtSession::writeBool(bool v) {
    std::lock_guard<std::mutex> g(_writeLock);
    emit([this, v] { out->writeBool(v); });
}
void FtSession::writeDouble(double v) {
    std::lock_guard<std::mutex> g(_writeLock);
    emit([this, v] { out->writeDouble(v); });
}
void FtSession::writeString(const char* s) {
    std::lock_guard<std::mutex> g(_writeLock);
    if (_pending.empty() || drain(false)) {
        out->writeString(s);
        return;
    }
    bool isNull = s == nullptr;
    std::string copy = s ? s : "";
    _pending.push_back(
        {nullptr, [this, isNull, copy] { out->writeString(isNull ? nullptr : copy.c_str()); }});
}
void FtSession::writeBytes(const char* data, size_t n) {
    std::lock_guard<std::mutex> g(_writeLock);
    if (_pending.empty() || drain(false)) {
        out->writeBytes(n, data);
        return;
    }
    std::string copy(data, n);
    _pending.push_back({nullptr, [this, copy] { out->writeBytes(copy.size(), copy.data()); }});
}
void FtSession::flush() {
    std::lock_guard<std::mutex> g(_writeLock);
    drain(true);
    if (out) static_cast<StreamMessage*>(out)->flush();
}

// ---------------------------------------------------------------- waiting

bool FtSession::waitFlag(bool* flag) {
    flush();
    mainBlock.lock();
    while (!*flag && !quitAck && !failed.load() && !streamEnded) mainBlock.wait(2000);
    bool seen = *flag;
    *flag = false;
    mainBlock.unlock();
    return seen;
}

bool FtSession::nextMd5Reply(int* status, std::string* md5, int waitMs) {
    flush();
    long long end = qib_monotonic_ms() + waitMs;
    replyBlock.lock();
    while (_md5Replies.empty() && !failed.load() && !streamEnded) {
        long long left = end - qib_monotonic_ms();
        if (left <= 0) break;
        replyBlock.wait((int)(left < 90000 ? left : 90000));
    }
    bool got = !_md5Replies.empty();
    if (got) {
        *status = _md5Replies.front().first;
        *md5 = _md5Replies.front().second;
        _md5Replies.pop_front();
    }
    replyBlock.unlock();
    return got;
}

void FtSession::unblockReply() {
    replyBlock.lock();
    _md5Replies.clear();
    replyBlock.unlock();
}

// ---------------------------------------------------------------- index

void FtSession::appendIndex(_IndexEntry* e) {
    e->next = nullptr;
    e->prev = indexTail;
    if (indexTail)
        indexTail->next = e;
    else
        indexHead = e;
    indexTail = e;
    _byName[e->name] = e;
}

void FtSession::insertIt(_IndexEntry* e) {
    _IndexEntry* anchor = nullptr;
    // The deepest ancestor present: each prefix up to a '/' is looked up by name.
    for (const char* p = strchr(e->name, '/'); p; p = strchr(p + 1, '/')) {
        auto it = _byName.find(std::string(e->name, (size_t)(p - e->name)));
        if (it != _byName.end()) anchor = it->second;
    }
    if (!indexHead) {
        e->prev = e->next = nullptr;
        indexHead = indexTail = e;
    } else if (!anchor) {
        appendIndex(e);
        return;
    } else {
        e->prev = anchor;
        e->next = anchor->next;
        if (anchor->next)
            anchor->next->prev = e;
        else
            indexTail = e;
        anchor->next = e;
    }
    _byName[e->name] = e;
}

_IndexEntry* FtSession::insertIndexEntry(const char* name, int kind, const char* linkTarget, const char* md5) {
    _IndexEntry* e = newEntry(name, kind);
    e->seen = true;
    if (kind == FT_KIND_LINK) e->link = dupOrNull(linkTarget);
    if (kind == FT_KIND_FILE) e->md5 = dupOrNull(md5);
    insertIt(e);
    return e;
}

_IndexEntry* FtSession::findIndex(const char* name) {
    auto it = _byName.find(name);
    return it == _byName.end() ? nullptr : it->second;
}

void FtSession::freeIndex() {
    while (indexHead) {
        _IndexEntry* n = indexHead->next;
        freeEntry(indexHead);
        indexHead = n;
    }
    indexTail = nullptr;
    _byName.clear();
}

int FtSession::getIndex(bool withMd5) {
    long long lastTick = qib_monotonic_ms();
    int count = 0;
    for (;;) {
        int kind = 0;
        if (in->readInt32(kind) != 0) break;
        if (kind == FT_INDEX_END) {
            mainBlock.lock();
            indexDone = true;
            mainBlock.broadcast();
            mainBlock.unlock();
            return 0;
        }
        if (++count % 101 == 0 && listener && qib_monotonic_ms() - lastTick > 5000) {
            lastTick = qib_monotonic_ms();
            listener->onUpdate("<index>", "<index>", "<index>", 0, 1, 0, 1);
        }
        char* name = nullptr;
        if (in->readString(name) != 0 || !name) {
            MessageBase::freeString(name);
            break;
        }
        if (kind == 3) {
            int err = 0;
            char* text = nullptr;
            if (in->readInt32(err) != 0 || in->readString(text) != 0) {
                MessageBase::freeString(name);
                MessageBase::freeString(text);
                break;
            }
            mainBlock.lock();
            if (!errorSrc && !failed.load()) errorSrc = strdup(name);
            mainBlock.unlock();
            fail(text, "Error indexing file: %s, %s", name, text ? text : "");
            MessageBase::freeString(name);
            MessageBase::freeString(text);
            continue;
        }
        long long mtime = 0, size = 0;
        char* link = nullptr;
        char* md5 = nullptr;
        bool ok = in->readInt64(mtime) == 0 && in->readInt64(size) == 0;
        if (ok && kind == FT_KIND_LINK) ok = in->readString(link) == 0;
        if (ok && kind == FT_KIND_FILE && withMd5) ok = in->readString(md5) == 0;
        if (!ok || (kind != 1 && kind != 2 && kind != 4 && kind != 5)) {
            MessageBase::freeString(name);
            MessageBase::freeString(link);
            MessageBase::freeString(md5);
            break;
        }
        _IndexEntry* e = newEntry(name, kind == 4 ? 3 : kind);
        e->mtime = mtime;
        e->size = size;
        e->link = link ? strdup(link) : nullptr;
        e->md5 = md5 && *md5 ? strdup(md5) : nullptr;
        MessageBase::freeString(name);
        MessageBase::freeString(link);
        MessageBase::freeString(md5);
        SLOG(TRACE, "Add Index: %016llx %s %lld %lld", (unsigned long long)e->hash, e->name, e->mtime, e->size);
        appendIndex(e);
    }
    fail(nullptr, "Protocol error receiving index");
    return -1;
}

namespace {

// Reads the records of a saved index from m to its end mark, handing each to take, which copies
// what it keeps of name and extra: they are freed once it returns. 1 at the end mark, 0 where the
// file ends or a record is cut short, -1 at a record of no kind an index holds.
template <typename Take>
int walkIndex(FileMessage& m, Take take) {
    for (;;) {
        int kind = 0;
        if (m.readInt32(kind) != 0) return 0;
        if (kind == FT_INDEX_END) return 1;
        if (kind != 1 && kind != 2 && kind != 3 && kind != 5) return -1;
        char* name = nullptr;
        char* extra = nullptr;
        long long mtime = 0, size = 0;
        bool ok = m.readString(name) == 0 && name && m.readInt64(mtime) == 0 && m.readInt64(size) == 0;
        if (ok && (kind == FT_KIND_LINK || kind == FT_KIND_FILE)) ok = m.readString(extra) == 0;
        if (ok) take(kind, name, mtime, size, extra);
        MessageBase::freeString(name);
        MessageBase::freeString(extra);
        if (!ok) return 0;
    }
}

// Whether the open file fd reads as a whole saved index, to its end mark, and ends there: a file
// that only begins as one (any file of the user's whose first bytes read as an end mark) is no
// index writeIndexFile wrote. fd stays open.
bool readsAsIndex(int fd, Qfs* fs) {
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return false;
    QfsFile* f = new UnixFile(own, false, true, static_cast<UnixQfs*>(fs));
    bool whole = false;
    {
        FileMessage m(f, 2);
        int past = 0;
        whole = walkIndex(m, [](int, const char*, long long, long long, const char*) {}) == 1 &&
                m.readInt32(past) != 0 && m.getError() == MESG_ERR_EOF;
    }
    Qfs::dispose(f);
    return whole;
}

// The folder holding the saved index at path, opened once (the file's name in it in *leaf), when
// neither it nor a folder on its way lets another user rename this user's entries: elsewhere
// another user may move any file of this user's (another destination's index, or one that must
// never be replaced) to the index's name. -1 with *why otherwise.
int openIndexFolder(Qfs* fs, const char* path, std::string* leaf, std::string* why) {
    char buf[8192];
    const char* real = fs->adjustForChroot(buf, sizeof buf, path);
    if (!dynamic_cast<UnixQfs*>(fs)) {
        *why = "it is on no file system of this host";
        return -1;
    }
    if (!real) {
        *why = "its path leaves the root";
        return -1;
    }
    std::string dir = real;
    size_t slash = dir.rfind('/');
    *leaf = slash == std::string::npos ? dir : dir.substr(slash + 1);
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    if (!ftat::isOneComponent(leaf->c_str())) {
        *why = "it names no file";
        return -1;
    }
    std::string dirLeaf, linkWhy;
    int dirFd = ftat::openTrustedParent(dir.c_str(), true, &dirLeaf, &linkWhy);
    if (dirFd >= 0 && dirLeaf != ".") {
        int in = openat(dirFd, dirLeaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(dirFd);
        dirFd = in;
    }
    int e = errno;
    if (dirFd < 0 && !linkWhy.empty()) {
        *why = linkWhy;
        return -1;
    }
    std::string which;
    int r = dirFd < 0 ? -1 : ftat::renamableToRoot(dirFd, &which);
    if (r == 0) return dirFd;
    if (dirFd >= 0) close(dirFd);
    char tb[256];
    const char* t = s_strerror(e, tb, sizeof tb);
    if (r < 0)
        *why = std::string("its folder cannot be opened: ") + (t ? t : "");
    else
        *why = ftat::printableText(which.empty() ? dir.c_str() : which.c_str()) +
               " on its way lets other users rename what it holds";
    return -1;
}

}  // namespace

bool FtSession::readIndexFile(Qfs* fs, const char* path) {
    std::string leaf, why;
    int dirFd = openIndexFolder(fs, path, &leaf, &why);
    if (dirFd < 0) {
        SLOG(INFO, "Not using index file %s: %s.  Will re-index", ftat::printableText(path).c_str(),
             why.c_str());
        return false;
    }
    int fd = openat(dirFd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    close(dirFd);
    if (fd < 0) {
        SLOG(INFO, "Unable to open index file.  Will re-index");
        return false;
    }
    // Only a file of this user's that no one else may write says what the destination holds.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || !ftat::clearNonBlock(fd)) {
        SLOG(INFO, "Index file %s is not this user's own.  Will re-index", ftat::printableText(path).c_str());
        close(fd);
        return false;
    }
    QfsFile* f = new UnixFile(fd, false, true, static_cast<UnixQfs*>(fs));
    FileMessage m(f, 2);
    auto add = [this](int kind, const char* name, long long mtime, long long size, const char* extra) {
        _IndexEntry* e = newEntry(name, kind);
        e->mtime = mtime;
        e->size = size;
        if (kind == FT_KIND_LINK) e->link = extra ? strdup(extra) : nullptr;
        if (kind == FT_KIND_FILE && extra && *extra) e->md5 = strdup(extra);
        appendIndex(e);
    };
    int end = walkIndex(m, add);
    if (end < 0) SLOG(ERROR, "index file: %s bad or corrupted", path);
    bool complete = end == 1;
    Qfs::dispose(f);
    return complete;
}

int FtSession::writeIndexFile(Qfs* fs, const char* path, std::string* refused, std::string* kept) {
    if (kept) kept->clear();
    std::string leaf, why;
    int dirFd = openIndexFolder(fs, path, &leaf, &why);
    if (refused) *refused = why;
    if (dirFd < 0) return -1;
    UnixQfs* ufs = static_cast<UnixQfs*>(fs);
    // Written whole as a new file beside it (never through a link), then put in its place by a rename.
    struct stat st;
    std::string tmp;
    int fd = fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)
                 ? (errno = EISDIR, -1)
                 : ftat::createTemp(dirFd, leaf, &tmp);
    int wfd = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (wfd < 0) {
        ufs->recordError(errno);
        if (fd >= 0) ftat::dropTemp(dirFd, fd, tmp);
        close(dirFd);
        return -1;
    }
    UnixFile f(wfd, true, false, ufs);
    int rc = 0;
    {
        FileMessage m(&f, 1);
        for (_IndexEntry* e = indexHead; e; e = e->next) {
            if (!e->seen) continue;
            m.writeInt32(e->kind);
            m.writeString(e->name);
            m.writeInt64(e->mtime);
            m.writeInt64(e->size);
            if (e->kind == FT_KIND_LINK) m.writeString(e->link ? e->link : "");
            if (e->kind == FT_KIND_FILE) m.writeString(e->md5);
        }
        m.writeInt32(FT_INDEX_END);
        if (m.getError() != 0) rc = -1;
    }
    if (rc == 0 && fsync(fd) != 0) rc = ufs->recordError(errno);
    if (f.close() != 0) rc = -1;
    if (rc != 0) {
        ftat::dropTemp(dirFd, fd, tmp);
    } else {
        // A directory at the name was refused above: none is cleared for the index. This user's
        // earlier index is replaced as in a folder of his own: kept, it would stay beside the index
        // for every run where others may make entries. Only a file of his with one link that reads
        // as a whole index is taken so: another user may have moved any other file of his to the
        // name while it was free, and an index taken in its place costs a fresh index only.
        auto earlierIndex = [fs](int at, const struct stat& st) {
            return st.st_uid == geteuid() && st.st_nlink == 1 && readsAsIndex(at, fs);
        };
        if (ftat::commitTemp(dirFd, fd, tmp, leaf, kept, [] { return false; }, false, earlierIndex) != 0)
            rc = ufs->recordError(errno);
        close(fd);
    }
    close(dirFd);
    return rc;
}

// ---------------------------------------------------------------- replies

void FtSession::runReadThread() {
    for (;;) {
        int type = 0;
        if (in->readInt32(type) != 0) {
            if (in->getError() == MESG_ERR_BAD_TYPE) {
                // Not a reply word: skip the item and go on.
                in->recover();
                if (in->skipObject() == 0) continue;
            }
            break;
        }
        switch (type) {
            case FT_ACK_COMPLETE: {
                long long n = 0;
                if (in->readInt64(n) != 0) break;
                mainBlock.lock();
                bytesDone = n;
                ackComplete = true;
                mainBlock.broadcast();
                mainBlock.unlock();
                break;
            }
            case FT_ERROR: {
                char* s[4] = {nullptr, nullptr, nullptr, nullptr};
                char* d = nullptr;
                int err = 0;
                bool ok = true;
                for (int i = 0; i < 4 && ok; i++) ok = in->readString(s[i]) == 0;
                if (ok) ok = in->readInt32(err) == 0 && in->readString(d) == 0;
                if (ok) {
                    mainBlock.lock();
                    if (!failed.load()) {
                        snprintf(message, sizeof message, "%s", s[3] ? s[3] : "");
                        snprintf(detail, sizeof detail, "%s", d ? d : "");
                        free(errorSrc);
                        free(errorDest);
                        errorSrc = dupOrNull(s[1]);
                        errorDest = dupOrNull(s[0]);
                        failed = true;
                        SLOG(ERROR, "FT: remote error: %s %s", message, detail);
                    }
                    mainBlock.broadcast();
                    mainBlock.unlock();
                    replyBlock.lock();
                    replyBlock.broadcast();
                    replyBlock.unlock();
                }
                for (char* p : s) MessageBase::freeString(p);
                MessageBase::freeString(d);
                break;
            }
            case FT_UPDATE: {
                char* s[3] = {nullptr, nullptr, nullptr};
                long long done = 0, eb = 0, es = 0;
                bool ok = true;
                for (int i = 0; i < 3 && ok; i++) ok = in->readString(s[i]) == 0;
                if (ok) ok = in->readInt64(done) == 0 && in->readInt64(eb) == 0 && in->readInt64(es) == 0;
                if (ok) {
                    bytesDone = done;
                    if (listener) listener->onUpdate(s[1], s[0], s[2], done, ft->totalBytes, eb, es);
                }
                for (char* p : s) MessageBase::freeString(p);
                break;
            }
            case FT_INDEX_MARK:
            case FT_INDEX_MARK_MD5:
                if (type == FT_INDEX_MARK_MD5) report("Destination replied: FT_INDEX_MARK_MD5\n");
                getIndex(type == FT_INDEX_MARK_MD5);
                break;
            case FT_OUTPUT: {
                char* text = nullptr;
                if (in->readString(text) == 0 && text) {
                    report("%s", text);
                    noteOutput(text);
                }
                MessageBase::freeString(text);
                break;
            }
            case FT_QUIT_ACK:
                mainBlock.lock();
                quitAck = true;
                mainBlock.broadcast();
                mainBlock.unlock();
                {
                    std::lock_guard<std::mutex> g(_writeLock);
                    out->writeCmd(FT_QUIT_ACK);
                    static_cast<StreamMessage*>(out)->flush();
                }
                SLOG(DEBUG, "FT: recv thread exits");
                replyBlock.lock();
                streamEnded = true;
                replyBlock.broadcast();
                replyBlock.unlock();
                return;
            case FT_TRANSACTION_SYNC:
                mainBlock.lock();
                txSync = true;
                mainBlock.broadcast();
                mainBlock.unlock();
                break;
            case FT_RETRY_CKSUMS_REPLY: {
                bool ok = false;
                for (;;) {
                    char* name = nullptr;
                    if (in->readString(name) != 0) break;
                    if (!name) {
                        ok = true;
                        break;
                    }
                    char* md5 = nullptr;
                    if (in->readString(md5) != 0) {
                        MessageBase::freeString(name);
                        break;
                    }
                    mainBlock.lock();
                    if (awaited) awaited->addRemoteCksum(strdup(name), strdup(md5 ? md5 : ""));
                    mainBlock.unlock();
                    MessageBase::freeString(name);
                    MessageBase::freeString(md5);
                }
                if (!ok) {
                    // A reply cut in the middle leaves nothing to resynchronise on.
                    fail(nullptr, "Protocol error receiving checksums");
                    break;
                }
                mainBlock.lock();
                retryReply = true;
                mainBlock.broadcast();
                mainBlock.unlock();
                break;
            }
            case FT_FAIL: {
                char* text = nullptr;
                if (in->readString(text) != 0) break;
                mainBlock.lock();
                if (!failed.load()) {
                    snprintf(message, sizeof message, "%s", text ? text : "");
                    detail[0] = 0;
                    free(errorSrc);
                    free(errorDest);
                    errorSrc = errorDest = nullptr;
                    failed = true;
                }
                mainBlock.broadcast();
                mainBlock.unlock();
                MessageBase::freeString(text);
                replyBlock.lock();
                replyBlock.broadcast();
                replyBlock.unlock();
                break;
            }
            case FT_SYNC_FIND_MD5_REPLY: {
                int status = 0;
                char* md5 = nullptr;
                if (in->readInt32(status) != 0 || in->readString(md5) != 0) status = 1;
                replyBlock.lock();
                _md5Replies.emplace_back(status, md5 ? md5 : "");
                replyBlock.broadcast();
                replyBlock.unlock();
                MessageBase::freeString(md5);
                break;
            }
            case FT_SYNC_BUILD_RDC_INDEX_REPLY: {
                // Not asked for by this client; consumed so that the stream stays in step.
                for (;;) {
                    int v = 0;
                    if (in->readInt32(v) != 0 || v == -1) break;
                    int weak = 0;
                    char* md5 = nullptr;
                    in->readInt32(weak);
                    in->readString(md5);
                    MessageBase::freeString(md5);
                }
                break;
            }
            default:
                break;
        }
        if (in->getError() != 0) break;
    }
    // The end of the stream fails the session in both protocols: nothing more can arrive.
    if (!quitAck) fail(nullptr, "Unexpected protocol error reading from stream");
    mainBlock.lock();
    streamEnded = true;
    mainBlock.broadcast();
    mainBlock.unlock();
    replyBlock.lock();
    replyBlock.broadcast();
    replyBlock.unlock();
    SLOG(DEBUG, "FT: recv thread exits");
}
