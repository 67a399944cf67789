// Stands in for the server's own side that completes a primary server's start: once loaded, the
// message bus accepts connections, agents that identify themselves are recorded and accepted, password logins
// are checked through PAM, and, when the start file asks for it ("test-provider: on"), a provider of class
// "testobj" serves made-up entries; "hung-thread: on" starts a thread that marks itself busy on the
// liveness page and then blocks for ever; "monitor-agents: on" monitors every agent that calls home
// (its alerts reach the domain's board) and pushes it one rule set, rule "w1" ("watch-all") for
// every "WatchedFile" object; with "agent-endpoint: <port>" also an "Endpoint" rule ("ep1",
// "ftp-one") configured with that port; with "replace-rules: <path>", once that file exists, a
// replacing set (rule "w2", "watch-again") goes to every agent at once and at every later push;
// "module-api: on" registers the file systems "ep-a", "ep-b" and "ep-c", unregisters "ep-b",
// logs which names still find their file system, then starts the Java module "java-module" names
// and runs the class "run-class" names; "pause-writes: on" holds a piece of remote file data that
// begins "PAUSE:<path>" before it is written, until that path exists (at most 60 s).
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "directory/acl.h"
#include "directory/asset.h"
#include "directory/attributes.h"
#include "directory/dir.h"
#include "directory/dirname.h"
#include "directory/dirobject.h"
#include "directory/dirprotocol.h"
#include "directory/enumeration.h"
#include "directory/future.h"
#include "directory/hooks.h"
#include "directory/qibevent.h"
#include "directory/resolve.h"
#include "directory/rules.h"
#include "directory/spi.h"
#include "filetransfer/qfs.h"
#include "filetransfer/unixqfs.h"
#include "runtime/coms.h"
#include "runtime/log.h"
#include "runtime/properties.h"
#include "runtime/qibrane_os.h"
#include "runtime/thr.h"
#include "runtime/unix_creds.h"
#include "server/dirserv.h"
#include "server/hostspi.h"
#include "server/qibrane.h"
#include "zem/any.h"

namespace {

// A thread that marks itself busy on the liveness page and never returns, as a hung worker would.
void* hungThread(void*) {
    const int slot = PERF_MAX_THREADS - 1;
    if (_perfData) {
        strncpy(_perfData + PERF_THREAD_NAMES + 20 * slot, "hung-test", 20);
        *(volatile int64_t*)(_perfData + PERF_THREAD_STAMPS + 8 * slot) = (int64_t)time(NULL);
    }
    log(0, "testsrv: hung thread started");
    for (;;) pause();
    return nullptr;
}

// The first line of a PEM text after its header, enough to tell keys apart in the log.
std::string keyLine(const char* pem) {
    if (!pem) return "null";
    const char* nl = strchr(pem, '\n');
    if (!nl) return pem;
    const char* end = strchr(nl + 1, '\n');
    return std::string(nl + 1, end ? (size_t)(end - nl - 1) : strlen(nl + 1));
}

// Agents that identified themselves, by agent id: what the server's asset records would hold.
struct Known {
    std::string name, host, port, ftport, key;
};
std::mutex knownLock;
std::map<std::string, Known> known;
// Agents whose provider is being opened.
std::set<std::string> opening;

// Answers the server's asset look-ups from the identified agents: every one calls home (masq) and
// its key is the one it identified with.
class TestAssetMapper : public AssetMapper {
public:
    Asset* getAsset(const char* id) override {
        std::lock_guard<std::mutex> g(knownLock);
        auto it = id ? known.find(id) : known.end();
        if (it == known.end()) return nullptr;
        Asset* a = new Asset();
        a->id = strdup(id);
        a->agentId = strdup(id);
        a->name = strdup(it->second.name.c_str());
        a->host = strdup(it->second.host.c_str());
        a->port = atoi(it->second.port.c_str());
        a->ftport = atoi(it->second.ftport.c_str());
        a->publicKey = strdup(it->second.key.c_str());
        a->masq = true;
        return a;
    }
    Endpoint* getEndpoint(const char*) override { return nullptr; }
    bool isKnownAgentKey(const char* pem) override {
        std::lock_guard<std::mutex> g(knownLock);
        for (auto& k : known)
            if (pem && k.second.key == pem) return true;
        return false;
    }
};
TestAssetMapper mapper;

bool monitorAgents = false;

// Logs every event the server receives, so that tests can count them.
class EventLog : public QibEventListener {
public:
    void handleEvent(QibEvent* e) override {
        log(0, "testsrv: event %s from %s", e->eventClass ? e->eventClass : "(null)",
            e->asset ? e->asset : "(null)");
    }
};

std::string agentEndpointPort;
std::string replaceRulesPath;
bool rulesReplaced = false;  // rulesLock
// The connection each agent's rules last went out on (each holds a lock), for the replacement.
std::map<std::string, Connection*> ruleConnections;
std::mutex rulesLock;

RuleSet* watchSet(bool replaced) {
    Rule* r = new Rule();
    r->id = strdup(replaced ? "w2" : "w1");
    r->name = strdup(replaced ? "watch-again" : "watch-all");
    r->ruleClass = strdup("WatchedFile");
    r->parameters = new Attributes();
    Any* every = new Any("*");
    every->setMtsType(MTS_RULE_PHASE3);
    r->parameters->addAttribute("instance", every, 0);
    RuleSet* s = new RuleSet();
    s->groupCls = strdup("grp");
    s->groupId = strdup("watch");
    s->level = 1;
    s->addRule(r);
    return s;
}

RuleSet* endpointSet(const std::string& port) {
    Rule* r = new Rule();
    r->id = strdup("ep1");
    r->name = strdup("ftp-one");
    r->ruleClass = strdup("Endpoint");
    r->parameters = new Attributes();
    r->parameters->setAttribute("type", 1, 0);
    Attributes* config = new Attributes();
    config->setAttribute("port", port.c_str(), 0);
    r->parameters->addAttribute("endpointConfig", new Any(config), 0);
    RuleSet* s = new RuleSet();
    s->groupCls = strdup("grp");
    s->groupId = strdup("ep");
    s->level = 1;
    s->addRule(r);
    return s;
}

void sendRules(const char* assetId, Connection* c, bool replaced) {
    RuleSet* sets[2] = {watchSet(replaced), nullptr};
    int n = 1;
    if (!agentEndpointPort.empty()) sets[n++] = endpointSet(agentEndpointPort);
    c->send(DirProtocol::updateRuleSets(nullptr, Qibrane::instance()->serves(), assetId, n, sets));
    for (int i = 0; i < n; i++) delete sets[i];
}

// The rule sets every monitored agent gets when its alert feed starts.
void pushRules(const char* assetId, Connection* c) {
    log(0, "testsrv: pushing rules to %s", assetId ? assetId : "(null)");
    std::lock_guard<std::mutex> g(rulesLock);
    sendRules(assetId, c, rulesReplaced);
    if (!assetId) return;
    c->addLock();
    Connection*& kept = ruleConnections[assetId];
    if (kept) kept->removeLock();
    kept = c;
}

// Waits for the replace-rules file, then replaces every agent's watching rules.
class ReplaceRulesThread : public DaemonThread {
public:
    void run() override {
        setInitialized();
        while (access(replaceRulesPath.c_str(), F_OK) != 0) usleep(100000);
        std::lock_guard<std::mutex> g(rulesLock);
        rulesReplaced = true;
        for (auto& k : ruleConnections) {
            log(0, "testsrv: replacing rules of %s", k.first.c_str());
            sendRules(k.first.c_str(), k.second, true);
        }
    }
};

// Opens the server's provider for a newly identified agent, so that its call-home finds one.
class OpenAgentThread : public DaemonThread {
public:
    explicit OpenAgentThread(const std::string& id) : _id(id) {}
    void run() override {
        setInitialized();
        Directory* d = Qibrane::instance()->directory();
        std::string text = "//host:id=\"" + _id + "\"";
        DirName* name = DirName::createFromString(text.c_str(), nullptr);
        int err = 0;
        Attributes* a = d && name ? d->getAttributes(name, &err) : nullptr;
        log(0, "testsrv: opened agent %s: %d", _id.c_str(), err);
        if (monitorAgents && a) Qibrane::instance()->startAssetMonitor(_id.c_str());
        {
            std::lock_guard<std::mutex> g(knownLock);
            opening.erase(_id);
        }
        delete a;
        delete name;
    }

private:
    std::string _id;
};

int recordIdent(int kind, const char* domain, const char* asset, const char* host, const char* port,
                const char* ftport, const char* description, const char* publicKey, const char* groups,
                const char* agentId) {
    log(0,
        "testsrv: ident kind = %d, domain = %s, asset = %s, host = %s, port = %s, ftport = %s, description = "
        "%s, "
        "groups = %s, agentId = %s, key = %s",
        kind, domain ? domain : "null", asset ? asset : "null", host ? host : "null", port ? port : "null",
        ftport ? ftport : "null", description ? description : "null", groups ? groups : "null",
        agentId ? agentId : "null", keyLine(publicKey).c_str());
    // An agent named so is turned away, as a server refusing an unknown asset would.
    if (asset && strcmp(asset, "refuse-me") == 0) return 7;
    if (agentId && publicKey) {
        bool fresh;
        {
            std::lock_guard<std::mutex> g(knownLock);
            fresh = known.find(agentId) == known.end();
            known[agentId] = Known{asset ? asset : "", host ? host : "", port ? port : "",
                                   ftport ? ftport : "", publicKey};
        }
        // Opened again at every identification: an idle provider is dropped, and a call-home
        // needs one to attach to.
        (void)fresh;
        bool start = false;
        {
            std::lock_guard<std::mutex> g(knownLock);
            start = opening.insert(agentId).second;
        }
        if (start) (new OpenAgentThread(agentId))->start();
        // The agent calls home as soon as it is answered, and a call home that finds no provider is
        // refused: the answer waits, a while at most, until the provider the thread opens is there
        // or the thread ended without one.
        std::string key = std::string("H") + agentId;
        for (int i = 0; i < 500; i++) {
            {
                CriticalSection cs(Directory::_providerCb);
                if (Directory::findProvider(key.c_str())) break;
            }
            {
                std::lock_guard<std::mutex> g(knownLock);
                if (!opening.count(agentId)) break;
            }
            usleep(10000);
        }
    }
    return 0;
}

// The login name of a user the PAM service accepted: the login identity, the product identity and
// one native identity (user and password item) for each authentication service of the daemon.
char* testLoginUser(const char* user, const char* password, const char* password64) {
    Qibrane* q = Qibrane::instance();
    const char* service = q->pamService()[0] ? q->pamService() : nullptr;
    char** groups = s_verify_login(service, user, nullptr, password);
    if (!groups) return nullptr;
    s_free_grouplist(groups);
    std::string name =
        std::string("1`") + user + "@" + (q->serves() ? q->serves() : "") + "/u`" + user + "@qib/u";
    std::string pw = password64 ? password64 : "";
    for (char& ch : pw)
        if (ch == '\n') ch = 0;
    pw = pw.c_str();
    for (char** s = q->authList(); s && *s; s++) name += std::string("`") + user + "@" + *s + "/u," + pw;
    return strdup(name.c_str());
}

// Completes an execute after a pause, from a thread of its own.
class LaterThread : public DaemonThread {
public:
    LaterThread(FutureResult* r, int ms) : _r(r), _ms(ms) {}
    void run() override {
        setInitialized();
        usleep(_ms * 1000);
        _r->value = new Any("done");
        _r->makeComplete();
        _r->removeLock();
    }

private:
    FutureResult* _r;
    int _ms;
};

class TestSPI : public DirectorySPI {
public:
    int resolve(const Endpoint*, const Principal*, DirectoryObject*, const DirNameEntry* e,
                DirectoryObject*& out) override {
        const char* name = e ? e->getStringAttributeValue("name") : nullptr;
        out = new DirectoryObject(getDomainGuid(), new Any(name ? name : "testobj"));
        return 0;
    }
    // count="N" asks for N entries; every entry comes with attributes and an ACL.
    int search(const Endpoint*, const Principal*, SearchHelper*, DirectoryObject*, const DirNameEntry* e,
               char*, DirectoryEnumeration* out) override {
        const char* count = e ? e->getStringAttributeValue("count") : nullptr;
        int n = count ? atoi(count) : 3;
        for (int i = 0; i < n; i++) {
            std::string nm = "e" + std::to_string(i);
            Attributes* a = new Attributes();
            a->setAttribute("index", i);
            out->append(new DirNameEntry("testobj", "name", nm.c_str()), a,
                        AclFactory::createUNIXAcl("root", "wheel", 0644));
        }
        return 0;
    }
    int execute(const Principal*, DirectoryObject*, const char* op, Any** args, FutureResult* r) override {
        if (strcmp(op, "refuse") == 0) return 43;
        if (strcmp(op, "echo") == 0) {
            int n = 0;
            while (args && args[n]) n++;
            r->value = new Any(n);
            r->makeComplete();
            return 0;
        }
        if (strcmp(op, "slow") == 0 || strcmp(op, "sleep") == 0) {
            if (op[1] == 'l') r->update(new ExecuteUpdate(1, 0.5, "halfway"));
            r->addLock();
            LaterThread* t = new LaterThread(r, op[1] == 'l' ? 200 : 2000);
            t->start();
            return 0;
        }
        return 21;
    }
    // Refuses every listener: the client is answered all the same.
    void attachListener(const Principal*, Connection*, const DirectoryObject*, const DirNameEntry*, int,
                        bool) override {
        log(0, "testsrv: listener refused");
    }
    int getAttributes(const Principal*, DirectoryObject*, Attributes*& out) override {
        out = new Attributes();
        out->setAttribute("kind", "test");
        return 0;
    }
    int getAcl(const Principal*, DirectoryObject*, Acl*& out) override {
        out = AclFactory::createUNIXAcl("root", "wheel", 0640);
        return 0;
    }
};

// Class "asset": answers "getAsset" for clients, from the identified agents.
class AssetSPI : public DirectorySPI {
public:
    int resolve(const Endpoint*, const Principal*, DirectoryObject*, const DirNameEntry* e,
                DirectoryObject*& out) override {
        const char* id = e ? e->getStringAttributeValue("id") : nullptr;
        if (!id) return 7;
        out = new DirectoryObject(getDomainGuid(), new Any(id));
        return 0;
    }
    int search(const Endpoint*, const Principal*, SearchHelper*, DirectoryObject*, const DirNameEntry*, char*,
               DirectoryEnumeration*) override {
        return 15;
    }
    int execute(const Principal*, DirectoryObject* o, const char* op, Any**, FutureResult* r) override {
        if (strcmp(op, "getAsset") != 0) return 21;
        const char* id = o && o->objectId ? o->objectId->getText() : nullptr;
        Asset* a = mapper.getAsset(id);
        if (!a) return 15;
        r->value = new Any(static_cast<Translatable*>(a));
        r->makeComplete();
        return 0;
    }
    int getAttributes(const Principal*, DirectoryObject*, Attributes*& out) override {
        out = new Attributes();
        return 0;
    }
    int getAcl(const Principal*, DirectoryObject*, Acl*& out) override {
        out = AclFactory::createUNIXAcl("root", "wheel", 0644);
        return 0;
    }
};

// The module interface for endpoint file systems and Java, seen from a module.
void exerciseModuleApi(Properties* p) {
    Qibrane* q = Qibrane::instance();
    const char* names[] = {"ep-a", "ep-b", "ep-c"};
    Qfs* made[3];
    for (int i = 0; i < 3; i++) {
        made[i] = new UnixQfs();
        made[i]->addLock();
        q->registerQfs(names[i], made[i]);
    }
    q->unregisterQfs("ep-b");
    Qfs::dispose(made[1]);
    for (int i = 0; i < 3; i++) {
        Qfs* fs = q->getEndpointQfs(names[i]);
        log(0, "testsrv: qfs %s %s", names[i], !fs ? "missing" : fs == made[i] ? "found" : "wrong");
        Qfs::dispose(fs);
    }
    const char* module = p->getProperty("java-module");
    const char* cls = p->getProperty("run-class");
    if (module) q->loadJavaModule(module, p);
    if (cls) q->runJavaClass(cls);
}

void pauseWrite(const char* data, size_t length) {
    if (length < 7 || strncmp(data, "PAUSE:", 6) != 0) return;
    std::string path(data + 6, length - 6);
    log(0, "testsrv: write paused");
    for (int i = 0; i < 600 && access(path.c_str(), F_OK) != 0; i++) usleep(100000);
    log(0, "testsrv: write resumed");
}

}  // namespace

extern "C" void moduleMain(Properties* p) {
    log(0, "testsrv: server side started");
    _authHelper.loginUser = testLoginUser;
    const char* tp = p ? p->getProperty("test-provider") : nullptr;
    if (tp && strcmp(tp, "on") == 0) {
        HostSPI::federate("testobj", false, new TestSPI());
        log(0, "testsrv: test provider federated");
    }
    // Stands in for a file provider, which the daemon itself does not have: directory clients
    // resolve names of files on the host before they stream them over the file-transfer port.
    const char* fp = p ? p->getProperty("file-provider") : nullptr;
    if (fp && strcmp(fp, "on") == 0) HostSPI::federate("file", false, new TestSPI());
    Qibrane::instance()->identCallback = recordIdent;
    const char* ch = p ? p->getProperty("call-home") : nullptr;
    if (ch && strcmp(ch, "on") == 0) {
        assetMapper = &mapper;
        HostSPI::federate("asset", true, new AssetSPI());
    }
    const char* mon = p ? p->getProperty("monitor-agents") : nullptr;
    if (mon && strcmp(mon, "on") == 0) {
        monitorAgents = true;
        _ruleHelperFn = pushRules;
        Qibrane::instance()->addQibEventListener(new EventLog());
        const char* ep = p ? p->getProperty("agent-endpoint") : nullptr;
        if (ep) agentEndpointPort = ep;
        const char* rr = p ? p->getProperty("replace-rules") : nullptr;
        if (rr && *rr) {
            replaceRulesPath = rr;
            (new ReplaceRulesThread())->start();
        }
    }
    const char* pw = p ? p->getProperty("pause-writes") : nullptr;
    if (pw && strcmp(pw, "on") == 0) DirServ::_dataWriteHook = pauseWrite;
    const char* api = p ? p->getProperty("module-api") : nullptr;
    if (api && strcmp(api, "on") == 0) exerciseModuleApi(p);
    const char* hung = p ? p->getProperty("hung-thread") : nullptr;
    if (hung && strcmp(hung, "on") == 0) {
        pthread_t t;
        pthread_create(&t, nullptr, hungThread, nullptr);
        pthread_detach(t);
    }
    Qibrane::setReady(true);
}
