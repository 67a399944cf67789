// Sending the entries of one transaction: the walk, the decision against the destination's index,
// the entry headers and bodies, the full deflated copy, the two block syncs and the verification.
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "directory/acl.h"
#include "filetransfer/adler.h"
#include "filetransfer/fmatch.h"
#include "filetransfer/ft.h"
#include "filetransfer/ftat.h"
#include "filetransfer/ftdeflate.h"
#include "filetransfer/ftdigest.h"
#include "filetransfer/ftproto.h"
#include "filetransfer/ftsession.h"
#include "filetransfer/qfs.h"
#include "runtime/log.h"
#include "runtime/qibrane_os.h"

namespace {

const int kChunk = 32768;
const size_t kMaxPath = 4095;
const size_t kMaxName = 256;
const int kMd5WaitMs = 90000;
// File data handed to a deflate worker at a time: small enough to spread a file over the workers,
// large enough that the 32 KiB dictionary each piece starts from costs little ratio.
const size_t kPiece = 256 * 1024;

// The wait for a digest reply, scaled by the job's test-only time factor.
int md5WaitMs() {
    double v = kMd5WaitMs * Ft::_timeFactor;
    return v < 1 ? 1 : v > kMd5WaitMs ? kMd5WaitMs : (int)v;
}

struct LevelRow {
    const char* ext;
    int level;
};
const LevelRow kLevels[] = {{"zip", 0}, {"gz", 0},  {"tgz", 0},  {"tbz", 0}, {"gif", 0},  {"bzip", 0}, {"bz2", 0},
                            {"png", 0}, {"jpg", 0}, {"jpeg", 0}, {"mp3", 0}, {"mp4", 0},  {"iso", 9},  {"tiff", 7},
                            {"txt", 8}, {"shar", 2}, {"z", 0},   {"c", 8},   {"h", 8}};

const char* lastComponent(const char* path) {
    const char* slash = strrchr(path, '/');
    const char* back = strrchr(path, '\\');
    const char* p = slash > back ? slash : back;
    return p ? p + 1 : path;
}

long long mtimeMs(const struct stat* st) { return s_fixFileTime(&st->st_mtim); }

void timeText(char* out, size_t len, long long ms) {
    time_t t = (time_t)(ms / 1000);
    struct tm tmv;
    localtime_r(&t, &tmv);
    strftime(out, len, "%x %X", &tmv);
}

// Where the walk that reached path started: path is the top followed by '/' and relative. The top
// itself has no relative name.
struct Walk {
    const QfsTop& top;
    const char* relative;
};
Walk walkOf(const QfsTop& top, const char* path, const char* relative) {
    size_t p = strlen(path), r = relative ? strlen(relative) : 0;
    if (relative && p > r && path[p - r - 1] == '/' && strcmp(path + p - r, relative) == 0)
        return {top, relative};
    return {top, nullptr};
}

// The MD5 of the file the walk examined (st), over the size of what was opened.
bool md5File(Qfs* fs, const Walk& w, const struct stat* st, char out[33]) {
    QfsFile* f = nullptr;
    struct stat opened;
    if (fs->openBeneath(w.top, w.relative, st, &f, &opened) != 0 || !f) return false;
    bool ok = ftat::md5At(f->getFd(), 0, opened.st_size, out);
    Qfs::dispose(f);
    return ok;
}

// Reads up to n bytes, retrying short reads, so that a chunk is only short at the end of the file.
int readFull(QfsFile* f, char* buf, int n) {
    int got = 0;
    while (got < n) {
        int r = f->read(buf + got, n - got);
        if (r < 0) return got > 0 ? got : -1;
        if (r == 0) break;
        got += r;
    }
    return got;
}

class Deflater {
public:
    explicit Deflater(int level) : level(level) { ok = deflateInit(&z, level) == Z_OK; }
    ~Deflater() {
        if (ok) deflateEnd(&z);
    }
    // Deflates in, writing every filled output buffer as one bytes item. Data whose first piece
    // does not shrink (already compressed or random) goes on stored: deflating it costs most of
    // the time of a copy and saves nothing. It stays one zlib stream.
    void feed(FtSession* s, const char* in, int n, bool finish) {
        if (!probed && n > 0) {
            probed = true;
            if (level > 0 && ftIncompressible(in, (size_t)n < probeBytes ? (size_t)n : probeBytes))
                deflateParams(&z, 0, Z_DEFAULT_STRATEGY);
        }
        deflateInto(s, in, n, finish);
    }
    void deflateInto(FtSession* s, const char* in, int n, bool finish) {
        z.next_in = (Bytef*)in;
        z.avail_in = (uInt)n;
        for (;;) {
            z.next_out = (Bytef*)out;
            z.avail_out = sizeof out;
            deflate(&z, finish ? Z_FINISH : Z_NO_FLUSH);
            int have = (int)(sizeof out - z.avail_out);
            if (have > 0) {
                log(_debug_ft, TRACE, 0, s->logId, "FT: writeBytes: %d", have);
                s->writeBytes(out, (size_t)have);
                s->bytesSent += have;
            }
            if (z.avail_out != 0) break;
        }
    }
    z_stream z = {};
    bool ok;
    int level;
    bool probed = false;
    size_t probeBytes = 65536;  // of the first piece, to tell data that does not shrink
    char out[kChunk];
};

// A file read while it changed under the reader: no consistent copy of it went out.
void failChanged(FtSession* s, FtTransaction* t, const char* path) {
    s->report("Error: %s\n    File changed while being transferred.\n", path);
    s->fail("", "File changed during copy: %s", path);
    s->notifyError(t);
}

// After the last range of a block sync was read: the open file is still the one opened, with the
// size, modification time and change time it had then. A file rewritten in place meanwhile would
// be committed as a mix of both versions and the old destination, so it fails whatever changes are
// allowed; the change time also shows a rewrite whose writer set the modification time back.
bool unchangedSinceOpen(QfsFile* f, const struct stat* opened) {
    struct stat now;
    return fstat(f->getFd(), &now) == 0 && now.st_dev == opened->st_dev && now.st_ino == opened->st_ino &&
           now.st_size == opened->st_size && now.st_mtim.tv_sec == opened->st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == opened->st_mtim.tv_nsec && now.st_ctim.tv_sec == opened->st_ctim.tv_sec &&
           now.st_ctim.tv_nsec == opened->st_ctim.tv_nsec;
}

}  // namespace

int FtTransaction::levelFor(const char* path) {
    int l = level;
    const char* name = lastComponent(path);
    const char* dot = strrchr(name, '.');
    if (strchr(path, '/') && dot) {
        l = 3;
        for (const LevelRow& r : kLevels)
            if (strcasecmp(dot + 1, r.ext) == 0) l = r.level;
    }
    if (l < 0 || l > 9) l = 3;
    currentLevel = l;
    return l;
}

void FtTransaction::addVerify(const char* path, const char* relative, int alg) {
    VerifyEntry* v = (VerifyEntry*)calloc(1, sizeof(VerifyEntry));
    v->path = strdup(path);
    v->relative = strdup(relative ? relative : "");
    v->algorithm = alg;
    VerifyEntry** tail = &verifyList;
    while (*tail) tail = &(*tail)->next;
    *tail = v;
}

void FtTransaction::addRemoteCksum(char* name, char* md5) {
    for (VerifyEntry* v = verifyList; v; v = v->next)
        if (strcmp(v->relative, name) == 0) snprintf(v->remoteMd5, sizeof v->remoteMd5, "%s", md5 ? md5 : "");
    free(name);
    free(md5);
}

void FtTransaction::requestRetryCksums(FtSession* s, Ft*) {
    s->rawInt32(FT_RETRY_CKSUMS);
    for (VerifyEntry* v = verifyList; v; v = v->next) s->writeString(v->relative);
    s->writeString(nullptr);
    s->flush();
}

int FtTransaction::copyPart(FtSession* s, Ft* ft, Qfs* fs, const char* path, const char* relative) {
    if (ft->canceled) return 0;
    // Below the top every entry is reached by descriptor: a directory swapped for a link after it
    // was listed is never walked through.
    Walk w = walkOf(top, path, relative);
    struct stat st;
    int rc = fs->lstatBeneath(w.top, w.relative, &st);
    if (rc != 0) {
        if (relative && fs->getLastError() == ENOENT && allowChanges) {
            s->report("Warning: %s\n    Removed during copy.\n", path);
            return 0;
        }
        s->failFromFs(fs, "Unable to stat: %s [2]", path);
        s->notifyError(this);
        return -1;
    }
    int r = copyFile(s, ft, fs, path, relative, &st, algorithm);
    if (r != 0 || !S_ISDIR(st.st_mode)) return r;
    QfsDirectory* d = nullptr;
    if (fs->opendirBeneath(w.top, w.relative, &st, &d) != 0 || !d) {
        s->failFromFs(fs, "Unable to open directory: %s", path);
        s->notifyError(this);
        return -1;
    }
    if (Ft::_walkHook) Ft::_walkHook(relative);
    const char* name;
    while (!ft->canceled && !s->isFailed() && (name = d->readNext()) != nullptr) {
        if (!strcmp(name, ".") || !strcmp(name, "..")) continue;
        std::string p = std::string(path) + "/" + name;
        std::string rel = relative ? std::string(relative) + "/" + name : std::string(name);
        // A cut path would name another file: refuse it.
        if (strlen(name) > kMaxName || p.size() > kMaxPath || rel.size() > kMaxPath) {
            s->fail("", "Path name too long: %.200s...", p.c_str());
            s->notifyError(this);
            break;
        }
        copyPart(s, ft, fs, p.c_str(), rel.c_str());
    }
    delete d;
    return s->isFailed() ? -1 : 0;
}

int FtTransaction::copyFile(FtSession* s, Ft* ft, Qfs* fs, const char* path, const char* relative, struct stat* st,
                            int alg) {
    bool isDir = S_ISDIR(st->st_mode);
    bool isLink = S_ISLNK(st->st_mode);
    bool isReg = !isDir && !isLink;
    const char* display = relative ? relative : isDir ? "." : lastComponent(path);
    if (!relative && !isDir && strlen(display) > kMaxName) {
        s->fail("", "Path name too long: %.200s...", display);
        s->notifyError(this);
        return -1;
    }

    if (relative && fmatch(relative, isDir, filters) == PAT_EXCLUDE) {
        if (move) leftOut.push_back(relative);
        s->report("Excluded by filter...                 %s\n", relative);
        if (S_ISREG(st->st_mode)) ft->totalBytes -= st->st_size;
        return isDir ? 1 : 0;
    }

    bool topDir = !relative && isDir;
    bool send = true;
    _IndexEntry* found = nullptr;
    char localMd5[33] = "";
    char linkTarget[4097];
    int linkLen = -1;
    if (isLink) {
        // Link targets are read whole; one that does not fit is not sent.
        Walk w = walkOf(top, path, relative);
        linkLen = fs->readLinkBeneath(w.top, w.relative, linkTarget, sizeof linkTarget) == 0
                      ? (int)strlen(linkTarget)
                      : -1;
        if (linkLen >= (int)sizeof linkTarget - 1) linkLen = -2;
    }
    if (modifiedOnly && !topDir) {
        // The top file of a transaction is known to the index by the name it is installed under.
        const char* key = relative ? relative : (targetName && *targetName ? targetName : display);
        found = s->findIndex(key);
        if (!found) {
            if (isDir) s->filesSkipped++;
        } else if (isLink && found->kind == FT_KIND_LINK) {
            if (linkLen >= 0 && found->link && strcmp(found->link, linkTarget) == 0) {
                s->filesSkipped++;
                send = false;
            }
        } else if (isDir) {
            s->filesSkipped++;
        } else if (alg != -1) {
            long long local = mtimeMs(st);
            long long diff = local - found->mtime;
            if (diff < 0) diff = -diff;
            if (diff >= 1001) {
                log(_debug_ft, DEBUG, 0, s->logId, "%s: copying (index/tlm, local = %lld, remote = %lld, diff = %lld)",
                    display, local, found->mtime, diff);
            } else if (found->size != st->st_size) {
                log(_debug_ft, DEBUG, 0, s->logId, "%s: copying (index/file size)", display);
            } else {
                send = false;
                if (md5Index && found->md5 && isReg &&
                    md5File(fs, walkOf(top, path, relative), st, localMd5) &&
                    strcmp(localMd5, found->md5) != 0) {
                    s->report("    %s: local: %s, remote: %s\n", display, localMd5, found->md5);
                    send = true;
                }
                if (!send) {
                    s->report("Not modified...                       %s\n", display);
                    ft->totalBytes -= st->st_size;
                    s->filesSkipped++;
                }
            }
        }
        if (found) found->seen = true;
    }
    if (verify && modifiedOnly && isReg) addVerify(path, relative ? relative : display, alg);
    if (!send) {
        log(_debug_ft, TRACE, 0, s->logId, "Skipped %s (index)", display);
        if (move) leftOut.push_back(relative ? relative : display);
        return 0;
    }
    // A file is opened before its header: the bytes, size and mode sent are all those of what was
    // opened, and only when it is still the regular file examined above (never a link, FIFO or
    // device put in its place since).
    std::unique_ptr<QfsFile> file;
    if (isReg) {
        Walk w = walkOf(top, path, relative);
        QfsFile* f = nullptr;
        struct stat opened;
        if (fs->openBeneath(w.top, w.relative, st, &f, &opened) != 0 || !f) {
            s->failFromFs(fs, "Unable to open file: %s", path);
            s->notifyError(this);
            return -1;
        }
        file.reset(f);
        if (opened.st_size != st->st_size) ft->totalBytes += opened.st_size - st->st_size;
        *st = opened;
    }

    // What the destination holds now; the entry itself is brought up to date below for the saved
    // index.
    long long remoteSize = found ? found->size : 0, remoteMtime = found ? found->mtime : 0;
    int marker = FT_RECV_PART;
    if (modifiedOnly && !topDir) marker = found && alg != 0 && alg != -1 ? FT_RECV_PART3 : FT_RECV_PART2;
    if (modifiedOnly && indexName && !found && relative) {
        _IndexEntry* e = s->insertIndexEntry(relative, isDir ? FT_KIND_DIR : isLink && linkLen >= 0 ? FT_KIND_LINK : FT_KIND_FILE,
                                             linkLen >= 0 ? linkTarget : nullptr, localMd5);
        e->mtime = mtimeMs(st);
        e->size = st->st_size;
    } else if (found && !isDir) {
        // The saved index records what the destination holds after this run.
        found->mtime = mtimeMs(st);
        found->size = st->st_size;
        if (found->md5 && isReg) {
            free(found->md5);
            found->md5 = localMd5[0] ? strdup(localMd5) : nullptr;
        }
    }
    s->rawInt32(marker);
    if (marker == FT_RECV_PART3) s->writeInt32(alg);
    s->writeString(relative);
    s->writeInt32((int)st->st_mode);
    s->writeInt64(st->st_size);
    if (marker != FT_RECV_PART) s->writeInt64(mtimeMs(st));
    Acl* acl = fs->getAcl(path, st, false);
    s->writeString(acl ? acl->getText() : nullptr);
    delete acl;

    // A move removes afterwards only what went whole; a directory stays while it holds anything
    // else.
    std::string key = relative ? relative : "";
    if (isDir) {
        if (relative) {
            char t[64];
            timeText(t, sizeof t, mtimeMs(st));
            s->report("%s Directory           %s\n", t, relative);
        }
        if (move) sentEntries[key] = *st;
        return 0;
    }
    if (isLink) {
        bool made =
            sendLink(s, fs, path, walkOf(top, path, relative).relative, display, st, linkLen, linkTarget) > 0;
        if (move) {
            if (made)
                sentEntries[key] = *st;
            else
                leftOut.push_back(relative ? relative : display);
        }
        return 0;
    }
    entryWhole = false;
    int r = sendBody(s, ft, fs, file, path, relative, display, st, alg, marker, remoteSize, remoteMtime);
    if (move && r == 0) {
        if (entryWhole && !s->isFailed())
            sentEntries[key] = *st;
        else
            leftOut.push_back(relative ? relative : display);
    }
    return r;
}

int FtTransaction::sendBody(FtSession* s, Ft* ft, Qfs* fs, std::unique_ptr<QfsFile>& file, const char* path,
                            const char* relative, const char* display, struct stat* st, int alg, int marker,
                            long long remoteSize, long long remoteMtime) {
    levelFor(path);
    if (marker == FT_RECV_PART3) {
        int r =
            alg == 1
                ? syncFileAlg1(s, ft, fs, path, relative, display, st, 0, remoteSize, remoteMtime, file.get())
            : alg == 2
                ? syncFileAlg2(s, ft, fs, path, relative, display, st, 0, remoteSize, remoteMtime, file.get())
                : -2;
        if (r == -2 && alg != 1 && alg != 2) {
            log(_debug_ft, WARNING, 0, s->logId, "NO ALG for diff ft");
            s->command(FT_SYNC_END);
        }
        if (r != -2) return r;
        file.reset();
        // The new entry is this one for a move: it leaves st and entryWhole as it sent the file.
        bool keepMove = move;
        move = false;
        r = copyFile(s, ft, fs, path, relative, st, -1);
        move = keepMove;
        return r;
    }
    return fullCopy(s, ft, fs, file.get(), path, display, st);
}

// Whether a link's text stays within the tree from the link's own place, following no other link:
// what the destination resolves is the texts sent, not the links as they stand now. Leading ".."s
// climb the link's own folders (made by the transfer, never links); after the first name none may
// follow, since that name may be a link at the destination. An absolute target names a place on
// the destination's host, not in the tree: never in it.
static bool linkTextStaysInTree(const char* relative, const char* target) {
    if (!relative || !target || !*target || *target == '/') return false;
    long depth = 0;
    for (const char* p = relative; *p; p++)
        if (*p == '/') depth++;
    bool named = false;
    const char* p = target;
    while (*p) {
        const char* slash = strchr(p, '/');
        size_t n = slash ? (size_t)(slash - p) : strlen(p);
        if (n == 2 && p[0] == '.' && p[1] == '.') {
            if (named || --depth < 0) return false;
        } else if (n > 0 && !(n == 1 && p[0] == '.')) {
            named = true;
        }
        p += n;
        if (*p == '/') p++;
    }
    return true;
}

int FtTransaction::sendLink(FtSession* s, Qfs* fs, const char* path, const char* relative,
                            const char* display, struct stat* st, int linkLen, const char* target) {
    (void)st;
    auto refuse = [&]() {
        s->writeBool(false);
        s->writeString("");
        return 0;
    };
    // 1 from here on: the link is made at the destination.
    if (!copyLinks) return refuse();
    if (linkLen == -2) {
        s->report("%s Link                %s\n    -> (Not sent -- target too long)\n", "", display);
        return refuse();
    }
    if (linkLen < 0) return refuse();
    char t[64];
    timeText(t, sizeof t, mtimeMs(st));
    // The target is resolved whenever a rule needs it, and always against the chroot prefix: from
    // the link's folder beneath the held top, nothing followed by path.
    const char* prefix = fs->getChroot();
    bool jailed = prefix && *prefix;
    bool needResolve = linksInTree || linksSameFs || jailed;
    // Under a chroot prefix only a text that stays in the tree is sure to stay in it: a climb above
    // the top, or past a name, goes by folders and links the job does not hold, which may change
    // before the destination resolves the text.
    if (jailed && relative && !linkTextStaysInTree(relative, target)) {
        s->report("%s Link                %s\n    -> %s (Prohibited -- Attempted jail break)\n", t, display,
                  target);
        return refuse();
    }
    if (linksInTree && !linkTextStaysInTree(relative, target)) {
        s->report("%s Link                %s\n    -> %s (Ignored -- Out of tree)\n", t, display, target);
        return refuse();
    }
    if (needResolve) {
        QfsLinkEnd end;
        if (!relative || fs->resolveLinkBeneath(top, relative, target, &end) != 0) {
            if (relative && fs->getLastError() == ELOOP) {
                s->writeBool(true);
                s->writeString(target);
                s->report("%s Link                %s\n    -> %s (Warning: link creates a loop)\n", t, display,
                          target);
                s->filesCopied++;
                return 1;
            }
            log(_debug_ft, WARNING, 0, s->logId, "Unable to expand real path of %s, %s", path,
                fs->getErrorString() ? fs->getErrorString() : "");
            return refuse();
        }
        if (!end.underJail) {
            s->report("%s Link                %s\n    -> %s (Prohibited -- Attempted jail break)\n", t,
                      display, target);
            return refuse();
        }
        if (linksInTree && !end.underTop) {
            s->report("%s Link                %s\n    -> %s (Ignored -- Out of tree)\n", t, display, target);
            return refuse();
        }
        if (linksSameFs && end.dev != top.st.st_dev) {
            s->report("%s Link                %s\n    -> %s (Ignored -- Out of file system)\n", t, display,
                      target);
            return refuse();
        }
    }
    s->writeBool(true);
    s->writeString(target);
    s->report("%s Link                %s\n    -> %s\n", t, display, target);
    s->filesCopied++;
    return 1;
}

int FtTransaction::fullCopy(FtSession* s, Ft* ft, Qfs* fs, QfsFile* f, const char* path, const char* display,
                            struct stat* st) {
    // Compressed data is deflated in pieces by the session's workers while this thread reads on;
    // stored data costs nothing to produce and goes straight out.
    bool pooled = currentLevel > 0;
    std::unique_ptr<Deflater> seq;
    if (!pooled) {
        seq.reset(new Deflater(currentLevel));
        if (!seq->ok) {
            s->fail("", "Unable to initialize deflator: %s", path);
            s->notifyError(this);
            if (s->protocol >= 2) s->writeBytes("", 0);
            return -1;
        }
    }
    std::unique_ptr<FtDeflateJob> job;
    std::vector<char> dict;
    uLong adler = adler32(0L, Z_NULL, 0);
    bool firstPiece = true;
    auto feed = [&](const char* data, int n, bool last) {
        if (!pooled) {
            seq->feed(s, data, n, last);
            return;
        }
        if (!job) {
            job.reset(new FtDeflateJob());
            job->level = currentLevel;
            job->first = firstPiece;
            job->dict = dict;
            job->in.reserve(st->st_size > 0 && (size_t)st->st_size < kPiece ? (size_t)st->st_size : kPiece);
        }
        job->in.insert(job->in.end(), data, data + n);
        adler = adler32(adler, (const Bytef*)data, (uInt)n);
        if (!last && job->in.size() < kPiece) return;
        job->last = last;
        job->adler = adler;
        // Pieces before the last are at least kPiece long, so this is the window the next starts with.
        size_t keep = job->in.size() < 32768 ? job->in.size() : 32768;
        dict.assign(job->in.end() - (long)keep, job->in.end());
        firstPiece = false;
        s->queueDeflate(job.release());
    };
    long long size = st->st_size;
    log(_debug_ft, DEBUG, 0, s->logId, "expected file size is: %lld (%s)", size, path);
    std::vector<char> buf(kChunk);
    long long total = 0;
    bool finished = false;
    bool localFail = false;
    char n1[32], n2[32];
    while (!ft->canceled && !s->isFailed()) {
        // Full pieces are read even near the end, so that growth shows as a read past the size.
        int n = readFull(f, buf.data(), kChunk);
        if (n < 0) {
            s->failFromFs(fs, "Unable to read: %s", path);
            s->notifyError(this);
            localFail = true;
            break;
        }
        s->bytesRead += n;
        if (total + n > size && !allowChanges) {
            s_format_number(n1, sizeof n1, size);
            s_format_number(n2, sizeof n2, total + n);
            s->report("Error: %s\n    File grew while being transferred.\n", path);
            s->report("    File size at copy start = %s, bytes read during copy = %s\n", n1, n2);
            s->fail("", "File grew during copy: %s", path);
            s->notifyError(this);
            localFail = true;
            break;
        }
        if (n == 0 && total < size) {
            s_format_number(n1, sizeof n1, size);
            s_format_number(n2, sizeof n2, total);
            s->report("Warning: %s\n    File shrank while being transferred.\n", path);
            s->report("    File size at copy start = %s, bytes read during copy = %s\n", n1, n2);
            if (!allowChanges) {
                s->fail("", "File shrank during copy: %s", path);
                s->notifyError(this);
                localFail = true;
                break;
            }
        }
        total += n;
        bool last = n == 0 || total >= size;
        feed(buf.data(), n, last);
        if (last) {
            finished = true;
            break;
        }
    }
    if (ft->canceled && !finished) {
        s->report("Error: %s\n    File was not copied due to cancel\n", path);
        s->fail("", "File not copied due to cancel: %s", path);
    }
    if (!finished && s->protocol >= 2) s->writeBytes("", 0);
    if (!finished || localFail) return -1;
    if (total != size) {
        s_format_number(n1, sizeof n1, size);
        s_format_number(n2, sizeof n2, total);
        s->report("Warning: %s\n    File changed while being transferred.\n", path);
        s->report("    File size at copy start = %s, bytes read during copy = %s\n", n1, n2);
        if (!allowChanges) {
            failChanged(s, this, path);
            return -1;
        }
    }
    entryWhole = total == size;
    char t[64], sz[32];
    timeText(t, sizeof t, mtimeMs(st));
    s_format_number(sz, sizeof sz, total);
    s->report("%s %19s %s\n", t, sz, display);
    s->filesCopied++;
    return 0;
}

int FtTransaction::deflateOut(FtSession* s, Ft* ft, Qfs*, QfsFile* file, long long offset, long long length,
                              const char* path, const char*, const char*) {
    s->command(FT_SYNC_WRITE);
    s->writeInt64(offset);
    s->writeInt64(length);
    Deflater z(currentLevel);
    // Runs are short and many: a small sample tells noise as well and costs far less.
    z.probeBytes = 4096;
    if (!z.ok) {
        s->report("Error: %s\n    File was not copied because of a problem initializing zlib", path);
        s->fail("", "Unable to initialize deflator: %s", path);
        s->notifyError(this);
        return -1;
    }
    std::vector<char> buf(kChunk);
    long long left = length;
    bool ended = false;
    int rc = 0;
    bool placed = file->seek(offset) == 0;
    while (left > 0 && !ft->canceled && !s->isFailed()) {
        int want = left < kChunk ? (int)left : kChunk;
        int n = placed ? readFull(file, buf.data(), want) : -1;
        if (n < 0) {
            s->fail("", "Unable to read: %s", path);
            s->notifyError(this);
            rc = -1;
            break;
        }
        if (n == 0) {
            // The file ended inside the range: it shrank while it was read, and the runs already
            // sent and the old blocks kept would make a file that never was, whatever changes are
            // allowed.
            failChanged(s, this, path);
            rc = -1;
            break;
        }
        s->bytesRead += n;
        left -= n;
        bool last = left <= 0;
        z.feed(s, buf.data(), n, last);
        if (last) {
            ended = true;
            break;
        }
    }
    // Every started stream is ended, so that the server's inflater is never left waiting.
    if (!ended) z.feed(s, nullptr, 0, true);
    // A range cut short by a cancel, a failure or an early end of the file leaves the file
    // unfinished: the caller must not end the sync as if it were whole.
    return ended || length == 0 ? rc : -1;
}

// Appends only: the destination must be a verified prefix of the local file, else a full copy.
int FtTransaction::syncFileAlg1(FtSession* s, Ft* ft, Qfs* fs, const char* path, const char* relative,
                                const char* displayName, struct stat* st, int, long long remoteSize,
                                long long, QfsFile* f) {
    if (remoteSize >= st->st_size) {
        s->command(FT_SYNC_END);
        return -2;
    }
    int rc = verifyRanges(s, f, remoteSize, path);
    if (s->isFailed() || ft->canceled) {
        // Nothing was written; without the end command the destination keeps its file as it is.
        return finishSync(s, ft, path, displayName, st);
    }
    if (rc != 0) {
        s->command(FT_SYNC_END);
        log(_debug_ft, DEBUG, 0, s->logId, "FT: too many changes; doing full xfer");
        return -2;
    }
    ft->totalBytes -= remoteSize;
    // Only a tail sent whole is ended: a sync that stops without its end command is dropped by the
    // destination, where the file keeps its old length and time.
    if (deflateOut(s, ft, fs, f, remoteSize, st->st_size - remoteSize, path, relative, displayName) == 0) {
        if (unchangedSinceOpen(f, st))
            s->command(FT_SYNC_END);
        else
            failChanged(s, this, path);
    }
    return finishSync(s, ft, path, displayName, st);
}

int FtTransaction::finishSync(FtSession* s, Ft* ft, const char* path, const char* displayName, struct stat* st) {
    if (ft->canceled) {
        s->report("Error: %s\n    File was not completed due to cancel\n", path);
        s->fail("", "File not copied due to cancel: %s", path);
        return 0;
    }
    if (s->isFailed()) return 0;
    entryWhole = true;
    char t[64], sz[32];
    timeText(t, sizeof t, mtimeMs(st));
    s_format_number(sz, sizeof sz, st->st_size);
    s->report("%s %19s %s\n", t, sz, displayName);
    s->filesCopied++;
    return 0;
}

// Compares [0, length) with the destination in pieces whose digests are asked for all at once.
// 0 when every piece matches, 1 when one differs; a reply that does not come in time fails the
// session, since it could only arrive later in place of the next file's.
int FtTransaction::verifyRanges(FtSession* s, QfsFile* f, long long length, const char* path) {
    const long long piece = 8LL << 20;
    std::vector<std::pair<long long, long long>> ranges;
    for (long long at = 0; at < length; at += piece) ranges.emplace_back(at, length - at < piece ? length - at : piece);
    for (auto& r : ranges) {
        s->command(FT_SYNC_FIND_MD5);
        s->writeInt64(r.first);
        s->writeInt32((int)r.second);
    }
    s->flush();
    FtDigestQueue digests(FtDigestQueue::defaultThreads());
    for (auto& r : ranges) digests.add(f->getFd(), r.first, r.second);
    size_t answered = 0;
    bool same = true;
    for (size_t i = 0; i < ranges.size(); i++) {
        char local[33];
        bool haveLocal = digests.take(local);
        int status = 0;
        std::string remote;
        if (!s->nextMd5Reply(&status, &remote, md5WaitMs())) {
            // A late reply would be taken for the next file's: the stream is out of step.
            s->fail("", "No block digest from the destination for %s", path);
            s->notifyError(this);
            same = false;
            break;
        }
        answered++;
        if (!haveLocal || status != 0 || remote != local) same = false;
    }
    // Replies still on their way are drained so that the next file starts with an empty slot.
    for (size_t i = answered; i < ranges.size() && !s->isFailed(); i++) {
        int status;
        std::string remote;
        if (!s->nextMd5Reply(&status, &remote, md5WaitMs())) break;
    }
    s->unblockReply();
    return same ? 0 : 1;
}

// Same-offset digests, narrowed level by level; only differing runs and the tail are written. The
// server builds the new file aside and replaces the old one at the end command.
int FtTransaction::syncFileAlg2(FtSession* s, Ft* ft, Qfs* fs, const char* path, const char* relative,
                                const char* displayName, struct stat* st, int, long long remoteSize,
                                long long remoteMtime, QfsFile* f) {
    if (remoteMtime - mtimeMs(st) >= 1001 || st->st_size < remoteSize) {
        s->command(FT_SYNC_END);
        return -2;
    }
    // Ranges narrow by the fan from top blocks of at least 64 KiB down to 4 KiB. Requests are
    // pipelined: top blocks are asked for a window ahead, and a differing range's parts as soon
    // as its answer is in, so that neither end waits for a level to finish. Both ends digest the
    // same ranges at the same time, each on a few threads.
    const long long minBlock = 4096;
    const int fan = 8;
    const size_t window = 1024;
    long long top = 64 * 1024;
    while (remoteSize / top > 4096) top *= 2;
    std::deque<std::pair<long long, long long>> outstanding;
    std::vector<std::pair<long long, long long>> differing;
    FtDigestQueue digests(FtDigestQueue::defaultThreads());
    auto ask = [&](long long at, long long len) {
        s->command(FT_SYNC_FIND_MD5);
        s->writeInt64(at);
        s->writeInt32((int)len);
        outstanding.emplace_back(at, len);
        digests.add(f->getFd(), at, len);
    };
    long long nextTop = 0;
    auto topUp = [&]() {
        for (; nextTop < remoteSize && outstanding.size() < window; nextTop += top)
            ask(nextTop, remoteSize - nextTop < top ? remoteSize - nextTop : top);
    };
    topUp();
    while (!outstanding.empty() && !s->isFailed() && !ft->canceled) {
        std::pair<long long, long long> r = outstanding.front();
        outstanding.pop_front();
        int status = 0;
        std::string remote;
        bool got = s->nextMd5Reply(&status, &remote, md5WaitMs());
        char local[33];
        bool haveLocal = digests.take(local);
        if (outstanding.size() < window / 2) topUp();
        if (got && haveLocal && status == 0 && remote == local) continue;
        if (!got) {
            s->fail("", "No block digest from the destination for %s", path);
            break;
        }
        if (r.second <= minBlock) {
            differing.push_back(r);
            continue;
        }
        long long sub = r.second / fan;
        if (sub < minBlock) sub = minBlock;
        for (long long at = r.first; at < r.first + r.second; at += sub)
            ask(at, r.first + r.second - at < sub ? r.first + r.second - at : sub);
    }
    std::sort(differing.begin(), differing.end());
    s->unblockReply();
    // The end command commits what was written, so it goes only after every differing run went
    // whole. A sync that stops early (cancel or failure) ends without it and the destination drops
    // its copy: the file keeps its old content and time, and the next run sees it as changed.
    if (s->isFailed() || ft->canceled) return finishSync(s, ft, path, displayName, st);
    // Adjacent differing blocks go as one run; the tail beyond the remote size follows.
    if (st->st_size > remoteSize) differing.emplace_back(remoteSize, st->st_size - remoteSize);
    long long sent = 0;
    bool whole = true;
    for (size_t i = 0; i < differing.size();) {
        if (s->isFailed() || ft->canceled) {
            whole = false;
            break;
        }
        long long at = differing[i].first, end = at + differing[i].second;
        size_t j = i + 1;
        while (j < differing.size() && differing[j].first == end) end += differing[j++].second;
        if (deflateOut(s, ft, fs, f, at, end - at, path, relative, displayName) != 0) {
            whole = false;
            break;
        }
        sent += end - at;
        i = j;
    }
    ft->totalBytes -= st->st_size - sent;
    if (whole && !s->isFailed() && !ft->canceled) {
        if (unchangedSinceOpen(f, st))
            s->command(FT_SYNC_END);
        else
            failChanged(s, this, path);
    }
    return finishSync(s, ft, path, displayName, st);
}

void FtTransaction::runRetries(FtSession* s, Ft* ft, Qfs* fs) {
    verify = false;
    modifiedOnly = false;
    VerifyEntry** link = &verifyList;
    while (*link && !ft->canceled && !s->isFailed()) {
        VerifyEntry* v = *link;
        struct stat st;
        bool keep = false;
        Walk w = walkOf(top, v->path, *v->relative ? v->relative : nullptr);
        if (fs->lstatBeneath(w.top, w.relative, &st) == 0 && md5File(fs, w, &st, v->localMd5)) {
            if (strcmp(v->localMd5, v->remoteMd5) != 0) {
                s->report("src: %s dst: %s %s (invalid MD5)\n", v->localMd5, v->remoteMd5, v->relative);
                copyFile(s, ft, fs, v->path, *v->relative ? v->relative : nullptr, &st, v->algorithm);
                keep = true;
            } else {
                s->report("src: %s dst: %s %s (OK)\n", v->localMd5, v->remoteMd5, v->relative);
            }
        }
        if (keep) {
            link = &v->next;
        } else {
            *link = v->next;
            free(v->path);
            free(v->relative);
            free(v);
        }
    }
}
