// The request side of NetClientSPI: directory operations as directory-protocol requests, the
// handling of every message that reaches the provider, and forwarding for agents behind it.
#include <limits.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>

#include "directory/alerts.h"
#include "directory/asset.h"
#include "directory/attributes.h"
#include "directory/callwaits.h"
#include "directory/ci.h"
#include "directory/dir.h"
#include "directory/dirname.h"
#include "directory/dirprotocol.h"
#include "directory/enumeration.h"
#include "directory/exec.h"
#include "directory/hooks.h"
#include "directory/io.h"
#include "directory/netclientspi.h"
#include "directory/principal.h"
#include "directory/qibevent.h"
#include "directory/resolve.h"
#include "directory/secobj.h"
#include "directory/stats.h"
#include "runtime/log.h"
#include "runtime/message.h"
#include "zem/any.h"

namespace {

// A name a peer sends that ends up in a file path must be one plain path component.
bool isPlainName(const char* s) {
    if (!s || !*s || strcmp(s, ".") == 0 || strcmp(s, "..") == 0) return false;
    for (const char* p = s; *p; p++)
        if (*p == '/' || *p == '\\' || (unsigned char)*p < 0x20) return false;
    return true;
}

// What a forwarded request's latch waits for: no reply type, so that only the forwarded table's
// look-up settles it with the reply message, and a reply decoded for the provider's own requests
// (one that comes once the request left the table) fails it instead.
const int kForwardedReply = -1;

const char* kConnectionObject = "____connection";
const char* kThisObject = "____this";

void comsThreadCheck(const char* name, bool withName) {
    if (!onComsThread()) return;
    if (withName)
        log(0, "NetClientSPI %s: Coms thread cannot call directory service ops!", name);
    else
        log(0, "Coms thread cannot call directory service ops!");
    _qibrane_assert("!onComsThread()", "netclientspi", 1);
}

// Types whose request id is a future's, a listener's or the peer's own: never a latch of ours.
bool idIsNotALatch(int type) {
    switch (type) {
        case M_EXECUTE_REPLY:
        case M_EXEC_ERROR_REPLY:
        case M_EXECUTE_UPDATE:
        case M_OPEN_LISTENER_REPLY:
        case M_LISTENER_UPDATE:
        case M_LISTENER_UPDATE2:
        case M_GET_SECURITYOBJECT:
        case M_VERIFY_CERT:
            return true;
        default:
            return false;
    }
}

bool isExecute(int type) { return type == M_EXECUTE || type == M_EXECUTE_FAST; }

const char* localObjectKind(const DirectoryObject* o) {
    if (!o || !o->objectId || o->objectId->getType() != ANY_STRING) return nullptr;
    const char* t = o->objectId->getText();
    if (!t) return nullptr;
    if (strcmp(t, kConnectionObject) == 0) return kConnectionObject;
    if (strcmp(t, kThisObject) == 0) return kThisObject;
    return nullptr;
}

// Alert deliveries on the provider thread; the payload is freed when the provider is gone.
struct AlertDelivery {
    int kind;  // 0 start sync, 1 end sync, 2 update, 3 destroyed
    Alert* alert;
    char* alertId;
    unsigned long long link;  // the link it came on
    long long held;           // bytes counted against that link until it is delivered
};

}  // namespace

Principal* ncCopyPrincipal(const Principal* p) {
    return p ? new Principal(p->name, p->domain, p->signature, p->session) : nullptr;
}

struct NcDeliver {
    static void run(void* p, void* d) {
        AlertDelivery* a = static_cast<AlertDelivery*>(d);
        if (DirectorySPI::isLiveProvider(p)) {
            NetClientSPI* n = static_cast<NetClientSPI*>(p);
            n->stateBlock.lock();
            ViewerCall call(n);
            n->stateBlock.unlock();
            std::vector<AlertListener*>& ls = call.listeners;
            switch (a->kind) {
                case 0:
                    for (AlertListener* l : ls)
                        if (call.listed(l)) l->onStartSync();
                    break;
                case 1:
                    for (AlertListener* l : ls)
                        if (call.listed(l)) l->onEndSync();
                    break;
                case 2:
                    // Each listener takes its own copy; the last one takes the delivered copy.
                    for (size_t i = 0; i < ls.size(); i++) {
                        if (!call.listed(ls[i])) continue;
                        if (i + 1 == ls.size()) {
                            ls[i]->alertUpdated(a->alert);
                            a->alert = nullptr;
                        } else {
                            ls[i]->alertUpdated(new Alert(*a->alert));
                        }
                    }
                    break;
                case 3:
                    for (AlertListener* l : ls)
                        if (call.listed(l)) l->alertDestroyed(a->alertId);
                    break;
            }
        }
        freeDelivery(a);
    }
    static void freeDelivery(AlertDelivery* a) {
        linkhold::give(a->link, a->held);
        delete a->alert;
        free(a->alertId);
        delete a;
    }
};

namespace {

void freeDelivery(AlertDelivery* a) { NcDeliver::freeDelivery(a); }

void postDelivery(NetClientSPI* n, AlertDelivery* a) {
    if (NetClientSPI::_dirThread) {
        NetClientSPI::_dirThread->post(NcDeliver::run, n, a, false);
        return;
    }
    freeDelivery(a);
}

bool deliveryHeldBy(const DeferredOp* op, void* link) {
    if (op->args[0] != reinterpret_cast<void*>(NcDeliver::run) || !op->args[2]) return false;
    const AlertDelivery* a = static_cast<const AlertDelivery*>(op->args[2]);
    return a->held && a->link == *static_cast<unsigned long long*>(link);
}

// The link went for the total: what it still has queued for the library's threads is freed now,
// and (when shed) it is dropped as a lost link (its executes end with 11).
void dropVictim(const linkhold::Victim& v, bool shed) {
    unsigned long long link = v.link;
    linkhold::dropQueued(link);
    for (DeferredOp* op : NetClientSPI::DirThread::takeQueued(deliveryHeldBy, &link)) {
        freeDelivery(static_cast<AlertDelivery*>(op->args[2]));
        delete op;
    }
    if (!v.connection) return;
    if (shed) {
        log(ERROR, 0, 0,
            "NetClientSPI: a server link held the most of what all links may have waiting; the link is "
            "dropped");
        v.connection->shed();
    }
    v.connection->removeLock();
}

}  // namespace

long long NetClientSPI::holdFor(Connection* c, long long cost) {
    unsigned long long link = c->serial();
    for (;;) {
        linkhold::Victim v;
        if (linkhold::take(link, cost, c, &v)) return cost;
        if (!v.link) break;
        // Collected under linkhold's lock, acted on after it: the biggest holder goes, then the
        // message is counted again, unless that holder was this link (shed below).
        dropVictim(v, v.link != link);
        if (v.link == link) break;
    }
    dropOverBudget(c, "sent more than one link may have waiting");
    return -1;
}

int NetClientSPI::sendOn(Connection* c, Message* m) {
    unsigned long long link = c->serial();
    long long unsent = c->unsentBytes() + (long long)m->frameSize();
    for (;;) {
        linkhold::Victim v;
        if (linkhold::sending(link, unsent, c, &v)) return c->send(m) == 0 ? 0 : NC_NOT_CONNECTED;
        if (!v.link) break;
        dropVictim(v, v.link != link);
        if (v.link == link) break;
    }
    delete m;
    dropOverBudget(c, "made the client hold more to go out than one link may");
    return NC_NOT_CONNECTED;
}

int NetClientSPI::sendHeld(Connection* c, Message* m) {
    unsigned long long link = c->serial();
    // Held by a use count while the state lock is let go below.
    c->addLock();
    const char* why = "made the client hold more to go out than one link may";
    int rc = NC_NOT_CONNECTED;
    for (;;) {
        linkhold::Victim v;
        long long unsent = c->unsentBytes() + (long long)m->frameSize();
        if (linkhold::sending(link, unsent, c, &v)) {
            rc = c->send(m) == 0 ? 0 : NC_NOT_CONNECTED;
            m = nullptr;
            break;
        }
        if (!v.link) break;
        // Shed outside the state lock, as an answer sheds it: what the biggest holder has queued
        // for the library's threads goes with it, and those threads may be waiting for this lock.
        stateBlock.unlock();
        dropVictim(v, v.link != link);
        stateBlock.lock();
        if (v.link == link) {
            why = "held the most of what all links may hold when a request passed the total";
            break;
        }
        // Tied to this link (its reply, its execute): on another one it is not sent.
        if (connection != c) {
            delete m;
            c->removeLock();
            return NC_NOT_CONNECTED;
        }
    }
    if (m) {
        delete m;
        dropOverBudget(c, why);
    }
    c->removeLock();
    return rc;
}

void NetClientSPI::dropOverBudget(Connection* c, const char* why) {
    unsigned long long link = c->serial();
    // Once per link: from here on nothing more it says is acted on (checkedLink), and it goes.
    unsigned long long expected = link;
    if (checkedLink.compare_exchange_strong(expected, 0)) {
        log(ERROR, 0, 0,
            "NetClientSPI %s: the server %s (%lld bytes wait for the library, %lld to go out); the link is "
            "dropped",
            name, why, linkhold::queued(link), c->unsentBytes());
        // Its executes end when the link is lost (onLost).
        c->shed();
    }
}

namespace {
// The innermost listener call running on this thread.
thread_local ListenerCall* currentCall = nullptr;
}  // namespace

ListenerCall::ListenerCall(NetClientSPI* n, NetClientSPI::CallsUnderWay& calls)
    : _n(n), _calls(&calls), _gen(calls.generation), _outer(currentCall) {
    calls.byGeneration[_gen]++;
    currentCall = this;
    callwaits::enter(callwaits::PROVIDER_CALLS, _calls, _gen);
}

ListenerCall::~ListenerCall() {
    callwaits::leave(callwaits::PROVIDER_CALLS, _calls, _gen);
    currentCall = _outer;
    _n->stateBlock.lock();
    auto it = _calls->byGeneration.find(_gen);
    if (it != _calls->byGeneration.end() && --it->second == 0) _calls->byGeneration.erase(it);
    // Directories held for calls older than a removal: let go once none of those calls remains.
    std::vector<const Directory*> released;
    auto& h = _calls->holding;
    for (auto x = h.begin(); x != h.end();) {
        bool older = !_calls->byGeneration.empty() && _calls->byGeneration.begin()->first < x->first;
        if (older) {
            ++x;
        } else {
            released.push_back(x->second);
            x = h.erase(x);
        }
    }
    _n->stateBlock.broadcast();
    _n->stateBlock.unlock();
    for (const Directory* d : released) Directory::releaseAfterCall(d);
}

int ListenerCall::onThisThread(const NetClientSPI::CallsUnderWay* calls, long long gen) {
    int count = 0;
    for (ListenerCall* c = currentCall; c; c = c->_outer)
        if (c->_calls == calls && c->_gen < gen) count++;
    return count;
}

bool ListenerCall::waitForOlder(NetClientSPI* n, NetClientSPI::CallsUnderWay& calls, bool mayGiveWay) {
    long long gen = ++calls.generation;
    int mine = onThisThread(&calls, gen);
    bool waiting = false, all = true;
    for (;;) {
        int older = 0;
        for (auto& d : calls.byGeneration) {
            if (d.first >= gen) break;
            older += d.second;
        }
        if (older <= mine) break;
        // A call on a thread that waits, directly or through other stops, for this one is not
        // waited for; the listeners it copied are no longer set, so no later call reaches them.
        if (!waiting) {
            waiting = true;
            if (!mayGiveWay) {
                if (!callwaits::noteWait(callwaits::PROVIDER_CALLS, &calls, gen))
                    log(0, "NetClientSPI %s: a listener call waits on the thread that ends the provider",
                        n->name);
            } else if (!callwaits::beginWait(callwaits::PROVIDER_CALLS, &calls, gen)) {
                waiting = false;
                all = false;
                break;
            }
        }
        n->stateBlock.wait();
    }
    if (waiting) callwaits::endWait();
    return all;
}

ViewerCall::ViewerCall(NetClientSPI* n) : ListenerCall(n, n->viewerCalls), _provider(n) {
    for (const NetClientSPI::AlertViewer& v : n->alertListeners) listeners.push_back(v.listener);
}

bool ViewerCall::listed(const AlertListener* l) const {
    _provider->stateBlock.lock();
    bool found = std::any_of(_provider->alertListeners.begin(), _provider->alertListeners.end(),
                             [l](const NetClientSPI::AlertViewer& v) { return v.listener == l; });
    _provider->stateBlock.unlock();
    return found;
}

void NetClientSPI::removeAlertListeners(const Directory* owner) {
    if (!owner) return;
    stateBlock.lock();
    size_t before = alertListeners.size();
    alertListeners.erase(std::remove_if(alertListeners.begin(), alertListeners.end(),
                                        [&](const AlertViewer& v) { return v.owner == owner; }),
                         alertListeners.end());
    // Deliveries that copied the list before this removal may still call the listeners taken off.
    // One left under way (its thread waits for this one) may still use the owner: it stays until
    // those deliveries have ended.
    if (alertListeners.size() != before && !ListenerCall::waitForOlder(this, viewerCalls)) {
        viewerCalls.holding.emplace_back(viewerCalls.generation, owner);
        Directory::holdForCall(owner);
    }
    stateBlock.unlock();
}

// ---------------------------------------------------------------- the gate and sending

int NetClientSPI::gate(bool mayWait) {
    if (connected && connection) return 0;
    if (mayWait && tryWait) {
        struct timespec deadline = qib_timespec_add_ms(qib_monotonic_now(), ncScaled(40000));
        while (!(connected && connection) && tryWait) {
            if (!stateBlock.waitUntil(deadline)) break;
        }
        if (connected && connection) return 0;
    }
    return lastError ? lastError : NC_NOT_CONNECTED;
}

int NetClientSPI::sendRequest(Message* m, bool mayWait, unsigned long long* link, DelayedEvent* ev,
                              int replyType, int otherReplyType, long long executeId) {
    stateBlock.lock();
    lastUse = time(nullptr);
    int rc = gate(mayWait);
    if (rc != 0) {
        stateBlock.unlock();
        delete m;
        return rc;
    }
    if (link) *link = connection->serial();
    // Tied before it goes: the reply may come before send returns.
    if (ev) ev->expect(connection->serial(), replyType, otherReplyType);
    if (executeId) linkhold::executeSent(executeId, connection->serial());
    // The state lock covers the hand-over so that the connection cannot be swapped under it.
    rc = sendHeld(connection, m);
    stateBlock.unlock();
    return rc;
}

int NetClientSPI::request(Message* m, DelayedEvent& ev, bool mayWait, int replyType, int otherReplyType) {
    int rc = sendRequest(m, mayWait, nullptr, &ev, replyType, otherReplyType);
    if (rc != 0) return rc;
    if (!ev.waitResult(ncScaled(40000))) {
        // Settled here as timed out, so that a reply coming now leaves no value nobody takes; one
        // that came first still answers.
        DelayedEvent* e = DelayedEvent::lockById(ev.id);
        if (e) {
            if (!e->done) e->setError(NC_TIMEOUT);
            e->release();
        }
    }
    if (ev.isError) return ev.errorCode ? ev.errorCode : NC_PROTOCOL;
    return 0;
}

// ---------------------------------------------------------------- operations

int NetClientSPI::resolve(const Endpoint* ep, const Principal* p, DirectoryObject* from, const DirNameEntry* entry,
                          DirectoryObject*& out) {
    out = nullptr;
    comsThreadCheck(name, false);
    const char* cls = entry ? entry->className : nullptr;
    if (cls && (strcmp(cls, "connection") == 0 || strcmp(cls, "this") == 0)) {
        stateBlock.lock();
        lastUse = time(nullptr);
        stateBlock.unlock();
        out = new DirectoryObject(from ? from->domainId : nullptr,
                                  new Any(strcmp(cls, "connection") == 0 ? kConnectionObject : kThisObject));
        return 0;
    }
    DelayedEvent ev(nullptr);
    log(_debug_netclient, DEBUG, 0, 0, "NetClientSPI %s: sending M_RESOLVE: %lld", name, ev.id);
    Message* m = DirProtocol::resolve(proxyTarget(), ev.id, p, from, entry, ep);
    int rc = request(m, ev, !onExecDirThread(), M_RESOLVE_REPLY);
    if (rc == 0) out = static_cast<DirectoryObject*>(ev.value);
    return rc;
}

int NetClientSPI::asyncResolve(DelayedEvent* ev, const Endpoint* ep, const Principal* p, DirectoryObject* from,
                               const DirNameEntry* entry) {
    comsThreadCheck(name, true);
    log(_debug_netclient, DEBUG, 0, 0, "NetClientSPI %s: Client: sending M_RESOLVE: %lld", name, ev->id);
    int rc = sendRequest(DirProtocol::resolve(proxyTarget(), ev->id, p, from, entry, ep), false, nullptr, ev,
                         M_RESOLVE_REPLY);
    return rc == 0 ? 0 : NC_NOT_CONNECTED;
}

int NetClientSPI::search(const Endpoint* ep, const Principal* p, SearchHelper*, DirectoryObject* under,
                         const DirNameEntry* pattern, char* attrList, DirectoryEnumeration* out) {
    comsThreadCheck(name, false);
    DelayedEvent ev(nullptr);
    // Through a parent the server cannot page a reply it only forwards.
    int type = proxyTarget() ? M_SEARCH_NO_PARTIAL : M_SEARCH;
    log(_debug_netclient, DEBUG, 0, 0, "NetClientSPI %s: sending M_SEARCH: %lld", name, ev.id);
    Message* m = DirProtocol::search(type, proxyTarget(), ev.id, p, under, pattern, attrList, ep);
    int rc = request(m, ev, true, M_SEARCH_REPLY, M_SEARCH_PARTIAL_REPLY);
    if (rc == 0) {
        DirectoryEnumeration* r = static_cast<DirectoryEnumeration*>(ev.value);
        if (r) {
            if (out) out->takeContents(r);
            delete r;
        }
        return 0;
    }
    // A search that gave up frees what its chunks had collected; later chunks find no latch.
    DelayedEvent* e = DelayedEvent::lockById(ev.id);
    DirectoryEnumeration* partial = nullptr;
    if (e) {
        partial = reinterpret_cast<DirectoryEnumeration*>(e->userData3);
        e->userData3 = 0;
        if (!e->isError && e->value) partial = static_cast<DirectoryEnumeration*>(e->value);
        e->value = nullptr;
        e->release();
    }
    delete partial;
    return rc;
}

int NetClientSPI::execute(const Principal* p, DirectoryObject* target, const char* op, Any** args,
                          FutureResult* fr) {
    log(0, "NetClientSPI %s: initiating EXECUTE: %s, id: %lld", name, op ? op : "", fr ? fr->id : 0LL);
    if (!fr) return 20;
    int rc = sendRequest(DirProtocol::execute(proxyTarget(), fr->id, p, target, op, args), false);
    if (rc != 0) return NC_NOT_CONNECTED;
    log(_debug_netclient, DEBUG, 0, 0, "NetClientSPI %s: sending M_EXECUTE", name);
    return 0;
}

int NetClientSPI::asyncExecute(const Principal* p, DirectoryObject* target, const char* op, Any** args,
                               long long id, unsigned long long* link) {
    log(0, "NetClientSPI %s: initiating EXECUTE (async): %s, id: %lld", name, op ? op : "", id);
    int rc = sendRequest(DirProtocol::execute(proxyTarget(), id, p, target, op, args), false, link, nullptr,
                         0, 0, id);
    return rc == 0 ? 0 : NC_NOT_CONNECTED;
}

int NetClientSPI::getAttributes(const Principal* p, DirectoryObject* obj, Attributes*& out) {
    out = nullptr;
    comsThreadCheck(name, false);
    const char* local = localObjectKind(obj);
    if (local) {
        stateBlock.lock();
        lastUse = time(nullptr);
        if (local == kThisObject) {
            if (domainAttributes) out = new Attributes(*domainAttributes);
        } else {
            Attributes* a = new Attributes();
            a->setAttribute("connected", connected);
            a->setAttribute("domain", domain ? domain : "");
            a->setAttribute("host", host ? host : "");
            a->setAttribute("port", port ? port : "");
            a->setAttribute("lastConnected", (int)lastConnected);
            a->setAttribute("lostConnection", (int)lostConnection);
            if (connection) {
                a->setAttribute("bytesSent", connection->bytesSent());
                a->setAttribute("bytesReceived", connection->bytesReceived());
                a->setAttribute("connectionVersion", connection->typeVer);
                a->setAttribute("ipaddr", peerAddress ? peerAddress : "");
            }
            out = a;
        }
        stateBlock.unlock();
        return 0;
    }
    DelayedEvent ev(nullptr);
    log(_debug_netclient, DEBUG, 0, 0, "NetClientSPI %s: sending M_GET_ATTRIBUTES", name);
    int rc = request(DirProtocol::objectRequest(M_GET_ATTRIBUTES, proxyTarget(), ev.id, p, obj), ev, true,
                     M_GET_ATTRIBUTES_REPLY);
    if (rc == 0) out = static_cast<Attributes*>(ev.value);
    return rc;
}

int NetClientSPI::getAcl(const Principal* p, DirectoryObject* obj, Acl*& out) {
    out = nullptr;
    comsThreadCheck(name, false);
    DelayedEvent ev(nullptr);
    log(_debug_netclient, DEBUG, 0, 0, "NetClientSPI %s: sending M_GETACL: %lld", name, ev.id);
    int rc =
        request(DirProtocol::objectRequest(M_GET_ACL, proxyTarget(), ev.id, p, obj), ev, true, M_GET_ACL);
    if (rc == 0) out = static_cast<Acl*>(ev.value);
    return rc;
}

int NetClientSPI::list(const Principal* p, DirectoryObject* obj, ClassEnumeration* out) {
    comsThreadCheck(name, false);
    DelayedEvent ev(nullptr);
    log(_debug_netclient, DEBUG, 0, 0, "NetClientSPI %s: sending M_LIST", name);
    int rc =
        request(DirProtocol::objectRequest(M_LIST, proxyTarget(), ev.id, p, obj), ev, true, M_LIST_REPLY);
    if (rc == 0) {
        ClassEnumeration* r = static_cast<ClassEnumeration*>(ev.value);
        if (r && out) out->takeContents(r);
        delete r;
    }
    return rc;
}

int NetClientSPI::listen(const Principal* p, DirectoryObject* obj, const DirNameEntry* pattern, int id) {
    stateBlock.lock();
    lastUse = time(nullptr);
    int rc = gate(false);
    if (rc == 0) {
        int type = connection->serverVersion > 0 ? M_OPEN_LISTENER2 : M_OPEN_LISTENER;
        if (_spi_debug) {
            char* dn = pattern ? const_cast<DirNameEntry*>(pattern)->toString(nullptr) : nullptr;
            log(0, "NetClientSPI %s: sending M_LISTEN: id = %d, dn = %s", name, id, dn ? dn : "");
            free(dn);
        }
        rc = sendHeld(connection, DirProtocol::openListener(type, proxyTarget(), id, p, obj, pattern));
    }
    stateBlock.unlock();
    return rc;
}

int NetClientSPI::openForRead(const Principal*, const DirectoryObject*, const char*, Input** out) {
    stateBlock.lock();
    lastUse = time(nullptr);
    stateBlock.unlock();
    if (out) *out = nullptr;
    return 0;
}

int NetClientSPI::openForWrite(const Principal* p, const DirectoryObject* obj, Output** out) {
    // Nothing on this connection would ever answer a write; say so at once instead of after 40 s.
    return DirectorySPI::openForWrite(p, obj, out);
}

void NetClientSPI::addAlertListener(AlertListener* l, const Principal* p, const Directory* owner) {
    stateBlock.lock();
    delete alertPrincipal;
    alertPrincipal = ncCopyPrincipal(p);
    alertListeners.insert(alertListeners.begin(), AlertViewer{l, owner});
    bool up = connected && connection;
    Connection* c = up ? connection : nullptr;
    if (c) c->addLock();
    Principal* ap = ncCopyPrincipal(alertPrincipal);
    std::unique_ptr<ViewerCall> call;
    if (c) {
        // The new listener alone hears that the feed is up; a removal waits for that call too.
        call.reset(new ViewerCall(this));
        call->listeners.assign(1, l);
    }
    stateBlock.unlock();
    if (c) {
        l->onAlertListenerConnected();
        call.reset();
        sendOn(c, DirProtocol::initiateViewerSync(proxyTarget(), ap));
        c->removeLock();
    }
    delete ap;
}

void NetClientSPI::sendRuleSets(Connection* c) {
    if (!_ruleHelperFn) return;
    _ruleHelperFn(assetIdOrEmpty(), c);
}

// ---------------------------------------------------------------- forwarding

int NetClientSPI::proxy(int type, long long id, Message* request, Message** reply) {
    *reply = nullptr;
    log(0, "NetClientSPI %s: proxying request, messageType = %d, origId = %lld", name, type, id);
    DelayedEvent ev(nullptr);
    Message* m = new Message(type);
    // The reply to a forwarded execute carries the id it was sent with, and ids of this process's own
    // executes count from 1 as latch ids do: a negated latch id keeps the two apart.
    if (id != 0) m->writeInt64(isExecute(type) ? -ev.id : ev.id);
    m->appendProxy(request);
    {
        CriticalSection cs(_fwdLock);
        _forwarded[ev.id] = id;
    }
    ev.userData2 = (unsigned long long)id;
    log(_debug_netclient, DEBUG, 0, 0, "NetClientSPI %s: proxying request, doing send", name);
    stateBlock.lock();
    // A request passed on for a client is a use as much as one of this process's own: a provider
    // that only forwards (the server's side of an agent's call home) is otherwise dropped as idle
    // between the pieces of a client's file, taking the agent's link with it.
    lastUse = time(nullptr);
    int rc = gate(!onExecDirThread());
    if (rc == 0) {
        // Any reply type goes back to the client, but only from the link the request went out on.
        ev.expect(connection->serial(), kForwardedReply);
        // Freed when it is not sent.
        rc = sendHeld(connection, m);
    } else {
        delete m;
    }
    stateBlock.unlock();
    bool expectsReply = id != 0;
    int result = 0;
    if (rc != 0) {
        if (rc == NC_NOT_CONNECTED)
            log(0, "NetClientSPI %s: proxying request, will return E_NOT_CONNECTED", name);
        else
            log(0, "NetClientSPI %s: proxying request, connect error %d", name, rc);
        result = rc;
    } else if (!expectsReply) {
        // Nobody answers a message without a request id: do not hold a worker for it.
        result = 0;
    } else if (!ev.waitResult(ncScaled(40000))) {
        log(0, "NetClientSPI %s: proxying request, timeout waiting for peer reply", name);
        result = NC_TIMEOUT;
    } else if (ev.isError) {
        log(0, "NetClientSPI %s: proxying request retuned error %d", name, ev.errorCode);
        result = ev.errorCode;
    } else {
        log(0, "NetClientSPI %s: proxying request returning message", name);
        *reply = static_cast<Message*>(ev.value);
    }
    {
        CriticalSection cs(_fwdLock);
        _forwarded.erase(ev.id);
    }
    // The idle time counts from the answer: an agent's long execute leaves the client its next step.
    stateBlock.lock();
    lastUse = time(nullptr);
    stateBlock.unlock();
    if (!*reply) {
        // A reply that raced the time-out is freed here.
        DelayedEvent* e = DelayedEvent::lockById(ev.id);
        if (e) {
            if (!e->isError && e->value) delete static_cast<Message*>(e->value);
            e->value = nullptr;
            e->release();
        }
    }
    return result;
}

// ---------------------------------------------------------------- received messages

namespace {

// e: the reply's latch from lockReply (NULL: nobody on this link waits for it).
template <class T>
void setLatchValue(DelayedEvent* e, int rc, T*& value, const char* errText) {
    if (!e) return;
    if (e->done) {
        e->release();
        return;
    }
    if (rc != 0) {
        if (errText)
            e->setError(errText, NC_PROTOCOL);
        else
            e->setError(NC_PROTOCOL);
    } else {
        e->setValue(value);
        value = nullptr;
    }
    e->release();
}

}  // namespace

DelayedEvent* NetClientSPI::lockReply(long long id, const Connection* c, int replyType) {
    DelayedEvent* e = DelayedEvent::lockReply(id, c->serial());
    if (!e) return nullptr;
    // An error answers any request; any other reply only the request that waits for its type. One
    // of another type fails the request, which must never take it for the object it waits for.
    if (replyType == M_ERROR_REPLY || e->expects(replyType)) return e;
    log(0, "NetClientSPI %s: a reply of type %d to request %lld that waits for type %d; the request fails",
        name, replyType, id, e->replyType);
    if (!e->done) e->setError("Protocol Error", NC_PROTOCOL);
    e->release();
    return nullptr;
}

#ifdef QIB_TEST_PARTIAL_GATE
// Builds with tests let a test hold the coms thread between a chunk and its acknowledgement.
void (*_partialAckGate)(NetClientSPI* n, Connection* c) = nullptr;
#endif

void NetClientSPI::handlePartial(DirItems& it, Connection* c, long long cost) {
    DelayedEvent* e = lockReply(it.requestId, c, M_SEARCH_PARTIAL_REPLY);
    if (!e) {
        log(0, "NetClientSPI %s: no prior search context. Search fails", name);
        return;
    }
    DirectoryEnumeration* acc = reinterpret_cast<DirectoryEnumeration*>(e->userData3);
    // What the chunks hold together, as decoded (userData2 of a search's latch): within the link's
    // share, or the link goes and the search ends with it.
    e->userData2 += (unsigned long long)cost;
    if ((long long)e->userData2 > linkhold::maxQueued()) {
        delete acc;
        e->userData3 = 0;
        e->release();
        dropOverBudget(c, "sent a paged search more than one link may hold");
        return;
    }
    bool ok = it.results != nullptr && !e->done;
    bool complete = it.complete;
    if (ok) {
        if (!acc) {
            acc = new DirectoryEnumeration();
            e->userData3 = reinterpret_cast<unsigned long long>(acc);
        }
        acc->takeContents(it.results);
    }
    e->release();
    log(_debug_netclient, DEBUG, 0, 0, "NetClientSPI %s: sending ACK for partial reply", name);
#ifdef QIB_TEST_PARTIAL_GATE
    if (_partialAckGate) _partialAckGate(this, c);
#endif
    bool acked = true;
    // On the link the chunk came on, which the search went out on: by now the provider may have
    // another link, whose server never asked for it.
    if (ok && !complete) acked = sendOn(c, DirProtocol::searchPartialOk(proxyTarget(), it.requestId)) == 0;
    e = lockReply(it.requestId, c, M_SEARCH_PARTIAL_REPLY);
    if (!e) return;
    if (ok && complete) {
        e->userData3 = 0;
        e->setValue(acc);
    } else if (ok && !acked) {
        // Unacknowledged, the server sends no more: the search ends now, not at its time-out (its
        // caller frees what the chunks collected).
        if (!e->done) e->setError(NC_NOT_CONNECTED);
    } else if (ok) {
        e->moreTime();
    }
    e->release();
}

void NetClientSPI::onSecurityObjectRequest(DirItems& it, Connection* c) {
    if (!asset || !asset->id || !_authHelper.getLocalSecurityObject) return;
    if (!isPlainName(it.text1) || !isPlainName(it.text2)) {
        log(0, "NetClientSPI %s: M_GET_SECURITYOBJECT with an unusable name ignored", name);
        return;
    }
    if (!mayServeSecurityObject(asset, it.text1, it.text2, name)) return;
    SecurityObject* so = nullptr;
    if (_authHelper.getLocalSecurityObject(asset, it.code, it.text1, it.text2, &so) != 0 || !so) return;
    log(0, "NetClientSPI %s: reply M_GET_SECURITYOBJECT_REPLY, so = %p", name, (void*)so);
    sendOn(c, DirProtocol::securityObjectReply(it.requestId, so));
    delete so;
}

void NetClientSPI::onVerifyCert(DirItems& it, Connection* c) {
    int known = 0;
    if (assetMapper && it.data && it.dataLength > 0) {
        BIO* b = BIO_new_mem_buf(it.data, (int)it.dataLength);
        X509* x = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
        if (b) BIO_free(b);
        EVP_PKEY* k = x ? X509_get0_pubkey(x) : nullptr;
        if (k) {
            BIO* out = BIO_new(BIO_s_mem());
            if (out && PEM_write_bio_PUBKEY(out, k)) {
                char* p = nullptr;
                long n = BIO_get_mem_data(out, &p);
                std::string pem(p, n > 0 ? (size_t)n : 0);
                log(0, "NetClientSPI %s: M_VERIFY_CERT: pubkey is: '%s'", name, pem.c_str());
                known = assetMapper->isKnownAgentKey(pem.c_str()) ? 1 : 0;
                if (!known) log(0, "NetClientSPI %s: M_VERIFY_CERT: key was not found", name);
            }
            if (out) BIO_free(out);
        }
        if (x) X509_free(x);
    }
    log(0, "NetClientSPI %s: reply M_VERIFY_CERT_REPLY", name);
    sendOn(c, DirProtocol::verifyCertReply(it.requestId, known));
}

// ---------------------------------------------------------------- remote reads fed by the peer

void NetClientCleanupHandler(Input* in) { NetClientSPI::cleanupInput(in); }

void NetClientSPI::cleanupInput(Input* in) {
    CriticalSection cs(_inputListLock);
    for (auto it = _inputList.begin(); it != _inputList.end();) {
        if (it->input == in)
            it = _inputList.erase(it);
        else
            ++it;
    }
}

void NetClientSPI::onReadReply(long long id, long long size, Connection* c) {
    DelayedEvent* e = lockReply(id, c, M_READ_REMOTE_FILE_REPLY);
    bool waiting = e && !e->done;
    if (e) e->release();
    if (!waiting) return;
    // The temporary file is made outside the latch registry's lock.
    Input* in = new Input(size < 0 ? -1 : size, NetClientCleanupHandler, nullptr);
    {
        CriticalSection cs(_inputListLock);
        _inputList.insert(_inputList.begin(), InputEntry{id, c->serial(), in});
    }
    e = lockReply(id, c, M_READ_REMOTE_FILE_REPLY);
    if (e && !e->done) {
        e->setValue(in);
        in = nullptr;
    }
    if (e) e->release();
    // The reader gave up meanwhile: nobody would ever own the stream.
    delete in;
}

bool NetClientSPI::feedInputs(long long id, unsigned long long link, long long expectedTotal,
                              const char* data, size_t length) {
    if (length > (size_t)INT_MAX) return false;
    bool ok = true;
    CriticalSection cs(_inputListLock);
    for (const InputEntry& e : _inputList) {
        if (e.id != id || e.link != link || e.input->failed()) continue;
        e.input->appendData((unsigned char*)data, expectedTotal, (int)length);
        if (e.input->failed()) ok = false;
    }
    return ok;
}

int NetClientSPI::onReceive(Connection* c, Message* m) {
    // Nothing a server says is acted on before its link completed and passed its checks, nor after
    // the provider moved to another link.
    if (c->serial() != checkedLink.load()) {
        log(_debug_netclient, DEBUG, 0, 0, "NetClientSPI %s: a message on a link not checked dropped", name);
        return 0;
    }
    DirItems it;
    if (DirProtocol::readHeader(m, DIR_CLIENT_SIDE, it) != 0) return 0;
    long long id = it.requestId;
    bool forwardedExecute = id < 0 && (it.type == M_EXECUTE_REPLY || it.type == M_EXEC_ERROR_REPLY);
    if ((id != 0 && !idIsNotALatch(it.type)) || forwardedExecute) {
        if (forwardedExecute) id = -id;
        bool forwarded = false;
        long long orig = 0;
        {
            CriticalSection cs(_fwdLock);
            auto f = _forwarded.find(id);
            if (f != _forwarded.end()) {
                forwarded = true;
                orig = f->second;
            }
        }
        if (forwarded) {
            log(0, "NetClientSPI %s: Received %d, id = %lld, orig id: %lld, forwarding proxy reply", name, it.type, id,
                orig);
            Message* r = new Message(it.type);
            r->writeInt64(orig);
            r->appendProxy(m);
            DelayedEvent* e = DelayedEvent::lockReply(id, c->serial());
            if (e && !e->done) {
                e->setValue(r);
                r = nullptr;
            }
            if (e) e->release();
            delete r;
            return 0;
        }
        // Late, after the forwarder gave up: never one of this process's own executes.
        if (forwardedExecute) return 0;
    }
    // What waits for the exec-dir or the provider thread: dropped here, before it is decoded or
    // queued, unless this link asked for it; and counted against the link's share while it waits.
    // What the client answers on its own: only on the link that asked for it.
    bool hold = false;
    bool viewers = false;
    switch (it.type) {
        case M_EXECUTE_REPLY:
        case M_EXEC_ERROR_REPLY:
        case M_EXECUTE_UPDATE:
            if (!linkhold::executeAwaits(id, c->serial())) {
                log(_debug_netclient, DEBUG, 0, 0,
                    "NetClientSPI %s: %s for %lld, not sent on this link, dropped", name,
                    DirProtocol::name(it.type), id);
                return 0;
            }
            hold = true;
            break;
        case M_ALERT_UPDATE:
        case M_ALERT_CLEAR:
        case M_MARK_START_ALERT_SYNC:
        case M_MARK_END_ALERT_SYNC: {
            stateBlock.lock();
            viewers = !alertListeners.empty() && _dirThread;
            bool managed = managedListener != nullptr;
            stateBlock.unlock();
            if (!viewers && !managed) return 0;
            hold = viewers;
            break;
        }
        case M_EVENT_DISPATCH:
        case M_CI_UPDATE:
            // Sent by the alert sync this client asked of the server of a managed link, and by
            // nothing else.
            if (serverSyncLink.load() != c->serial()) {
                log(_debug_netclient, DEBUG, 0, 0,
                    "NetClientSPI %s: %s on a link that synced nothing, dropped", name,
                    DirProtocol::name(it.type));
                return 0;
            }
            break;
        default:
            break;
    }
    log(_debug_netclient, DEBUG, 0, 0, "NetClientSPI %s: Received %s, id = %lld", name,
        DirProtocol::name(it.type), id);
    // Decoded here, before any latch is looked up, so the registry lock is never held for it. What
    // the value takes decoded is bounded by what the link may still hold, and what waits for the
    // library's threads is charged that, or its wire estimate when higher. What the link holds
    // counts whole: its queued input and what waits to go out on it.
    long long room = linkhold::maxQueued() - linkhold::queued(c->serial()) - c->unsentBytes();
    m->setDecodeLimit(room > 0 ? room : 1);
    int rc = DirProtocol::readFromServer(m, it);
    if (m->overDecodeLimit()) {
        dropOverBudget(c, "sent a value that decodes to more than the link may hold");
        return 0;
    }
    long long held = 0;
    if (hold) {
        held = holdFor(c, std::max(linkhold::costOf((long long)m->bufferBytes()), m->decodedBytes() + 256));
        if (held < 0) return 0;
    }
    const char* aid = assetIdOrEmpty();
    switch (it.type) {
        case M_SEARCH_REPLY:
            setLatchValue(lockReply(id, c, it.type), rc, it.results, nullptr);
            break;
        case M_RESOLVE_REPLY:
            setLatchValue(lockReply(id, c, it.type), rc, it.object, "Protocol Error");
            break;
        case M_GET_ATTRIBUTES_REPLY:
            setLatchValue(lockReply(id, c, it.type), rc, it.attributes, "Protocol Error");
            break;
        case M_GET_ACL:
            setLatchValue(lockReply(id, c, it.type), rc, it.acl, "Protocol Error");
            break;
        case M_LIST_REPLY:
            setLatchValue(lockReply(id, c, it.type), rc, it.classes, "Protocol Error");
            break;
        case M_ERROR_REPLY: {
            DelayedEvent* e = lockReply(id, c, M_ERROR_REPLY);
            if (e) {
                if (!e->done) {
                    if (rc != 0)
                        e->setError("Protocol Error", NC_PROTOCOL);
                    else
                        e->setError(it.code);
                }
                e->release();
            }
            break;
        }
        // Executes settle only those sent on this link (checked above, and again on the exec-dir
        // thread, which may have ended them meanwhile).
        case M_EXECUTE_REPLY:
            if (rc == 0 && it.result) {
                Directory::executeComplete(id, it.result, c->serial(), held);
                it.result = nullptr;
            } else {
                Directory::executeComplete(id, NC_PROTOCOL, c->serial(), held);
            }
            break;
        case M_EXEC_ERROR_REPLY:
            Directory::executeComplete(id, rc == 0 ? it.code : NC_PROTOCOL, c->serial(), held);
            break;
        case M_EXECUTE_UPDATE:
            if (rc == 0 && it.update) {
                Directory::executeUpdated(id, it.update, c->serial(), held);
                it.update = nullptr;
            } else {
                linkhold::give(c->serial(), held);
            }
            break;
        case M_READ_REMOTE_FILE_REPLY:
            if (rc == 0) onReadReply(id, it.size, c);
            break;
        case M_READ_REMOTE_FILE_DATA:
            if (rc == 0 && !feedInputs(id, c->serial(), it.size, it.data, it.dataLength))
                dropOverBudget(c, "sent a stream more than its size, or than a stream may be");
            break;
        case M_LISTENER_UPDATE:
            if (rc != 0 || !it.results || !it.results->getHead()) {
                log(ERROR, 0, 0, "NetClientSPI %s: M_LISTENER_UPDATE, protocol error in update", name);
                break;
            }
            Directory::processDirectoryUpdateFrom(this, it.listenerId, it.kind, it.results->getHead()->entry,
                                                  it.results->getHead()->attributes,
                                                  it.results->getHead()->acl);
            break;
        case M_LISTENER_UPDATE2:
            if (!it.results) {
                log(0, "NetClientSPI %s: M_LISTENER_UPDATE2, protocol error in update", name);
                break;
            }
            // Entries decoded before a bad one are still delivered.
            for (DirectoryEnumeration::EnumEntry* e = it.results->getHead(); e; e = e->next)
                Directory::processDirectoryUpdateFrom(this, it.listenerId, it.kind, e->entry, e->attributes,
                                                      e->acl);
            if (rc != 0) log(0, "NetClientSPI %s: M_LISTENER_UPDATE2, failed to connect", name);
            break;
        case M_OPEN_LISTENER_REPLY:
            Directory::listenCompleteFrom(id, this);
            break;
        case M_SEARCH_PARTIAL_REPLY:
            if (rc != 0) {
                DelayedEvent* e = lockReply(id, c, M_SEARCH_PARTIAL_REPLY);
                if (!e) {
                    log(0, "NetClientSPI %s: no prior search context. Search fails", name);
                    break;
                }
                delete reinterpret_cast<DirectoryEnumeration*>(e->userData3);
                e->userData3 = 0;
                if (!e->done) e->setError(NC_PROTOCOL);
                e->release();
                break;
            }
            handlePartial(it, c, m->decodedBytes());
            break;
        case M_MARK_START_ALERT_SYNC:
            callManaged([&](ManagedConnectionListener* ml) { ml->aMonStartSync(aid); });
            if (viewers) postDelivery(this, new AlertDelivery{0, nullptr, nullptr, c->serial(), held});
            break;
        case M_MARK_END_ALERT_SYNC:
            callManaged([&](ManagedConnectionListener* ml) {
                char addr[64];
                if (c->getPeerAddress(addr, sizeof addr) != 0) addr[0] = 0;
                ml->aMonEndSync(asset && asset->name ? asset->name : "", aid, addr);
            });
            if (viewers) postDelivery(this, new AlertDelivery{1, nullptr, nullptr, c->serial(), held});
            break;
        case M_ALERT_UPDATE: {
            if (rc != 0 || !it.alert) {
                linkhold::give(c->serial(), held);
                break;
            }
            if (_spi_debug) {
                char* t = it.alert->toString(nullptr);
                log(0, "NetClientSPI %s: M_ALERT_UPDATE: %s", name, t ? t : "");
                free(t);
            }
            // The viewers' copy (when any listens) is made before the managed listener takes the
            // original.
            Alert* copy = viewers ? new Alert(*it.alert) : nullptr;
            callManaged([&](ManagedConnectionListener* ml) {
                ml->aMalertUpdated(aid, it.alert);
                it.alert = nullptr;
            });
            if (copy) postDelivery(this, new AlertDelivery{2, copy, nullptr, c->serial(), held});
            break;
        }
        case M_ALERT_CLEAR:
            if (rc != 0 || !it.text1) {
                linkhold::give(c->serial(), held);
                break;
            }
            callManaged([&](ManagedConnectionListener* ml) { ml->aMalertDestroyed(aid, it.text1); });
            if (viewers)
                postDelivery(this, new AlertDelivery{3, nullptr, strdup(it.text1), c->serial(), held});
            break;
        case M_DOMAIN_ATTRIBUTES: {
            // The answer to the request a link makes as it comes up, taken once (completeConnect
            // ends the wait): pushed unasked it would move where file transfers go and bring the
            // link up again.
            stateBlock.lock();
            bool asked = domainAttrAskedMs != 0 && connection == c;
            stateBlock.unlock();
            if (!asked) {
                log(0, "NetClientSPI %s: domain attributes nobody asked for dropped", name);
                break;
            }
            if (rc == 0 && it.attributes) {
                if (_spi_debug) {
                    char* t = it.attributes->toString(nullptr);
                    log(0, "NetClientSPI %s: got domain attributes: %s", name, t ? t : "");
                    free(t);
                }
                // Kept: they tell where this server's file transfers go ("ftPort").
                setDomainAttributes(it.attributes);
                it.attributes = nullptr;
                completeConnect();
            }
            break;
        }
        case M_EVENT_DISPATCH:
            if (rc == 0 && it.event) {
                QibEvent* ev = it.event;
                it.event = nullptr;
                // The acknowledgement is built first (the dispatcher takes the event) and sent only
                // once the event is in the dispatcher's hands.
                Message* ack = DirProtocol::ack(M_EVENT_ACK, ev->domain, ev->asset, ev->guid);
                if (eventDispatcher)
                    eventDispatcher(ev);
                else
                    delete ev;
                sendOn(c, ack);
            }
            break;
        case M_STATS_UPLOAD:
            if (rc == 0 && it.stats && statDispatcher) {
                // The agent's own provider files under its own asset id, whatever the wire says.
                const char* assetName = asset && asset->id ? asset->id : it.text2;
                if (isPlainName(it.text1) && isPlainName(assetName)) {
                    statDispatcher(it.text1, assetName, it.stats);
                    it.stats = nullptr;
                } else {
                    log(0, "NetClientSPI %s: M_STATS_UPLOAD with an unusable name dropped", name);
                }
            }
            break;
        case M_CI_UPDATE:
            if (rc == 0 && it.ciUpdate) {
                CiUpdate* u = it.ciUpdate;
                if (_spi_debug) {
                    std::string classes;
                    int n = 0;
                    CiUpdateIterator* ci = u->createIterator();
                    while (Ci* item = ci->next()) {
                        classes += std::string(n++ ? "," : "") + (item->ciClass ? item->ciClass : "(null)");
                    }
                    CiUpdate::freeIterator(ci);
                    log(0, "NetClientSPI %s: configuration-item update %s from %s: %d items (%s)", name,
                        u->guid ? u->guid : "(null)", u->asset ? u->asset : "(null)", n, classes.c_str());
                }
                sendOn(c, DirProtocol::ack(M_CI_ACK, u->domain, u->asset, u->guid));
            }
            break;
        case M_GET_SECURITYOBJECT:
            if (rc == 0) onSecurityObjectRequest(it, c);
            break;
        case M_VERIFY_CERT:
            if (rc == 0) onVerifyCert(it, c);
            break;
        case M_PROVE_DOMAIN: {
            // The agent acts on nothing this server says before it checked the signature.
            char* sig = nullptr;
            size_t len = 0;
            if (rc == 0 && domainProver &&
                domainProver((const unsigned char*)it.data, it.dataLength, c->_peerCert, &sig, &len) == 0) {
                sendOn(c, DirProtocol::proveDomain(M_PROVE_DOMAIN_REPLY, sig, len));
            } else {
                log(0,
                    "NetClientSPI %s: no proof of the domain key for the agent; it will not take this server",
                    name);
            }
            free(sig);
            break;
        }
        default:
            break;
    }
    return 0;
}
