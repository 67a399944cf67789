// High availability in one process: a primary manager behind a real listener on loopback with a
// hand-driven standby connection, and a standby manager's handlers on a temporary replica.
#include "server/ha.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "directory/alerts.h"
#include "directory/resolve.h"
#include "runtime/coms.h"
#include "runtime/message.h"
#include "runtime/provenlinks.h"
#include "runtime/qibrane_os.h"
#include "runtime/tests/coms_support.h"
#include "runtime/tests/log_capture.h"
#include "server/domctxt.h"
#include "server/qibrane.h"
#include "server/tests/cert_pair.h"
#include "tests/support/fslog.h"
#include "zem/any.h"

namespace {

// Agents whose key is "on file" as the test says.
class Mapper : public AssetMapper {
public:
    Asset* getAsset(const char*) override { return nullptr; }
    Endpoint* getEndpoint(const char*) override { return nullptr; }
    bool isKnownAgentKey(const char*) override { return known.load(); }
    std::atomic<bool> known{true};
};

class HaListener : public ConnectorListener {
public:
    bool onNewConnection(Connection* c, int type) override {
        if (type != CT_HA_STANDBY || !primaryMgr) return false;
        new PrimaryHaConnection(c);
        return true;
    }
};

// One message as the standby saw it: the type and its items read in the protocol's order.
struct Seen {
    int type;
    long long id;
    std::string name;
    int mode, offset, length;
    bool rand, build;
};

// The standby end of a type-338 connection, driven by hand.
class FakeStandby : public ConnectionListener {
public:
    int onReceive(Connection*, Message* m) override {
        Seen s{m->type, 0, "", 0, 0, 0, false, false};
        switch (m->type) {
            case HA_START:
            case HA_TIMESTAMP:
            case HA_CLOSE_FILE:
                m->readInt64(s.id);
                break;
            case HA_OPEN_FILE: {
                char* n = nullptr;
                m->readInt64(s.id);
                m->readString(n);
                m->readInt32(s.mode);
                m->readBool(s.rand);
                m->readBool(s.build);
                s.name = n ? n : "";
                MessageBase::freeString(n);
                break;
            }
            case HA_WRITE_FILE: {
                size_t len = 0;
                char* b = nullptr;
                m->readInt64(s.id);
                m->readInt32(s.offset);
                m->readInt32(s.length);
                m->readBytes(len, b);
                if (len != (size_t)s.length) s.length = -1;
                MessageBase::freeBytes(b);
                break;
            }
        }
        std::lock_guard<std::mutex> g(lock);
        seen.push_back(s);
        return 0;
    }
    void onNoConnect(Connection*, int) override { ended = true; }
    void onLost(Connection*) override { ended = true; }
    void onClosed(Connection*) override { ended = true; }
    void onConnectComplete(Connection*) override { up = true; }

    std::vector<Seen> messages() {
        std::lock_guard<std::mutex> g(lock);
        return seen;
    }
    size_t count() { return messages().size(); }

    std::mutex lock;
    std::vector<Seen> seen;
    std::atomic<bool> up{false}, ended{false};
};

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeAll(const std::string& path, const std::string& body) {
    std::ofstream out(path, std::ios::binary);
    out << body;
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Names in a directory that start with '.', other than "." and "..".
int dotFiles(const std::string& dir) {
    int n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] == '.' && strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) n++;
        closedir(d);
    }
    return n;
}

std::string makeTemp(const char* tag) {
    std::string t = std::string("/tmp/qibha-") + tag + "-XXXXXX";
    char* p = mkdtemp(&t[0]);
    return p ? std::string(p) : std::string();
}

void removeTree(const std::string& dir) {
    if (!dir.empty() && system(("rm -rf '" + dir + "'").c_str()) != 0) perror("rm");
}

Mapper* mapper() {
    static Mapper* m = new Mapper();
    return m;
}

void setupProcess(const std::string& install) {
    Qibrane* q = Qibrane::instance();
    snprintf(q->_installDir, sizeof q->_installDir, "%s", install.c_str());
    snprintf(q->_hostname, sizeof q->_hostname, "%s", "hahost");
    free(q->_serves);
    q->_serves = strdup("dom");
    q->_servesFlag = true;
    q->_agentCert = serverIdentity().cert;
    q->_agentKey = serverIdentity().key;
    assetMapper = mapper();
    qibrane_init();
}

// ------------------------------------------------------------------------------------ primary

class HaPrimary : public ::testing::Test {
protected:
    void SetUp() override {
        install = makeTemp("primary");
        ASSERT_FALSE(install.empty());
        setupProcess(install);
        mgr = new PrimaryHaMgr();
        port = freePort();
        Connector* c = Connector::create(new HaListener(), serverIdentity().cert, serverIdentity().key, 0);
        ASSERT_EQ(c->bind(port.c_str()), 0);
    }
    void TearDown() override {
        for (auto& s : standbys) {
            Connection::destroy(s.first);
            s.first->removeLock();
            delete s.second;
        }
        waitFor([&] { return mgr->connectionCount() == 0; }, 5000);
        removeTree(install);
    }

    // A standby connection (as the agent of as, by default the server's identity); with checkpoint
    // set it sends HA_START with it.
    FakeStandby* connect(bool start, long long checkpoint = -1, const CertPair* as = nullptr) {
        FakeStandby* s = new FakeStandby();
        Connection* c = Connection::create("127.0.0.1", port.c_str(), as ? as->cert : serverIdentity().cert,
                                           as ? as->key : serverIdentity().key, CT_HA_STANDBY);
        c->addLock();
        c->_listener = s;
        standbys.push_back({c, s});
        c->connect();
        EXPECT_TRUE(waitFor([&] { return s->up.load() || s->ended.load(); }, 10000));
        if (start) {
            Message* m = new Message(HA_START);
            m->writeString("dom");
            m->writeString("standby/dom/127.0.0.1/1");
            m->writeInt64(checkpoint);
            c->send(m);
        }
        return s;
    }

    LogCapture logs;
    std::string install, port;
    PrimaryHaMgr* mgr = nullptr;
    std::vector<std::pair<Connection*, FakeStandby*>> standbys;
};

TEST_F(HaPrimary, HandshakeEchoesTheCheckpointAndFilesGoInPiecesUnderFallingIds) {
    FakeStandby* s = connect(true, -1);
    ASSERT_TRUE(waitFor([&] { return s->count() >= 1; }, 10000));
    EXPECT_EQ(s->messages()[0].type, HA_START);
    EXPECT_EQ(s->messages()[0].id, -1);
    EXPECT_TRUE(logs.contains("Starting handshake with no prior data"));
    ASSERT_TRUE(waitFor([&] { return mgr->connectionCount() == 1; }, 5000));

    writeAll(install + "/big", std::string(10000, 'b'));
    writeAll(install + "/empty", "");
    mgr->doSendFile((install + "/big").c_str(), 0644);
    mgr->doSendFile((install + "/empty").c_str(), 0600);
    mgr->sendTimestamp(1700000000123LL);
    ASSERT_TRUE(waitFor([&] { return s->count() >= 9; }, 10000));
    std::vector<Seen> v = s->messages();
    struct Want {
        int type;
        long long id;
        int offset, length;
    } want[] = {
        {HA_OPEN_FILE, -1, 0, 0},        {HA_WRITE_FILE, -1, 0, 4096},
        {HA_WRITE_FILE, -1, 4096, 4096}, {HA_WRITE_FILE, -1, 8192, 1808},
        {HA_CLOSE_FILE, -1, 0, 0},       {HA_OPEN_FILE, -2, 0, 0},
        {HA_CLOSE_FILE, -2, 0, 0},       {HA_TIMESTAMP, 1700000000123LL, 0, 0},
    };
    ASSERT_EQ(v.size(), 9u);
    for (size_t i = 0; i < 8; i++) {
        const Seen& got = v[i + 1];
        EXPECT_EQ(got.type, want[i].type) << i;
        EXPECT_EQ(got.id, want[i].id) << i;
        if (got.type == HA_WRITE_FILE) {
            EXPECT_EQ(got.offset, want[i].offset) << i;
            EXPECT_EQ(got.length, want[i].length) << i;
        }
    }
    EXPECT_EQ(v[1].name, install + "/big");
    EXPECT_EQ(v[1].mode, 0644);
    EXPECT_FALSE(v[1].rand);
    EXPECT_FALSE(v[1].build);
    EXPECT_EQ(v[6].mode, 0600);

    // A file of 2 GiB cannot be described by the wire's int32 offsets: refused, nothing sent.
    int fd = open((install + "/huge").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 0x80000000LL), 0);
    close(fd);
    {
        CriticalSection cs(mgr->block);
        EXPECT_EQ(mgr->head->sendFile((install + "/huge").c_str(), 0600), -1);
        EXPECT_EQ(mgr->head->sendFile((install + "/missing").c_str(), 0600), -1);
    }
    // Only regular files: a directory or a pipe is refused before anything is sent.
    ASSERT_EQ(mkfifo((install + "/pipe").c_str(), 0600), 0);
    {
        CriticalSection cs(mgr->block);
        EXPECT_EQ(mgr->head->sendFile(install.c_str(), 0700), -1);
        EXPECT_EQ(mgr->head->sendFile((install + "/pipe").c_str(), 0600), -1);
    }
    EXPECT_TRUE(logs.contains("Primary: unable to send file, " + install + "/huge"));
    usleep(300000);
    EXPECT_EQ(s->count(), 9u);

    // The standby going away takes the connection out of the list.
    standbys[0].first->close();
    EXPECT_TRUE(waitFor([&] { return mgr->connectionCount() == 0; }, 10000));
    EXPECT_TRUE(logs.contains("HA connection cleanup()"));
}

TEST_F(HaPrimary, DirectoryListIsSentOnlyWithTheAnnouncedNumberOfNames) {
    FakeStandby* s = connect(true, -1);
    ASSERT_TRUE(waitFor([&] { return mgr->connectionCount() == 1; }, 10000));
    {
        CriticalSection cs(mgr->block);
        PrimaryHaConnection* c = mgr->head;
        // Fewer names than announced: the standby would prune by a list it cannot read.
        c->composeDirectory("rules", 7, ".zem", 2);
        c->addDirectory("a.zem");
        c->sendDirectory();
        c->composeDirectory("rules", 8, ".zem", 1);
        c->addDirectory("a.zem");
        c->sendDirectory();
        c->composeDirectory("rules", 9, ".zem", 0);
        c->sendDirectory();
        // Nothing composed: nothing sent.
        c->sendDirectory();
    }
    ASSERT_TRUE(waitFor([&] { return s->count() >= 3; }, 10000));
    usleep(300000);
    std::vector<Seen> v = s->messages();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[1].type, HA_SYNC_DIRECTORY);
    EXPECT_EQ(v[2].type, HA_SYNC_DIRECTORY);
    EXPECT_TRUE(logs.contains("directory has 1 names, 2 announced; not sent"));
}

TEST_F(HaPrimary, LaterCheckpointIsShownAsATime) {
    FakeStandby* s = connect(true, 1700000000000LL);
    ASSERT_TRUE(waitFor([&] { return s->count() >= 1; }, 10000));
    EXPECT_EQ(s->messages()[0].id, 1700000000000LL);
    EXPECT_TRUE(logs.contains("Starting handshake from timestamp "));
}

TEST_F(HaPrimary, UnknownCertificateIsDroppedAndASilentConnectionGetsNothing) {
    FakeStandby* quiet = connect(false);
    mapper()->known = false;
    FakeStandby* stranger = connect(true, -1);
    EXPECT_TRUE(waitFor([&] { return stranger->ended.load(); }, 10000));
    EXPECT_TRUE(logs.contains("as an HA standby"));
    EXPECT_TRUE(logs.contains("but there is no certificate on file for this agent."));
    EXPECT_TRUE(logs.contains("The connection will be terminated because of a security concern."));
    EXPECT_EQ(stranger->count(), 0u);
    EXPECT_EQ(mgr->connectionCount(), 0);

    writeAll(install + "/f", "data");
    mgr->doSendFile((install + "/f").c_str(), 0600);
    mgr->sendTimestamp(5);
    usleep(500000);
    EXPECT_EQ(quiet->count(), 0u);
    EXPECT_FALSE(quiet->ended.load());
    mapper()->known = true;
}

// Standby links of one agent whose key is on file. All standbys counted as one source among the
// links that logged in, so any agent could fill that source's share with links of its own, and the
// host that is the standby was then refused. Now each agent's links count as that agent's: the one at
// its share is refused, another agent's standby still starts.
TEST_F(HaPrimary, OneAgentsStandbyLinksLeaveRoomForAnotherAgents) {
    ProvenLinks& pool = ProvenLinks::instance();
    pool.setTotalForTests(9);
    const long long share = ProvenLinks::shareOf(9);
    ASSERT_LT(share, 9);
    // Kept for the process: the links made with it go only in the fixture's tear-down.
    static CertPair* other = [] {
        CertPair* p = new CertPair();
        makeCert(*p, "AgentCert", "standby-host", nullptr, -60, false);
        return p;
    }();
    // Answered HA_START and kept, or ended unanswered.
    auto started = [&](FakeStandby* s) {
        waitFor([&] { return s->count() > 0 || s->ended.load(); }, 10000);
        return s->count() > 0 && s->messages()[0].type == HA_START && !s->ended.load();
    };
    for (long long i = 0; i < share; i++) EXPECT_TRUE(started(connect(true, -1))) << i;
    FakeStandby* over = connect(true, -1);
    EXPECT_TRUE(waitFor([&] { return over->ended.load(); }, 10000)) << "an agent beyond its share was kept";
    EXPECT_EQ(over->count(), 0u);
    EXPECT_TRUE(started(connect(true, -1, other))) << "another agent's standby was refused";
    EXPECT_EQ(pool.held(), share + 1);
    pool.setTotalForTests(0);
}

TEST_F(HaPrimary, MalformedStartIsOnlyLogged) {
    FakeStandby* s = connect(false);
    Message* m = new Message(HA_START);
    m->writeString("dom");
    standbys[0].first->send(m);
    EXPECT_TRUE(waitFor([&] { return logs.contains("Error: invalid HA_START data packet."); }, 10000));
    usleep(200000);
    EXPECT_EQ(s->count(), 0u);
    EXPECT_FALSE(s->ended.load());
    EXPECT_EQ(mgr->connectionCount(), 0);
}

TEST_F(HaPrimary, StoredSecretGoesWithTheKeyFileThatSealsIt) {
    FakeStandby* s = connect(true, -1);
    ASSERT_TRUE(waitFor([&] { return mgr->connectionCount() == 1; }, 10000));
    mkdir((install + "/security").c_str(), 0700);
    writeAll(install + "/security/secret-keys", "container_key: 00\n");
    chmod((install + "/security/secret-keys").c_str(), 0600);
    char cwd[1024];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The daemon runs in its install directory; the replicated names are relative to it.
    ASSERT_EQ(chdir(install.c_str()), 0);
    int rc = Qibrane::instance()->setPassword("ha-test-secret", "s3cret");
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_EQ(rc, 0);
    std::vector<std::string> opened;
    ASSERT_TRUE(waitFor(
        [&] {
            opened.clear();
            int closes = 0;
            for (const Seen& m : s->messages()) {
                if (m.type == HA_OPEN_FILE) opened.push_back(m.name);
                if (m.type == HA_CLOSE_FILE) closes++;
            }
            return closes >= 2;
        },
        10000));
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], "security/secret-keys");
    EXPECT_EQ(opened[1].rfind("security/", 0), 0u) << opened[1];
    EXPECT_EQ(opened[1].substr(opened[1].size() - 3), ".pb") << opened[1];
}

TEST(HaProtocolNames, KnownTypesAndUnknownOnes) {
    struct {
        int id;
        const char* name;
    } cases[] = {{1, "HA_START"},        {2, "HA_START_ERROR"}, {3, "HA_TIMESTAMP"},
                 {4, "<unknown>"},       {8, "<unknown>"},      {9, "HA_MKDIR"},
                 {10, "HA_OPEN_FILE"},   {11, "HA_CLOSE_FILE"}, {12, "HA_WRITE_FILE"},
                 {13, "<unknown>"},      {19, "<unknown>"},     {20, "HA_SYNC_DIRECTORY"},
                 {21, "HA_REMOVE_FILE"}, {0, "<unknown>"},      {-1, "<unknown>"}};
    for (auto& c : cases) EXPECT_STREQ(HaProtocol::toString(c.id), c.name) << c.id;
}

TEST(HaStandbyReasons, EveryTransportCodeHasItsText) {
    struct {
        int code;
        const char* text;
    } cases[] = {{-23, "No route to host or host down"},
                 {-22, "No route to network or network is down"},
                 {-21, "Authentication failure"},
                 {-20, "Timeout"},
                 {-8, "Connection Refused (aka the peer is not running)"},
                 {-7, "Unable to connect"},
                 {-3, "Unable to lookup hostname"},
                 {-2, "Resource not available"},
                 {-9, "Unexpected IO Error"},
                 {0, "Unexpected IO Error"}};
    for (auto& c : cases) EXPECT_STREQ(StandbyHaMgr::reason(c.code), c.text) << c.code;
}

// ------------------------------------------------------------------------------------ standby

Message* forRead(Message* m) {
    m->switchToRead();
    return m;
}

Message* mkdirMsg(const char* name, int mode) {
    Message* m = new Message(HA_MKDIR);
    m->writeString(name);
    m->writeInt32(mode);
    return forRead(m);
}
Message* openMsg(long long id, const char* name, int mode, bool rand, bool build) {
    Message* m = new Message(HA_OPEN_FILE);
    m->writeInt64(id);
    m->writeString(name);
    m->writeInt32(mode);
    m->writeBool(rand);
    m->writeBool(build);
    return forRead(m);
}
Message* writeMsg(long long id, int offset, const std::string& bytes) {
    Message* m = new Message(HA_WRITE_FILE);
    m->writeInt64(id);
    m->writeInt32(offset);
    m->writeInt32((int)bytes.size());
    m->writeBytes(bytes.size(), bytes.data());
    return forRead(m);
}
Message* idMsg(int type, long long id) {
    Message* m = new Message(type);
    m->writeInt64(id);
    return forRead(m);
}
Message* removeMsg(const char* name) {
    Message* m = new Message(HA_REMOVE_FILE);
    m->writeString(name);
    return forRead(m);
}
Message* syncMsg(const char* dir, const char* suffix, std::vector<const char*> keep) {
    Message* m = new Message(HA_SYNC_DIRECTORY);
    m->writeInt64(1);
    m->writeString(dir);
    m->writeString(suffix);
    m->writeInt32((int)keep.size());
    for (const char* k : keep) m->writeString(k);
    return forRead(m);
}

class HaStandby : public ::testing::Test {
protected:
    void SetUp() override {
        install = makeTemp("standby");
        ASSERT_FALSE(install.empty());
        setupProcess(install);
        replica = install + "/replica";
        mkdir(replica.c_str(), 0755);
        mgr = new StandbyHaMgr();
        // The handlers are driven by hand: no connection attempt runs meanwhile.
        mgr->timer->enabled(false);
        snprintf(mgr->replicaDir, sizeof mgr->replicaDir, "%s", replica.c_str());
        ASSERT_EQ(mgr->openReplica(), 0);
        mgr->alertFactory = &factory;
        // As after a primary that proved it holds the domain's key (HaProof checks the proof).
        mgr->domain = "dom";
        mgr->proven = true;
    }
    void TearDown() override {
        delete mgr;
        removeTree(install);
    }
    // Feeds one message as the connection would.
    void feed(Message* m) {
        mgr->onReceive(nullptr, m);
        delete m;
    }
    // Replicates a whole file in pieces of at most 4096 bytes.
    void sendWhole(long long id, const char* name, const std::string& body, int mode = 0644,
                   bool build = true) {
        feed(openMsg(id, name, mode, false, build));
        for (size_t at = 0; at < body.size(); at += 4096) feed(writeMsg(id, (int)at, body.substr(at, 4096)));
        feed(idMsg(HA_CLOSE_FILE, id));
    }

    LogCapture logs;
    AlertFactory factory;
    std::string install, replica;
    StandbyHaMgr* mgr = nullptr;
};

TEST_F(HaStandby, ReplicatesTreesAndKeepsThePreviousVersion) {
    feed(mkdirMsg("d1", 0755));
    feed(mkdirMsg("d1/d2", 0700));
    std::string big;
    for (int i = 0; i < 10000; i++) big += (char)('a' + i % 26);
    sendWhole(-1, "d1/d2/big.bin", big);
    sendWhole(-2, "d1/empty", "");
    // Two files of one stem at once: each has its own temporary file.
    feed(openMsg(3, "x", 0644, false, false));
    feed(openMsg(4, "x.new", 0644, false, false));
    feed(writeMsg(3, 0, "plain x"));
    feed(writeMsg(4, 0, "x dot new"));
    feed(idMsg(HA_CLOSE_FILE, 4));
    feed(idMsg(HA_CLOSE_FILE, 3));
    sendWhole(5, "conf/app.properties", "p1", 0600, true);
    sendWhole(6, "conf/app.xml", "<x/>", 0644, true);
    sendWhole(7, "conf/app.properties", "p2", 0600, true);

    EXPECT_EQ(readAll(replica + "/d1/d2/big.bin"), big);
    EXPECT_TRUE(exists(replica + "/d1/empty"));
    EXPECT_EQ(readAll(replica + "/d1/empty"), "");
    EXPECT_EQ(readAll(replica + "/x"), "plain x");
    EXPECT_EQ(readAll(replica + "/x.new"), "x dot new");
    EXPECT_EQ(readAll(replica + "/conf/app.properties"), "p2");
    EXPECT_EQ(readAll(replica + "/conf/app.xml"), "<x/>");
    // The backup of a stem is shared, as the stored format has it: the last commit's predecessor.
    EXPECT_EQ(readAll(replica + "/conf/app.old"), "p1");
    struct stat st;
    ASSERT_EQ(stat((replica + "/d1/d2").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((replica + "/conf/app.properties").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Made for the path from a 0600 file: searchable by its owner.
    ASSERT_EQ(stat((replica + "/conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0700, 0700u);
    for (const char* d : {"", "/d1", "/d1/d2", "/conf"}) EXPECT_EQ(dotFiles(replica + d), 0) << d;
    EXPECT_TRUE(logs.contains("HA: Standby: committed file: " + replica + "/conf/app.properties"));
    EXPECT_EQ(mgr->openFiles, nullptr);
    EXPECT_EQ(mgr->alert, nullptr);
}

TEST_F(HaStandby, RandomAccessWritesInPlaceAndRemoveTakesTheBackupToo) {
    writeAll(replica + "/log.dat", "0123456789");
    feed(openMsg(1, "log.dat", 0644, true, false));
    feed(writeMsg(1, 4, "ab"));
    feed(idMsg(HA_CLOSE_FILE, 1));
    EXPECT_EQ(readAll(replica + "/log.dat"), "0123ab6789");
    EXPECT_TRUE(logs.contains("(no rename)"));

    sendWhole(2, "log.dat", "new");
    EXPECT_EQ(readAll(replica + "/log.old"), "0123ab6789");
    feed(removeMsg("log.dat"));
    EXPECT_FALSE(exists(replica + "/log.dat"));
    EXPECT_FALSE(exists(replica + "/log.old"));
    // A file that is not there is no warning.
    feed(removeMsg("never-there.txt"));
    EXPECT_FALSE(logs.contains("unable to remove temporary HA file"));
}

TEST_F(HaStandby, NamesThatLeadOutOfTheReplicaWriteNothingOutside) {
    std::string outside = install + "/outside";
    mkdir(outside.c_str(), 0755);
    writeAll(outside + "/victim", "keep");
    ASSERT_EQ(symlink(outside.c_str(), (replica + "/link").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/victim").c_str(), (replica + "/filelink").c_str()), 0);
    std::string abs = outside + "/abs";
    struct {
        const char* name;
    } opens[] = {{"../outside/escaped"}, {abs.c_str()}, {"link/escaped"}, {"link/victim"}};
    long long id = 10;
    for (auto& o : opens) {
        feed(openMsg(id, o.name, 0644, false, true));
        feed(writeMsg(id, 0, "bad"));
        feed(idMsg(HA_CLOSE_FILE, id));
        id++;
        feed(openMsg(id, o.name, 0644, true, true));
        feed(writeMsg(id, 0, "bad"));
        feed(idMsg(HA_CLOSE_FILE, id));
        id++;
    }
    feed(openMsg(id++, "filelink", 0644, true, false));
    feed(mkdirMsg("../outside/made", 0755));
    feed(mkdirMsg("link/made", 0755));
    feed(mkdirMsg("filelink", 0777));
    feed(removeMsg("link/victim"));
    feed(removeMsg("../outside/victim"));
    feed(syncMsg("link", "", {}));
    feed(syncMsg("..", "", {}));

    EXPECT_EQ(readAll(outside + "/victim"), "keep");
    struct stat st;
    ASSERT_EQ(stat((outside + "/victim").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    for (const char* n : {"escaped", "abs", "made", "victim.old"})
        EXPECT_FALSE(exists(outside + "/" + n)) << n;
    EXPECT_EQ(dotFiles(outside), 0);
    // The failed opens and directories raised the standby's one alert.
    ASSERT_NE(mgr->alert, nullptr);
    EXPECT_TRUE(
        logs.contains("HA: Standby: unable to open file (name = " + replica + "/../outside/escaped)"));
    EXPECT_TRUE(logs.contains("HA: Standby: unable to create a directory (" + replica + "/link/made)"));
    EXPECT_TRUE(logs.contains("unable to remove temporary HA file: " + replica + "/../outside/victim"));
}

// Directories the primary names may lie in one every local user can write (logs/): a directory
// swapped for a link between the standby's look and its change of mode, and a hard link or FIFO
// left for an in-place write, change nothing outside the replica and hold nothing up.
TEST_F(HaStandby, EntriesSwappedByAnotherUserChangeNothingOutsideTheReplica) {
    std::string victim = install + "/victim";
    writeAll(victim, "root only");
    chmod(victim.c_str(), 0600);
    std::string shared = replica + "/logs";
    chmod(install.c_str(), 0755);
    chmod(replica.c_str(), 0755);
    mkdir(shared.c_str(), 0755);
    chmod(shared.c_str(), 01777);
    mkdir((shared + "/d").c_str(), 0755);
    struct passwd* pw = getpwnam("qibt_u1");
    bool asUser = geteuid() == 0 && pw != nullptr;
    int swaps = 0;
    // The swap another user makes: the directory goes, a link to the victim takes its name.
    mgr->afterMkdirCheck = [&](int, const char*) {
        swaps++;
        pid_t pid = fork();
        if (pid == 0) {
            if (asUser && (setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)) _exit(2);
            bool ok = rename((shared + "/d").c_str(), (shared + "/d.gone").c_str()) == 0 &&
                      symlink(victim.c_str(), (shared + "/d").c_str()) == 0;
            _exit(ok ? 0 : 1);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    };
    if (asUser) {
        ASSERT_EQ(chown((shared + "/d").c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
    feed(mkdirMsg("logs/d", 0777));
    EXPECT_EQ(swaps, 1);
    // A second link to the victim in its place (made by root here: hosts that protect hard links
    // keep a user from linking a file of root's).
    mkdir((shared + "/e").c_str(), 0755);
    mgr->afterMkdirCheck = [&](int, const char*) {
        swaps++;
        EXPECT_EQ(rename((shared + "/e").c_str(), (shared + "/e.gone").c_str()), 0);
        EXPECT_EQ(link(victim.c_str(), (shared + "/e").c_str()), 0);
    };
    feed(mkdirMsg("logs/e", 0777));
    EXPECT_EQ(swaps, 2);
    mgr->afterMkdirCheck = nullptr;

    ASSERT_EQ(link(victim.c_str(), (shared + "/hard").c_str()), 0);
    unlink((shared + "/e").c_str());
    ASSERT_EQ(mkfifo((shared + "/fifo").c_str(), 0666), 0);
    long long id = 1;
    for (const char* n : {"logs/hard", "logs/fifo"}) {
        feed(openMsg(id, n, 0666, true, false));
        feed(writeMsg(id, 0, "written by the standby"));
        feed(idMsg(HA_CLOSE_FILE, id));
        id++;
    }

    struct stat st;
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(readAll(victim), "root only");
    ASSERT_NE(mgr->alert, nullptr);
    EXPECT_TRUE(logs.contains("HA: Standby: unable to create a directory (" + shared + "/d)"));
    EXPECT_TRUE(logs.contains("HA: Standby: unable to create a directory (" + shared + "/e)"));
    EXPECT_TRUE(logs.contains("HA: Standby: unable to open file (name = " + shared + "/hard)"));
    EXPECT_TRUE(logs.contains("HA: Standby: unable to open file (name = " + shared + "/fifo)"));
}

TEST_F(HaStandby, FailedOpenRaisesTheAlertWithThePath) {
    feed(openMsg(1, "no/such/dir/file", 0644, false, false));
    ASSERT_NE(mgr->alert, nullptr);
    EXPECT_STREQ(mgr->alert->id, "1.7.1");
    EXPECT_EQ(mgr->alert->level, 2);
    EXPECT_EQ(mgr->alert->errorCode, ENOENT);
    ASSERT_NE(mgr->alert->args, nullptr);
    ASSERT_NE(mgr->alert->args[0], nullptr);
    EXPECT_EQ(std::string(mgr->alert->args[0]->getText()), replica + "/no/such/dir/file");
    EXPECT_TRUE(logs.contains("HA: Standby: unable to open file (name = " + replica +
                              "/no/such/dir/file) for backup"));
    Alert* first = mgr->alert;
    writeAll(replica + "/plain", "");
    feed(mkdirMsg("plain/sub", 0755));
    EXPECT_EQ(mgr->alert, first);
    EXPECT_STREQ(mgr->alert->id, "1.7.2");
    EXPECT_EQ(mgr->alert->errorCode, ENOTDIR);
}

TEST_F(HaStandby, DisconnectMidFileKeepsTheOldVersionAndLeavesNoTemporary) {
    sendWhole(1, "conf/app.properties", "old", 0600, true);
    feed(openMsg(2, "conf/app.properties", 0600, false, true));
    feed(writeMsg(2, 0, "half of the n"));
    EXPECT_EQ(dotFiles(replica + "/conf"), 1);
    mgr->dropOpenFiles();
    EXPECT_EQ(readAll(replica + "/conf/app.properties"), "old");
    EXPECT_EQ(dotFiles(replica + "/conf"), 0);
    EXPECT_EQ(mgr->openFiles, nullptr);
    // A write or close for the dropped file finds nothing.
    feed(writeMsg(2, 13, "ew"));
    feed(idMsg(HA_CLOSE_FILE, 2));
    EXPECT_TRUE(logs.contains("HA: Standby: unable to find HA entry in local file table"));
    EXPECT_TRUE(logs.contains("Unable to find HA entry in local file table matching id 2"));
    EXPECT_EQ(readAll(replica + "/conf/app.properties"), "old");
}

TEST_F(HaStandby, CheckpointIsStoredAsOneLine) {
    EXPECT_EQ(mgr->readCheckpoint(), -1);
    feed(idMsg(HA_TIMESTAMP, 1700000000456LL));
    EXPECT_EQ(readAll(replica + "/standby.data"), "1700000000456\n");
    EXPECT_EQ(mgr->readCheckpoint(), 1700000000456LL);
    EXPECT_TRUE(logs.contains("HA: Standby: Checkpoint: "));
    writeAll(replica + "/standby.data", "garbage\n");
    EXPECT_EQ(mgr->readCheckpoint(), -1);
    Message* bad = new Message(HA_TIMESTAMP);
    bad->writeString("x");
    feed(forRead(bad));
    EXPECT_TRUE(logs.contains("HA: Standby: received corrupted timestamp message"));
}

// Run again under the shim: the checkpoint's and each committed file's rename is followed by a sync
// of their directory, so a power cut keeps what the standby said it committed.
TEST_F(HaStandby, CommitsOutliveAPowerCut) {
#ifndef QIB_KILLSHIM_PRELOAD
    GTEST_SKIP() << "built without the kill shim";
#else
    if (fslog::inShimmedRun()) {
        feed(idMsg(HA_TIMESTAMP, 1700000000456LL));
        sendWhole(1, "conf/app.properties", "p1", 0600, true);
        sendWhole(2, "conf/app.properties", "p2", 0600, true);
        EXPECT_EQ(readAll(replica + "/conf/app.properties"), "p2");
        return;
    }
    std::string log = install + "/fs.log";
    int status = fslog::runShimmed("HaStandby.CommitsOutliveAPowerCut", log);
    ASSERT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << readAll(log + ".out");
    std::string text = readAll(log);
    for (auto [leaf, n] : {std::pair<const char*, int>{"standby.data", 1}, {"app.properties", 2}}) {
        fslog::Renames r = fslog::renamesOnto(text, leaf);
        EXPECT_EQ(r.count, n) << leaf << "\n" << text;
        EXPECT_TRUE(r.unsynced.empty()) << leaf << "\n" << text;
    }
#endif
}

std::string patterned(size_t n) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++) s[i] = (char)('a' + (i * 7) % 26);
    return s;
}

// Run again under the shim, which answers the third write into the temporary of app.properties with
// ENOSPC (the second piece of the second version): that version is never committed, the alert goes up,
// no checkpoint is stored until the reconnect, and the replay that follows it commits the file whole.
TEST_F(HaStandby, FailedWriteKeepsTheOldReplicaAndTheCheckpointUntilTheReplay) {
#ifndef QIB_KILLSHIM_PRELOAD
    GTEST_SKIP() << "built without the kill shim";
#else
    if (fslog::inShimmedRun()) {
        const std::string file = replica + "/conf/app.properties";
        sendWhole(1, "conf/app.properties", "old version\n", 0600, true);
        feed(idMsg(HA_TIMESTAMP, 1700000000001LL));
        ASSERT_EQ(readAll(file), "old version\n");
        sendWhole(2, "conf/app.properties", patterned(10000), 0600, true);
        feed(idMsg(HA_TIMESTAMP, 1700000000002LL));
        EXPECT_EQ(readAll(file), "old version\n");
        EXPECT_EQ(mgr->readCheckpoint(), 1700000000001LL);
        EXPECT_EQ(dotFiles(replica + "/conf"), 0);
        EXPECT_TRUE(logs.contains("HA: Standby: Error: unable to write file: " + file)) << logs.text();
        EXPECT_TRUE(logs.contains("HA: Standby: Error: " + file + " not committed: a write to it failed"));
        EXPECT_TRUE(logs.contains("checkpoint not stored"));
        EXPECT_FALSE(exists(replica + "/conf/app.old"));
        EXPECT_EQ(mgr->openFiles, nullptr);
        if (!mgr->alert) {
            ADD_FAILURE() << "no alert";
            return;
        }
        EXPECT_STREQ(mgr->alert->id, "1.7.1");
        EXPECT_EQ(mgr->alert->errorCode, ENOSPC);
        ASSERT_NE(mgr->alert->args, nullptr);
        ASSERT_NE(mgr->alert->args[0], nullptr);
        EXPECT_EQ(std::string(mgr->alert->args[0]->getText()), file);
        // The reconnect, and the primary's replay from the stored checkpoint.
        mgr->beginSession();
        mgr->proven = true;
        sendWhole(3, "conf/app.properties", patterned(10000), 0600, true);
        feed(idMsg(HA_TIMESTAMP, 1700000000003LL));
        EXPECT_TRUE(readAll(file) == patterned(10000));
        EXPECT_EQ(readAll(replica + "/conf/app.old"), "old version\n");
        EXPECT_EQ(mgr->readCheckpoint(), 1700000000003LL);
        return;
    }
    std::string log = install + "/fs.log";
    setenv("QIB_FAIL_AT", "pwrite:app.properties.ha-:3", 1);
    int status = fslog::runShimmed("HaStandby.FailedWriteKeepsTheOldReplicaAndTheCheckpointUntilTheReplay", log);
    unsetenv("QIB_FAIL_AT");
    std::string out = readAll(log + ".out");
    ASSERT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
#endif
}

// A standby killed mid-file leaves its temporary; the next manager removes such ones (regular files
// named as its temporaries) before its first connection, and nothing else.
TEST_F(HaStandby, TemporariesAKilledStandbyLeftAreRemovedBeforeTheFirstConnection) {
    mkdir((replica + "/conf").c_str(), 0755);
    mkdir((replica + "/conf/deep").c_str(), 0755);
    struct {
        const char* name;
        bool removed;
    } cases[] = {{".app.properties.ha-0a1b2c3d", true},
                 {"conf/.server.ha-7fffffff", true},
                 {"conf/deep/.x.ha-00000000", true},
                 {"conf/.app.properties.ha-0a1b2c3", false},   // seven digits
                 {"conf/.app.properties.ha-0a1b2c3g", false},  // not hexadecimal
                 {"conf/app.properties.ha-0a1b2c3d", false},   // no leading dot
                 {"conf/.tmp-1-2", false},
                 {"conf/keep.txt", false}};
    for (auto& c : cases) writeAll(replica + "/" + c.name, "x");
    // A link and a directory named as temporaries stay, and what the link leads to too.
    std::string outside = install + "/outside";
    writeAll(outside, "keep");
    ASSERT_EQ(symlink(outside.c_str(), (replica + "/conf/.link.ha-12345678").c_str()), 0);
    ASSERT_EQ(mkdir((replica + "/conf/.dir.ha-12345678").c_str(), 0755), 0);
    mgr->removeLeftTemporaries();
    for (auto& c : cases) EXPECT_EQ(!exists(replica + "/" + c.name), c.removed) << c.name;
    EXPECT_TRUE(exists(replica + "/conf/.link.ha-12345678"));
    EXPECT_TRUE(exists(replica + "/conf/.dir.ha-12345678"));
    EXPECT_EQ(readAll(outside), "keep");
    EXPECT_TRUE(logs.contains("HA: Standby: removed 3 temporary file(s) that an ended standby left in " + replica));
    // Once per manager: later a temporary may be one of its own open files.
    feed(openMsg(1, "conf/open.txt", 0644, false, false));
    EXPECT_EQ(dotFiles(replica + "/conf"), 6);
    mgr->removeLeftTemporaries();
    EXPECT_EQ(dotFiles(replica + "/conf"), 6);
}

TEST_F(HaStandby, SyncDirectoryRemovesSuffixMatchesNotListed) {
    mkdir((replica + "/rules").c_str(), 0755);
    for (const char* n : {"a.zem", "b.zem", "c.zem", "keep.txt", ".hidden.zem", ".zem"})
        writeAll(replica + "/rules/" + n, n);
    mkdir((replica + "/rules/sub.zem").c_str(), 0755);
    feed(syncMsg("rules", ".zem", {"a.zem", "c.zem"}));
    EXPECT_TRUE(exists(replica + "/rules/a.zem"));
    EXPECT_FALSE(exists(replica + "/rules/b.zem"));
    EXPECT_TRUE(exists(replica + "/rules/c.zem"));
    EXPECT_TRUE(exists(replica + "/rules/keep.txt"));
    EXPECT_TRUE(exists(replica + "/rules/.hidden.zem"));
    EXPECT_TRUE(exists(replica + "/rules/.zem"));
    EXPECT_TRUE(exists(replica + "/rules/sub.zem"));
    EXPECT_TRUE(logs.contains("Warning: HA file from directory: sub.zem"));
    // No names: every match goes.
    feed(syncMsg("rules", ".zem", {}));
    EXPECT_FALSE(exists(replica + "/rules/a.zem"));
    EXPECT_FALSE(exists(replica + "/rules/c.zem"));
    EXPECT_TRUE(exists(replica + "/rules/keep.txt"));
    // A directory that is not there prunes nothing; a list shorter than announced is corrupt.
    feed(syncMsg("missing", ".zem", {}));
    Message* m = new Message(HA_SYNC_DIRECTORY);
    m->writeInt64(1);
    m->writeString("rules");
    m->writeString(".txt");
    m->writeInt32(3);
    m->writeString("x.txt");
    feed(forRead(m));
    EXPECT_TRUE(exists(replica + "/rules/keep.txt"));
    EXPECT_TRUE(logs.contains("HA: Standby: received corrupted sync directory message"));
}

// The connection attempt, by SERVERMODE, with the timer run on the coms thread.
class HaStandbyModes : public ::testing::Test {
protected:
    void SetUp() override {
        install = makeTemp("modes");
        ASSERT_FALSE(install.empty());
        setupProcess(install);
    }
    void TearDown() override { removeTree(install); }
    // Runs one attempt at once under mode.
    StandbyHaMgr* attempt(const char* mode) {
        free(Qibrane::instance()->_serverMode);
        Qibrane::instance()->_serverMode = strdup(mode);
        StandbyHaMgr* m = new StandbyHaMgr();
        m->timer->set(1);
        return m;
    }
    LogCapture logs;
    std::string install;
};

TEST_F(HaStandbyModes, MissingHostStopsForGoodOnceTheDomainIsKnown) {
    DomainContext::findOrCreate("dom", nullptr);
    StandbyHaMgr* m = attempt("standby/dom");
    EXPECT_TRUE(waitFor([&] { return logs.contains(" ** CANNOT BE HOT STANDBY **"); }, 10000));
    EXPECT_TRUE(waitFor([&] { return m->stopped; }, 5000));
    EXPECT_TRUE(logs.contains("Error: host not set in SERVERMODE=standby/domain/host/port"));
    EXPECT_TRUE(logs.contains("Please correct this by editing /etc/qibrane.conf then restarting the agent"));
    EXPECT_FALSE(m->timer->isScheduled());
    EXPECT_EQ(m->connection, nullptr);
    delete m;

    StandbyHaMgr* p = attempt("standby/dom/somehost");
    EXPECT_TRUE(waitFor([&] { return p->stopped; }, 10000));
    EXPECT_TRUE(logs.contains("Error: port not set in SERVERMODE=standby/domain/host/port"));
    delete p;
}

TEST_F(HaStandbyModes, UnknownDomainWaitsForItsContext) {
    StandbyHaMgr* m = attempt("standby/elsewhere/127.0.0.1/1");
    EXPECT_TRUE(waitFor([&] { return logs.contains("must wait for domain context"); }, 10000));
    // The lines are logged one after another: a loaded machine may not have written the rest yet.
    EXPECT_TRUE(waitFor([&] { return logs.contains("Warning: Standby: server from elsewhere not connected"); }, 5000));
    EXPECT_TRUE(waitFor(
        [&] {
            return logs.contains(
                "Otherwise, to correct this, add this agent to domain via the UI or command-line tool");
        },
        5000));
    EXPECT_TRUE(waitFor([&] { return m->timer->isScheduled(); }, 5000));
    EXPECT_FALSE(m->stopped);
    // The next attempt is 15 s away, not the 5 s of a lost connection.
    usleep(6000000);
    EXPECT_EQ(logs.text().find("must wait for domain context"),
              logs.text().rfind("must wait for domain context"));
    delete m;
}

TEST_F(HaStandbyModes, TestModeWritesBesideTheInstallTreeAndUsesTheGivenPort) {
    DomainContext::findOrCreate("dom", nullptr);
    StandbyHaMgr* m = attempt("test/dom/127.0.0.1/1234");
    EXPECT_TRUE(waitFor([&] { return logs.contains("HA: standby connecting to 127.0.0.1/1234"); }, 10000));
    EXPECT_STREQ(m->replicaDir, (install + "_bak").c_str());
    EXPECT_TRUE(exists(install + "_bak"));
    // Nothing listens there: refused, then the next attempt in 5 s.
    EXPECT_TRUE(
        waitFor([&] { return logs.contains("Connection Refused (aka the peer is not running)"); }, 10000));
    EXPECT_TRUE(logs.contains("HA: Unable to connect to primary server"));
    EXPECT_TRUE(waitFor([&] { return logs.contains("HA: Standby: disconnected from primary"); }, 5000));
    delete m;
    removeTree(install + "_bak");
}

TEST_F(HaStandbyModes, TestModeWhoseReplicaNameDoesNotFitStopsWithoutACutOffOne) {
    DomainContext::findOrCreate("dom", nullptr);
    // Existing parents and a last part that make the install path 1020 bytes: with "_bak" it is one
    // byte over the buffer, which would cut it to "<install>_ba", a directory that could be made.
    std::string longInstall = install;
    while (longInstall.size() + 1 + 200 + 1 + 10 < 1020) {
        longInstall += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(longInstall.c_str(), 0755), 0);
    }
    longInstall += "/" + std::string(1020 - longInstall.size() - 1, 'i');
    ASSERT_EQ(longInstall.size(), 1020u);
    Qibrane* q = Qibrane::instance();
    ASSERT_LT(longInstall.size(), sizeof q->_installDir);
    snprintf(q->_installDir, sizeof q->_installDir, "%s", longInstall.c_str());
    StandbyHaMgr* m = attempt("test/dom/127.0.0.1/1234");
    EXPECT_TRUE(waitFor([&] { return m->stopped; }, 10000));
    EXPECT_TRUE(logs.contains("Error: Standby: the replica directory's name is longer than 1023 bytes"))
        << logs.text();
    EXPECT_TRUE(logs.contains(" ** CANNOT BE HOT STANDBY **"));
    EXPECT_FALSE(exists(longInstall + "_ba"));
    EXPECT_EQ(m->connection, nullptr);
    EXPECT_FALSE(m->timer->isScheduled());
    delete m;
}

// ------------------------------------------------------------------------------------ proof

int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// A domain's certificate authority made here, as buildServerKeys makes one.
struct DomainCa : CertPair {
    explicit DomainCa(const char* domain) { makeCert(*this, "ServerCert", domain, nullptr, -3600, true); }
    ~DomainCa() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    DomainCa(const DomainCa&) = delete;
    DomainCa& operator=(const DomainCa&) = delete;
};

// A standby manager connecting over real TLS to a primary manager of this process, whose domain key
// the test chooses: the domain's own, another CA's of the same name (a server posing as the primary),
// or none (a primary that proves nothing, as one older than the standby).
class HaProof : public ::testing::Test {
protected:
    void SetUp() override {
        install = makeTemp("proof");
        ASSERT_FALSE(install.empty());
        setupProcess(install);
        replica = install + "_bak";
        Qibrane* q = Qibrane::instance();
        savedKey = q->_serverKey;
        ASSERT_EQ(mkdir((install + "/security").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((install + "/security/servers").c_str(), 0700), 0);
        FILE* f = fopen((install + "/security/servers/dom.pem").c_str(), "w");
        ASSERT_NE(f, nullptr);
        PEM_write_X509(f, real().cert);
        fclose(f);
        q->loadServerCerts();
        DomainContext::findOrCreate("dom", nullptr);
        // What the primary sends: its start file, relative to its working directory.
        mkdir((install + "/src").c_str(), 0755);
        mkdir((install + "/src/startup").c_str(), 0755);
        char here[4096];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        cwd = here;
        ASSERT_EQ(chdir((install + "/src").c_str()), 0);
        mkdir(replica.c_str(), 0755);
        mkdir((replica + "/startup").c_str(), 0755);
        writeAll(replica + "/startup/server", "module-name: own\n");
        primary = new PrimaryHaMgr();
        port = freePort();
        Connector* c = Connector::create(new HaListener(), serverIdentity().cert, serverIdentity().key, 0);
        ASSERT_EQ(c->bind(port.c_str()), 0);
        free(q->_serverMode);
        q->_serverMode = strdup(("test/dom/127.0.0.1/" + port).c_str());
    }
    void TearDown() override {
        delete standby;
        Qibrane::instance()->_serverKey = savedKey;
        waitFor([&] { return primary->connectionCount() == 0; }, 10000);
        if (chdir(cwd.c_str()) != 0) perror("chdir");
        removeTree(install);
        removeTree(replica);
    }
    static DomainCa& real() {
        static DomainCa* ca = new DomainCa("dom");
        return *ca;
    }
    static DomainCa& fake() {
        static DomainCa* ca = new DomainCa("dom");
        return *ca;
    }
    // Sends the start file with body to every standby that joined the primary, and a checkpoint.
    void sendStartFile(const std::string& body, long long checkpoint) {
        writeAll(install + "/src/startup/server", body);
        primary->doSendFile("startup/server", 0644);
        primary->sendTimestamp(checkpoint);
    }

    LogCapture logs;
    std::string install, replica, port, cwd;
    PrimaryHaMgr* primary = nullptr;
    StandbyHaMgr* standby = nullptr;
    EVP_PKEY* savedKey = nullptr;
};

// The handshake's answer as the standby's connection hands it over, before any proof: each peer that
// proves nothing is refused with the alert, and nothing it sends after is replayed.
TEST_F(HaStandby, PeersThatProveNothingAreRefusedWithTheAlert) {
    ASSERT_EQ(mkdir((install + "/security").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((install + "/security/servers").c_str(), 0700), 0);
    DomainCa ca("dom");
    FILE* f = fopen((install + "/security/servers/dom.pem").c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, ca.cert);
    fclose(f);
    Qibrane::instance()->loadServerCerts();
    mgr->primaryHost = "primary.example";
    mgr->primaryPort = "5000";
    struct Case {
        const char* domain;
        Message* first;
        const char* why;
    };
    Message* bare = new Message(HA_START);
    bare->writeInt64(-1);
    Message* garbage = new Message(HA_START);
    garbage->writeInt64(-1);
    garbage->writeBytes(512, std::string(512, 'x').data());
    Message* signedOther = new Message(HA_START);
    signedOther->writeInt64(-1);
    signedOther->writeBytes(512, std::string(512, 'y').data());
    Message* empty = new Message(HA_START);
    empty->writeInt64(-1);
    empty->writeBytes(0, "");
    Case cases[] = {
        {"dom", forRead(bare), "it sent no proof (a primary older than this standby, or not the domain's primary)"},
        {"dom", forRead(garbage), "its proof does not verify with the domain's certificate"},
        {"dom", forRead(empty), "it sent no proof"},
        {"dom", openMsg(1, "startup/server", 0644, false, true), "it sent HA_OPEN_FILE before any proof"},
        {"other", forRead(signedOther), "no certificate of the domain is on file in security/servers"},
    };
    for (Case& c : cases) {
        LogCapture one;
        ASSERT_TRUE(mgr->beginSession());
        mgr->domain = c.domain;
        feed(c.first);
        // What follows on that connection is dropped.
        feed(openMsg(2, "startup/server", 0644, false, true));
        feed(writeMsg(2, 0, "module-name: evilmod\n"));
        feed(idMsg(HA_CLOSE_FILE, 2));
        feed(idMsg(HA_TIMESTAMP, 1700000000000LL));
        EXPECT_TRUE(one.contains(std::string("HA: Standby: Error: the server at primary.example/5000 did not prove "
                                             "it holds the key of domain ") +
                                 c.domain + ": " + c.why))
            << one.text();
        EXPECT_EQ(occurrences(one.text(), "did not prove"), 1) << one.text();
        ASSERT_NE(mgr->alert, nullptr);
        EXPECT_STREQ(mgr->alert->id, "1.7.3");
        EXPECT_EQ(mgr->alert->errorCode, EACCES);
        ASSERT_NE(mgr->alert->args, nullptr);
        ASSERT_NE(mgr->alert->args[0], nullptr);
        EXPECT_STREQ(mgr->alert->args[0]->getText(), "primary.example/5000");
        EXPECT_FALSE(exists(replica + "/startup")) << c.why;
        EXPECT_FALSE(exists(replica + "/standby.data")) << c.why;
        EXPECT_EQ(mgr->openFiles, nullptr);
        EXPECT_FALSE(mgr->proven);
    }
}

TEST_F(HaProof, OnlyAPrimaryHoldingTheDomainKeyIsReplayed) {
    Qibrane* q = Qibrane::instance();
    const std::string mine = "module-name: own\n";
    struct {
        EVP_PKEY* key;
        const char* why;
    } refused[] = {{fake().key, "its proof does not verify with the domain's certificate"},
                   {nullptr, "it sent no proof"}};
    standby = new StandbyHaMgr();
    standby->timer->set(1);
    int n = 0;
    for (auto& r : refused) {
        q->_serverKey = r.key;
        n++;
        // The posing server sends at once what a primary sends to a standby that joined.
        ASSERT_TRUE(waitFor([&] { return primary->connectionCount() > 0 || occurrences(logs.text(), "did not prove") >= n; },
                            60000))
            << logs.text();
        sendStartFile("module-name: evilmod\n", 1700000000100LL + n);
        ASSERT_TRUE(waitFor([&] { return occurrences(logs.text(), "did not prove") >= n; }, 30000)) << logs.text();
        EXPECT_TRUE(logs.contains("HA: Standby: Error: the server at 127.0.0.1/" + port +
                                  " did not prove it holds the key of domain dom: " + r.why))
            << logs.text();
        // Logged just after the refusal's line, on the coms thread.
        EXPECT_TRUE(waitFor([&] { return occurrences(logs.text(), "nothing it sent is replicated") >= n; }, 10000))
            << logs.text();
        // The alert is looked at in HaStandby.PeersThatProveNothingAreRefusedWithTheAlert: here the coms
        // thread deletes it at the next attempt.
        // Nothing of what it sent was written, not even its checkpoint.
        usleep(500000);
        EXPECT_EQ(readAll(replica + "/startup/server"), mine);
        EXPECT_EQ(dotFiles(replica + "/startup"), 0);
        EXPECT_FALSE(exists(replica + "/standby.data"));
        EXPECT_FALSE(logs.contains("committed file"));
        ASSERT_TRUE(waitFor([&] { return primary->connectionCount() == 0; }, 10000));
    }
    // The server holding the domain's key: the same standby, at its next attempt, replays it.
    q->_serverKey = real().key;
    ASSERT_TRUE(waitFor([&] { return logs.contains("HA: Standby: the primary proved it holds the key of domain dom"); },
                        60000))
        << logs.text();
    ASSERT_TRUE(waitFor([&] { return primary->connectionCount() == 1; }, 10000));
    sendStartFile("module-name: fromprimary\n", 1700000000200LL);
    EXPECT_TRUE(waitFor([&] { return readAll(replica + "/startup/server") == "module-name: fromprimary\n"; }, 30000))
        << logs.text();
    EXPECT_TRUE(waitFor([&] { return readAll(replica + "/standby.data") == "1700000000200\n"; }, 10000));
}

}  // namespace
