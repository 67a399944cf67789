// Remote streams through the network provider, against qib-net-peer in a process of its own: reads
// of an agent behind the directory connection ("readBytes" passes), reads fed by
// M_READ_REMOTE_FILE_REPLY/M_READ_REMOTE_FILE_DATA, the file-transfer address of a direct provider,
// the peer address the provider reports, and the directory's look-ups of agent providers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "directory/alerts.h"
#include "directory/asset.h"
#include "directory/attributes.h"
#include "directory/dirname.h"
#include "directory/dirobject.h"
#include "directory/io.h"
#include "directory/principal.h"
#include "directory/resolve.h"
#include "directory/tests/netclient_fixture.h"
#include "directory/tests/quiet_managed.h"
#include "filetransfer/filecopy.h"
#include "zem/any.h"

namespace {

// Reads in to its end; the bytes, or "ERROR <code>" when a read fails. Bounded by the stream's waits.
std::string readAll(Input* in) {
    std::string out;
    unsigned char buf[64];
    for (int i = 0; i < 1000; i++) {
        int n = in->read(buf, sizeof buf);
        if (n == -1) return out;
        if (n < 0) return "ERROR " + std::to_string(in->errorCode);
        out.append((const char*)buf, n);
    }
    return "ERROR endless";
}

DirName* nameOf(const std::string& text) {
    int err = 0;
    return DirName::createFromString(text.c_str(), &err);
}

// Shortens the stream waits so that a fault shows within the test's time.
class StreamWaits {
public:
    StreamWaits() : _size(Input::_sizeWaitMs), _data(Input::_dataWaitMs), _pause(MasqInputReader::_idlePauseMs) {
        Input::_sizeWaitMs = 15000;
        Input::_dataWaitMs = 15000;
        MasqInputReader::_idlePauseMs = 50;
    }
    ~StreamWaits() {
        Input::_sizeWaitMs = _size;
        Input::_dataWaitMs = _data;
        MasqInputReader::_idlePauseMs = _pause;
    }

private:
    int _size, _data, _pause;
};

bool inInputList(Input* in) {
    CriticalSection cs(NetClientSPI::_inputListLock);
    for (auto& e : NetClientSPI::_inputList)
        if (e.input == in) return true;
    return false;
}

}  // namespace

TEST_F(NetClientTest, AgentBehindTheConnectionIsReadWithReadBytesToItsEnd) {
    StreamWaits waits;
    ASSERT_NE(connectProvider(), nullptr);
    // 23 bytes, served 8 a pass: three passes with bytes, then the end.
    ASSERT_EQ(peer.cmd("file docs/a.txt hello-world-0123456789ab"), "OK");
    ASSERT_EQ(peer.cmd("file docs/empty -"), "OK");
    Asset asset;
    asset.id = strdup("asset-masq");
    asset.name = strdup("hidden agent");
    asset.host = strdup("10.255.255.1");  // not reachable from here: everything goes through the parent
    asset.port = 14000;
    asset.ftport = 14001;
    asset.masq = true;
    AssetCache::addAssetCache(&asset);

    struct Case {
        const char* file;
        std::string expected;
    } cases[] = {
        {"a.txt", "hello-world-0123456789ab"},
        {"empty", ""},
        {"missing", "ERROR 15"},
    };
    for (const Case& c : cases) {
        std::string text = std::string("//host:id=\"asset-masq\"/file:name=\"docs\"/file:name=\"") + c.file + "\"";
        DirName* name = nameOf(text);
        ASSERT_NE(name, nullptr);
        int err = -1;
        Input* in = d->openForRead(name, nullptr, &err);
        delete name;
        ASSERT_NE(in, nullptr) << c.file;
        EXPECT_EQ(err, 0);
        EXPECT_NE(in->masqReader, nullptr) << "a masq agent is read over the directory connection";
        EXPECT_EQ(in->fileCopy, nullptr);
        EXPECT_EQ(readAll(in), c.expected) << c.file;
        if (c.expected.empty()) {
            unsigned char b[4];
            EXPECT_EQ(in->read(b, sizeof b), -1) << "the end stays the end";
        }
        delete in;
    }
    // Every pass went through the parent's connection, proxied to the agent.
    std::string last = peer.cmd("last " + std::to_string(M_EXECUTE + 10000));
    EXPECT_EQ(last.find("LAST "), 0u) << last;
    EXPECT_NE(last.find(" asset-masq readBytes"), std::string::npos) << last;
    EXPECT_GE(peer.count(M_EXECUTE + 10000), 5);
    EXPECT_EQ(peer.count(M_EXECUTE), 0);
    AssetCache::forceRemove("asset-masq");
}

TEST_F(NetClientTest, ReadReplyMakesAStreamThatTheDataMessagesFeed) {
    StreamWaits waits;
    ASSERT_NE(connectProvider(), nullptr);
    struct Case {
        std::vector<std::string> chunks;  // each sent with the total size of their concatenation
        std::string expected;
    } cases[] = {
        {{"hello", "-world"}, "hello-world"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        // Stands in for a read request sent on the provider's link.
        DelayedEvent ev(nullptr);
        spi->stateBlock.lock();
        ev.expect(spi->connection->serial(), M_READ_REMOTE_FILE_REPLY);
        spi->stateBlock.unlock();
        std::string id = std::to_string(ev.id);
        std::string all;
        for (auto& s : c.chunks) all += s;
        ASSERT_EQ(peer.cmd("push readreply " + id + " " + std::to_string(all.size())), "OK");
        for (auto& s : c.chunks)
            ASSERT_EQ(peer.cmd("push readdata " + id + " " + std::to_string(all.size()) + " " + s), "OK");
        ASSERT_TRUE(ev.waitResult(10000));
        ASSERT_FALSE(ev.isError);
        Input* in = static_cast<Input*>(ev.value);
        ASSERT_NE(in, nullptr);
        EXPECT_TRUE(inInputList(in));
        EXPECT_EQ(readAll(in), c.expected);
        delete in;
        EXPECT_FALSE(inInputList(in)) << "a deleted stream leaves the list";
    }
    // Data for a stream nobody asked for, and a reply nobody waits for, are dropped.
    ASSERT_EQ(peer.cmd("push readdata 424242 3 abc"), "OK");
    ASSERT_EQ(peer.cmd("push readreply 424243 3"), "OK");
    // The connection still answers after them.
    EXPECT_EQ(readAttributes(spi), 0);
    CriticalSection cs(NetClientSPI::_inputListLock);
    EXPECT_TRUE(NetClientSPI::_inputList.empty());
}

// A second server the process has a directory open to answers a remote read waiting on the first
// server's link, and feeds its id, on its own link: the read takes neither its answer nor its bytes.
TEST_F(NetClientTest, ASecondServerNeitherAnswersNorFeedsTheFirstServersRemoteRead) {
    StreamWaits waits;
    ASSERT_NE(connectProvider(), nullptr);
    PeerProcess second;
    Directory* other = nullptr;
    NetClientSPI* otherSpi = nullptr;
    ASSERT_NO_FATAL_FAILURE(connectOther(second, &other, &otherSpi));
    // Stands in for a read request sent on the provider's link.
    DelayedEvent ev(nullptr);
    spi->stateBlock.lock();
    ev.expect(spi->connection->serial(), M_READ_REMOTE_FILE_REPLY);
    spi->stateBlock.unlock();
    std::string id = std::to_string(ev.id);
    ASSERT_EQ(second.cmd("push readreply " + id + " 5"), "OK");
    ASSERT_EQ(readAttributes(otherSpi), 0);
    EXPECT_FALSE(ev.waitResult(0)) << "the second server answered the read";

    ASSERT_EQ(peer.cmd("push readreply " + id + " 5"), "OK");
    ASSERT_TRUE(ev.waitResult(10000));
    ASSERT_FALSE(ev.isError);
    Input* in = static_cast<Input*>(ev.value);
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(second.cmd("push readdata " + id + " 5 wrong"), "OK");
    ASSERT_EQ(readAttributes(otherSpi), 0);
    ASSERT_EQ(peer.cmd("push readdata " + id + " 5 right"), "OK");
    EXPECT_EQ(readAll(in), "right");
    delete in;
    Directory::dispose(other);
    second.stop();
}

namespace {

struct Made {
    std::mutex mu;
    std::string host, port, path;
};
Made& made() {
    static Made m;
    return m;
}

// Records the peer address of every report that carries one.
struct AddressListener : public QuietManagedListener {
    std::mutex mu;
    std::vector<std::string> addresses;
    void aMonEndSync(const char*, const char*, const char* peer) override {
        std::lock_guard<std::mutex> g(mu);
        addresses.push_back(peer ? peer : "(null)");
    }
    size_t count() {
        std::lock_guard<std::mutex> g(mu);
        return addresses.size();
    }
};

}  // namespace

TEST_F(NetClientTest, DirectProviderStreamsGoToItsHostAndFtPortAndReportThePeerAddress) {
    StreamWaits waits;
    X509_up_ref(clientIdentity().cert);
    EVP_PKEY_up_ref(clientIdentity().key);
    int err = 0;
    // Named by host name: the address reported must be the socket's peer, not that name.
    d = Directory::startClientDirectoryService("dom-direct", "localhost", port.c_str(), clientIdentity().cert,
                                               clientIdentity().key, &err);
    ASSERT_NE(d, nullptr);
    spi = static_cast<NetClientSPI*>(d->rootSPI);
    ASSERT_NE(spi, nullptr);
    ASSERT_TRUE(waitFor([&] { return spi->isConnected(); }, 20000));
    EXPECT_FALSE(spi->isMasqReached());

    Attributes* attrs = new Attributes();
    attrs->setAttribute("ftPort", "15123");
    spi->setDomainAttributes(attrs);
    FileCopy::factory = [](const char* host, const char* p, const char* path, const Principal*, X509*, EVP_PKEY*,
                           InputFeeder*) -> FileCopy* {
        std::lock_guard<std::mutex> g(made().mu);
        made().host = host;
        made().port = p;
        made().path = path;
        return nullptr;
    };
    DirName* name = nameOf("/file:name=\"x\"");
    Input* in = d->openForRead(name, nullptr, &err);
    FileCopy::factory = nullptr;
    delete name;
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(err, 0);
    {
        std::lock_guard<std::mutex> g(made().mu);
        EXPECT_EQ(made().host, "localhost");
        EXPECT_EQ(made().port, "15123");
        EXPECT_NE(made().path.find(":/file:"), std::string::npos) << made().path;
    }
    delete in;

    Principal p;
    DirectoryObject* conn = nullptr;
    DirNameEntry e("connection");
    DirectoryObject root("root-key", nullptr);
    ASSERT_EQ(spi->resolve(nullptr, &p, &root, &e, conn), 0);
    Attributes* a = nullptr;
    ASSERT_EQ(spi->getAttributes(&p, conn, a), 0);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->getStringAttribute("host"), "localhost");
    EXPECT_STREQ(a->getStringAttribute("ipaddr"), "127.0.0.1");
    delete a;
    delete conn;

    // Without a key on file the managed listener hears the end of sync with the peer's address, at
    // once and again for every end-of-sync mark.
    AddressListener l;
    spi->setManagedConnection(&l);
    ASSERT_EQ(l.count(), 1u);
    ASSERT_EQ(peer.cmd("push endsync"), "OK");
    ASSERT_TRUE(waitFor([&] { return l.count() >= 2; }, 10000));
    spi->setManagedConnection(nullptr);
    std::lock_guard<std::mutex> g(l.mu);
    for (auto& s : l.addresses) EXPECT_EQ(s, "127.0.0.1");
}

TEST_F(NetClientTest, DirectoryFindsResetsAndAttachesAgentProvidersThroughTheNetworkProvider) {
    ASSERT_NE(connectProvider(), nullptr);
    std::string key = peer.cmd("agentkey agent-fwd");
    ASSERT_EQ(key.rfind("KEY ", 0), 0u);
    std::string pem = key.substr(4);
    for (char& ch : pem)
        if (ch == '|') ch = '\n';
    Asset asset;
    asset.id = strdup("asset-fwd");
    asset.agentId = strdup("agent-fwd");
    asset.host = strdup("127.0.0.1");
    asset.publicKey = strdup(pem.c_str());
    NetClientSPI* agent = new NetClientSPI(d, spi, "dom", &asset, "Hasset-fwd", nullptr);
    // The registry deletes it once it is closed.
    Directory::addProvider(agent, "Hasset-fwd", 0);
    EXPECT_TRUE(agent->isMasqReached()) << "an agent behind a parent";

    EXPECT_EQ(Directory::findProxy("no-such-asset"), nullptr);
    NetClientSPI* found = Directory::findProxy("asset-fwd");
    EXPECT_EQ(found, agent);
    {
        CriticalSection cs(agent->lock);
        EXPECT_EQ(agent->_locks, 1) << "the caller holds the provider until it gives the count back";
        agent->_locks--;
    }
    // An agent id nobody serves is refused without touching the connection.
    EXPECT_FALSE(Directory::attachConnection(nullptr, "agent-unknown", nullptr));

    agent->stateBlock.lock();
    EXPECT_NE(agent->agentKey, nullptr);
    agent->stateBlock.unlock();
    Directory::resetMasqProvider("asset-fwd");
    agent->stateBlock.lock();
    EXPECT_EQ(agent->agentKey, nullptr);
    agent->stateBlock.unlock();
    agent->closeDirectory();
}

namespace {

long long fileSize(const char* path) {
    struct stat st;
    return path[0] && stat(path, &st) == 0 ? (long long)st.st_size : -1;
}

// Restores the streams' own bound.
struct StreamBound {
    ~StreamBound() { Input::_maxStreamBytes = Input::kDefaultMaxStreamBytes; }
};

}  // namespace

// A remote stream fed by M_READ_REMOTE_FILE_DATA ends at the size first announced (by the read
// reply, or by the first data's total) and at a bound of its own: bytes past it end the read with
// an error, are never written to the temporary file, and the link that sent them goes.
TEST_F(NetClientTest, ARemoteStreamFedPastItsAnnouncedSizeEndsWithAnErrorAndItsLinkGoes) {
    StreamWaits waits;
    StreamBound restore;
    ASSERT_NE(connectProvider(), nullptr);
    struct Row {
        const char* what;
        long long replySize;                                  // -1: not known from the reply
        std::vector<std::pair<long long, std::string>> data;  // each chunk's total and bytes
        long long bound;                                      // the streams' own bound
        long long most;                                       // what the temporary file may reach
    } rows[] = {
        {"more than the reply announced", 5, {{5, "abcdefgh"}}, Input::kDefaultMaxStreamBytes, 5},
        {"later totals growing past the reply's",
         5,
         {{5, "abc"}, {100, "defghij"}},
         Input::kDefaultMaxStreamBytes,
         5},
        {"past the first data's total",
         -1,
         {{4, "ab"}, {4, "cd"}, {40, "efgh"}},
         Input::kDefaultMaxStreamBytes,
         4},
        {"an announced size past the stream's bound", -1, {{1000, "abcd"}}, 16, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Input::_maxStreamBytes = r.bound;
        unsigned long long link = spi->checkedLink.load();
        DelayedEvent ev(nullptr);
        spi->stateBlock.lock();
        ev.expect(spi->connection->serial(), M_READ_REMOTE_FILE_REPLY);
        spi->stateBlock.unlock();
        std::string id = std::to_string(ev.id);
        ASSERT_EQ(peer.cmd("push readreply " + id + " " + std::to_string(r.replySize)), "OK");
        ASSERT_TRUE(ev.waitResult(10000));
        ASSERT_FALSE(ev.isError);
        Input* in = static_cast<Input*>(ev.value);
        ASSERT_NE(in, nullptr);
        std::string path = in->tempPath;
        for (auto& c : r.data)
            ASSERT_EQ(peer.cmd("push readdata " + id + " " + std::to_string(c.first) + " " + c.second), "OK");
        EXPECT_TRUE(waitFor([&] { return spi->checkedLink.load() != link; }, 10000)) << "the link stays";
        EXPECT_LE(fileSize(path.c_str()), r.most);
        EXPECT_EQ(readAll(in).substr(0, 6), "ERROR ");
        EXPECT_LE(fileSize(path.c_str()), r.most);
        delete in;
        ASSERT_TRUE(waitFor([&] { return spi->isConnected() && spi->checkedLink.load() != 0; }, 20000));
    }
}

// The public read of a host behind the directory connection ("readBytes" passes) ends at the size
// its first answer names, whatever later answers say: the temporary file never grows past it and
// the read ends with an error.
TEST_F(NetClientTest, AReadBytesStreamEndsAtTheSizeItsFirstAnswerNamed) {
    StreamWaits waits;
    ASSERT_NE(connectProvider(), nullptr);
    // The first pass names 100 bytes, every later one more than read so far: 64 bytes a pass.
    ASSERT_EQ(peer.cmd("lie docs/endless 100 64"), "OK");
    Asset asset;
    asset.id = strdup("asset-liar");
    asset.name = strdup("lying agent");
    asset.host = strdup("10.255.255.1");
    asset.port = 14000;
    asset.ftport = 14001;
    asset.masq = true;
    AssetCache::addAssetCache(&asset);
    DirName* name = nameOf("//host:id=\"asset-liar\"/file:name=\"docs\"/file:name=\"endless\"");
    ASSERT_NE(name, nullptr);
    int err = -1;
    Input* in = d->openForRead(name, nullptr, &err);
    delete name;
    ASSERT_NE(in, nullptr);
    std::string path = in->tempPath;
    std::string got = readAll(in);
    EXPECT_EQ(got.substr(0, 6), "ERROR ") << got.size() << " bytes read";
    // No more passes are asked once it failed.
    int passes = peer.count(M_EXECUTE + 10000);
    usleep(testwait::ms(300) * 1000);
    EXPECT_EQ(peer.count(M_EXECUTE + 10000), passes);
    EXPECT_LE(fileSize(path.c_str()), 100);
    delete in;
    AssetCache::forceRemove("asset-liar");
}
