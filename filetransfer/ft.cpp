// The transfer job: preparing it and running its transactions over one stream.
#include "filetransfer/ft.h"

#include <errno.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "directory/asset.h"
#include "directory/principal.h"
#include "filetransfer/fmatch.h"
#include "filetransfer/ftat.h"
#include "filetransfer/ftproto.h"
#include "filetransfer/ftsession.h"
#include "filetransfer/qfs.h"
#include "runtime/coms.h"
#include "runtime/log.h"
#include "runtime/qibrane_os.h"
#include "runtime/stream.h"

double Ft::_timeFactor = 1.0;
void (*Ft::_walkHook)(const char*) = nullptr;

namespace {

// The name a source goes by: its last component, also when the path ends in separators.
std::string sourceNameOf(const char* path) {
    // "/data/in/" loses its closing separator and gives "in"; a lone "/" is kept by the size test
    // and gives an empty name.
    std::string p = path ? path : "";
    while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    size_t at = p.find_last_of("/\\");
    return at == std::string::npos ? p : p.substr(at + 1);
}

void sleepScaled(int ms) {
    // The factor scales the pause: 10000 ms at 0.5 sleeps for 5 seconds, and a factor of zero or
    // less skips it.
    double v = ms * Ft::_timeFactor;
    if (v > 0) usleep((useconds_t)(v * 1000));
}

// Does the server's certificate carry the asset's public key?
bool serverHoldsKey(StreamConnection* c, const char* pem) {
    // The certificate's key is only borrowed (get0), while the parsed one is owned and freed here.
    // Text that does not parse and a connection without a peer certificate both count as a
    // mismatch. EVP_PKEY_eq can also return negative values, hence the comparison with 1.
    BIO* b = BIO_new_mem_buf(pem, -1);
    EVP_PKEY* want = b ? PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    EVP_PKEY* have = c->_peerCert ? X509_get0_pubkey(c->_peerCert) : nullptr;
    bool ok = want && have && EVP_PKEY_eq(want, have) == 1;
    EVP_PKEY_free(want);
    return ok;
}

}  // namespace

// Removes what a move's transaction sent whole, deepest first, each entry only while it is still
// what was sent; what was left out stays, and so does every directory that holds it. Returns the
// number of failed removals.
int Ft::removeSent(FtSession* s, FtTransaction* t, const char* top) {
    int failures = 0;
    for (const std::string& name : t->leftOut)
        s->report("    Not removed, not sent: %s/%s\n", top, name.c_str());
    // In reverse order every entry comes before the directories above it.
    for (auto it = t->sentEntries.rbegin(); it != t->sentEntries.rend(); ++it) {
        const std::string& rel = it->first;
        bool isTop = rel.empty();
        // The contents of a directory go; the directory itself stays.
        if (isTop && t->contents && S_ISDIR(it->second.st_mode)) continue;
        std::string path = isTop ? std::string(top) : std::string(top) + "/" + rel;
        // The removal acts beneath the source held in t->top and is given the stat recorded at
        // sending; the text in top serves only the report lines.
        if (fileSystem->removeBeneath(t->top, isTop ? nullptr : rel.c_str(), &it->second) == 0) {
            // Only the top and its direct children are named when they go; deeper entries are
            // removed without a line.
            if (isTop || rel.find('/') == std::string::npos) s->report("    %s\n", path.c_str());
            continue;
        }
        int e = fileSystem->getLastError();
        // This outcome and the next two leave the entry in place and are not counted. Only the
        // last branch adds to the failures that make _copyTo end the move as failed.
        if (e == EPERM) {
            s->report("    Not removed, a folder on its way lets other users rename what it holds: %s\n",
                      ftat::printableText(path.c_str()).c_str());
        } else if (e == ENOTEMPTY) {
            s->report("    Not removed, holds what was not sent: %s\n", path.c_str());
        } else if (e == ESTALE) {
            s->report("    Not removed, changed after it was sent: %s\n", path.c_str());
        } else {
            const char* et = fileSystem->getErrorString();
            s->report("Error: Unable to remove: %s\n", path.c_str());
            s->report("(%d) %s\n", e, et ? et : "");
            failures++;
        }
    }
    return failures;
}

Ft::Ft()
    : totalBytes(0),
      transactions(nullptr),
      prepared(0),
      failed(0),
      keepFallbacks(false),
      fallbackName(nullptr),
      fallbackCount(2),
      fallbackDays(30),
      canceled(false),
      fileSystem(getNativeFileSystem()) {
    message[0] = detail[0] = 0;
}

// The job owns the transactions linked in by add, so a caller must not delete one after adding it.
Ft::~Ft() {
    while (transactions) {
        FtTransaction* n = transactions->next;
        delete transactions;
        transactions = n;
    }
    free(fallbackName);
    if (fileSystem) Qfs::dispose(fileSystem);
}

// Each new transaction goes to the front of the list, so A, B, C added in that order are run as C,
// B, A.
void Ft::add(FtTransaction* t) {
    t->next = transactions;
    transactions = t;
}

// Fills only detail; the caller writes message itself. It has to run before another call on fs can
// replace the last error.
void Ft::setErrorFromFs(Qfs* fs) {
    const char* t = fs->getErrorString();
    snprintf(detail, sizeof detail, "(%d) %s", fs->getLastError(), t ? t : "");
}

// Expands each source path and sums up the bytes to send, stopping at the first failure. copyTo
// refuses to run until this has set prepared, and the total found here is what the listener later
// gets beside the bytes done.
void Ft::preCopy(FtListener* l) {
    for (FtTransaction* t = transactions; t && !failed; t = t->next) {
        char expanded[4096];
        if (!t->src || fileSystem->expandSpecialDirectory(t->src, expanded, sizeof expanded) != 0) {
            snprintf(message, sizeof message, "Unable to expand special src");
            detail[0] = 0;
            failed = 1;
            break;
        }
        // The expanded path replaces the original for good, so _copyTo and its reports work from
        // it. The old text can go because expanded is a separate buffer.
        free(t->src);
        t->src = strdup(expanded);
        char adjusted[4096];
        const char* path = fileSystem->adjustForChroot(adjusted, sizeof adjusted, t->src);
        if (!path) {
            snprintf(message, sizeof message, "Unable to stat: %s [1]", t->src);
            snprintf(detail, sizeof detail, "(%d) %s", errno, strerror(errno));
            failed = 1;
            break;
        }
        // Held as the job's walk holds it: what is put at the path or below it meanwhile is never
        // listed. A top the job will refuse adds nothing; the job says why.
        QfsTop top;
        if (fileSystem->holdTop(path, &top) != 0) {
            if (!top.refusal.empty()) continue;
            snprintf(message, sizeof message, "Unable to stat: %s [1]", path);
            setErrorFromFs(fileSystem);
            failed = 1;
            break;
        }
        preview(t, top, "", path);
    }
    // A failure goes to the listener without a source or destination and leaves prepared at 0.
    if (failed) {
        if (l) l->onError(nullptr, nullptr, message, detail);
        return;
    }
    if (l) l->onComplete(nullptr, nullptr, 0, totalBytes);
    prepared = 1;
}

// Walks depth first, adding to totalBytes as it goes. relative is the path below the top, empty
// for the top itself, and is what filters and lookups use; path is only for messages. preCopy
// ignores the return value and looks at failed, which also stops the loops of the outer calls.
int Ft::preview(FtTransaction* t, const QfsTop& top, const char* relative, const char* path) {
    struct stat st;
    const char* beneath = *relative ? relative : nullptr;
    if (fileSystem->lstatBeneath(top, beneath, &st) != 0) {
        snprintf(message, sizeof message, "Unable to stat: %s [1]", path);
        setErrorFromFs(fileSystem);
        failed = 1;
        return -1;
    }
    bool isDir = S_ISDIR(st.st_mode);
    // The top is not filtered, since it has no relative path. An excluded directory returns before
    // it is opened, so nothing below it is counted; a protected path still counts.
    if (*relative && fmatch(relative, isDir, t->filters) == PAT_EXCLUDE) return 0;
    // Only regular files add bytes; lstat semantics mean a symbolic link is seen as itself and
    // adds nothing.
    if (S_ISREG(st.st_mode)) totalBytes += st.st_size;
    if (!isDir) return 0;
    QfsDirectory* d = nullptr;
    if (fileSystem->opendirBeneath(top, beneath, &st, &d) != 0 || !d) {
        snprintf(message, sizeof message, "Unable to open directory: %s", path);
        setErrorFromFs(fileSystem);
        failed = 1;
        return -1;
    }
    const char* name;
    while (!canceled && !failed && (name = d->readNext()) != nullptr) {
        if (!strcmp(name, ".") || !strcmp(name, "..")) continue;
        std::string r = *relative ? std::string(relative) + "/" + name : std::string(name);
        std::string p = std::string(path) + "/" + name;
        preview(t, top, r.c_str(), p.c_str());
    }
    delete d;
    return failed ? -1 : 0;
}

void Ft::copyTo(const Principal* p, const char* host, const char* port, X509* cert, EVP_PKEY* key, FtListener* l,
                const char* reportPath) {
    // Without an asset the session uses protocol 1, compares no public key and sends no fallback
    // tag.
    _copyTo(p, nullptr, nullptr, host, port, cert, key, nullptr, l, reportPath);
}

void Ft::copyTo(const Principal* p, const Asset* asset, const Endpoint* endpoint, X509* cert, EVP_PKEY* key,
                const char* fallbackTag, FtListener* l, const char* reportPath) {
    // The port text may live on this stack because _copyTo returns only when the whole transfer is
    // over.
    char port[16];
    snprintf(port, sizeof port, "%d", asset ? asset->ftport : 0);
    _copyTo(p, asset, endpoint, asset ? asset->host : nullptr, port, cert, key, fallbackTag, l, reportPath);
}

// Runs the whole job on the calling thread: connect, announce the identity, send each transaction,
// have the result installed, then remove the sources of moves. A second thread reads the replies,
// and the two share session state under mainBlock. Nothing is returned; success and failure reach
// the caller through the listener.
void Ft::_copyTo(const Principal* p, const Asset* asset, const Endpoint* endpoint, const char* host,
                 const char* port, X509* cert, EVP_PKEY* key, const char* fallbackTag, FtListener* l,
                 const char* reportPath) {
    FtSession* s = new FtSession(this, reportPath);
    s->listener = l;
    char user[132] = "";
    if (!p || p->getQibraneUser(user, sizeof user) != 0) user[0] = 0;
    log(_debug_ft, INFO, 0, s->logId, "Starting file transfer to host: %s, as qibrane user: %s", host ? host : "",
        user);
    // The session already exists here because the log line above needs its logId, so this early
    // way out has to delete it.
    if (!prepared) {
        if (l) l->onError(nullptr, nullptr, failed ? "preCopy failed" : "preCopy must be called first", "");
        delete s;
        return;
    }
    FtTransaction* first = transactions;
    // The protocol follows from the asset's version alone and is announced below without reading
    // an answer.
    int protocol = asset && asset->getQibraneVersion() >= 10701 ? 2 : 1;
    if (asset)
        s->report("Starting file transfer.\nConnecting to %s (%s.%s)\n", asset->name ? asset->name : "",
                  host ? host : "", port);
    else
        s->report("Starting file transfer.\nConnecting to %s.%s\n", host ? host : "", port ? port : "");
    StreamConnection* c = new StreamConnection(host ? host : "", port ? port : "", cert, key, FT_STREAM_TYPE);
    int rc = c->connect();
    // A key mismatch is turned into an ordinary connect error, so that the branch below reports it
    // and cleans up before the principal or any path has been sent.
    if (rc == 0 && asset && asset->publicKey && *asset->publicKey && !serverHoldsKey(c, asset->publicKey))
        rc = COMS_AUTH_FAILURE;
    if (rc != 0) {
        char why[128];
        c->connectFailureText(rc, why, sizeof why);
        s->report("\nError: Unable to connect: %s\n", why);
        s->fail("", "Unable to connect: %s", why);
        if (l) l->onError(first ? first->src : nullptr, first ? first->dest : nullptr, s->message, s->detail);
        delete c;
        delete s;
        return;
    }
    s->connection = c;
    s->out = c->_writeMessage;
    s->in = c->_readMessage;
    // Items leave in large writes; every wait for a reply flushes first.
    c->_writeMessage->setWriteBuffer(1 << 16);
    s->protocol = protocol;
    s->report("Connected OK\n");
    // The receiver reads these values by position, so their order must not change. They are
    // written before the reader thread starts and before the first command.
    if (protocol == 1) {
        s->writeInt32(1);
        s->writeString(p ? p->domain : nullptr);
        s->writeString(p ? p->name : nullptr);
    } else {
        s->writeInt32(2);
        s->out->writeObject(97, p);
        s->writeInt32(1);
        s->out->writeObject(4001, endpoint);
    }
    s->report("Negotiated protocol: %d\n", protocol);
    FtSessionReadThread* reader = new FtSessionReadThread(s);
    // The thread object is joined and deleted at the end of this method, so it must not delete
    // itself.
    reader->_deleteOnExit = false;
    reader->start();

    // Writes the saved index of t from the session's index: a removal the destination left (its
    // reply came before the one this follows) stays in it, with what is in it, so that the next
    // sync tries it again.
    auto saveIndex = [&](FtTransaction* t, const std::string& indexPath,
                         const std::vector<std::pair<_IndexEntry*, _IndexEntry*>>& asked) {
        std::vector<std::string> left;
        s->mainBlock.lock();
        // Under protocol 2 each transaction is saved right after its own sync, so it takes the
        // list and leaves it empty for the next. Under protocol 1 the saves all happen after the
        // last reply and share one list, so each works on a copy.
        if (protocol >= 2)
            left.swap(s->leftRemovals);
        else
            left = s->leftRemovals;
        s->mainBlock.unlock();
        // The folder asked for by name stands in asked before its contents, so its fate is known
        // when they come up. If the destination left dest/old, the pair (old, old) is kept first,
        // and (old/x, old) then follows it.
        std::set<_IndexEntry*> keep;
        for (auto& a : asked) {
            if (a.second != a.first) {
                if (keep.count(a.second)) keep.insert(a.first);
                continue;
            }
            std::string target = std::string(t->dest) + "/" + a.first->name;
            std::string shown = ftat::printableText(target.c_str());
            // The destination's text is compared with both the raw and the printable form of the
            // path, and either one counts.
            for (const std::string& l : left)
                if (l == target || l == shown) keep.insert(a.first);
        }
        // Marking an entry as seen is what makes it stay in the index written below.
        for (_IndexEntry* e : keep) e->seen = true;
        std::string refused, kept;
        if (t->indexName && s->writeIndexFile(fileSystem, indexPath.c_str(), &refused, &kept) != 0) {
            const char* et = fileSystem->getErrorString();
            std::string shown = ftat::printableText(indexPath.c_str());
            std::string why = !refused.empty() ? refused
                                               : "(" + std::to_string(fileSystem->getLastError()) + ") " + (et ? et : "");
            if (!refused.empty())
                s->report("\nError: Unable to write index, %s: %s\n", shown.c_str(), refused.c_str());
            else
                s->report("\nError: Unable to write index, %s\n    %s\n", indexPath.c_str(), why.c_str());
            // The program running the job hears it too: the next run has no index to go by.
            if (l) l->onError(t->src, t->dest, ("Unable to write index " + shown).c_str(), why.c_str());
        }
        if (!kept.empty()) {
            // What stood at the index's name (another user may have put it there) stays beside it.
            std::string slash = indexPath.substr(0, indexPath.rfind('/') + 1);
            // The folder part keeps its '/': "idx/a-web" gives "idx/", and a path without a
            // separator gives an empty prefix, since npos + 1 is 0.
            std::string line = "Warning: what stood at the index's name " + ftat::printableText(indexPath.c_str()) +
                               " is kept as " + ftat::printableText((slash + kept).c_str());
            s->report("\n%s\n", line.c_str());
            // Warnings are queued under the lock and handed to the listener near the end of
            // _copyTo.
            s->mainBlock.lock();
            s->warnings.push_back(line);
            s->mainBlock.unlock();
        }
        // Runs on every path, also without an index name, so that the next transaction starts with
        // an empty index.
        s->freeIndex();
    };
    // Holds an index taken off the session until the final reply. The pointers in asked refer to
    // entries of that same list, so the list must live until saveIndex has used them.
    struct Deferred {
        FtTransaction* t;
        std::string indexPath;
        _IndexEntry* head;
        _IndexEntry* tail;
        std::vector<std::pair<_IndexEntry*, _IndexEntry*>> asked;
    };
    std::vector<Deferred> deferred;

    for (FtTransaction* t = transactions; t && !s->isFailed() && !canceled; t = t->next) {
        // The variable counts by being set, whatever its value, and then applies to every
        // transaction.
        if (getenv("INDEX_MD5")) t->md5Index = true;
        if (t->algorithm) s->report("Using algorithm: %d\n", t->algorithm);
        s->transactions++;
        // Units 1, 2 and 3 multiply by 1, 1000 and 1000000, so 5 in unit 2 becomes 5000; another
        // unit means no limit.
        double limit = t->bandwidthUnit == 1   ? t->bandwidth * 1.0
                       : t->bandwidthUnit == 2 ? t->bandwidth * 1000.0
                       : t->bandwidthUnit == 3 ? t->bandwidth * 1000000.0
                                               : 0;
        // Called with 0 as well, so that the limit of the previous transaction does not stay in
        // force on this side.
        s->setFlowLimit(limit);
        if (limit != 0) {
            s->command(FT_SET_BANDWIDTH);
            s->writeDouble(limit);
            s->report("\nBandwidth will be limited to: %f kbps\n", limit);
        }
        std::string indexPath;
        if (t->modifiedOnly) {
            s->report("\nSending modified files only.\n");
            bool saved = false;
            if (t->indexName) {
                // The name ends in the asset's name, or else the host, so each destination has an
                // index of its own: "idx" and asset "web1" give "idx-web1".
                indexPath = std::string(t->indexName) + "-" + (asset && asset->name ? asset->name : host ? host : "");
                saved = s->readIndexFile(fileSystem, indexPath.c_str());
                if (saved) {
                    // No index will arrive from the destination in this case, so it is marked as
                    // complete here.
                    s->indexDone = true;
                    s->command(FT_INSTALL_IN_PLACE);
                } else {
                    // Drops whatever a failed read may have left, so that the destination's index
                    // is not added to it.
                    s->freeIndex();
                }
            }
            if (!saved) {
                s->report("\nRetrieving index from destination.\n");
                s->command(protocol >= 2 && t->md5Index ? FT_INDEX_START_MD5 : FT_INDEX_START);
                s->writeString(t->dest);
                // Output is buffered, and this wait does not go through waitFlag: without the
                // flush the request could stay here while both sides wait.
                s->flush();
                // Looked at once a second; the end of the index also wakes the wait at once.
                s->mainBlock.lock();
                while (!s->indexDone && !s->isFailed() && !s->streamEnded) {
                    // A very small time factor still waits 1 ms instead of passing 0.
                    double ms = 1000 * _timeFactor;
                    s->mainBlock.wait(ms < 1 ? 1 : (int)ms);
                }
                s->mainBlock.unlock();
                if (s->isFailed()) {
                    s->report("Index operation failed\n");
                    break;
                }
                s->report("Index received OK.\n");
            }
        } else if (protocol >= 2 && t->noBackups) {
            s->command(FT_NO_KEEP_BACKUPS);
        }
        if (protocol >= 2 && t->allowChanges) s->command(FT_TOLERATE_REMOVED);
        if (t->createDest) {
            s->report("\nCreating destination, if it does not exist: %s\n", t->dest);
            s->command(FT_CREATE_DEST);
            s->writeString(t->dest);
        }
        // The four values follow the command in a fixed order. The tag is NULL when the job was
        // started with a plain host and port.
        if (keepFallbacks) {
            s->command(FT_KEEP_FALLBACKS);
            s->writeString(fallbackTag);
            s->writeString(fallbackName);
            s->writeInt32(fallbackCount);
            s->writeInt32(fallbackDays);
        }
        s->report("\nStarting file transfer transaction: %s\n    -> %s\n", t->src, t->dest);
        char adjusted[4096];
        const char* top = fileSystem->adjustForChroot(adjusted, sizeof adjusted, t->src);
        // The source is held once, here: the walk, its reads and a move's removals all act beneath
        // what this finds, whatever is put at the path meanwhile.
        bool held = top && fileSystem->holdTop(top, &t->top) == 0;
        // Contents mode needs a directory: a single file is sent with the ordinary start even when
        // contents is set. If the source could not be held, its kind is unknown and the flag alone
        // decides.
        bool tree = t->contents && (!held || S_ISDIR(t->top.st.st_mode));
        s->command(tree ? FT_RECV_START2 : FT_RECV_START);
        s->writeString(t->dest);
        s->writeBool(t->preserveOwner);
        s->writeString(sourceNameOf(t->src).c_str());
        s->writeString(t->targetName);
        // The start command is already out when a source turns out to be unusable, so the failure
        // branches only record the error and the code goes on to write the end mark.
        if (held) {
            t->copyPart(s, this, fileSystem, top, nullptr);
        } else if (top && !t->top.refusal.empty()) {
            std::string why =
                "Permission denied for source " + ftat::printableText(t->src) + ": " + t->top.refusal;
            s->report("Error: %s\n", why.c_str());
            s->fail("", "%s", why.c_str());
            s->notifyError(t);
        } else if (top) {
            s->failFromFs(fileSystem, "Unable to stat: %s [2]", top);
            s->notifyError(t);
        } else {
            s->fail(nullptr, "Unable to stat: %s [2]", t->src);
        }

        // Each pass asks for checksums of the files still listed and sends again what needs it;
        // the loop ends early once the list is empty. After five passes with entries left, the
        // transaction fails below.
        for (int pass = 0; t->verifyList && pass < 5 && !canceled && !s->isFailed(); pass++) {
            s->report("\nWaiting 10 seconds before validation...\n");
            // Pushes out buffered items before the pause, so that the destination has them when
            // the sums are requested.
            s->flush();
            sleepScaled(10000);
            s->report("Requesting MD5 sums from remote...\n");
            s->mainBlock.lock();
            // Set before the request goes out, because the reply arrives on the reader thread and
            // may come at once.
            s->awaited = t;
            s->mainBlock.unlock();
            t->requestRetryCksums(s, this);
            s->waitFlag(&s->retryReply);
            if (s->isFailed()) break;
            s->report("Validating files list...\n");
            t->runRetries(s, this, fileSystem);
        }
        s->mainBlock.lock();
        s->awaited = nullptr;
        s->mainBlock.unlock();
        if (t->verifyList && !s->isFailed() && !canceled) s->fail("", "One or more files were changed after 5 retries");
        t->freeVerifyList();
        // Only a move goes on using its source, to remove what it sent.
        if (!t->move) t->top.release();
        // Written on failure too, so that the start command above is closed on each path through
        // the transaction.
        s->rawInt32(FT_RECV_END);

        // Entries whose removal was asked for, each with the entry of the folder removed with it
        // (itself for one asked for by name).
        std::vector<std::pair<_IndexEntry*, _IndexEntry*>> asked;
        if (t->modifiedOnly && t->deleteMissing && !s->isFailed() && !canceled) {
            s->report("\nRemoving files not found on source...\n");
            const char* removedDir = nullptr;
            size_t removedLen = 0;
            _IndexEntry* removedEntry = nullptr;
            // This relies on a folder's contents following it directly in the index. For old,
            // old/a, olds, one request removes old; old/a is skipped because the character after
            // the prefix is '/', while olds has 's' there and is judged by itself.
            for (_IndexEntry* e = s->indexHead; e; e = e->next) {
                if (removedDir && strncmp(e->name, removedDir, removedLen) == 0 && e->name[removedLen] == '/') {
                    log(_debug_ft, DEBUG, 0, s->logId, "%s in %s -- skipped", e->name, removedDir);
                    if (!e->seen) asked.emplace_back(e, removedEntry);
                    continue;
                }
                removedDir = nullptr;
                // The name is compared whole, so only lost+found directly below the destination is
                // spared, not one deeper down.
                if (e->seen || strcmp(e->name, "lost+found") == 0) continue;
                // Only a protecting filter stops the removal; an excluded path that is missing on
                // the source is still asked for.
                if (fmatch(e->name, e->kind == FT_KIND_DIR, t->filters) == PAT_PROTECT) continue;
                std::string target = std::string(t->dest) + "/" + e->name;
                s->command(FT_REMOVE);
                s->writeString(target.c_str());
                s->report("    %s\n", e->name);
                asked.emplace_back(e, e);
                if (e->kind == FT_KIND_DIR) {
                    removedDir = e->name;
                    removedLen = strlen(e->name);
                    removedEntry = e;
                }
            }
        }
        // The reply shows that the destination has dealt with everything sent so far, so the
        // removals it refused are known before the index is saved.
        if (protocol >= 2 && !s->isFailed() && !canceled) {
            s->command(FT_TRANSACTION_SYNC);
            s->waitFlag(&s->txSync);
        }
        if (t->modifiedOnly && !canceled && !s->isFailed()) {
            if (protocol >= 2) {
                saveIndex(t, indexPath, asked);
            } else {
                // Protocol 1 has no reply that ends a transaction: the index waits for the session's
                // last one, after which everything the destination said has been read.
                deferred.push_back(Deferred{t, indexPath, s->indexHead, s->indexTail, asked});
                // Detached before freeIndex, which would otherwise free the entries the deferred
                // save still needs.
                s->indexHead = s->indexTail = nullptr;
                s->freeIndex();
            }
            // The next transaction must wait for its own index and not take this one's end as the
            // answer.
            s->indexDone = false;
        }
        // A call with a source and destination reports one transaction; the later one with two
        // null pointers reports the whole job.
        if (!s->isFailed() && l) l->onComplete(t->src, t->dest, s->bytesDone, totalBytes);
    }
    log(_debug_ft, DEBUG, 0, s->logId, "FT: send Transaction loop complete.  canceled = %d, error = %d",
        canceled ? 1 : 0, s->isFailed() ? 1 : 0);
    if (canceled && !s->isFailed()) {
        s->report("File transfer operation canceled.\n");
        s->rawInt32(FT_CANCELED);
    }
    // The first mark confirms that everything arrived. Installing is requested only if no failure
    // came back by then, and the second mark confirms the installation itself.
    if (!s->isFailed() && !canceled) {
        s->command(FT_MARK_COMPLETE);
        s->waitFlag(&s->ackComplete);
        if (!s->isFailed()) {
            s->command(FT_INSTALL_FILE);
            s->command(FT_MARK_COMPLETE);
            // Both protocols wait: "complete" means installed.
            s->waitFlag(&s->ackComplete);
        }
    }
    // Each list goes back to the session because writeIndexFile and freeIndex work on the
    // session's index. After a failure or cancel the list is only freed, and a saved index file
    // stays as it was.
    for (Deferred& d : deferred) {
        s->indexHead = d.head;
        s->indexTail = d.tail;
        if (!s->isFailed() && !canceled)
            saveIndex(d.t, d.indexPath, d.asked);
        else
            s->freeIndex();
    }
    if (s->isFailed()) {
        s->report("\nFile transfer failed.\n%s\n", s->message);
        if (s->detail[0]) s->report("    (%d) %s\n", s->failed ? 1 : 0, s->detail);
    } else {
        s->report("\nFile transfer complete.\n");
    }
    s->command(FT_QUIT);
    // Nothing waits for a reply to the quit command, so it has to be flushed by hand before the
    // join, or it could stay in the buffer while the reader waits for the stream to end.
    s->flush();
    reader->join();
    delete reader;

    int removeFailures = 0;
    // Sources go only after the installation was confirmed and the reader has finished, so no late
    // error can arrive once files are being removed. Under protocol 1 they stay in place.
    if (protocol >= 2 && !s->isFailed() && !canceled) {
        bool said = false;
        for (FtTransaction* t = transactions; t; t = t->next) {
            if (!t->move) continue;
            if (!said) s->report("\nMove selected.  Removing source files.\n");
            said = true;
            char adjusted[4096];
            // This path only names the source in report lines and must exist for the removal to be
            // tried; the removal itself uses the source held since sending.
            const char* src = fileSystem->adjustForChroot(adjusted, sizeof adjusted, t->src);
            if (!src) {
                s->report("Error: unable to remove %s.  Unable to stat file.\n", t->src);
                removeFailures++;
                continue;
            }
            removeFailures += removeSent(s, t, src);
        }
        if (removeFailures) {
            // Marks the session as failed, which suppresses the final onComplete. The error is
            // delivered right here, and the test of removeFailures below prevents a second one.
            s->failed = true;
            if (l)
                l->onError(nullptr, nullptr,
                           "One or more files could not be removed on the source after they were copied", "");
        }
    }
    if (l) {
        std::vector<std::string> warnings;
        s->mainBlock.lock();
        // Taken out under the lock but delivered after it is released, so that the listener's code
        // never runs while mainBlock is held.
        warnings.swap(s->warnings);
        s->mainBlock.unlock();
        for (const std::string& w : warnings) l->onWarning(w.c_str());
        if (s->isFailed() && !removeFailures && !s->failureTold)
            l->onError(s->errorSrc, s->errorDest, s->message, s->detail);
        else if (!s->isFailed())
            l->onComplete(nullptr, nullptr, s->bytesDone, totalBytes);
    }
    s->listener = nullptr;

    long el = (long)(time(nullptr) - s->startTime);
    char n1[32], n2[32], n3[32], n4[32], n5[32];
    s->report("\n-----\n");
    // 3725 seconds print as 1:02:05.
    s->report("            Elapsed Time: %d:%02d:%02d (seconds)\n", (int)(el / 3600), (int)(el / 60 % 60),
              (int)(el % 60));
    s->report("            Transactions: %d\n", s->transactions);
    s_format_number(n1, sizeof n1, s->filesCopied);
    s->report("      Total Files Copied: %s\n", n1);
    if (removeFailures) {
        s_format_number(n2, sizeof n2, removeFailures);
        s->report("        Unable to Remove: %s\n", n2);
    }
    // The test also keeps the divisor above zero: 1 skipped and 3 copied give 25.00%.
    if (s->filesSkipped) {
        s_format_number(n3, sizeof n3, s->filesSkipped);
        s->report("     Total Files Skipped: %s (%3.2f%%)\n", n3,
                  100.0 * s->filesSkipped / (double)(s->filesSkipped + s->filesCopied));
    }
    s_format_number(n4, sizeof n4, s->bytesRead);
    s->report("        Total Bytes Read: %s\n", n4);
    s_format_number(n5, sizeof n5, s->bytesSent);
    s->report(" Total Bytes Transmitted: %s\n", n5);
    // 1000 bytes read and 400 sent give 60.00%. Sending more than was read is shown as 0, and the
    // small addend avoids a division by zero when nothing was read.
    double saved = (double)(s->bytesRead - s->bytesSent);
    if (saved < 0) saved = 0;
    s->report("             Compression: %3.2f%%\n", saved / (s->bytesRead + 0.0001) * 100);
    delete c;
    delete s;
}
