// The host provider's tables and routing, the login provider's classes and the directory server's
// token cache, without a running daemon.
#include "server/hostspi.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "directory/dirname.h"
#include "directory/dirobject.h"
#include "directory/enumeration.h"
#include "directory/future.h"
#include "directory/principal.h"
#include "directory/searchhelper.h"
#include "server/authspi.h"
#include "server/dirserv.h"
#include "server/fsspi.h"
#include "server/qibrane.h"
#include "zem/any.h"

namespace {

// Answers a search with a fixed code and one entry per call when it answers 0; lists one class.
class StubSPI : public DirectorySPI {
public:
    // The pointer is kept, not copied, so the text must outlive the stub; the tests pass literals.
    // The one text marks the stub in three places: the value resolve gives, the name search
    // appends and the class list reports.
    StubSPI(int code, const char* entry) : code(code), entry(entry) {}
    int resolve(const Endpoint*, const Principal*, DirectoryObject*, const DirNameEntry*,
                DirectoryObject*& out) override {
        out = new DirectoryObject(getDomainGuid(), new Any(entry));
        return 0;
    }
    int search(const Endpoint*, const Principal*, SearchHelper*, DirectoryObject*, const DirNameEntry*, char*,
               DirectoryEnumeration* out) override {
        // Counted before the code is looked at, so a search that fails counts too; this is how a
        // test can tell that a provider answering 15 was really asked.
        searches++;
        if (code == 0) out->append(new DirNameEntry("x", "name", entry), nullptr, nullptr);
        return code;
    }
    // 21 is also what AuthSPI answers below for a method it does not have.
    int execute(const Principal*, DirectoryObject*, const char*, Any**, FutureResult*) override { return 21; }
    int getAttributes(const Principal*, DirectoryObject*, Attributes*& out) override {
        out = nullptr;
        return 21;
    }
    int list(const Principal*, DirectoryObject*, ClassEnumeration* out) override {
        out->append(entry);
        return 0;
    }
    int getAcl(const Principal*, DirectoryObject*, Acl*& out) override {
        out = nullptr;
        return 21;
    }
    int code;
    const char* entry;
    int searches = 0;
};

std::vector<std::string> classesOf(const char* key) {
    HostSPI host;
    DirectoryObject o(key, nullptr);
    ClassEnumeration e;
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which this function cannot
    // do. After a failure the classes gathered so far are still returned.
    EXPECT_EQ(host.list(nullptr, &o, &e), 0);
    std::vector<std::string> v;
    while (e.next()) v.push_back(e.getClass());
    return v;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    for (const std::string& x : v)
        if (x == s) return true;
    return false;
}

TEST(HostSPITables, FederationKeepsTheFirstFlagAndFindsProvidersByClass) {
    // Nothing here takes a provider out of the static tables again, so the stub is not deleted,
    // and each test federates under class names of its own to keep clear of the others.
    StubSPI* a = new StubSPI(0, "a");
    HostSPI::federate("fedA1", true, a);
    HostSPI::federate("fedA2", false, a);  // the flag of the first call stays
    EXPECT_EQ(HostSPI::getFederatedProvider("fedA1"), a);
    EXPECT_EQ(HostSPI::getFederatedProvider("fedA2"), a);
    EXPECT_EQ(HostSPI::getFederatedProvider("fedNone"), nullptr);
    EXPECT_EQ(HostSPI::providerForKey(a->getDomainGuid()), a);
    // The object's domain id picks the listing. Both classes belong to the D key and not to the H
    // key, though fedA2 was federated with false: the flag goes with the provider, not with the
    // class.
    std::vector<std::string> wide = classesOf("Dsome.domain");
    std::vector<std::string> local = classesOf("Hhost");
    EXPECT_TRUE(contains(wide, "fedA1"));
    EXPECT_TRUE(contains(wide, "fedA2"));
    EXPECT_FALSE(contains(local, "fedA1"));
    EXPECT_FALSE(contains(local, "fedA2"));

    // The shared instance is swapped for one made here, so that the lookup of "host" can be
    // compared with a known pointer. The old one must be put back, or later code in this process
    // would use a deleted object.
    HostSPI* saved = HostSPI::_instance;
    HostSPI::_instance = new HostSPI();
    EXPECT_EQ(HostSPI::getFederatedProvider("host"), HostSPI::_instance);
    delete HostSPI::_instance;
    HostSPI::_instance = saved;
}

TEST(HostSPITables, FederatedSearchGoesOnPastObjectNotFoundAndStopsAtOtherErrors) {
    StubSPI* found = new StubSPI(0, "found");
    StubSPI* missing = new StubSPI(15, "missing");
    HostSPI::federate("srchB", false, found);
    HostSPI::federate("srchB", false, missing);  // newest first: asked first
    HostSPI host;
    DirectoryObject o("Hhost", nullptr);
    DirNameEntry pattern("srchB");
    // Each search below gets a helper and an enumeration of its own, so that neither the pattern
    // nor the entries of one can show up in the next.
    SearchHelper h;
    h.set(&pattern, nullptr);
    DirectoryEnumeration out;
    // The newer provider answers 15, which only moves the search on; the older one then answers 0
    // and adds the single entry counted below, so the whole search gives 0.
    EXPECT_EQ(host.search(nullptr, nullptr, &h, &o, &pattern, nullptr, &out), 0);
    EXPECT_EQ(out.getCount(), 1);
    // Without this count the test would also pass if the provider that finds something were asked
    // first and the search ended there.
    EXPECT_EQ(missing->searches, 1);

    // 28 must come back as it is, neither passed over like 15 nor turned into the 9 of a class
    // that has no provider.
    StubSPI* broken = new StubSPI(28, "broken");
    HostSPI::federate("srchC", false, broken);
    DirNameEntry p2("srchC");
    SearchHelper h2;
    h2.set(&p2, nullptr);
    DirectoryEnumeration out2;
    EXPECT_EQ(host.search(nullptr, nullptr, &h2, &o, &p2, nullptr, &out2), 28);

    // With no provider for the class nobody is asked: search and resolve both give 9, where a
    // provider that was asked and found nothing gives 15. The result pointer must stay null.
    DirNameEntry none("noSuchClassAnywhere");
    SearchHelper h3;
    h3.set(&none, nullptr);
    DirectoryEnumeration out3;
    EXPECT_EQ(host.search(nullptr, nullptr, &h3, &o, &none, nullptr, &out3), 9);
    DirectoryObject* r = nullptr;
    EXPECT_EQ(host.resolve(nullptr, nullptr, &o, &none, r), 9);
    EXPECT_EQ(r, nullptr);
}

TEST(HostSPITables, EndpointsAreFoundByNameAndGoneWhenUnregistered) {
    HostSPI host;
    DirectoryObject o("E-ep1", nullptr);
    ClassEnumeration e;
    // 73 is the answer while no endpoint of that name is registered. The same object is listed
    // again after the registration and after its removal, so the provider has to be looked up at
    // each call, not when the object is made.
    EXPECT_EQ(host.list(nullptr, &o, &e), 73);
    StubSPI* ep = new StubSPI(0, "epclass");
    HostSPI::registerEndpointSPI("ep1", ep);
    // Registered as plain "ep1", the endpoint is found both by that name and by the object key
    // with "E-" in front.
    EXPECT_EQ(HostSPI::getEndpointSPI("E-ep1"), ep);
    EXPECT_EQ(HostSPI::getEndpointSPI("ep1"), ep);
    ClassEnumeration e2;
    EXPECT_EQ(host.list(nullptr, &o, &e2), 0);
    ASSERT_TRUE(e2.next());
    EXPECT_STREQ(e2.getClass(), "epclass");
    HostSPI::unregisterEndpointSPI("ep1");
    EXPECT_EQ(HostSPI::getEndpointSPI("E-ep1"), nullptr);
    EXPECT_EQ(HostSPI::providerForKey("Eep1"), nullptr);
    ClassEnumeration e3;
    EXPECT_EQ(host.list(nullptr, &o, &e3), 73);
    HostSPI::unregisterEndpointSPI("ep1");  // a second time changes nothing
    // Unregistering does not free the provider, so the test still owns it. It is deleted only once
    // the table no longer points to it.
    delete ep;
}

TEST(AuthSPIClasses, ResolveGivesUserAndGroupValues) {
    AuthSPI* spi = new AuthSPI(false);
    struct Case {
        const char* cls;
        const char* name;
        int code;
        const char* value;  // NULL: no value
    } cases[] = {
        {"nativeUser", "root", 0, "Uroot"},
        {"nativeGroup", "wheel", 0, "Gwheel"},
        {"other", "x", 15, nullptr},
        {"auth", nullptr, 0, nullptr},
    };
    // A user or group becomes one letter and the name, so nativeUser "root" gives "Uroot". The
    // class "auth" gives an object without a value, the same form as the one verifyLogin is called
    // on below.
    for (const Case& c : cases) {
        DirNameEntry e = c.name ? DirNameEntry(c.cls, "name", c.name) : DirNameEntry(c.cls);
        DirectoryObject* out = nullptr;
        EXPECT_EQ(spi->resolve(nullptr, nullptr, nullptr, &e, out), c.code) << c.cls;
        if (c.code != 0) {
            // A failed resolve must leave the pointer null, so there is nothing to delete before
            // the next case.
            EXPECT_EQ(out, nullptr);
            continue;
        }
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out->domainId, spi->getDomainGuid());
        if (c.value) {
            ASSERT_NE(out->objectId, nullptr);
            EXPECT_STREQ(out->objectId->getText(), c.value);
        } else {
            EXPECT_EQ(out->objectId, nullptr);
        }
        delete out;
    }
    // A value starting with neither U nor G names no user or group, so the answer is 15 although
    // isValid is asked; the valid "Uroot" below gets 21 because the method is unknown.
    DirectoryObject x(spi->getDomainGuid(), new Any("Xsomething"));
    FutureResult r(nullptr);
    EXPECT_EQ(spi->execute(nullptr, &x, "isValid", nullptr, &r), 15);
    DirectoryObject u(spi->getDomainGuid(), new Any("Uroot"));
    EXPECT_EQ(spi->execute(nullptr, &u, "getVersion", nullptr, &r), 21);
    DirectoryObject authObj(spi->getDomainGuid(), nullptr);
    Any one("only-domain");
    // The argument list ends with a null pointer, here right after the first argument, so
    // verifyLogin meets the end where it needs more and answers 24.
    Any* args[] = {&one, nullptr};
    EXPECT_EQ(spi->execute(nullptr, &authObj, "verifyLogin", args, &r), 24) << "missing arguments";
    EXPECT_EQ(spi->execute(nullptr, &authObj, "noSuchMethod", nullptr, &r), 21);
    // The test never calls federate for this class: making the AuthSPI did it. The table still
    // points to the provider, so it is not deleted.
    EXPECT_EQ(HostSPI::getFederatedProvider("nativeUser"), spi);
}

TEST(FileSystemNames, ComponentsBelowTheFileSystemJoinIntoItsPath) {
    FileSystemSPI* fs = new FileSystemSPI();
    const char* g = fs->getDomainGuid();
    DirectoryObject host("Hhost", nullptr);
    DirectoryObject top(g, nullptr);
    DirectoryObject etc(g, new Any("/etc"));
    // Each component adds exactly one step: "etc" on the object without a value gives "/etc", and
    // "hosts" on that gives "/etc/hosts", whatever the class. Names that are empty, "." or "..",
    // or that hold a slash are refused with 15, so a path cannot climb or take two steps at once.
    // Below the host only the file system itself resolves.
    struct Case {
        const char* what;
        const DirectoryObject* from;
        const char* cls;
        const char* name;  // NULL: no "name"
        int code;
        const char* value;  // NULL: no value
    } cases[] = {
        {"the file system of the host", &host, "filesystem", nullptr, 0, nullptr},
        {"a file straight below the host", &host, "file", "etc", 15, nullptr},
        {"a first piece", &top, "file", "etc", 0, "/etc"},
        {"a further piece, of any class", &etc, "dir", "hosts", 0, "/etc/hosts"},
        {"no name", &top, "file", nullptr, 15, nullptr},
        {"an empty name", &top, "file", "", 15, nullptr},
        {"the parent", &etc, "file", "..", 15, nullptr},
        {"the same directory", &etc, "file", ".", 15, nullptr},
        {"two pieces in one", &top, "file", "etc/hosts", 15, nullptr},
    };
    for (const Case& c : cases) {
        DirNameEntry e = c.name ? DirNameEntry(c.cls, "name", c.name) : DirNameEntry(c.cls);
        DirectoryObject* out = nullptr;
        // The table holds const pointers while resolve takes a plain one, hence the cast.
        EXPECT_EQ(fs->resolve(nullptr, nullptr, const_cast<DirectoryObject*>(c.from), &e, out), c.code)
            << c.what;
        if (c.code != 0) {
            EXPECT_EQ(out, nullptr) << c.what;
            continue;
        }
        ASSERT_NE(out, nullptr) << c.what;
        EXPECT_STREQ(out->domainId, g) << c.what;
        if (c.value) {
            ASSERT_NE(out->objectId, nullptr) << c.what;
            EXPECT_STREQ(out->objectId->getText(), c.value) << c.what;
        } else {
            EXPECT_EQ(out->objectId, nullptr) << c.what;
        }
        delete out;
    }
    EXPECT_EQ(HostSPI::getFederatedProvider("filesystem"), fs);
}

TEST(TokenCache, HitsOnlyTheCachedPairAndHidesPasswords) {
    Qibrane* q = Qibrane::instance();
    // The instance is shared by the process, so a value already set is kept. The principal's name
    // is built from whatever stands there, which keeps the test independent of it.
    if (!q->_serves) q->_serves = strdup("tok.test");
    std::string name =
        std::string("1`tok@") + q->_serves + "/u`tok@qib/u`tok@X-qib-" + q->_serves + "/u,secret1";
    Principal p(name.c_str(), q->_serves, "sig", 1);
    DirServ::addTokenCache(&p);
    // The pair that must hit is the user "tok" and the text after the comma, "secret1". The next
    // two checks change one half each, so a match on the user or the password alone would fail the
    // test.
    EXPECT_TRUE(DirServ::isValidXLogin("tok", "secret1"));
    EXPECT_FALSE(DirServ::isValidXLogin("tok", "other"));
    EXPECT_FALSE(DirServ::isValidXLogin("nobody", "secret1"));
    EXPECT_FALSE(DirServ::isValidXLogin(nullptr, nullptr));
    // A principal without that service caches nothing.
    Principal none("1`a@b/u`a@qib/u`a@U-local/u,pw", q->_serves, "sig", 1);
    DirServ::addTokenCache(&none);
    EXPECT_FALSE(DirServ::isValidXLogin("a", "pw"));
}

}  // namespace
