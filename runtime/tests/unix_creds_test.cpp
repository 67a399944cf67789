/*
 * Tests user, group, host and password look-ups that a helper process answers for the caller. They
 * approach it from two sides: runHelper starts the helper and compares raw bytes, while most Creds
 * tests call the s_ functions, which look in a cache first and start a child on a miss.
 * Environment variables steer that child (delay, hang, canned reply, dump of its request), and the
 * size of a count file tells how many children ran. The cache, the helper's path and the trace
 * level are process-wide, so the fixture flushes or sets them around each test. Tests on real
 * accounts skip themselves without root and the prepared users.
 */
#include "runtime/unix_creds.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log.h"
#include "runtime/tests/log_capture.h"
#include "tests/support/waits.h"

namespace {

// Native-endian protocol bytes.
struct Bytes {
    // The calls chain, since each one returns the object: Bytes().i(3).t("ab") holds 4 bytes for
    // 3, 4 bytes for the length 2, then the two letters, 10 bytes in all.
    std::string s;
    Bytes& i(int32_t v) {
        s.append((const char*)&v, sizeof v);
        return *this;
    }
    // Length first, then the characters without a terminator: "fake" takes 4 + 4 = 8 bytes, and an
    // empty text still takes the 4 bytes of its length.
    Bytes& t(const std::string& text) {
        i((int32_t)text.size());
        s += text;
        return *this;
    }
    Bytes& b(uint8_t v) {
        s.append((const char*)&v, 1);
        return *this;
    }
};

// Samples two of the accounts to stand for the prepared set. Tests that depend on less common
// ones, such as qibt_nopw, look for them on their own.
bool haveTestUsers() {
    return geteuid() == 0 && getpwnam("qibt_u1") != NULL && getpwnam("qibt_many") != NULL &&
           access("/etc/pam.d/chkpasswd", R_OK) == 0;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper function it would leave that helper and let the test run on.
#define NEED_TEST_USERS()                                                                          \
    do {                                                                                           \
        if (!haveTestUsers()) GTEST_SKIP() << "needs root and the users of scripts/test-users.sh"; \
    } while (0)

// A file that cannot be opened gives an empty string. Several tests count on that to notice that a
// helper never wrote its file.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// Runs the helper executable directly with one request; bounded by 20 s.
struct HelperRun {
    // Stays -1 when the pipes cannot be made, when the helper is killed at the deadline and when a
    // signal ended it, so it never equals an exit code a test expects.
    int exitCode = -1;
    std::string reply;
};

// Sends the whole request in one write, closes that pipe, then collects the reply until end of
// file and reaps the child. The requests used here are a few dozen bytes, well within what a pipe
// holds. A bufsize of 0 is what tests pass when they set no size of their own.
HelperRun runHelper(const std::string& request, size_t bufsize = 0) {
    // Turned into text before the fork, so the child allocates nothing between fork and exec,
    // where a lock held by some other thread would never be released.
    std::string size = std::to_string(bufsize);
    HelperRun r;
    int in[2], out[2];
    // Close-on-exec removes the four original ends from the helper, while the copies dup2 makes at
    // 0 and 1 do not carry the flag. Without it the helper would hold the writing end of its own
    // input and never see it end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // The cast makes the end marker a real pointer, as a variadic call needs.
        execl(QIB_TESTCRED_PATH, "qibrane", "-bufsize", size.c_str(), "-testcred", (char*)NULL);
        // _exit skips the exit handlers and the buffered output copied from the test process,
        // which would otherwise run or appear twice. A failed exec shows up as exit code 127.
        _exit(127);
    }
    // The parent gives up the child's ends. If it kept out[1], the read below would never reach
    // end of file.
    close(in[0]);
    close(out[1]);
    // A helper may end before it has read its input. The write then fails with an error and does
    // not kill the test process with a signal.
    signal(SIGPIPE, SIG_IGN);
    if (write(in[1], request.data(), request.size()) < 0) {
    }
    // Marks the end of the request. The cut-short requests depend on it: the helper meets end of
    // file where it would otherwise wait for more bytes.
    close(in[1]);
    // One deadline covers both reading the reply and waiting for the exit.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testwait::ms(20000));
    char buf[4096];
    for (;;) {
        // Worked out anew in each round, so a helper that sends a byte now and then cannot stretch
        // the total time.
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now())
                       .count();
        if (left <= 0) break;
        struct pollfd p = {out[0], POLLIN, 0};
        if (poll(&p, 1, left) <= 0) break;
        ssize_t n = read(out[0], buf, sizeof buf);
        // 0 is the usual way out: the helper has closed its output. What was read before an error
        // or a timeout is kept in reply.
        if (n <= 0) break;
        r.reply.append(buf, (size_t)n);
    }
    close(out[0]);
    int status = 0;
    // waitpid has no timeout of its own, so it is polled every 10 ms against the deadline.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // After SIGKILL a blocking wait is short, and it reaps the child so that no zombie is
            // left.
            waitpid(pid, &status, 0);
            return r;
        }
        usleep(10000);
    }
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The user record a helper should send, from the system's own database.
std::string userRecord(const struct passwd* pw) {
    // Layout: status 0, uid, gid, name, home, number of groups, then that many gids. The tests
    // compare it byte for byte, so the order of the gids counts too.
    Bytes b;
    b.i(0).i((int32_t)pw->pw_uid).i((int32_t)pw->pw_gid).t(pw->pw_name).t(pw->pw_dir ? pw->pw_dir : "");
    // In and out: the room in g going in, the number of groups found coming out. getgrouplist adds
    // the primary gid to the list itself.
    int n = 4096;
    std::vector<gid_t> g((size_t)n);
    getgrouplist(pw->pw_name, pw->pw_gid, g.data(), &n);
    b.i(n);
    for (int i = 0; i < n; i++) b.i((int32_t)g[(size_t)i]);
    return b.s;
}

// Gives each test an empty cache, a scratch directory and a count of helper runs that starts at
// zero. Derived state such as files and environment variables is removed again in TearDown.
class Creds : public ::testing::Test {
protected:
    void SetUp() override {
        // Set for every test, because HelperThatCannotStartIsReported overwrites it with paths
        // that do not work.
        snprintf(commandPath, sizeof commandPath, "%s", QIB_TESTCRED_PATH);
        flushCredsCache();
        char tmpl[] = "/tmp/qib-creds.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        _dir = tmpl;
        // Each helper run makes this file one byte longer. It is passed on through the
        // environment, which children inherit.
        _count = _dir + "/children";
        setenv("QIB_TESTCRED_COUNT", _count.c_str(), 1);
        _savedLevel = _debug_creds;
    }
    void TearDown() override {
        // A variable left set would steer the helpers of the next test, for instance make one hang
        // or answer with canned bytes.
        for (const char* v :
             {"QIB_TESTCRED_COUNT", "QIB_TESTCRED_FDS", "QIB_TESTCRED_PIPES", "QIB_TESTCRED_HANG_ONCE", "QIB_TESTCRED_DELAY_MS",
              "QIB_TESTCRED_FAKE_REPLY", "QIB_TESTCRED_REQUEST_OUT", "QIB_TESTCRED_SIGNALS"})
            unsetenv(v);
        // The setting is held as malloc memory, which is why the test that sets it uses strdup.
        // Null here means that no group is required.
        free(_auth_group_lock);
        _auth_group_lock = NULL;
        _debug_creds = _savedLevel;
        flushCredsCache();
        std::string cmd = "rm -rf '" + _dir + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    // Before the first helper run the file does not exist, which counts as 0.
    int children() {
        struct stat st;
        return stat(_count.c_str(), &st) == 0 ? (int)st.st_size : 0;
    }
    // The helper answers with these bytes instead of looking anything up; returns the request file.
    std::string fakeReply(const std::string& reply) {
        std::string replyFile = _dir + "/reply", reqFile = _dir + "/request";
        writeFile(replyFile, reply);
        // Removes the request of an earlier call, so that one which started no helper cannot pass
        // on old bytes.
        unlink(reqFile.c_str());
        setenv("QIB_TESTCRED_FAKE_REPLY", replyFile.c_str(), 1);
        setenv("QIB_TESTCRED_REQUEST_OUT", reqFile.c_str(), 1);
        return reqFile;
    }

    std::string _dir;
    std::string _count;
    int _savedLevel = INFO;
};

TEST_F(Creds, KnownAndUnknownUserAnsweredByOneChildThenFromCache) {
    NEED_TEST_USERS();
    const struct passwd* pw = getpwnam("qibt_u1");
    // Copied at once, because getpwnam returns static storage that a later call overwrites.
    uid_t uid = pw->pw_uid;
    EXPECT_EQ(s_get_uid("qibt_u1"), (int)uid);
    EXPECT_EQ(children(), 1);
    EXPECT_EQ(s_get_uid("qibt_u1"), (int)uid);
    EXPECT_EQ(children(), 1) << "a cache hit starts no child";

    EXPECT_EQ(s_get_uid("qibt_nosuchuser"), -1);
    // ENOENT means the helper answered that there is no such user. A helper that could not be
    // started gives EIO instead, so callers can tell the two apart.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(children(), 2);
    EXPECT_EQ(s_get_uid("qibt_nosuchuser"), -1);
    EXPECT_EQ(children(), 2) << "the negative answer is cached";

    // The record of the name look-up also answers by uid.
    char name[64];
    // One record serves both directions: the child count stays at 2 although this uid was never
    // asked for.
    EXPECT_EQ(s_getusername(uid, name, sizeof name), 0);
    EXPECT_STREQ(name, "qibt_u1");
    EXPECT_EQ(children(), 2);
}

TEST_F(Creds, TwoConcurrentMissesStartOneChild) {
    NEED_TEST_USERS();
    // Keeps the first child busy for half a second, long enough for the second thread to arrive
    // while the answer is still open.
    setenv("QIB_TESTCRED_DELAY_MS", "500", 1);
    // The counter belongs to the process and may already have counted in earlier tests, so just
    // its growth is checked.
    int blockedBefore = __atomic_load_n(&_credBlocked, __ATOMIC_RELAXED);
    int r1 = 0, r2 = 0;
    std::thread a([&] { r1 = s_get_uid("qibt_notthere"); });
    std::thread b([&] { r2 = s_get_uid("qibt_notthere"); });
    a.join();
    b.join();
    EXPECT_EQ(r1, -1);
    EXPECT_EQ(r2, -1);
    // The thread that had to wait takes the answer of the first one's child, a negative one
    // included.
    EXPECT_EQ(children(), 1);
    EXPECT_GE(__atomic_load_n(&_credBlocked, __ATOMIC_RELAXED), blockedBefore + 1);
}

TEST_F(Creds, LookupsAgreeWithTheSystemDatabase) {
    NEED_TEST_USERS();
    for (const char* user : {"qibt_u1", "qibt_u2", "root"}) {
        SCOPED_TRACE(user);
        const struct passwd* sys = getpwnam(user);
        ASSERT_NE(sys, nullptr);
        // The system's values are copied out before the look-ups under test, as later calls reuse
        // the storage behind sys.
        uid_t uid = sys->pw_uid;
        gid_t gid = sys->pw_gid;
        std::string home = sys->pw_dir;
        char buf[1024];
        struct passwd pw;
        struct passwd* res = NULL;
        ASSERT_EQ(s_getpwnam_r(user, &pw, buf, sizeof buf, &res), 0);
        // On success the result pointer is the caller's own struct, as with the system's
        // getpwnam_r.
        EXPECT_EQ(res, &pw);
        EXPECT_STREQ(pw.pw_name, user);
        EXPECT_EQ(pw.pw_uid, uid);
        EXPECT_EQ(pw.pw_gid, gid);
        EXPECT_EQ(home, pw.pw_dir);
        // Wiped so that the name checked below must come from the look-up by uid and not from the
        // one by name.
        memset(&pw, 0, sizeof pw);
        // A caller that needs no result pointer may pass NULL for it.
        ASSERT_EQ(s_getpwuid_r(uid, &pw, buf, sizeof buf, NULL), 0);
        EXPECT_STREQ(pw.pw_name, user);

        const struct group* sg = getgrgid(gid);
        ASSERT_NE(sg, nullptr);
        std::string gname = sg->gr_name;
        struct group gr;
        struct group* gres = NULL;
        ASSERT_EQ(s_getgrgid_r(gid, &gr, buf, sizeof buf, &gres), 0);
        EXPECT_EQ(gres, &gr);
        EXPECT_EQ(gname, gr.gr_name);
        // The member list is empty but never null here, so callers can walk it without a check of
        // their own.
        ASSERT_NE(gr.gr_mem, nullptr);
        EXPECT_EQ(gr.gr_mem[0], nullptr);
        ASSERT_EQ(s_getgrnam_r(gname.c_str(), &gr, buf, sizeof buf, NULL), 0);
        EXPECT_EQ(gr.gr_gid, gid);
        EXPECT_EQ(s_get_gid(gname.c_str()), (int)gid);
        EXPECT_EQ(s_getgroupname(gid, buf, sizeof buf), 0);
        EXPECT_EQ(gname, buf);
    }
    EXPECT_EQ(s_get_gid("qibt_nosuchgroup"), -1);
    char buf[64];
    // An id that is expected to belong to no group on the machine.
    EXPECT_EQ(s_getgroupname(47110, buf, sizeof buf), -1);
    int addr = 0;
    ASSERT_EQ(s_gethostbyname("localhost", &addr), 0);
    EXPECT_EQ(((unsigned char*)&addr)[0], 127);
    EXPECT_EQ(s_gethostbyname("qibt-no-such-host.invalid", &addr), -1);
}

TEST_F(Creds, CopiesIntoShortBuffersFailWithErange) {
    NEED_TEST_USERS();
    uid_t uid = getpwnam("qibt_u1")->pw_uid;
    gid_t gid = getgrnam("qibt_g1")->gr_gid;
    // 7 characters. A buffer of 7 has no room for the terminator and fails, one of 8 just fits.
    const size_t nameLen = strlen("qibt_u1");
    char buf[256];
    // A known filling, so that even a partial copy would show.
    memset(buf, 'z', sizeof buf);
    errno = 0;
    EXPECT_EQ(s_getusername(uid, buf, nameLen), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(buf[0], 'z') << "nothing is copied when the text does not fit";
    EXPECT_EQ(s_getusername(uid, buf, nameLen + 1), 0);
    EXPECT_STREQ(buf, "qibt_u1");
    errno = 0;
    EXPECT_EQ(s_getgroupname(gid, buf, 4), -1);
    EXPECT_EQ(errno, ERANGE);

    // Name, terminator, home, terminator.
    const size_t need = nameLen + 1 + strlen(getpwnam("qibt_u1")->pw_dir) + 1;
    struct passwd pw;
    errno = 0;
    // One byte less than needed is already refused. With a home of /home/u, for example, need
    // would be 7 + 1 + 7 + 1 = 16, and 15 would fail.
    EXPECT_EQ(s_getpwuid_r(uid, &pw, buf, need - 1, NULL), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(s_getpwuid_r(uid, &pw, buf, need, NULL), 0);
    struct group gr;
    errno = 0;
    // 8 bytes would hold "qibt_g1" and its terminator exactly, yet the call fails: a group record
    // takes more room than its name.
    EXPECT_EQ(s_getgrnam_r("qibt_g1", &gr, buf, 8, NULL), -1);
    EXPECT_EQ(errno, ERANGE);
}

TEST_F(Creds, PasswordAcceptedAndRefusedThroughPam) {
    NEED_TEST_USERS();
    struct Case {
        const char* user;
        const char* password;
        bool accepted;
    } cases[] = {
        {"qibt_u1", "qibt-pass-1", true},   {"qibt_u1", "wrong-password", false}, {"qibt_u1", "", false},
        {"qibt_exp", "qibt-pass-e", false},  // right password, expired account
        {"qibt_nosuchuser", "x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        // Taken anew for each row, since the rows share one cache and one count file.
        int before = children();
        char** groups = s_verify_login(NULL, c.user, NULL, c.password);
        EXPECT_EQ(groups != NULL, c.accepted);
        if (!c.accepted) {
            // A look-up may be repeated after a failure, a password check may not: each attempt
            // could count as another failed login on the host. Accepted logins are left out
            // because fetching the group names can start further children.
            EXPECT_EQ(children(), before + 1) << "one PAM attempt, never repeated";
        }
        if (groups) {
            std::set<std::string> names;
            // The list ends with a null pointer. A set is used because the order of the names is
            // not part of the check.
            for (char** p = groups; *p; p++) names.insert(*p);
            EXPECT_EQ(names, (std::set<std::string>{"qibt_g1", "qibt_g2"}));
        }
        // Null for the refused rows, so freeing no list at all must work too.
        s_free_grouplist(groups);
    }
}

// PAM directly, without forbidding empty passwords: PAM_SUCCESS when it lets user in.
int pamWithoutRefusal(const char* service, const char* user, const char* password) {
    // Answers each prompt with the same password. PAM releases the array and every answer with
    // free, hence calloc and strdup.
    struct pam_conv conv = {[](int n, const struct pam_message**, struct pam_response** resp, void* data) {
                                struct pam_response* r = (struct pam_response*)calloc((size_t)n, sizeof *r);
                                for (int i = 0; i < n; i++) r[i].resp = strdup((const char*)data);
                                *resp = r;
                                return PAM_SUCCESS;
                            },
                            (void*)password};
    pam_handle_t* h = NULL;
    int rc = pam_start(service, user, &conv, &h);
    if (rc != PAM_SUCCESS) return rc;
    // No flag is passed. PAM_DISALLOW_NULL_AUTHTOK would make this call refuse an empty password
    // by itself and spoil the comparison.
    rc = pam_authenticate(h, 0);
    // Authentication covers the password, this call covers the account, for instance whether it
    // has expired.
    if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(h, 0);
    // Takes the last result code, as PAM wants it, and releases the handle.
    pam_end(h, rc);
    return rc;
}

// A user without a password on a service that takes empty passwords: only the login check's own
// refusal keeps the user out.
TEST_F(Creds, EmptyPasswordIsRefusedWhereTheServiceWouldAcceptIt) {
    NEED_TEST_USERS();
    if (getpwnam("qibt_nopw") == NULL || access("/etc/pam.d/qibt-nullok", R_OK) != 0)
        GTEST_SKIP() << "needs qibt_nopw and the qibt-nullok service of scripts/test-users.sh";
    // The control for this test: if the service turned the user away anyway, the refusal below
    // would prove nothing.
    ASSERT_EQ(pamWithoutRefusal("qibt-nullok", "qibt_nopw", ""), PAM_SUCCESS) << "the service must let it in";
    int before = children();
    char** groups = s_verify_login("qibt-nullok", "qibt_nopw", NULL, "");
    EXPECT_EQ(groups, nullptr);
    s_free_grouplist(groups);
    // The refusal still costs one child, so it is not decided before a helper is started.
    EXPECT_EQ(children(), before + 1);
    EXPECT_EQ(s_verify_admin_user("qibt-nullok", "qibt_nopw", ""), false);
}

TEST_F(Creds, AuthGroupLockRefusesNonMemberWithItsMessage) {
    NEED_TEST_USERS();
    // Allocated with strdup because TearDown hands it to free.
    _auth_group_lock = strdup("qibt_staff, qibt_admin");
    LogCapture cap;
    // The password is the right one, which leaves the group lock as the reason for the refusal.
    char** groups = s_verify_login("chkpasswd", "qibt_u1", NULL, "qibt-pass-1");
    EXPECT_EQ(groups, nullptr);
    EXPECT_TRUE(
        cap.contains("Creds: s_verify_login, user is not a member of the required group(s) (see "
                     "auth_group_lock in qibrane.properties)"))
        << cap.text();
    // The same setting lets qibt_u2 in, so the lock picks out users and does not simply close the
    // login.
    groups = s_verify_login("chkpasswd", "qibt_u2", NULL, "qibt-pass-2");
    ASSERT_NE(groups, nullptr);
    s_free_grouplist(groups);
}

TEST_F(Creds, AdminCheckWantsRootWhenTheDaemonRunsAsRoot) {
    NEED_TEST_USERS();
    LogCapture cap;
    // A correct password of an ordinary user is not enough. NEED_TEST_USERS has made sure that the
    // test process runs as root, the case this rule is for.
    EXPECT_FALSE(s_verify_admin_user(NULL, "qibt_u1", "qibt-pass-1"));
    EXPECT_TRUE(cap.contains("Sorry, qibt_u1 is not admin user")) << cap.text();
    // The name root alone does not help either: the password is still checked.
    EXPECT_FALSE(s_verify_admin_user(NULL, "root", "surely-not-roots-password"));
}

TEST_F(Creds, HungHelperIsKilledAndTheLookupRetried) {
    NEED_TEST_USERS();
    // Names a marker file. One helper hangs and leaves its pid there, and those started after it
    // work normally, so a second attempt can succeed.
    setenv("QIB_TESTCRED_HANG_ONCE", (_dir + "/hung").c_str(), 1);
    LogCapture cap;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s_get_uid("qibt_u1"), (int)getpwnam("qibt_u1")->pw_uid);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Killed at the first safety pass after 15 s (the passes are 7 s apart), then the look-up made
    // again: only the work of the two helpers' starts and answers is stretched for the machine.
    EXPECT_GT(secs, 15.0);
    // The worst case comes from the spacing of the passes: a helper first seen at an age of 1 s is
    // seen again at 8, 15 and 22 s, and just the last of these is past the limit.
    EXPECT_LT(secs, 22.0 + testwait::ms(3000) / 1000.0) << "killed at the first safety pass after 15 s";
    // The helper that was killed and the one that gave the answer.
    EXPECT_EQ(children(), 2);
    EXPECT_TRUE(cap.contains("it's seems to have hung")) << cap.text();
}

// The hung limit is the setting's (a test on a loaded machine stretches it): a helper is killed at the
// first safety pass past it. Shortened here, so that the kill comes well before the product's 15 s.
TEST_F(Creds, AHelperIsKilledAsHungPastTheLimitSet) {
    NEED_TEST_USERS();
    // Puts the old limit back however the test is left, also when a failed assertion returns
    // early. Later tests depend on the 15 s.
    struct Restore {
        int ms = __atomic_load_n(&_credHungMs, __ATOMIC_RELAXED);
        ~Restore() { __atomic_store_n(&_credHungMs, ms, __ATOMIC_RELAXED); }
    } restore;
    __atomic_store_n(&_credHungMs, 1000, __ATOMIC_RELAXED);
    std::string hung = _dir + "/hung";
    setenv("QIB_TESTCRED_HANG_ONCE", hung.c_str(), 1);
    LogCapture cap;
    std::atomic<bool> done{false};
    // Needs no atomic: the thread writes it and the test reads it after join, which puts the two
    // in order.
    int uid = -1;
    auto start = std::chrono::steady_clock::now();
    auto since = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    std::thread t([&] {
        uid = s_get_uid("qibt_u1");
        done = true;
    });
    while (!cap.contains("it's seems to have hung") && since() < 40) usleep(50000);
    // When the message appeared, at most about 50 ms late. If it never did, this is about 40 s and
    // the upper bound below fails.
    double killedAt = since();
    while (!done && since() < 40) usleep(100000);
    // Nothing killed it: the test does, so that the thread ends.
    if (!done) kill(atoi(readFile(hung).c_str()), SIGKILL);
    // Has to come before the test ends: destroying a thread that was not joined ends the whole
    // process.
    t.join();
    // Guards against passing for the wrong reason: without a pid in the marker file there was no
    // hung helper to kill.
    EXPECT_FALSE(readFile(hung).empty()) << "no helper hung";
    EXPECT_GE(killedAt, 1.0) << "killed before the limit";
    EXPECT_LT(killedAt, 15.0) << "killed past the product's 15 s, not past the limit set";
    EXPECT_EQ(uid, (int)getpwnam("qibt_u1")->pw_uid);
}

// A password check whose helper is killed as hung (a machine so loaded that PAM took longer than the
// safety timer allows) neither accepted nor refused the password: it is not asked again, and the
// caller can tell that nothing was checked, so that no wrong password is counted or answered.
TEST_F(Creds, APasswordCheckWhoseHelperWasKilledAsHungCheckedNothing) {
    NEED_TEST_USERS();
    setenv("QIB_TESTCRED_HANG_ONCE", (_dir + "/hung").c_str(), 1);
    LogCapture cap;
    // Clears what an earlier check may have left, so that the state read below belongs to this
    // call.
    s_verify_login_forget();
    char** groups = s_verify_login(NULL, "qibt_u1", NULL, "wrong-password");
    EXPECT_EQ(groups, nullptr);
    s_free_grouplist(groups);
    EXPECT_TRUE(cap.contains("it's seems to have hung")) << cap.text();
    EXPECT_TRUE(s_verify_login_unchecked()) << "counted as a wrong password";
    EXPECT_EQ(children(), 1) << "a second PAM attempt";
    // A refusal that is answered is one.
    groups = s_verify_login(NULL, "qibt_u1", NULL, "wrong-password");
    EXPECT_EQ(groups, nullptr);
    // Nothing was cleared by hand since the killed check, so an answered refusal must reset the
    // state itself.
    EXPECT_FALSE(s_verify_login_unchecked());
}

// A service whose modules fail as on a host error (no memory, a module or its data missing) checked
// no password, the right one included: it is neither accepted nor refused, and not tried again.
TEST_F(Creds, APasswordTheHostsModulesCouldNotCheckIsNeitherAcceptedNorRefused) {
    NEED_TEST_USERS();
    if (access("/etc/pam.d/qibt-unavail", F_OK) != 0)
        GTEST_SKIP() << "needs the qibt-unavail service of scripts/test-users.sh";
    // The right and the wrong password must end the same way, since neither of them was really
    // looked at.
    for (const char* password : {"qibt-pass-1", "wrong-password"}) {
        SCOPED_TRACE(password);
        int before = children();
        s_verify_login_forget();
        char** groups = s_verify_login("qibt-unavail", "qibt_u1", NULL, password);
        EXPECT_EQ(groups, nullptr);
        s_free_grouplist(groups);
        EXPECT_TRUE(s_verify_login_unchecked()) << "counted as a wrong password";
        // Unlike a look-up, the check is given up after one child even though it brought no
        // answer.
        EXPECT_EQ(children(), before + 1) << "a second PAM attempt";
    }
}

// A look-up that holds no slot of the lock table (the group names of a login, any look-up while the
// table is full) starts a helper all the same: a hung one is killed like every other, or the thread
// that waits for it (a worker serving a login) waits for ever.
TEST_F(Creds, AHungHelperOfALookUpWithoutASlotIsKilled) {
    NEED_TEST_USERS();
    // The user is in the cache: the helper that hangs is one of its group look-ups.
    ASSERT_EQ(s_get_uid("qibt_u1"), (int)getpwnam("qibt_u1")->pw_uid);
    std::string hung = _dir + "/hung";
    // Set after the look-up above, or that one would be the helper that hangs.
    setenv("QIB_TESTCRED_HANG_ONCE", hung.c_str(), 1);
    LogCapture cap;
    std::atomic<bool> done{false};
    int rc = -1;
    char** names = NULL;
    auto start = std::chrono::steady_clock::now();
    std::thread t([&] {
        rc = s_getgrouplist("qibt_u1", &names);
        done = true;
    });
    while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(40)) usleep(100000);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Copied before the test's own kill below, which would also let the thread finish and hide the
    // failure.
    bool finished = done;
    // Nothing killed it: the test does, so that the thread ends.
    if (!finished) kill(atoi(readFile(hung).c_str()), SIGKILL);
    t.join();
    EXPECT_TRUE(finished) << "the hung helper was never killed";
    EXPECT_FALSE(readFile(hung).empty()) << "no helper hung";
    EXPECT_LT(secs, 25.0) << "killed at the first safety pass after 15 s";
    EXPECT_TRUE(cap.contains("it's seems to have hung")) << cap.text();
    // The look-up is repeated after the kill, so the caller gets its names and no error.
    EXPECT_EQ(rc, 0);
    std::set<std::string> got;
    // Releases the list by hand: each name is its own allocation, and so is the array. names stays
    // null if the call failed.
    for (char** p = names; p && *p; p++) {
        got.insert(*p);
        free(*p);
    }
    free(names);
    EXPECT_EQ(got, (std::set<std::string>{"qibt_g1", "qibt_g2"}));
}

// The helper runs PAM as root with every signal at its default: one the daemon's process ignores is
// not ignored there.
TEST_F(Creds, TheHelperStartsWithNoSignalIgnored) {
    NEED_TEST_USERS();
    // One row for each signal that some process of the daemon ignores while it may start a helper.
    struct Row {
        const char* what;
        int sig;
    } rows[] = {
        {"SIGCHLD, ignored by the module proxy and the file-transfer child", SIGCHLD},
        {"SIGHUP, ignored by the detached daemon", SIGHUP},
        {"SIGPIPE, ignored wherever the coms run", SIGPIPE},
    };
    std::string out = _dir + "/signals";
    setenv("QIB_TESTCRED_SIGNALS", out.c_str(), 1);
    for (auto& r : rows) {
        // An ignored signal stays ignored across exec, while one with a handler goes back to its
        // default. That is why the test ignores the signal and does not catch it.
        struct sigaction ignore, old;
        memset(&ignore, 0, sizeof ignore);
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ASSERT_EQ(sigaction(r.sig, &ignore, &old), 0) << r.what;
        // Removes the mask of the row before, so an old file cannot stand in for a missing one.
        unlink(out.c_str());
        // Without this the second row would be answered from the cache and no helper would start.
        flushCredsCache();
        int uid = s_get_uid("qibt_u1");
        // Restored ahead of the assertions, since a failed ASSERT leaves the function at once.
        sigaction(r.sig, &old, NULL);
        EXPECT_EQ(uid, (int)getpwnam("qibt_u1")->pw_uid) << r.what;
        // Signals 1 to 31 only: the C library's spawn keeps its own two above them ignored.
        std::string mask = readFile(out);
        ASSERT_FALSE(mask.empty()) << r.what;
        // The file holds a hexadecimal mask in which bit n - 1 stands for signal n: SIGHUP, 1, is
        // 0x1 and SIGPIPE, 13, is 0x1000. The constant keeps bits 0 to 30.
        EXPECT_EQ(strtoull(mask.c_str(), NULL, 16) & 0x7fffffffULL, 0ULL) << r.what << ": " << mask;
    }
}

TEST_F(Creds, HelperRepliesByteForByte) {
    NEED_TEST_USERS();
    const struct passwd* u1 = getpwnam("qibt_u1");
    // Built right away, while the static storage behind u1 still holds this user.
    std::string u1Record = userRecord(u1);
    uid_t u1uid = u1->pw_uid;
    const struct group* g2 = getgrnam("qibt_g2");
    gid_t g2gid = g2->gr_gid;
    // A request starts with the number of its operation, a reply in most rows with a status: 0
    // found, 1 unknown, 2 login refused. The list of groups by gid differs. It starts with the
    // count, then gives gid and status for each, so the unknown 47110 comes back as its id and a
    // 1, without a name.
    struct Case {
        const char* what;
        std::string request;
        std::string reply;
    } cases[] = {
        {"login accepted", Bytes().i(1).t("qibt_u1").t("qibt-pass-1").t("chkpasswd").s, u1Record},
        {"login refused", Bytes().i(1).t("qibt_u1").t("nope").t("chkpasswd").s, Bytes().i(2).s},
        {"user by uid", Bytes().i(2).i((int32_t)u1uid).s, u1Record},
        {"user by name", Bytes().i(3).t("qibt_u1").s, u1Record},
        {"unknown user", Bytes().i(3).t("qibt_nosuchuser").s, Bytes().i(1).s},
        {"group by gid", Bytes().i(4).i((int32_t)g2gid).s, Bytes().i(0).i((int32_t)g2gid).t("qibt_g2").s},
        {"group by name", Bytes().i(5).t("qibt_g2").s, Bytes().i(0).i((int32_t)g2gid).t("qibt_g2").s},
        {"unknown group", Bytes().i(4).i(47110).s, Bytes().i(1).s},
        {"host", Bytes().i(8).t("localhost").s, Bytes().i(0).b(127).b(0).b(0).b(1).s},
        {"unknown host", Bytes().i(8).t("qibt-no-such-host.invalid").s, Bytes().i(1).s},
        {"groups by gid", Bytes().i(9).i(2).i((int32_t)g2gid).i(47110).s,
         Bytes().i(2).i((int32_t)g2gid).i(0).i((int32_t)g2gid).t("qibt_g2").i(47110).i(1).s},
        {"no groups by gid", Bytes().i(9).i(0).s, Bytes().i(0).s},
        {"unknown operation", Bytes().i(10).s, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HelperRun r = runHelper(c.request);
        // A refusal, an unknown name and an unknown operation also exit with 0: the outcome is in
        // the reply, not in the exit code.
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.reply, c.reply);
    }
    // A request cut short ends the child with 11 and no reply.
    for (const std::string& cut : {Bytes().s, Bytes().i(3).s, Bytes().i(3).i(10).s + "abc", Bytes().i(2).s,
                                   Bytes().i(9).i(2).i(100).s, Bytes().i(9).i(-1).s}) {
        // One of these promises a name of 10 characters and brings 3, another announces 2 gids and
        // sends 1. A negative count is handled like a request that ends too early.
        HelperRun r = runHelper(cut);
        EXPECT_EQ(r.exitCode, 11);
        EXPECT_EQ(r.reply, "");
    }
}

// Parses an enumeration stream: (byte 1, ids, name)* then byte 0.
bool parseStream(const std::string& s, int ids,
                 std::vector<std::pair<std::string, std::vector<int32_t>>>& out) {
    size_t p = 0;
    // Copies n bytes and moves on, or returns false and moves nothing when fewer are left.
    auto take = [&](void* dst, size_t n) {
        if (p + n > s.size()) return false;
        memcpy(dst, s.data() + p, n);
        p += n;
        return true;
    };
    for (;;) {
        // A record with one id and the name "ga" takes 1 + 4 + 4 + 2 = 11 bytes, and a final 0
        // byte closes the stream.
        uint8_t more;
        if (!take(&more, 1)) return false;
        // The end byte must also be the last one: anything after it makes the stream invalid.
        if (more == 0) return p == s.size();
        std::vector<int32_t> v((size_t)ids);
        int32_t len;
        for (int i = 0; i < ids; i++)
            if (!take(&v[(size_t)i], 4)) return false;
        // The sign is tested before the cast to size_t, which would turn a negative length into a
        // huge one.
        if (!take(&len, 4) || len < 0 || p + (size_t)len > s.size()) return false;
        out.push_back({s.substr(p, (size_t)len), v});
        p += (size_t)len;
    }
}

TEST_F(Creds, HelperStreamsAllGroupsAndAllUsers) {
    NEED_TEST_USERS();
    std::vector<std::pair<std::string, std::vector<int32_t>>> groups, users;
    HelperRun g = runHelper(Bytes().i(6).s);
    EXPECT_EQ(g.exitCode, 0);
    // A group record carries one id, its gid. The user records further down carry two, uid and
    // gid.
    ASSERT_TRUE(parseStream(g.reply, 1, groups));
    bool found = false;
    for (auto& e : groups)
        found |= e.first == "qibt_g2" && e.second[0] == (int32_t)getgrnam("qibt_g2")->gr_gid;
    EXPECT_TRUE(found);

    HelperRun u = runHelper(Bytes().i(7).s);
    EXPECT_EQ(u.exitCode, 0);
    ASSERT_TRUE(parseStream(u.reply, 2, users));
    found = false;
    for (auto& e : users)
        found |= e.first == "qibt_u1" && e.second[0] == (int32_t)getpwnam("qibt_u1")->pw_uid;
    EXPECT_TRUE(found);
}

// The smallest buffer in which the system hands over the group (or user) record of name.
size_t bufferNeeded(bool group, const std::string& name) {
    // Binary search: sizes below lo are known to fail, and hi is the smallest size known to fit.
    // The starting hi of 1 MiB is taken to fit without being tried, so it is also the largest
    // result possible.
    size_t lo = 1, hi = 1 << 20;
    std::vector<char> buf(hi);
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        struct group gr, *gres = NULL;
        struct passwd pw, *pres = NULL;
        // A return of 0 with a null result means that there is no such record. That counts as not
        // fitting, so a missing name ends at the upper limit.
        bool fits = group ? getgrnam_r(name.c_str(), &gr, buf.data(), mid, &gres) == 0 && gres != NULL
                          : getpwnam_r(name.c_str(), &pw, buf.data(), mid, &pres) == 0 && pres != NULL;
        if (fits) {
            // mid fits and stays a candidate, while in the other branch it failed and is left out.
            // So the range shrinks in every round and closes on the smallest size that fits.
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

// With creds_buffer_size set just below the largest record, every record still comes back: a list
// cut at the record that did not fit must never pass for the whole one.
TEST_F(Creds, EnumerationsWithASetBufferSizeKeepRecordsLargerThanIt) {
    NEED_TEST_USERS();
    for (int op : {OP_GET_ALL_GROUPS, OP_GET_ALL_USERS}) {
        bool groups = op == OP_GET_ALL_GROUPS;
        SCOPED_TRACE(groups ? "groups" : "users");
        // The reference: every name the system's own enumeration returns, read in this process
        // without a helper.
        std::set<std::string> system;
        if (groups) {
            setgrent();
            while (struct group* g = getgrent()) system.insert(g->gr_name);
            endgrent();
        } else {
            setpwent();
            while (struct passwd* p = getpwent()) system.insert(p->pw_name);
            endpwent();
        }
        size_t largest = 0;
        for (const std::string& name : system) largest = std::max(largest, bufferNeeded(groups, name));
        // Keeps the size passed below at 1 or more, because 0 is what runHelper sends when no size
        // is set.
        ASSERT_GT(largest, 1u);
        // One byte short of the largest need, so at least one record cannot fit in the size that
        // was set.
        HelperRun r = runHelper(Bytes().i(op).s, largest - 1);
        EXPECT_EQ(r.exitCode, 0);
        std::vector<std::pair<std::string, std::vector<int32_t>>> got;
        ASSERT_TRUE(parseStream(r.reply, groups ? 1 : 2, got));
        std::set<std::string> names;
        for (auto& e : got) names.insert(e.first);
        // Comparing the whole sets catches a list that stops early as well as one that skips the
        // large record.
        EXPECT_EQ(names, system);
    }
}

// Works with canned replies alone, so it needs neither root nor the test users. Each row checks
// both directions: that the reply is understood and that the request had exactly the expected
// bytes.
TEST_F(Creds, ParentWritesEachRequestAndReadsItsReply) {
    struct Case {
        const char* what;
        std::string reply;
        std::function<bool()> call;
        std::string request;
    } cases[] = {
        {"user by name", Bytes().i(0).i(5000).i(6000).t("fake").t("/home/fake").i(2).i(6000).i(6001).s,
         [] { return s_get_uid("fake") == 5000; }, Bytes().i(3).t("fake").s},
        {"user by uid", Bytes().i(0).i(5001).i(6000).t("fake1").t("").i(0).s,
         [] {
             char b[32];
             return s_getusername(5001, b, sizeof b) == 0 && strcmp(b, "fake1") == 0;
         },
         Bytes().i(2).i(5001).s},
        {"group by gid", Bytes().i(0).i(777).t("grp7").s,
         [] {
             char b[32];
             return s_getgroupname(777, b, sizeof b) == 0 && strcmp(b, "grp7") == 0;
         },
         Bytes().i(4).i(777).s},
        {"group by name", Bytes().i(0).i(778).t("grp8").s, [] { return s_get_gid("grp8") == 778; },
         Bytes().i(5).t("grp8").s},
        {"host", Bytes().i(0).b(10).b(1).b(2).b(3).s,
         [] {
             // The four address bytes are passed through as they come, so 10 is first in memory
             // and 3 is last.
             int a = 0;
             return s_gethostbyname("h1", &a) == 0 && ((unsigned char*)&a)[0] == 10 &&
                    ((unsigned char*)&a)[3] == 3;
         },
         Bytes().i(8).t("h1").s},
        {"login", Bytes().i(2).s, [] { return s_verify_login("svc", "fake", "dom", "pw") == NULL; },
         Bytes().i(1).t("fake").t("pw").t("svc").s},
        {"all groups", Bytes().b(1).i(900).t("ga").b(1).i(901).t("gb").b(0).s,
         [] {
             void* it = NULL;
             s_setgrent(&it);
             // A set, so the order of the groups is left open. The users in the next row are kept
             // in a vector and must come in the order sent.
             std::set<std::string> seen;
             struct group gr;
             char b[64];
             while (s_getgrent_r(it, &gr, b, sizeof b) == 1) seen.insert(gr.gr_name);
             s_endgrent(it);
             return seen == std::set<std::string>{"ga", "gb"};
         },
         Bytes().i(6).s},
        {"all users", Bytes().b(1).i(1).i(2).t("ua").b(1).i(3).i(4).t("ub").b(0).s,
         [] {
             void* it = NULL;
             s_setpwent(&it);
             std::vector<std::string> seen;
             struct passwd pw;
             char b[64];
             while (s_getpwent_r(it, &pw, b, sizeof b) == 1) seen.push_back(pw.pw_name);
             s_endpwent(it);
             return seen == std::vector<std::string>{"ua", "ub"};
         },
         Bytes().i(7).s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows share one cache: an answer kept from an earlier row would leave the request
        // file unwritten.
        flushCredsCache();
        std::string reqFile = fakeReply(c.reply);
        EXPECT_TRUE(c.call());
        // The login row shows what is sent: user, password and service, while the domain "dom"
        // appears nowhere in the request.
        EXPECT_EQ(readFile(reqFile), c.request);
    }
}

TEST_F(Creds, ShortOrMalformedRepliesAreLoggedWithTheMissingItem) {
    struct Case {
        const char* what;
        std::function<int()> call;
        std::string reply;
        // The number tells which item was missing or not acceptable. For a user that is 1 for the
        // status, 2 the uid, 3 the gid, 4 the length of the name, 5 its characters, 6 the group
        // count and 7 the gids. A count of 70000 is turned down as 6, just like an absent one.
        const char* suffix;
    } cases[] = {
        {"user: nothing", [] { return s_get_uid("u"); }, "", " (1)"},
        {"user: status only", [] { return s_get_uid("u"); }, Bytes().i(0).s, " (2)"},
        {"user: no gid", [] { return s_get_uid("u"); }, Bytes().i(0).i(1).s, " (3)"},
        {"user: name cut", [] { return s_get_uid("u"); }, Bytes().i(0).i(1).i(2).i(9).s + "ab", " (5)"},
        {"user: negative length", [] { return s_get_uid("u"); }, Bytes().i(0).i(1).i(2).i(-4).s, " (4)"},
        {"user: no count", [] { return s_get_uid("u"); }, Bytes().i(0).i(1).i(2).t("u").t("/").s, " (6)"},
        {"user: huge count", [] { return s_get_uid("u"); }, Bytes().i(0).i(1).i(2).t("u").t("/").i(70000).s,
         " (6)"},
        {"user: ids cut", [] { return s_get_uid("u"); }, Bytes().i(0).i(1).i(2).t("u").t("/").i(3).i(1).s,
         " (7)"},
        {"group: nothing", [] { return s_get_gid("g"); }, "", " (104)"},
        {"host: no address",
         [] {
             int a;
             return s_gethostbyname("h", &a);
         },
         Bytes().i(0).s, " (2)"},
        {"all groups: no end byte",
         [] {
             void* it;
             s_setgrent(&it);
             s_endgrent(it);
             return -1;
         },
         Bytes().b(1).i(5).t("g5").s, " (100)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        flushCredsCache();
        fakeReply(c.reply);
        LogCapture cap;
        int before = children();
        EXPECT_EQ(c.call(), -1);
        // The line break is part of the text searched for, so the message must end right after the
        // number.
        EXPECT_TRUE(cap.contains(std::string("Creds: unable to read error reply from child process") +
                                 c.suffix + "\n"))
            << cap.text();
        // A broken reply is no answer, so the look-up is tried again, up to three children in all.
        EXPECT_EQ(children(), before + 3) << "three attempts";
    }
}

TEST_F(Creds, HelperStartsWithOnlyItsThreeDescriptors) {
    // A descriptor the process opened without close-on-exec must not reach the helper.
    int leaky = dup(2);
    ASSERT_GE(leaky, 0);
    std::string fds = _dir + "/fds";
    setenv("QIB_TESTCRED_FDS", fds.c_str(), 1);
    // Status 1, user unknown, is a complete answer, so a single helper run settles the look-up.
    fakeReply(Bytes().i(1).s);
    EXPECT_EQ(s_get_uid("qibt_fd_probe"), -1);
    close(leaky);
    std::string list = readFile(fds);
    std::set<std::string> got;
    std::istringstream in(list);
    for (std::string l; std::getline(in, l);) got.insert(l);
    EXPECT_EQ(got, (std::set<std::string>{"0", "1", "2"})) << list;
}

// A process started with its standard streams closed keeps none of the helper's pipes there: what it
// writes to stdout or stderr (log lines) would go into the request, what it reads from stdin would
// come out of the reply.
TEST_F(Creds, NoEndOfTheHelpersPipesIsAStandardStream) {
    fakeReply(Bytes().i(1).s);
    // Keeps the helper and its pipes alive for 800 ms, while the watching thread looks every 5 ms.
    setenv("QIB_TESTCRED_DELAY_MS", "800", 1);
    std::string pipesFile = _dir + "/pipes";
    setenv("QIB_TESTCRED_PIPES", pipesFile.c_str(), 1);
    int saved[3];
    // The copies go to descriptor 3 or above, out of the way of the three being closed, and carry
    // close-on-exec so that the helper does not inherit them.
    for (int i = 0; i < 3; i++) ASSERT_GE(saved[i] = fcntl(i, F_DUPFD_CLOEXEC, 3), 0);
    // Until the streams are restored there must be no assertion: its text would have nowhere to
    // go, and an early return would leave the process without its standard streams.
    for (int i = 0; i < 3; i++) close(i);
    std::atomic<bool> done{false};
    // Every pipe seen at a standard descriptor; only the helper's count (the sanitizer's runtime
    // makes and closes pipes of its own for an instant).
    std::set<std::pair<int, std::string>> seen;
    std::thread watch([&] {
        while (!done) {
            for (int i = 0; i < 3; i++) {
                // readlink adds no terminator. The zeroed buffer and the size reduced by one make
                // sure that there is one.
                char link[64] = "";
                ssize_t n = readlink(("/proc/self/fd/" + std::to_string(i)).c_str(), link, sizeof link - 1);
                if (n > 0 && strncmp(link, "pipe:", 5) == 0) seen.insert({i, link});
            }
            usleep(5000);
        }
    });
    int uid = s_get_uid("qibt_stdio_probe");
    done = true;
    // The thread fills seen, so the set may be read only after this.
    watch.join();
    for (int i = 0; i < 3; i++) {
        // dup2 also drops the close-on-exec flag, so the restored streams are inherited by
        // children again.
        dup2(saved[i], i);
        close(saved[i]);
    }
    EXPECT_EQ(uid, -1);
    std::set<std::string> helpers;
    std::istringstream in(readFile(pipesFile));
    for (std::string l; std::getline(in, l);) helpers.insert(l);
    // With no list from the helper, the comparison below would be empty and pass without having
    // tested anything.
    ASSERT_FALSE(helpers.empty()) << "the helper said nothing of its pipes";
    std::set<int> held;
    for (const auto& s : seen)
        if (helpers.count(s.second)) held.insert(s.first);
    EXPECT_EQ(held, std::set<int>{}) << "standard descriptors that held a pipe of the helper";
}

// Each attempt that could not start a helper says so; none is taken for an answer.
TEST_F(Creds, HelperThatCannotStartIsReported) {
    struct Case {
        const char* what;
        std::string path;
    };
    const Case cases[] = {
        {"a missing executable: each attempt's spawn fails", _dir + "/no-such-qibraned"},
        // A client program: only the daemon sets the path.
        {"no path set: nothing is started", ""},
    };
    const std::string said = "lookup: unable to execute -testcred command";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        flushCredsCache();
        // Not put back here, because the next SetUp sets the path again.
        snprintf(commandPath, sizeof commandPath, "%s", c.path.c_str());
        LogCapture cap;
        EXPECT_EQ(s_get_uid("qibt_u1"), -1);
        // EIO and not ENOENT: nobody said that the user does not exist.
        EXPECT_EQ(errno, EIO);
        std::string text = cap.text();
        int times = 0;
        // Counts the occurrences, starting each search one character after the last hit.
        for (size_t at = text.find(said); at != std::string::npos; at = text.find(said, at + 1)) times++;
        EXPECT_EQ(times, 3) << text;
    }
}

TEST_F(Creds, UserInMoreThanAHundredGroupsGetsThemAll) {
    NEED_TEST_USERS();
    const struct passwd* pw = getpwnam("qibt_many");
    uid_t uid = pw->pw_uid;
    int n = 4096;
    std::vector<gid_t> sys((size_t)n);
    getgrouplist("qibt_many", pw->pw_gid, sys.data(), &n);
    // The test is about more than a hundred groups, so it checks first that the machine's own
    // answer has that many.
    ASSERT_GT(n, 100);

    std::vector<gid_t> got(4096);
    // In and out, like the n above: the room in the array going in, the number of gids coming out.
    int count = (int)got.size();
    ASSERT_EQ(s_getgroups(uid, got.data(), &count), 0);
    EXPECT_EQ(count, n);
    // Too little room is no error here: the call succeeds with the first two gids and says 2,
    // where getgrouplist would return -1.
    count = 2;
    ASSERT_EQ(s_getgroups(uid, got.data(), &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(s_getgroups(uid, NULL, &count), -1);

    // The group enumeration fills the cache, so the names come without a child per group.
    void* it = NULL;
    // The enumeration is read in full by s_setgrent, so ending it at once still leaves the groups
    // in the cache.
    ASSERT_EQ(s_setgrent(&it), 0);
    s_endgrent(it);
    // Taken after the enumeration, whose own child must not count against the look-up.
    int before = children();
    char** names = NULL;
    ASSERT_EQ(s_getgrouplist("qibt_many", &names), 0);
    EXPECT_EQ(children(), before);
    std::set<std::string> set;
    for (char** p = names; *p; p++) set.insert(*p);
    s_free_grouplist(names);
    // As many different names as the system has gids: no group is lost and none is listed twice.
    EXPECT_EQ((int)set.size(), n);
    EXPECT_TRUE(set.count("qibt_m001") && set.count("qibt_m120"));
}

// The groups of a user the cache does not hold come in one helper run, however many: a login of a
// user in a hundred groups starts two children (its password check and its groups), not one a group.
TEST_F(Creds, AUsersGroupsComeInOneHelperRun) {
    NEED_TEST_USERS();
    const struct passwd* pw = getpwnam("qibt_many");
    int n = 4096;
    std::vector<gid_t> sys((size_t)n);
    getgrouplist("qibt_many", pw->pw_gid, sys.data(), &n);
    ASSERT_GT(n, 100);
    char** names = NULL;
    ASSERT_EQ(s_getgrouplist("qibt_many", &names), 0);
    // The first child brings the user with all gids, the second turns the whole list of gids into
    // names.
    EXPECT_EQ(children(), 2) << "the user, then all its groups";
    std::set<std::string> set;
    for (char** p = names; *p; p++) set.insert(*p);
    s_free_grouplist(names);
    EXPECT_EQ((int)set.size(), n);
    EXPECT_TRUE(set.count("qibt_m001") && set.count("qibt_m120"));
    // Known now: no child at all.
    ASSERT_EQ(s_getgrouplist("qibt_many", &names), 0);
    s_free_grouplist(names);
    EXPECT_EQ(children(), 2);

    // Empties the cache but not the count file, so the login below starts counting from 2.
    flushCredsCache();
    char** groups = s_verify_login(NULL, "qibt_many", NULL, "qibt-pass-m");
    ASSERT_NE(groups, nullptr);
    int count = 0;
    for (char** p = groups; *p; p++) count++;
    s_free_grouplist(groups);
    EXPECT_EQ(count, n);
    EXPECT_EQ(children(), 4) << "the password check (which brings the user), then the groups";
}

TEST_F(Creds, MissingPrimaryGroupIsListedByItsId) {
    NEED_TEST_USERS();
    const struct passwd* pw = getpwnam("qibt_orphan");
    ASSERT_NE(pw, nullptr);
    // A gid that no group entry names is shown as its decimal number, so the list still has an
    // entry for it.
    std::string id = std::to_string(pw->pw_gid);
    char** names = NULL;
    ASSERT_EQ(s_getgrouplist("qibt_orphan", &names), 0);
    ASSERT_NE(names[0], nullptr);
    EXPECT_EQ(id, names[0]);
    s_free_grouplist(names);
    // An unknown user is an error and not an empty list.
    EXPECT_EQ(s_getgrouplist("qibt_nosuchuser", &names), -1);
}

TEST_F(Creds, ExpiredAnswersAreAskedAgain) {
    NEED_TEST_USERS();
    EXPECT_GT(s_get_uid("qibt_u1"), 0);
    EXPECT_EQ(s_get_uid("qibt_nosuchuser"), -1);
    EXPECT_EQ(children(), 2);
    // Makes the stored answers count as expired without waiting. Found and not found are both
    // asked again, which takes the count from 2 to 4.
    timeoutCredsCache();
    EXPECT_GT(s_get_uid("qibt_u1"), 0);
    EXPECT_EQ(s_get_uid("qibt_nosuchuser"), -1);
    EXPECT_EQ(children(), 4);
}

TEST_F(Creds, EnumerationsReturnEachRecordThenZero) {
    NEED_TEST_USERS();
    void* it = NULL;
    ASSERT_EQ(s_setpwent(&it), 0);
    struct passwd pw;
    char buf[512];
    bool u1 = false;
    int n = 0;
    int r;
    // 1 stands for a record delivered, 0 for the end. The record's strings lie in buf and are
    // overwritten by the next call.
    while ((r = s_getpwent_r(it, &pw, buf, sizeof buf)) == 1) {
        n++;
        u1 |= strcmp(pw.pw_name, "qibt_u1") == 0;
    }
    EXPECT_EQ(r, 0);
    // Asking again after the end keeps returning 0 and does not start over.
    EXPECT_EQ(s_getpwent_r(it, &pw, buf, sizeof buf), 0);
    s_endpwent(it);
    EXPECT_TRUE(u1);
    // A rough lower bound, so that a list broken off after a few records does not pass.
    EXPECT_GT(n, 5);

    ASSERT_EQ(s_setgrent(&it), 0);
    struct group gr;
    bool g1 = false;
    while ((r = s_getgrent_r(it, &gr, buf, sizeof buf)) == 1) g1 |= strcmp(gr.gr_name, "qibt_g1") == 0;
    EXPECT_EQ(r, 0);
    s_endgrent(it);
    EXPECT_TRUE(g1);
    // A second enumeration within 200 s uses the cache.
    int before = children();
    ASSERT_EQ(s_setgrent(&it), 0);
    s_endgrent(it);
    EXPECT_EQ(children(), before);
}

TEST_F(Creds, HelperTraceNeverHoldsThePasswordNorFollowsALink) {
    NEED_TEST_USERS();
    const char* path = "/tmp/qibrane-testcred.out";
    // Removes a trace from an earlier run, whose text could otherwise satisfy the checks below.
    unlink(path);
    // At this level the helper writes its trace file. TearDown puts the old level back.
    _debug_creds = TRACE;
    char** groups = s_verify_login(NULL, "qibt_u1", NULL, "qibt-pass-1");
    ASSERT_NE(groups, nullptr);
    s_free_grouplist(groups);
    std::string text = readFile(path);
    EXPECT_NE(text.find("Session started"), std::string::npos) << text;
    // Operation 1 is the login, so the trace does cover the run that was given the password.
    // Without this the search for the password would mean little.
    EXPECT_NE(text.find("Operation: 1"), std::string::npos) << text;
    EXPECT_EQ(text.find("qibt-pass-1"), std::string::npos) << text;
    struct stat st;
    ASSERT_EQ(stat(path, &st), 0);
    // Readable and writable by the owner alone, as the trace names users and what was asked about
    // them.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A link planted at the name is not followed.
    unlink(path);
    std::string target = _dir + "/victim";
    writeFile(target, "keep");
    ASSERT_EQ(symlink(target.c_str(), path), 0);
    // Forces a new helper run, since an answer from the cache would never touch the trace file.
    flushCredsCache();
    EXPECT_GT(s_get_uid("qibt_u1"), 0);
    // Neither emptied nor added to, and the look-up above was answered all the same.
    EXPECT_EQ(readFile(target), "keep");
    unlink(path);
}

// Any user may leave something at the trace file's name in /tmp before a traced helper starts: a
// look-up is answered at once whatever it is, and nothing of his is written, nor anything into a
// file of root's that he gave a second name there.
TEST_F(Creds, WhatAnotherUserLeftAtTheTraceNameNeverHoldsALookUp) {
    NEED_TEST_USERS();
    struct passwd* pw = getpwnam("qibt_u2");
    ASSERT_NE(pw, nullptr);
    uid_t other = pw->pw_uid;
    const char* path = "/tmp/qibrane-testcred.out";
    std::string roots = _dir + "/roots";
    // Each plant function puts one kind of thing at the trace name and returns 0 when that worked.
    struct Case {
        const char* what;
        std::function<int()> plant;
        bool his = true;           // what stands at the name is made his
        const char* kept = "his";  // what a file there still holds
    } cases[] = {
        {"a FIFO no one reads", [&] { return mkfifo(path, 0666); }},
        {"a file of his",
         [&] {
             writeFile(path, "his");
             return chmod(path, 0666);
         }},
        {"a second name of a file of root's",
         [&] {
             writeFile(roots, "root's");
             return chmod(roots.c_str(), 0600) == 0 ? link(roots.c_str(), path) : -1;
         },
         false, "root's"},
    };
    // Without tracing the helper would have no reason to open the name at all.
    _debug_creds = TRACE;
    for (const Case& c : cases) {
        unlink(path);
        ASSERT_EQ(c.plant(), 0) << c.what;
        // Left out for the second name of root's file: both names share one inode, so a change of
        // owner would give away the file itself.
        if (c.his) {
            // Acts on the name itself and would not follow a symbolic link to its target.
            ASSERT_EQ(lchown(path, other, other), 0) << c.what;
        }
        // A cached uid from the row before would answer at once and hide a helper that is held up.
        flushCredsCache();
        auto start = std::chrono::steady_clock::now();
        int uid = s_get_uid("qibt_u1");
        auto took = std::chrono::steady_clock::now() - start;
        long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
        EXPECT_GT(uid, 0) << c.what;
        // Well inside the time after which a helper counts as hung and is killed.
        EXPECT_LT(ms, 3000) << c.what;
        struct stat st;
        // Whatever was planted must still stand at the name after the look-up.
        ASSERT_EQ(lstat(path, &st), 0) << c.what;
        // Only a regular file is read back: opening a FIFO that has no writer would block the test
        // itself.
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(readFile(path), c.kept) << c.what;
        }
    }
    unlink(path);
}

}  // namespace
