// A Java program against a running qibraned through the deliverable libqib-java: login with its
// progress texts, a search, a host operation, remote reads and writes over the file-transfer port,
// refusals as Java exceptions, and logout. The JVM runs with -Xcheck:jni.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/login_suite.h"
#include "tests/support/waits.h"

namespace {

using e2e::kPassword;
using e2e::kUser;

// The Java client's login wait, and the daemon's deadline for a link to log in with it, stretched as
// far as the tests' waits go: logins of one address and name are checked one at a time, each as slow
// as the machine, which may grow busier after the run began; only a failure waits it out.
const std::string kLoginWait = "QIB_LOGIN_WAIT_MS=" + std::to_string(testwait::most(20000));
// The daemon's limit for its password check's helper, after which it counts as hung and the login
// could not be checked (39), stretched alike and kept below the login wait as the product has it: on
// a loaded machine the four threads' checks, each a new process and a password hash, take longer.
const std::string kCredHung = "QIB_CRED_HUNG_MS=" + std::to_string(testwait::most(15000));

class JavaClient : public e2e::LoginSuite<JavaClient> {
public:
    static void SetUpTestSuite() {
        startSuite("module-name: testsrv\ntest-provider: on\nfile-provider: on\n", nullptr, nullptr,
                   {kLoginWait, kCredHung});
    }

protected:
    // Runs the client with the three paths; its exit status and output.
    e2e::RunResult runClient(const std::string& readPath, const std::string& writePath,
                             const std::string& secretPath) {
        return runJava({"qibtest.ClientMain", e2e::kDomain, tree->dirPort, kUser, kPassword, readPath,
                        writePath, secretPath});
    }

    // Runs a main class of the test jar with its arguments under -Xcheck:jni, for at most timeoutMs.
    e2e::RunResult runJava(const std::vector<std::string>& mainAndArgs, int timeoutMs = 110000) {
        std::vector<std::string> command = {QIB_JAVA_EXECUTABLE, "-Xcheck:jni",
                                            std::string("-Dqib.java.library=") + QIB_JAVA_LIBRARY, "-cp",
                                            QIB_JAVA_CLASSPATH};
        command.insert(command.end(), mainAndArgs.begin(), mainAndArgs.end());
        std::vector<std::string> env = {kLoginWait};
        // The java launcher is not instrumented: the sanitizer runtimes must come first.
        if (std::string(QIB_JAVA_PRELOAD).size() > 0) {
            env.push_back(std::string("LD_PRELOAD=") + QIB_JAVA_PRELOAD);
            env.push_back("ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1");
        }
        return e2e::runProgram(command, timeoutMs, env);
    }
};

std::string lineAfter(const std::string& out, const std::string& prefix) {
    size_t at = out.find("\n" + prefix);
    if (at == std::string::npos) return "<none>";
    at += 1 + prefix.size();
    return out.substr(at, out.find('\n', at) - at);
}

TEST_F(JavaClient, LogsInReadsWritesAndLogsOut) {
    struct passwd* pw = getpwnam(kUser);
    std::string files = tree->root + "/javafiles";
    mkdir(files.c_str(), 0755);
    ASSERT_EQ(chown(files.c_str(), pw->pw_uid, pw->pw_gid), 0);
    std::string body(50000, 0);
    for (size_t i = 0; i < body.size(); i++) body[i] = (char)(i * 13 + i / 251);
    std::string readPath = files + "/daemon-side.bin";
    e2e::writeFile(readPath, body, 0644);
    std::string secret = files + "/secret.txt";
    e2e::writeFile(secret, "hidden", 0600);
    ASSERT_EQ(chown(secret.c_str(), 0, 0), 0);
    std::string writePath = files + "/from-java.bin";

    e2e::RunResult r = runClient(readPath, writePath, secret);
    std::string all = "\n" + r.out + r.err;
    EXPECT_EQ(e2e::exitCode(r.status), 0) << all << "\n" << tree->logs();
    EXPECT_EQ(all.find("WARNING in native method"), std::string::npos) << all;
    EXPECT_EQ(all.find("FATAL ERROR in native method"), std::string::npos) << all;
    EXPECT_EQ(all.find("WARNING: JNI local refs"), std::string::npos) << all;
    EXPECT_EQ(all.find("handler modified"), std::string::npos) << all;
    EXPECT_NE(all.find("\nclient done"), std::string::npos) << all;

    // The listener hears each step on the calling thread, in order, the last one finishing.
    std::string progress = lineAfter(all, "progress: ");
    std::vector<std::string> want = {"Generating keys", "Connecting", "Authenticating",
                                     "Starting directory service", "Login successful|D"};
    size_t at = 0;
    for (const std::string& w : want) {
        size_t next = progress.find(w, at);
        EXPECT_NE(next, std::string::npos) << w << " in " << progress;
        if (next != std::string::npos) at = next + w.size();
    }
    EXPECT_EQ(progress.substr(progress.rfind(',') + 1).rfind("Login successful|D", 0), 0u) << progress;

    EXPECT_EQ(lineAfter(all, "found: "), "30") << all;
    EXPECT_EQ(lineAfter(all, "version: "), "qibrane-1.11.3") << all;
    // Reads and writes went through the daemon's file-transfer port and child.
    EXPECT_NE(tree->logs().find("startFtProxy"), std::string::npos) << tree->logs();
    // The daemon wrote the file as the login.
    struct stat st;
    ASSERT_EQ(stat(writePath.c_str(), &st), 0) << all;
    EXPECT_EQ(st.st_uid, pw->pw_uid);
    EXPECT_EQ(e2e::readFile(writePath).size(), 70000u);
    // The daemon refuses the file the login may not read; Java gets the exception of its code.
    EXPECT_EQ(lineAfter(all, "refused: "), "com.drel.qibrane.PermissionDeniedException 23") << all;
}

// Four threads log in, search, run executes and scripts and log out, over and over, for
// QIB_JAVA_SOAK_SECONDS (15 by default; an hour by hand, with the native heap tracked, measures its
// memory): every step succeeds and no JNI check complains.
TEST_F(JavaClient, FourThreadsLogInExecuteAndRunScriptsOverAndOver) {
    const char* v = getenv("QIB_JAVA_SOAK_SECONDS");
    const int seconds = v && atoi(v) > 0 ? atoi(v) : 15;
    // An execute's wait is one for work, as the login's; so is the program's last round, begun just
    // before its end, with the start of the virtual machine.
    e2e::RunResult r = runJava({"qibtest.SoakMain", e2e::kDomain, tree->dirPort, kUser, kPassword,
                                std::to_string(seconds), "4", "5", std::to_string(testwait::most(30000))},
                               seconds * 1000 + testwait::most(100000));
    std::string all = "\n" + r.out + r.err;
    std::string last = all.substr(all.rfind("\nsoak: ") + 1);
    EXPECT_EQ(e2e::exitCode(r.status), 0) << lineAfter(all, "FAILED: ") << "\n"
                                          << last << "\n"
                                          << r.err << "\n"
                                          << tree->logs();
    EXPECT_NE(all.find("\nsoak done"), std::string::npos) << lineAfter(all, "FAILED: ");
    EXPECT_EQ(all.find("WARNING in native method"), std::string::npos);
    EXPECT_EQ(all.find("FATAL ERROR in native method"), std::string::npos);
    EXPECT_EQ(last.find("logins=0 "), std::string::npos) << last;
}

}  // namespace
