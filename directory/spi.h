// The provider interface of the directory and the process-wide tables of remote listeners and
// disconnect listeners through which providers report changes.
//
// Lock order of the directory client (a lock on the left may be held while taking one on its right,
// never the other way round):
//   Directory::_providerCb -> Directory::_listenerCb -> DirectorySPI::lock (one provider's)
//   DirectorySPI::_dCb -> Directory::_listenerCb
// A provider's lock guards only its _locks count and is never held while another lock is taken.
//   FutureResult::_lock -> FutureResult::latch
// Nothing takes _providerCb or _dCb while holding _listenerCb: listener reconnects run their
// resolution with no listener lock held. The asset-cache and resolution-cache locks are leaves.
// Directory listeners are called with none of these held (a callback may remove listeners or dispose
// its directory); dir.cpp's callGate is taken before _listenerCb.
#ifndef QIB_DIRECTORY_SPI_H
#define QIB_DIRECTORY_SPI_H

#include "directory/dirprotocol.h"
#include "runtime/sem.h"

class Acl;
class Any;
class Attributes;
class ClassEnumeration;
class Connection;
class DirNameEntry;
class DirectoryEnumeration;
class DirectoryObject;
class Endpoint;
class FutureResult;
class Input;
class Output;
class Principal;
class SearchHelper;
class DirectoryChangeHelper;

// Trace lines of the directory client and its providers; false unless set by the daemon.
extern bool _spi_debug;

// The environment variable through which a launcher's -v also reaches the copy of the core that a
// library loaded into its process carries: "1" turns the same switches on there.
#define QIB_CLIENT_DEBUG_ENV "QIB_CLIENT_DEBUG"
// Turns on the trace lines a client application is debugged with: the directory client and its
// providers, connection set-up and the Java binding.
void setClientDebugSwitches();

// Told when a directory connection of this process is lost.
class DisconnectListener {
public:
    DisconnectListener() : next(nullptr), prev(nullptr) {}
    virtual ~DisconnectListener() {}
    // Runs on the thread that fires the event (the daemon's directory server); c stays valid for the
    // call only.
    virtual void onDisconnect(Connection* c) = 0;

    DisconnectListener* next;
    DisconnectListener* prev;
};

// Change kinds of listener reports.
enum { DIR_CHANGE_ADDED = 0, DIR_CHANGE_MODIFIED = 1, DIR_CHANGE_DELETED = 2 };


// Base of every directory provider. Operations return 0 or a directory error code; objects handed
// out through out parameters belong to the caller, objects passed in stay the caller's. Providers
// are called from any thread that runs a directory operation and must guard their own state.
class DirectorySPI {
public:
    // Remote (or local, connection NULL) listener registered with the process-wide table.
    struct DirListenerEntry {
        Connection* connection;  // holds one lock count; NULL for a local listener
        DirectoryObject* target;  // owned copy
        DirNameEntry* pattern;  // owned copy
        DirectorySPI* provider;
        int listenerId;
        bool batched;
        Principal* principal;  // owned copy of the listening party, for ACL checks; may be NULL
        long long place;  // its place among the remote listeners' (0: a local one, not counted)
        DirListenerEntry* next;
    };

    DirectorySPI();
    virtual ~DirectorySPI();
    DirectorySPI(const DirectorySPI&) = delete;
    DirectorySPI& operator=(const DirectorySPI&) = delete;

    // Resolves one name component below current; *out is a new object or NULL.
    virtual int resolve(const Endpoint* endpoint, const Principal* p, DirectoryObject* current,
                        const DirNameEntry* component, DirectoryObject*& out) = 0;
    virtual int search(const Endpoint* endpoint, const Principal* p, SearchHelper* filter, DirectoryObject* current,
                       const DirNameEntry* component, char* attrList, DirectoryEnumeration* out) = 0;
    // Must complete result (makeComplete) before returning 0 when it can; a result completed later
    // is still delivered. The provider must addLock the result if it keeps it past the call.
    virtual int execute(const Principal* p, DirectoryObject* target, const char* operation, Any** args,
                        FutureResult* result) = 0;
    virtual int getAttributes(const Principal* p, DirectoryObject* target, Attributes*& out) = 0;
    // Default: 0, nothing added.
    virtual int list(const Principal* p, DirectoryObject* target, ClassEnumeration* out);
    // Default: attaches a local listener entry (no connection) and answers 0.
    virtual int listen(const Principal* p, DirectoryObject* target, const DirNameEntry* pattern, int listenerId);
    virtual int getAcl(const Principal* p, DirectoryObject* target, Acl*& out) = 0;
    // Default: 21.
    virtual int openForRead(const Principal* p, const DirectoryObject* target, const char* encoding, Input** out);
    virtual int openForWrite(const Principal* p, const DirectoryObject* target, Output** out);
    // Default false: the idle sweep never removes the provider.
    virtual bool isIdle();
    // Posts a new entry to the exec-dir thread, which links it; it is active a moment after the call.
    // A non-NULL c gets one more lock count. A local entry (c NULL) for a provider and listener id
    // that is already attached is not added twice; an entry of c for a provider and listener id
    // already attached on c replaces that one.
    virtual void attachListener(const Principal* p, Connection* c, const DirectoryObject* target,
                                const DirNameEntry* pattern, int listenerId, bool batched);
    virtual bool isNetworkSPI();
    virtual void closeDirectory();
    // A new text the caller frees.
    virtual char* toString() const;

    const char* getDomainGuid() const { return domainGuid; }
    bool getMarkedForDeletion() const { return markedForDeletion; }
    // Replaces the provider key (copied).
    void setDomainGuid(const char* key);

    // Links e at the head of the table (what the attach op does on the exec-dir thread).
    static void completeAttach(DirListenerEntry* e);
    // Removes every entry bound to c, giving back one lock count of c per entry. An entry of c
    // attached later (a request already running when c went) is dropped, not linked.
    static void closeListenersOnLost(Connection* c);
    // Removes the local entries of listenerId (a listener removed from its directory).
    static void removeLocalListener(int listenerId);
    // Remote entries (with a connection) made by attachListener and not yet freed, whether linked
    // yet or not: those of c, those of p's user on every link, and all of them.
    static void countListeners(const Connection* c, const Principal* p, int& onLink, int& ofUser);
    static int countListeners();
    // Whether one more remote entry of p's user on c fits (ListenerPlaces): the caller attaches it
    // next, under a lock that keeps other attaches of remote entries out meanwhile. When the total
    // is full, the entry attached removes the oldest entry of the user holding the most, which
    // holds more than p's user would; that entry's client is not told (the protocol has no word for
    // it).
    static bool mayAddListener(const Connection* c, const Principal* p);
    // The remote entry whose place number n was taken to make room goes (see ListenerPlaces::add).
    static void removeTakenListener(long long n);
    // Whether the change matches the entry's pattern: same class, and every pattern attribute equal
    // to the changed entry's own attribute of that name or, failing that, the one in attrs.
    static bool matchingNotify(DirListenerEntry* e, const DirNameEntry* changed, const Attributes* attrs);
    // Whether the listener of e may learn of a change under acl: every change without an ACL, and
    // changes whose ACL grants the listener's principal "Read".
    static bool mayRead(const DirListenerEntry* e, const Acl* acl);
    // Frees an entry that is not linked, giving back its connection lock.
    static void freeEntry(DirListenerEntry* e);
    // Removes and frees every entry for which match(const DirListenerEntry*) is true.
    template <class Match>
    static void dropListeners(Match match);

    static void addDisconnectListener(DisconnectListener* l);
    static void fireDisconnectEvent(Connection* c);

    // Whether p is a live provider object; values taken from untyped tables are checked with it.
    static bool isLiveProvider(const void* p);
    // Takes this provider out of the live set before its destructor frees what work posted for it
    // would use; the base destructor does it last otherwise.
    void retireFromLiveSet();

    void notifyDirectoryAdd(const DirNameEntry* e, const Attributes* a, const Acl* acl);
    void notifyDirectoryDelete(DirNameEntry* e, const Attributes* a);
    void notifyDirectoryModified(const DirNameEntry* e, const Attributes* a, const Acl* acl);
    void notifyDirectoryAdd(int n, DirNameEntry** e, Attributes** a, Acl** acl);
    void notifyDirectoryDelete(int n, DirNameEntry** e, Attributes** a);
    void notifyDirectoryModified(int n, DirNameEntry** e, Attributes** a, Acl** acl);

    // A new handle bound to this provider; the caller deletes it.
    DirectoryChangeHelper* getChangeHelper();

    // Guards _locks.
    CriticalBlock lock;
    // Resolution contexts using the provider; never negative.
    int _locks;
    bool markedForDeletion;
    bool isTemporary;
    char* domainGuid;

    static DirListenerEntry* _dirListeners;
    // Never destroyed: threads may still take it while the process exits.
    static CriticalBlock& _dCb;
    static DisconnectListener* _disconnectListeners;

private:
    void notifyOne(int kind, const DirNameEntry* e, const Attributes* a, const Acl* acl);
    void notifyMany(int kind, int n, DirNameEntry** e, Attributes** a, Acl** acl);
};

// The handle through which a Java-implemented provider reports its changes.
class DirectoryChangeHelper {
public:
    explicit DirectoryChangeHelper(DirectorySPI* spi) : _spi(spi) {}
    void notifyDirectoryAdd(const DirNameEntry* e, const Attributes* a, const Acl* acl) {
        _spi->notifyDirectoryAdd(e, a, acl);
    }
    void notifyDirectoryDelete(DirNameEntry* e, const Attributes* a) { _spi->notifyDirectoryDelete(e, a); }
    void notifyDirectoryModified(const DirNameEntry* e, const Attributes* a, const Acl* acl) {
        _spi->notifyDirectoryModified(e, a, acl);
    }
    void notifyDirectoryAdd(int n, DirNameEntry** e, Attributes** a, Acl** acl) {
        _spi->notifyDirectoryAdd(n, e, a, acl);
    }
    void notifyDirectoryDelete(int n, DirNameEntry** e, Attributes** a) { _spi->notifyDirectoryDelete(n, e, a); }
    void notifyDirectoryModified(int n, DirNameEntry** e, Attributes** a, Acl** acl) {
        _spi->notifyDirectoryModified(n, e, a, acl);
    }

private:
    DirectorySPI* _spi;
};

#endif
