/*
 * Keeps the process-wide table of directory listeners and passes the changes a provider reports to
 * the listeners whose pattern and read permission fit. attachListener builds an entry and hands it
 * to Directory::postAttach or, if that declines, has completeAttach link it at once; notifyOne and
 * notifyMany then walk the table. Remote listeners are sent messages under _dCb, while local ones
 * are called back after that lock is let go. The path that unlinks an entry also frees it through
 * freeEntry, which gives back its place and its connection lock. The set of live provider objects
 * is separate and has a lock of its own.
 */
#include "directory/spi.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "directory/acl.h"
#include "directory/attributes.h"
#include "directory/dir.h"
#include "directory/dirname.h"
#include "directory/dirobject.h"
#include "directory/listenerplaces.h"
#include "directory/principal.h"
#include "runtime/coms.h"
#include "runtime/guid_mac.h"
#include "runtime/log.h"
#include "runtime/message.h"
#include "runtime/stream.h"
#include "zem/any.h"

bool _spi_debug = false;

void setClientDebugSwitches() {
    Directory::_debug = true;
    _spi_debug = true;
    Connection::_writeConnectMessages = true;
    StreamConnection::_writeConnectMessages = true;
    _debug_java = TRACE;
}

DirectorySPI::DirListenerEntry* DirectorySPI::_dirListeners = nullptr;
CriticalBlock& DirectorySPI::_dCb = *new CriticalBlock();
DisconnectListener* DirectorySPI::_disconnectListeners = nullptr;

namespace {

// Live provider objects, so that pointers read from untyped tables can be checked before use.
CriticalBlock& liveLock = *new CriticalBlock();
// The set is made on first use and never destroyed, so a provider that goes away during process
// exit can still erase itself from it. Callers hold liveLock.
std::unordered_set<const void*>& liveProviders() {
    static std::unordered_set<const void*>* s = new std::unordered_set<const void*>();
    return *s;
}

// Places of the remote listener entries, from attachListener to freeEntry or until one is taken to
// make room. Taken inside _dCb, never the other way round.
ListenerPlaces& places = *new ListenerPlaces();

// The line feed keeps the two parts apart: domain "ab" with name "c" and domain "a" with name "bc"
// give different keys. A null principal gives a key without the line feed, so it is not counted
// together with a principal whose parts are both null.
std::string userKey(const Principal* p) {
    if (!p) return std::string();
    return std::string(p->domain ? p->domain : "") + '\n' + (p->name ? p->name : "");
}

const char* kindText(int kind) {
    return kind == DIR_CHANGE_ADDED ? "add" : kind == DIR_CHANGE_DELETED ? "delete" : "modified";
}

// The field order is fixed, since the receiver has to read the fields back the same way. A
// deletion carries a null ACL even if one was passed in. The callers give the new message to send
// and do not touch it again.
Message* updateMessage(int listenerId, int kind, const DirNameEntry* e, const Attributes* a, const Acl* acl) {
    Message* m = new Message(M_LISTENER_UPDATE);
    m->writeInt64(0);
    m->writeInt32(listenerId);
    m->writeInt32(kind);
    m->writeObject(OBJ_DIRNAMEENTRY_ID, e);
    m->writeObject(OBJ_ATTRIBUTES_ID, a);
    m->writeObject(OBJ_ACL_ID, kind == DIR_CHANGE_DELETED ? nullptr : acl);
    return m;
}

}  // namespace

DirectorySPI::DirectorySPI() : _locks(0), markedForDeletion(false), isTemporary(false), domainGuid(nullptr) {
    char* g = makeGuid();
    // One byte for the leading "G" and one for the terminator: a 36-character guid needs 38 bytes.
    size_t n = (g ? strlen(g) : 0) + 2;
    domainGuid = (char*)malloc(n);
    snprintf(domainGuid, n, "G%s", g ? g : "");
    freeGuid(g);
    CriticalSection cs(liveLock);
    liveProviders().insert(this);
}

// A provider that already called retireFromLiveSet is simply not found here, as erasing an absent
// key does nothing. The erase comes before the key is freed, so isLiveProvider has stopped
// answering true by then.
DirectorySPI::~DirectorySPI() {
    {
        CriticalSection cs(liveLock);
        liveProviders().erase(this);
    }
    free(domainGuid);
}

// Compares the address and does not look behind it, so p may be a stale pointer or no provider at
// all. The answer describes the moment of the call, as liveLock is let go on return.
bool DirectorySPI::isLiveProvider(const void* p) {
    if (!p) return false;
    CriticalSection cs(liveLock);
    return liveProviders().count(p) != 0;
}

void DirectorySPI::retireFromLiveSet() {
    CriticalSection cs(liveLock);
    liveProviders().erase(this);
}

// The old key is freed before the new one is copied, so key must not be the pointer that
// getDomainGuid returned. Pointers obtained from it earlier are invalid after this call.
void DirectorySPI::setDomainGuid(const char* key) {
    free(domainGuid);
    domainGuid = strdup(key ? key : "");
}

int DirectorySPI::list(const Principal*, DirectoryObject*, ClassEnumeration*) { return 0; }

// Without a connection the entry is a local one: it takes no place and no connection lock, and its
// changes arrive through Directory::processDirectoryUpdate.
int DirectorySPI::listen(const Principal* p, DirectoryObject* target, const DirNameEntry* pattern, int listenerId) {
    attachListener(p, nullptr, target, pattern, listenerId, false);
    return 0;
}

int DirectorySPI::openForRead(const Principal*, const DirectoryObject*, const char*, Input**) { return 21; }
int DirectorySPI::openForWrite(const Principal*, const DirectoryObject*, Output**) { return 21; }
bool DirectorySPI::isIdle() { return false; }
bool DirectorySPI::isNetworkSPI() { return false; }
void DirectorySPI::closeDirectory() {}
char* DirectorySPI::toString() const { return strdup("generic SPI"); }

// The entry holds its own copies, so the caller may free target, pattern and principal once this
// returns. A remote entry takes its connection lock and its place before it is posted, so the
// connection cannot go away and the count is right while the entry is still on its way to the
// table.
void DirectorySPI::attachListener(const Principal* p, Connection* c, const DirectoryObject* target,
                                  const DirNameEntry* pattern, int listenerId, bool batched) {
    DirListenerEntry* e = new DirListenerEntry();
    e->connection = c;
    e->target = target ? new DirectoryObject(*target) : new DirectoryObject();
    e->pattern = pattern ? new DirNameEntry(*pattern) : new DirNameEntry("");
    e->provider = this;
    e->listenerId = listenerId;
    e->batched = batched;
    e->principal = p ? new Principal(p->name, p->domain, p->signature, p->session) : nullptr;
    e->place = 0;
    e->next = nullptr;
    long long victim = 0;
    if (c) {
        c->addLock();
        e->place = places.add(c, userKey(e->principal), &victim);
    }
    // A false answer means nobody took the entry over, so it is linked on this thread. After this
    // line e may already have been freed, here or on another thread, and must not be used again.
    if (!Directory::postAttach(e)) completeAttach(e);
    if (victim) removeTakenListener(victim);
}

// Builds the key the same way as attachListener and mayAddListener do. If one of them changed
// alone, the counts and the admission test would speak of different users.
void DirectorySPI::countListeners(const Connection* c, const Principal* p, int& onLink, int& ofUser) {
    onLink = places.onLink(c);
    ofUser = places.ofUser(userKey(p));
}

int DirectorySPI::countListeners() { return places.inAll(); }

bool DirectorySPI::mayAddListener(const Connection* c, const Principal* p) { return places.admit(c, userKey(p)); }

void DirectorySPI::removeTakenListener(long long victim) {
    // Its place is out of the count already. Linked, it is unlinked here; still on its way to the
    // table, completeAttach drops it; already unlinked by another path, that path frees it.
    DirListenerEntry* gone = nullptr;
    {
        CriticalSection cs(_dCb);
        for (DirListenerEntry** pp = &_dirListeners; *pp; pp = &(*pp)->next) {
            // Local entries have no connection and carry place 0, so the connection test keeps
            // them out of the search.
            if ((*pp)->connection && (*pp)->place == victim) {
                gone = *pp;
                *pp = gone->next;
                break;
            }
        }
    }
    // The entry is unlinked by now, so no walk of the table can reach it, and it can be logged and
    // freed without _dCb.
    if (gone) {
        const Principal* o = gone->principal;
        // Never the raw name: it may hold password items.
        char* name = o ? o->redactedName() : nullptr;
        log(DEBUG, 0, 0, "SPI: the oldest listener of %s (domain %s) removed to make room for another user's",
            name ? name : "", o && o->domain ? o->domain : "");
        free(name);
        freeEntry(gone);
    }
}

// Also runs for entries whose place was already taken to make room, so places.give has to accept a
// number that is no longer held. The connection is not used after removeLock, because this entry's
// count no longer keeps it alive.
void DirectorySPI::freeEntry(DirListenerEntry* e) {
    if (e->connection) {
        places.give(e->place);
        e->connection->removeLock();
    }
    delete e->target;
    delete e->pattern;
    delete e->principal;
    delete e;
}

// Takes e over in every case: under _dCb it is either linked, perhaps in place of an older entry,
// or marked to be dropped. Whatever lost is freed after the lock is let go. The calls to places
// and Directory::hasListenerId made inside _dCb follow the lock order.
void DirectorySPI::completeAttach(DirListenerEntry* e) {
    bool drop = false;
    DirListenerEntry* replaced = nullptr;
    {
        CriticalSection cs(_dCb);
        // Tested under the same lock that removeTakenListener searches under. If the place is lost
        // before this test, the entry is dropped here; if it is lost afterwards, the entry is
        // already linked and the search finds it.
        if (e->connection != nullptr && (!places.holds(e->place) || e->connection->_listenersClosed.load())) {
            // The place of an entry still on its way was taken to make room, or its link's listeners
            // were closed meanwhile (a request that was running as the link went): it goes at once.
            drop = true;
        } else if (e->connection != nullptr) {
            // A listener listened again on its connection (its client asked before the first answer
            // came) replaces its registration: each change is sent to it once.
            for (DirListenerEntry** pp = &_dirListeners; *pp; pp = &(*pp)->next) {
                DirListenerEntry* x = *pp;
                if (x->connection == e->connection && x->provider == e->provider &&
                    x->listenerId == e->listenerId) {
                    *pp = x->next;
                    replaced = x;
                    // One match is enough: an earlier attach of the same connection, provider and
                    // id removed its forerunner in the same way before linking itself.
                    break;
                }
            }
        } else {
            // A local listener asked again (reconnect sweeps) must not be reported twice, and one whose
            // registration went away meanwhile is not linked at all.
            for (DirListenerEntry* x = _dirListeners; x; x = x->next) {
                if (!x->connection && x->provider == e->provider && x->listenerId == e->listenerId) drop = true;
            }
            // An entry that passes this test is linked before _dCb is let go, so a
            // removeLocalListener call that comes later finds it.
            if (!drop && !Directory::hasListenerId(e->listenerId)) drop = true;
        }
        if (!drop) {
            e->next = _dirListeners;
            _dirListeners = e;
        }
    }
    if (drop) freeEntry(e);
    if (replaced) freeEntry(replaced);
}

// Unlinks the matching entries under the table lock and frees them after it, since freeing gives back
// connection locks.
template <class Match>
void DirectorySPI::dropListeners(Match match) {
    DirListenerEntry* gone = nullptr;
    {
        CriticalSection cs(_dCb);
        // pp moves on only past an entry that stays. With A, B and C linked and A and B matching,
        // pp remains at the list head through both unlinks, then tests C and steps past it.
        for (DirListenerEntry** pp = &_dirListeners; *pp;) {
            DirListenerEntry* e = *pp;
            if (match(e)) {
                *pp = e->next;
                // The private list reuses the next pointers, so unlinking needs no memory. Entries
                // come out of it in reverse table order.
                e->next = gone;
                gone = e;
            } else {
                pp = &e->next;
            }
        }
    }
    while (gone) {
        DirListenerEntry* n = gone->next;
        freeEntry(gone);
        gone = n;
    }
}

// The flag has to be set before the sweep. An entry of c is then either linked already and swept,
// or it reaches completeAttach later and is dropped there; in the opposite order one could be
// linked between the two steps and stay.
void DirectorySPI::closeListenersOnLost(Connection* c) {
    {
        // Set under the table's lock, which completeAttach checks it under.
        CriticalSection cs(_dCb);
        c->_listenersClosed.store(true);
    }
    dropListeners([c](const DirListenerEntry* e) { return e->connection == c; });
}

// Matches by id alone, so a listener attached to several providers loses all its local entries in
// one call. Remote entries that bear the same number stay.
void DirectorySPI::removeLocalListener(int listenerId) {
    dropListeners(
        [listenerId](const DirListenerEntry* e) { return !e->connection && e->listenerId == listenerId; });
}

// A pattern without attributes matches each change of its class. For a pattern with type = "x", a
// changed entry whose own type is "y" fails at once, even if attrs says "x"; attrs is asked only
// when the entry has no such attribute. An attribute missing from both, or a pattern attribute
// without a value, is a mismatch.
bool DirectorySPI::matchingNotify(DirListenerEntry* e, const DirNameEntry* changed, const Attributes* attrs) {
    const DirNameEntry* pat = e->pattern;
    if (!pat || !changed || !pat->className || !changed->className) return false;
    if (strcmp(pat->className, changed->className) != 0) return false;
    int n = pat->getAttributeCount();
    for (int i = 0; i < n; i++) {
        const char* name = pat->getAttributeName(i);
        const Any* want = pat->getAttributeValue(i);
        const Any* have = changed->getAttributeValue(name);
        if (!have && attrs) have = attrs->getAttribute(name);
        if (!have) return false;
        if (!want) return false;
        if (!(*have == *want)) return false;
    }
    return true;
}

// An entry without a principal learns only of changes that carry no ACL; the early return also
// keeps a null principal away from hasPermission.
bool DirectorySPI::mayRead(const DirListenerEntry* e, const Acl* acl) {
    if (!acl) return true;
    if (!e->principal) return false;
    return Acl::hasPermission(e->principal, acl, "Read", nullptr);
}

void DirectorySPI::notifyOne(int kind, const DirNameEntry* e, const Attributes* a, const Acl* acl) {
    if (_spi_debug) {
        char* et = e ? const_cast<DirNameEntry*>(e)->toString(nullptr) : nullptr;
        if (kind == DIR_CHANGE_ADDED) {
            char* at = a ? const_cast<Attributes*>(a)->toString(nullptr) : nullptr;
            log(0, "%p, SPI: notify add: %s, { %s }", (void*)this, et ? et : "", at ? at : "");
            free(at);
        } else {
            log(0, "%p, SPI: notify %s: %s", (void*)this, kindText(kind), et ? et : "");
        }
        free(et);
    }
    // With the ACL cleared, mayRead lets the change through, so a deletion reaches every listener
    // whose pattern matches.
    if (kind == DIR_CHANGE_DELETED) acl = nullptr;
    // Local listeners are told after the table's lock is let go: a callback may remove its listener,
    // which takes that lock.
    std::vector<int> local;
    {
        CriticalSection cs(_dCb);
        for (DirListenerEntry* x = _dirListeners; x; x = x->next) {
            if (!matchingNotify(x, e, a) || !mayRead(x, acl)) continue;
            if (!x->connection) {
                local.push_back(x->listenerId);
            } else {
                if (_spi_debug) log(0, "    dispatched to connection: %p", (void*)x->connection);
                // Sent with _dCb held, which keeps x linked and thereby its lock on the connection
                // in force during the call.
                x->connection->send(updateMessage(x->listenerId, kind, e, a, acl));
            }
        }
    }
    // The ids were copied, so a listener may have been removed since the walk;
    // processDirectoryUpdate can be given an id that is no longer registered.
    for (int id : local) Directory::processDirectoryUpdate(id, kind, e, a, acl);
}

// Either of a and acl may be null as a whole, meaning no attributes or no ACL for any entry. As an
// example, take n = 3 with entries 0 and 2 fitting a listener: a batched connection gets one
// message with count 2 and both entries, an unbatched one gets two messages, and a local listener
// gets two callbacks after the walk.
void DirectorySPI::notifyMany(int kind, int n, DirNameEntry** e, Attributes** a, Acl** acl) {
    if (n <= 0 || !e) return;
    if (_spi_debug) {
        if (kind == DIR_CHANGE_MODIFIED)
            log(0, "%p, SPI: notify modify:", (void*)this);
        else
            log(0, "%p, SPI: notify %s: multi %d", (void*)this, kindText(kind), n);
    }
    // Local listeners are told after the table's lock is let go (as in notifyOne): by id, each with
    // the entries it may see.
    std::vector<std::pair<int, std::vector<int>>> local;
    // Entered and left by hand, so a return added inside the loop would leave the table locked.
    _dCb.enter();
    for (DirListenerEntry* x = _dirListeners; x; x = x->next) {
        // Every changed entry is matched and checked on its own; a batch may mix entries that this
        // listener may and may not see.
        bool* take = new bool[n];
        int count = 0;
        for (int i = 0; i < n; i++) {
            const Acl* ai = (kind == DIR_CHANGE_DELETED || !acl) ? nullptr : acl[i];
            take[i] = matchingNotify(x, e[i], a ? a[i] : nullptr) && mayRead(x, ai);
            if (take[i]) count++;
        }
        if (count == 0) {
            delete[] take;
            continue;
        }
        if (!x->connection) {
            // Indices are enough, because the caller's arrays stay valid until this method
            // returns.
            local.emplace_back(x->listenerId, std::vector<int>());
            for (int i = 0; i < n; i++)
                if (take[i]) local.back().second.push_back(i);
        } else if (x->batched) {
            Message* m = new Message(M_LISTENER_UPDATE2);
            m->writeInt64(0);
            m->writeInt32(x->listenerId);
            m->writeInt32(kind);
            // The count is written ahead of the entries, so the matches have to be settled in a
            // pass of their own before the message is built.
            m->writeInt32(count);
            for (int i = 0; i < n; i++) {
                if (!take[i]) continue;
                m->writeObject(OBJ_DIRNAMEENTRY_ID, e[i]);
                m->writeObject(OBJ_ATTRIBUTES_ID, a ? a[i] : nullptr);
                m->writeObject(OBJ_ACL_ID, (kind == DIR_CHANGE_DELETED || !acl) ? nullptr : acl[i]);
            }
            x->connection->send(m);
        } else {
            for (int i = 0; i < n; i++) {
                if (!take[i]) continue;
                const Acl* ai = (kind == DIR_CHANGE_DELETED || !acl) ? nullptr : acl[i];
                x->connection->send(updateMessage(x->listenerId, kind, e[i], a ? a[i] : nullptr, ai));
            }
        }
        delete[] take;
    }
    _dCb.exit();
    for (auto& l : local) {
        for (int i : l.second) {
            const Acl* ai = (kind == DIR_CHANGE_DELETED || !acl) ? nullptr : acl[i];
            Directory::processDirectoryUpdate(l.first, kind, e[i], a ? a[i] : nullptr, ai);
        }
    }
}

void DirectorySPI::notifyDirectoryAdd(const DirNameEntry* e, const Attributes* a, const Acl* acl) {
    notifyOne(DIR_CHANGE_ADDED, e, a, acl);
}
void DirectorySPI::notifyDirectoryDelete(DirNameEntry* e, const Attributes* a) {
    notifyOne(DIR_CHANGE_DELETED, e, a, nullptr);
}
void DirectorySPI::notifyDirectoryModified(const DirNameEntry* e, const Attributes* a, const Acl* acl) {
    notifyOne(DIR_CHANGE_MODIFIED, e, a, acl);
}
void DirectorySPI::notifyDirectoryAdd(int n, DirNameEntry** e, Attributes** a, Acl** acl) {
    notifyMany(DIR_CHANGE_ADDED, n, e, a, acl);
}
void DirectorySPI::notifyDirectoryDelete(int n, DirNameEntry** e, Attributes** a) {
    notifyMany(DIR_CHANGE_DELETED, n, e, a, nullptr);
}
void DirectorySPI::notifyDirectoryModified(int n, DirNameEntry** e, Attributes** a, Acl** acl) {
    notifyMany(DIR_CHANGE_MODIFIED, n, e, a, acl);
}

// The handle keeps a plain pointer to this provider and does not keep it alive, so it must not be
// used once the provider is gone.
DirectoryChangeHelper* DirectorySPI::getChangeHelper() { return new DirectoryChangeHelper(this); }

// Links l itself, not a copy, so l has to stay alive while it is in the list. It must not be
// linked already, since its prev and next are overwritten.
void DirectorySPI::addDisconnectListener(DisconnectListener* l) {
    l->prev = nullptr;
    l->next = _disconnectListeners;
    if (_disconnectListeners) _disconnectListeners->prev = l;
    _disconnectListeners = l;
}

// Listeners run newest first. The next pointer is read after the callback returns, so onDisconnect
// must not delete its own listener.
void DirectorySPI::fireDisconnectEvent(Connection* c) {
    for (DisconnectListener* l = _disconnectListeners; l; l = l->next) l->onDisconnect(c);
}
