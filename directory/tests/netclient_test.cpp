/*
 * Drives a network directory provider, `spi`, against a peer process and checks both ends: the
 * return codes and objects the provider hands back, and the messages the peer counted. The tests
 * start with connectProvider, since the calls after it need a connected `spi`. Objects and
 * attributes come back through reference parameters and are deleted by the test, while
 * enumerations are filled in place. The peer's counters keep growing through a test, so checks use
 * a running sum, a baseline or a total for the whole connection.
 */
#include <gtest/gtest.h>

#include "directory/acl.h"
#include "directory/alerts.h"
#include "directory/asset.h"
#include "directory/attributes.h"
#include "directory/dirname.h"
#include "directory/dirobject.h"
#include "directory/enumeration.h"
#include "directory/future.h"
#include "directory/hooks.h"
#include "directory/principal.h"
#include "directory/qibevent.h"
#include "directory/stats.h"
#include "directory/tests/netclient_fixture.h"
#include "runtime/message.h"
#include "zem/any.h"

namespace {

// Maps a null object and a null text to "", so a comparison can fail cleanly instead of building a
// string from a null pointer.
std::string text(const Any* a) {
    if (!a) return "";
    const char* t = a->getText();
    return t ? t : "";
}

// The pattern itself tells the peer how many entries to return and how long to delay. The delay
// attribute is left out when it is 0. The caller deletes the pattern after the search.
DirNameEntry* countPattern(int n, int delayMs = 0) {
    DirNameEntry* e = new DirNameEntry("entry");
    e->setAttribute("count", n);
    if (delayMs) e->setAttribute("delayms", delayMs);
    return e;
}

}  // namespace

TEST_F(NetClientTest, ConnectsThroughDomainAttributesAndAnswersEachRequestKind) {
    ASSERT_NE(connectProvider(), nullptr);
    EXPECT_EQ(peer.count(M_DOMAIN_ATTRIBUTES), 1);
    char* ft = spi->getFtPort();
    // The server's attributes are kept: file transfers go to the port the server names.
    EXPECT_STREQ(ft, "14999");
    // The port comes back as a C string that the caller must release with free, not delete.
    free(ft);
    Principal p;
    DirectoryObject root("root-key", nullptr);

    DirNameEntry host("host", "name", "h1");
    DirectoryObject* out = nullptr;
    ASSERT_EQ(spi->resolve(nullptr, &p, &root, &host, out), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(text(out->objectId), "resolved");
    delete out;

    Attributes* a = nullptr;
    ASSERT_EQ(spi->getAttributes(&p, &root, a), 0);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->getStringAttribute("os"), "qibix");
    delete a;

    Acl* acl = nullptr;
    EXPECT_EQ(spi->getAcl(&p, &root, acl), 0);
    EXPECT_NE(acl, nullptr);
    delete acl;

    ClassEnumeration classes;
    ASSERT_EQ(spi->list(&p, &root, &classes), 0);
    int n = 0;
    for (auto* e = classes.getHead(); e; e = e->next) n++;
    EXPECT_EQ(n, 2);

    EXPECT_EQ(spi->listen(&p, &root, &host, 4711), 0);
    // Either listener message will do. The second wait can be short because a message of the other
    // type has already had the first 5 s to arrive.
    EXPECT_TRUE(peer.wait(M_OPEN_LISTENER2, 1, 5000) || peer.wait(M_OPEN_LISTENER, 1, 100));

    FutureResult fr(nullptr);
    EXPECT_EQ(spi->execute(&p, &root, "op", nullptr, &fr), 0);
    // The peer may handle the message after execute has returned, so wait for it before asking for
    // the last one. The expected line contains fr.id, which shows that the request carries the id
    // of the caller's result object.
    ASSERT_TRUE(peer.wait(M_EXECUTE, 1, 5000));
    EXPECT_EQ(peer.cmd("last 6"), "LAST " + std::to_string(fr.id) + " - op");

    EXPECT_EQ(spi->openForWrite(&p, &root, nullptr), 21);
}

TEST_F(NetClientTest, LocalConnectionAndThisObjectsSendNothing) {
    ASSERT_NE(connectProvider(), nullptr);
    Principal p;
    DirectoryObject root("root-key", nullptr);
    struct Case {
        const char* cls;
        const char* value;
        const char* attr;
    } cases[] = {{"connection", "____connection", "host"},
                 // A host provider keeps the domain attributes its server sent.
                 {"this", "____this", "ftPort"}};
    // Counted after connecting, so the final comparison covers just the resolves made in the loop.
    int before = peer.count(M_RESOLVE);
    for (const Case& c : cases) {
        DirNameEntry e(c.cls);
        DirectoryObject* o = nullptr;
        ASSERT_EQ(spi->resolve(nullptr, &p, &root, &e, o), 0) << c.cls;
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(text(o->objectId), c.value);
        EXPECT_STREQ(o->domainId, "root-key");
        Attributes* a = nullptr;
        EXPECT_EQ(spi->getAttributes(&p, o, a), 0);
        if (c.attr) {
            EXPECT_NE(a, nullptr) << c.cls;
            if (a) {
                EXPECT_NE(a->getAttribute(c.attr), nullptr) << c.cls;
            }
        } else {
            EXPECT_EQ(a, nullptr);
        }
        delete a;
        delete o;
    }
    EXPECT_EQ(peer.count(M_RESOLVE), before);
    // This count is compared with 0 rather than a baseline: the attributes of both objects must
    // come from the client side, and connecting must not have asked for any either.
    EXPECT_EQ(peer.count(M_GET_ATTRIBUTES), 0);
}

TEST_F(NetClientTest, SearchesSmallAndPagedResults) {
    ASSERT_NE(connectProvider(), nullptr);
    Principal p;
    DirectoryObject root("root-key", nullptr);
    // Results of up to 26 entries need no acknowledgement here. A paged result is acknowledged for
    // each chunk but the last, so 250 entries in 3 chunks give 2.
    struct Case {
        int count;
        int acks;
    } cases[] = {{0, 0}, {25, 0}, {26, 0}, {100, 1}, {250, 2}};
    int acks = 0;
    for (const Case& c : cases) {
        DirNameEntry* pat = countPattern(c.count);
        DirectoryEnumeration out;
        ASSERT_EQ(spi->search(nullptr, &p, nullptr, &root, pat, nullptr, &out), 0) << c.count;
        EXPECT_EQ(out.getCount(), c.count);
        // The peer's counter is not reset between rows, so the expected values add up: 0, 0, 0, 1
        // and finally 3.
        acks += c.acks;
        EXPECT_EQ(peer.count(M_SEARCH_PARTIAL_REPLY_OK), acks) << c.count;
        delete pat;
    }
    // This pattern has no count attribute, and the resulting failure must reach the caller as code
    // 15.
    DirNameEntry bad("entry");
    DirectoryEnumeration out;
    EXPECT_EQ(spi->search(nullptr, &p, nullptr, &root, &bad, nullptr, &out), 15);
}

TEST_F(NetClientTest, SlowChunksExtendTheWaitAndAStalledSearchTimesOut) {
    ASSERT_NE(connectProvider(), nullptr);
    Principal p;
    DirectoryObject root("root-key", nullptr);
    // The reply wait is 2 s here: 3 chunks 1.2 s apart take longer in all, but no gap reaches it.
    DirNameEntry* slow = countPattern(250, 1200);
    DirectoryEnumeration out;
    EXPECT_EQ(spi->search(nullptr, &p, nullptr, &root, slow, nullptr, &out), 0);
    EXPECT_EQ(out.getCount(), 250);
    delete slow;
    // A delay of 4.5 s is longer than the 2 s reply wait, so this search has to give up with 13.
    DirNameEntry* stalled = countPattern(250, 4500);
    DirectoryEnumeration none;
    long long t0 = qib_monotonic_ms();
    EXPECT_EQ(spi->search(nullptr, &p, nullptr, &root, stalled, nullptr, &none), 13);
    // The limit lies below a single 4500 ms delay, so a search that returned only once a delayed
    // chunk arrived would fail here.
    EXPECT_LT(qib_monotonic_ms() - t0, 4400);
    EXPECT_EQ(none.getCount(), 0);
    delete stalled;
}
