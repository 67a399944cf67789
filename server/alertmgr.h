// The alert manager of one domain context. On an agent-side context it is the agent's outbox to its
// domain server (alerts, events, configuration items, statistics, certificate and security-object
// requests); on a server's own context it is the domain's alert board, fed by local monitors and by
// the agents the server monitors, and fanned out to viewers and in-process listeners.
#ifndef QIB_SERVER_ALERTMGR_H
#define QIB_SERVER_ALERTMGR_H

#include <stdint.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "directory/alertlisteners.h"
#include "directory/alerts.h"
#include "runtime/sem.h"

class CiUpdate;
class Connection;
class DomainContext;
class LpcValidate;
class Message;
class Principal;
class SecurityObject;
class StatsFile;

// Connection states of a monitored agent.
enum {
    AMON_NEW = 0,
    AMON_DISCONNECTED = 1,
    AMON_CONNECTED = 2,
    AMON_CANNOT_CONNECT = 3,
    AMON_NO_HOSTNAME = 4,
    AMON_AUTH_REFUSED = 5,
};

// Never deleted: alerts made by its factory keep reporting to it after its context is gone, so it
// keeps copies of the names it needs rather than the context.
class QibraneAlertManager : public AlertManager, public ManagedConnectionListener {
public:
    struct SourceEntries;
    // One alert on the board: an alert of this process (no source; its monitor owns it) or one
    // received from an agent (source set; the entry owns the alert).
    struct AlertEntry {
        Alert* alert;
        // The agent's id, the source list's copy; NULL for this process's alerts.
        const char* source;
        SourceEntries* sourceList;
        bool refreshed;
        AlertEntry* next;
        AlertEntry* prev;
        // The next older entry of the same guid.
        AlertEntry* sameGuid;
        // The board's own copy of the alert's guid (the index key), stored right behind the entry
        // so that a look-up that reaches the entry finds its key in the same place.
        char* guid;
        size_t guidLength;
        uint64_t guidHash;
    };
    // The entries received from one agent, oldest first.
    struct SourceEntries {
        char* id;
        std::vector<AlertEntry*> entries;
    };
    // The newest entry of each guid: open addressing over (hash, entry) pairs, so that a look-up
    // touches one slot and then the entry itself.
    class GuidIndex {
    public:
        GuidIndex() : _count(0) {}
        AlertEntry* find(const char* guid, size_t length, uint64_t hash) const;
        // Makes e the entry of its guid, replacing the one there.
        void put(AlertEntry* e);
        // Drops the slot of e's guid.
        void erase(const AlertEntry* e);

    private:
        struct Slot {
            uint64_t hash;
            AlertEntry* entry;  // NULL: free
        };
        size_t slotOf(const char* guid, size_t length, uint64_t hash) const;
        void grow();
        std::vector<Slot> _slots;
        size_t _count;
    };
    // The state alert of one monitored agent.
    struct AssetMonitorEntry {
        Alert* alert;
        char* assetId;
        int state;
        AssetMonitorEntry* next;
    };
    struct Viewer {
        Connection* connection;
        Principal* principal;
        Viewer* next;
    };
    struct LocalListener {
        AlertListener* listener;
        LocalListener* next;
    };
    // A queued item awaiting the server's acknowledgement (owned).
    template <class T>
    struct Queued {
        T* item;
        Queued* next;
        // The helper process that sent it ("" for this process's own) and its encoded size.
        std::string origin;
        size_t bytes;
    };
    typedef Queued<QibEvent> QueuedEvent;
    typedef Queued<CiUpdate> QueuedCi;

    explicit QibraneAlertManager(DomainContext* c);
    QibraneAlertManager(const QibraneAlertManager&) = delete;
    QibraneAlertManager& operator=(const QibraneAlertManager&) = delete;

    // AlertManager: changes of alerts made by this manager's factory.
    void alertDestroyed(Alert* alert) override;
    void alertUpdated(Alert* alert) override;
    // Takes e.
    void queueEvent(QibEvent* e) override;
    // Takes e, an event a helper process (origin) sent: refused, with a log line, while that
    // helper's important events awaiting acknowledgement reach kHelperEvents or kHelperEventBytes.
    void queueEvent(QibEvent* e, const char* origin, size_t bytes);
    static const int kHelperEvents = 1000;
    static const size_t kHelperEventBytes = 16u << 20;

    // ManagedConnectionListener: an asset monitor's connection to the agent source.
    void aMalertUpdated(const char* source, Alert* a) override;
    void aMalertDestroyed(const char* source, const char* guid) override;
    void aMonStartSync(const char* source) override;
    void aMonEndSync(const char* first, const char* source, const char* third) override;
    void aMonAlertListenerConnected(const char* assetId) override;
    void aMonAlertListenerDisconnected(const char* assetId) override;
    void aMonAlertListenerClosed(const char* assetId) override;
    void aMonAlertListenerCannotConnect(const char* assetId, const char* reason) override;

    // Not owned; called with copies of every change.
    void addLocalAlertListener(AlertListener* l);
    static void _addStub(AlertListener* l);

    // The domain server's managed connection: sent everything this context holds.
    void connectServer(Connection* c);
    // Takes p.
    void connectViewer(Connection* c, Principal* p);
    // c has ended: forgotten as server or viewer.
    void notifyConnectionCleanup(Connection* c);

    // 0 when sent to the domain server (it answers later and v is freed then), 11 when not connected.
    int validateCert(LpcValidate* v);
    // The server's answer, accepted only from the connection the request went out on.
    static void verifyCertReply(Connection* from, long long id, int result);
    // Asks the domain server and waits up to 60 s: 0 with *out set, 11 not connected, 13 no answer,
    // or the server's error. Never on the coms thread.
    int getSecurityObject(int kind, const char* name, const char* user, SecurityObject** out);

    // Takes u.
    void queueCiUpdate(CiUpdate* u);
    void ackEvent(const char* guid);
    void ackCiUpdate(const char* guid);
    // Sent when connected, otherwise dropped; the caller keeps f.
    void uploadStats(const char* domain, const char* asset, StatsFile* f);
    void sendToRouter(int kind, const char* data, int length);

    // The monitor entry of the agent, made (state 0, no alert) when absent. Hold the monitor lock.
    AssetMonitorEntry* findOrCreate(const char* assetId);

    AlertFactory* getAlertFactory() { return &_factory; }
    const char* getDomain() const { return _domain; }
    const char* getAsset() const { return _asset; }
    const char* getDisplayName() const { return _displayName; }

    // Spreading and clearing one alert (source NULL for this process's alerts).
    void doAlertUpdated(const char* source, Alert* a);
    void doAlertDestroyed(const char* guid, bool deleteAlert);
    // The sync marks, the board's alerts and, towards the server, the queued events and items.
    void initiateResync(Connection* c, bool toServer);

    // Board size and queued events of a class, for tests and benchmarks.
    int alertCount();
    int queuedEventCount(const char* eventClass);
    std::vector<std::string> queuedEventGuids(const char* eventClass);

    // The manager of the server context made last; takes the core's local alert listeners.
    static QibraneAlertManager* _addMgr;

private:
    void send(Connection* c, Message* m);
    // M_ALERT_UPDATE of a, or M_ALERT_CLEAR of guid without a, to every viewer. Listeners lock held.
    void broadcast(const Alert* a, const char* guid);
    void setState(AssetMonitorEntry* e, int state, const char* reason);
    void fireConnectionEvent(const char* assetId, const char* eventClass);
    // Alerts lock held. newEntry makes and links the entry of a (source NULL for a local alert);
    // dropEntry unlinks and frees it (not its alert).
    AlertEntry* newEntry(Alert* a, const char* source);
    void dropEntry(AlertEntry* e);
    void linkEntry(AlertEntry* e);
    void unlinkEntry(AlertEntry* e);
    AlertEntry* findByGuid(const char* guid);

    Connection* _server;
    AlertEntry* _entries;
    AssetMonitorEntry* _monitors;
    Viewer* _viewers;
    char* _domain;
    char* _asset;
    char* _displayName;
    QueuedEvent* _eventHead;
    QueuedEvent* _eventTail;
    QueuedCi* _ciHead;
    QueuedCi* _ciTail;
    CriticalBlock _alertsLock;
    CriticalBlock _listenersLock;
    // Guards the asset monitor entries; taken before the other two, so a state alert is updated and
    // deleted (both call back into this manager) without the alerts lock held.
    CriticalBlock _monitorLock;
    LocalListener* _listeners;
    AlertFactory _factory;
    // Board indexes: the newest entry of each guid and the entries of each source (keys point
    // into the source list's id).
    GuidIndex _byGuid;
    std::unordered_map<std::string_view, SourceEntries*> _bySource;
    // Monitor entries by asset id, keys pointing into the entry's id (monitor lock).
    std::unordered_map<std::string_view, AssetMonitorEntry*> _monitorById;
};

#endif
