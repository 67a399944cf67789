// qibpm run as a real process from a bundle laid out in a scratch directory. The executable is
// copied into each bundle because it finds the bundle through /proc/self/exe.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/stacks.h"
#include "tests/support/waits.h"

namespace fs = std::filesystem;

namespace {

// Generous: a JVM starting under the sanitizers on a loaded two-core machine.
const int kLaunchSeconds = 90;
// The JVM owns SIGSEGV (and uses SIGBUS and SIGFPE); its own allocations are not ours to check.
const char* kJvmAsan = "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:detect_leaks=0";
// Exit status of a child whose set-up (namespace, mounts) failed: the test skips.
const int kSetupFailed = 77;

// The defaults describe a run that got no child started. A child killed by a signal also leaves
// status at -1, so timedOut is what tells a kill at the deadline from a crash.
struct Result {
    int status = -1;  // exit status, or -1 when it did not exit normally
    bool timedOut = false;
    // Kept because the launcher puts its own process id into the -XX:ErrorFile name. execve keeps
    // the id that fork gave, so a test can rebuild that name from here.
    pid_t pid = 0;
    std::string out;
    std::string err;
};

// A file that is missing or cannot be opened reads as an empty string, so a comparison with ""
// alone does not prove that the file exists.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    {
        // The inner block closes the stream, which flushes it, before the mode is set. A script
        // must also be closed for writing before it is executed, or execve can refuse it as busy.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    // Set explicitly because the mode of a file made through a stream depends on the umask, and an
    // existing file would keep its old mode.
    chmod(path.c_str(), mode);
}

// Newlines are dropped, and a last line without one still counts: "a\nb" and "a\nb\n" both give
// two entries. Empty text gives none.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) result.push_back(line);
    return result;
}

// The whole line must match, so a message that merely contains the wanted text, or has something
// after it, does not count.
bool hasLine(const std::string& text, const std::string& line) {
    for (const std::string& l : lines(text))
        if (l == line) return true;
    return false;
}

// The value of the first "prefix..." line, or "<missing>".
std::string lineAfter(const std::string& text, const std::string& prefix) {
    for (const std::string& l : lines(text))
        if (l.compare(0, prefix.size(), prefix) == 0) return l.substr(prefix.size());
    return "<missing>";
}

// The monotonic clock keeps the deadline in run right when the wall clock is set during a test.
double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Runs argv with exactly env, collecting both outputs; killed after the deadline. setup runs in the
// child before exec (exit with kSetupFailed when it cannot do its part).
Result run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
           const std::function<void()>& setup = nullptr, int seconds = kLaunchSeconds) {
    Result r;
    int out[2], err[2];
    // Close-on-exec removes the child's original pipe descriptors at execve. The copies that dup2
    // makes on 1 and 2 do not carry the flag, so the program keeps just those.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
    std::vector<char*> args, envp;
    // The arrays point into the caller's strings, which stay alive until run returns. They are
    // built before the fork, so the child has no allocation of its own to do for them.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        // Runs after the redirection, so anything the set-up prints lands in the Result. Its
        // _exit(kSetupFailed) arrives as an ordinary status, just as 127 does when execve fails.
        if (setup) setup();
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    r.pid = pid;
    // The parent must give up its write ends: while it held them, the pipes would never report end
    // of file and the loop below would run into the deadline.
    close(out[1]);
    close(err[1]);
    // A wait for the launcher's work, stretched for the machine.
    seconds = testwait::ms(seconds * 1000) / 1000;
    double deadline = now() + seconds;
    // Both pipes are drained in one loop. Reading one to its end first could leave the child
    // blocked on the other once that pipe was full. Index i names the same stream in fds and in
    // sinks.
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    // The loop ends when both streams reach end of file, not when the child exits. A descendant
    // that inherited stdout or stderr therefore keeps it going, up to the deadline.
    while (open > 0) {
        // Worked out again on each pass, so output that trickles in cannot extend the total time:
        // with 2.5 s left, poll waits at most about 2500 ms.
        int left = static_cast<int>((deadline - now()) * 1000);
        if (left <= 0) {
            r.timedOut = true;
            // Comes before the kill, while there is still a process to report on.
            teststacks::print(pid, "did not end within " + std::to_string(seconds) + " s");
            kill(pid, SIGKILL);
            break;
        }
        int n = poll(fds, 2, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        for (int i = 0; i < 2; i++) {
            // poll skips a negative descriptor and clears its revents, so a finished stream stays
            // out of the way. A hang-up without data also passes this test, and the read then
            // returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                // End of file or a real read error finishes the stream. An interrupted read
                // changes nothing and is tried again on the next pass.
                close(fds[i].fd);
                fds[i].fd = -1;
                open--;
            }
        }
    }
    // Descriptors are left open here when the loop was left early, by the deadline or by a failing
    // poll.
    for (int i = 0; i < 2; i++)
        if (fds[i].fd >= 0) close(fds[i].fd);
    int status = 0;
    // The child is reaped in every case, including after the kill, so no zombie is left behind.
    // The empty body just repeats an interrupted wait.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal leaves -1, so a test that expects status 1 also fails when the launcher
    // crashes.
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    return r;
}

std::string describe(const Result& r) {
    return "status " + std::to_string(r.status) + (r.timedOut ? " (timed out)" : "") + "\n--- stdout\n" +
           r.out + "--- stderr\n" + r.err;
}

// "<B>/Contents/MacOS/qibpm" beside its java_home, with "<B>/Contents/Resources/{Java,lib}".
struct Bundle {
    // The path the launcher should work out as its install path: its resources directory is root +
    // "/Contents/Resources", and removing two components gives root again.
    std::string root;

    std::string macos() const { return root + "/Contents/MacOS"; }
    std::string java() const { return root + "/Contents/Resources/Java"; }
    std::string program() const { return macos() + "/qibpm"; }

    // Needs a root not used before, because copy_file throws when the target exists. Without
    // withJava the jar directory is left out, which makes appendClasspath fail in the launcher.
    static Bundle make(const std::string& root, bool withJava = true) {
        Bundle b{root};
        fs::create_directories(b.macos());
        fs::create_directories(root + "/Contents/Resources/lib");
        if (withJava) fs::create_directories(b.java());
        fs::copy_file(QIBPM_PROGRAM, b.program());
        fs::copy_file(QIBPM_JAVA_HOME_SHIM, b.macos() + "/java_home");
        return b;
    }

    // Replaces the shim with a script, so a test decides what the launcher is told.
    void shimScript(const std::string& body) const {
        std::string shim = macos() + "/java_home";
        // The copied program is removed first, so the script becomes a new file. It needs mode
        // 0755 and the #! line because the launcher runs it with execv and no shell; the script is
        // free to ignore the "-v 1.8" it is given.
        unlink(shim.c_str());
        writeFile(shim, "#!/bin/sh\n" + body + "\n", 0755);
    }

    // The name matters more than the source: the launcher picks class-path entries by their ".jar"
    // ending.
    void addJar(const std::string& from, const std::string& name) const {
        fs::copy_file(from, java() + "/" + name);
    }
};

// Each test gets a scratch directory with its own home inside, so bundles, logs and kept old logs
// of different tests do not meet.
class LauncherTest : public ::testing::Test {
protected:
    std::string scratch;
    std::string home;

    void SetUp() override {
        std::string pattern = std::string(QIBPM_SCRATCH) + "/scratch-XXXXXX";
        // mkdtemp writes the final name over the X characters, so it needs a writable,
        // NUL-terminated buffer and not the string's constant text.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        ASSERT_NE(mkdtemp(buffer.data()), nullptr) << strerror(errno);
        scratch = buffer.data();
        home = scratch + "/home";
        // The launcher creates only ".qibrane" itself, with a plain mkdir that makes no parents.
        // Without this directory it could open no log under HOME.
        fs::create_directories(home);
    }

    void TearDown() override {
        // With an error code, remove_all reports a failed clean-up there instead of throwing out
        // of TearDown.
        std::error_code ec;
        fs::remove_all(scratch, ec);
    }

    // The complete environment of a launched program, since run passes on nothing else. HOME is
    // absent on purpose: the tests for a missing HOME use this list as it is. Runs with a JVM get
    // the fixed sanitizer options, other runs those of the test process.
    std::vector<std::string> baseEnv(bool jvm) const {
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "JAVA_HOME=" QIBPM_JDK};
        if (jvm) {
            env.push_back(kJvmAsan);
        } else if (const char* asan = getenv("ASAN_OPTIONS")) {
            env.push_back(std::string("ASAN_OPTIONS=") + asan);
        }
        if (const char* ubsan = getenv("UBSAN_OPTIONS")) env.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
        return env;
    }

    std::vector<std::string> envWithHome(bool jvm) const {
        std::vector<std::string> env = baseEnv(jvm);
        env.push_back("HOME=" + home);
        return env;
    }

    Result launch(const Bundle& b, std::vector<std::string> args, bool jvm,
                  const std::function<void()>& setup = nullptr) {
        // run executes args[0], so the program's path goes in front and also becomes the
        // launcher's argv[0], which its option loop skips.
        args.insert(args.begin(), b.program());
        return run(args, envWithHome(jvm), setup);
    }

    // Shows the latest launch only, because each start under HOME renames the earlier log. Empty
    // when there is no log.
    std::string log() const { return readFile(home + "/.qibrane/qibpm.log"); }
};

// Small and quick JVMs: these tests start several.
const std::vector<std::string> kSmallVm = {"-Xmx64m", "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1"};

// The added options all begin with -X, so the launcher forwards them to the JVM unchanged.
std::vector<std::string> withSmallVm(std::vector<std::string> args) {
    args.insert(args.end(), kSmallVm.begin(), kSmallVm.end());
    return args;
}

// The usage line comes from the option loop, before the class path is printed, so the output must
// equal it exactly. In the second case argc is 4 and -install_path stands at index 3, so i + 1 >=
// argc holds although valid switches came before it.
TEST_F(LauncherTest, TrailingInstallPathPrintsUsageAndExitsZero) {
    Bundle b = Bundle::make(scratch + "/B");
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-install_path"}, {"-d", "-Dx=1", "-install_path"}}) {
        Result r = launch(b, args, false);
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(r.out, "Expected: -install_path <path>\n") << describe(r);
    }
}

TEST_F(LauncherTest, ClasspathListsOnlyJarFilesInDirectoryOrder) {
    // The launcher wants more than four characters and a case-sensitive ".jar" ending. ".jar" has
    // exactly four, "jar" three, "B.JAR" differs in case and "notes.jar.txt" ends differently,
    // which leaves a.jar, lib.jar and zz.jar.
    Bundle b = Bundle::make(scratch + "/B");
    for (const char* name : {"a.jar", ".jar", "B.JAR", "notes.jar.txt", "lib.jar", "zz.jar", "jar"})
        writeFile(b.java() + "/" + name, "");
    // A shim that fails stops the launcher after it has printed the class path and written the
    // logging configuration, but before it loads a JVM. Many tests use this to stay quick, and it
    // is why they expect status 1.
    b.shimScript("exit 1");

    std::string expected = "-Djava.class.path=";
    // The launcher does not sort, so the expected order has to come from readdir as well. The
    // names are spelled out below so that the expectation does not repeat the launcher's own
    // filter.
    DIR* d = opendir(b.java().c_str());
    ASSERT_NE(d, nullptr);
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "a.jar" || name == "lib.jar" || name == "zz.jar") expected += b.java() + "/" + name + ":";
    }
    closedir(d);
    // Each jar brought its own ':' and the directory closes the list, so no element is empty.
    expected += b.java();

    Result r = launch(b, {}, false);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_TRUE(hasLine(r.out, "Classpath '" + expected + "'")) << describe(r);
    EXPECT_NE(log().find("Classpath: " + expected + "\n"), std::string::npos) << log();
}

TEST_F(LauncherTest, EmptyJarDirectoryPutsOnlyTheDirectoryOnTheClasspath) {
    // With no jar found, no separator may stand before the directory: a leading ':' would be an
    // empty class-path element.
    Bundle b = Bundle::make(scratch + "/B");
    b.shimScript("exit 1");
    Result r = launch(b, {}, false);
    EXPECT_TRUE(hasLine(r.out, "Classpath '-Djava.class.path=" + b.java() + "'")) << describe(r);
}

TEST_F(LauncherTest, LoggingConfigurationFollowsTheDebugFlag) {
    // The launcher tests prefixes, with case, and looks for -D and -X before -d. So "-debug"
    // counts as -d, while "-Ddebug=1" and a bare "-D" go to the JVM options and leave the level at
    // INFO.
    struct Case {
        std::vector<std::string> args;
        const char* level;
    } cases[] = {
        {{}, "INFO"},          {{"-d"}, "DEBUG"},
        {{"-debug"}, "DEBUG"}, {{"-Ddebug=1"}, "INFO"},  // a JVM option, not the flag
        {{"-D"}, "INFO"},      {{"-verbose", "-x", "-install"}, "INFO"},
    };
    // One bundle serves all the cases because the launcher truncates log4j.properties on each
    // start, so every comparison sees the file of its own run.
    Bundle b = Bundle::make(scratch + "/B");
    b.shimScript("exit 1");
    for (const Case& c : cases) {
        Result r = launch(b, c.args, false);
        EXPECT_EQ(r.status, 1) << describe(r);
        EXPECT_EQ(readFile(b.java() + "/log4j.properties"),
                  std::string("log4j.rootLogger=INFO, A1\nlog4j.category.com.drel=") + c.level +
                      "\nlog4j.appender.A1=com.drel.qibrane.QibraneAppender\n")
            << (c.args.empty() ? "" : c.args[0]);
    }
}

TEST_F(LauncherTest, UnwritableLoggingConfigurationDoesNotStopTheStart) {
    Bundle b = Bundle::make(scratch + "/B");
    fs::create_directories(b.java() + "/log4j.properties");  // a directory cannot be opened for writing
    b.shimScript("exit 1");
    Result r = launch(b, {}, false);
    EXPECT_EQ(r.status, 1) << describe(r);
    // This message comes from a later step than the configuration, so seeing it shows that the
    // failed open was passed over and the start went on.
    EXPECT_TRUE(hasLine(r.out, "Unable to find a suitable Java Virtual Machine")) << describe(r);
}

TEST_F(LauncherTest, LogRecordsTheStartAndKeepsThePreviousRunAsOld) {
    Bundle b = Bundle::make(scratch + "/B");
    // A Java home without any library. jvmLibrary then falls back to the lib/server path, which is
    // logged before dlopen fails on it, so the log covers every step up to the JVM.
    std::string noJvm = scratch + "/nojvm";
    fs::create_directories(noJvm);
    b.shimScript("echo '" + noJvm + "'");

    Result first = launch(b, {}, false);
    EXPECT_EQ(first.status, 1) << describe(first);
    // Read now, because the next launch renames this file.
    std::string log1 = log();
    // The two shave lines trace getInstallPath: "/s/B/Contents/Resources" becomes "/s/B/Contents"
    // and then "/s/B". The error file carries the process id of this very run.
    const std::string expected[] = {
        "resourcesDir = " + b.root + "/Contents/Resources",
        "shave 1 = " + b.root + "/Contents",
        "shave 2 = " + b.root,
        "InstallPath: " + b.root,
        "Classpath: -Djava.class.path=" + b.java(),
        "Error file will be: -XX:ErrorFile=" + home + "/.qibrane/qibrane_hs_err" + std::to_string(first.pid) +
            ".log",
        "Logging: -Dlog4j.configuration=file://" + b.java() + "/log4j.properties",
        "JVM: " + noJvm + "/lib/server/libjvm.so",
    };
    for (const std::string& line : expected) EXPECT_TRUE(hasLine(log1, line)) << line << "\n" << log1;
    struct stat st;
    ASSERT_EQ(stat((home + "/.qibrane").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    Result second = launch(b, {"-Dsecond=1"}, false);
    EXPECT_EQ(second.status, 1) << describe(second);
    // The old log must equal the first one byte for byte, so it was renamed and nothing was
    // appended. The check after it finds the second run's id in the fresh log.
    EXPECT_EQ(readFile(home + "/.qibrane/qibpm.log.old"), log1);
    EXPECT_TRUE(hasLine(log(), "Error file will be: -XX:ErrorFile=" + home + "/.qibrane/qibrane_hs_err" +
                                   std::to_string(second.pid) + ".log"))
        << log();

    std::string log2 = log();
    // By now an old log exists already, so this launch covers its replacement: the second log
    // takes the place of the first, and the first is gone.
    Result third = launch(b, {}, false);
    EXPECT_EQ(readFile(home + "/.qibrane/qibpm.log.old"), log2);
}

TEST_F(LauncherTest, FailuresBeforeTheJvmEndWithTheirTextAndStatusOne) {
    // Three Java homes that fail at different points: one with no library, one whose library loads
    // but has no JNI_CreateJavaVM, and one with that same library only under jre/.
    std::string emptyHome = scratch + "/empty-home";
    fs::create_directories(emptyHome);
    std::string noEntry = scratch + "/no-entry";
    fs::create_directories(noEntry + "/lib/server");
    fs::copy_file(QIBPM_NOJVM_LIBRARY, noEntry + "/lib/server/libjvm.so");
    std::string java8 = scratch + "/java8";
    fs::create_directories(java8 + "/jre/lib/server");
    fs::copy_file(QIBPM_NOJVM_LIBRARY, java8 + "/jre/lib/server/libjvm.so");

    // The cases follow the launcher's order of steps. The Java 8 case must fail at the entry point
    // and not at loading, since that shows the jre/ path was chosen. "kill -9 $$" makes the shim
    // end by a signal, which runJavaHome treats like a non-zero exit.
    struct Case {
        const char* name;
        bool withJava;
        std::string shim;  // script body; "keep" keeps the real shim, "remove" removes it
        std::string text;
        std::string jvmLine;  // expected "JVM: " log line, empty for none
    } cases[] = {
        {"no jar directory", false, "keep", "Unable to find jar files Resources/Java", ""},
        {"shim exits 1", true, "exit 1", "Unable to find a suitable Java Virtual Machine", ""},
        {"shim killed", true, "kill -9 $$", "Unable to find a suitable Java Virtual Machine", ""},
        {"no shim", true, "remove", "Unable to find a suitable Java Virtual Machine", ""},
        {"home without library", true, "echo '" + emptyHome + "'", "Unable to find to load java vm",
         emptyHome + "/lib/server/libjvm.so"},
        {"library without entry point", true, "echo '" + noEntry + "'", "Unable to find java entrypoint",
         noEntry + "/lib/server/libjvm.so"},
        {"java 8 layout", true, "echo '" + java8 + "'", "Unable to find java entrypoint",
         java8 + "/jre/lib/server/libjvm.so"},
    };
    int i = 0;
    for (const Case& c : cases) {
        // Every case gets its own numbered root, as Bundle::make cannot fill the same one twice.
        Bundle b = Bundle::make(scratch + "/case" + std::to_string(i++), c.withJava);
        if (c.shim == "remove")
            unlink((b.macos() + "/java_home").c_str());
        else if (c.shim != "keep")
            b.shimScript(c.shim);
        Result r = launch(b, {}, false);
        EXPECT_EQ(r.status, 1) << c.name << "\n" << describe(r);
        EXPECT_TRUE(hasLine(r.out, c.text)) << c.name << "\n" << describe(r);
        // The home is shared by all the cases, but each launch starts a new log, so a line found
        // here belongs to this case.
        if (!c.jvmLine.empty()) {
            EXPECT_TRUE(hasLine(log(), "JVM: " + c.jvmLine)) << c.name << "\n" << log();
        }
    }
}

TEST_F(LauncherTest, UnlimitedStackLimitStillStartsTheLauncherThread) {
    Bundle b = Bundle::make(scratch + "/B");
    b.shimScript("exit 1");
    Result r = launch(b, {}, false, [] {
        // With an unlimited soft limit, main leaves the thread's stack size at its default instead
        // of passing on a value that cannot be a size. Lifting the hard limit may need privileges,
        // hence the skip below.
        struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
        if (setrlimit(RLIMIT_STACK, &unlimited) != 0) _exit(kSetupFailed);
    });
    if (r.status == kSetupFailed) GTEST_SKIP() << "cannot lift the stack limit";
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_TRUE(hasLine(r.out, "Unable to find a suitable Java Virtual Machine")) << describe(r);
}

// --- With a JVM

// Positions of the input arguments the JVM reports, in its order.
std::vector<std::string> inputArguments(const std::string& out) {
    // Takes what follows the five characters "arg: " in each such line that the Java program
    // printed.
    std::vector<std::string> args;
    for (const std::string& l : lines(out))
        if (l.compare(0, 5, "arg: ") == 0) args.push_back(l.substr(5));
    return args;
}

// True when wanted is a subsequence of all; other entries may stand in between. For all = a, x, b
// the list a, b moves at to 2 and passes, while b, a stops at 1 and fails.
bool inOrder(const std::vector<std::string>& all, const std::vector<std::string>& wanted) {
    size_t at = 0;
    for (const std::string& a : all)
        if (at < wanted.size() && a == wanted[at]) at++;
    return at == wanted.size();
}

TEST_F(LauncherTest, JavaSeesTheUserOptionsThenTheFixedOnes) {
    // The blank in the name is deliberate: it must become %20 in the log4j URL, stay as it is in
    // the class and library paths, and not break the start of the shim.
    Bundle b = Bundle::make(scratch + "/my bundle");
    b.addJar(QIBPM_STANDIN_JAR, "app.jar");
    Result r =
        launch(b, {"-Dx=1", "-Xmx64m", "-install", "-x", "-d", "-v", "-XX:+UseSerialGC", "other"}, true);
    // Of the arguments given, "-install" and "other" are dropped, "-d" and "-v" act in the
    // launcher itself, and "-x" turns into a property. The rest reach the JVM in their original
    // order.
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(hasLine(r.out, "main returns")) << describe(r);
    EXPECT_TRUE(hasLine(r.out, "args.length=0")) << describe(r);
    EXPECT_EQ(lineAfter(r.out, "prop: java.version=").substr(0, 3), "17.");
    EXPECT_EQ(lineAfter(r.out, "prop: x="), "1");
    EXPECT_EQ(lineAfter(r.out, "prop: qibpm.experimental="), "true");
    // Counts digits: 64 MB is 67108864, which has eight. A missing line fails too, because
    // "<missing>" is nine characters long.
    EXPECT_EQ(lineAfter(r.out, "maxMemory=").size() < 9, true) << "-Xmx64m gives less than 100 MB";
    EXPECT_EQ(lineAfter(r.out, "prop: java.library.path="), b.root + "/Contents/Resources/lib");
    EXPECT_EQ(lineAfter(r.out, "prop: java.class.path="), b.java() + "/app.jar:" + b.java());
    // Only the bundle's own blank is escaped here, so the comparison relies on a scratch path
    // without blanks or backslashes.
    std::string escaped = scratch + "/my%20bundle";
    EXPECT_EQ(lineAfter(r.out, "prop: log4j.configuration="),
              "file://" + escaped + "/Contents/Resources/Java/log4j.properties");
    EXPECT_EQ(lineAfter(r.out, "prop: awt.useSystemAAFontSettings="), "on");
    EXPECT_EQ(lineAfter(r.out, "prop: apple.awt.graphics.UseQuartz="), "true");
    // Checks the order in which xmain collects the options: the user's first, then the fixed ones.
    // The class path is not in this list, as it was checked above through its property.
    EXPECT_TRUE(
        inOrder(inputArguments(r.out),
                {"-Dx=1", "-Xmx64m", "-Dqibpm.experimental=true", "-XX:+UseSerialGC",
                 "-Djava.library.path=" + b.root + "/Contents/Resources/lib",
                 "-XX:ErrorFile=" + home + "/.qibrane/qibrane_hs_err" + std::to_string(r.pid) + ".log",
                 "-Dlog4j.configuration=file://" + escaped + "/Contents/Resources/Java/log4j.properties",
                 "-Dawt.useSystemAAFontSettings=on", "-Dapple.awt.graphics.UseQuartz=true"}))
        << describe(r);
    EXPECT_TRUE(hasLine(readFile(b.java() + "/log4j.properties"), "log4j.category.com.drel=DEBUG"));
}

// The application reaches the core through the binding, which carries a copy of its own: -v turns
// on that copy's trace lines too, and without -v they stay off.
TEST_F(LauncherTest, VerboseReachesTheBindingsCopyOfTheCore) {
    for (bool verbose : {false, true}) {
        // Each pass needs a root of its own, because a bundle can be made only once in a place.
        Bundle b = Bundle::make(scratch + (verbose ? "/verbose" : "/quiet"));
        b.addJar(QIBPM_BINDING_JAR, "app.jar");
        b.addJar(QIBPM_STUBS_JAR, "stubs.jar");
        b.addJar(QIBPM_LOGGING_JAR, "logging.jar");
        std::vector<std::string> args =
            withSmallVm({std::string("-Dqib.java.library=") + QIBPM_JAVA_LIBRARY});
        // The launcher does not forward -v to the JVM. It sets an environment variable before the
        // JVM starts, and the library loaded later in the same process can read it there.
        if (verbose) args.push_back("-v");
        Result r = launch(b, args, true);
        ASSERT_EQ(r.status, 0) << describe(r);
        EXPECT_TRUE(hasLine(r.out, "binding used")) << describe(r);
        // Compares presence with the flag, so one line checks both directions: the trace must
        // appear with -v and must not appear without it.
        EXPECT_EQ(r.out.find("Java: toCObject: called") != std::string::npos, verbose) << describe(r);
    }
}

TEST_F(LauncherTest, InstallPathTakesThePlaceOfTheBundle) {
    // This bundle has no jar directory, so a launcher that still used its own location would stop
    // with "Unable to find jar files Resources/Java".
    Bundle b = Bundle::make(scratch + "/B", false);
    std::string other = scratch + "/other place";
    fs::create_directories(other + "/Contents/Resources/Java");
    fs::copy_file(QIBPM_STANDIN_JAR, other + "/Contents/Resources/Java/app.jar");
    // The shim is still the one in the bundle: the launcher looks for java_home beside its
    // executable, not under the install path.
    Result r = launch(b, withSmallVm({"-install_path", other}), true);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(lineAfter(r.out, "prop: java.class.path="),
              other + "/Contents/Resources/Java/app.jar:" + other + "/Contents/Resources/Java");
    EXPECT_EQ(lineAfter(r.out, "prop: java.library.path="), other + "/Contents/Resources/lib");
    EXPECT_EQ(lineAfter(r.out, "prop: log4j.configuration="),
              "file://" + scratch + "/other%20place/Contents/Resources/Java/log4j.properties");
    EXPECT_TRUE(fs::exists(other + "/Contents/Resources/Java/log4j.properties"));
    // The bundle is not looked up when the path is given.
    EXPECT_EQ(log().find("resourcesDir = "), std::string::npos) << log();
}

TEST_F(LauncherTest, ReturningMainEndsTheProcessAfterTheApplicationThreads) {
    Bundle b = Bundle::make(scratch + "/B");
    b.addJar(QIBPM_STANDIN_JAR, "app.jar");
    // Here the application leaves a thread running when main returns. The launcher has to wait for
    // it in DestroyJavaVM, as calling exit straight away would cut off its last line.
    Result r = launch(b, withSmallVm({"-Dqibpm.test.mode=thread"}), true);
    ASSERT_EQ(r.status, 0) << describe(r);
    size_t returned = r.out.find("main returns\n");
    size_t worker = r.out.find("worker done\n");
    ASSERT_NE(returned, std::string::npos) << describe(r);
    // Needed besides the comparison below: npos is the largest size_t, so a missing worker line
    // would count as coming after main's.
    EXPECT_NE(worker, std::string::npos) << describe(r);
    EXPECT_GT(worker, returned) << describe(r);
}

TEST_F(LauncherTest, FailuresInTheJvmEndWithTheirTextAndStatusOne) {
    // The text is what reportError prints on stdout, while stderrText comes from
    // ExceptionDescribe. The second case expects real UTF-8, four bytes for the emoji, with the
    // NUL written as "\x00". "-Xmxlots" is a known option with a bad value, so ignoreUnrecognized
    // does not cover it and creating the JVM fails.
    struct Case {
        const char* name;
        const char* jar;  // NULL: no jar at all
        std::vector<std::string> args;
        std::string text;
        const char* stderrText;  // from the exception's description, or NULL
    } cases[] = {
        {"main throws",
         QIBPM_STANDIN_JAR,
         {"-Dqibpm.test.mode=throw"},
         "Exception executing Qibpm main: stand-in failure",
         "java.lang.IllegalStateException: stand-in failure"},
        {"main throws text outside ASCII",
         QIBPM_STANDIN_JAR,
         {"-Dqibpm.test.mode=throwtext"},
         "Exception executing Qibpm main: caf\xc3\xa9 \xf0\x9f\x98\x80 nul\\x00end",
         "java.lang.IllegalStateException: caf"},
        {"no class",
         nullptr,
         {},
         "Exception executing Qibpm main: com/drel/qibpm/Qibpm",
         "NoClassDefFoundError"},
        {"no main",
         QIBPM_NOMAIN_JAR,
         {},
         "Exception executing Qibpm main: static Lcom/drel/qibpm/Qibpm;.main([Ljava/lang/String;)V",
         "NoSuchMethodError"},
        {"bad option", QIBPM_STANDIN_JAR, {"-Xmxlots"}, "Unable to create Java Virtual Machine.", nullptr},
    };
    int i = 0;
    for (const Case& c : cases) {
        Bundle b = Bundle::make(scratch + "/case" + std::to_string(i++));
        if (c.jar != nullptr) b.addJar(c.jar, "app.jar");
        // The small-VM options follow the case's own, so a case can add settings without repeating
        // them.
        Result r = launch(b, withSmallVm(c.args), true);
        EXPECT_EQ(r.status, 1) << c.name << "\n" << describe(r);
        EXPECT_TRUE(hasLine(r.out, c.text)) << c.name << "\n" << describe(r);
        if (c.stderrText != nullptr) {
            EXPECT_NE(r.err.find(c.stderrText), std::string::npos) << c.name << "\n" << describe(r);
        }
    }
}

// --- Without HOME: the log is /tmp/qibpm.log, and /tmp is shared with other users.

// Child set-up: a private mount namespace whose /tmp is the given directory. A build tree that itself
// lies under /tmp (a clone made there) is bound back at its own path, or the program would vanish.
std::function<void()> privateTmp(const std::string& dir) {
    std::string top;
    // Takes the first component below /tmp: for "/tmp/build/x" the next slash is at 10, and
    // substr(5, 5) gives "build". With no further slash the count is huge and substr takes the
    // rest. Any other place leaves top empty.
    if (dir.compare(0, 5, "/tmp/") == 0) top = dir.substr(5, dir.find('/', 5) - 5);
    // Captured by value because the function runs later, in the child that run forks, when the
    // locals here are gone. The mounts it makes stay in that child's namespace.
    return [dir, top] {
        if (unshare(CLONE_NEWNS) != 0) _exit(kSetupFailed);
        // A new namespace can still share mount events with the one it was copied from. Making
        // everything private first keeps the binds below from showing up in the rest of the
        // system.
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(kSetupFailed);
        // Must be opened before the bind covers /tmp. Afterwards this descriptor is the way to
        // reach the directory underneath.
        int oldTmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (oldTmp < 0) _exit(kSetupFailed);
        if (mount(dir.c_str(), "/tmp", nullptr, MS_BIND, nullptr) != 0) _exit(kSetupFailed);
        if (!top.empty()) {
            std::string from = "/proc/self/fd/" + std::to_string(oldTmp) + "/" + top;
            std::string to = "/tmp/" + top;
            // The mount point is made inside dir, so it is still there at the next launch of the
            // same test; EEXIST is therefore expected.
            if (mkdir(to.c_str(), 0755) != 0 && errno != EEXIST) _exit(kSetupFailed);
            if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) _exit(kSetupFailed);
        }
        close(oldTmp);
    };
}

// Runs the launcher with HOME unset and with a directory of the test's own in place of /tmp, so
// that files can be planted there without touching the real one.
class NoHomeTest : public LauncherTest {
protected:
    std::string tmp;

    void SetUp() override {
        LauncherTest::SetUp();
        // A skip in SetUp also keeps the test body from running, so the bodies may rely on tmp
        // being ready.
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
        tmp = scratch + "/tmp";
        fs::create_directories(tmp);
        // World-writable with the sticky bit, as /tmp usually is. The chmod is separate because
        // create_directories is subject to the umask.
        chmod(tmp.c_str(), 01777);
    }

    Result launchWithoutHome(const Bundle& b, std::vector<std::string> args, bool jvm) {
        args.insert(args.begin(), b.program());
        Result r = run(args, baseEnv(jvm), privateTmp(tmp));
        return r;
    }
};

TEST_F(NoHomeTest, LogInTmpIsUsedOnlyWhenItIsTheCallersRegularFile) {
    Bundle b = Bundle::make(scratch + "/B");
    b.shimScript("exit 1");
    std::string logPath = tmp + "/qibpm.log";
    std::string target = tmp + "/target";

    // plant prepares the log path before the launch and check looks at the result afterwards.
    // Whatever was planted, the launcher must go on to its usual end, with or without a log.
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::function<void()> check;
    } cases[] = {
        {"nothing there", [] {},
         [&] {
             struct stat st;
             ASSERT_EQ(lstat(logPath.c_str(), &st), 0);
             EXPECT_TRUE(S_ISREG(st.st_mode));
             EXPECT_EQ(st.st_mode & 0777, 0600u);
             EXPECT_TRUE(hasLine(readFile(logPath), "resourcesDir = " + b.root + "/Contents/Resources"));
             // Without HOME there is no application-data directory, so the launcher adds no
             // error-file option and logs none.
             EXPECT_EQ(readFile(logPath).find("Error file will be"), std::string::npos);
         }},
        {"own file is appended to", [&] { writeFile(logPath, "earlier\n", 0600); },
         [&] {
             std::string text = readFile(logPath);
             EXPECT_EQ(text.compare(0, 8, "earlier\n"), 0) << text;
             EXPECT_TRUE(hasLine(text, "shave 2 = " + b.root)) << text;
             // The log in /tmp is appended to; only the one under HOME is renamed to ".old".
             EXPECT_FALSE(fs::exists(logPath + ".old"));
         }},
        {"link to a missing file", [&] { ASSERT_EQ(symlink(target.c_str(), logPath.c_str()), 0); },
         [&] { EXPECT_FALSE(fs::exists(target)); }},
        {"link to a file",
         [&] {
             // Here the link's target exists and is writable, so only the refusal to follow links
             // keeps it empty.
             writeFile(target, "", 0644);
             ASSERT_EQ(symlink(target.c_str(), logPath.c_str()), 0);
         },
         [&] { EXPECT_EQ(readFile(target), ""); }},
        {"someone else's file",
         [&] {
             // The mode lets anybody write, so the file has to be turned down for its owner: 4242
             // is not the user the launcher runs as.
             writeFile(logPath, "", 0666);
             ASSERT_EQ(chown(logPath.c_str(), 4242, 4242), 0);
         },
         [&] { EXPECT_EQ(readFile(logPath), ""); }},
        {"a fifo", [&] { ASSERT_EQ(mkfifo(logPath.c_str(), 0600), 0); }, [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the last case left. unlink removes a link itself and not its target, so the
        // target needs its own call.
        unlink(logPath.c_str());
        unlink(target.c_str());
        c.plant();
        Result r = launchWithoutHome(b, {}, false);
        if (r.status == kSetupFailed) GTEST_SKIP() << "cannot make a private mount namespace here";
        // For the FIFO this is the whole check: an open that waited for a reader would hang until
        // the deadline and leave -1 instead of 1.
        EXPECT_EQ(r.status, 1) << describe(r);
        EXPECT_TRUE(hasLine(r.out, "Unable to find a suitable Java Virtual Machine")) << describe(r);
        c.check();
    }
}

TEST_F(NoHomeTest, JvmStartsWithoutAnErrorFileOption) {
    Bundle b = Bundle::make(scratch + "/B");
    b.addJar(QIBPM_STANDIN_JAR, "app.jar");
    std::string target = tmp + "/target";
    // The planted link makes the launcher refuse the log, so this test also covers a complete JVM
    // start with logFile NULL.
    ASSERT_EQ(symlink(target.c_str(), (tmp + "/qibpm.log").c_str()), 0);
    Result r = launchWithoutHome(b, kSmallVm, true);
    if (r.status == kSetupFailed) GTEST_SKIP() << "cannot make a private mount namespace here";
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(hasLine(r.out, "main returns")) << describe(r);
    std::vector<std::string> args = inputArguments(r.out);
    // Guards the loop below, which would pass without checking anything if no argument had been
    // reported.
    EXPECT_FALSE(args.empty()) << describe(r);
    for (const std::string& a : args) EXPECT_EQ(a.find("ErrorFile"), std::string::npos) << a;
    EXPECT_TRUE(inOrder(args, {"-Djava.library.path=" + b.root + "/Contents/Resources/lib",
                               "-Dlog4j.configuration=file://" + b.java() + "/log4j.properties"}))
        << describe(r);
    EXPECT_FALSE(fs::exists(target));
}

// --- The java_home shim

class JavaHomeShimTest : public LauncherTest {
protected:
    // Runs the shim directly. It sees only the variables a case lists, plus the sanitizer options,
    // so the JAVA_HOME of the test process cannot influence the result.
    Result shim(const std::vector<std::string>& env, const std::vector<std::string>& args = {"-v", "1.8"},
                const std::function<void()>& setup = nullptr) {
        std::vector<std::string> argv = {QIBPM_JAVA_HOME_SHIM};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> full = env;
        if (const char* asan = getenv("ASAN_OPTIONS")) full.push_back(std::string("ASAN_OPTIONS=") + asan);
        return run(argv, full, setup, 30);
    }
};

std::string installedJdk17() {
    glob_t g;
    std::string found;
    if (glob("/usr/lib/jvm/java-17-openjdk-*", GLOB_ONLYDIR, nullptr, &g) == 0) {
        // glob returns the names sorted, so the first one that holds a JVM library wins. The path
        // is copied into found before globfree releases the list; no match leaves found empty.
        for (size_t i = 0; i < g.gl_pathc && found.empty(); i++)
            if (fs::exists(std::string(g.gl_pathv[i]) + "/lib/server/libjvm.so")) found = g.gl_pathv[i];
        globfree(&g);
    }
    return found;
}

TEST_F(JavaHomeShimTest, PrintsJavaHomeWhenItHoldsAJvmElseTheInstalledJdk17) {
    std::string java8 = scratch + "/java8";
    fs::create_directories(java8 + "/jre/lib/server");
    // An empty file is enough here: the case below expects this home to be printed, and nothing
    // loads the library.
    writeFile(java8 + "/jre/lib/server/libjvm.so", "");
    std::string empty = scratch + "/empty";
    fs::create_directories(empty);
    std::string jdk17 = installedJdk17();
    // These tests need an installed JDK 17, and without one they fail instead of skipping, because
    // three of the cases expect its path.
    ASSERT_FALSE(jdk17.empty());

    // A JAVA_HOME that holds a JVM is printed as given. A directory without one, an empty value
    // and an unset variable all lead to the installed JDK 17, and the version asked for makes no
    // difference in these cases.
    struct Case {
        std::vector<std::string> env;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"JAVA_HOME=" QIBPM_JDK}, {"-v", "1.8"}, std::string(QIBPM_JDK) + "\n"},
        {{"JAVA_HOME=" + java8}, {"-v", "1.8"}, java8 + "\n"},
        {{"JAVA_HOME=" + empty}, {"-v", "1.8"}, jdk17 + "\n"},
        {{"JAVA_HOME="}, {}, jdk17 + "\n"},
        {{}, {"-v", "17"}, jdk17 + "\n"},
    };
    for (const Case& c : cases) {
        Result r = shim(c.env, c.args);
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(r.out, c.out) << describe(r);
    }
}

TEST_F(JavaHomeShimTest, RejectsUnknownArguments) {
    // Three kinds of bad input: -v without its version, an unknown switch, and one argument too
    // many. Nothing may appear on stdout, where the launcher reads the Java home.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-v"}, {"-x"}, {"-v", "1.8", "extra"}}) {
        Result r = shim({}, args);
        EXPECT_EQ(r.status, 1) << describe(r);
        EXPECT_EQ(r.out, "") << describe(r);
    }
}

TEST_F(JavaHomeShimTest, ExitsOneWithoutAnyJvm) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hide the installed JDKs in a private mount namespace";
    std::string empty = scratch + "/empty";
    fs::create_directories(empty);
    Result r = shim({"JAVA_HOME=" + empty}, {"-v", "1.8"}, [empty] {
        if (unshare(CLONE_NEWNS) != 0) _exit(kSetupFailed);
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(kSetupFailed);
        // Covers the installed JDKs with an empty directory, in the child's namespace only.
        // Together with the empty JAVA_HOME this leaves the shim nothing to find.
        if (mount(empty.c_str(), "/usr/lib/jvm", nullptr, MS_BIND, nullptr) != 0) _exit(kSetupFailed);
    });
    // Has to come before the checks, since 77 here speaks of the set-up and not of the shim.
    if (r.status == kSetupFailed) GTEST_SKIP() << "cannot make a private mount namespace here";
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.out, "") << describe(r);
}

}  // namespace
