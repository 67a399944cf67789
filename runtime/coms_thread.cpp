// The coms thread: one reactor thread per process that runs every connection's and connector's work,
// and the op targets through which other threads hand it that work.
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>

#include <mutex>

#include "runtime/coms.h"
#include "runtime/coms_internal.h"
#include "runtime/hooks.h"

ComsHelper* _comsThread = NULL;

namespace {

class ConnectionOpTarget : public OpTarget {
public:
    void* execute(DeferredOp* op) override {
        return new Connection((const char*)OP_ARG(op, 0), (const char*)OP_ARG(op, 1), (X509*)OP_ARG(op, 2),
                              (EVP_PKEY*)OP_ARG(op, 3), (int)(intptr_t)OP_ARG(op, 4), OP_ARG(op, 5) != NULL);
    }
};

// Runs every asynchronous connection op; the op's lock is released afterwards.
class ConnOpsTarget : public AsyncOpTarget {
public:
    void* execute(DeferredOp* op) override {
        int kind = (int)(intptr_t)OP_ARG(op, 0);
        if (kind == OP_RELEASE) {
            delete (DelayedEvent*)OP_ARG(op, 1);
            return NULL;
        }
        Connection* c = (Connection*)OP_ARG(op, 1);
        PeerLogScope scope = c->logScope();
        if (kind == OP_DESTROY) {
            c->_opsQueued--;
            c->doDestroy();
            return NULL;
        }
        switch (kind) {
            case OP_CONNECT: {
                int r = c->doConnect();
                if (r != 0) c->doConnectFailed(r);
                break;
            }
            case OP_SEND:
                c->doSend((Message*)OP_ARG(op, 2));
                c->postedDone((long long)(intptr_t)OP_ARG(op, 3));
                break;
            case OP_CLOSE:
                c->doClose();
                break;
            case OP_TIMING:
                c->doSendTiming();
                break;
            case OP_SEND_REST:
                c->doSendRest((int)(intptr_t)OP_ARG(op, 2), (int)(intptr_t)OP_ARG(op, 3));
                break;
            case OP_RESUME:
                c->doResume();
                break;
            case OP_SHED:
                c->doShed();
                break;
            case OP_ATTACHED:
                c->doAttached();
                break;
        }
        // Counted until done, not until started: a sender on another thread must not write past an op
        // that is still writing.
        c->_opsQueued--;
        c->removeLock();
        return NULL;
    }
};

class ConnectorCreateTarget : public OpTarget {
public:
    void* execute(DeferredOp* op) override {
        return new Connector((ConnectorListener*)OP_ARG(op, 0), (X509*)OP_ARG(op, 1),
                             (EVP_PKEY*)OP_ARG(op, 2), (int)(intptr_t)OP_ARG(op, 3));
    }
};

class ConnectorBindTarget : public OpTarget {
public:
    void* execute(DeferredOp* op) override {
        Connector* c = (Connector*)OP_ARG(op, 0);
        return (void*)(intptr_t)(c->tryBind((int)(intptr_t)OP_ARG(op, 1), OP_ARG(op, 2) != NULL) + 10);
    }
    // A failure, not an address in use: there is no coms thread left to retry on.
    void* refused(DeferredOp*) override { return (void*)(intptr_t)(-1 + 10); }
};

class ConnectorCloseTarget : public OpTarget {
public:
    void* execute(DeferredOp* op) override {
        ((Connector*)OP_ARG(op, 0))->stopAccepting();
        return NULL;
    }
};

ConnOpsTarget* _opsTarget = NULL;
std::once_flag _comsOnce;

}  // namespace

OpTarget* _comsConnectionTarget = NULL;
OpTarget* _comsConnectorTarget = NULL;
OpTarget* _comsBindTarget = NULL;
OpTarget* _comsConnectorCloseTarget = NULL;
std::atomic<bool> _comsExiting{false};

void comsPostOp(int kind, void* a, void* b, void* c) {
    if (kind != OP_RELEASE) ((Connection*)a)->_opsQueued++;
    DeferredOp* op = new DeferredOp();
    OP_ARG(op, 0) = (void*)(intptr_t)kind;
    OP_ARG(op, 1) = a;
    OP_ARG(op, 2) = b;
    OP_ARG(op, 3) = c;
    _opsTarget->doExecute(op);
}

namespace {

void stopComsThread() {
    ComsHelper* t = _comsThread;
    if (!t || !t->_tc) return;
    t->_stop = true;
    t->_tc.load()->nudge();
    t->join();
}

}  // namespace

void ComsHelper::run() {
    _tc = ThreadContext::get();
    _comsConnectionTarget = new ConnectionOpTarget();
    _opsTarget = new ConnOpsTarget();
    _comsConnectorTarget = new ConnectorCreateTarget();
    _comsBindTarget = new ConnectorBindTarget();
    _comsConnectorCloseTarget = new ConnectorCloseTarget();
    setInitialized();
    _tc.load()->addPerf("coms");
    while (!_stop) {
        // Short passes so that a stop request and the later list are seen promptly.
        Reactor::run(1000);
        processLaterList();
    }
    // A thread already waiting to make a connection or connector, or one that asks later, gets a
    // failure instead of waiting forever for this loop.
    _comsConnectionTarget->stop();
    _comsConnectorTarget->stop();
    _comsBindTarget->stop();
    _comsConnectorCloseTarget->stop();
    processLaterList();
}

void comsIgnoreSigpipe() {
    // A write to a peer that went away must fail with EPIPE, not end the process.
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa;
        if (sigaction(SIGPIPE, NULL, &sa) == 0 && sa.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
    });
}

void startComsThread() {
    std::call_once(_comsOnce, [] {
        comsIgnoreSigpipe();
        ComsHelper* t = new ComsHelper();
        // Joined by the stop hook; never deleted, other threads may still look at it.
        t->_deleteOnExit = false;
        _comsThread = t;
        qib_hook_stop_coms_thread = stopComsThread;
        // The process's exit tears down what connectors look at (their listeners, the tables those
        // read) while this thread runs on: from then on it accepts nothing.
        atexit([] { _comsExiting = true; });
        t->start();
    });
}

bool onComsThread() { return _comsThread && DaemonThread::getCurrentThread() == _comsThread; }
