// Trust between a domain server S and an agent A, both real daemons: joining and leaving a domain,
// identification, certificate upgrades and the checks each request makes of its peer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "directory/attributes.h"
#include "directory/dir.h"
#include "directory/dirname.h"
#include "directory/dirobject.h"
#include "directory/dirprotocol.h"
#include "directory/domain.h"
#include "directory/future.h"
#include "directory/io.h"
#include "directory/netclientspi.h"
#include "directory/principal.h"
#include "directory/secobj.h"
#include "filetransfer/filecopy.h"
#include "runtime/coms.h"
#include "runtime/message.h"
#include "runtime/tests/coms_support.h"
#include "server/loginlimit.h"
#include "tests/e2e/dirconn.h"
#include "tests/e2e/harness.h"
#include "tests/support/waits.h"
#include "zem/any.h"

namespace {

using e2e::Daemon;
using e2e::occurrences;
using e2e::Tree;

struct Pair {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    Pair() {}
    Pair(const Pair&) = delete;
    ~Pair() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

X509* readCert(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return nullptr;
    X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    return c;
}

EVP_PKEY* readKey(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return nullptr;
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    return k;
}

std::string pemOf(X509* c) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, c);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, (size_t)n);
    BIO_free(b);
    return s;
}

std::string pubPemOf(EVP_PKEY* k) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, k);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, (size_t)n);
    BIO_free(b);
    return s;
}

void writePem(const std::string& path, X509* c) { e2e::writeFile(path, pemOf(c), 0600); }

// "/O=DrelSoftware/OU=<ou>/CN=<cn>", with an agent id when given; issued by issuer when given,
// else self-signed.
void makePair(Pair& p, const char* ou, const char* cn, const char* agentId = nullptr,
              const Pair* issuer = nullptr) {
    p.key = EVP_RSA_gen(2048);
    p.cert = X509_new();
    X509_set_version(p.cert, 2);
    static long serial = 9000;
    ASN1_INTEGER_set(X509_get_serialNumber(p.cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(p.cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(p.cert), 86400 * 30);
    X509_NAME* n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "O", MBSTRING_ASC, (const unsigned char*)"DrelSoftware", -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "OU", MBSTRING_ASC, (const unsigned char*)ou, -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, (const unsigned char*)cn, -1, -1, 0);
    X509_set_subject_name(p.cert, n);
    X509_set_issuer_name(p.cert, issuer ? X509_get_subject_name(issuer->cert) : n);
    X509_NAME_free(n);
    X509_set_pubkey(p.cert, p.key);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, p.cert, p.cert, NULL, NULL, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(NULL, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(p.cert, ext, -1);
    X509_EXTENSION_free(ext);
    if (agentId) {
        ASN1_UTF8STRING* s = ASN1_UTF8STRING_new();
        ASN1_STRING_set(s, agentId, -1);
        unsigned char* der = nullptr;
        int len = i2d_ASN1_UTF8STRING(s, &der);
        ASN1_OCTET_STRING* oct = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(oct, der, len);
        ASN1_OBJECT* obj = OBJ_txt2obj("1.1.1.3", 1);
        X509_EXTENSION* e = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, oct);
        X509_add_ext(p.cert, e, -1);
        X509_EXTENSION_free(e);
        ASN1_OBJECT_free(obj);
        ASN1_OCTET_STRING_free(oct);
        OPENSSL_free(der);
        ASN1_UTF8STRING_free(s);
    }
    X509_sign(p.cert, issuer ? issuer->key : p.key, EVP_sha256());
}

// One reply of the domain service: code, then a string or up to two bytes items.
struct Reply {
    bool got = false;
    int code = -1;
    std::string text;
};

// One domain connection presenting cert and key; each request waits for its reply.
class DomainLink {
public:
    DomainLink(const std::string& port, X509* cert, EVP_PKEY* key) {
        _rec.onMessage = [this](Connection*, Message* m) {
            Reply r;
            r.got = true;
            m->readInt32(r.code);
            char* s = nullptr;
            if (m->readString(s) == 0 && s) r.text = s;
            MessageBase::freeString(s);
            _cb.lock();
            _replies.push_back(r);
            _cb.unlock();
            return 0;
        };
        _c = Connection::create("127.0.0.1", port.c_str(), cert, key, CT_DOMAIN);
        _c->_listener = &_rec;
        _c->connect();
        _rec.waitEvent("complete", 15000);
    }
    ~DomainLink() { Connection::destroy(_c); }
    // Sends m and waits at most ms for the next reply.
    Reply ask(Message* m, int ms = 20000) {
        size_t before = count();
        _c->send(m);
        waitFor([&] { return count() > before; }, ms);
        Reply r;
        _cb.lock();
        if (_replies.size() > before) r = _replies[before];
        _cb.unlock();
        return r;
    }
    bool connected() {
        return _rec.count("complete") == 1 && _rec.count("lost") == 0 && _rec.count("closed") == 0;
    }
    std::string events() {
        std::string s;
        for (auto& e : _rec.events()) s += e.what + " ";
        return s;
    }

private:
    size_t count() {
        _cb.lock();
        size_t n = _replies.size();
        _cb.unlock();
        return n;
    }
    RecordingListener _rec;
    Connection* _c;
    CriticalBlock _cb;
    std::vector<Reply> _replies;
};

// A domain server's requests as its client makes them: each on a link of its own, which proves
// nothing and goes once the reply is in.
class DomainClient {
public:
    DomainClient(const std::string& port, X509* cert, EVP_PKEY* key) : _port(port), _cert(cert), _key(key) {}
    Reply ask(Message* m, int ms = 20000) {
        DomainLink l(_port, _cert, _key);
        _events = l.events();
        if (!l.connected()) {
            delete m;
            return Reply();
        }
        return l.ask(m, ms);
    }
    // A link can be had.
    bool connected() {
        DomainLink l(_port, _cert, _key);
        _events = l.events();
        return l.connected();
    }
    // What happened to the last link.
    std::string events() { return _events; }

private:
    std::string _port;
    X509* _cert;
    EVP_PKEY* _key;
    std::string _events;
};

Message* credentials(int type, const char* user, const char* password) {
    Message* m = new Message(type);
    m->writeString(user);
    m->writeString(password);
    return m;
}

Message* upgradeRequest(X509* oldCert, X509* newCert) {
    Message* m = new Message(4);
    m->writeString(pemOf(oldCert).c_str());
    m->writeString(pemOf(newCert).c_str());
    return m;
}

class Trust : public ::testing::Test {
protected:
    // A join waits for PAM and for the agent's first keys, which a loaded machine can stretch past
    // the client's usual ten seconds; no test here waits for a timeout.
    void SetUp() override { Domain::_shortWaitMs = Domain::_longWaitMs = 90000; }
    void TearDown() override {
        Domain::_shortWaitMs = 10000;
        Domain::_longWaitMs = 20000;
    }
    // S: a primary server of e2e::kDomain with the stand-in server side.
    void startServer(const std::string& extra = "") {
        s.reset(new Tree(true));
        s->writePrimaryConf(extra);
        s->addModule("testsrv", "server", "module-name: testsrv\n");
    }
    std::string sdir() { return s->install + "/security/"; }
    X509* serverCert() { return readCert(sdir() + e2e::kDomain + "-cert.pem"); }
    EVP_PKEY* serverKey() { return readKey(sdir() + e2e::kDomain + "-priv-key.pem"); }
    // A: a fresh agent, run as the test user qibt_u1 when it can be (its own administrator).
    bool makeAgent(const std::string& extra = "", bool asTestUser = true) {
        a.reset(new Tree(false));
        bool own = asTestUser && a->runAs("qibt_u1");
        mkdir((a->install + "/security").c_str(), 0700);
        mkdir((a->install + "/security/servers").c_str(), 0700);
        if (own) {
            std::string cmd = "chown -R qibt_u1 '" + a->install + "/security'";
            if (system(cmd.c_str()) != 0) return false;
        }
        a->writeConf(extra);
        return own;
    }
    void trustServer(X509* cert) {
        std::string p = a->install + "/security/servers/" + e2e::kDomain + ".pem";
        writePem(p, cert);
        if (!a->lockUser.empty()) {
            std::string cmd = "chown qibt_u1 '" + p + "'";
            ASSERT_EQ(system(cmd.c_str()), 0);
        }
    }
    std::string agentId(Daemon& d) {
        std::string out = d.output();
        size_t at = out.find("Agent id is: ");
        if (at == std::string::npos) return "";
        size_t end = out.find('\n', at);
        return out.substr(at + 13, end - at - 13);
    }

    std::unique_ptr<Tree> s, a;
};

TEST_F(Trust, JoiningAndLeavingNeedTheAdministrator) {
    if (!makeAgent()) GTEST_SKIP() << "needs root and the qibt_u1 test user (scripts/test-users.sh)";
    startServer();
    Daemon ad(*a);
    ASSERT_TRUE(ad.start());
    ASSERT_TRUE(ad.waitReady(90000)) << ad.output();
    Pair srv;
    srv.cert = serverCert();
    srv.key = serverKey();
    ASSERT_TRUE(srv.cert && srv.key);
    std::string held = a->install + "/security/servers/" + e2e::kDomain + ".pem";
    std::string agentKey = e2e::readFile(a->install + "/security/agent-pub-key.pem");
    ASSERT_FALSE(agentKey.empty());

    DomainClient c(a->dirPort, srv.cert, srv.key);
    Reply r = c.ask(credentials(1, "", ""));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.text, "Password required");
    r = c.ask(credentials(1, "qibt_u1", "wrong"));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.text, "Authentication Failure");
    r = c.ask(credentials(1, "qibt_u2", "qibt-pass-2"));
    EXPECT_EQ(r.code, 1) << "a user that is neither root nor the daemon's";
    EXPECT_NE(access(held.c_str(), F_OK), 0);

    char value[DOMAIN_VALUE_MAX], error[DOMAIN_ERROR_MAX];
    value[0] = error[0] = 0;
    // The service's refusal (status 1) reaches the caller as 14 with the service's reason.
    EXPECT_EQ(
        Domain::add(srv.cert, srv.key, "127.0.0.1", a->dirPort.c_str(), "qibt_u1", "wrong", value, error),
        14);
    EXPECT_STREQ(error, "Authentication Failure");
    EXPECT_STREQ(value, "");
    EXPECT_NE(access(held.c_str(), F_OK), 0);
    error[0] = 0;
    ASSERT_EQ(Domain::add(srv.cert, srv.key, "127.0.0.1", a->dirPort.c_str(), "qibt_u1", "qibt-pass-1", value,
                          error),
              0)
        << error << ad.output();
    EXPECT_EQ(std::string(value), agentKey);
    EXPECT_EQ(e2e::readFile(held), pemOf(srv.cert));
    r = c.ask(credentials(1, "", ""));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.text, agentKey);

    r = c.ask(credentials(2, "qibt_u1", "wrong"));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.text, "Authentication Failure");
    EXPECT_EQ(access(held.c_str(), F_OK), 0);
    r = c.ask(credentials(2, "qibt_u1", "qibt-pass-1"));
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(access(held.c_str(), F_OK), 0);

    // Unknown requests get no answer and leave the connection up.
    Message* five = new Message(5);
    five->writeInt32(0);
    r = c.ask(five, 1500);
    EXPECT_FALSE(r.got);
    EXPECT_TRUE(c.connected()) << c.events() << ad.output();
    r = c.ask(credentials(1, "", ""));
    EXPECT_EQ(r.text, "Password required");

    // An agent has no identification handler: 21.
    Pair agent;
    makePair(agent, "AgentCert", "agent-z", "agent-id-z");
    DomainClient ac(a->dirPort, agent.cert, agent.key);
    Message* m3 = new Message(3);
    m3->writeInt32(0);
    for (const std::string& v : {std::string(e2e::kDomain), std::string("asset-z"), std::string("1"),
                                 std::string("2"), std::string("d"), pubPemOf(agent.key)})
        m3->writeString(v.c_str());
    r = ac.ask(m3);
    EXPECT_EQ(r.code, 21);
    EXPECT_EQ(r.text, "Discovery failure");
    EXPECT_EQ(ad.stop(SIGTERM) >= 0, true);
}

namespace {

// Forwards every connection it accepts on 127.0.0.1 to targetPort from a socket bound to from, so
// that the daemon sees from as the peer's address.
class Relay {
public:
    Relay(const char* from, const std::string& targetPort) : _from(from), _target(atoi(targetPort.c_str())) {
        _listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        std::string reserved = e2e::freePort();
        sockaddr_in sa = address("127.0.0.1", atoi(reserved.c_str()));
        if (bind(_listen, (sockaddr*)&sa, sizeof sa) != 0 || listen(_listen, 16) != 0 || pipe(_wake) != 0)
            return;
        port = reserved;
        _thread = std::thread([this] { run(); });
    }
    ~Relay() {
        if (_thread.joinable()) {
            char b = 0;
            if (write(_wake[1], &b, 1) != 1) perror("relay wake");
            _thread.join();
        }
        for (int fd : {_listen, _wake[0], _wake[1]})
            if (fd >= 0) close(fd);
    }
    std::string port;

private:
    static sockaddr_in address(const char* ip, int p) {
        sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)p);
        inet_pton(AF_INET, ip, &sa.sin_addr);
        return sa;
    }
    void run() {
        std::vector<std::pair<int, int>> pairs;
        for (;;) {
            std::vector<pollfd> fds{{_wake[0], POLLIN, 0}, {_listen, POLLIN, 0}};
            for (auto& pr : pairs) {
                fds.push_back({pr.first, POLLIN, 0});
                fds.push_back({pr.second, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), 1000) < 0) continue;
            if (fds[0].revents) break;
            std::vector<std::pair<int, int>> live;
            for (size_t i = 0; i < pairs.size(); i++) {
                bool open = pump(fds[2 + 2 * i], pairs[i].second) && pump(fds[3 + 2 * i], pairs[i].first);
                if (open) {
                    live.push_back(pairs[i]);
                } else {
                    close(pairs[i].first);
                    close(pairs[i].second);
                }
            }
            pairs.swap(live);
            if (fds[1].revents & POLLIN) {
                int in = accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC);
                int out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in src = address(_from, 0), dst = address("127.0.0.1", _target);
                if (in >= 0 && out >= 0 && bind(out, (sockaddr*)&src, sizeof src) == 0 &&
                    connect(out, (sockaddr*)&dst, sizeof dst) == 0) {
                    pairs.emplace_back(in, out);
                } else {
                    if (in >= 0) close(in);
                    if (out >= 0) close(out);
                }
            }
        }
        for (auto& pr : pairs) {
            close(pr.first);
            close(pr.second);
        }
    }
    // Copies what is readable on p.fd to to; false when that side ended.
    static bool pump(const pollfd& p, int to) {
        if (!p.revents) return true;
        char buf[16384];
        ssize_t n = read(p.fd, buf, sizeof buf);
        if (n <= 0) return false;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(to, buf + done, (size_t)(n - done));
            if (w <= 0) return false;
            done += w;
        }
        return true;
    }
    const char* _from;
    int _target;
    int _listen = -1;
    int _wake[2] = {-1, -1};
    std::thread _thread;
};

// A principal of the domain whose server key signs its name, as a login of user at that server makes.
Principal* signedPrincipal(EVP_PKEY* serverKey, const char* user = "qibt_u1") {
    std::string text = std::string("1`") + user + ",p,g`" + user + "@qib/u,x";
    const char* name = text.c_str();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t len = 0;
    std::string sig;
    if (EVP_DigestSignInit(md, NULL, EVP_sha1(), NULL, serverKey) == 1 &&
        EVP_DigestSign(md, NULL, &len, (const unsigned char*)name, strlen(name)) == 1) {
        sig.resize(len);
        if (EVP_DigestSign(md, (unsigned char*)&sig[0], &len, (const unsigned char*)name, strlen(name)) != 1)
            len = 0;
        sig.resize(len);
    }
    EVP_MD_CTX_free(md);
    std::string b64(4 * ((sig.size() + 2) / 3) + 1, 0);
    b64.resize(
        (size_t)EVP_EncodeBlock((unsigned char*)&b64[0], (const unsigned char*)sig.data(), (int)sig.size()));
    std::string lines;
    for (size_t at = 0; at < b64.size(); at += 64) lines += b64.substr(at, 64) + "\n";
    return new Principal(name, e2e::kDomain, lines.c_str(), 1);
}

// "verifyLogin" on the host object over a directory connection, passed on to the agent proxy when
// given: the answer (1 or 0), or -1.
int verifyLogin(e2e::DirConnection& c, const Principal* p, const char* user, const char* password,
                const char* proxy = nullptr) {
    static std::atomic<long long> ids{500};
    long long id = ++ids;
    DirectoryObject host("Hhost", nullptr);
    Any* args[] = {new Any("H-agent"), new Any(user), new Any(password), nullptr};
    c.send(DirProtocol::execute(proxy, id, p, &host, "verifyLogin", args));
    for (Any** a = args; *a; a++) delete *a;
    // Whatever else the agent sends its domain server is passed over.
    for (int i = 0; i < 50; i++) {
        std::unique_ptr<Message> m(c.next(30000));
        if (!m) return -1;
        if (m->type == M_EXEC_ERROR_REPLY) {
            DirItems items;
            DirProtocol::read(m.get(), DIR_CLIENT_SIDE, items);
            fprintf(stderr, "verifyLogin: error %d\n", items.code);
            return items.code > 0 ? -items.code : -1;
        }
        if (m->type != M_EXECUTE_REPLY) continue;
        DirItems items;
        if (DirProtocol::read(m.get(), DIR_CLIENT_SIDE, items) != 0 || items.requestId != id ||
            !items.result || !items.result->value)
            return -1;
        return items.result->value->getInt32();
    }
    return -1;
}

}  // namespace

// Wrong passwords from one address, through the domain requests or through "verifyLogin", lock that
// address out for a while on both paths, right password or not; another address still gets in, and so
// does the first once the lock-out is over. The test time factor makes the window 30 s and the lock-out 60 s
// on a quiet machine, both stretched by the machine's load as the test begins (tests/support/waits.h):
// failures follow each other within the window even when one check, with its own delay and the
// helper's start, takes 20 s, and several times that at three times the processors' load.
TEST_F(Trust, PasswordGuessingLocksOutTheAddressNotTheUser) {
    if (!makeAgent()) GTEST_SKIP() << "needs root and the qibt_u1 test user (scripts/test-users.sh)";
    // The principal goes out through its translator.
    Directory::init();
    DirProtocol::registerXlators();
    startServer();
    Pair srv;
    srv.cert = serverCert();
    srv.key = serverKey();
    ASSERT_TRUE(srv.cert && srv.key);
    trustServer(srv.cert);
    Daemon ad(*a);
    const double timeFactor = 0.5 * testwait::loadFactor();
    const long long lockoutMs = (long long)(LoginLimit::kLockoutMs * timeFactor);
    ad.env.push_back("QIB_TIME_FACTOR=" + std::to_string(timeFactor));
    ASSERT_TRUE(ad.start());
    ASSERT_TRUE(ad.waitReady(90000)) << ad.output();

    // One address guesses through the domain requests, another through "verifyLogin": their
    // lock-outs run at once, so that the test waits out one lock-out's time, not one per path.
    const char* const from[2] = {"127.0.0.2", "127.0.0.3"};
    Relay relay0(from[0], a->dirPort), relay1(from[1], a->dirPort);
    Relay* relay[2] = {&relay0, &relay1};
    ASSERT_FALSE(relay0.port.empty() || relay1.port.empty());
    // The domain requests come from a domain this agent does not belong to: a remove changes nothing.
    Pair other;
    makePair(other, "ServerCert", "other.example");
    std::unique_ptr<DomainClient> far[2];
    for (int k = 0; k < 2; k++) far[k].reset(new DomainClient(relay[k]->port, other.cert, other.key));
    DomainClient near(a->dirPort, other.cert, other.key);
    ASSERT_TRUE(far[0]->connected() && far[1]->connected() && near.connected())
        << far[0]->events() << far[1]->events() << near.events();
    std::unique_ptr<Principal> me(signedPrincipal(srv.key));
    // The directory connections are a client's own, with a login certificate of the domain.
    Pair login;
    makePair(login, "LoginCert", "qibt_u1", nullptr, &srv);
    std::unique_ptr<e2e::DirConnection> farDir[2];
    for (int k = 0; k < 2; k++)
        farDir[k].reset(new e2e::DirConnection(relay[k]->port, login.cert, login.key));
    e2e::DirConnection nearDir(a->dirPort, login.cert, login.key);
    ASSERT_TRUE(nearDir.waitUp()) << nearDir.state() << ad.output();
    for (int k = 0; k < 2; k++) ASSERT_TRUE(farDir[k]->waitUp()) << k << farDir[k]->state() << ad.output();
    ASSERT_EQ(verifyLogin(nearDir, me.get(), "qibt_u1", "qibt-pass-1"), 1) << ad.output();

    auto lockLine = [&](int k) { return std::string("failed password checks from ") + from[k]; };
    const std::string hungLine = "credSafetyTimer will kill sub-process";
    // Both paths lock an address out: the first address through the domain requests, the second
    // through "verifyLogin".
    for (int k = 0; k < 2; k++) {
        // A check the credential helper could not finish (killed as hung on a loaded machine) tells
        // nothing of the password and is answered as not made (39): one more guess stands in for it.
        const int hungBefore = occurrences(ad.output(), hungLine);
        int failures = 0;
        for (int i = 0; failures < LoginLimit::kAddressFailures && i < 3 * LoginLimit::kAddressFailures;
             i++) {
            if (k == 0) {
                Reply r = far[k]->ask(credentials(i % 2 ? 2 : 1, "qibt_u1", "wrong"));
                if (r.code == 39) continue;
                EXPECT_EQ(r.code, 1) << i;
                EXPECT_EQ(r.text, "Authentication Failure") << i;
            } else {
                int got = verifyLogin(*farDir[k], me.get(), "qibt_u1", "wrong");
                if (got == -39) continue;
                EXPECT_EQ(got, 0) << i;
            }
            failures++;
        }
        EXPECT_EQ(failures, LoginLimit::kAddressFailures)
            << occurrences(ad.output(), hungLine) - hungBefore << " checks killed as hung";
        // Written as the last failure is recorded, before its answer, so within a check's own bound.
        ASSERT_TRUE(waitFor([&] { return occurrences(ad.output(), lockLine(k)) >= 1; }, 30000))
            << ad.output();
        EXPECT_EQ(occurrences(ad.output(), lockLine(k)), 1) << "one line per lock-out";
    }
    for (int k = 0; k < 2; k++) {
        // Locked out on both paths, even with the right password...
        Reply r = far[k]->ask(credentials(2, "qibt_u1", "qibt-pass-1"));
        EXPECT_EQ(r.code, 1) << k;
        EXPECT_EQ(r.text, "Authentication Failure") << k;
        EXPECT_EQ(verifyLogin(*farDir[k], me.get(), "qibt_u1", "qibt-pass-1"), 0) << k;
    }
    // ... while another address gets in on both.
    Reply r = near.ask(credentials(2, "qibt_u1", "qibt-pass-1"));
    EXPECT_EQ(r.code, 0) << ad.output();
    EXPECT_EQ(verifyLogin(nearDir, me.get(), "qibt_u1", "qibt-pass-1"), 1);
    for (int k = 0; k < 2; k++) {
        // Once the lock-out is over, the right password gets in from the locked address too: within
        // the lock-out's own time and a margin for the machine.
        int got = 0;
        for (long long end = qib_monotonic_ms() + lockoutMs + testwait::ms(20000);
             got != 1 && qib_monotonic_ms() < end;) {
            usleep(500000);
            got = verifyLogin(*farDir[k], me.get(), "qibt_u1", "qibt-pass-1");
        }
        EXPECT_EQ(got, 1) << k << ad.output();
        r = far[k]->ask(credentials(2, "qibt_u1", "qibt-pass-1"));
        EXPECT_EQ(r.code, 0) << k;
    }
    EXPECT_EQ(occurrences(ad.output(), "failed password checks from 127.0.0.1"), 0);
    for (int k = 0; k < 2; k++) EXPECT_EQ(occurrences(ad.output(), lockLine(k)), 1);
    EXPECT_EQ(ad.stop(SIGTERM) >= 0, true);
}

// Ten wrong passwords sent at once from one address: the checks under way count towards the bound
// from their admission, so five reach the password check and the rest are refused unchecked.
TEST_F(Trust, PasswordChecksRunningAtOnceStayWithinTheBound) {
    startServer();
    Daemon sd(*s);
    ASSERT_TRUE(sd.start());
    ASSERT_TRUE(sd.waitReady(90000)) << sd.output();
    Pair peer;
    makePair(peer, "ServerCert", "other.example");
    const int n = 2 * LoginLimit::kAddressFailures;
    std::vector<std::unique_ptr<DomainClient>> clients;
    for (int i = 0; i < n; i++) {
        clients.emplace_back(new DomainClient(s->dirPort, peer.cert, peer.key));
        ASSERT_TRUE(clients.back()->connected()) << i << clients.back()->events();
    }
    // Names of their own, so that the checks do not wait for each other.
    std::vector<Reply> replies(n);
    std::vector<std::thread> askers;
    for (int i = 0; i < n; i++)
        askers.emplace_back([&, i] {
            std::string user = "qibt_guess" + std::to_string(i);
            replies[i] = clients[i]->ask(credentials(1, user.c_str(), "wrong"));
        });
    for (std::thread& t : askers) t.join();
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(replies[i].code, 1) << i;
        EXPECT_EQ(replies[i].text, "Authentication Failure") << i;
    }
    std::string out = sd.output();
    EXPECT_EQ(occurrences(out, "Creds: s_verify_login, user = qibt_guess"), LoginLimit::kAddressFailures)
        << out;
    EXPECT_EQ(occurrences(out, "failed password checks from 127.0.0.1"), 1) << out;
}

// Passwords on the login port, plain and sealed to the server's certificate, are under the same limit:
// after eight wrong ones from one address its right one is refused too, while another address gets in.
// Unscaled, so that a slow password check cannot stretch the failures beyond the window.
TEST_F(Trust, PasswordGuessingOnTheLoginPortLocksOutTheAddress) {
    if (geteuid() != 0 || !getpwnam("qibt_u1")) GTEST_SKIP() << "needs root and the qibt_u1 test user";
    startComsThread();
    Directory::init();
    NetClientSPI::install();
    startServer("AUTHLOGIN=U-local\n");
    Daemon sd(*s);
    ASSERT_TRUE(sd.start());
    ASSERT_TRUE(sd.waitReady(90000)) << sd.output();
    Relay relay("127.0.0.2", s->dirPort);
    ASSERT_FALSE(relay.port.empty());
    Pair srv;
    srv.cert = serverCert();
    ASSERT_NE(srv.cert, nullptr);
    SecurityObject sealed;
    ASSERT_EQ(sealed.setPassword(X509_get0_pubkey(srv.cert), "wrong"), 0);
    // The login's code: 0 when it succeeded.
    auto login = [&](const std::string& port, const char* password, const SecurityObject* so) {
        int err = -1;
        Directory* d = so ? Directory::authenticate(e2e::kDomain, "127.0.0.1", port.c_str(), "qibt_u1", so,
                                                    nullptr, &err)
                          : Directory::authenticate(e2e::kDomain, "127.0.0.1", port.c_str(), "qibt_u1",
                                                    password, nullptr, &err);
        if (d) Directory::dispose(d);
        return d ? 0 : err;
    };
    for (int i = 0; i < 8; i++) EXPECT_EQ(login(relay.port, "wrong", i % 2 ? &sealed : nullptr), 20) << i;
    EXPECT_EQ(login(relay.port, "qibt-pass-1", nullptr), 20) << "the address is locked out";
    std::string out = sd.output();
    EXPECT_EQ(occurrences(out, "Login: 5 failed password checks from 127.0.0.2"), 1) << out;
    EXPECT_EQ(occurrences(out, "failed password checks from"), 1) << out;
    EXPECT_EQ(occurrences(out, "Creds: s_verify_login, user = qibt_u1"), LoginLimit::kAddressFailures) << out;
    EXPECT_EQ(login(s->dirPort, "qibt-pass-1", nullptr), 0) << sd.output();
}

// Checks an agent's domain server passes on count against the user who asks, not against the server's
// link, which every user of the agent comes through: one user's wrong passwords lock that user out
// and leave another user's checks alone. Unscaled, so that a slow password check cannot stretch the
// failures beyond the window.
TEST_F(Trust, ProxiedPasswordChecksCountAgainstTheRequester) {
    if (geteuid() != 0 || !getpwnam("qibt_u1") || !getpwnam("qibt_u2"))
        GTEST_SKIP() << "needs root and the qibt_ test users (scripts/test-users.sh)";
    // The principals go out through their translator.
    Directory::init();
    DirProtocol::registerXlators();
    const std::string d = e2e::kDomain;
    startServer();
    s->writeStartFile("server", "module-name: testsrv\ncall-home: on\n");
    Daemon sd(*s);
    ASSERT_TRUE(sd.start());
    ASSERT_TRUE(sd.waitReady(90000)) << sd.output();
    Pair srv;
    srv.cert = serverCert();
    srv.key = serverKey();
    ASSERT_TRUE(srv.cert && srv.key);
    makeAgent("DISCOVER=" + d + ",127.0.0.1," + s->dirPort + "\n", false);
    e2e::writeFile(a->install + "/qibrane.properties", "ident_rate: 3000\n");
    trustServer(srv.cert);
    Daemon ad(*a);
    ASSERT_TRUE(ad.start());
    ASSERT_TRUE(ad.waitReady(90000)) << ad.output();
    std::string id = agentId(ad);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(ad.waitFor("DirServ: Connected to qibrane server", 30000)) << ad.output();
    ASSERT_TRUE(sd.waitFor("testsrv: opened agent " + id + ": 0", 30000)) << sd.output();

    // A client of S with a login certificate; its requests carry the principals S signed for two
    // users and name A, and S passes them on over A's call-home link.
    Pair login;
    makePair(login, "LoginCert", "qibt_u1", nullptr, &srv);
    e2e::DirConnection client(s->dirPort, login.cert, login.key);
    ASSERT_TRUE(client.waitUp()) << client.state() << sd.output();
    std::unique_ptr<Principal> u1(signedPrincipal(srv.key, "qibt_u1")),
        u2(signedPrincipal(srv.key, "qibt_u2"));
    // The provider S opened for A may have been dropped as idle meanwhile; A's next call home brings
    // it back.
    int got = -1;
    for (long long end = qib_monotonic_ms() + testwait::ms(10000); got != 1 && qib_monotonic_ms() < end;) {
        got = verifyLogin(client, u1.get(), "qibt_u1", "qibt-pass-1", id.c_str());
        if (got != 1) usleep(1000000);
    }
    ASSERT_EQ(got, 1) << sd.output() << ad.output();
    // A check not made (the helper killed as hung on a loaded machine, answered 39) is made up by one
    // more guess.
    int failures = 0;
    for (int i = 0; failures < LoginLimit::kAddressFailures && i < 3 * LoginLimit::kAddressFailures; i++) {
        got = verifyLogin(client, u1.get(), "qibt_u1", "wrong", id.c_str());
        if (got == -39) continue;
        EXPECT_EQ(got, 0) << i;
        failures++;
    }
    EXPECT_EQ(failures, LoginLimit::kAddressFailures);
    EXPECT_TRUE(
        ad.waitFor("Login: 5 failed password checks from requester qibt_u1 of " + d, testwait::ms(30000)))
        << ad.output();
    EXPECT_EQ(verifyLogin(client, u1.get(), "qibt_u1", "qibt-pass-1", id.c_str()), 0)
        << "the requester is locked out";
    EXPECT_EQ(verifyLogin(client, u2.get(), "qibt_u2", "qibt-pass-2", id.c_str()), 1) << ad.output();
    std::string out = ad.output();
    EXPECT_EQ(occurrences(out, "failed password checks from"), 1) << out;
}

TEST_F(Trust, CertificateUpgradesNeedTheOldKey) {
    makeAgent("", false);
    startServer();
    Pair srv, fresh, thief, otherDomain;
    srv.cert = serverCert();
    srv.key = serverKey();
    makePair(fresh, "ServerCert", e2e::kDomain);
    makePair(thief, "ServerCert", e2e::kDomain);
    makePair(otherDomain, "ServerCert", "elsewhere");
    trustServer(srv.cert);
    Daemon ad(*a);
    ASSERT_TRUE(ad.start());
    ASSERT_TRUE(ad.waitReady(90000)) << ad.output();
    std::string held = a->install + "/security/servers/" + e2e::kDomain + ".pem";
    std::string before = e2e::readFile(held);

    struct Case {
        const char* what;
        Pair* presenter;
        X509* oldCert;
        X509* newCert;
        int code;
        const char* text;
        X509* heldAfter;
    } cases[] = {
        {"a peer without the old key", &thief, srv.cert, fresh.cert, 1, "Domain not verified", srv.cert},
        {"the old key, another domain", &srv, srv.cert, otherDomain.cert, 1, "Domain not verified", srv.cert},
        {"the new certificate already held", &thief, thief.cert, srv.cert, 0, nullptr, srv.cert},
        {"the old key", &srv, srv.cert, fresh.cert, 0, nullptr, fresh.cert},
    };
    for (const Case& k : cases) {
        DomainClient c(a->dirPort, k.presenter->cert, k.presenter->key);
        Reply r = c.ask(upgradeRequest(k.oldCert, k.newCert));
        EXPECT_EQ(r.code, k.code) << k.what;
        if (k.text) {
            EXPECT_EQ(r.text, k.text) << k.what;
        }
        EXPECT_EQ(e2e::readFile(held), pemOf(k.heldAfter)) << k.what;
        EXPECT_NE(access((a->install + "/security/servers/elsewhere.pem").c_str(), F_OK), 0);
    }
    DomainClient bad(a->dirPort, srv.cert, srv.key);
    Message* m = new Message(4);
    m->writeString("not a certificate");
    m->writeString("nor this");
    EXPECT_EQ(bad.ask(m).text, "One or more invalid certificates");
}

TEST_F(Trust, IdentificationChecksTheAgentAndTheServerCertificate) {
    startServer();
    Daemon sd(*s);
    ASSERT_TRUE(sd.start());
    ASSERT_TRUE(sd.waitReady(90000)) << sd.output();
    Pair srv, agent, unrelated;
    srv.cert = serverCert();
    makePair(agent, "AgentCert", "agent-x", "agent-id-x");
    makePair(unrelated, "ServerCert", e2e::kDomain);
    std::string key = pubPemOf(agent.key);
    Domain::setDiscoverGroups("g1");
    auto identify = [&](X509* trusted, const char* id, const std::string& pub) {
        return Domain::makeIdentifyRequest(trusted, e2e::kDomain, 1, "asset-x", "24000", "24001", "desc",
                                           pub.c_str(), id);
    };
    DomainClient c(s->dirPort, agent.cert, agent.key);
    Reply r = c.ask(identify(unrelated.cert, "agent-id-x", key));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.text, "Server certificates don't match");
    r = c.ask(identify(srv.cert, "agent-id-x", pubPemOf(unrelated.key)));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.text, "Discovery failure");
    r = c.ask(identify(srv.cert, "someone-else", key));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.text, "Discovery failure");
    EXPECT_EQ(sd.output().find("testsrv: ident"), std::string::npos);
    r = c.ask(identify(srv.cert, "agent-id-x", key));
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(
        sd.waitFor("testsrv: ident kind = 1, domain = e2e.test, asset = asset-x, host = 127.0.0.1, port = "
                   "24000, ftport = 24001, description = desc, groups = g1, agentId = agent-id-x",
                   5000))
        << sd.output();

    // Request 3 has no server check, groups or agent id.
    Message* m3 = new Message(3);
    m3->writeInt32(0);
    for (const std::string& v : {std::string(e2e::kDomain), std::string("asset-3"), std::string("1"),
                                 std::string("2"), std::string("d3"), key})
        m3->writeString(v.c_str());
    r = c.ask(m3);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(
        sd.waitFor("asset = asset-3, host = 127.0.0.1, port = 1, ftport = 2, description = d3, groups = "
                   "null, agentId = null",
                   5000));
    Domain::setDiscoverGroups(nullptr);
}

// The upgraded server keeps its old pair; an agent that still trusts the old certificate is sent
// the new one with proof, installs it and identifies again.
TEST_F(Trust, AnAgentTakesTheUpgradedCertificateWithProof) {
    startServer();
    Pair oldPair, newPair;
    oldPair.cert = serverCert();
    oldPair.key = serverKey();
    makePair(newPair, "ServerCert", e2e::kDomain);
    std::string sec = sdir();
    std::string d = e2e::kDomain;
    ASSERT_EQ(rename((sec + d + "-cert.pem").c_str(), (sec + d + "-cert-old.pem").c_str()), 0);
    ASSERT_EQ(rename((sec + d + "-priv-key.pem").c_str(), (sec + d + "-priv-key-old.pem").c_str()), 0);
    writePem(sec + d + "-cert.pem", newPair.cert);
    FILE* f = fopen((sec + d + "-priv-key.pem").c_str(), "w");
    PEM_write_PrivateKey(f, newPair.key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    chmod((sec + d + "-priv-key.pem").c_str(), 0400);
    writePem(sec + "servers/" + d + ".pem", newPair.cert);
    Daemon sd(*s);
    ASSERT_TRUE(sd.start());
    ASSERT_TRUE(sd.waitReady(90000)) << sd.output();

    // Request 30 with the old certificate: 999, the new certificate and a proof by the old key.
    Pair agent;
    makePair(agent, "AgentCert", "agent-y", "agent-id-y");
    Domain::setDiscoverGroups(nullptr);
    std::string key = pubPemOf(agent.key);
    Message* m = Domain::makeIdentifyRequest(oldPair.cert, d.c_str(), 1, "asset-y", "1", "2", "d",
                                             key.c_str(), "agent-id-y");
    std::vector<std::string> items;
    int code = -1;
    {
        RecordingListener rec;
        CriticalBlock cb;
        rec.onMessage = [&](Connection*, Message* r) {
            cb.lock();
            r->readInt32(code);
            for (int i = 0; i < 2; i++) {
                size_t n = 0;
                char* b = nullptr;
                if (r->readBytes(n, b) == 0) items.push_back(std::string(b ? b : "", n));
                MessageBase::freeBytes(b);
            }
            cb.unlock();
            return 0;
        };
        Connection* c = Connection::create("127.0.0.1", s->dirPort.c_str(), agent.cert, agent.key, CT_DOMAIN);
        c->_listener = &rec;
        c->connect();
        ASSERT_TRUE(rec.waitEvent("complete", 15000));
        c->send(m);
        EXPECT_TRUE(rec.waitEvent("receive", 15000));
        Connection::destroy(c);
    }
    EXPECT_EQ(code, 999);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], pemOf(newPair.cert));
    BIO* b = BIO_new_mem_buf(items[0].data(), (int)items[0].size());
    X509* got = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    EXPECT_TRUE(Domain::verifyUpgradeProof(oldPair.cert, got, (const unsigned char*)items[1].data(),
                                           items[1].size()));
    X509_free(got);

    // A real agent that trusts the old certificate ends up with the new one and is identified.
    makeAgent("DISCOVER=" + d + ",127.0.0.1," + s->dirPort + "\n", false);
    trustServer(oldPair.cert);
    Daemon ad(*a);
    ASSERT_TRUE(ad.start());
    ASSERT_TRUE(ad.waitReady(90000)) << ad.output();
    std::string id = agentId(ad);
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(ad.waitFor(
        "Sending Discover for domain, " + d + " (host = 127.0.0.1, port = " + s->dirPort + ")", 15000))
        << ad.output();
    EXPECT_TRUE(sd.waitFor("agentId = " + id, 30000)) << sd.output() << ad.output();
    EXPECT_EQ(e2e::readFile(a->install + "/security/servers/" + d + ".pem"), pemOf(newPair.cert));
}

// Log time of the n-th line holding text, in ms since midnight; -1 when there is none.
long long lineTime(const std::string& out, const std::string& text, int n) {
    size_t at = 0;
    for (int i = 0;; i++) {
        at = out.find(text, at);
        if (at == std::string::npos) return -1;
        if (i == n) break;
        at++;
    }
    size_t start = out.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    int h, m, s, ms;
    if (sscanf(out.c_str() + start, "%d:%d:%d.%d", &h, &m, &s, &ms) != 4) return -1;
    return ((h * 60LL + m) * 60 + s) * 1000 + ms;
}

// Domain requests that need no password reload the trusted domain certificates while new directory
// peers, whose first server-only request compares their certificate with those, keep arriving.
TEST_F(Trust, ReloadingTheDomainCertificatesBesideNewDirectoryPeers) {
    makeAgent("", false);
    std::vector<std::unique_ptr<Pair>> domains;
    for (int i = 0; i < 12; i++) {
        domains.emplace_back(new Pair);
        std::string name = "reload" + std::to_string(i) + ".example";
        makePair(*domains.back(), "ServerCert", name.c_str());
        writePem(a->install + "/security/servers/" + name + ".pem", domains.back()->cert);
    }
    Daemon ad(*a);
    ASSERT_TRUE(ad.start());
    ASSERT_TRUE(ad.waitReady(90000)) << ad.output();
    // A login of one of those domains: accepted on the directory port, but no domain server.
    Pair login;
    makePair(login, "LoginCert", "someone");
    X509_set_issuer_name(login.cert, X509_get_subject_name(domains[1]->cert));
    X509_sign(login.cert, domains[1]->key, EVP_sha256());

    std::atomic<bool> done{false};
    std::atomic<int> reloads{0}, walks{0};
    std::thread reloader([&] {
        DomainClient dc(a->dirPort, domains[0]->cert, domains[0]->key);
        while (!done) {
            Reply r = dc.ask(credentials(1, "", ""));
            if (!r.got) break;
            EXPECT_EQ(r.code, 0) << r.text;
            reloads++;
        }
    });
    auto peers = [&] {
        long long end = qib_monotonic_ms() + 8000;
        while (qib_monotonic_ms() < end && kill(ad.pid(), 0) == 0) {
            e2e::DirConnection dc(a->dirPort, login.cert, login.key);
            if (!dc.waitUp()) break;
            dc.send(DirProtocol::ack(M_EVENT_ACK, e2e::kDomain, "asset", "guid"));
            // Answered once the ack before it was looked at.
            dc.send(DirProtocol::domainAttributesRequest());
            delete dc.next(10000);
            walks++;
        }
    };
    std::thread second(peers);
    peers();
    second.join();
    done = true;
    reloader.join();
    std::string out = ad.output();
    EXPECT_EQ(kill(ad.pid(), 0), 0);
    EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
    EXPECT_GT(reloads.load(), 2);
    EXPECT_GT(walks.load(), 2);
    EXPECT_NE(out.find("from a peer that is not a domain server dropped"), std::string::npos);
}

TEST_F(Trust, ARefusingServerIsRetriedAfterTwoSecondsTwiceThenAtTheRate) {
    startServer("DISCOVER=" + std::string(e2e::kDomain) + ",127.0.0.1,1\n");
    Daemon sd(*s);
    ASSERT_TRUE(sd.start());
    ASSERT_TRUE(sd.waitReady(90000)) << sd.output();
    // Its own domain: never sent.
    EXPECT_TRUE(sd.waitFor("suppressed discover to same domain", 10000)) << sd.output();
    EXPECT_EQ(sd.output().find("Sending Discover"), std::string::npos);

    Pair srv;
    srv.cert = serverCert();
    makeAgent(
        "DISCOVER=" + std::string(e2e::kDomain) + ",127.0.0.1," + s->dirPort + "\nDISCOVER_NAME=refuse-me\n",
        false);
    e2e::writeFile(a->install + "/qibrane.properties", "ident_rate: 9000\n");
    trustServer(srv.cert);
    Daemon ad(*a);
    ASSERT_TRUE(ad.start());
    ASSERT_TRUE(ad.waitReady(90000)) << ad.output();
    const std::string sending = "Sending Discover for domain, ";
    bool four = waitFor([&] { return lineTime(ad.output(), sending, 3) >= 0; }, 60000);
    ASSERT_TRUE(four) << ad.output();
    // From each refusal to the next attempt: 2 s, 2 s, then the rate (the next pass is due once the
    // rate less 2 s has passed since the last attempt).
    std::string out = ad.output();
    const std::string refused = "Domain: discovery failed";
    long long sent[4], failed[3];
    for (int i = 0; i < 4; i++) sent[i] = lineTime(out, sending, i);
    for (int i = 0; i < 3; i++) failed[i] = lineTime(out, refused, i);
    for (int i = 0; i < 2; i++) {
        EXPECT_GE(sent[i + 1] - failed[i], 1900) << i << out;
        EXPECT_LT(sent[i + 1] - failed[i], 4000) << i << out;
    }
    EXPECT_GE(sent[3] - failed[2], 6000) << out;
    EXPECT_NE(sd.output().find("asset = refuse-me"), std::string::npos);
}

}  // namespace

namespace {

// "makeLoginKey" on a server's host object over a directory connection of the logged-in client: the
// security object, or NULL when the execute failed.
SecurityObject* loginKey(const std::string& port, X509* cert, EVP_PKEY* key, const Principal* p,
                         const char* user, const char* password) {
    RecordingListener rec;
    CriticalBlock cb;
    SecurityObject* out = nullptr;
    rec.onMessage = [&](Connection*, Message* m) {
        DirItems items;
        if (m->type == M_EXECUTE_REPLY && DirProtocol::read(m, DIR_CLIENT_SIDE, items) == 0 && items.result &&
            items.result->value) {
            Translatable* t = nullptr;
            if (items.result->value->takeObject(&t) && t && t->getObjectID() == OBJ_SECURITYOBJECT_ID) {
                cb.lock();
                out = static_cast<SecurityObject*>(t);
                cb.unlock();
            } else {
                delete t;
            }
        }
        return 0;
    };
    Connection* c = Connection::create("127.0.0.1", port.c_str(), cert, key, CT_DIRECTORY);
    c->_listener = &rec;
    c->connect();
    if (rec.waitEvent("complete", 15000)) {
        DirectoryObject host("Hhost", nullptr);
        Any* args[] = {new Any(""), new Any(user), new Any(password), nullptr};
        c->send(DirProtocol::execute(nullptr, 77, p, &host, "makeLoginKey", args));
        for (Any** a = args; *a; a++) delete *a;
        rec.waitEvent("receive", 20000);
    }
    Connection::destroy(c);
    cb.lock();
    SecurityObject* r = out;
    cb.unlock();
    return r;
}

// The directory name of a file of the agent: one "name" per piece of the path below its file system.
std::string fileOf(const std::string& agent, const std::string& path) {
    std::string out = "//host:id=\"" + agent + "\"/filesystem:";
    size_t at = 0;
    while (at < path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        if (slash > at) out += "/file:name=\"" + path.substr(at, slash - at) + "\"";
        at = slash + 1;
    }
    return out;
}

// Reads the stream to its end: -1 once it all arrived, -2 on a failure.
int readAll(Input* in, std::string& out) {
    unsigned char buf[8192];
    for (;;) {
        int n = in->read(buf, (int)sizeof buf);
        if (n < 0) return n;
        out.append((const char*)buf, (size_t)n);
    }
}

// An agent discovers S, keeps a call-home connection, loses it when S dies and calls again once S is
// back.
TEST_F(Trust, DiscoveryKeepsACallHomeConnection) {
    startServer();
    s->writePrimaryConf("AUTHLOGIN=U-local\n");
    e2e::writeFile(s->install + "/qibrane.properties", "log_serv: DEBUG\n");
    s->writeStartFile("server", "module-name: testsrv\ncall-home: on\n");
    Daemon sd(*s);
    // The client's password checks on S (its login, the login key) run a helper S kills as hung after
    // 15 s: stretched for this machine as the client's login wait is, so that a loaded machine's slow
    // check is not answered as one that could not be made.
    sd.env.push_back("QIB_CRED_HUNG_MS=" + std::to_string(testwait::ms(15000)));
    ASSERT_TRUE(sd.start());
    ASSERT_TRUE(sd.waitReady(90000)) << sd.output();
    Pair srv;
    srv.cert = serverCert();
    const std::string d = e2e::kDomain;
    makeAgent("DISCOVER=" + d + ",127.0.0.1," + s->dirPort + "\n", false);
    // The call-home link counts as lost after 6 s without a word, stretched for this machine: a daemon
    // starved that long on a loaded machine is not what this test looks at.
    e2e::writeFile(a->install + "/qibrane.properties",
                   "ident_rate: 3000\nmasq_timeout: " + std::to_string(testwait::ms(6000)) +
                       "\nmasq_hb_rate: 1000\nwatch_domains: " + d + "\nwatch_command: /bin/true\n");
    trustServer(srv.cert);
    Daemon ad(*a);
    ASSERT_TRUE(ad.start());
    ASSERT_TRUE(ad.waitReady(90000)) << ad.output();
    std::string id = agentId(ad);
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(ad.waitFor(
        "Sending Discover for domain, " + d + " (host = 127.0.0.1, port = " + s->dirPort + ")", 15000))
        << ad.output();
    EXPECT_TRUE(sd.waitFor("agentId = " + id, 15000)) << sd.output();
    EXPECT_TRUE(ad.waitFor("Connecting to 127.0.0.1:" + s->dirPort + "...", 15000)) << ad.output();
    EXPECT_TRUE(sd.waitFor("New connection calling home, agentid = " + id, 15000)) << sd.output();
    ASSERT_TRUE(ad.waitFor("DirServ: Connected to qibrane server", 15000)) << ad.output();
    // The availability watcher learns of the call-home connection of the watched domain.
    EXPECT_NE(ad.output().find("Availability: will watch domain " + d), std::string::npos) << ad.output();
    EXPECT_TRUE(ad.waitFor("Availability: domain " + d + ", server connected", 5000)) << ad.output();
    // The agent's side settles (timings exchanged) before the server goes.
    usleep(1500000);
    std::string sout = sd.output();
    EXPECT_NE(sout.find("NetClientSPI: attach from agent id = " + id), std::string::npos) << sout;
    // The stand-in server opens its provider for the agent on a thread of its own after answering the
    // identification, so a first call home may come before it and be refused; once connected, the
    // link is kept.
    std::string aout = ad.output();
    size_t connected = aout.find("DirServ: Connected to qibrane server");
    EXPECT_EQ(aout.find("Unable to connect to qibrane server", connected), std::string::npos) << aout;

    // A client logged in to S reads the agent's host object over the call-home connection.
    if (geteuid() == 0 && getpwnam("qibt_u1")) {
        startComsThread();
        Directory::init();
        NetClientSPI::install();
        int err = 0;
        Directory* dir = Directory::authenticate(d.c_str(), "127.0.0.1", s->dirPort.c_str(), "qibt_u1",
                                                 "qibt-pass-1", nullptr, &err);
        ASSERT_NE(dir, nullptr) << err << sd.output();
        std::string text = "//host:id=\"" + id + "\"";
        DirName* name = DirName::createFromString(text.c_str(), nullptr);
        // A provider the server opened may have been dropped as idle meanwhile (the login takes longer
        // than its idle time on a loaded machine): the server's sweep passes it over until the next
        // sweep frees it, when the agent's next call home brings it back. Each try meanwhile fails at
        // once.
        Attributes* attrs = nullptr;
        for (long long end = qib_monotonic_ms() + NetClientSPI::kIdleSweepMs + testwait::ms(12000);
             !attrs && qib_monotonic_ms() < end;) {
            attrs = dir->getAttributes(name, &err);
            if (!attrs) usleep(2000000);
        }
        EXPECT_EQ(err, 0) << sd.output() << ad.output();
        const char* got = attrs ? attrs->getStringAttribute("agentId") : nullptr;
        EXPECT_EQ(std::string(got ? got : ""), id);
        delete attrs;
        delete name;

        // ... and files of the agent, pulled piece by piece over the same connection as the client's
        // own login.
        // The reader's waits for the next piece, stretched for this machine: each piece goes through
        // both daemons.
        struct Waits {
            int size = Input::_sizeWaitMs, data = Input::_dataWaitMs;
            Waits() {
                Input::_sizeWaitMs = testwait::ms(size);
                Input::_dataWaitMs = testwait::ms(data);
            }
            ~Waits() {
                Input::_sizeWaitMs = size;
                Input::_dataWaitMs = data;
            }
        } waits;
        std::string body(40000, 'x');
        for (size_t i = 0; i < body.size(); i++) body[i] = (char)('a' + i % 29);
        std::string shared = a->root + "/shared.txt", hidden = a->root + "/hidden.txt";
        e2e::writeFile(shared, body, 0644);
        e2e::writeFile(hidden, "root only", 0600);
        struct Case {
            const char* what;
            std::string path;
            int openErr;   // of openForRead
            int readCode;  // errorCode after the last read, 0 when the whole file arrived
        };
        Case cases[] = {
            {"a file the login may read", shared, 0, 0},
            {"a file that does not exist", a->root + "/missing.txt", 0, 15},
            {"a file of root alone", hidden, 0, 15},
            {"a name that climbs out of its directory", a->root + "/../" + a->root + "/shared.txt", 15, 0},
            {"a name that is no single file name", a->root + "/./shared.txt", 15, 0},
        };
        for (const Case& c : cases) {
            std::string fileName = fileOf(id, c.path);
            DirName* n = DirName::createFromString(fileName.c_str(), &err);
            ASSERT_NE(n, nullptr) << fileName;
            int openErr = -1;
            Input* in = dir->openForRead(n, nullptr, &openErr);
            delete n;
            EXPECT_EQ(openErr, c.openErr) << c.what;
            if (!in) {
                EXPECT_NE(c.openErr, 0) << c.what;
                continue;
            }
            std::string read;
            int last = readAll(in, read);
            if (c.readCode == 0) {
                EXPECT_EQ(last, -1) << c.what << ": " << (in->errorText ? in->errorText : "") << sd.output()
                                    << "\n=====A\n"
                                    << ad.output();
                EXPECT_TRUE(read == body) << c.what << ": " << read.size() << " bytes";
            } else {
                EXPECT_EQ(last, -2) << c.what;
                EXPECT_EQ(in->errorCode, c.readCode) << c.what;
                EXPECT_TRUE(read.empty()) << c.what;
            }
            delete in;
        }

        // A login key made by S's host logs in as login type 4.
        std::unique_ptr<Principal> me(Principal::createFromCertificate(dir->cert));
        ASSERT_NE(me, nullptr);
        SecurityObject* key = loginKey(s->dirPort, dir->cert, dir->key, me.get(), "qibt_u1", "qibt-pass-1");
        ASSERT_NE(key, nullptr) << sd.output();
        int lerr = 0;
        Directory* keyed = Directory::authenticate(d.c_str(), "127.0.0.1", s->dirPort.c_str(), "qibt_u1", key,
                                                   nullptr, &lerr);
        EXPECT_NE(keyed, nullptr) << lerr << sd.output();
        if (keyed) Directory::dispose(keyed);
        delete key;
        EXPECT_EQ(loginKey(s->dirPort, dir->cert, dir->key, me.get(), "qibt_u1", "wrong"), nullptr);
        Directory::dispose(dir);
    }
    sd.stop(SIGKILL);
    EXPECT_TRUE(ad.waitFor("Connection to server lost", 20000)) << ad.output();
    EXPECT_TRUE(ad.waitFor("Notify host disconnected: 127.0.0.1", 5000)) << ad.output();
    EXPECT_TRUE(ad.waitFor("Availability: domain " + d + ", server disconnected", 5000)) << ad.output();
    Daemon again(*s);
    ASSERT_TRUE(again.start());
    ASSERT_TRUE(again.waitReady(90000)) << again.output();
    EXPECT_TRUE(again.waitFor("New connection calling home, agentid = " + id, 30000))
        << again.output() << ad.output();
}

// A's file-transfer children ask it about certificates that no trusted domain certificate signed, and it
// asks the domain server. A peer with a self-signed certificate that connects while another peer's
// check is pending gets no share of that check's answer.
TEST_F(Trust, ACertificateCheckAnswerSettlesOnlyItsOwnConnection) {
    startComsThread();
    Directory::init();
    makeAgent("", false);
    const char* domain = "forward.example";
    Pair srv;
    makePair(srv, "ServerCert", domain);
    writePem(a->install + "/security/servers/" + domain + ".pem", srv.cert);
    Daemon ad(*a);
    ASSERT_TRUE(ad.start());
    ASSERT_TRUE(ad.waitReady(90000)) << ad.output();

    // The domain server: it takes A's alerts, and so its certificate checks, and answers them by hand.
    e2e::DirConnection server(a->dirPort, srv.cert, srv.key);
    ASSERT_TRUE(server.waitUp());
    server.send(DirProtocol::initiateServerSync(nullptr, domain, nullptr));
    auto nextCheck = [&](long long& id) {
        long long end = qib_monotonic_ms() + testwait::ms(30000);
        while (qib_monotonic_ms() < end) {
            std::unique_ptr<Message> m(server.next(1000));
            if (!m || m->type != M_VERIFY_CERT) continue;
            DirItems it;
            if (DirProtocol::read(m.get(), DIR_CLIENT_SIDE, it) != 0) return false;
            id = it.requestId;
            return true;
        }
        return false;
    };

    // Each peer presents a principal of the domain for a file; only the cert check tells them apart.
    Pair real, forged;
    makePair(real, "AgentCert", "real-agent", "real-agent-id");
    makePair(forged, "AgentCert", "forged-agent", "forged-agent-id");
    Principal p("0`root,`root@unix", domain, "", 0);
    std::string path = std::string(domain) + ":/host:/file:name=\"etc\"/file:name=\"hostname\"";
    auto fetch = [&](Pair* peer, int* code) {
        Input in(-1, nullptr, nullptr);
        FileCopy* fc =
            FileCopy::create("127.0.0.1", a->ftPort.c_str(), path.c_str(), &p, peer->cert, peer->key, &in);
        if (!fc) {
            *code = -100;
            return;
        }
        in.setFileCopy(fc);
        fc->start();
        std::string got;
        *code = readAll(&in, got);
    };
    const std::string refused = "Unable to authenticate principal for file copy operation";
    const std::string accepted = "Unable to find native identity";
    int realCode = 0, forgedCode = 0;
    std::thread first(fetch, &real, &realCode);
    long long realId = 0, forgedId = 0;
    bool asked = nextCheck(realId);
    std::thread second(fetch, &forged, &forgedCode);
    asked = nextCheck(forgedId) && asked;
    if (asked) server.send(DirProtocol::verifyCertReply(realId, 1));
    first.join();
    EXPECT_TRUE(ad.waitForLog(accepted, 10000)) << a->logs();
    // The forged peer waits for its own answer.
    usleep(1000000);
    if (asked) server.send(DirProtocol::verifyCertReply(forgedId, 0));
    second.join();
    ASSERT_TRUE(asked) << ad.output();
    EXPECT_NE(realId, forgedId);
    EXPECT_TRUE(ad.waitForLog(refused, 10000)) << a->logs();
    std::string out = a->logs();
    size_t grants = 0;
    for (size_t at = out.find(accepted); at != std::string::npos; at = out.find(accepted, at + 1)) grants++;
    EXPECT_EQ(grants, 1u) << out;
}

}  // namespace
