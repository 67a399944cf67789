#include "runtime/thr.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "runtime/coms.h"
#include "runtime/hooks.h"
#include "runtime/log.h"
#include "runtime/qibrane_os.h"

pthread_t _sigThread;

DaemonThread::SigEntry* DaemonThread::_sigList = NULL;
ChildListener* DaemonThread::_childListener = NULL;
bool DaemonThread::_server = false;

namespace {

pthread_once_t daemonVarOnce = PTHREAD_ONCE_INIT;
pthread_key_t _daemonVar;
std::atomic<bool> daemonVarMade(false);

void makeDaemonVar() {
    pthread_key_create(&_daemonVar, NULL);
    daemonVarMade.store(true);
}

void ensureDaemonVar() { pthread_once(&daemonVarOnce, makeDaemonVar); }

// The signals the signal thread takes: SIGCHLD, SIGTERM and every attached one up to 32.
void handledSignals(sigset_t* set) {
    sigemptyset(set);
    sigaddset(set, SIGCHLD);
    sigaddset(set, SIGTERM);
    for (DaemonThread::SigEntry* e = DaemonThread::_sigList; e != NULL; e = e->next)
        if (e->sig >= 1 && e->sig <= 32) sigaddset(set, e->sig);
}

// Installed for the handled signals: it only runs when one reaches a thread that did not block it.
void exitHandler(int) {
    if (pthread_equal(pthread_self(), _sigThread)) return;
    QIB_STAT_INC(_stat_sig_wrong_thread);
    static const char text[] = "INCORRECT THREAD\n";
    ssize_t rv = write(1, text, sizeof text - 1);
    (void)rv;
}

void termHandler(int) {}

void reapChildren() {
    QIB_STAT_INC(_stat_sigchld);
    for (;;) {
        int status = 0;
        struct rusage usage;
        memset(&usage, 0, sizeof usage);
        pid_t pid = wait3(&status, WNOHANG, &usage);
        if (pid <= 0) return;
        QIB_STAT_INC(_stat_children_reaped);
        if (DaemonThread::_childListener)
            DaemonThread::_childListener->handleProcessExit(pid, status, &usage);
        removePerfPid(pid);
    }
}

}  // namespace

// ---- DaemonThread

DaemonThread::DaemonThread()
    : _deleteOnExit(true),
      _jniEnv(NULL),
      _thread(),
      _created(false),
      _pthreadDetached(false),
      _joined(false),
      _initialized(false),
      _detached(false),
      _finished(false),
      _startCalled(false),
      _started(false),
      _abandoned(false),
      _helperDone(false),
      _later(NULL) {
    QIB_STAT_INC(_stat_dthreads_started);
}

DaemonThread::~DaemonThread() {
    runLaterList();
    _startLock.lock();
    // The thread may finish and delete itself while start is still in progress. An object that was
    // never started has nothing to wait for.
    if (_startCalled) {
        while (!_started) _startLock.wait(1000);
    }
    // Deleted by another thread before its start routine let go of the object: that routine must
    // neither touch it nor delete it again, so the destructor waits for it. While run has not even
    // returned the owner skipped the stop and join it owed, which is reported.
    if (_created && !_helperDone && !pthread_equal(pthread_self(), _thread)) {
        _abandoned = true;
        if (!_finished) {
            _startLock.unlock();
            _qibrane_assert("_finished", __FILE__, __LINE__);
            _startLock.lock();
        }
        while (!_helperDone) _startLock.wait(1000);
    }
    // Nobody can join once the object is gone: let the thread's resources go when it ends.
    if (_created && !_pthreadDetached && !_joined && !pthread_equal(pthread_self(), _thread)) {
        pthread_detach(_thread);
        _pthreadDetached = true;
    }
    _startLock.unlock();
    QIB_STAT_INC(_stat_dthreads_exited);
}

void DaemonThread::start() {
    ensureDaemonVar();
    _startLock.lock();
    _startCalled = true;
    int rc = pthread_create(&_thread, NULL, &DaemonThread::_threadHelperMain, this);
    if (rc != 0) {
        log(rc, "Error: pthread_create() fails");
        _started = true;
        _startLock.broadcast();
        _startLock.unlock();
        return;
    }
    _created = true;
    if (_detached && !_pthreadDetached) {
        pthread_detach(_thread);
        _pthreadDetached = true;
    }
    // A run that returns without setInitialized must not leave start waiting for ever.
    while (!_initialized && !_finished) _startLock.wait();
    _started = true;
    _startLock.broadcast();
    _startLock.unlock();
}

void* DaemonThread::_threadHelperMain(void* arg) {
    DaemonThread* t = (DaemonThread*)arg;
    pthread_setspecific(_daemonVar, t);
    t->run();
    t->_startLock.lock();
    t->_finished = true;
    t->_startLock.broadcast();
    bool abandoned = t->_abandoned;
    t->_startLock.unlock();
    if (!abandoned) t->onRunComplete();
    // The base object lives until _helperDone is set, so the end hook may still read it.
    if (qib_hook_thread_end) qib_hook_thread_end(t);
    // The last touch of the object, unless this thread deletes it itself.
    t->_startLock.lock();
    bool del = t->_deleteOnExit && !t->_abandoned;
    if (del) {
        if (!t->_pthreadDetached) {
            pthread_detach(pthread_self());
            t->_pthreadDetached = true;
        }
    } else {
        t->_helperDone = true;
        t->_startLock.broadcast();
    }
    t->_startLock.unlock();
    if (del) delete t;
    pthread_setspecific(_daemonVar, NULL);
    return NULL;
}

void DaemonThread::setInitialized() {
    _startLock.lock();
    _initialized = true;
    _startLock.broadcast();
    _startLock.unlock();
}

void DaemonThread::setDetached() {
    _startLock.lock();
    if (_detached) {
        _startLock.unlock();
        _qibrane_assert("!_detached", __FILE__, __LINE__);
        return;
    }
    _detached = true;
    if (_created && !_pthreadDetached && !_joined) {
        pthread_detach(_thread);
        _pthreadDetached = true;
    }
    _startLock.unlock();
}

void DaemonThread::join() {
    _startLock.lock();
    if (_detached) {
        bool finished = _finished;
        _startLock.unlock();
        if (!finished) _qibrane_assert("!_detached", __FILE__, __LINE__);
        return;
    }
    // A finished but unjoined thread is still joined, so that its resources go.
    if (!_created || _joined) {
        _startLock.unlock();
        return;
    }
    _joined = true;
    pthread_t t = _thread;
    _startLock.unlock();
    pthread_join(t, NULL);
}

DaemonThread* DaemonThread::getCurrentThread() {
    if (!daemonVarMade.load()) return NULL;
    return (DaemonThread*)pthread_getspecific(_daemonVar);
}

void DaemonThread::deleteLater(void* p, void (*fn)(void*)) {
    LaterEntry* e = new LaterEntry;
    e->fn = fn;
    e->p = p;
    CriticalSection g(_laterLock);
    e->next = _later;
    _later = e;
    QIB_STAT_INC(_stat_later_q_added);
}

void DaemonThread::processLaterList() { runLaterList(); }

// The list is taken out before the calls, so a delete function may itself defer more work.
void DaemonThread::runLaterList() {
    LaterEntry* list;
    {
        CriticalSection g(_laterLock);
        list = _later;
        _later = NULL;
    }
    while (list != NULL) {
        LaterEntry* next = list->next;
        list->fn(list->p);
        delete list;
        QIB_STAT_INC(_stat_later_q_removed);
        list = next;
    }
}

void DaemonThread::attachSignalHandler(int sig, EventHandler* h) {
    SigEntry* e = new SigEntry;
    e->sig = sig;
    e->handler = h;
    e->next = _sigList;
    _sigList = e;
}

void DaemonThread::attachMainThread(ChildListener* cl, bool server) {
    ensureDaemonVar();
    pthread_setspecific(_daemonVar, new MainDaemonThread());
    _childListener = cl;
    _server = server;
    sigset_t set;
    handledSignals(&set);
    pthread_sigmask(SIG_BLOCK, &set, NULL);
    int rc = pthread_create(&_sigThread, NULL, &DaemonThread::sigMain, NULL);
    if (rc != 0) log(rc, "Error: pthread_create() fails");
}

void* DaemonThread::sigMain(void*) {
    _sigThread = pthread_self();
    pthread_setspecific(_daemonVar, new MainDaemonThread());
    sigset_t set;
    handledSignals(&set);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = exitHandler;
    sa.sa_flags = SA_RESTART;
    for (SigEntry* e = _sigList; e != NULL; e = e->next)
        if (e->sig >= 1 && e->sig <= 32) sigaction(e->sig, &sa, NULL);
    sa.sa_flags = SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, NULL);
    sa.sa_handler = termHandler;
    sa.sa_flags = 0;
    sigaction(SIGTERM, &sa, NULL);

    for (;;) {
        if (_server) {
            // Polling mode: nothing is taken from the set, so SIGTERM stays blocked and pending.
            sleep(1);
            reapChildren();
            continue;
        }
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == SIGTERM) break;
        if (sig == SIGCHLD) {
            reapChildren();
            continue;
        }
        QIB_STAT_INC(_stat_sigother);
        for (SigEntry* e = _sigList; e != NULL; e = e->next)
            if (e->sig == sig && e->handler) e->handler->handleEvent(NULL);
    }
    log(0, "Received request to shutdown...");
    s_fireShutdownHandlers();
    // Other threads are still running: static destructors and exit-time library clean-up would
    // pull their objects away under them, so the process ends without them.
    fflush(NULL);
    _exit(0);
}

MainDaemonThread::MainDaemonThread() {
    _deleteOnExit = false;
    _started = true;
}

// ---- op targets

void* DeferredOp::execute(OpTarget* t) { return t->doExecute(this); }

OpTarget::OpTarget()
    : _head(NULL), _tail(NULL), _owner(ThreadContext::get()), _event(this), _stopped(false) {}

OpTarget::~OpTarget() {}

void OpTarget::handleEvent(Event*) { processQueue(); }

void OpTarget::append(Entry* e) {
    e->next = NULL;
    if (_tail)
        _tail->next = e;
    else
        _head = e;
    _tail = e;
}

OpTarget::Entry* OpTarget::takeFirst() {
    CriticalSection g(_queueLock);
    Entry* e = _head;
    if (e) {
        _head = e->next;
        if (_head == NULL) _tail = NULL;
    }
    return e;
}

void OpTarget::drained() {
    _event.advanceReadCount();
    QIB_STAT_INC(_stat_np_remove);
}

void* OpTarget::doExecute(DeferredOp* op) {
    if (ThreadContext::current() == _owner) {
        // Waiting here would wait for this very loop: report it and run the op in place.
        _qibrane_assert("ThreadContext::current() != _owner", __FILE__, __LINE__);
        return execute(op);
    }
    DelayedEvent2 latch;
    Entry e;
    e.op = op;
    e.latch = &latch;
    {
        CriticalSection g(_queueLock);
        if (_stopped) return refused(op);
        append(&e);
    }
    _event.advanceWriteCount();
    QIB_STAT_INC(_stat_np_add);
    latch.waitResult();
    return latch.value;
}

void OpTarget::processQueue() {
    for (Entry* e = takeFirst(); e != NULL; e = takeFirst()) {
        void* result = execute(e->op);
        // The entry lives on the caller's stack: once the latch is set it may be gone.
        e->latch->setValue(result);
    }
    drained();
}

void OpTarget::stop() {
    Entry* e;
    {
        CriticalSection g(_queueLock);
        _stopped = true;
        e = _head;
        _head = _tail = NULL;
    }
    while (e) {
        // The entry lives on the caller's stack: read next before the latch lets it go.
        Entry* next = e->next;
        e->latch->setValue(refused(e->op));
        e = next;
    }
}

AsyncOpTarget::~AsyncOpTarget() {
    for (Entry* e = takeFirst(); e != NULL; e = takeFirst()) {
        delete e->op;
        delete e;
    }
}

void* AsyncOpTarget::doExecute(DeferredOp* op) {
    Entry* e = new Entry;
    e->op = op;
    e->latch = NULL;
    {
        CriticalSection g(_queueLock);
        append(e);
    }
    // Outside the queue lock: the owner wakes at once and would otherwise wait for it to take the op.
    // A wake-up arriving after the op was taken only finds the queue empty.
    _event.advanceWriteCount();
    QIB_STAT_INC(_stat_np_add);
    return NULL;
}

void AsyncOpTarget::processQueue() {
    for (Entry* e = takeFirst(); e != NULL; e = takeFirst()) {
        execute(e->op);
        delete e->op;
        delete e;
    }
    drained();
}

std::vector<DeferredOp*> AsyncOpTarget::takeOut(bool (*pick)(const DeferredOp*, void*), void* arg) {
    std::vector<DeferredOp*> out;
    std::vector<Entry*> entries;
    {
        CriticalSection g(_queueLock);
        Entry* prev = NULL;
        for (Entry* e = _head; e != NULL;) {
            Entry* next = e->next;
            if (pick(e->op, arg)) {
                if (prev)
                    prev->next = next;
                else
                    _head = next;
                if (_tail == e) _tail = prev;
                entries.push_back(e);
            } else {
                prev = e;
            }
            e = next;
        }
    }
    // A wake-up counted for an op taken out only finds fewer ops.
    for (Entry* e : entries) {
        out.push_back(e->op);
        delete e;
    }
    return out;
}

// ---- ThreadPool

namespace {

// Set by runAgainAfter inside run on a worker; -1 when the op is done.
thread_local long long t_runAgainMs = -1;

}  // namespace

ThreadPool::ThreadPool(int n, int perName) : _queue(kMaxUnprovenWaiting, kMaxUnprovenWaitingPerAddress, perName) {
    if (_stat_thread_pool_threads) *_stat_thread_pool_threads = n;
    for (int i = 0; i < n; i++) {
        ThreadPoolThread* t = new ThreadPoolThread(this);
        t->start();
    }
}

// Caller holds _cond.
void ThreadPool::append(Node* n) {
    _queue.pushProven(n);
    QIB_STAT_INC(_stat_tp_queue_add);
    _cond.signal();
}

void ThreadPool::queue(DeferredOp* op) {
    Node* n = new Node{op, NULL, 0, false, std::string()};
    _cond.lock();
    append(n);
    _cond.unlock();
}

bool ThreadPool::queueRequest(Connection* c, DeferredOp* op) {
    if (c->isLoggedIn()) {
        queue(op);
        return true;
    }
    uint32_t addr = c->peerIp();
    Node* n = new Node{op, c, addr, false, std::string()};
    classify(c, op, &n->name, &n->ahead);
    Node* victim = NULL;
    uint32_t victimAddr = 0;
    _cond.lock();
    RequestQueue<Node*>::Outcome out = _queue.pushUnproven(addr, n, &victim, &victimAddr, n->ahead, n->name);
    if (out == RequestQueue<Node*>::kRefused) {
        long long all = _queue.unprovenWaiting(), mine = _queue.unprovenWaiting(addr);
        _cond.unlock();
        delete n;
        log(0, "%s: request refused: %lld requests of links that have proven nothing wait, %lld of its address",
            c->_connName, all, mine);
        return false;
    }
    c->addLock();
    c->requestQueued();
    QIB_STAT_INC(_stat_tp_queue_add);
    _cond.signal();
    long long theirs = out == RequestQueue<Node*>::kQueuedDroppedOldest ? _queue.unprovenWaiting(victimAddr) : 0;
    _cond.unlock();
    if (victim) {
        // The oldest request of the address holding the most makes room; its link goes with it, so that
        // it cannot simply ask again.
        Connection* v = victim->conn;
        {
            PeerLogScope scope = v->logScope();
            log(0, "%s: request dropped and the link closed: its address holds the most of the requests of links "
                "that have proven nothing (%lld more wait)",
                v->_connName, theirs);
        }
        dropped(victim->op);
        delete victim->op;
        delete victim;
        v->shed();
        v->requestDone();
        v->removeLock();
    }
    return true;
}

void ThreadPool::runAgainAfter(long long ms) { t_runAgainMs = ms < 0 ? 0 : ms; }

long long ThreadPool::releaseDue() {
    if (_later.empty()) return -1;
    long long now = qib_monotonic_ms();
    while (!_later.empty() && _later.begin()->first <= now) {
        Node* n = _later.begin()->second;
        _later.erase(_later.begin());
        if (n->conn)
            _queue.returnUnproven(n->address, n, n->ahead, n->name);
        else
            _queue.pushProven(n);
    }
    return _later.empty() ? -1 : _later.begin()->first - now;
}

void ThreadPool::poolRun() {
    Node* n = NULL;
    bool unproven = false;
    uint32_t addr = 0;
    _cond.lock();
    for (;;) {
        long long next = releaseDue();
        if (_queue.take(&n, &unproven, &addr)) break;
        if (next < 0)
            _cond.wait();
        else
            _cond.wait((int)(next > 1000000 ? 1000000 : next + 1));
    }
    _cond.unlock();
    QIB_STAT_INC(_stat_tp_queue_remove);
    DeferredOp* op = n->op;
    Connection* c = n->conn;
    t_runAgainMs = -1;
    if (c) {
        long long t0 = qib_monotonic_ms();
        {
            PeerLogScope scope = c->logScope();
            // While it runs, the link's place is not given to another.
            c->checking(true);
            run(op);
            c->checking(false);
        }
        // Its address waits behind those that took less of the workers.
        long long took = qib_monotonic_ms() - t0;
        _cond.lock();
        _queue.charge(addr, took, n->name, n->ahead);
        _cond.unlock();
    } else {
        run(op);
    }
    if (t_runAgainMs >= 0) {
        long long due = qib_monotonic_ms() + t_runAgainMs;
        t_runAgainMs = -1;
        _cond.lock();
        _later.emplace(due, n);
        // A worker waiting without a time-out must learn of the new due time.
        _cond.broadcast();
        _cond.unlock();
        return;
    }
    delete n;
    if (c) {
        c->requestDone();
        c->removeLock();
    }
    delete op;
}

void ThreadPoolThread::run() {
    setInitialized();
    for (;;) {
        processLaterList();
        _pool->poolRun();
    }
}
