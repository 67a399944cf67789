/*
 * Passes directory requests on to the provider that should answer them and answers itself for the
 * host. Providers enter by class name through federate or by endpoint name through
 * registerEndpointSPI, into two linked lists with map indexes beside them. A target's key decides
 * much of the route: its first letter tells the host (H), a domain (D) and an endpoint (E) apart,
 * and otherwise the key is looked up as a provider's own. One lock, _tables, guards lists and
 * indexes; it is released before a request is handed to a provider, so a provider may register
 * others while serving one.
 */
#include "server/hostspi.h"

#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "directory/asset.h"
#include "directory/attributes.h"
#include "directory/dirname.h"
#include "directory/dirobject.h"
#include "directory/enumeration.h"
#include "directory/searchhelper.h"
#include "runtime/log.h"
#include "runtime/qibrane_os.h"
#include "runtime/translatable.h"
#include "server/hostmon.h"
#include "server/hostops.h"
#include "server/qibrane.h"

HostSPI* HostSPI::_instance = nullptr;
HostSPI::FedEntry* HostSPI::_fedList = nullptr;
HostSPI::EndpointEntry* HostSPI::_endpointList = nullptr;

namespace {

// Guards both tables and the key index: modules may federate or register endpoints while requests
// are served, so readers take it shared.
std::shared_mutex& _tables = *new std::shared_mutex();
// Provider key -> provider, newest registration winning, so key look-ups are not a list walk.
std::map<std::string, DirectorySPI*>& _byKey = *new std::map<std::string, DirectorySPI*>();
// Class name -> provider of the first (newest) entry holding it.
std::map<std::string, DirectorySPI*>& _byClass = *new std::map<std::string, DirectorySPI*>();

const char* keyOf(const DirectoryObject* o) { return o ? o->domainId : nullptr; }

// True for a key starting with D. A missing object or key counts as host level; the result is
// compared with the domainWide flag of the entries.
bool keyIsDomainWide(const DirectoryObject* o) {
    const char* k = keyOf(o);
    return k && k[0] == 'D';
}

bool hasClass(const HostSPI::FedEntry* e, const char* cls) {
    if (!cls) return false;
    for (char** c = e->classNames; c && *c; c++)
        if (strcmp(*c, cls) == 0) return true;
    return false;
}

// The provider of an endpoint entry named key or key after "E-"; tables held.
DirectorySPI* endpointLocked(const char* key) {
    if (!key) return nullptr;
    // For E-web both E-web and web are compared, and the newest entry with either name wins.
    const char* bare = strncmp(key, "E-", 2) == 0 ? key + 2 : key;
    for (HostSPI::EndpointEntry* e = HostSPI::_endpointList; e; e = e->next)
        if (strcmp(e->name, key) == 0 || strcmp(e->name, bare) == 0) return e->provider;
    return nullptr;
}

// Needs _tables held exclusively, as the index is empty for a moment.
void rebuildClassIndex() {
    _byClass.clear();
    // Oldest entries first so that newer ones overwrite.
    std::vector<HostSPI::FedEntry*> all;
    for (HostSPI::FedEntry* e = HostSPI::_fedList; e; e = e->next) all.push_back(e);
    // Age is that of the provider's entry, not of the class name. If A federates x, B federates y
    // and A then adds y, B still answers for y, because its entry is nearer to the head.
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        for (char** c = (*it)->classNames; c && *c; c++) _byClass[*c] = (*it)->provider;
}

}  // namespace

HostSPI::HostSPI() {
    _hostMom = new HostObjectManager("Hostwork");
    Qibrane::instance()->registerManagedObjectManager(_hostMom);
    _hostMom->setCollectionPeriod(300000);
}

DirectorySPI* HostSPI::providerForKey(const char* key) {
    if (!key) return nullptr;
    {
        std::shared_lock<std::shared_mutex> l(_tables);
        auto it = _byKey.find(key);
        if (it != _byKey.end()) return it->second;
    }
    // Asked without the lock, for keys the index does not hold. The cast is unchecked, so the key
    // has to name a DirectorySPI.
    return (DirectorySPI*)Registry::getObject(key);
}

// Keeps one entry per provider: a further call for the same provider puts the class in front of
// its names, and domainWide counts only in the call that creates the entry.
void HostSPI::federate(const char* className, bool domainWide, DirectorySPI* provider) {
    if (!className || !provider) return;
    std::unique_lock<std::shared_mutex> l(_tables);
    FedEntry* e = _fedList;
    while (e && e->provider != provider) e = e->next;
    if (!e) {
        e = new FedEntry{(char**)calloc(1, sizeof(char*)), provider, domainWide, _fedList};
        _fedList = e;
    }
    int n = 0;
    while (e->classNames[n]) n++;
    // Room for the new name, the n old ones and the closing NULL that calloc leaves: two old names
    // take four slots. The old strings move over, so only the old array is freed.
    char** names = (char**)calloc(n + 2, sizeof(char*));
    names[0] = strdup(className);
    for (int i = 0; i < n; i++) names[i + 1] = e->classNames[i];
    free(e->classNames);
    e->classNames = names;
    _byKey[provider->getDomainGuid()] = provider;
    rebuildClassIndex();
    // The registry is entered without this lock, as in providerForKey.
    l.unlock();
    Registry::registerObject(provider->getDomainGuid(), provider);
}

DirectorySPI* HostSPI::getFederatedProvider(const char* className) {
    if (!className) return nullptr;
    // Decided before the index, so a provider federated for the class host does not replace this
    // one.
    if (strcmp(className, "host") == 0) return _instance;
    std::shared_lock<std::shared_mutex> l(_tables);
    auto it = _byClass.find(className);
    return it == _byClass.end() ? nullptr : it->second;
}

void HostSPI::registerEndpointSPI(const char* name, DirectorySPI* provider) {
    if (!name) return;
    std::string key = std::string("E") + name;
    {
        std::unique_lock<std::shared_mutex> l(_tables);
        // A name registered twice has two entries; endpoint look-ups find the newer, and
        // unregistering the name uncovers the older.
        _endpointList = new EndpointEntry{strdup(name), provider, _endpointList};
        _byKey[key] = provider;
    }
    Registry::registerObject(key.c_str(), provider);
}

void HostSPI::unregisterEndpointSPI(const char* name) {
    if (!name) return;
    DirectorySPI* provider = nullptr;
    {
        std::unique_lock<std::shared_mutex> l(_tables);
        EndpointEntry** pp = &_endpointList;
        while (*pp && strcmp((*pp)->name, name) != 0) pp = &(*pp)->next;
        if (!*pp) return;
        EndpointEntry* e = *pp;
        *pp = e->next;
        provider = e->provider;
        // Several keys can lead to one provider, and all of them go, so the index no longer
        // returns it. erase hands back the next valid position, which is why only the other branch
        // advances.
        for (auto it = _byKey.begin(); it != _byKey.end();) {
            if (it->second == provider)
                it = _byKey.erase(it);
            else
                ++it;
        }
        free(e->name);
        delete e;
    }
    if (provider) Registry::unregisterObject(provider);
}

// Compares the exact name, without the E- form that getEndpointSPI accepts. The newest match
// decides: if its provider is NULL the answer is 9, even with an older entry of that name.
int HostSPI::findEndpointSPI(const Endpoint* e, const Principal*, DirectorySPI** out) {
    *out = nullptr;
    if (!e || !e->name) return 9;
    std::shared_lock<std::shared_mutex> l(_tables);
    for (EndpointEntry* x = _endpointList; x; x = x->next) {
        if (strcmp(x->name, e->name) == 0) {
            *out = x->provider;
            return x->provider ? 0 : 9;
        }
    }
    return 9;
}

DirectorySPI* HostSPI::getEndpointSPI(const char* key) {
    std::shared_lock<std::shared_mutex> l(_tables);
    return endpointLocked(key);
}

bool HostSPI::isDomainWide(const DirectoryObject* o) { return keyIsDomainWide(o); }

// Three routes in turn: a given endpoint, the provider owning the current object, or the newest
// provider that holds the component's class at the same level. out is NULL unless a provider fills
// it.
int HostSPI::resolve(const Endpoint* endpoint, const Principal* p, DirectoryObject* current,
                     const DirNameEntry* component, DirectoryObject*& out) {
    out = nullptr;
    if (endpoint) {
        DirectorySPI* s = nullptr;
        if (findEndpointSPI(endpoint, p, &s) != 0) return 9;
        return s->resolve(endpoint, p, current, component, out);
    }
    if (current && current->objectId) {
        DirectorySPI* s = providerForKey(keyOf(current));
        // A key leading back to this object would make it call itself without end.
        if (!s || s == this) return 9;
        return s->resolve(nullptr, p, current, component, out);
    }
    bool wide = keyIsDomainWide(current);
    DirectorySPI* s = nullptr;
    {
        std::shared_lock<std::shared_mutex> l(_tables);
        // The list is walked because _byClass does not tell host from domain level. Without a
        // component nothing matches and the answer is 9.
        for (FedEntry* e = _fedList; e && !s; e = e->next)
            if (e->domainWide == wide && component && hasClass(e, component->className)) s = e->provider;
    }
    if (!s) return 9;
    return s->resolve(nullptr, p, current, component, out);
}

int HostSPI::search(const Endpoint* endpoint, const Principal* p, SearchHelper* filter,
                    DirectoryObject* current, const DirNameEntry* component, char* attrList,
                    DirectoryEnumeration* out) {
    if (endpoint) {
        DirectorySPI* s = nullptr;
        if (findEndpointSPI(endpoint, p, &s) != 0) return 9;
        return s->search(endpoint, p, filter, current, component, attrList, out);
    }
    bool wide = keyIsDomainWide(current);
    std::vector<DirectorySPI*> providers;
    {
        std::shared_lock<std::shared_mutex> l(_tables);
        for (FedEntry* e = _fedList; e; e = e->next) {
            if (e->domainWide != wide) continue;
            for (char** c = e->classNames; c && *c; c++) {
                if (filter && !filter->classMatches(*c)) continue;
                providers.push_back(e->provider);
                break;
            }
        }
    }
    bool answered = false;
    for (DirectorySPI* s : providers) {
        int rc = s->search(nullptr, p, filter, current, component, attrList, out);
        // Code 15 does not stop the round and counts as an answer. Another nonzero code ends it at
        // once, and what earlier providers put into out is left there.
        if (rc != 0 && rc != 15) return rc;
        answered = true;
    }
    return answered ? 0 : 9;
}

int HostSPI::execute(const Principal* p, DirectoryObject* target, const char* operation, Any** args,
                     FutureResult* result) {
    const char* key = keyOf(target);
    if (!key) return 9;
    // The host's own operations; everything else goes to its provider.
    if (key[0] == 'H' && !target->objectId) return hostOperation(p, operation, args, result);
    // The domain itself has no operations here, so it gets the code hostOperation uses for an
    // unknown method.
    if (key[0] == 'D' && !target->objectId) return 21;
    if (key[0] == 'E') {
        DirectorySPI* s = getEndpointSPI(key);
        return s ? s->execute(p, target, operation, args, result) : 73;
    }
    DirectorySPI* s = providerForKey(key);
    if (!s || s == this) return 9;
    return s->execute(p, target, operation, args, result);
}

int HostSPI::getAttributes(const Principal* p, DirectoryObject* target, Attributes*& out) {
    out = nullptr;
    const char* key = keyOf(target);
    if (key && key[0] == 'H' && !target->objectId) {
        char sys[S_OS_INFO_LEN] = "", rel[S_OS_INFO_LEN] = "", ver[S_OS_INFO_LEN] = "",
             mach[S_OS_INFO_LEN] = "", dist[S_OS_INFO_LEN] = "", model[S_OS_MODEL_LEN] = "";
        unsigned long mem = 0;
        long uptime = 0;
        int cpus = 0;
        s_get_os_info(sys, rel, ver, mach, dist, &mem, &uptime, model, &cpus);
        Attributes* a = new Attributes();
        a->setAttribute("system-name", sys);
        a->setAttribute("release", rel);
        a->setAttribute("version", ver);
        a->setAttribute("machine", mach);
        if (dist[0]) a->setAttribute("distribution", dist);
        a->setAttribute("physical-memory", (long long)mem, 2);
        a->setAttribute("boot-time", (int)uptime, 1);
        a->setAttribute("number-of-cpus", cpus);
        char host[256] = "";
        if (s_gethostname(host, sizeof host) != 0) host[0] = 0;
        char* dot = strchr(host, '.');
        if (dot) *dot = 0;
        a->setAttribute("hostname", host);
        Qibrane* q = Qibrane::instance();
        a->setAttribute("agent-version", Qibrane::getVersion());
        a->setAttribute("archTag", Qibrane::getArchTag());
        a->setAttribute("agentId", q->agentId());
        a->setAttribute("agentUpdate", std::to_string(QIBRANE_PATCH).c_str());
        a->setAttribute("agentBuild", std::to_string(QIBRANE_BUILD).c_str());
        a->setAttribute("auth-login", q->authLogin() ? q->authLogin() : "");
        std::string auth;
        for (char** s = q->authList(); s && *s; s++) {
            if (!auth.empty()) auth += ",";
            auth += *s;
        }
        a->setAttribute("auth", auth.c_str());
        if (q->authLogin() && q->lockUser())
            a->setAttribute("lockedUser", (std::string(q->lockUser()) + "@" + q->authLogin()).c_str());
        out = a;
        return 0;
    }
    if (key && strncmp(key, "E-", 2) == 0) {
        DirectorySPI* s = getEndpointSPI(key);
        return s ? s->getAttributes(p, target, out) : 73;
    }
    DirectorySPI* s = providerForKey(key);
    if (!s || s == this) return 9;
    return s->getAttributes(p, target, out);
}

// An endpoint lists for itself; for other targets the class names of all entries at the target's
// level are appended, a name held by two providers twice.
int HostSPI::list(const Principal* p, DirectoryObject* target, ClassEnumeration* out) {
    const char* key = keyOf(target);
    if (key && strncmp(key, "E-", 2) == 0) {
        DirectorySPI* s = getEndpointSPI(key);
        return s ? s->list(p, target, out) : 73;
    }
    bool wide = keyIsDomainWide(target);
    // Held over the whole walk, since federate frees and replaces classNames.
    std::shared_lock<std::shared_mutex> l(_tables);
    for (FedEntry* e = _fedList; e; e = e->next) {
        if (e->domainWide != wide) continue;
        for (char** c = e->classNames; c && *c; c++) out->append(*c);
    }
    return 0;
}

int HostSPI::getAcl(const Principal* p, DirectoryObject* target, Acl*& out) {
    out = nullptr;
    const char* key = keyOf(target);
    if (key && strncmp(key, "E-", 2) == 0) {
        DirectorySPI* s = getEndpointSPI(key);
        return s ? s->getAcl(p, target, out) : 73;
    }
    DirectorySPI* s = providerForKey(key);
    // The host has no branch of its own here as it has in getAttributes, so a key that leads back
    // to this object ends in 9.
    if (!s || s == this) return 9;
    return s->getAcl(p, target, out);
}
