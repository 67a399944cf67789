// What one logged-in user's link may hold in a running root primary: remote file receivers,
// senders, listeners and places on the directory workers are bounded, only regular files are read or
// written, and a password the host could not check for lack of descriptors is neither refused nor
// counted. qibt_u1 attacks with raw directory requests under its login certificate; qibt_u2, the
// bystander, must still log in and have an execute answered within a few times what it took with no
// attacker a moment before (tests/support/waits.h).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "directory/dir.h"
#include "directory/dirname.h"
#include "directory/dirobject.h"
#include "directory/dirprotocol.h"
#include "directory/future.h"
#include "directory/login.h"
#include "directory/principal.h"
#include "runtime/coms.h"
#include "runtime/message.h"
#include "runtime/provenlinks.h"
#include "runtime/tests/coms_support.h"
#include "server/dirserv.h"
#include "server/loginlimit.h"
#include "tests/e2e/dirconn.h"
#include "tests/e2e/harness.h"
#include "tests/support/stacks.h"
#include "tests/e2e/login_suite.h"
#include "tests/support/waits.h"
#include "zem/any.h"

namespace {

using e2e::DirConnection;

const char* const kUser2 = "qibt_u2";
const char* const kPassword2 = "qibt-pass-2";

std::string proc(pid_t pid, const char* what) { return "/proc/" + std::to_string(pid) + "/" + what; }

// Open descriptor numbers of pid.
std::set<int> fdsOf(pid_t pid) {
    std::set<int> fds;
    DIR* d = opendir(proc(pid, "fd").c_str());
    while (struct dirent* e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.') fds.insert(atoi(e->d_name));
    if (d) closedir(d);
    return fds;
}

int fdCount(pid_t pid) { return (int)fdsOf(pid).size(); }

// The sockets pid holds, as /proc names them (by inode).
std::set<std::string> socketsOf(pid_t pid) {
    std::set<std::string> sockets;
    for (int fd : fdsOf(pid)) {
        char t[64];
        ssize_t n = readlink((proc(pid, "fd") + "/" + std::to_string(fd)).c_str(), t, sizeof t);
        if (n > 7 && strncmp(t, "socket:", 7) == 0) sockets.insert(std::string(t, (size_t)n));
    }
    return sockets;
}

int threadCount(pid_t pid) {
    std::string s = e2e::readFile(proc(pid, "status"));
    size_t at = s.find("Threads:");
    return at == std::string::npos ? -1 : atoi(s.c_str() + at + 8);
}

// The soft limit only: without the capability to raise it again, a lowered hard limit would stay.
void setFdLimit(pid_t pid, rlim_t n) {
    struct rlimit rl;
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &rl), 0);
    rl.rlim_cur = std::min(n, rl.rlim_max);
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &rl, nullptr), 0);
}

// Decoded reply; type -1 when nothing came.
struct Reply {
    int type = -1;
    int code = 0;
    long long requestId = 0;
};

// Within exactly ms: the rest of a bound already stretched.
Reply readReplyWithin(DirConnection& rc, int ms) {
    Reply r;
    Message* m = rc.nextWithin(ms);
    if (!m) return r;
    r.type = m->type;
    DirItems it;
    DirProtocol::read(m, DIR_CLIENT_SIDE, it);
    r.code = it.code;
    r.requestId = it.requestId;
    delete m;
    return r;
}

// Within ms stretched for the machine.
Reply readReply(DirConnection& rc, int ms = 10000) { return readReplyWithin(rc, testwait::ms(ms)); }

// The daemon's descriptor limit between the cases.
const rlim_t kFdLimit = 4096;

// An error reply with the code of an object that cannot be read, as tally counts it.
const int kRefusedAsUnreadable = 1000 + 15;

// Replies to n requests sent at once, by type (M_ERROR_REPLY also by code: 1000 + code).
std::map<int, int> tally(DirConnection& rc, int n, int ms = 20000) {
    std::map<int, int> got;
    long long end = qib_monotonic_ms() + testwait::ms(ms);
    for (int i = 0; i < n; i++) {
        Reply r = readReplyWithin(rc, (int)std::max(1LL, end - qib_monotonic_ms()));
        if (r.type < 0) break;
        got[r.type == M_ERROR_REPLY ? 1000 + r.code : r.type]++;
    }
    return got;
}

// A directory link that takes in what the daemon sends no faster than bytesPerSecond, as a client on
// a slow network would: its reading pauses once a tenth of a second's bytes came, until the next
// tenth. Answers are counted by type (M_ERROR_REPLY by code: 1000 + code); file data is dropped.
class PacedLink : public ConnectionListener {
public:
    PacedLink(const std::string& port, X509* cert, EVP_PKEY* key, long long bytesPerSecond)
        : _perTick(bytesPerSecond / 10) {
        _c = Connection::create("127.0.0.1", port.c_str(), cert, key, CT_DIRECTORY);
        _c->_listener = this;
        _c->connect();
        _pacer = std::thread([this] { pace(); });
    }
    ~PacedLink() override {
        _stop = true;
        _pacer.join();
        Connection::destroy(_c);
    }
    PacedLink(const PacedLink&) = delete;
    PacedLink& operator=(const PacedLink&) = delete;

    bool waitUp() {
        return waitFor([&] { return _state.load() != 0; }, 15000) && _state.load() == 1;
    }
    void send(Message* m) { _c->send(m); }
    int onReceive(Connection* c, Message* m) override {
        _b.lock();
        _budget -= (long long)m->frameSize();
        if (m->type == M_READ_REMOTE_FILE_DATA) {
            _data += (long long)m->frameSize();
        } else {
            DirItems it;
            DirProtocol::read(m, DIR_CLIENT_SIDE, it);
            _answers[m->type == M_ERROR_REPLY ? 1000 + it.code : m->type]++;
            _answered++;
            _b.broadcast();
        }
        bool pause = _budget <= 0 && !_paused;
        if (pause) _paused = true;
        _b.unlock();
        // Read again only once the pacer says so; its word is handled after this call returns.
        if (pause) c->requestQueued();
        return 0;
    }
    void onNoConnect(Connection*, int) override { _state = 2; }
    void onLost(Connection*) override { _state = 3; }
    void onClosed(Connection*) override { _state = 3; }
    void onConnectComplete(Connection*) override { _state = 1; }

    // The answers so far, once n came, ms passed or the link went.
    std::map<int, int> answers(int n, int ms) {
        long long end = qib_monotonic_ms() + ms;
        _b.lock();
        while (_answered < n && qib_monotonic_ms() < end && _state.load() < 2) _b.wait(100);
        std::map<int, int> got = _answers;
        _b.unlock();
        return got;
    }
    long long dataBytes() {
        _b.lock();
        long long n = _data;
        _b.unlock();
        return n;
    }

private:
    void pace() {
        while (!_stop.load()) {
            usleep(100000);
            _b.lock();
            _budget = _perTick;
            bool resume = _paused;
            _paused = false;
            _b.unlock();
            if (resume) _c->requestDone();
        }
    }

    const long long _perTick;
    Connection* _c;
    std::thread _pacer;
    std::atomic<bool> _stop{false};
    std::atomic<int> _state{0};
    CondBlock _b;
    long long _budget = 0;
    bool _paused = false;
    long long _data = 0;
    int _answered = 0;
    std::map<int, int> _answers;
};

class UserLinksE2E : public e2e::LoginSuite<UserLinksE2E> {
public:
    static void SetUpTestSuite() {
        // Under the address sanitizer freed memory stays resident for a while; the sizes taken here
        // are of what the daemon holds.
        const char* asan = getenv("ASAN_OPTIONS");
        std::string saved = asan ? asan : "";
        setenv("ASAN_OPTIONS", (saved + ":quarantine_size_mb=8").c_str(), 1);
        startSuite("module-name: testsrv\ntest-provider: on\npause-writes: on\n", nullptr, nullptr);
        if (asan)
            setenv("ASAN_OPTIONS", saved.c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
    }

protected:
    void SetUp() override {
        e2e::LoginSuite<UserLinksE2E>::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!getpwnam(kUser2)) GTEST_SKIP() << "needs the qibt_u2 test user (scripts/test-users.sh)";
        pid = daemon->pid();
        // The bystander's own times with no attacker, on the machine as it is now.
        ASSERT_EQ(timedBystander(4000, &_alone), 0) << daemon->output();
        // The user's own directory, which the daemon reaches only as that user.
        files = tree->root + "/files-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        mkdir(files.c_str(), 0755);
        struct passwd* pw = getpwnam(e2e::kUser);
        ASSERT_EQ(chown(files.c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
    void TearDown() override {
        if (pid > 0) setFdLimit(pid, kFdLimit);
    }

    std::unique_ptr<DirConnection> raw() {
        std::unique_ptr<DirConnection> rc(new DirConnection(tree->dirPort, dir->cert, dir->key));
        EXPECT_TRUE(rc->waitUp());
        return rc;
    }
    long long nextId() { return ++_id; }

    DirectoryObject fileObject(const std::string& path) {
        return DirectoryObject("Hhost", new Any(("F" + path).c_str()));
    }

    // A login of qibt_u2, answered within 10 s stretched for the machine: the directory, or NULL and
    // the refusal in *err.
    Directory* loginAsUser2(int* err) { return loginAs(kUser2, kPassword2, err); }
    Directory* loginAs(const char* user, const char* password, int* err) {
        int saved = _loginWaitMs;
        e2e::stretchLoginWait(10000);
        Directory* d = Directory::authenticate(e2e::kDomain, "127.0.0.1", tree->dirPort.c_str(), user,
                                               password, nullptr, err);
        _loginWaitMs = saved;
        return d;
    }

    // Which side held a link back shows in the stacks: the daemon's, and this process's own (its link
    // layer thread runs the client's handshake).
    void printStacks(const std::string& why) {
        teststacks::print(daemon->pid(), why);
        teststacks::detail::printOne(getpid(), teststacks::detail::debugger());
    }

    // How long qibt_u2's login took, and the answers to its requests once logged in.
    struct Times {
        long long loginMs = 0;
        long long answerMs = 0;
        double load = 1;
    };

    // qibt_u2 logs in (a refusal code, 0 for a certificate) and, logged in, runs an execute whose
    // answer comes within ms, stretched for the machine; what each took in *t.
    int timedBystander(int ms, Times* t) {
        ms = testwait::ms(ms);
        t->load = testwait::loadFactor();
        int err = 0;
        long long start = qib_monotonic_ms();
        Directory* d = loginAsUser2(&err);
        t->loginMs = qib_monotonic_ms() - start;
        if (!d) return err ? err : -1;
        std::unique_ptr<Principal> p(Principal::createFromCertificate(d->cert));
        int rc = -2;
        {
            DirConnection c(tree->dirPort, d->cert, d->key);
            if (c.waitUp()) {
                long long asked = qib_monotonic_ms();
                DirectoryObject host("Hhost", nullptr);
                DirNameEntry e("testobj", "name", "bystander");
                c.send(DirProtocol::resolve(nullptr, nextId(), p.get(), &host, &e));
                Message* m = c.nextWithin(ms);
                DirItems it;
                if (m) DirProtocol::read(m, DIR_CLIENT_SIDE, it);
                if (m && m->type == M_RESOLVE_REPLY && it.object) {
                    long long left = std::max(1LL, ms - (qib_monotonic_ms() - asked));
                    c.send(DirProtocol::execute(nullptr, nextId(), p.get(), it.object, "echo", nullptr));
                    Reply r = readReplyWithin(c, (int)left);
                    rc = r.type == M_EXECUTE_REPLY ? 0 : -3;
                }
                t->answerMs = qib_monotonic_ms() - asked;
                delete m;
            } else {
                printStacks("the bystander's link did not come up: state " + std::to_string(c.state()) + ", code " +
                            std::to_string(c.noConnectCode()));
            }
        }
        Directory::dispose(d);
        return rc;
    }

    // The bystander beside an attack: 0 when served, and served within kSlower times its own times
    // with no attacker, taken as the test began, and a slack (never over the idle bounds, 10 s to log
    // in and ms to answer, stretched): the bounds grow with the load only as those times did, so that
    // an attack that slows the bystander still fails on a loaded machine.
    int bystander(int ms = 4000) {
        Times t;
        int rc = timedBystander(ms, &t);
        if (rc != 0) return rc;
        long long login = testwait::fromBaseline(_alone.loginMs, _alone.load, 10000, kSlower);
        long long answer = testwait::fromBaseline(_alone.answerMs, _alone.load, ms, kSlower);
        fprintf(
            stderr,
            "bystander: login %lld ms (alone %lld, bound %lld), answers %lld ms (alone %lld, bound %lld)\n",
            t.loginMs, _alone.loginMs, login, t.answerMs, _alone.answerMs, answer);
        return t.loginMs > login ? -4 : t.answerMs > answer ? -5 : 0;
    }

    std::unique_ptr<PacedLink> paced(long long bytesPerSecond) {
        std::unique_ptr<PacedLink> l(new PacedLink(tree->dirPort, dir->cert, dir->key, bytesPerSecond));
        EXPECT_TRUE(l->waitUp());
        return l;
    }

    // A sparse file of the test user's that takes long to stream: nothing of it is on disk.
    std::string bigFile() {
        std::string big = files + "/big";
        int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, 1LL << 32), 0);
        close(fd);
        return big;
    }

    // The answer to one request of qibt_u2 on a link of its own, made as o asks (-1 when none came).
    int asUser2(int type, const std::string& path) {
        int err = 0;
        Directory* d = loginAsUser2(&err);
        if (!d) {
            ADD_FAILURE() << "qibt_u2 could not log in: " << err;
            return -1;
        }
        std::unique_ptr<Principal> p(Principal::createFromCertificate(d->cert));
        int got = -1;
        {
            DirConnection c(tree->dirPort, d->cert, d->key);
            if (c.waitUp()) {
                DirectoryObject o = fileObject(path);
                c.send(DirProtocol::objectRequest(type, nullptr, nextId(), p.get(), &o));
                Reply r = readReply(c);
                got = r.type == M_ERROR_REPLY ? 1000 + r.code : r.type;
                if (r.type < 0) ADD_FAILURE() << "qibt_u2's request had no answer";
            } else {
                ADD_FAILURE() << "qibt_u2's directory link did not come up: state " << c.state() << ", code "
                              << c.noConnectCode();
                printStacks("qibt_u2's link did not come up");
            }
        }
        Directory::dispose(d);
        return got;
    }

    // How many times its time alone the bystander may take beside an attack, past a slack.
    static constexpr double kSlower = 4;

    pid_t pid = -1;
    std::string files;
    long long _id = 1000;
    Times _alone;
};

// Writes opened and never fed. Each held a temporary file open without bound, until the
// descriptors ran out and every login failed. Now 16 per link are open at once, the rest are refused,
// and those left without data go after the link's lost time-out while the link stays up.
TEST_F(UserLinksE2E, UnfedWritesAreBoundedAndDroppedWhenIdle) {
    int before = fdCount(pid);
    setFdLimit(pid, before + 128);
    auto rc = raw();
    rc->connection()->setTiming(4000, 500);
    usleep(300000);
    const int n = 200;
    for (int i = 0; i < n; i++) {
        DirectoryObject o = fileObject(files + "/w" + std::to_string(i));
        rc->send(DirProtocol::objectRequest(M_WRITE_REMOTE_FILE, nullptr, nextId(), principal.get(), &o));
    }
    std::map<int, int> got = tally(*rc, n);
    // More are opened only when a slow daemon dropped the first ones as idle meanwhile.
    EXPECT_GE(got[M_WRITE_REMOTE_FILE_REPLY], (int)DirServ::kMaxReceiversPerLink);
    EXPECT_EQ(got[M_WRITE_REMOTE_FILE_REPLY] + got[1000 + DirServ::kNoResources], n);
    EXPECT_LT(fdCount(pid), before + 40) << "the unfed writes hold the daemon's descriptors";
    EXPECT_EQ(bystander(), 0) << daemon->output();

    // Idle for longer than the link's lost time-out, the link itself kept up by its heart beats.
    auto temps = [&] {
        int k = 0;
        DIR* d = opendir(files.c_str());
        while (struct dirent* e = d ? readdir(d) : nullptr)
            if (strstr(e->d_name, ".new.")) k++;
        if (d) closedir(d);
        return k;
    };
    EXPECT_TRUE(waitFor([&] { return temps() == 0; }, 10000)) << temps() << " temporary files left";
    EXPECT_EQ(rc->state(), 1);
    EXPECT_LE(fdCount(pid), before + 8);
    // Their places are free again.
    DirectoryObject o = fileObject(files + "/again");
    rc->send(DirProtocol::objectRequest(M_WRITE_REMOTE_FILE, nullptr, nextId(), principal.get(), &o));
    EXPECT_EQ(readReply(*rc).type, M_WRITE_REMOTE_FILE_REPLY);
}

// A password check that could not run for lack of descriptors is not a
// wrong password. It was answered 20 and counted, so that five of them locked the address out.
TEST_F(UserLinksE2E, APasswordThatCouldNotBeCheckedIsNeitherRefusedNorCounted) {
    // Every path a login and a link take runs once with descriptors to spare, and the suite login's
    // own link is up: under the sanitizers a first check of an object's type needs a pipe, which the
    // starved daemon could not make, and that would end it.
    ASSERT_EQ(bystander(), 0);
    int settled = -1;
    waitFor(
        [&] {
            int now = fdCount(pid);
            bool same = now == settled;
            settled = now;
            if (!same) usleep(300000);
            return same;
        },
        5000);
    std::set<std::string> sockets = socketsOf(pid);
    for (int i = 0; i < LoginLimit::kAddressFailures + 2; i++) {
        // The previous attempt's link is gone: the daemon holds no socket it did not hold before.
        waitFor(
            [&] {
                std::set<std::string> now = socketsOf(pid);
                return std::includes(sockets.begin(), sockets.end(), now.begin(), now.end());
            },
            5000);
        // Room for the login's link and little more, so that the check's pipes cannot be made;
        // counted from what the daemon holds now, since one file more of its own (opened meanwhile
        // by its other work) would leave no room to answer at all.
        std::set<int> open = fdsOf(pid);
        int limit = 0;
        for (int free = 0; free < 3; limit++)
            if (!open.count(limit)) free++;
        setFdLimit(pid, limit);
        int err = 0;
        Directory* d = loginAsUser2(&err);
        if (d) Directory::dispose(d);
        EXPECT_EQ(err, DirServ::kNoResources) << "attempt " << i;
    }
    setFdLimit(pid, kFdLimit);
    EXPECT_EQ(bystander(), 0) << "the address was locked out\n" << daemon->output();
}

// Reads of a FIFO whose writer the user holds. Each kept a thread and a descriptor blocked
// in read, past the link's end. Now only regular files are read.
TEST_F(UserLinksE2E, ReadsOfAFifoAreRefused) {
    std::string fifo = files + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    struct passwd* pw = getpwnam(e2e::kUser);
    ASSERT_EQ(chown(fifo.c_str(), pw->pw_uid, pw->pw_gid), 0);
    int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    std::string plain = files + "/plain";
    e2e::writeFile(plain, "plain text", 0644);
    int threads = threadCount(pid), fds = fdCount(pid);
    {
        auto rc = raw();
        const int n = 40;
        for (int i = 0; i < n; i++) {
            DirectoryObject o = fileObject(fifo);
            rc->send(DirProtocol::objectRequest(M_READ_REMOTE_FILE, nullptr, nextId(), principal.get(), &o));
        }
        std::map<int, int> got = tally(*rc, n);
        EXPECT_EQ(got[kRefusedAsUnreadable], n) << got[M_READ_REMOTE_FILE_REPLY] << " FIFO reads started";
        EXPECT_LT(threadCount(pid), threads + 10);
        EXPECT_LT(fdCount(pid), fds + 20);
        EXPECT_EQ(bystander(), 0) << daemon->output();
        // A regular file is still read.
        DirectoryObject o = fileObject(plain);
        rc->send(DirProtocol::objectRequest(M_READ_REMOTE_FILE, nullptr, nextId(), principal.get(), &o));
        EXPECT_EQ(readReply(*rc).type, M_READ_REMOTE_FILE_REPLY);
        EXPECT_EQ(readReply(*rc).type, M_READ_REMOTE_FILE_DATA);
    }
    // Nothing of the link stays after it.
    EXPECT_TRUE(waitFor([&] { return threadCount(pid) <= threads + 2; }, 5000)) << threadCount(pid);
    close(writer);
}

// Reads of a long regular file, each a thread that streams it as fast as the link
// takes it. Now 8 per link stream at once, the rest are refused, and they end with their link.
TEST_F(UserLinksE2E, SendersAreBoundedAndEndWithTheirLink) {
    std::string big = files + "/big";
    int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1LL << 32), 0);  // sparse: nothing on disk
    close(fd);
    int threads = threadCount(pid);
    {
        auto rc = raw();
        const int n = 40;
        for (int i = 0; i < n; i++) {
            DirectoryObject o = fileObject(big);
            rc->send(DirProtocol::objectRequest(M_READ_REMOTE_FILE, nullptr, nextId(), principal.get(), &o));
        }
        // The data of the streams comes between the answers.
        std::map<int, int> got;
        long long end = qib_monotonic_ms() + testwait::ms(20000);
        for (int answers = 0; answers < n && qib_monotonic_ms() < end;) {
            Message* m = rc->next(1000);
            if (!m) continue;
            if (m->type != M_READ_REMOTE_FILE_DATA) {
                DirItems it;
                DirProtocol::read(m, DIR_CLIENT_SIDE, it);
                got[m->type == M_ERROR_REPLY ? 1000 + it.code : m->type]++;
                answers++;
            }
            delete m;
        }
        EXPECT_EQ(got[M_READ_REMOTE_FILE_REPLY], (int)DirServ::kMaxSendersPerLink);
        EXPECT_EQ(got[1000 + DirServ::kNoResources], n - DirServ::kMaxSendersPerLink);
        EXPECT_LE(threadCount(pid), threads + DirServ::kMaxSendersPerLink + 4);
    }
    EXPECT_TRUE(waitFor([&] { return threadCount(pid) <= threads + 2; }, 10000)) << threadCount(pid);
    EXPECT_EQ(bystander(), 0) << daemon->output();
}

// Listeners without bound. Now 256 per link and 512 per user, across the user's links;
// the places come back with the links.
TEST_F(UserLinksE2E, ListenersAreBoundedPerLinkAndPerUser) {
    DirectoryObject host("Hhost", nullptr);
    DirNameEntry e("testobj", "name", "watched");
    auto open = [&](DirConnection& rc, int n) {
        for (int i = 0; i < n; i++)
            rc.send(DirProtocol::openListener(M_OPEN_LISTENER, nullptr, (int)nextId(), principal.get(), &host,
                                              &e));
        return tally(rc, n);
    };
    struct Row {
        int requests;
        int opened;
    } rows[] = {
        {2000, DirServ::kMaxListenersPerLink},
        {300, DirServ::kMaxListenersPerUser - DirServ::kMaxListenersPerLink},
        {50, 0},
    };
    std::vector<std::unique_ptr<DirConnection>> links;
    for (const Row& r : rows) {
        links.push_back(raw());
        std::map<int, int> got = open(*links.back(), r.requests);
        EXPECT_EQ(got[M_OPEN_LISTENER_REPLY], r.opened) << "link " << links.size();
        EXPECT_EQ(got[1000 + DirServ::kNoResources], r.requests - r.opened) << "link " << links.size();
    }
    EXPECT_EQ(bystander(), 0) << daemon->output();
    links.clear();
    usleep(500000);
    auto again = raw();
    std::map<int, int> got = open(*again, 10);
    EXPECT_EQ(got[M_OPEN_LISTENER_REPLY], 10);
}

// Listeners had no daemon-wide total: users below their share, each on as many links as it liked,
// grew the listener table that every change walks. Now all users together hold at most
// kMaxListeners. qibt_u1 at its share holds most of it; qibt_u2 fills the rest and still has its
// listeners opened beyond it, each taking the oldest of qibt_u1's, until it holds as much as qibt_u1
// does; then neither gets more. The places come back with the links.
TEST_F(UserLinksE2E, UsersTogetherCannotPassTheListenerTotalAndANewcomerStillListens) {
    static_assert(DirServ::kMaxListenersPerUser < DirServ::kMaxListeners, "a share below the total");
    static_assert(DirServ::kMaxListeners < 2 * DirServ::kMaxListenersPerUser, "two users fill the total");
    static_assert(DirServ::kMaxListenersPerUser % DirServ::kMaxListenersPerLink == 0, "whole links");
    static_assert(DirServ::kMaxListeners % 2 == 0, "an even split");
    DirectoryObject host("Hhost", nullptr);
    DirNameEntry e("testobj", "name", "watched");
    struct User {
        const char* name;
        const char* password;
        Directory* d;
        std::unique_ptr<Principal> p;
        std::vector<std::unique_ptr<DirConnection>> links;
    };
    User users[] = {{e2e::kUser, e2e::kPassword, nullptr, nullptr, {}}, {kUser2, kPassword2, nullptr, nullptr, {}}};
    for (User& u : users) {
        int err = 0;
        u.d = loginAs(u.name, u.password, &err);
        ASSERT_NE(u.d, nullptr) << u.name << " could not log in: " << err << daemon->output();
        u.p.reset(Principal::createFromCertificate(u.d->cert));
    }
    // n listeners of u on a new link of its: the answers by type.
    auto open = [&](User& u, int n) {
        u.links.emplace_back(new DirConnection(tree->dirPort, u.d->cert, u.d->key));
        DirConnection& rc = *u.links.back();
        EXPECT_TRUE(rc.waitUp());
        for (int i = 0; i < n; i++)
            rc.send(DirProtocol::openListener(M_OPEN_LISTENER, nullptr, (int)nextId(), u.p.get(), &host, &e));
        return tally(rc, n);
    };
    const int perLink = DirServ::kMaxListenersPerLink;
    const int share = DirServ::kMaxListenersPerUser;
    const int total = DirServ::kMaxListeners;
    struct Row {
        int user;
        // Of perLink asked on a new link.
        int opened;
    } rows[] = {
        // qibt_u1 to its share, on as many links as that takes.
        {0, perLink}, {0, perLink},
        // qibt_u2 fills the total's rest...
        {1, total - share},
        // ...and then goes on taking qibt_u1's places until both hold half; before, it was given all
        // it asked up to its own share.
        {1, total / 2 - (total - share)},
        {1, 0},
    };
    ASSERT_EQ(share, 2 * perLink);
    ASSERT_LE(total - share, perLink);
    int row = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE("row " + std::to_string(row++));
        std::map<int, int> got = open(users[r.user], perLink);
        EXPECT_EQ(got[M_OPEN_LISTENER_REPLY], r.opened);
        EXPECT_EQ(got[1000 + DirServ::kNoResources], perLink - r.opened);
    }
    // qibt_u1 was taken from but kept its links; holding as much as qibt_u2 at the full total, it
    // gets no more.
    for (auto& l : users[0].links) EXPECT_EQ(l->state(), 1);
    EXPECT_EQ(open(users[0], 1)[M_OPEN_LISTENER_REPLY], 0);
    EXPECT_EQ(bystander(), 0) << daemon->output();
    // Every place comes back with its link, however it was left: a user alone has its share again.
    for (User& u : users) u.links.clear();
    usleep(testwait::ms(1000) * 1000);
    for (int i = 0; i < share / perLink; i++) EXPECT_EQ(open(users[1], perLink)[M_OPEN_LISTENER_REPLY], perLink);
    EXPECT_EQ(open(users[1], 1)[M_OPEN_LISTENER_REPLY], 0);
    for (User& u : users) {
        u.links.clear();
        Directory::dispose(u.d);
    }
}

// Requests that hold a worker. Opening a FIFO with no writer held one for 15 s, and one
// link's requests could take every worker. Now the open does not block, and a link has at most half
// of the workers at once: its file data held by a paused write leave the others for other users.
TEST_F(UserLinksE2E, OneLinkCannotTakeEveryWorker) {
    std::string fifo = files + "/nowriter";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    struct passwd* pw = getpwnam(e2e::kUser);
    ASSERT_EQ(chown(fifo.c_str(), pw->pw_uid, pw->pw_gid), 0);
    auto rc = raw();
    long long start = qib_monotonic_ms();
    // Each of these held a worker for 15 s.
    const int n = 20;
    for (int i = 0; i < n; i++) {
        DirectoryObject o = fileObject(fifo);
        rc->send(DirProtocol::objectRequest(M_READ_REMOTE_FILE, nullptr, nextId(), principal.get(), &o));
    }
    std::map<int, int> got = tally(*rc, n, 20000);
    EXPECT_EQ(got[kRefusedAsUnreadable], n);
    // Not stretched: below the 15 s a blocked open held, which is what this tells apart.
    EXPECT_LT(qib_monotonic_ms() - start, 10000);

    // One write whose first piece of data is held, and more data behind it on the same link.
    std::string target = files + "/paused";
    DirectoryObject o = fileObject(target);
    rc->send(DirProtocol::objectRequest(M_WRITE_REMOTE_FILE, nullptr, nextId(), principal.get(), &o));
    Reply r = readReply(*rc);
    ASSERT_EQ(r.type, M_WRITE_REMOTE_FILE_REPLY) << r.code;
    int key = r.code;
    std::string release = files + "/release";
    std::string piece = "PAUSE:" + release;
    rc->send(DirProtocol::writeRemoteFileData(key, false, piece.data(), piece.size()));
    ASSERT_TRUE(daemon->waitFor("testsrv: write paused", 10000));
    for (int i = 0; i < 20; i++) rc->send(DirProtocol::writeRemoteFileData(key, i == 19, "x", 1));
    int threads = threadCount(pid);
    EXPECT_EQ(bystander(), 0) << daemon->output();
    EXPECT_LT(threadCount(pid), threads + 20);
    e2e::writeFile(release, "");
    EXPECT_TRUE(waitFor([&] { return e2e::readFile(target) == piece + std::string(20, 'x'); }, 20000))
        << e2e::readFile(target);
}

// Reads of a large file by one user on many links, read slowly. Each sender stopped once its own
// bytes queued passed the whole link's progress by 1 MiB, so eight senders on a link each took the
// others' progress for their own and the daemon grew by seven times the rate the client read at. Now
// all senders of a link stop together while the link has 1 MiB unsent, and are woken as it leaves.
TEST_F(UserLinksE2E, SlowReadsOfOneUserOnManyLinksKeepTheDaemonSmall) {
    std::string big = bigFile();
    const int nLinks = DirServ::kMaxSendersPerUser / DirServ::kMaxSendersPerLink;
    const long long rate = 2 << 20;
    std::vector<std::unique_ptr<PacedLink>> links;
    for (int i = 0; i < nLinks; i++) links.push_back(paced(rate));
    e2e::RssWatch rss(pid);
    for (auto& l : links)
        for (int i = 0; i < DirServ::kMaxSendersPerLink; i++) {
            DirectoryObject o = fileObject(big);
            l->send(DirProtocol::objectRequest(M_READ_REMOTE_FILE, nullptr, nextId(), principal.get(), &o));
        }
    long long end = qib_monotonic_ms() + testwait::ms(60000);
    for (auto& l : links)
        EXPECT_EQ(l->answers(DirServ::kMaxSendersPerLink,
                             (int)std::max(1LL, end - qib_monotonic_ms()))[M_READ_REMOTE_FILE_REPLY],
                  (int)DirServ::kMaxSendersPerLink);
    // At 2 MiB/s a link the old daemon grew by about 28 MiB/s here.
    const int seconds = 15;
    sleep(seconds);
    long long read = 0;
    for (auto& l : links) read += l->dataBytes();
    EXPECT_GT(read, (long long)nLinks * rate * seconds / 4) << "the streams did not go on";
    EXPECT_LT(rss.growthKb(), 96 * 1024) << read << " bytes read";
    EXPECT_EQ(bystander(), 0) << daemon->output();
}

// One user's senders and receivers across many links. It held every sender and receiver of the
// daemon, and another user's read and write were answered 39. Now a user holds at most its share of
// each, and the other user's requests are served.
TEST_F(UserLinksE2E, OneUserCannotTakeEverySenderOrReceiver) {
    std::string big = bigFile();
    std::string plain = files + "/plain";
    e2e::writeFile(plain, "plain text", 0644);
    std::string other = files + "-u2";
    mkdir(other.c_str(), 0755);
    struct passwd* pw2 = getpwnam(kUser2);
    ASSERT_EQ(chown(other.c_str(), pw2->pw_uid, pw2->pw_gid), 0);

    struct Row {
        const char* name;
        int type;
        int reply;
        int perLink;
        int perUser;
        int all;
    } rows[] = {
        {"senders", M_READ_REMOTE_FILE, M_READ_REMOTE_FILE_REPLY, DirServ::kMaxSendersPerLink,
         DirServ::kMaxSendersPerUser, DirServ::kMaxSenders},
        {"receivers", M_WRITE_REMOTE_FILE, M_WRITE_REMOTE_FILE_REPLY, DirServ::kMaxReceiversPerLink,
         DirServ::kMaxReceiversPerUser, DirServ::kMaxReceivers},
    };
    std::vector<std::unique_ptr<PacedLink>> links;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Enough links to hold every place of the daemon, and one more.
        const int nLinks = r.all / r.perLink + 1;
        std::vector<PacedLink*> mine;
        for (int i = 0; i < nLinks; i++) {
            links.push_back(paced(1 << 20));
            mine.push_back(links.back().get());
        }
        for (int i = 0; i < nLinks; i++)
            for (int k = 0; k < r.perLink; k++) {
                std::string path = r.type == M_READ_REMOTE_FILE ? big : files + "/w" + std::to_string(i) + "-" + std::to_string(k);
                DirectoryObject o = fileObject(path);
                mine[i]->send(DirProtocol::objectRequest(r.type, nullptr, nextId(), principal.get(), &o));
            }
        int opened = 0, refused = 0;
        // An answer may wait behind megabytes of file data that the link takes in slowly.
        long long end = qib_monotonic_ms() + testwait::ms(90000);
        for (PacedLink* l : mine) {
            std::map<int, int> got = l->answers(r.perLink, (int)std::max(1LL, end - qib_monotonic_ms()));
            opened += got[r.reply];
            refused += got[1000 + DirServ::kNoResources];
        }
        EXPECT_EQ(opened, r.perUser);
        EXPECT_EQ(opened + refused, nLinks * r.perLink);
        std::string path = r.type == M_READ_REMOTE_FILE ? plain : other + "/written";
        EXPECT_EQ(asUser2(r.type, path), r.reply) << daemon->output();
    }
    EXPECT_EQ(bystander(), 0) << daemon->output();
}

// One user's links that logged in, up to every descriptor of the daemon. With its limit lowered,
// qibt_u1's directory links under its login certificate took every descriptor: qibt_u2's logins were
// answered 11, its links never came up, and nothing was logged. Now the links that logged in have a
// total below the descriptor limit and a share per user: qibt_u1's links beyond its share are
// refused, qibt_u2 logs in with the daemon's descriptors to spare, and once qibt_u2's links fill the
// total each new one ends the oldest of qibt_u1's, never one of qibt_u2's; the day log says so once.
TEST_F(UserLinksE2E, OneUsersLinksCannotTakeEveryDescriptor) {
    const int limit = 256;
    const long long total = ProvenLinks::totalFor(limit);
    const long long share = ProvenLinks::shareOf(total);
    ASSERT_LT(total - share + 4, share) << "qibt_u2 fills the total holding less than qibt_u1";
    // Every path a login takes runs once with descriptors to spare (see the check that could not run).
    ASSERT_EQ(bystander(), 0);
    const int before = fdCount(pid);
    setFdLimit(pid, limit);
    // The daemon reads its limit again once a second.
    usleep(1200 * 1000);
    const std::string ended = "is ended to make room for one of ";
    const int endedBefore = e2e::occurrences(tree->logs(), ended);
    auto link = [&](Directory* d) {
        std::unique_ptr<DirConnection> l(new DirConnection(tree->dirPort, d->cert, d->key));
        l->waitUp();
        return l;
    };

    // The old daemon gave these until it had no descriptor left, and the next one's handshake was
    // never answered.
    std::vector<std::unique_ptr<DirConnection>> mine;
    int refusedState = 0;
    for (int i = 0; i < limit; i++) {
        std::unique_ptr<DirConnection> l = link(dir);
        if (l->state() != 1) {
            refusedState = l->state();
            break;
        }
        mine.push_back(std::move(l));
    }
    EXPECT_EQ(refusedState, 2) << "qibt_u1's link beyond its share was not refused";
    // The suite's own login may hold a link of qibt_u1's already.
    EXPECT_LE((long long)mine.size(), share);
    EXPECT_GE((long long)mine.size(), share - 2);
    EXPECT_LT(fdCount(pid), limit - 32) << mine.size() << " links of qibt_u1";
    // Nor is a login link of qibt_u1's kept: its login is answered that it may have no more.
    int err = -1;
    Directory* again = loginAs(e2e::kUser, e2e::kPassword, &err);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(err, DirServ::kNoResources);
    if (again) Directory::dispose(again);

    err = -1;
    Directory* d2 = loginAsUser2(&err);
    ASSERT_NE(d2, nullptr) << "qibt_u2's login: " << err << "\n" << daemon->output();
    EXPECT_EQ(err, 0);
    // qibt_u2's links fill the total; the one after that ends the oldest of qibt_u1's, and one more
    // the next oldest.
    auto endedOfMine = [&] {
        size_t k = 0;
        while (k < mine.size() && mine[k]->state() != 1) k++;
        return k;
    };
    std::vector<std::unique_ptr<DirConnection>> theirs;
    for (long long i = 0; i <= total - share + 2 && endedOfMine() == 0; i++) {
        theirs.push_back(link(d2));
        ASSERT_EQ(theirs.back()->state(), 1) << "qibt_u2's link " << i << " did not come up";
    }
    theirs.push_back(link(d2));
    EXPECT_EQ(theirs.back()->state(), 1);
    EXPECT_TRUE(waitFor([&] { return endedOfMine() >= 2; }, 5000)) << endedOfMine() << " of qibt_u1's ended";
    EXPECT_GE(theirs.size(), (size_t)(total - share - 4)) << "qibt_u1's links were ended before the total was full";
    // Only the oldest ended, and no link of qibt_u2's: once every end made has reached this side.
    usleep(testwait::ms(500) * 1000);
    size_t k = endedOfMine();
    for (size_t i = 0; i < mine.size(); i++) EXPECT_EQ(mine[i]->state(), i < k ? 3 : 1) << "qibt_u1's link " << i;
    for (size_t i = 0; i < theirs.size(); i++) EXPECT_EQ(theirs[i]->state(), 1) << "qibt_u2's link " << i;
    EXPECT_TRUE(daemon->waitForLog(ended, 5000, endedBefore + 1));
    std::string logs = tree->logs();
    EXPECT_EQ(e2e::occurrences(logs, ended), endedBefore + 1) << "ended to make room: not said once a window";
    size_t at = logs.rfind(ended), from = at == std::string::npos ? 0 : logs.rfind('\n', at) + 1;
    std::string said = at == std::string::npos ? "" : logs.substr(from, logs.find('\n', at) - from);
    EXPECT_NE(said.find(e2e::kUser), std::string::npos) << said;
    EXPECT_NE(said.find(kUser2), std::string::npos) << said;
    // The total is full, and qibt_u2 still logs in and is served.
    EXPECT_EQ(bystander(), 0) << daemon->output();
    EXPECT_LT(fdCount(pid), limit - 16);

    theirs.clear();
    mine.clear();
    Directory::dispose(d2);
    // Their places come back with the links.
    EXPECT_TRUE(waitFor([&] { return fdCount(pid) <= before + 8; }, 10000)) << fdCount(pid) << ", " << before
                                                                                << " before";
}

// Links that logged in and the files their writes hold open, of two users together, with the daemon's
// descriptor limit lowered. The links' total followed the limit, but the open files of remote writes
// and reads had totals of their own, whatever the limit: qibt_u1's links and writes and then
// qibt_u2's passed it, and the daemon had no descriptor left for the next login. Now the totals of
// open files follow the limit too, and descriptors are left for the next login and its link.
TEST_F(UserLinksE2E, TwoUsersLinksAndWritesLeaveDescriptorsToSpare) {
    const int limit = 256;
    const int before = fdCount(pid);
    setFdLimit(pid, limit);
    // The daemon reads its limit again once a second.
    usleep(1200 * 1000);
    std::string other = files + "-u2";
    mkdir(other.c_str(), 0755);
    struct passwd* pw2 = getpwnam(kUser2);
    ASSERT_EQ(chown(other.c_str(), pw2->pw_uid, pw2->pw_gid), 0);
    int err = -1;
    Directory* d2 = loginAsUser2(&err);
    ASSERT_NE(d2, nullptr) << err;
    std::unique_ptr<Principal> p2(Principal::createFromCertificate(d2->cert));
    struct User {
        Directory* d;
        Principal* p;
        std::string dir;
        std::vector<std::unique_ptr<DirConnection>> links;
        int writes;
    } users[] = {{dir, principal.get(), files, {}, 0}, {d2, p2.get(), other, {}, 0}};
    for (User& u : users) {
        // Links until one is refused, or until one of qibt_u2's ended one of qibt_u1's.
        for (int i = 0; i < limit; i++) {
            std::unique_ptr<DirConnection> l(new DirConnection(tree->dirPort, u.d->cert, u.d->key));
            l->waitUp();
            if (l->state() != 1) break;
            u.links.push_back(std::move(l));
            if (&u == &users[1] && users[0].links[0]->state() != 1) break;
        }
        ASSERT_GE(u.links.size(), 8u);
        // Then writes left unfed, as many as its first links take.
        const int perLink = DirServ::kMaxReceiversPerLink;
        for (size_t k = 1; k <= DirServ::kMaxReceiversPerUser / perLink; k++) {
            DirConnection& rc = *u.links[k];
            for (int i = 0; i < perLink; i++) {
                DirectoryObject o = fileObject(u.dir + "/w" + std::to_string(k) + "-" + std::to_string(i));
                rc.send(DirProtocol::objectRequest(M_WRITE_REMOTE_FILE, nullptr, nextId(), u.p, &o));
            }
            u.writes += tally(rc, perLink)[M_WRITE_REMOTE_FILE_REPLY];
        }
    }
    EXPECT_LT(fdCount(pid), limit - 16) << users[0].links.size() << " and " << users[1].links.size()
                                        << " links, " << users[0].writes << " and " << users[1].writes
                                        << " writes open, " << before << " descriptors before";
    EXPECT_EQ(bystander(), 0) << daemon->output();
    for (User& u : users) u.links.clear();
    Directory::dispose(d2);
    EXPECT_TRUE(waitFor([&] { return fdCount(pid) <= before + 8; }, 20000)) << fdCount(pid) << ", " << before
                                                                                << " before";
}

}  // namespace
