// A native module for per-user helper children. Its provider tells who the helper runs as: "whoami"
// (execute), a search and getAttributes report the uid, gid, groups, whether the process holds an
// agent key and the pid. "sleep" (milliseconds) answers late, "exit" ends the helper in the middle of
// the call, and "event" (domain) sends an event to the daemon.
#include <grp.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "directory/acl.h"
#include "directory/attributes.h"
#include "directory/dirname.h"
#include "directory/dirobject.h"
#include "directory/enumeration.h"
#include "directory/future.h"
#include "directory/qibevent.h"
#include "directory/spi.h"
#include "runtime/log.h"
#include "server/nativespi.h"
#include "server/qibrane.h"
#include "zem/any.h"

namespace {

// "uid=1001 gid=1001 groups=1001,27 key=no pid=123"
std::string identity() {
    gid_t groups[256];
    int n = getgroups(256, groups);
    std::string g;
    for (int i = 0; i < n; i++) g += (i ? "," : "") + std::to_string(groups[i]);
    bool key = Qibrane::instance()->agentKey() != nullptr;
    bool cert = Qibrane::instance()->agentCert() != nullptr;
    return "uid=" + std::to_string(getuid()) + " gid=" + std::to_string(getgid()) + " groups=" + g +
           " key=" + (key ? "yes" : "no") + " cert=" + (cert ? "yes" : "no") +
           " pid=" + std::to_string(getpid());
}

Attributes* identityAttributes() {
    Attributes* a = new Attributes();
    a->setAttribute("identity", identity().c_str());
    a->setAttribute("pid", (int)getpid());
    return a;
}

int intArg(Any** args, int i, int dflt) {
    for (int k = 0; k <= i; k++)
        if (!args || !args[k]) return dflt;
    return args[i]->getInt32();
}

class NativeTestSPI : public DirectorySPI {
public:
    int resolve(const Endpoint*, const Principal*, DirectoryObject*, const DirNameEntry* e,
                DirectoryObject*& out) override {
        const char* name = e ? e->getStringAttributeValue("name") : nullptr;
        out = new DirectoryObject(getDomainGuid(), new Any(name ? name : "native"));
        return 0;
    }
    // One entry of the searched class, named "me"; "none" as the name finds nothing.
    int search(const Endpoint*, const Principal*, SearchHelper*, DirectoryObject*, const DirNameEntry* e,
               char*, DirectoryEnumeration* out) override {
        const char* name = e ? e->getStringAttributeValue("name") : nullptr;
        if (name && strcmp(name, "none") == 0) return 0;
        out->append(new DirNameEntry(e && e->className ? e->className : "native", "name", "me"),
                    identityAttributes(), AclFactory::createUNIXAcl("root", "wheel", 0644));
        return 0;
    }
    int execute(const Principal*, DirectoryObject*, const char* op, Any** args, FutureResult* r) override {
        if (strcmp(op, "whoami") == 0) {
            r->value = new Any(identity().c_str());
        } else if (strcmp(op, "count") == 0) {
            int n = 0;
            while (args && args[n]) n++;
            r->value = new Any(n);
        } else if (strcmp(op, "sleep") == 0) {
            usleep((useconds_t)intArg(args, 0, 1000) * 1000);
            r->value = new Any(identity().c_str());
        } else if (strcmp(op, "exit") == 0) {
            log(0, "testnative: exiting on request");
            _exit(intArg(args, 0, 7));
        } else if (strcmp(op, "event") == 0) {
            const char* domain = args && args[0] ? args[0]->getText() : "native.test";
            NativeHelper::queueEvent(new QibEvent(domain, "native-asset", "nativeEvent"));
            r->value = new Any("sent");
        } else {
            return 21;
        }
        r->makeComplete();
        return 0;
    }
    int getAttributes(const Principal*, DirectoryObject*, Attributes*& out) override {
        out = identityAttributes();
        return 0;
    }
    int getAcl(const Principal*, DirectoryObject*, Acl*& out) override {
        out = AclFactory::createUNIXAcl("root", "wheel", 0640);
        return 0;
    }
    int list(const Principal*, DirectoryObject*, ClassEnumeration* out) override {
        out->append("nativeChild");
        return 0;
    }
};

}  // namespace

extern "C" DirectorySPI* moduleMain() { return new NativeTestSPI(); }
