#include "directory/exec.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "directory/attributes.h"
#include "directory/callwaits.h"
#include "directory/dir.h"
#include "directory/dirname.h"
#include "directory/netprovider.h"
#include "directory/resolve.h"
#include "runtime/coms.h"
#include "runtime/log.h"
#include "zem/any.h"

int execDirThreadMemCleanup = 200000;
double _execTimeFactor = 1.0;
std::atomic<ExecDirThread*> _execDirThread{nullptr};

ExecHelper* ExecHelper::_execList = nullptr;
std::atomic<int> ExecHelper::_execHelpers(0);

namespace {

// Guards _execDirThread and the op targets: starting, stopping and every post.
CriticalBlock& execThreadLock = *new CriticalBlock();
// One queue for every kind of op: ops posted one after the other (a new execute, then its
// time-out) must run in that order.
AsyncOpTarget* opTarget = nullptr;

const int kTickMs = 2500;

// Result update record.
struct ResultUpdate {
    int kind;  // 1 error code, 2 result, 3 intermediate update
    long long id;
    int code;
    ExecuteUpdate* update;
    FutureResult* result;
    unsigned long long link;  // the link the reply came on; 0 from a local provider
    long long held;           // bytes counted against that link while this waits
};

// The local result handed to a provider's execute. Whoever sees it complete first claims it: the
// helper right after the call, or its own listener when the provider completes it later, which
// hands it to the exec-dir thread like a remote reply.
class LocalResult : public FutureResult, public FutureResultListener {
public:
    explicit LocalResult(long long execId) : FutureResult(nullptr), execId(execId), claim(0) { listener = this; }
    void onComplete(FutureResult*) override {
        int expected = 0;
        if (!claim.compare_exchange_strong(expected, 2)) return;
        Directory::executeComplete(execId, this);
    }
    // True when the caller may use the result itself (nobody else will).
    bool take() {
        int expected = 0;
        return claim.compare_exchange_strong(expected, 1);
    }
    long long execId;
    std::atomic<int> claim;
};

void freeOpData(ExecOp which, DeferredOp* op);

// A freed directory's executes, ended on the exec-dir thread while the freeing thread waits.
struct ForgetWait {
    const Directory* directory;
    CondBlock cb;
    bool done = false;
    bool waited = true;  // false: nobody waits, the op frees it
};

void forgetDone(ForgetWait* w) {
    if (!w->waited) {
        delete w;
        return;
    }
    w->cb.lock();
    w->done = true;
    w->cb.broadcast();
    w->cb.unlock();
}

class ExecOpTarget : public AsyncOpTarget {
public:
    void* execute(DeferredOp* op) override;
};

void runById(long long id) {
    ExecHelper* h = ExecHelper::findById(id);
    if (h) h->run();
}

void freeUpdate(ResultUpdate* u) {
    delete u->update;
    if (u->result) FutureResult::destroy(u->result);
    if (u->held) linkhold::give(u->link, u->held);
    delete u;
}

void processUpdate(ResultUpdate* u) {
    if (u->link != 0) {
        // Result ids count from 1 for the whole process: a reply settles only an execute that went
        // out on the link it came on.
        ExecHelper* sent = ExecHelper::findById(u->id);
        if (!sent || sent->retired || sent->step != ExecHelper::STEP_SENT || sent->link != u->link) {
            if (_spi_debug)
                log(0, "exechelper: a reply for %lld on a link it was not sent on dropped", u->id);
            freeUpdate(u);
            return;
        }
    }
    FutureResult* r = FutureResult::lockById(u->id);
    if (r) {
        r->addLock();
        r->release();
        if (u->kind == 3) {
            r->update(u->update);
            u->update = nullptr;
        } else if (u->kind == 2) {
            if (_spi_debug) log(0, "Assigning to type of id = %lld", u->id);
            r->assignFrom(u->result);
        } else if (u->kind == 1) {
            r->completeWithError(u->code);
        }
        r->removeLock();
    }
    ExecHelper* h = ExecHelper::findById(u->id);
    if (u->kind == 1 && u->code == 43 && h && h->link) {
        std::vector<long long> others;
        for (ExecHelper* x = ExecHelper::_execList; x; x = x->next)
            if (x != h && x->link == h->link) others.push_back(x->id);
        for (long long oid : others) {
            ExecHelper* x = ExecHelper::findById(oid);
            if (!x) continue;
            if (_spi_debug) log(0, "exechelper: failing transaction %lld due to MUST_RESTART from same connection", oid);
            x->setFutureResultError(43);
        }
    }
    if ((u->kind == 1 || u->kind == 2) && h) h->retire();
    freeUpdate(u);
}

void* ExecOpTarget::execute(DeferredOp* op) {
    ExecOp which = (ExecOp)(long)op->args[2];
    switch (which) {
        case OP_EXECUTE_NEW: {
            ExecHelper* h = static_cast<ExecHelper*>(op->args[0]);
            h->next = ExecHelper::_execList;
            ExecHelper::_execList = h;
            if (ExecDirThread* t = _execDirThread.load()) t->updatedExecList();
            h->run();
            break;
        }
        case OP_EXECUTE:
            runById(*static_cast<long long*>(op->args[0]));
            break;
        case OP_RESULT_UPDATE:
            processUpdate(static_cast<ResultUpdate*>(op->args[0]));
            op->args[0] = nullptr;
            return nullptr;
        case OP_ASYNC_RESOLVE:
            ExecHelper::notifyAsyncResolveComplete(*static_cast<long long*>(op->args[0]));
            break;
        case OP_RESTART_EXEC:
            Directory::retryListeners();
            ExecHelper::notifyRestart(static_cast<const char*>(op->args[0]),
                                      static_cast<const LinkUp*>(op->args[1]));
            break;
        case OP_SET_TIMEOUT:
            ExecHelper::notifyTimeout(*static_cast<long long*>(op->args[0]), *static_cast<int*>(op->args[1]));
            break;
        case OP_ATTACH:
            DirectorySPI::completeAttach(static_cast<DirectorySPI::DirListenerEntry*>(op->args[0]));
            op->args[0] = nullptr;
            return nullptr;
        case OP_FREE_FR:
            FutureResult::destroy(static_cast<FutureResult*>(op->args[0]));
            op->args[0] = nullptr;
            return nullptr;
        case OP_FORGET_DIRECTORY: {
            ForgetWait* w = static_cast<ForgetWait*>(op->args[0]);
            ExecHelper::forgetDirectory(w->directory);
            forgetDone(w);
            op->args[0] = nullptr;
            return nullptr;
        }
        default:
            break;
    }
    freeOpData(which, op);
    return nullptr;
}

// Frees what an op carries when it did not take it (also for ops that never ran).
void freeOpData(ExecOp which, DeferredOp* op) {
    switch (which) {
        case OP_EXECUTE_NEW:
            break;
        case OP_RESULT_UPDATE:
            if (op->args[0]) freeUpdate(static_cast<ResultUpdate*>(op->args[0]));
            break;
        case OP_ATTACH:
            if (op->args[0]) DirectorySPI::freeEntry(static_cast<DirectorySPI::DirListenerEntry*>(op->args[0]));
            break;
        case OP_FREE_FR:
            if (op->args[0]) delete static_cast<FutureResult*>(op->args[0]);
            break;
        case OP_FORGET_DIRECTORY:
            // Never ran: the thread stopped, and its stop ended every execute.
            if (op->args[0]) forgetDone(static_cast<ForgetWait*>(op->args[0]));
            break;
        default:
            free(op->args[0]);
            free(op->args[1]);
            break;
    }
    op->args[0] = op->args[1] = nullptr;
}

}  // namespace

bool onExecDirThread() {
    ExecDirThread* t = _execDirThread;
    return t && t->isSameThread();
}

bool postExecOp(ExecOp which, void* a0, void* a1) {
    CriticalSection cs(execThreadLock);
    if (!opTarget) return false;
    opTarget->doExecute(new DeferredOp(a0, a1, (void*)(long)which));
    return true;
}

bool execDeleteLater(void* p, void (*fn)(void*)) {
    CriticalSection cs(execThreadLock);
    if (!_execDirThread) return false;
    _execDirThread.load()->deleteLater(p, fn);
    return true;
}

bool Directory::postAttach(DirectorySPI::DirListenerEntry* e) { return postExecOp(OP_ATTACH, e); }

// ---------------------------------------------------------------- ExecDirThread

ExecDirThread::ExecDirThread(bool srv)
    : timer(nullptr), timerSet(false), server(srv), stopRequested(false), tid((pthread_t)0) {
    _deleteOnExit = false;
}

ExecDirThread::~ExecDirThread() {}

bool ExecDirThread::isSameThread() const {
    pthread_t t = tid.load();
    return t != (pthread_t)0 && pthread_equal(t, pthread_self());
}

int ExecDirThread::tickMs() const {
    int ms = (int)(kTickMs * _execTimeFactor);
    return ms < 1 ? 1 : ms;
}

void ExecDirThread::stop() {
    if (!server) stopRequested = true;
}

void ExecDirThread::updatedExecList() {
    if (ExecHelper::_execList && !timerSet) {
        timer->set(tickMs());
        timerSet = true;
    }
}

void ExecDirThread::handleEvent(Event*) {
    if (_spi_debug)
        log(0, "timer: FutureResults: %d, ExecHelpers: %d", FutureResult::_futureResults.load(),
            ExecHelper::_execHelpers.load());
    time_t now = time(nullptr);
    for (ExecHelper* h = ExecHelper::_execList; h; h = h->next) {
        if (h->runNow || now > h->deadline || h->hasResolverTimeout()) {
            long long* id = (long long*)malloc(sizeof(long long));
            *id = h->id;
            if (!postExecOp(OP_ASYNC_RESOLVE, id)) free(id);
        }
    }
    if (ExecHelper::_execList) {
        if (_spi_debug) log(0, "ExecList is not empty.  Resetting timer");
        timer->set(tickMs());
    } else {
        timerSet = false;
        if (_spi_debug) log(0, "ExecList is empty.  NOT resetting timer");
    }
}

void ExecDirThread::run() {
    tid = pthread_self();
    // A look-up another thread waits for is this thread's work: a stop it waits on sees the wait.
    callwaits::Inside working(callwaits::EXEC_THREAD, nullptr);
    AsyncOpTarget* made = new ExecOpTarget();
    timer = new TimerEvent(this);
    {
        CriticalSection cs(execThreadLock);
        opTarget = made;
    }
    ThreadContext::get()->addPerf("exec-dir");
    setInitialized();
    int timeout = server ? execDirThreadMemCleanup : 2500;
    while (!stopRequested) {
        // Run in short slices so that a stop request is seen promptly; the timer keeps its own period.
        Reactor::run(timeout < 200 ? timeout : 200);
        processLaterList();
    }
    {
        CriticalSection cs(execThreadLock);
        opTarget = nullptr;
    }
    // What was queued before the stop still runs; later posts are refused.
    made->processQueue();
    // Executes still pending end now: their directory is gone.
    for (ExecHelper* h = ExecHelper::_execList; h; h = h->next) h->dropLookup();
    while (ExecHelper::_execList) {
        ExecHelper* h = ExecHelper::_execList;
        h->setFutureResultError(11);
        if (ExecHelper::_execList == h) h->removeList();
    }
    processLaterList();
    delete made;
    delete timer;
    timer = nullptr;
    processLaterList();
}

void startExecDirThread(bool server) {
    ExecDirThread* t = nullptr;
    {
        CriticalSection cs(execThreadLock);
        if (_execDirThread) return;
        t = new ExecDirThread(server);
        _execDirThread = t;
    }
    t->start();
}

void stopExecDirThread() {
    ExecDirThread* t;
    {
        CriticalSection cs(execThreadLock);
        t = _execDirThread;
        if (!t || t->server) return;
        // A callback disposing the last directory while the thread waits, in a stop, for this one:
        // the thread stays, idle, for the next directory (or the next last dispose) to use.
        if (!callwaits::beginWait(callwaits::EXEC_THREAD, nullptr)) {
            log(0, "The exec-dir thread waits for this thread: it is left running");
            return;
        }
        t->stop();
    }
    t->join();
    callwaits::endWait();
    {
        CriticalSection cs(execThreadLock);
        _execDirThread = nullptr;
    }
    // Deferred deletions queued after the loop ended run here.
    delete t;
}

// ---------------------------------------------------------------- ExecHelper

void execHelperDeleteFn(void* p) { delete static_cast<ExecHelper*>(p); }

namespace {

using Copies = std::unordered_map<const Translatable*, Translatable*>;

// v's own copy: every map and array it reaches copied anew, so that what the caller keeps may be
// written (by the caller, or by another script sharing it) while the exec thread and the provider
// read and keep the copy. Rings and shared parts stay rings and shared, through copies. Any other
// object is shared as it was. Made on the caller's thread, under zem's lock when a script calls.
Any* ownCopy(const Any* v, Copies& copies);

Translatable* copyHolder(const Translatable* t, Copies& copies) {
    auto known = copies.find(t);
    if (known != copies.end()) return known->second;
    if (typeid(*t) == typeid(Attributes)) {
        const Attributes* from = static_cast<const Attributes*>(t);
        Attributes* to = new Attributes();
        copies[t] = to;
        // Entries go in at the head: the oldest first keeps the order.
        std::vector<const Attributes::AttrList*> entries;
        for (const Attributes::AttrList* e = from->getHead(); e; e = e->next) entries.push_back(e);
        for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
            const Any* value = (*e)->getValue();
            to->addAttribute((*e)->name, value ? ownCopy(value, copies) : nullptr, (*e)->displayHint);
        }
        return to;
    }
    if (typeid(*t) == typeid(Any)) {
        // A value in a box of its own, which a script's assignment writes in place.
        Any* to = new Any();
        copies[t] = to;
        std::unique_ptr<Any> inner(ownCopy(static_cast<const Any*>(t), copies));
        to->takeFrom(*inner);
        return to;
    }
    if (typeid(*t) == typeid(AnyArray)) {
        const AnyArray* from = static_cast<const AnyArray*>(t);
        AnyArray* to = new AnyArray();
        copies[t] = to;
        for (int i = 0; i < from->size(); i++) {
            const Any* item = from->get(i);
            to->append(item ? ownCopy(item, copies) : new Any());
        }
        return to;
    }
    return nullptr;
}

Any* ownCopy(const Any* v, Copies& copies) {
    Translatable* t = v->isOpaque() || v->getType() != ANY_OBJREF ? nullptr : v->getRefTarget();
    Translatable* copy = t ? copyHolder(t, copies) : nullptr;
    return copy ? Any::newReference(copy) : new Any(*v);
}

}  // namespace

ExecHelper::ExecHelper(FutureResult* r, ResolveContext* c, const DirName* n, const char* op, Any** a)
    : step(STEP_RESOLVE),
      deadline(0),
      name(n ? new DirName(*n) : new DirName()),
      id(r->id),
      lookupFuture(nullptr),
      args(nullptr),
      operation(strdup(op ? op : "")),
      runNow(false),
      ctx(c),
      next(nullptr),
      arh(new AsyncResolveHelper(r->id)),
      assetLookupOutstanding(false),
      link(0),
      localFuture(nullptr),
      retired(false),
      lookupListener(nullptr) {
    _execHelpers++;
    gettimeofday(&startTime, nullptr);
    r->latch.lock();
    r->deadline = time(nullptr) + r->timeout;
    deadline = r->deadline;
    r->latch.unlock();
    if (_spi_debug) {
        char* t = name->toString(nullptr);
        log(0, "execute: id: %lld, %s, timeout: %d", id, t ? t : "", r->timeout);
        free(t);
    }
    int count = 0;
    while (a && a[count]) count++;
    args = (Any**)calloc((size_t)count + 1, sizeof(Any*));
    // The exec thread and whatever provider serves the call read the arguments, and may keep them:
    // they get their own, and the caller's maps are never read off its thread.
    // The copies are made as no run's: never tracked, so no collection runs while they are half
    // made and held by no count.
    Copies copies;
    int runs = suspendScriptRuns();
    for (int i = 0; i < count; i++) {
        args[i] = ownCopy(a[i], copies);
        handOut(args[i]);
    }
    resumeScriptRuns(runs);
}

ExecHelper::~ExecHelper() {
    _execHelpers--;
    arh->clear();
    delete arh;
    delete name;
    free(operation);
    delete ctx;
    for (int i = 0; args && args[i]; i++) delete args[i];
    free(args);
}

ExecHelper* ExecHelper::findById(long long id) {
    for (ExecHelper* h = _execList; h; h = h->next)
        if (h->id == id) return h;
    return nullptr;
}

void ExecHelper::dropLookup() {
    if (!assetLookupOutstanding || !lookupFuture) return;
    lookupFuture->listener = nullptr;
    if (lookupListener && lookupListener != this) delete static_cast<OpenListenerHelper*>(lookupListener);
    FutureResult::destroy(lookupFuture);
    lookupFuture = nullptr;
    lookupListener = nullptr;
    assetLookupOutstanding = false;
}

bool ExecHelper::hasResolverTimeout() const { return arh->pending && time(nullptr) > arh->deadline; }

void ExecHelper::removeList() {
    linkhold::executeGone(id);
    for (ExecHelper** pp = &_execList; *pp; pp = &(*pp)->next) {
        if (*pp == this) {
            *pp = next;
            break;
        }
    }
    arh->clear();
}

void ExecHelper::retire() {
    if (retired) return;
    retired = true;
    removeList();
    if (localFuture) {
        LocalResult* l = static_cast<LocalResult*>(localFuture);
        if (l->take()) FutureResult::destroy(l);
        localFuture = nullptr;
    }
    if (!execDeleteLater(this, execHelperDeleteFn)) delete this;
}

void ExecHelper::setFutureResultError(int code) {
    FutureResult* r = FutureResult::lockById(id);
    if (r) {
        r->addLock();
        r->release();
        r->completeWithError(code);
        r->removeLock();
    }
    retire();
}

void ExecHelper::assignFinalResult(FutureResult* src) {
    FutureResult* r = FutureResult::lockById(id);
    if (r) {
        r->addLock();
        r->release();
        r->assignFrom(src);
        r->removeLock();
    }
    retire();
}

void ExecHelper::notifyRestart(const char* key, const LinkUp* up) {
    if (!key || !up) return;
    std::vector<long long> lost, waiting;
    for (ExecHelper* h = _execList; h; h = h->next) {
        const char* k = h->ctx->current ? h->ctx->current->domainId : nullptr;
        if (!k || strcmp(k, key) != 0) continue;
        if (h->step == STEP_SENT) {
            // A request that went out on a link of this provider that is gone now may or may not
            // have run: sending it again could run it twice. One sent by another provider under the
            // same key (another directory's "//temp:" link to that host) or on this very link waits
            // on. The helper holds its provider, so the same address is the same provider.
            if (h->link && h->link != up->link && h->ctx->spi == up->spi) lost.push_back(h->id);
        } else {
            h->runNow = true;
            waiting.push_back(h->id);
        }
    }
    for (long long id : lost) {
        ExecHelper* h = findById(id);
        if (h) h->setFutureResultError(11);
    }
    // The link is up: what waited for it goes out now, not at the next tick. One that finds the link
    // gone again is left to the tick, as before.
    for (long long id : waiting) {
        runById(id);
        ExecHelper* h = findById(id);
        if (h && h->waitsForLink()) h->runNow = true;
    }
}

void ExecHelper::forgetDirectory(const Directory* d) {
    std::vector<long long> gone;
    for (ExecHelper* h = _execList; h; h = h->next)
        if (h->ctx && h->ctx->directory == d) gone.push_back(h->id);
    for (long long id : gone) {
        ExecHelper* h = findById(id);
        if (!h) continue;
        h->dropLookup();
        h->setFutureResultError(11);
    }
}

void ExecHelper::forgetDirectoryEverywhere(const Directory* d, bool mayWait) {
    if (onExecDirThread()) {
        forgetDirectory(d);
        return;
    }
    ForgetWait* w = new ForgetWait();
    w->directory = d;
    // The exec-dir thread may be in a call that waits for this thread: then it is not waited for.
    w->waited = mayWait && callwaits::beginWait(callwaits::EXEC_THREAD, nullptr);
    if (!w->waited) {
        if (!postExecOp(OP_FORGET_DIRECTORY, w)) delete w;
        return;
    }
    if (postExecOp(OP_FORGET_DIRECTORY, w)) {
        w->cb.lock();
        while (!w->done) w->cb.wait(1000);
        w->cb.unlock();
    }
    callwaits::endWait();
    delete w;
}

bool ExecHelper::waitsForLink() const {
    return step == STEP_SEND || (step == STEP_RESOLVE && !arh->pending && !assetLookupOutstanding);
}

void ExecHelper::notifyTimeout(long long id, int seconds) {
    for (ExecHelper* h = _execList; h; h = h->next)
        if (h->id == id) h->deadline = time(nullptr) + seconds;
}

void ExecHelper::notifyAsyncResolveComplete(long long id) {
    if (_spi_debug) log(0, "notify async resolve complete: %lld", id);
    runById(id);
}

void ExecHelper::onComplete(FutureResult* lookup) {
    // The look-up completes on the exec-dir thread; the helper runs again from its queue so that
    // it never runs inside another result's completion.
    assetLookupOutstanding = false;
    if (lookup->failed) {
        log(0, "asset lookup failed: %d", lookup->errorCode);
        lookupFailed = true;
    } else {
        log(0, "asset lookup succeeded: %d", lookup->errorCode);
    }
    lookup->listener = nullptr;
    lookupFuture = nullptr;
    lookupListener = nullptr;
    long long* idp = (long long*)malloc(sizeof(long long));
    *idp = id;
    if (!postExecOp(OP_EXECUTE, idp)) free(idp);
    if (!postExecOp(OP_FREE_FR, lookup)) FutureResult::destroy(lookup);
}

void ExecHelper::run() {
    if (!onExecDirThread()) {
        log(0, "Exec operation run() called from non-exec-dir thread");
        _qibrane_assert("_execDirThread->isSameThread()", "dir", __LINE__);
        return;
    }
    struct timeval t0, t1;
    gettimeofday(&t0, nullptr);
    startTime = t0;
    dorun();
    gettimeofday(&t1, nullptr);
    long ms = (t1.tv_sec - t0.tv_sec) * 1000L + (t1.tv_usec - t0.tv_usec) / 1000L;
    if (ms > 2000) log(0, "ExecDir::run(): %ld", ms);
}

void ExecHelper::dorun() {
    if (retired) return;
    runNow = false;
    time_t now = time(nullptr);
    if (_spi_debug)
        log(0, "execute: id: %lld run(), timeout-in = %d, assetLookupOutstanding: %d", id, (int)(deadline - now),
            assetLookupOutstanding);
    if (lookupFailed) {
        setFutureResultError(30);
        return;
    }
    if (now > deadline || (step == STEP_RESOLVE && hasResolverTimeout())) {
        if (assetLookupOutstanding) {
            if (_spi_debug)
                log(0, "execute: id: %lld, call has timed but an outstanding asset lookup prevents timeout", id);
            return;
        }
        if (_spi_debug) log(0, "execute: id: %lld, call has timed out", id);
        setFutureResultError(13);
        return;
    }
    if (step == STEP_RESOLVE) {
        if (_spi_debug) log(0, "execute: id: %lld, at step 0, calling resolve", id);
        FutureResult* lookup = nullptr;
        int r = ctx->directory->resolveToObject(ctx, &lookup, this, arh);
        if (r == 0) {
            if (_spi_debug) log(0, "execute: id: %lld resolve OK", id);
            step = STEP_SEND;
        } else if (r == 11) {
            if (_spi_debug) log(0, "execute: id: %lld try later -- not connected", id);
            return;
        } else if (r == 31) {
            if (_spi_debug) log(0, "execute: id: %lld try later -- waiting on resolver", id);
            return;
        } else if (r == 62) {
            assetLookupOutstanding = true;
            lookupFuture = lookup;
            lookupListener = lookup ? lookup->listener : nullptr;
            if (_spi_debug) log(0, "execute: id: %lld try later -- waiting on asset lookup", id);
            return;
        } else {
            if (_spi_debug) log(0, "execute: id: %lld resolve failed, %d", id, r);
            setFutureResultError(r);
            return;
        }
    }
    if (step != STEP_SEND) return;
    if (_spi_debug) log(0, "execute: id: %lld step = 1, sending execute request...", id);
    DirectorySPI* spi = ctx->spi;
    if (!spi) {
        setFutureResultError(9);
        return;
    }
    if (spi->isNetworkSPI()) {
        int r = static_cast<NetworkProvider*>(spi)->asyncExecute(ctx->principal, ctx->current, operation,
                                                                 args, id, &link);
        if (r == 0) {
            step = STEP_SENT;
            if (_spi_debug) log(0, "execute: id: %lld send ok", id);
        } else if (r == 11) {
            if (_spi_debug) log(0, "execute: id: %lld send must try later", id);
        } else {
            setFutureResultError(r);
        }
        return;
    }
    LocalResult* local = new LocalResult(id);
    int r = spi->execute(ctx->principal, ctx->current, operation, args, local);
    if (r != 0) {
        if (local->take()) FutureResult::destroy(local);
        setFutureResultError(r);
        return;
    }
    step = STEP_SENT;
    local->latch.lock();
    bool done = local->complete;
    local->latch.unlock();
    if (done && local->take()) {
        assignFinalResult(local);
        FutureResult::destroy(local);
    } else if (!done) {
        log(0, "execute: id: %lld local future result did not complete", id);
        localFuture = local;
    }
    // Otherwise the provider's completion already handed the result to this thread.
    if (_spi_debug) log(0, "execute: id: %lld send ok", id);
}

// ---------------------------------------------------------------- Directory entry points

FutureResult* Directory::execute(const DirName* name, FutureResultListener* listener, const char* operation,
                                 Any** args) {
    const char* op = operation ? operation : "";
    if (onExecDirThread() && strcmp(op, "getAsset") != 0 && strcmp(op, "getEndpointData") != 0) {
        log(0, "Directory::execute called from exec-dir thread!");
        _qibrane_assert("!execDirThread->isSameThread()", "dir", 1821);
    }
    ResolveContext* ctx = new ResolveContext(this, name, findPrincipal());
    FutureResult* result = new FutureResult(listener);
    if (_spi_debug) {
        char* t = name ? const_cast<DirName*>(name)->toString(nullptr) : nullptr;
        log(0, "DIRECTORY::EXECUTE on %s, operation: %s, future result id will be %lld, listener = %p", t ? t : "", op,
            result->id, (void*)listener);
        free(t);
    }
    if (strcmp(op, "__force_reset") == 0) {
        resetDomain(ctx, nullptr, nullptr);
        delete ctx;
        result->value = new Any(0);
        result->makeComplete();
        return result;
    }
    ExecHelper* h = new ExecHelper(result, ctx, name, op, args);
    if (!postExecOp(OP_EXECUTE_NEW, h)) {
        delete h;
        result->completeWithError(11);
    }
    return result;
}

namespace {

void postUpdate(ResultUpdate* u) {
    if (postExecOp(OP_RESULT_UPDATE, u)) return;
    freeUpdate(u);
}

}  // namespace

void Directory::executeComplete(long long id, int code, unsigned long long link, long long held) {
    postUpdate(new ResultUpdate{1, id, code, nullptr, nullptr, link, held});
}

void Directory::executeComplete(long long id, FutureResult* result, unsigned long long link, long long held) {
    postUpdate(new ResultUpdate{2, id, 0, nullptr, result, link, held});
}

void Directory::executeUpdated(long long id, ExecuteUpdate* u, unsigned long long link, long long held) {
    postUpdate(new ResultUpdate{3, id, 0, u, nullptr, link, held});
}

// ---------------------------------------------------------------- what links hold

namespace {

// What one link has counted, and its connection held while it does (what waits to go out on the
// link is read from it). A link dropped for the total stays listed (nothing more of it is counted)
// until its loss is heard.
struct LinkHeld {
    long long bytes = 0;
    Connection* connection = nullptr;
    bool dropped = false;
    bool gone = false;
};

struct LinkHolds {
    std::mutex lock;
    std::unordered_map<unsigned long long, LinkHeld> queued;
    long long total = 0;
    std::unordered_map<long long, unsigned long long> sent;  // execute id -> its link
};

// Never destroyed: the coms thread may use it while the process exits.
LinkHolds& holds() {
    static LinkHolds* h = new LinkHolds();
    return *h;
}

std::atomic<long long> maxQueuedBytes{linkhold::kDefaultMaxQueued};
std::atomic<long long> maxTotalBytes{linkhold::kDefaultMaxTotal};

using HeldMap = std::unordered_map<unsigned long long, LinkHeld>;

// What waits to go out on a listed link that still counts.
long long unsentOf(const LinkHeld& e) {
    return e.connection && !e.dropped && !e.gone ? e.connection->unsentBytes() : 0;
}

// With the lock held: what all links hold, their unsent bytes with it.
long long heldTotal(LinkHolds& h) {
    long long t = h.total;
    for (const auto& x : h.queued) t += unsentOf(x.second);
    return t;
}

// With the lock held: what all links hold less what those marked dropped still hold (being freed,
// it goes without another link shed for it).
long long keptTotal(LinkHolds& h) {
    long long t = heldTotal(h);
    for (const auto& x : h.queued)
        if (x.second.dropped) t -= x.second.bytes;
    return t;
}

// With the lock held: a link that holds nothing any more is no longer listed; its connection is
// returned, to let go outside the lock. A dropped one stays listed (its mark) until it is gone.
Connection* unlisted(LinkHolds& h, HeldMap::iterator it) {
    if (it->second.bytes > 0 || unsentOf(it->second) > 0 || (it->second.dropped && !it->second.gone))
        return nullptr;
    Connection* c = it->second.connection;
    h.queued.erase(it);
    return c;
}

// With the lock held: what link gave back; its connection (to let go outside the lock) once it
// holds nothing.
Connection* givenBack(LinkHolds& h, unsigned long long link, long long bytes) {
    auto it = h.queued.find(link);
    if (it == h.queued.end()) return nullptr;
    if (bytes > it->second.bytes) bytes = it->second.bytes;
    it->second.bytes -= bytes;
    h.total -= bytes;
    return unlisted(h, it);
}

// With the lock held: whether more bytes fit for the link at it (end: not listed yet), within its
// share and the total, its unsent bytes counted as unsent (-1: as they are now). When they would
// pass the total, the biggest holder of those not yet dropped (the taker only when it is that
// holder) is marked dropped and handed out in *victim (what a dropped link still holds is being
// freed: it no longer counts here); without a victim to hand out, the total is not checked.
bool fits(LinkHolds& h, HeldMap::iterator it, long long more, long long unsent, linkhold::Victim* victim) {
    bool listed = it != h.queued.end();
    if (listed && it->second.dropped) return false;
    long long now = listed ? unsentOf(it->second) : 0;
    if (unsent < 0) unsent = now;
    long long q = (listed ? it->second.bytes : 0) + unsent;
    if (more + unsent - now <= 0) return true;
    if (q + more > maxQueuedBytes.load()) return false;
    if (!victim || keptTotal(h) - now + unsent + more <= linkhold::maxTotal()) return true;
    auto big = h.queued.end();
    long long most = 0;
    for (auto x = h.queued.begin(); x != h.queued.end(); ++x) {
        if (x->second.dropped) continue;
        long long held = x->second.bytes + unsentOf(x->second);
        if (big == h.queued.end() || held > most || (held == most && x->first < big->first)) {
            big = x;
            most = held;
        }
    }
    if (big == h.queued.end()) return false;
    // The taker itself when it holds the most: what it has queued goes too, or it would keep the
    // total full for the links that stay.
    big->second.dropped = true;
    victim->link = big->first;
    victim->connection = big->second.connection;
    big->second.connection = nullptr;
    return false;
}

// With the lock held: the link's entry, made (its connection held by a use count) when missing.
HeldMap::iterator listedLink(LinkHolds& h, unsigned long long link, Connection* c) {
    auto it = h.queued.find(link);
    if (it != h.queued.end()) return it;
    it = h.queued.emplace(link, LinkHeld()).first;
    if (c) {
        c->addLock();
        it->second.connection = c;
    }
    return it;
}

bool heldBy(const DeferredOp* op, void* link) {
    if ((ExecOp)(long)op->args[2] != OP_RESULT_UPDATE || !op->args[0]) return false;
    const ResultUpdate* u = static_cast<const ResultUpdate*>(op->args[0]);
    return u->held && u->link == *static_cast<unsigned long long*>(link);
}

}  // namespace

namespace linkhold {

void setMaxQueued(long long bytes) { maxQueuedBytes = bytes > 0 ? bytes : kDefaultMaxQueued; }

long long maxQueued() { return maxQueuedBytes.load(); }

void setMaxTotal(long long bytes) { maxTotalBytes = bytes > 0 ? bytes : kDefaultMaxTotal; }

long long maxTotal() { return std::max(maxTotalBytes.load(), maxQueuedBytes.load()); }

// A decoded message takes more than its wire bytes (objects, copies), and an empty one still a queue
// entry and a record.
long long costOf(long long wireBytes) { return 2 * wireBytes + 256; }

bool take(unsigned long long link, long long bytes, Connection* c, Victim* victim) {
    LinkHolds& h = holds();
    std::lock_guard<std::mutex> g(h.lock);
    auto it = h.queued.find(link);
    if (!fits(h, it, bytes, -1, victim)) return false;
    it = listedLink(h, link, c);
    it->second.bytes += bytes;
    h.total += bytes;
    return true;
}

bool sending(unsigned long long link, long long unsent, Connection* c, Victim* victim, bool* pastTotal) {
    LinkHolds& h = holds();
    std::lock_guard<std::mutex> g(h.lock);
    auto it = h.queued.find(link);
    if (pastTotal) *pastTotal = false;
    if (!fits(h, it, 0, unsent, victim)) return false;
    if (!victim) {
        long long now = it != h.queued.end() ? unsentOf(it->second) : 0;
        if (unsent > now && heldTotal(h) - now + unsent > linkhold::maxTotal()) {
            if (pastTotal) *pastTotal = true;
            return false;
        }
    }
    // Listed while it has bytes to send, so that they count towards the total and it can be shed.
    if (unsent > 0 && c) listedLink(h, link, c);
    return true;
}

void give(unsigned long long link, long long bytes) {
    LinkHolds& h = holds();
    Connection* c;
    {
        std::lock_guard<std::mutex> g(h.lock);
        c = givenBack(h, link, bytes);
    }
    // Outside the lock: the last use count posts the connection's end.
    if (c) c->removeLock();
}

long long queuedTotal() {
    LinkHolds& h = holds();
    std::lock_guard<std::mutex> g(h.lock);
    return heldTotal(h);
}

void dropQueued(unsigned long long link) {
    std::vector<DeferredOp*> out;
    {
        CriticalSection cs(execThreadLock);
        if (opTarget) out = opTarget->takeOut(heldBy, &link);
    }
    for (DeferredOp* op : out) {
        freeOpData(OP_RESULT_UPDATE, op);
        delete op;
    }
}

void linkGone(unsigned long long link) {
    LinkHolds& h = holds();
    Connection* c = nullptr;
    {
        std::lock_guard<std::mutex> g(h.lock);
        auto it = h.queued.find(link);
        if (it == h.queued.end()) return;
        it->second.gone = true;
        c = unlisted(h, it);
    }
    if (c) c->removeLock();
}

long long queued(unsigned long long link) {
    LinkHolds& h = holds();
    std::lock_guard<std::mutex> g(h.lock);
    auto it = h.queued.find(link);
    return it == h.queued.end() ? 0 : it->second.bytes;
}

void executeSent(long long id, unsigned long long link) {
    LinkHolds& h = holds();
    std::lock_guard<std::mutex> g(h.lock);
    h.sent[id] = link;
}

void executeGone(long long id) {
    LinkHolds& h = holds();
    std::lock_guard<std::mutex> g(h.lock);
    h.sent.erase(id);
}

bool executeAwaits(long long id, unsigned long long link) {
    LinkHolds& h = holds();
    std::lock_guard<std::mutex> g(h.lock);
    auto it = h.sent.find(id);
    return it != h.sent.end() && it->second == link;
}

std::vector<long long> executesOn(unsigned long long link) {
    LinkHolds& h = holds();
    std::lock_guard<std::mutex> g(h.lock);
    std::vector<long long> ids;
    for (const auto& e : h.sent)
        if (e.second == link) ids.push_back(e.first);
    return ids;
}

}  // namespace linkhold
