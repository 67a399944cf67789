// Runs of qibraned that end by themselves: options, configuration and privilege errors.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/e2e/harness.h"

using namespace e2e;

namespace {

// Tail of standard error in the runs here that end with code 10. It is compared exactly, line
// breaks included, so a change to the daemon's wording must be made here too.
const char* kNotInstalled = "Qibrane may not have been installed correctly.\n\n";

TEST(RealRuns, OptionsAndConfigurationErrors) {
    Tree t;
    t.writeConf();
    // Each of these files fails for one reason only: this one has AUTH but no INSTALLPATH, the
    // next has the reverse, and the lock file has both plus a user expected not to exist.
    std::string noInstall = t.root + "/no-install.conf";
    writeFile(noInstall, "AUTH=U-a\n");
    std::string noAuth = t.root + "/no-auth.conf";
    writeFile(noAuth, "INSTALLPATH=" + t.install + "\n");
    std::string badLock = t.root + "/lock.conf";
    writeFile(badLock, "INSTALLPATH=" + t.install + "\nAUTH=U-a\nLOCK_USER=qibt_no_such_user\n");
    // Only the path is built and nothing is written there, which gives the case of a config file
    // that cannot be accessed.
    std::string missing = t.root + "/missing.conf";

    // An empty out, err or outHas switches its check off, so an empty err does not demand a silent
    // run. The exit code is compared for every row: 10 for configuration faults, 1 for bad
    // arguments or an unknown lock user.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;  // exact standard output, or "" for any
        std::string err;  // exact standard error
        std::string outHas;
    } cases[] = {
        {{"-v"}, 0, "qibrane-1.11.3.41 (2355)\n", "", ""},
        {{"-conf"}, 1, "", "\nError: Expected -conf <file>\n\n", ""},
        {{"-fg", "-lockUser"}, 1, "", "\nError: Expected -lockUser <user>\n\n", ""},
        {{"X"}, 1, "", "\nError: Unexpected command line argument: X\n\n", ""},
        {{"-fg", "-conf", noInstall},
         10,
         "",
         std::string("\nError: INSTALLPATH not set in config file\n") + kNotInstalled,
         ""},
        {{"-fg", "-conf", noAuth},
         10,
         "",
         std::string("\nError: AUTH not set in config file\n") + kNotInstalled,
         ""},
        {{"-fg", "-conf", missing},
         10,
         "",
         "\nError: Unable to access config file (" + missing + ")\n" + kNotInstalled,
         ""},
        {{"-fg", "-conf", badLock}, 1, "", "", "LOCED_USER not found.  Cannot continue"},
        // Helper roles without a usable socket or pipes end by themselves; daemon mode is the
        // watchdog's (its own tests).
        {{"-conf", t.conf, "-ft", "999", "-"}, 0, "", "", ""},
        {{"-conf", t.conf, "-proxy", "startup", "3"}, 0, "", "", ""},
        {{"-ft", "3"}, 1, "", "\nError: Expected -ft <des> <key>\n\n", ""},
    };
    for (const Case& c : cases) {
        RunResult r = runQibraned(c.args, 30000);
        std::string what = c.args.back();
        EXPECT_EQ(exitCode(r.status), c.code) << what << "\n" << r.out << r.err;
        if (!c.out.empty()) {
            EXPECT_EQ(r.out, c.out) << what;
        }
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err) << what;
        }
        if (!c.outHas.empty()) {
            EXPECT_NE(r.out.find(c.outHas), std::string::npos) << what << "\n" << r.out;
        }
    }
}

// A configuration path longer than the daemon keeps is refused saying so, whether it was given so
// or made so by a deep working folder.
TEST(RealRuns, AConfigPathTooLongIsSaidToBe) {
    Tree t(false);
    // The slash, 120 letters and "/qibrane.conf" make 1 + 120 + 13 = 134 characters, past the
    // limit of 131 whatever the length of the root.
    std::string deep = t.root + "/" + std::string(120, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    std::string longConf = deep + "/qibrane.conf";
    struct Case {
        std::string arg;
        std::string cwd;
    } cases[] = {{"qibrane.conf", deep}, {longConf, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        RunResult r = runQibraned({"-fg", "-conf", c.arg}, 30000, c.cwd);
        EXPECT_EQ(exitCode(r.status), 10) << r.out << r.err;
        // The message quotes the argument as given and then the full path, so the two differ in
        // the first row and are the same in the second.
        EXPECT_EQ(r.err, "\nError: Unable to access config file (" + c.arg + "): its path " + longConf +
                             " is longer than 131 characters\n" + kNotInstalled);
    }
}

TEST(RealRuns, ConfigurationPathRunsNothing) {
    Tree t(false);
    // If a shell ever saw this name, the semicolons would split it and run "touch X".
    std::string conf = t.root + "/a;touch X;b.conf";
    writeFile(conf, "INSTALLPATH=" + t.install + "\n");
    // The working folder is the tree's root, so a stray X would land exactly where the last check
    // looks.
    RunResult r = runQibraned({"-fg", "-conf", conf}, 30000, t.root);
    // The file was read (INSTALLPATH found, AUTH missing) and nothing of its name ran.
    EXPECT_EQ(exitCode(r.status), 10);
    EXPECT_EQ(r.err, std::string("\nError: AUTH not set in config file\n") + kNotInstalled);
    EXPECT_NE(access((t.root + "/X").c_str(), F_OK), 0);
}

TEST(RealRuns, UnprivilegedUserWithoutLockUserStops) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as a test user";
    // The result may be overwritten by a later getpwnam call, so use its ids before looking up
    // another user.
    struct passwd* pw = getpwnam("qibt_u1");
    if (!pw) GTEST_SKIP() << "test user qibt_u1 missing (scripts/test-users.sh makes it)";
    Tree t;
    t.writeConf();
    RunResult r = runQibraned({"-fg", "-conf", t.conf}, 60000, "", pw->pw_uid, pw->pw_gid);
    EXPECT_EQ(exitCode(r.status), 1) << r.out << r.err;
    // This refusal is looked for on standard output, not standard error, and the spelling must
    // match the daemon's text.
    EXPECT_NE(r.out.find("Error: Qibraned must run as a priviledged user"), std::string::npos)
        << r.out << r.err;
}

}  // namespace
