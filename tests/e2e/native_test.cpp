// Native modules on a real primary qibraned: the calls of each native identity run in a helper
// process that holds that identity, helpers are shared, reused and ended when idle, and a helper that
// dies, cannot take the identity or cannot start fails its call at once. The client is a raw
// directory connection holding a login of qibt_u1; it acts for other identities with principals
// signed by the domain key. Cases skip without root or the qibt_ test users.
#include <grp.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "directory/attributes.h"
#include "directory/dir.h"
#include "directory/dirname.h"
#include "directory/dirobject.h"
#include "directory/dirprotocol.h"
#include "directory/enumeration.h"
#include "directory/future.h"
#include "directory/netclientspi.h"
#include "directory/principal.h"
#include "runtime/coms.h"
#include "runtime/message.h"
#include "runtime/tests/coms_support.h"
#include "tests/e2e/dirconn.h"
#include "tests/e2e/harness.h"
#include "tests/support/waits.h"
#include "zem/any.h"

namespace {

using e2e::Daemon;
using e2e::DirConnection;
using e2e::Tree;

const char* const kUser1 = "qibt_u1";
const char* const kUser2 = "qibt_u2";
const char* const kPassword1 = "qibt-pass-1";

bool haveUsers() { return geteuid() == 0 && getpwnam(kUser1) && getpwnam(kUser2); }

std::string base64(const unsigned char* data, size_t len) {
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new(BIO_s_mem());
    BIO_push(b64, mem);
    BIO_write(b64, data, (int)len);
    (void)BIO_flush(b64);
    char* p = nullptr;
    long n = BIO_get_mem_data(mem, &p);
    std::string out(p, (size_t)n);
    BIO_free_all(b64);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// "uid=.. gid=.. groups=a,b key=no cert=yes pid=.." as a map.
std::map<std::string, std::string> parseIdentity(const std::string& text) {
    std::map<std::string, std::string> m;
    std::istringstream in(text);
    std::string item;
    while (in >> item) {
        size_t eq = item.find('=');
        if (eq != std::string::npos) m[item.substr(0, eq)] = item.substr(eq + 1);
    }
    return m;
}

std::vector<gid_t> groupsOf(const char* user) {
    struct passwd* pw = getpwnam(user);
    std::vector<gid_t> g(256);
    int n = 256;
    if (!pw || getgrouplist(user, pw->pw_gid, g.data(), &n) < 0) return {};
    g.resize((size_t)n);
    std::sort(g.begin(), g.end());
    return g;
}

std::vector<gid_t> parseGroups(const std::string& text) {
    std::vector<gid_t> g;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty()) g.push_back((gid_t)atoi(item.c_str()));
    std::sort(g.begin(), g.end());
    g.erase(std::unique(g.begin(), g.end()), g.end());
    return g;
}

std::vector<std::string> cmdlineOf(int pid) {
    std::string raw = e2e::readFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    std::string cur;
    for (char c : raw) {
        if (c == 0) {
            args.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return args;
}

// Where the open descriptors of pid lead.
std::vector<std::string> descriptorsOf(int pid) {
    std::vector<std::string> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (int fd = 0; fd < 1024; fd++) {
        char buf[4096];
        ssize_t n = readlink((dir + "/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
        if (n > 0) out.push_back(std::string(buf, (size_t)n));
    }
    return out;
}

// Gone or a zombie: the process no longer runs.
bool processGone(int pid) {
    std::string stat = e2e::readFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool waitUntil(const std::function<bool()>& f, int ms) {
    for (long long end = qib_monotonic_ms() + testwait::ms(ms); qib_monotonic_ms() < end; usleep(50000))
        if (f()) return true;
    return f();
}

// The outcome of one call: the reply type, the error code of an error reply, the text of an
// execute's value.
struct Outcome {
    int type = -1;
    int code = 0;
    std::string text;
    long long ms = 0;
};

class NativeE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveUsers())
            GTEST_SKIP() << "needs root and the qibt_u1 and qibt_u2 test users (scripts/test-users.sh)";
        startComsThread();
        Directory::init();
        NetClientSPI::install();
    }
    void TearDown() override {
        _rc.reset();
        if (_dir) Directory::dispose(_dir);
        _dir = nullptr;
        _daemon.reset();
    }

    // A primary server with testsrv (logins) and testnative federated under nativeTest and
    // nativeAlt; factor scales its timers (the 30 s wait, the 60 s idle time, the clean-up timer).
    bool start(
        const std::string& factor, const std::string& extraConf = "",
        const std::string& nativeStart = "native-module-name: testnative\nclasses: nativeTest,nativeAlt\n") {
        t.writePrimaryConf("AUTHLOGIN=U-local\n" + extraConf);
        t.addModule("testsrv", "testsrv", "module-name: testsrv\n");
        t.addModule("testnative", "native", nativeStart);
        startFile = t.install + "/startup/native";
        _daemon.reset(new Daemon(t));
        _daemon->env.push_back("QIB_TIME_FACTOR=" + factor);
        if (!_daemon->start() || !_daemon->waitReady(120000)) {
            ADD_FAILURE() << "daemon did not start:\n" << _daemon->output();
            return false;
        }
        int err = 0;
        _dir = Directory::authenticate(e2e::kDomain, "127.0.0.1", t.dirPort.c_str(), kUser1, kPassword1,
                                       nullptr, &err);
        if (!_dir) {
            ADD_FAILURE() << "login failed: " << err << "\n" << _daemon->output();
            return false;
        }
        _rc = connect();
        return _rc != nullptr;
    }

    std::unique_ptr<DirConnection> connect() {
        std::unique_ptr<DirConnection> rc(new DirConnection(t.dirPort, _dir->cert, _dir->key));
        if (!rc->waitUp()) return nullptr;
        return rc;
    }

    // A principal of user (qibrane and native identity) under service, signed with the domain key.
    std::unique_ptr<Principal> principalFor(const std::string& user, const std::string& service) {
        std::string name = "1`" + user + "@" + e2e::kDomain + "/u`" + user + "@qib/u";
        if (!service.empty()) name += "`" + user + "@" + service + "/u,";
        std::string keyPath = t.install + "/security/" + e2e::kDomain + "-priv-key.pem";
        FILE* f = fopen(keyPath.c_str(), "r");
        EVP_PKEY* key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
        if (f) fclose(f);
        EXPECT_NE(key, nullptr) << keyPath;
        std::string sig;
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        size_t len = 0;
        if (key && EVP_DigestSignInit(md, nullptr, EVP_sha1(), nullptr, key) == 1 &&
            EVP_DigestSign(md, nullptr, &len, (const unsigned char*)name.data(), name.size()) == 1) {
            std::vector<unsigned char> s(len);
            if (EVP_DigestSign(md, s.data(), &len, (const unsigned char*)name.data(), name.size()) == 1)
                sig = base64(s.data(), len);
        }
        EVP_MD_CTX_free(md);
        EVP_PKEY_free(key);
        return std::unique_ptr<Principal>(new Principal(name.c_str(), e2e::kDomain, sig.c_str(), 1));
    }

    // Resolves nativeTest[name=me] under the host: the object the native provider answers for.
    std::unique_ptr<DirectoryObject> resolveNative(DirConnection& rc, const Principal* p,
                                                   const char* cls = "nativeTest", Outcome* out = nullptr) {
        DirectoryObject host("Hhost", nullptr);
        DirNameEntry e(cls, "name", "me");
        long long id = ++_id;
        rc.send(DirProtocol::resolve(nullptr, id, p, &host, &e));
        Message* m = rc.next(60000);
        if (!m) return nullptr;
        DirItems it;
        DirProtocol::read(m, DIR_CLIENT_SIDE, it);
        if (out) {
            out->type = m->type;
            out->code = it.code;
        }
        delete m;
        if (it.type != M_RESOLVE_REPLY || !it.object) return nullptr;
        std::unique_ptr<DirectoryObject> o(it.object);
        it.object = nullptr;
        return o;
    }

    Outcome execute(DirConnection& rc, const Principal* p, DirectoryObject* target, const char* op,
                    Any* arg = nullptr, int waitMs = 60000) {
        Any* args[] = {arg, nullptr};
        long long id = ++_id;
        long long t0 = qib_monotonic_ms();
        rc.send(DirProtocol::execute(nullptr, id, p, target, op, arg ? args : nullptr));
        Outcome o;
        Message* m = rc.next(waitMs);
        o.ms = qib_monotonic_ms() - t0;
        if (!m) return o;
        DirItems it;
        DirProtocol::read(m, DIR_CLIENT_SIDE, it);
        o.type = m->type;
        o.code = it.code;
        if (it.result) {
            o.code = it.result->errorCode;
            if (it.result->value && it.result->value->getText()) o.text = it.result->value->getText();
        }
        delete m;
        return o;
    }

    // whoami until it answers (a helper started on a loaded machine may miss the scaled wait once;
    // it serves the next call).
    std::map<std::string, std::string> whoamiPatiently(DirConnection& rc, const Principal* p) {
        std::map<std::string, std::string> id;
        for (int i = 0; i < 3 && id.empty(); i++) id = whoami(rc, p);
        return id;
    }

    // whoami through a fresh resolve: the helper's identity, empty when the call failed.
    std::map<std::string, std::string> whoami(DirConnection& rc, const Principal* p) {
        std::unique_ptr<DirectoryObject> o = resolveNative(rc, p);
        if (!o) return {};
        Outcome r = execute(rc, p, o.get(), "whoami");
        if (r.type != M_EXECUTE_REPLY) return {};
        return parseIdentity(r.text);
    }

    std::string keyOf(const std::string& user, const std::string& service) {
        return startFile + "-" + user + "@" + service;
    }

    Tree t;
    std::string startFile;
    std::unique_ptr<Daemon> _daemon;
    Directory* _dir = nullptr;
    std::unique_ptr<DirConnection> _rc;
    std::atomic<long long> _id{5000};
};

TEST_F(NativeE2E, EachNativeIdentityGetsItsOwnHelperAsThatUser) {
    // The configuration's classes override the start file's.
    ASSERT_TRUE(start("1", "classes=nativeTest,nativeAlt\n",
                      "native-module-name: testnative\nclasses: overridden\n"));
    std::unique_ptr<Principal> u1 = principalFor(kUser1, "U-local");

    // Search: one entry reporting the helper's identity.
    DirectoryObject host("Hhost", nullptr);
    DirNameEntry pattern("nativeTest");
    _rc->send(DirProtocol::search(M_SEARCH, nullptr, ++_id, u1.get(), &host, &pattern, nullptr));
    Message* m = _rc->next(60000);
    ASSERT_NE(m, nullptr);
    DirItems found;
    DirProtocol::read(m, DIR_CLIENT_SIDE, found);
    delete m;
    ASSERT_EQ(found.type, M_SEARCH_REPLY) << "code " << found.code << "\n" << t.logs();
    ASSERT_TRUE(found.results && found.results->next());
    const char* text = found.results->getAttributes()->getStringAttribute("identity");
    ASSERT_NE(text, nullptr);
    auto id1 = parseIdentity(text);

    struct passwd* pw1 = getpwnam(kUser1);
    EXPECT_EQ(id1["uid"], std::to_string(pw1->pw_uid));
    EXPECT_EQ(id1["gid"], std::to_string(pw1->pw_gid));
    EXPECT_EQ(parseGroups(id1["groups"]), groupsOf(kUser1));
    EXPECT_EQ(id1["key"], "no") << "the agent key never reaches a helper";
    EXPECT_EQ(id1["cert"], "yes");
    int pid1 = atoi(id1["pid"].c_str());
    ASSERT_GT(pid1, 0);

    std::vector<std::string> args = cmdlineOf(pid1);
    ASSERT_GE(args.size(), 4u);
    EXPECT_EQ(args[0], "qibrane-proxy");
    EXPECT_EQ(args[args.size() - 3], "-proxy");
    EXPECT_EQ(args[args.size() - 2], startFile);
    int r = -1, w = -1;
    char extra = 0;
    EXPECT_EQ(sscanf(args.back().c_str(), "%d/%d%c", &r, &w, &extra), 2) << args.back();
    EXPECT_TRUE(_daemon->waitForLog("loading proxy module: testnative", 10000)) << t.logs();
    // Of the daemon's descriptors the helper holds only its pipe ends and the day log it logs
    // through; none of the daemon's sockets.
    std::vector<std::string> links = descriptorsOf(pid1);
    int dayLogs = 0;
    for (const std::string& l : links) {
        EXPECT_EQ(l.find("socket:"), std::string::npos) << l;
        if (l.find(t.install + "/logs/qibrane_") == 0) dayLogs++;
    }
    EXPECT_EQ(dayLogs, 1);

    // Execute through the object the helper resolved: the same helper again.
    EXPECT_EQ(whoami(*_rc, u1.get())["pid"], std::to_string(pid1));
    // Another principal of the same identity shares it too.
    std::unique_ptr<Principal> u1again = principalFor(kUser1, "U-local");
    EXPECT_EQ(whoami(*_rc, u1again.get())["pid"], std::to_string(pid1));

    // Another user and another service of the same user each get their own.
    std::unique_ptr<Principal> u2 = principalFor(kUser2, "U-local");
    auto id2 = whoami(*_rc, u2.get());
    EXPECT_EQ(id2["uid"], std::to_string(getpwnam(kUser2)->pw_uid));
    EXPECT_NE(id2["pid"], id1["pid"]);
    std::unique_ptr<Principal> u1admins = principalFor(kUser1, "G-admins");
    auto id3 = whoami(*_rc, u1admins.get());
    EXPECT_EQ(id3["uid"], id1["uid"]);
    EXPECT_NE(id3["pid"], id1["pid"]);
    EXPECT_NE(id3["pid"], id2["pid"]);

    // First calls of one identity made at the same time share one helper.
    std::unique_ptr<Principal> u2admins = principalFor(kUser2, "G-admins");
    std::vector<std::unique_ptr<DirConnection>> conns;
    for (int i = 0; i < 3; i++) {
        conns.push_back(connect());
        ASSERT_NE(conns.back(), nullptr);
    }
    std::vector<std::string> pids(conns.size());
    std::vector<std::thread> callers;
    for (size_t i = 0; i < conns.size(); i++)
        callers.emplace_back([&, i] { pids[i] = whoami(*conns[i], u2admins.get())["pid"]; });
    for (std::thread& c : callers) c.join();
    EXPECT_FALSE(pids[0].empty());
    EXPECT_EQ(pids[1], pids[0]);
    EXPECT_EQ(pids[2], pids[0]);
    EXPECT_NE(pids[0], id2["pid"]);

    // The overridden class serves nothing.
    Outcome none;
    EXPECT_EQ(resolveNative(*_rc, u1.get(), "overridden", &none), nullptr);
    EXPECT_EQ(none.type, M_ERROR_REPLY);
    EXPECT_EQ(none.code, 9);

    // Events a helper sends reach the daemon's domain contexts.
    std::unique_ptr<DirectoryObject> o = resolveNative(*_rc, u1.get());
    ASSERT_NE(o, nullptr);
    Any domain("native.elsewhere");
    Outcome sent = execute(*_rc, u1.get(), o.get(), "event", &domain);
    EXPECT_EQ(sent.text, "sent");
    EXPECT_TRUE(_daemon->waitForLog("no domain context to dispatch event (domain = native.elsewhere)", 10000))
        << t.logs();

    // No native identity: 20.
    std::unique_ptr<Principal> bare = principalFor(kUser1, "");
    Outcome refused = execute(*_rc, bare.get(), o.get(), "whoami");
    EXPECT_NE(refused.type, M_EXECUTE_REPLY);
    EXPECT_EQ(refused.code, 20);
}

TEST_F(NativeE2E, IdleHelpersEndWhileBusyOnesStay) {
    // Reply wait 7.5 s, idle time 15 s, clean-up every 22.5 s.
    ASSERT_TRUE(start("0.25"));
    std::unique_ptr<Principal> u1 = principalFor(kUser1, "U-local");
    std::unique_ptr<Principal> u2 = principalFor(kUser2, "U-local");
    int pid1 = atoi(whoamiPatiently(*_rc, u1.get())["pid"].c_str());
    ASSERT_GT(pid1, 0) << t.logs();

    // qibt_u2's helper is used all along on a connection of its own.
    std::unique_ptr<DirConnection> busyRc = connect();
    ASSERT_NE(busyRc, nullptr);
    std::string pid2 = whoamiPatiently(*busyRc, u2.get())["pid"];
    ASSERT_FALSE(pid2.empty());
    std::unique_ptr<DirectoryObject> o2 = resolveNative(*busyRc, u2.get());
    ASSERT_NE(o2, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> changed{0};
    std::thread busy([&] {
        while (!stop) {
            std::string now = parseIdentity(execute(*busyRc, u2.get(), o2.get(), "whoami").text)["pid"];
            if (!now.empty() && now != pid2) changed++;
            usleep(500000);
        }
    });

    std::string k1 = keyOf(kUser1, "U-local");
    std::string marked =
        "NativeSPI::cleanup: " + k1 + " (" + std::to_string(pid1) + ") marked for deletion (locks = 0)";
    std::string deleted = "NativeSPI::cleanup: " + k1 + " (" + std::to_string(pid1) +
                          ") marked for close and unsued.  deleting";
    bool wasMarked = _daemon->waitForLog(marked, 70000);
    bool wasDeleted = wasMarked && _daemon->waitForLog(deleted, 70000);
    bool gone = wasDeleted && waitUntil([&] { return processGone(pid1); }, 10000);
    stop = true;
    busy.join();
    EXPECT_TRUE(wasMarked) << t.logs();
    EXPECT_TRUE(wasDeleted) << t.logs();
    EXPECT_TRUE(gone);
    EXPECT_EQ(changed.load(), 0) << "the busy helper was replaced";
    EXPECT_EQ(t.logs().find("NativeSPI::cleanup: " + keyOf(kUser2, "U-local") + " (" + pid2 + ") marked"),
              std::string::npos);
    EXPECT_TRUE(processGone(pid1));
    EXPECT_FALSE(processGone(atoi(pid2.c_str())));

    // The next call of the ended identity starts a new helper.
    std::string again = whoamiPatiently(*_rc, u1.get())["pid"];
    EXPECT_FALSE(again.empty());
    EXPECT_NE(again, std::to_string(pid1));
}

TEST_F(NativeE2E, HelperExitingMidCallFailsItAtOnceAndTheNextCallGetsANewOne) {
    ASSERT_TRUE(start("1"));
    std::unique_ptr<Principal> u1 = principalFor(kUser1, "U-local");
    std::unique_ptr<DirectoryObject> o = resolveNative(*_rc, u1.get());
    ASSERT_NE(o, nullptr) << t.logs();
    std::string pid1 = parseIdentity(execute(*_rc, u1.get(), o.get(), "whoami").text)["pid"];
    ASSERT_FALSE(pid1.empty());
    Outcome r = execute(*_rc, u1.get(), o.get(), "exit");
    EXPECT_NE(r.type, M_EXECUTE_REPLY);
    EXPECT_EQ(r.code, 14);
    EXPECT_LT(r.ms, 10000) << "the wait for a dead helper is not the 30 s time-out";
    EXPECT_TRUE(_daemon->waitForLog("(" + pid1 + ") ended with exit code 7", 5000)) << t.logs();
    std::string pid2 = parseIdentity(execute(*_rc, u1.get(), o.get(), "whoami").text)["pid"];
    EXPECT_FALSE(pid2.empty()) << t.logs();
    EXPECT_NE(pid2, pid1);
}

TEST_F(NativeE2E, HelperThatCannotTakeTheIdentityFailsTheCallAtOnce) {
    // Without the capabilities to change user and groups every helper ends before its exec.
    std::string real = t.install + "/bin/qibraned.real";
    ASSERT_EQ(rename((t.install + "/bin/qibraned").c_str(), real.c_str()), 0);
    e2e::writeFile(t.install + "/bin/qibraned",
                   "#!/bin/sh\nexec /usr/bin/setpriv --bounding-set=-setuid,-setgid '" + real + "' \"$@\"\n",
                   0755);
    ASSERT_TRUE(start("1"));
    std::unique_ptr<Principal> u1 = principalFor(kUser1, "U-local");
    DirectoryObject host("Hhost", nullptr);
    for (int i = 0; i < 2; i++) {
        Outcome r;
        long long t0 = qib_monotonic_ms();
        EXPECT_EQ(resolveNative(*_rc, u1.get(), "nativeTest", &r), nullptr);
        EXPECT_EQ(r.type, M_ERROR_REPLY);
        EXPECT_EQ(r.code, 14);
        EXPECT_LT(qib_monotonic_ms() - t0, 10000);
    }
    EXPECT_EQ(t.logs().find("loading proxy module"), std::string::npos);
    EXPECT_TRUE(_daemon->waitForLog(keyOf(kUser1, "U-local"), 5000));
    EXPECT_TRUE(_daemon->waitForLog("ended with exit code 11", 5000)) << t.logs();
}

TEST_F(NativeE2E, HelperThatCannotStartTheDaemonFailsTheCallAtOnce) {
    ASSERT_TRUE(start("1"));
    // The daemon keeps running; its executable can no longer be started.
    std::string exe = t.install + "/bin/qibraned";
    ASSERT_EQ(unlink(exe.c_str()), 0);
    e2e::writeFile(exe, "not runnable\n", 0644);
    std::unique_ptr<Principal> u1 = principalFor(kUser1, "U-local");
    Outcome r;
    long long t0 = qib_monotonic_ms();
    EXPECT_EQ(resolveNative(*_rc, u1.get(), "nativeTest", &r), nullptr);
    EXPECT_EQ(r.type, M_ERROR_REPLY);
    EXPECT_EQ(r.code, 14);
    EXPECT_LT(qib_monotonic_ms() - t0, 10000);
    EXPECT_TRUE(_daemon->waitForLog("ended with exit code 18", 5000)) << t.logs();
}

// The "Name:" line of /proc/<pid>/status, its values joined by single spaces.
std::string statusOf(int pid, const std::string& name) {
    std::istringstream in(e2e::readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, name.size() + 1, name + ":") != 0) continue;
        std::istringstream values(line.substr(name.size() + 1));
        std::string out;
        for (std::string v; values >> v;) out += (out.empty() ? "" : " ") + v;
        return out;
    }
    return "";
}

TEST_F(NativeE2E, WithALockUserTheHelperRunsAsTheLockUser) {
    // The login comes from a daemon of the same domain run as root; the second one, locked to qibt_u2,
    // accepts it. It is started as qibt_u2 itself, or in the foreground by root.
    ASSERT_TRUE(start("1"));
    for (bool byRoot : {false, true}) {
        SCOPED_TRACE(byRoot ? "started by root" : "started as the lock user");
        Tree locked;
        ASSERT_TRUE(locked.runAs(kUser2));
        if (byRoot) locked.startedByRoot();
        locked.writePrimaryConf("AUTHLOGIN=U-local\n");
        locked.addModule("testsrv", "testsrv", "module-name: testsrv\n");
        locked.addModule("testnative", "native", "native-module-name: testnative\nclasses: nativeTest\n");
        Daemon d(locked);
        ASSERT_TRUE(d.start() && d.waitReady(120000)) << d.output();
        DirConnection rc(locked.dirPort, _dir->cert, _dir->key);
        ASSERT_TRUE(rc.waitUp());

        std::unique_ptr<Principal> u2 = principalFor(kUser2, "U-local");
        auto id = whoami(rc, u2.get());
        struct passwd* pw = getpwnam(kUser2);
        std::string uid = std::to_string(pw->pw_uid), gid = std::to_string(pw->pw_gid);
        EXPECT_EQ(id["uid"], uid) << locked.logs();
        EXPECT_EQ(id["gid"], gid);
        // Root gave the daemon the lock user's groups; a lock user's own start keeps the caller's.
        if (byRoot) {
            EXPECT_EQ(parseGroups(id["groups"]), groupsOf(kUser2));
        }
        EXPECT_EQ(id["key"], "no");
        // Real, effective, saved and file-system ids alike.
        int helper = atoi(id["pid"].c_str());
        ASSERT_GT(helper, 0);
        EXPECT_EQ(statusOf(helper, "Uid"), uid + " " + uid + " " + uid + " " + uid);
        EXPECT_EQ(statusOf(helper, "Gid"), gid + " " + gid + " " + gid + " " + gid);
        // Another native user cannot act on a daemon locked to qibt_u2.
        std::unique_ptr<Principal> u1 = principalFor(kUser1, "U-local");
        Outcome r;
        EXPECT_EQ(resolveNative(rc, u1.get(), "nativeTest", &r), nullptr);
        EXPECT_EQ(r.code, 20);
    }
}

TEST_F(NativeE2E, StartFileErrorsAreLogged) {
    t.writeStartFile("noclasses", "native-module-name: testnative\n");
    t.writeStartFile("nothing", "fsmap: /x\n");
    t.writeStartFile("pathname", "native-module-name: ../testnative\nclasses: nativePath\n");
    ASSERT_TRUE(start("1"));
    std::string logs = t.logs();
    EXPECT_NE(logs.find("Error: no 'classes' property found in native module configuration"),
              std::string::npos);
    EXPECT_NE(
        logs.find("Error: no 'module-name' or 'java-module-name' found in " + t.install + "/startup/nothing"),
        std::string::npos);
    EXPECT_NE(logs.find("can't load module. invalid module name: ../testnative"), std::string::npos);
    // The valid native module next to them is federated all the same.
    std::unique_ptr<Principal> u1 = principalFor(kUser1, "U-local");
    EXPECT_FALSE(whoami(*_rc, u1.get()).empty()) << t.logs();
}

}  // namespace
