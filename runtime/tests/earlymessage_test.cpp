// A client acts on nothing its server says before the server completed the link: until then its
// owner has checked nothing of the server. A server's own messages always follow its complete record.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "runtime/coms.h"
#include "runtime/message.h"
#include "runtime/tests/coms_support.h"
#include "tests/support/waits.h"

namespace {

// The wire bytes of a message of that type with a one-byte payload.
std::vector<unsigned char> emptyMessage(int type) { return cat({{C_MESG}, be32(1), be32(type), {0}}); }

TEST(ComsEarlyMessage, AMessageBeforeTheServerCompletesTheLinkIsNeverDeliveredAndTheLinkGoes) {
    startComsThread();
    struct Row {
        const char* what;
        bool messageFirst;
    } rows[] = {
        {"a message, then the complete record", true},
        {"the complete record, then a message", false},
    };
    for (const Row& r : rows) {
        RawTls raw;
        std::string port = raw.listen();
        Connection* c = Connection::create("127.0.0.1", port.c_str(), NULL, NULL, CT_DIRECTORY);
        ASSERT_NE(c, nullptr);
        RecordingListener rec;
        c->_listener = &rec;
        ASSERT_EQ(c->connect(), 0) << r.what;
        ASSERT_TRUE(raw.acceptTls(testwait::ms(5000), serverIdentity())) << r.what;
        // The type record and the timing switch.
        ASSERT_EQ(raw.read(7).size(), 7u) << r.what;
        if (r.messageFirst) {
            raw.write(cat({emptyMessage(35), {C_COMPLETE}, emptyMessage(36)}));
            EXPECT_TRUE(rec.waitEvent("noconnect", 5000)) << r.what;
            EXPECT_TRUE(raw.readsToClose()) << r.what;
            EXPECT_EQ(rec.count("receive"), 0) << r.what;
            EXPECT_EQ(rec.count("complete"), 0) << r.what;
        } else {
            raw.write(cat({{C_COMPLETE}, emptyMessage(36)}));
            EXPECT_TRUE(rec.waitEvent("receive", 5000)) << r.what;
            EXPECT_EQ(rec.count("complete"), 1) << r.what;
            EXPECT_EQ(rec.count("noconnect") + rec.count("lost"), 0) << r.what;
        }
        Connection::destroy(c);
    }
}

// Sends a message from inside the keep, before the link's complete record is written.
class EagerServer : public ConnectorListener, public ConnectionListener {
public:
    bool onNewConnection(Connection* c, int) override {
        c->_listener = this;
        Message* m = new Message(36);
        m->writeInt32(1);
        c->send(m);
        kept = c;
        return true;
    }
    int onReceive(Connection*, Message*) override { return 0; }
    void onNoConnect(Connection*, int) override {}
    void onLost(Connection*) override {}
    void onClosed(Connection*) override {}
    void onConnectComplete(Connection*) override {}
    std::atomic<Connection*> kept{nullptr};
};

TEST(ComsEarlyMessage, AServerMessageSentWhileTheLinkIsAcceptedFollowsTheCompleteRecord) {
    startComsThread();
    EagerServer* server = new EagerServer();  // lives with the connector
    Connector* cr = Connector::create(server, serverIdentity().cert, serverIdentity().key, 0);
    ASSERT_NE(cr, nullptr);
    std::string port = bindReservedPort(cr);
    ASSERT_FALSE(port.empty());
    Connection* c = Connection::create("127.0.0.1", port.c_str(), NULL, NULL, CT_DIRECTORY);
    RecordingListener rec;
    c->_listener = &rec;
    ASSERT_EQ(c->connect(), 0);
    EXPECT_TRUE(rec.waitEvent("receive", 5000));
    EXPECT_EQ(rec.count("complete"), 1);
    EXPECT_EQ(rec.count("noconnect") + rec.count("lost"), 0);
    Connection::destroy(c);
    if (Connection* k = server->kept.load()) Connection::destroy(k);
}

}  // namespace
