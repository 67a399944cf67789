/*
 * Runs the host operations against a scratch install directory whose bin/ holds small shell
 * scripts in place of the real tools. The tests call hostOperation or hostGetStats, then judge the
 * result by return code, completed value, log text and the files the scripts leave behind. The
 * fixture redirects the install path of the shared Qibrane instance and replaces the exit and
 * reboot hooks with counters, so such requests can be made without ending the test process. Help
 * reports finish in the background and have to be waited for before their files are read.
 */
#include "server/hostops.h"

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

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "directory/attributes.h"
#include "directory/future.h"
#include "directory/principal.h"
#include "directory/secobj.h"
#include "runtime/qibrane_os.h"
#include "runtime/tests/log_capture.h"
#include "runtime/unix_creds.h"
#include "server/qibrane.h"
#include "zem/any.h"

namespace {

// A file that does not exist reads as an empty string, so a check for absence needs access()
// instead.
std::string slurp(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void script(const std::string& path, const std::string& body) {
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // mode changes. An existing script is replaced, which lets a test swap in its own collector.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
}

// Counted by the hooks set in SetUp. They sit at namespace scope because the lambdas there capture
// nothing.
int exits = 0, reboots = 0;

// The outcome of one execute: its code, and the completed value's text or type.
struct Outcome {
    int rc;
    bool complete;
    int type;
    std::string text;
    int number;
};

// An install tree whose bin/mine and bin/make-help-report.sh record their arguments, one per line.
class HostOps : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qibhostXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // mkdtemp creates the directory with mode 0700; this lets other users enter it.
        chmod(dir.c_str(), 0755);
        ASSERT_EQ(mkdir((dir + "/bin").c_str(), 0755), 0);
        // Each run appends a closing "--" line after its arguments, so counting those lines counts
        // the runs.
        script(dir + "/bin/mine", "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" + dir +
                                      "/mine.args\"; done\n"
                                      "echo '--' >> \"" +
                                      dir + "/mine.args\"\nprintf '{ \"cpu\": 7 }'\n");
        // The first argument is the status id, which names the status file. The file gets "0"
        // while the script exits with 3, so a test can tell the two results apart.
        script(dir + "/bin/make-help-report.sh", "pwd > \"" + dir +
                                                     "/report.cwd\"\n"
                                                     "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" +
                                                     dir +
                                                     "/report.args\"; done\n"
                                                     "echo report-output\nprintf 0 > \"" +
                                                     dir + "/bin/.help-report-$1\"\nexit 3\n");
        snprintf(commandPath, sizeof commandPath, "%s", QIB_TESTCRED_PATH);
        q = Qibrane::instance();
        // A copy of the text, needed because the next line overwrites the buffer it comes from.
        saved = q->_installDir;
        snprintf(q->_installDir, sizeof q->_installDir, "%s", dir.c_str());
        exits = reboots = 0;
        _hostDoExit = [] { exits++; };
        _hostDoReboot = [] { reboots++; };
    }
    void TearDown() override {
        snprintf(q->_installDir, sizeof q->_installDir, "%s", saved.c_str());
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Takes ownership of args and passes them as a null-terminated array. The value is copied into
    // the Outcome before the arguments are deleted; text and number stay at their defaults when
    // the value has another type.
    Outcome run(const char* method, std::vector<Any*> args, const Principal* p = nullptr) {
        args.push_back(nullptr);
        FutureResult r(nullptr);
        // Braced initializers are evaluated from left to right, so the operation has run by the
        // time r.complete is read.
        Outcome o{hostOperation(p, method, args.data(), &r), r.complete, 0, "", 0};
        if (r.value) {
            o.type = r.value->getTypeId();
            if (r.value->getType() == ANY_STRING) o.text = r.value->getText();
            if (r.value->getType() == ANY_INT32) o.number = r.value->getInt32();
        }
        for (Any* a : args) delete a;
        return o;
    }
    // Line ends are dropped, and a missing file gives an empty vector.
    std::vector<std::string> lines(const std::string& file) {
        std::vector<std::string> out;
        std::istringstream in(slurp(dir + "/" + file));
        std::string l;
        while (std::getline(in, l)) out.push_back(l);
        return out;
    }
    // Polls every 50 ms, 200 times, so it gives up with false after about 10 seconds.
    bool waitReportDone() {
        for (int i = 0; i < 200; i++) {
            if (helpReportState().last != 0) return true;
            usleep(50000);
        }
        return false;
    }

    Qibrane* q;
    std::string dir, saved;
};

TEST_F(HostOps, EqualStatisticsRequestsRunTheCollectorOnce) {
    // Builds a new map per call, since run deletes its arguments. A cache hit between two calls
    // therefore rests on equal content, not on the same pointer.
    auto map = [](const char* period) {
        Attributes* a = new Attributes();
        a->setAttribute("period", period);
        a->setAttribute("count", 3);
        return new Any(static_cast<Translatable*>(a));
    };
    Outcome a = run("getStats", {map("5m")});
    EXPECT_EQ(a.rc, 0);
    EXPECT_TRUE(a.complete);
    EXPECT_EQ(a.text, "{ \"cpu\": 7 }");
    Outcome b = run("getStats", {map("5m")});
    EXPECT_EQ(b.text, a.text);
    std::vector<std::string> once = lines("mine.args");
    // Names in map order (newest first), each value one argument, then the install path.
    ASSERT_EQ(std::count(once.begin(), once.end(), "--"), 1);
    // period was set first and count second, so count leads here.
    EXPECT_EQ(once[0], "-count");
    EXPECT_EQ(once[1], "3");
    EXPECT_EQ(once[2], "-period");
    EXPECT_EQ(once[3], "5m");
    EXPECT_EQ(once[4], "-installPath");
    EXPECT_EQ(once[5], dir);

    // Another map, with shell metacharacters: run again, every value reaching mine as it is.
    const char* nasty = "x; touch /tmp/qib-pwned $(id) `id` | > <";
    run("getStats", {map(nasty)});
    std::vector<std::string> twice = lines("mine.args");
    // Two end marks prove that the collector did run for this map. Finding the whole value as one
    // line shows it was not split, and the absent /tmp/qib-pwned shows that no shell interpreted
    // it.
    EXPECT_EQ(std::count(twice.begin(), twice.end(), "--"), 2);
    EXPECT_NE(std::find(twice.begin(), twice.end(), nasty), twice.end());
    EXPECT_NE(access("/tmp/qib-pwned", F_OK), 0);

    // A missing argument and one of the wrong type give the same code.
    EXPECT_EQ(run("getStats", {}).rc, 24);
    EXPECT_EQ(run("getStats", {new Any("not a map")}).rc, 24);
}

TEST_F(HostOps, StatisticsRunAtMostFourCollectorsAtOnceAndKeepABoundedCache) {
    // Each collector run records its start, then waits for the go file (20 s at most).
    script(dir + "/bin/mine", "echo x >> \"" + dir + "/started\"\ni=0\nwhile [ ! -e \"" + dir +
                                  "/go\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n"
                                  "printf '{ \"cpu\": 1 }'\n");
    // The returned text is malloc memory that the caller frees. A different n makes a different
    // map, so the cache cannot answer in place of a collector.
    auto ask = [](int n) {
        Attributes a;
        a.setAttribute("n", n);
        char* out = hostGetStats(&a);
        std::string s = out ? out : "";
        free(out);
        return s;
    };
    const std::string busy = "{ \"error\": \"Too many statistics requests at once\" }";
    LogCapture cap;
    std::atomic<int> refused{0}, answered{0};
    std::vector<std::thread> askers;
    for (int i = 0; i < 10; i++)
        askers.emplace_back([&, i] {
            std::string out = ask(i);
            if (out == busy) refused++;
            if (out == "{ \"cpu\": 1 }") answered++;
        });
    // Those refused answer at once; the others wait for their collector.
    for (int i = 0; i < 600 && (refused.load() < 6 || lines("started").size() < 4); i++) usleep(50000);
    // These counts are taken before the go file exists, while the four collectors still wait: 10
    // requests less 4 running leaves 6 refused.
    EXPECT_EQ(refused.load(), 6);
    EXPECT_EQ(lines("started").size(), 4u);
    // The file stays in place, so the collectors started further down finish without waiting.
    std::ofstream(dir + "/go") << "go";
    // Joining first makes the answered count final.
    for (std::thread& t : askers) t.join();
    EXPECT_EQ(answered.load(), 4);
    EXPECT_TRUE(cap.contains("GETSTATS: refused: 4 collectors are running")) << cap.text();

    // 66 further maps: the oldest two answers are dropped, the newest still served from the cache.
    for (int i = 100; i < 166; i++) ASSERT_EQ(ask(i), "{ \"cpu\": 1 }");
    size_t runs = lines("started").size();
    // 4 runs from the threads plus 66 from the loop; the 6 refused requests started nothing.
    EXPECT_EQ(runs, 70u);
    // Asked before 100 because a hit starts no collector, which leaves runs valid as the base for
    // the next comparison.
    ask(165);
    EXPECT_EQ(lines("started").size(), runs) << "the newest answer is cached";
    ask(100);
    EXPECT_EQ(lines("started").size(), runs + 1) << "the oldest answer was dropped";
}

TEST_F(HostOps, AMissingCollectorAnswersTheErrorText) {
    unlink((dir + "/bin/mine").c_str());
    // A null map is accepted. The failure to start the program comes back as JSON error text, not
    // as a null pointer.
    char* out = hostGetStats(nullptr);
    EXPECT_STREQ(out, "{ \"error\": \"Unable to create UNIX pipe\" }");
    free(out);
}

// The collector runs as the daemon's user, root often, by its name in bin/: one another user may
// write, or one of his (a former lock user's, say), is not run.
TEST_F(HostOps, ACollectorAnotherUserMayChangeIsNotRun) {
    struct passwd* pw = getpwnam("qibt_u1");
    if (geteuid() != 0 || pw == nullptr) GTEST_SKIP() << "needs root and the test user qibt_u1";
    struct Case {
        const char* what;
        // Write permission beyond the owner is enough for refusal: 0777 & 022 is 022 and 0775 &
        // 022 is 020, while 0755 gives 0. The last case has a harmless mode and is refused for its
        // owner alone.
        mode_t mode;
        uid_t owner;
        bool runs;
    } cases[] = {
        {"root's", 0755, 0, true},
        {"root's, all may write", 0777, 0, false},
        {"root's, its group may write", 0775, 0, false},
        {"another user's", 0755, pw->pw_uid, false},
    };
    std::string mine = dir + "/bin/mine";
    for (const Case& c : cases) {
        // Removed so that the file's presence speaks for this case and not for an earlier one.
        unlink((dir + "/mine.args").c_str());
        ASSERT_EQ(chmod(mine.c_str(), c.mode), 0) << c.what;
        ASSERT_EQ(chown(mine.c_str(), c.owner, 0), 0) << c.what;
        // The first case succeeds with the same null map, so the refusals after it also show that
        // its answer is not served again from a cache.
        char* out = hostGetStats(nullptr);
        std::string said = out ? out : "";
        free(out);
        EXPECT_EQ(access((dir + "/mine.args").c_str(), F_OK) == 0, c.runs) << c.what << ": " << said;
        EXPECT_EQ(said == "{ \"cpu\": 7 }", c.runs) << c.what << ": " << said;
    }
}

TEST_F(HostOps, HelpReportsRunTheScriptWithPlainArguments) {
    // -1 stands for no new report; the second variant gives the same answer as text.
    EXPECT_EQ(run("lastHelpReport", {}).number, -1);
    EXPECT_EQ(run("lastHelpReport2", {}).text, "-1");

    Outcome o = run("makeHelpReport2", {new Any("tag-1")});
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.number, 0);
    ASSERT_TRUE(waitReportDone());
    HelpReportState st = helpReportState();
    // The exit code of the script, as opposed to the "0" it wrote to the status file.
    EXPECT_EQ(st.status, 3);
    std::string statusFile = dir + "/bin/.help-report-" + std::to_string(st.statusId);
    EXPECT_EQ(lines("report.args"), (std::vector<std::string>{std::to_string(st.statusId), "tag-1"}));
    EXPECT_EQ(slurp(dir + "/report.cwd"), dir + "/bin\n");
    EXPECT_EQ(slurp(dir + "/tmp/help-report.out"), "report-output\n");
    EXPECT_EQ(run("lastHelpReport2", {}).text, "0");
    // lastHelpReport2 leaves the status file in place, whereas lastHelpReport further down removes
    // it.
    EXPECT_EQ(access(statusFile.c_str(), F_OK), 0);
    // lastHelpReport2 fetched it: nothing new until the next report.
    EXPECT_EQ(run("lastHelpReport", {}).number, -1);

    // The script appends, so the arguments of the first report must go before the second is
    // checked.
    unlink((dir + "/report.args").c_str());
    const char* email = "a@b.c'; rm -rf / #";
    const char* reason = "disk full; $(reboot)";
    run("makeHelpReport3", {new Any("t2"), new Any(email), new Any(reason)});
    ASSERT_TRUE(waitReportDone());
    st = helpReportState();
    // The email arrives as one argument despite its quote and spaces. The reason is not on the
    // command line at all; it travels in the file named after -file.
    EXPECT_EQ(lines("report.args"), (std::vector<std::string>{std::to_string(st.statusId), "-file",
                                                              "tmp/reason.txt", "-email", email, "t2"}));
    EXPECT_EQ(slurp(dir + "/tmp/reason.txt"), std::string(reason) + "\n");
    // 48 is the character code of the "0" in the status file; lastHelpReport2 returned the same
    // content as text.
    EXPECT_EQ(run("lastHelpReport", {}).number, 48);
    EXPECT_NE(access((dir + "/bin/.help-report-" + std::to_string(st.statusId)).c_str(), F_OK), 0);
    EXPECT_EQ(run("lastHelpReport", {}).number, -1);

    // A link planted in tmp/ is not followed.
    unlink((dir + "/report.args").c_str());
    // symlink fails if the name exists, so the reason file of the previous report is removed
    // first.
    unlink((dir + "/tmp/reason.txt").c_str());
    std::ofstream(dir + "/victim") << "keep";
    ASSERT_EQ(symlink((dir + "/victim").c_str(), (dir + "/tmp/reason.txt").c_str()), 0);
    run("makeHelpReport3", {new Any("t3"), new Any("x@y"), new Any("why")});
    ASSERT_TRUE(waitReportDone());
    EXPECT_EQ(slurp(dir + "/victim"), "keep");
}

// The help report's script runs as the daemon's user, root often, by its name in bin/: one another
// user may change is not run, and a report that is not run writes nothing for it (neither its reason
// nor its output file) and is not said to be running.
TEST_F(HostOps, AHelpReportScriptAnotherUserMayChangeIsNotRunAndWritesNothing) {
    struct passwd* pw = getpwnam("qibt_u1");
    if (geteuid() != 0 || pw == nullptr) GTEST_SKIP() << "needs root and the test user qibt_u1";
    struct Case {
        const char* what;
        mode_t mode;
        uid_t owner;
    } cases[] = {
        {"root's, all may write", 0777, 0},
        {"another user's", 0755, pw->pw_uid},
    };
    // This variable hides the helper function script for the rest of the test.
    std::string script = dir + "/bin/make-help-report.sh", tmp = dir + "/tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
    for (const Case& c : cases) {
        ASSERT_EQ(chmod(script.c_str(), c.mode), 0) << c.what;
        ASSERT_EQ(chown(script.c_str(), c.owner, 0), 0) << c.what;
        // Earlier content makes even a truncation of the output file visible.
        std::ofstream(tmp + "/help-report.out") << "an earlier report\n";
        unlink((tmp + "/reason.txt").c_str());
        LogCapture cap;
        run("makeHelpReport3", {new Any("t"), new Any("x@y"), new Any("why")});
        // A refused report still counts as finished, with status -1, so waiting for it does not
        // time out.
        ASSERT_TRUE(waitReportDone()) << c.what;
        EXPECT_EQ(helpReportState().status, -1) << c.what;
        EXPECT_NE(access((dir + "/report.args").c_str(), F_OK), 0) << c.what;
        EXPECT_NE(access((tmp + "/reason.txt").c_str(), F_OK), 0) << c.what;
        EXPECT_EQ(slurp(tmp + "/help-report.out"), "an earlier report\n") << c.what;
        EXPECT_TRUE(cap.contains("make-help-report.sh is not loaded or run")) << c.what << ": " << cap.text();
        EXPECT_FALSE(cap.contains("Running...")) << c.what << ": " << cap.text();
    }
}

TEST_F(HostOps, FactsAndUnknownMethods) {
    EXPECT_EQ(run("foo", {}).rc, 21);
    EXPECT_EQ(run("getVersion", {}).text, "qibrane-1.11.3");
    EXPECT_EQ(run("getArchTag", {}).text, Qibrane::getArchTag());
    EXPECT_EQ(run("getInstallPath", {}).text, dir);
    Outcome up = run("getUptime", {});
    EXPECT_EQ(up.rc, 0);
    EXPECT_GT(up.number, 0);
    Outcome info = run("getDomainInfo", {});
    EXPECT_EQ(info.type, 1001);

    LogCapture cap;
    // root is both a user and a group on common Linux systems, so either value of the flag finds
    // it.
    EXPECT_EQ(run("verifyExists", {new Any("H-x"), new Any(false), new Any("root")}).number, 1);
    EXPECT_EQ(run("verifyExists", {new Any("H-x"), new Any(true), new Any("root")}).number, 1);
    EXPECT_EQ(run("verifyExists", {new Any("H-x"), new Any(false), new Any("qib-no-such-user")}).number, 0);
    EXPECT_TRUE(cap.contains("Remote: validating existence of group: root in domain: H-x"));
    // H-myhost is logged as LOCAL here, while verifyExists logs the domain as given. A failed
    // login is the value 0 with the call itself succeeding; missing arguments give code 24
    // instead.
    EXPECT_EQ(run("verifyLogin", {new Any("H-myhost"), new Any("qib-no-such-user"), new Any("pw")}).number,
              0);
    EXPECT_TRUE(cap.contains("Remote: validating login: qib-no-such-user in domain: LOCAL"));
    EXPECT_EQ(run("verifyLogin", {new Any("H-myhost")}).rc, 24);
}

TEST_F(HostOps, RestartRebootAndUpgradeNeedTheAdministrator) {
    // No native identity at all, then a wrong one.
    Principal nobody("1`u,p,g`u@qib/u,x", "dom", "sig", 1);
    Principal wrong("1`u,p,g`u@qib/u,x`root@U-unix/u,d3Jvbmc=,wheel", "dom", "sig", 1);
    // This array lives on the stack, so the old pointer has to be put back before the test
    // returns.
    char* savedAuth[] = {(char*)"U-unix", nullptr};
    char** old = q->_auth;
    q->_auth = savedAuth;
    // No principal, or one without a U-unix entry, gives 114. A U-unix entry that does not qualify
    // gives 23.
    for (const char* op : {"restart", "reboot"}) {
        EXPECT_EQ(run(op, {}).rc, 114) << op;
        EXPECT_EQ(run(op, {}, &nobody).rc, 114) << op;
        EXPECT_EQ(run(op, {}, &wrong).rc, 23) << op;
    }
    EXPECT_EQ(run("upgrade", {new Any("rel7")}, &wrong).rc, 23);
    EXPECT_EQ(reboots, 0);
    EXPECT_EQ(exits, 0);
    EXPECT_NE(access((dir + "/.upgrade").c_str(), F_OK), 0);
    // The principal is the one just refused with 23, yet these names give 24: the name is checked
    // before the caller's rights.
    for (const char* bad : {"../rel7", "rel 7", "", "..", "a/b", "x;reboot"})
        EXPECT_EQ(run("upgrade", {new Any(bad)}, &wrong).rc, 24) << bad;
    EXPECT_EQ(run("upgrade", {}, &wrong).rc, 24);
    q->_auth = old;
}

// The daemon runs as a test user that is its own administrator: a forked child takes that user's
// identity, as an agent with a lock user does, and runs the operations there.
TEST_F(HostOps, TheDaemonsOwnUserMayUpgradeAndMakeLoginKeys) {
    struct passwd* pw = getpwnam("qibt_u1");
    if (geteuid() != 0 || !pw) GTEST_SKIP() << "needs root and the qibt_u1 test user (scripts/test-users.sh)";
    ASSERT_EQ(chown(dir.c_str(), pw->pw_uid, pw->pw_gid), 0);
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    // The certificate carries nothing but the public key; the private half stays in key and is
    // used below to open the login key.
    X509_set_pubkey(cert, key);
    // The child sends its results through this pipe, because failures recorded in its own copy of
    // the test state would not reach the parent.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The group changes first: once setuid has given up root, setgid would no longer be
        // permitted. Exit code 90 marks a failure at this step.
        if (setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(90);
        std::string report;
        Principal admin("1`u,p,g`u@qib/u,x`qibt_u1@U-unix/u,cWlidC1wYXNzLTE=,g", "dom", "sig", 1);
        char* auth[] = {(char*)"U-unix", nullptr};
        // Changes to q affect just the child's copy of memory, so nothing is restored here.
        q->_auth = auth;
        q->_serverCert = cert;
        Outcome up = run("upgrade", {new Any("rel7")}, &admin);
        report += std::to_string(up.rc) + " " + std::to_string(exits) + "\n";
        Outcome again = run("restart", {}, &admin);
        report += std::to_string(again.rc) + " " + std::to_string(exits) + "\n";
        // Called directly rather than through run, whose Outcome cannot carry the returned object.
        std::vector<Any*> args{new Any(""), new Any("qibt_u1"), new Any("qibt-pass-1"), nullptr};
        FutureResult r(nullptr);
        int rc = hostOperation(&admin, "makeLoginKey", args.data(), &r);
        std::string opened = "none";
        Translatable* so = nullptr;
        if (rc == 0 && r.value && r.value->getObject(&so) && so &&
            so->getObjectID() == OBJ_SECURITYOBJECT_ID) {
            char* clear = static_cast<SecurityObject*>(so)->getPassword(key);
            opened = clear ? clear : "undecipherable";
        }
        report += std::to_string(rc) + " " + opened + "\n";
        std::vector<Any*> bad{new Any(""), new Any("qibt_u1"), new Any("wrong"), nullptr};
        FutureResult r2(nullptr);
        report += std::to_string(hostOperation(&admin, "makeLoginKey", bad.data(), &r2)) + "\n";
        ssize_t w = write(fds[1], report.data(), report.size());
        (void)w;
        // _exit ends the child without TearDown, which would delete the directory the parent still
        // has to inspect.
        _exit(0);
    }
    // With its own write end open, the parent would never see the end of the pipe and the read
    // loop would hang.
    close(fds[1]);
    std::string report;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) report.append(buf, (size_t)n);
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    X509_free(cert);
    EVP_PKEY_free(key);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    // One line per request: upgrade and restart each return 43 and raise the exit count, the login
    // key opens to the original password, and a wrong password gives 23.
    EXPECT_EQ(report, "43 1\n43 2\n0 qibt-pass-1\n23\n");
    EXPECT_EQ(slurp(dir + "/.upgrade"), "/tmp/upgrade-shar-rel7");
    struct stat s;
    ASSERT_EQ(stat((dir + "/.upgrade").c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0644u);
}

TEST_F(HostOps, APrimaryServerIsNeverUpgradedAutomatically) {
    char* servesWas = q->_serves;
    bool flagWas = q->_servesFlag;
    q->_serves = (char*)"lab";
    q->_servesFlag = true;
    LogCapture cap;
    // No principal is passed, yet the code is 23 and not the 114 restart gives in that case, so
    // the refusal comes from the server's role.
    EXPECT_EQ(run("upgrade", {new Any("rel7")}).rc, 23);
    EXPECT_TRUE(cap.contains("Cannot upgrade server using automatic action"));
    // The instance is shared between tests, so both fields are put back.
    q->_serves = servesWas;
    q->_servesFlag = flagWas;
}

}  // namespace
