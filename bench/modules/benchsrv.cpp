// The server side a directory benchmark runs against: the message bus accepts connections, one
// bench user logs in with the password of the start file ("bench-user", "bench-password"), and a
// provider of class "benchobj" serves a fixed tree of "bench-entries" people (default 10000) with
// equality indexes on "uid" (one entry each) and "departmentNumber" (25 entries each).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "directory/acl.h"
#include "directory/attributes.h"
#include "directory/dirname.h"
#include "directory/dirobject.h"
#include "directory/enumeration.h"
#include "directory/future.h"
#include "directory/hooks.h"
#include "directory/spi.h"
#include "runtime/log.h"
#include "runtime/properties.h"
#include "server/hostspi.h"
#include "server/qibrane.h"
#include "zem/any.h"

namespace {

// Builds an in-memory tree of numbered people once at start and answers directory calls from it.
// moduleMain stores the login pair, installs the login hook, registers the provider and last
// reports ready, so the tree is complete before it can be asked for. A search goes from an index
// to positions in the people list and appends a name and attributes for each hit; resolve instead
// returns an object that carries the uid, and getAttributes looks that uid up again.
std::string benchUser, benchPassword;

// Accepts only the bench user with the start file's password; no native identity.
char* benchLoginUser(const char* user, const char* password, const char*) {
    // With no user configured benchUser is empty, and the test for that refuses every login
    // instead of letting an empty name match.
    if (!user || !password || benchUser.empty() || benchUser != user || benchPassword != password)
        return nullptr;
    const char* serves = Qibrane::instance()->serves();
    // For user ann on a server that serves dom the name is 1`ann@dom/u`ann@qib/u. It is returned
    // as a malloc copy, since name ends with this call.
    std::string name = "1`" + benchUser + "@" + (serves ? serves : "") + "/u`" + benchUser + "@qib/u";
    return strdup(name.c_str());
}

struct Person {
    std::string uid, cn, sn, dept, mail, number;
};

// Both indexes hold positions in _people, so a method that removes or reorders people would have
// to rebuild them.
class BenchSPI : public DirectorySPI {
public:
    explicit BenchSPI(int n) {
        _people.reserve(n);
        for (int i = 0; i < n; i++) {
            char uid[16], dept[16];
            snprintf(uid, sizeof uid, "u%05d", i);
            // Integer division groups 25 people in a row: 0 to 24 get d0000, 25 starts d0001, and
            // with 10000 entries the last is d0399.
            snprintf(dept, sizeof dept, "d%04d", i / 25);
            Person p{uid,
                     std::string("Bench User ") + std::to_string(i),
                     "User" + std::to_string(i),
                     dept,
                     std::string(uid) + "@bench.example",
                     std::to_string(100000 + i)};
            _byUid[p.uid] = i;
            _byDept[p.dept].push_back(i);
            _people.push_back(p);
        }
    }

    int resolve(const Endpoint*, const Principal*, DirectoryObject*, const DirNameEntry* e,
                DirectoryObject*& out) override {
        const char* uid = e ? e->getStringAttributeValue("uid") : nullptr;
        if (!uid || _byUid.find(uid) == _byUid.end()) return 15;
        out = new DirectoryObject(getDomainGuid(), new Any(uid));
        return 0;
    }
    // An indexed attribute finds its entries by look-up; no attribute lists the whole tree.
    int search(const Endpoint*, const Principal*, SearchHelper*, DirectoryObject*, const DirNameEntry* e,
               char*, DirectoryEnumeration* out) override {
        if (!e) return 24;
        // uid is tried first, so an entry naming both attributes is searched by uid alone. An
        // unknown value is an empty result with 0, not an error.
        if (const char* uid = e->getStringAttributeValue("uid")) {
            auto it = _byUid.find(uid);
            if (it != _byUid.end()) add(it->second, out);
            return 0;
        }
        if (const char* dept = e->getStringAttributeValue("departmentNumber")) {
            auto it = _byDept.find(dept);
            if (it != _byDept.end())
                for (int i : it->second) add(i, out);
            return 0;
        }
        // Attributes without an index are refused with 24 rather than scanned for; only an entry
        // with no attributes reaches the full listing.
        if (e->getAttributeCount() > 0) return 24;
        for (size_t i = 0; i < _people.size(); i++) add((int)i, out);
        return 0;
    }
    int execute(const Principal*, DirectoryObject*, const char*, Any**, FutureResult*) override { return 21; }
    int getAttributes(const Principal*, DirectoryObject* o, Attributes*& out) override {
        // The object id is the uid text that resolve() stored; a null object, a missing id and an
        // unknown uid all end in 15.
        const char* uid = o && o->objectId ? o->objectId->getText() : nullptr;
        auto it = uid ? _byUid.find(uid) : _byUid.end();
        if (it == _byUid.end()) return 15;
        out = attributes(_people[it->second]);
        return 0;
    }
    int getAcl(const Principal*, DirectoryObject*, Acl*& out) override {
        out = AclFactory::createUNIXAcl("root", "wheel", 0644);
        return 0;
    }

private:
    static Attributes* attributes(const Person& p) {
        Attributes* a = new Attributes();
        a->setAttribute("uid", p.uid.c_str());
        a->setAttribute("cn", p.cn.c_str());
        a->setAttribute("sn", p.sn.c_str());
        a->setAttribute("departmentNumber", p.dept.c_str());
        a->setAttribute("mail", p.mail.c_str());
        a->setAttribute("employeeNumber", p.number.c_str());
        return a;
    }
    void add(int i, DirectoryEnumeration* out) const {
        const Person& p = _people[i];
        out->append(new DirNameEntry("benchobj", "uid", p.uid.c_str()), attributes(p), nullptr);
    }

    std::vector<Person> _people;
    std::unordered_map<std::string, int> _byUid;
    std::unordered_map<std::string, std::vector<int>> _byDept;
};

}  // namespace

extern "C" void moduleMain(Properties* p) {
    const char* user = p ? p->getProperty("bench-user") : nullptr;
    const char* password = p ? p->getProperty("bench-password") : nullptr;
    const char* entries = p ? p->getProperty("bench-entries") : nullptr;
    benchUser = user ? user : "";
    benchPassword = password ? password : "";
    int n = entries ? atoi(entries) : 10000;
    // atoi gives 0 for text that is not a number, so that, like zero or a negative count, falls
    // back to the default.
    if (n <= 0) n = 10000;
    _authHelper.loginUser = benchLoginUser;
    HostSPI::federate("benchobj", false, new BenchSPI(n));
    log(0, "benchsrv: %d entries served", n);
    Qibrane::setReady(true);
}
