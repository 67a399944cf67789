// The host provider: root provider of the daemon's directory. It answers for the host object and
// routes every other request by two process-wide tables: federated providers (whole classes of
// names) and endpoint providers.
#ifndef QIB_SERVER_HOSTSPI_H
#define QIB_SERVER_HOSTSPI_H

#include "directory/spi.h"

class Endpoint;
class HostObjectManager;

class HostSPI : public DirectorySPI {
public:
    // One federated provider and the classes it serves, newest first.
    struct FedEntry {
        char** classNames;  // NULL-terminated, newest first
        DirectorySPI* provider;
        bool domainWide;
        FedEntry* next;
    };
    struct EndpointEntry {
        char* name;
        DirectorySPI* provider;
        EndpointEntry* next;
    };

    // Makes and registers the host's "Hostwork" manager.
    HostSPI();
    int resolve(const Endpoint* endpoint, const Principal* p, DirectoryObject* current,
                const DirNameEntry* component, DirectoryObject*& out) override;
    int search(const Endpoint* endpoint, const Principal* p, SearchHelper* filter, DirectoryObject* current,
               const DirNameEntry* component, char* attrList, DirectoryEnumeration* out) override;
    int execute(const Principal* p, DirectoryObject* target, const char* operation, Any** args,
                FutureResult* result) override;
    int getAttributes(const Principal* p, DirectoryObject* target, Attributes*& out) override;
    int list(const Principal* p, DirectoryObject* target, ClassEnumeration* out) override;
    int listen(const Principal*, DirectoryObject*, const DirNameEntry*, int) override { return 0; }
    int getAcl(const Principal* p, DirectoryObject* target, Acl*& out) override;
    bool isIdle() override { return false; }
    bool isNetworkSPI() override { return false; }
    void closeDirectory() override {}

    // Adds className to provider's entry (made with domainWide on the provider's first call) and
    // registers the provider under its own key.
    static void federate(const char* className, bool domainWide, DirectorySPI* provider);
    // "host": the singleton; else the provider whose classes hold exactly className; NULL when none.
    static DirectorySPI* getFederatedProvider(const char* className);
    static void registerEndpointSPI(const char* name, DirectorySPI* provider);
    static void unregisterEndpointSPI(const char* name);
    // 0 and the provider of the endpoint's name, or 9.
    int findEndpointSPI(const Endpoint* e, const Principal* p, DirectorySPI** out);
    // The provider of the endpoint named key or, after a leading "E-", the rest of key; NULL when none.
    static DirectorySPI* getEndpointSPI(const char* key);
    static bool isDomainWide(const DirectoryObject* o);
    // The provider registered under a provider key (federated providers and endpoints first, then
    // the process registry); NULL when none.
    static DirectorySPI* providerForKey(const char* key);

    // The daemon's one host provider; made by start-up or on first use.
    static HostSPI* _instance;
    static FedEntry* _fedList;
    static EndpointEntry* _endpointList;

    // Reports the host's processors to every domain; kept for the process's life.
    HostObjectManager* _hostMom = nullptr;
};

#endif
