/*
 * Relays alerts, events and configuration updates between local code, managed connections, viewers
 * and one domain server connection, and keeps a board of current alerts. Local and received
 * changes meet in doAlertUpdated and doAlertDestroyed, which send them out first and then, or in
 * the same step, change the board. Important events and configuration updates wait in an outbox
 * until acknowledged, and initiateResync replays board and outbox to a new server connection.
 * _alertsLock guards board, outbox and _server, _listenersLock the viewers and listeners,
 * _monitorLock the connection states, lvBlock the pending certificate checks.
 */
#include "server/alertmgr.h"

#include <openssl/pem.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "directory/ci.h"
#include "directory/dirname.h"
#include "directory/dirprotocol.h"
#include "directory/hooks.h"
#include "directory/principal.h"
#include "directory/qibevent.h"
#include "directory/secobj.h"
#include "directory/stats.h"
#include "runtime/coms.h"
#include "runtime/log.h"
#include "runtime/message.h"
#include "server/dirserv.h"
#include "server/domctxt.h"
#include "server/lpc.h"
#include "server/qibrane.h"
#include "zem/any.h"

#define ALERTLOG(...) log(_debug_alert, DEBUG, 0, 0, __VA_ARGS__)

QibraneAlertManager* QibraneAlertManager::_addMgr = nullptr;

namespace {

// Certificate checks waiting for the domain server's answer, with the connection each went out on
// (which holds a lock until the answer or its end). Each goes out under an id of this daemon's own:
// the children number their checks independently, so their ids repeat across children.
struct PendingValidation {
    // Owned by the list from the moment validateCert returns 0. Whoever takes the record out,
    // verifyCertReply or notifyConnectionCleanup, must reply once, delete it and release the
    // connection lock.
    LpcValidate* validation;
    Connection* server;
    long long sentId;
};
// Allocated once and not deleted, so no static destructor runs at process exit while another
// thread may still be using the lock or the list.
CriticalBlock& lvBlock = *new CriticalBlock();
std::vector<PendingValidation>& lvList = *new std::vector<PendingValidation>();
long long lvNextId = 0;  // lvBlock

// Every manager ever made: they outlive their contexts and stay reachable until the process ends.
CriticalBlock& allBlock = *new CriticalBlock();
std::vector<QibraneAlertManager*>& allManagers = *new std::vector<QibraneAlertManager*>();

char* dup(const char* s) { return s ? strdup(s) : nullptr; }

// Makes a missing text and an empty one the same key: alerts without a guid share the board's
// chain for "".
const char* orEmpty(const char* s) { return s ? s : ""; }

// "//host:id=<id>", built as a name rather than parsed, so an id cannot change its shape.
DirName* hostName(const char* hostId) {
    DirName* n = new DirName();
    n->append(new DirNameEntry("host", "id", hostId));
    n->absolute = true;
    n->domainRef = true;
    return n;
}

void eraseFrom(std::vector<QibraneAlertManager::AlertEntry*>& v, QibraneAlertManager::AlertEntry* e) {
    auto it = std::find(v.begin(), v.end(), e);
    if (it != v.end()) v.erase(it);
}

// An empty list is recognised by a null tail. The node's own next pointer is not touched here, so
// it must already be null or the list would not end at the new tail.
template <class Node>
void append(Node*& head, Node*& tail, Node* n) {
    if (tail)
        tail->next = n;
    else
        head = n;
    tail = n;
}

// The first node whose item has that guid, unlinked; NULL when none.
template <class Node>
Node* unlinkByGuid(Node*& head, Node*& tail, const char* guid) {
    if (!guid) return nullptr;
    Node* prev = nullptr;
    for (Node* q = head; q; prev = q, q = q->next) {
        if (!q->item->guid || strcmp(q->item->guid, guid) != 0) continue;
        if (prev)
            prev->next = q->next;
        else
            head = q->next;
        // Removing the sole node sets tail back to null, which append needs in order to start a
        // new list; a tail left on the removed node would lose later additions.
        if (tail == q) tail = prev;
        return q;
    }
    return nullptr;
}

struct StateRow {
    int level;
    const char* id;
};
// Level and message id for each connection state. setState uses the state value as the index, so
// the rows must follow the numbering of the AMON_ constants, and a new state needs a row here.
const StateRow kStates[] = {{0, nullptr}, {2, "1.1.1"}, {1, "1.1.2"},
                            {2, "1.1.3"}, {2, "1.1.4"}, {2, "1.1.5"}};

}  // namespace

QibraneAlertManager::QibraneAlertManager(DomainContext* c)
    : _server(nullptr),
      _entries(nullptr),
      _monitors(nullptr),
      _viewers(nullptr),
      _domain(dup(c->domain)),
      _asset(dup(c->asset)),
      _displayName(dup(c->displayName)),
      _eventHead(nullptr),
      _eventTail(nullptr),
      _ciHead(nullptr),
      _ciTail(nullptr),
      _listeners(nullptr) {
    _factory.setAlertManager(this);
    {
        CriticalSection cs(allBlock);
        allManagers.push_back(this);
    }
    ALERTLOG("AlertMgr: %s: Created", _displayName);
    // A manager without an asset becomes the target of the global listener hook, the latest one
    // made replacing an earlier one. One with an asset queues a RESTART event instead; as it is
    // important and no server is connected yet, it waits in the outbox for the first
    // connectServer.
    if (!_asset) {
        _addMgr = this;
        ::addLocalAlertListener = _addStub;
    } else {
        QibEvent* e = new QibEvent(_domain, _asset, "RESTART");
        e->important = true;
        e->assetId = dup(_asset);
        queueEvent(e);
    }
}

// ---------------------------------------------------------------- sending

void QibraneAlertManager::send(Connection* c, Message* m) {
    if (c)
        c->send(m);
    else
        delete m;
}

// The caller holds _listenersLock. A null alert means a clear of guid; otherwise guid is not
// looked at.
void QibraneAlertManager::broadcast(const Alert* a, const char* guid) {
    // One message per viewer: send() takes it.
    for (Viewer* v = _viewers; v; v = v->next)
        v->connection->send(a ? DirProtocol::alertUpdate(a) : DirProtocol::alertClear(guid));
}

// ---------------------------------------------------------------- board

namespace {

uint64_t guidHashOf(const char* guid, size_t length) {
    return std::hash<std::string_view>()(std::string_view(guid, length));
}

// Hash and length are compared first, so the text is read just for likely matches, and memcmp
// stays within both texts because their lengths are equal.
bool sameGuidText(const QibraneAlertManager::AlertEntry* e, const char* guid, size_t length, uint64_t hash) {
    return e->guidHash == hash && e->guidLength == length && memcmp(e->guid, guid, length) == 0;
}

}  // namespace

// Linear probing: returns the slot holding this guid, or the free slot where it would go. The size
// is a power of two (64, then doubled), so the mask works as a modulo: hash 130 in 64 slots starts
// at 130 & 63 = 2, then tries 3. The table must not be empty, and the loop ends because put keeps
// some slots free.
size_t QibraneAlertManager::GuidIndex::slotOf(const char* guid, size_t length, uint64_t hash) const {
    size_t mask = _slots.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& s = _slots[i];
        if (!s.entry || (s.hash == hash && sameGuidText(s.entry, guid, length, hash))) return i;
    }
}

QibraneAlertManager::AlertEntry* QibraneAlertManager::GuidIndex::find(const char* guid, size_t length,
                                                                      uint64_t hash) const {
    // Before the first put there are no slots, and slotOf would compute its mask from a size of 0.
    if (_slots.empty()) return nullptr;
    return _slots[slotOf(guid, length, hash)].entry;
}

void QibraneAlertManager::GuidIndex::grow() {
    std::vector<Slot> old;
    old.swap(_slots);
    _slots.assign(old.empty() ? 64 : old.size() * 2, Slot{0, nullptr});
    size_t mask = _slots.size() - 1;
    // Slots move to the first free place from their new home without comparing texts, since a guid
    // has one slot at most. _count stays as it is because nothing is added or lost.
    for (const Slot& s : old) {
        if (!s.entry) continue;
        size_t i = s.hash & mask;
        while (_slots[i].entry) i = (i + 1) & mask;
        _slots[i] = s;
    }
}

void QibraneAlertManager::GuidIndex::put(AlertEntry* e) {
    // At most three quarters full, so that probes stay short.
    if ((_count + 1) * 4 > _slots.size() * 3) grow();
    Slot& s = _slots[slotOf(e->guid, e->guidLength, e->guidHash)];
    // A guid already present keeps its slot and just gets a new entry in it. linkEntry and
    // unlinkEntry rely on this to change the head of a chain without touching the count.
    if (!s.entry) _count++;
    s.hash = e->guidHash;
    s.entry = e;
}

// Removes the slot of this guid whichever entry it holds, so unlinkEntry calls it just for a chain
// head with no older entry behind it.
void QibraneAlertManager::GuidIndex::erase(const AlertEntry* e) {
    if (_slots.empty()) return;
    size_t mask = _slots.size() - 1;
    size_t hole = slotOf(e->guid, e->guidLength, e->guidHash);
    if (!_slots[hole].entry) return;
    _count--;
    // Backward shift: later slots of the same run move up into the hole when their home allows,
    // so that no probe ever stops early at it.
    for (size_t j = (hole + 1) & mask; _slots[j].entry; j = (j + 1) & mask) {
        size_t home = _slots[j].hash & mask;
        // A slot must stay when its home lies after the hole and up to j, going round the end.
        // With hole 5 and j 6, home 4 moves but home 6 stays. Wrapped, with hole 63 and j 1, home
        // 62 moves but home 0 stays, because a probe from 0 does not pass slot 63.
        bool movable = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
        if (movable) {
            _slots[hole] = _slots[j];
            hole = j;
        }
    }
    _slots[hole] = Slot{0, nullptr};
}

// Entry and guid text share one allocation, the text right behind the struct, so an entry must be
// freed through dropEntry and not by a plain delete. The text is a copy, so the index stays valid
// when the entry's alert is later replaced and freed. The caller holds _alertsLock.
QibraneAlertManager::AlertEntry* QibraneAlertManager::newEntry(Alert* a, const char* source) {
    const char* guid = orEmpty(a->guid);
    size_t length = strlen(guid);
    void* mem = ::operator new(sizeof(AlertEntry) + length + 1);
    AlertEntry* e = new (mem) AlertEntry();
    e->alert = a;
    e->guid = reinterpret_cast<char*>(e + 1);
    memcpy(e->guid, guid, length + 1);
    e->guidLength = length;
    e->guidHash = guidHashOf(guid, length);
    e->refreshed = true;
    if (source) {
        auto s = _bySource.find(source);
        SourceEntries* list;
        if (s != _bySource.end()) {
            list = s->second;
        } else {
            list = new SourceEntries{strdup(source), {}};
            // The map key is a view into list->id, not a copy, so that string must live as long as
            // the map element does.
            _bySource.emplace(std::string_view(list->id), list);
        }
        e->sourceList = list;
        e->source = list->id;
    }
    // Linking comes last because it reads the guid, its length and hash, and the source list set
    // above.
    linkEntry(e);
    return e;
}

// Frees the entry but not its alert; a caller that has to free the alert must save the pointer
// first, as doAlertDestroyed does.
void QibraneAlertManager::dropEntry(AlertEntry* e) {
    unlinkEntry(e);
    e->~AlertEntry();
    ::operator delete(e);
}

void QibraneAlertManager::linkEntry(AlertEntry* e) {
    e->prev = nullptr;
    e->next = _entries;
    if (_entries) _entries->prev = e;
    _entries = e;
    // The newest entry heads the chain of its guid.
    e->sameGuid = _byGuid.find(e->guid, e->guidLength, e->guidHash);
    // The older head has to be saved in sameGuid before this call: put overwrites the slot, and
    // the rest of the chain would become unreachable.
    _byGuid.put(e);
    if (e->sourceList) e->sourceList->entries.push_back(e);
}

void QibraneAlertManager::unlinkEntry(AlertEntry* e) {
    if (e->prev)
        e->prev->next = e->next;
    else
        _entries = e->next;
    if (e->next) e->next->prev = e->prev;
    AlertEntry* head = _byGuid.find(e->guid, e->guidLength, e->guidHash);
    if (head == e) {
        // When the head goes, the next older entry of the same guid takes over its slot. Erasing
        // the slot instead would hide that older entry from findByGuid while it is still in the
        // list.
        if (e->sameGuid)
            _byGuid.put(e->sameGuid);
        else
            _byGuid.erase(e);
    } else {
        for (AlertEntry* p = head; p; p = p->sameGuid)
            if (p->sameGuid == e) {
                p->sameGuid = e->sameGuid;
                break;
            }
    }
    if (SourceEntries* list = e->sourceList) {
        eraseFrom(list->entries, e);
        if (list->entries.empty()) {
            // The map element goes before the text its key points to; erasing after the free would
            // compare against released memory.
            _bySource.erase(std::string_view(list->id));
            free(list->id);
            delete list;
        }
        e->sourceList = nullptr;
        e->source = nullptr;
    }
}

QibraneAlertManager::AlertEntry* QibraneAlertManager::findByGuid(const char* guid) {
    // The newest entry of that guid is the first in list order.
    const char* g = orEmpty(guid);
    size_t length = strlen(g);
    return _byGuid.find(g, length, guidHashOf(g, length));
}

int QibraneAlertManager::alertCount() {
    CriticalSection cs(_alertsLock);
    int n = 0;
    for (AlertEntry* e = _entries; e; e = e->next) n++;
    return n;
}

int QibraneAlertManager::queuedEventCount(const char* eventClass) {
    return (int)queuedEventGuids(eventClass).size();
}

std::vector<std::string> QibraneAlertManager::queuedEventGuids(const char* eventClass) {
    std::vector<std::string> out;
    CriticalSection cs(_alertsLock);
    for (QueuedEvent* q = _eventHead; q; q = q->next)
        if (q->item->eventClass && eventClass && strcmp(q->item->eventClass, eventClass) == 0)
            out.push_back(orEmpty(q->item->guid));
    return out;
}

// A null source marks a local alert, which stays with its owner; with a source the alert is
// received and this method takes it. Local updates are sent to the server, while viewers and
// listeners get both kinds. Each listener is handed a copy of its own, which is not freed here.
void QibraneAlertManager::doAlertUpdated(const char* source, Alert* a) {
    {
        CriticalSection cs(_alertsLock);
        if (!source && _server) _server->send(DirProtocol::alertUpdate(a));
    }
    {
        CriticalSection cs(_listenersLock);
        broadcast(a, nullptr);
        for (LocalListener* l = _listeners; l; l = l->next) l->listener->alertUpdated(new Alert(*a));
    }
    if (a->isEvent) {
        // A received event alert is not kept on the board; it is ours to free.
        if (source) delete a;
        return;
    }
    // Holds what has to be freed at the end: the previous alert when a received entry is updated,
    // or the new copy itself when its guid belongs to a local alert. It stays null for a new guid.
    Alert* old = nullptr;
    {
        CriticalSection cs(_alertsLock);
        AlertEntry* e = findByGuid(a->guid);
        if (e && e->source) {
            // Same guid, so the indexes (which hold their own copies of the keys) stay right.
            old = e->alert;
            e->alert = a;
            e->refreshed = true;
        } else if (e) {
            // The entry already refers to this live alert; a received copy is not needed.
            if (source && e->alert != a) old = a;
        } else {
            newEntry(a, source);
        }
    }
    // Outside the alerts lock: freeing an alert of our own factory calls back into it.
    delete old;
}

// The clear goes to the server, viewers and listeners even when the board has no such guid, and
// whether it began locally or on a managed connection. deleteAlert says whether alerts the board
// owns are freed as well.
void QibraneAlertManager::doAlertDestroyed(const char* guidIn, bool deleteAlert) {
    // Our own copy: guidIn may be the text of an alert or entry freed here. Short guids stay on
    // the stack.
    char shortGuid[80];
    std::string longGuid;
    const char* guid = orEmpty(guidIn);
    size_t length = strlen(guid);
    if (length < sizeof shortGuid) {
        memcpy(shortGuid, guid, length + 1);
        guid = shortGuid;
    } else {
        longGuid = guid;
        guid = longGuid.c_str();
    }
    uint64_t hash = guidHashOf(guid, length);
    // Nearly always one alert per guid: no allocation for it.
    Alert* first = nullptr;
    std::vector<Alert*> doomed;
    {
        CriticalSection cs(_alertsLock);
        if (_server) _server->send(DirProtocol::alertClear(guid));
        // Each pass takes the newest entry of the guid, and dropping it brings the next older one
        // to the front. Two entries with one guid take two passes, and the third look-up ends the
        // loop.
        while (AlertEntry* e = _byGuid.find(guid, length, hash)) {
            // Only received alerts are the board's: a local one belongs to its monitor, whatever
            // guid a clear names.
            if (deleteAlert && e->source) {
                if (!first)
                    first = e->alert;
                else
                    doomed.push_back(e->alert);
            }
            dropEntry(e);
        }
    }
    {
        CriticalSection cs(_listenersLock);
        broadcast(nullptr, guid);
        for (LocalListener* l = _listeners; l; l = l->next) l->listener->alertDestroyed(guid);
    }
    delete first;
    for (Alert* a : doomed) delete a;
}

// ---------------------------------------------------------------- AlertManager

void QibraneAlertManager::alertDestroyed(Alert* a) {
    ALERTLOG("AlertMgr: %s: local alert destroyed", _displayName);
    // Passes false because deleting an alert is what leads here: the board must forget it without
    // freeing it a second time.
    doAlertDestroyed(a->guid, false);
}

void QibraneAlertManager::alertUpdated(Alert* a) {
    if (_debug_alert <= DEBUG) {
        char* t = a->toString(nullptr);
        ALERTLOG("AlertMgr: %s: local alert created: %s", _displayName, orEmpty(t));
        free(t);
    }
    const char* hostId = _asset ? _asset : "DrelServer";
    // Gives the alert a full name under this host. A missing name becomes the host itself, a
    // relative one gets the host in front, and one that already has domainRef set is left alone.
    if (!a->createdAbout) {
        a->createdAbout = hostName(hostId);
    } else if (!a->createdAbout->domainRef) {
        a->createdAbout->prepend(new DirNameEntry("host", "id", hostId));
        a->createdAbout->absolute = true;
        a->createdAbout->domainRef = true;
    }
    if (!a->createdBy) a->createdBy = hostName(hostId);
    doAlertUpdated(nullptr, a);
}

void QibraneAlertManager::queueEvent(QibEvent* e) { queueEvent(e, nullptr, 0); }

// Takes over the event on every path: a refused one is freed, an important one is kept until
// ackEvent, and any other is freed after one attempt to send it. So an unimportant event is lost
// while no server is connected.
void QibraneAlertManager::queueEvent(QibEvent* e, const char* origin, size_t bytes) {
    if (!e) return;
    if (_debug_alert <= DEBUG) {
        char* t = e->toString(nullptr);
        ALERTLOG("AlertMgr: %s: queued event: %s", _displayName, orEmpty(t));
        free(t);
    }
    if (!e->asset) e->asset = dup(_asset);
    if (!e->domain) e->domain = dup(_domain);
    // Read before the event is published. Once the lock is released, an acknowledgement on another
    // thread may free an important event, so e->important must not be read after that.
    bool keep = e->important;
    {
        CriticalSection cs(_alertsLock);
        if (keep && origin && *origin) {
            // A helper cannot grow the outbox without bound while the server does not answer.
            int count = 0;
            size_t held = 0;
            for (QueuedEvent* q = _eventHead; q; q = q->next) {
                if (q->origin != origin) continue;
                count++;
                held += q->bytes;
            }
            // Both limits apply per helper and count events not yet acknowledged. Reaching
            // kHelperEventBytes exactly is still accepted, one byte more is refused. Events
            // without an origin, and unimportant ones, are not limited.
            if (count >= kHelperEvents || held + bytes > kHelperEventBytes) {
                static std::atomic<unsigned> refused{0};
                unsigned n = ++refused;
                // One line for the first refusals, then one per hundred.
                if (n <= 10 || n % 100 == 0)
                    log(0,
                        "AlertMgr: %s: event from helper %s refused: %d events (%zu bytes) of it await "
                        "acknowledgement (%u refused)",
                        _displayName, origin, count, held, n);
                delete e;
                return;
            }
        }
        if (keep) {
            append(_eventHead, _eventTail, new QueuedEvent{e, nullptr, origin ? origin : "", bytes});
        }
        // Queued and sent under one hold of the lock, so events are sent in the order in which
        // they stand in the outbox.
        if (_server) _server->send(DirProtocol::eventDispatch(e));
    }
    if (!keep) delete e;
}

// ---------------------------------------------------------------- managed connections

void QibraneAlertManager::aMalertUpdated(const char* source, Alert* a) {
    if (a) doAlertUpdated(source, a);
}

void QibraneAlertManager::aMalertDestroyed(const char*, const char* guid) { doAlertDestroyed(guid, true); }

// First half of a mark and sweep. Updates that arrive during the sync set refreshed again, new
// entries start with it set, and aMonEndSync clears whatever is still unmarked.
void QibraneAlertManager::aMonStartSync(const char* source) {
    CriticalSection cs(_alertsLock);
    auto s = _bySource.find(orEmpty(source));
    if (s == _bySource.end()) return;
    for (AlertEntry* e : s->second->entries) e->refreshed = false;
}

void QibraneAlertManager::aMonEndSync(const char* first, const char* source, const char* third) {
    // The guids are copied because doAlertDestroyed takes _alertsLock itself and removes entries
    // from the very list that is walked here.
    std::vector<std::string> stale;
    {
        CriticalSection cs(_alertsLock);
        auto s = _bySource.find(orEmpty(source));
        if (s != _bySource.end())
            for (AlertEntry* e : s->second->entries)
                if (!e->refreshed) stale.push_back(e->guid);
    }
    for (const std::string& g : stale) doAlertDestroyed(g.c_str(), true);
    if (source) {
        Alert* gone = nullptr;
        {
            // The alert is deleted with _monitorLock held, and the callback then takes _alertsLock
            // and _listenersLock. The order is therefore _monitorLock first; code holding one of
            // the other two must not ask for it.
            CriticalSection cs(_monitorLock);
            AssetMonitorEntry* m = findOrCreate(source);
            gone = m->alert;
            m->alert = nullptr;
            m->state = AMON_NEW;
            // Deleting reaches alertDestroyed, which clears it everywhere.
            delete gone;
        }
    }
    fireConnectionEvent(source, "RECONNECTED");
    if (DirServ::pool) DirServ::pool->queueIdent(first, source, third);
}

QibraneAlertManager::AssetMonitorEntry* QibraneAlertManager::findOrCreate(const char* assetId) {
    auto found = _monitorById.find(orEmpty(assetId));
    if (found != _monitorById.end()) return found->second;
    AssetMonitorEntry* e = new AssetMonitorEntry{nullptr, strdup(orEmpty(assetId)), AMON_NEW, _monitors};
    _monitors = e;
    _monitorById[e->assetId] = e;
    return e;
}

// The caller holds _monitorLock. The alert is made on first use and then updated in place, so an
// asset has one connection alert that changes its level and text rather than one per state.
void QibraneAlertManager::setState(AssetMonitorEntry* e, int state, const char* reason) {
    if (!e->alert) e->alert = _factory.createAlert(hostName(e->assetId));
    e->state = state;
    const StateRow& r = kStates[state];
    if (state == AMON_CANNOT_CONNECT)
        e->alert->update(r.level, 0, r.id, new Any(orEmpty(reason)), (Any*)nullptr);
    else
        e->alert->update(r.level, 0, r.id, (Any*)nullptr);
}

void QibraneAlertManager::fireConnectionEvent(const char* assetId, const char* eventClass) {
    QibEvent* e = new QibEvent(_domain, assetId, eventClass);
    e->assetId = dup(assetId);
    Qibrane::instance()->fireEventListeners(e);
}

void QibraneAlertManager::aMonAlertListenerConnected(const char* assetId) {
    if (!assetId) return;
    CriticalSection cs(_monitorLock);
    AssetMonitorEntry* e = findOrCreate(assetId);
    if (e->alert && e->state == AMON_CONNECTED) return;
    setState(e, AMON_CONNECTED, nullptr);
}

void QibraneAlertManager::aMonAlertListenerDisconnected(const char* assetId) {
    if (!assetId) return;
    {
        CriticalSection cs(_monitorLock);
        AssetMonitorEntry* e = findOrCreate(assetId);
        // A disconnect replaces just a new or connected state. A more telling one, such as
        // AMON_AUTH_REFUSED, stays on the board when the connection ends afterwards. The event
        // below is fired in either case.
        if (!e->alert || e->state == AMON_NEW || e->state == AMON_CONNECTED)
            setState(e, AMON_DISCONNECTED, nullptr);
    }
    fireConnectionEvent(assetId, "DISCONNECTED");
}

void QibraneAlertManager::aMonAlertListenerCannotConnect(const char* assetId, const char* reason) {
    if (!assetId) return;
    const char* why = orEmpty(reason);
    {
        CriticalSection cs(_monitorLock);
        AssetMonitorEntry* e = findOrCreate(assetId);
        // The cause is recognised by the wording of the reason, so these texts are a contract with
        // whoever supplies them: one starting with "Auth" is a refusal. The callback runs on
        // entering that state, not on each retry, and with _monitorLock held.
        if (strncmp(why, "Auth", 4) == 0 || strncmp(why, "The cert", 8) == 0) {
            if (e->state != AMON_AUTH_REFUSED || !e->alert) {
                Qibrane* q = Qibrane::instance();
                if (q->authFailureCallback)
                    q->authFailureCallback(3, nullptr, assetId, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr);
                setState(e, AMON_AUTH_REFUSED, nullptr);
            }
        } else if (strcmp(why, "Unable to lookup hostname") == 0) {
            if (e->state != AMON_NO_HOSTNAME || !e->alert) setState(e, AMON_NO_HOSTNAME, nullptr);
        } else if (e->state != AMON_CANNOT_CONNECT || !e->alert) {
            // Further failures in this state leave the alert untouched, so it keeps showing the
            // first reason.
            setState(e, AMON_CANNOT_CONNECT, why);
        }
    }
    fireConnectionEvent(assetId, "DISCONNECTED");
}

void QibraneAlertManager::aMonAlertListenerClosed(const char* assetId) {
    CriticalSection cs(_monitorLock);
    for (AssetMonitorEntry** p = &_monitors; *p; p = &(*p)->next) {
        AssetMonitorEntry* e = *p;
        if (strcmp(e->assetId, orEmpty(assetId)) != 0) continue;
        *p = e->next;
        _monitorById.erase(e->assetId);
        free(e->assetId);
        delete e->alert;
        delete e;
        return;
    }
}

// ---------------------------------------------------------------- listeners and connections

void QibraneAlertManager::addLocalAlertListener(AlertListener* l) {
    if (!l) return;
    CriticalSection cs(_listenersLock);
    _listeners = new LocalListener{l, _listeners};
}

void QibraneAlertManager::_addStub(AlertListener* l) {
    if (_addMgr) _addMgr->addLocalAlertListener(l);
}

void QibraneAlertManager::connectServer(Connection* c) {
    if (!c) return;
    Connection* previous = nullptr;
    {
        CriticalSection cs(_alertsLock);
        // The new lock is taken before the previous one is released. If the same connection syncs
        // again, its count therefore does not drop in between.
        c->addLock();
        previous = _server;
        _server = c;
    }
    // Each server sync replaces the previous connection.
    if (previous) previous->removeLock();
    initiateResync(c, true);
}

// Takes over the principal on every path, a null connection included. The viewer is registered
// before the board is sent, so updates broadcast during the resync reach it too.
void QibraneAlertManager::connectViewer(Connection* c, Principal* p) {
    if (!c) {
        delete p;
        return;
    }
    log(_debug_alert, ERROR, 0, 0, "AlertMgr: %s: viewer connected", _displayName);
    // One viewer per connection: a repeated sync replaces its principal and resends the board.
    Principal* replaced = nullptr;
    bool known = false;
    {
        CriticalSection cs(_listenersLock);
        for (Viewer* v = _viewers; v && !known; v = v->next) {
            if (v->connection != c) continue;
            replaced = v->principal;
            v->principal = p;
            known = true;
        }
        if (!known) {
            c->addLock();
            _viewers = new Viewer{c, p, _viewers};
        }
    }
    delete replaced;
    initiateResync(c, false);
}

void QibraneAlertManager::notifyConnectionCleanup(Connection* c) {
    if (!c) return;
    bool wasServer = false;
    {
        CriticalSection cs(_alertsLock);
        if (c == _server) {
            // Clearing _server before the scan below matters: validateCert adds its record under
            // _alertsLock and just for the current server, so no new check can be registered on
            // this connection once the scan starts.
            _server = nullptr;
            wasServer = true;
        }
    }
    {
        // Checks that went out on it will get no answer now: refuse them rather than leave the
        // local callers waiting. It may have been replaced as the server connection already.
        std::vector<LpcValidate*> orphans;
        {
            CriticalSection cs(lvBlock);
            for (size_t i = 0; i < lvList.size();) {
                if (lvList[i].server == c) {
                    orphans.push_back(lvList[i].validation);
                    lvList.erase(lvList.begin() + i);
                } else {
                    // The index moves on just when nothing was erased, as an erase shifts the next
                    // record into position i.
                    i++;
                }
            }
        }
        for (LpcValidate* v : orphans) {
            v->reply(false);
            delete v;
            // One lock per check, matching the one validateCert took. The server and viewer roles
            // each hold a lock of their own and release it separately.
            c->removeLock();
        }
    }
    if (wasServer) {
        c->removeLock();
        return;
    }
    std::vector<Viewer*> gone;
    {
        CriticalSection cs(_listenersLock);
        for (Viewer** p = &_viewers; *p;) {
            if ((*p)->connection == c) {
                gone.push_back(*p);
                *p = (*p)->next;
            } else {
                p = &(*p)->next;
            }
        }
    }
    for (Viewer* v : gone) {
        v->connection->removeLock();
        delete v->principal;
        delete v;
    }
}

// Sends a start mark, the board, an end mark and, to the server, the outbox. The server gets just
// local alerts, a viewer all of them. A failed send up to the end mark stops the resync. Outbox
// items stay queued until acknowledged, so one queued while this runs can be sent twice.
void QibraneAlertManager::initiateResync(Connection* c, bool toServer) {
    ALERTLOG("AlertMgr: %s: sending M_MARK_START_ALERT_SYNC", _displayName);
    if (c->send(DirProtocol::alertSyncMark(M_MARK_START_ALERT_SYNC)) != 0) return;
    {
        CriticalSection cs(_alertsLock);
        for (AlertEntry* e = _entries; e;) {
            // Saved beforehand because dropEntry may free the current entry.
            AlertEntry* next = e->next;
            if (!toServer || !e->source) {
                ALERTLOG("AlertMgr: %s: sending alert %s", _displayName, orEmpty(e->alert->guid));
                if (c->send(DirProtocol::alertUpdate(e->alert)) != 0) return;
                if (toServer && e->alert->isEvent) dropEntry(e);
            }
            e = next;
        }
    }
    ALERTLOG("AlertMgr: %s: sending M_MARK_END_ALERT_SYNC", _displayName);
    if (c->send(DirProtocol::alertSyncMark(M_MARK_END_ALERT_SYNC)) != 0) return;
    if (!toServer) return;
    CriticalSection cs(_alertsLock);
    for (QueuedEvent* q = _eventHead; q; q = q->next) c->send(DirProtocol::eventDispatch(q->item));
    for (QueuedCi* q = _ciHead; q; q = q->next) c->send(DirProtocol::ciUpdate(q->item));
}

// ---------------------------------------------------------------- outbox

void QibraneAlertManager::queueCiUpdate(CiUpdate* u) {
    if (!u) return;
    if (!u->asset) u->asset = dup(_asset);
    if (!u->domain) u->domain = dup(_domain);
    CriticalSection cs(_alertsLock);
    append(_ciHead, _ciTail, new QueuedCi{u, nullptr, "", 0});
    if (_server) _server->send(DirProtocol::ciUpdate(u));
}

// Unlinks under the lock and frees outside it. An unknown guid, or a second acknowledgement of the
// same one, changes nothing.
void QibraneAlertManager::ackEvent(const char* guid) {
    QueuedEvent* found;
    {
        CriticalSection cs(_alertsLock);
        found = unlinkByGuid(_eventHead, _eventTail, guid);
    }
    if (!found) return;
    delete found->item;
    delete found;
}

void QibraneAlertManager::ackCiUpdate(const char* guid) {
    QueuedCi* found;
    {
        CriticalSection cs(_alertsLock);
        found = unlinkByGuid(_ciHead, _ciTail, guid);
    }
    if (!found) return;
    delete found->item;
    delete found;
}

// Statistics are not queued: without a server connection they are dropped. The file is not freed
// here.
void QibraneAlertManager::uploadStats(const char* domain, const char* asset, StatsFile* f) {
    if (!f) return;
    CriticalSection cs(_alertsLock);
    ALERTLOG("AlertMgr: %s: statistics upload of %d entries%s", _displayName, f->count,
             _server ? "" : " dropped, not connected");
    if (_server) _server->send(DirProtocol::statsUpload(domain, asset, f));
}

void QibraneAlertManager::sendToRouter(int kind, const char* data, int length) {
    CriticalSection cs(_alertsLock);
    if (_server) _server->send(DirProtocol::routerMessage(kind, data, length > 0 ? (size_t)length : 0));
}

// ---------------------------------------------------------------- requests to the domain server

namespace {

std::string certPem(X509* cert) {
    std::string out;
    if (!cert) return out;
    BIO* b = BIO_new(BIO_s_mem());
    if (b && PEM_write_bio_X509(b, cert) == 1) {
        char* p = nullptr;
        long n = BIO_get_mem_data(b, &p);
        // The pointer leads into the BIO's own buffer, so the text must be copied before BIO_free.
        // A null certificate or a failed write yields an empty string.
        if (n > 0) out.assign(p, (size_t)n);
    }
    BIO_free(b);
    return out;
}

}  // namespace

// Returns 0 once the check is registered and sent, and the answer then comes through v->reply. On
// 11 (no check given or no server) nothing was registered, and v remains the caller's. Locks are
// taken in the order _alertsLock, then lvBlock.
int QibraneAlertManager::validateCert(LpcValidate* v) {
    if (!v) return 11;
    ALERTLOG("AlertMgr: %s: validate cert %lld", _displayName, v->requestId);
    std::string pem = certPem(v->cert);
    CriticalSection cs(_alertsLock);
    if (!_server) {
        ALERTLOG("AlertMgr: %s: validate cert failed, not connected, %lld", _displayName, v->requestId);
        return 11;
    }
    long long sent;
    {
        CriticalSection lv(lvBlock);
        sent = ++lvNextId;
        _server->addLock();
        lvList.push_back(PendingValidation{v, _server, sent});
    }
    ALERTLOG("AlertMgr: %s: validate cert %lld sent as %lld", _displayName, v->requestId, sent);
    // Sent after registering, so that even an immediate answer finds its record. From here on v
    // may be answered and deleted by another thread and must not be used.
    _server->send(DirProtocol::verifyCert(sent, pem.data(), pem.size()));
    return 0;
}

void QibraneAlertManager::verifyCertReply(Connection* from, long long id, int result) {
    log(_debug_alert, DEBUG, 0, 0, "AlertMgr: Verify cert reply: %lld = %d, result = %d", id, (int)id,
        result);
    PendingValidation done{nullptr, nullptr, 0};
    {
        CriticalSection cs(lvBlock);
        for (size_t i = 0; i < lvList.size(); i++) {
            // The answer must come from the connection the check went out on. One that arrives
            // after notifyConnectionCleanup has refused the check finds no record and is ignored.
            if (lvList[i].sentId == id && lvList[i].server == from) {
                done = lvList[i];
                lvList.erase(lvList.begin() + i);
                break;
            }
        }
    }
    if (!done.validation) return;
    done.validation->reply(result != 0);
    delete done.validation;
    done.server->removeLock();
}

// Blocks until the server answers. Returns 0 with the object in *out, 11 on the coms thread or
// without a server, 13 on a time-out, and otherwise the server's error code, or 1 if that is 0 or
// the answer holds no object.
int QibraneAlertManager::getSecurityObject(int kind, const char* name, const char* user,
                                           SecurityObject** out) {
    if (out) *out = nullptr;
    if (onComsThread()) {
        // The answer arrives on the coms thread: waiting here would only run into the time-out.
        log(_debug_alert, ERROR, 0, 0, "AlertMgr: %s: Cannot call principal operations from coms thread!",
            _displayName);
        return 11;
    }
    DelayedEvent* e = new DelayedEvent(nullptr);
    Message* m = DirProtocol::getSecurityObject(e->id, kind, name, user);
    Connection* server = nullptr;
    {
        CriticalSection cs(_alertsLock);
        if (!_server) {
            delete m;
            delete e;
            return 11;
        }
        server = _server;
        // The reply is taken only from this connection; the lock keeps its address from being
        // reused by another connection while we wait.
        server->addLock();
        // Set before the request is sent, so that the connection to expect is already recorded
        // when the answer arrives.
        e->userData1 = (unsigned long long)(uintptr_t)server;
        server->send(m);
    }
    int rc;
    if (!e->waitResult(qibScaledMs(60000))) {
        rc = 13;
    } else if (e->isError) {
        rc = e->errorCode ? e->errorCode : 1;
    } else {
        rc = 0;
        SecurityObject* so = (SecurityObject*)e->value;
        // Detaches the object from the event, because ownership passes to the caller, or to the
        // delete below when out is null.
        e->value = nullptr;
        if (out)
            *out = so;
        else
            delete so;
        if (!so) rc = 1;
    }
    Connection::releaseDelayedEvent(e);
    server->removeLock();
    return rc;
}
