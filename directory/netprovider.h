// What the directory client needs of its network provider, and the factory through which it makes
// one. The network provider installs the factory; until then names that need a remote daemon fail
// with 9 ("No Service Provider").
#ifndef QIB_DIRECTORY_NETPROVIDER_H
#define QIB_DIRECTORY_NETPROVIDER_H

#include "directory/spi.h"

class AlertListener;
class Asset;
class Connection;
class DelayedEvent;
class Directory;
class ManagedConnectionListener;

class NetworkProvider : public DirectorySPI {
public:
    bool isNetworkSPI() override { return true; }

    // Sends the execute request tagged with the caller's result id; 0 when sent (*link is the
    // serial of the link it went out on: only replies on that link settle it), 11 when not connected
    // yet (the exec-dir thread tries again), other codes end the execute. Exec-dir thread.
    virtual int asyncExecute(const Principal* p, DirectoryObject* target, const char* operation, Any** args,
                             long long id, unsigned long long* link) = 0;
    // Sends a resolve whose answer (a new DirectoryObject, or an error) is set on e; 0 when sent.
    virtual int asyncResolve(DelayedEvent* e, const Endpoint* endpoint, const Principal* p,
                             DirectoryObject* current, const DirNameEntry* component) = 0;
    // The two halves of a connection reset: the first runs with the provider registry locked, the
    // second after it is released.
    virtual void forceReset1() = 0;
    virtual void forceReset2() = 0;
    // Whether an asset-monitor listener is set, and the id of the asset the provider serves (NULL for
    // a domain or host connection); read by Directory::findManagedSPI under the registry lock.
    virtual bool hasManagedListener() { return false; }
    virtual const char* getAssetId() const { return nullptr; }
    // Where remote streams of this provider go: the daemon's host and file-transfer port, as copies
    // the caller frees (NULL when unknown; a reloaded asset may change them at any time), and
    // whether the agent is reached only through another daemon (a parent provider or a reversed
    // connection), so that streams must travel over the directory connection. Any thread.
    virtual char* getHost() const { return nullptr; }
    virtual char* getFtPort() const { return nullptr; }
    virtual bool isMasqReached() const { return false; }

    // The alert feed of this provider's server, for Directory::addAlertListener and the asset
    // monitors: a viewer's listener (p is copied) with the directory that added it (NULL: none), and
    // the managed-connection listener (NULL stops it). A provider without an alert feed ignores both.
    virtual void addAlertListener(AlertListener*, const Principal*, const Directory* owner = nullptr) {
        (void)owner;
    }
    // Takes off the viewer listeners that owner added, then waits for the deliveries already under
    // way to them; none reaches them after the call. For Directory::dispose.
    virtual void removeAlertListeners(const Directory*) {}
    virtual void setManagedConnection(ManagedConnectionListener*) {}
};

// Installed by the network provider. Each function returns a new provider the registry will own, or
// NULL when it cannot make one.
struct NetClientFactory {
    // A provider for a directory server at host and port (a domain server, a client directory's own
    // server, or a temporary host). domain may be NULL.
    NetworkProvider* (*forHost)(Directory* d, const char* domain, const char* host, const char* port,
                                const char* key);
    // A provider for an asset's agent, reached directly or through masq. The asset stays the caller's.
    NetworkProvider* (*forAsset)(Directory* d, NetworkProvider* masq, const char* domain, const Asset* asset,
                                 const char* key);
    // The process-wide client mode: 0 a plain client, 1 a primary server, 2 an agent.
    int (*getMode)();
    // d is being freed: no provider made by it reaches it from the call's return on (providers
    // outlive their maker: others share them, "//temp:" links stay for their idle time). NULL: the
    // factory's providers keep no directory.
    void (*forgetDirectory)(const Directory* d);
};

// NULL until the network provider installs it.
extern const NetClientFactory* netClientFactory;

#endif
