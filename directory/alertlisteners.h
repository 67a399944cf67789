// The two interfaces through which a peer's alert feed leaves a network provider: AlertListener for
// viewers (the Java binding), ManagedConnectionListener for the owner of a managed agent connection
// (the daemon's alert manager).
#ifndef QIB_DIRECTORY_ALERTLISTENERS_H
#define QIB_DIRECTORY_ALERTLISTENERS_H

class Alert;

// A receiver of one peer's alerts. Every call runs on the network provider thread.
class AlertListener {
public:
    // The listener takes a.
    virtual void alertUpdated(Alert* a) = 0;
    virtual void alertDestroyed(const char* alertId) = 0;
    virtual void onAlertListenerConnected() = 0;
    virtual void onAlertListenerDisconnected() = 0;
    virtual void onStartSync() = 0;
    virtual void onEndSync() = 0;
};

// Follows a managed agent connection. Calls come from the coms thread (received traffic and
// connection outcomes) and from the provider thread (timer passes); texts live for the call only.
class ManagedConnectionListener {
public:
    // The listener takes a.
    virtual void aMalertUpdated(const char* assetId, Alert* a) = 0;
    virtual void aMalertDestroyed(const char* assetId, const char* alertId) = 0;
    virtual void aMonStartSync(const char* assetId) = 0;
    virtual void aMonEndSync(const char* assetName, const char* assetId, const char* peerAddress) = 0;
    virtual void aMonAlertListenerConnected(const char* assetId) = 0;
    virtual void aMonAlertListenerDisconnected(const char* assetId) = 0;
    virtual void aMonAlertListenerClosed(const char* assetId) = 0;
    virtual void aMonAlertListenerCannotConnect(const char* assetId, const char* reason) = 0;
};

#endif
