// End-to-end harness for the daemon: temporary install trees, free loopback ports, one identity per
// test binary, and qibraned as a child process with every wait bounded.
//
// The agent and server key pairs take seconds to make, so the first test of a build makes them by
// running a primary server once and keeps security/ and qibrane.id under QIB_E2E_CACHE_DIR; every
// later tree gets a copy. Trees are made under /tmp with mode 0755 so that test users can enter them.
#ifndef QIB_TESTS_E2E_HARNESS_H
#define QIB_TESTS_E2E_HARNESS_H

#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace e2e {

// The domain the cached identity serves as a primary server.
extern const char* const kDomain;

// A port outside the ephemeral range, reserved for this process (tests/support/ports.h).
std::string freePort();
std::string readFile(const std::string& path);
// A TLS client's first record, its hello, as a client writes it first: what the file-transfer port
// waits for whole before it starts a child.
std::string clientHello();
void writeFile(const std::string& path, const std::string& body, int mode = 0644);
// Milliseconds of the day of the log line "HH:MM:SS.mmm: ..." that holds text after from; -1 if none.
// at: where the text was found.
long long lineTime(const std::string& logs, const std::string& text, size_t from = 0, size_t* at = nullptr);

// One temporary install tree. The destructor removes it and the liveness segment of its key path.
class Tree {
public:
    // withIdentity: copy the cached security/ and qibrane.id (made on first use).
    explicit Tree(bool withIdentity = true);
    ~Tree();
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    // Writes the configuration: INSTALLPATH, AUTH, both ports, LOCK_USER when not root, then extra.
    void writeConf(const std::string& extra = "");
    // Every day log under logs/, oldest first, joined.
    std::string logs() const;
    // Links a built module into modules/ and writes its start file.
    void addModule(const std::string& name, const std::string& startFileName, const std::string& startBody);
    void writeStartFile(const std::string& startFileName, const std::string& body);
    // Writes the configuration of a primary server of kDomain.
    void writePrimaryConf(const std::string& extra = "");
    // The daemon will run as this user, its lock user: the configuration names it and the install
    // tree becomes its own. False when the user does not exist.
    bool runAs(const std::string& user);
    // After runAs: root starts the daemon, which takes on the lock user itself; the tree is laid out
    // as root's start keeps it (the install folder, bin/, lib/, modules/ and startup/ root's, run/ the
    // lock user's).
    void startedByRoot();
    // Where the daemon's pid file, request files, stats and controlpoints are: with a lock user his
    // run/, else the install folder.
    std::string runFolder() const;

    // The lock user the daemon runs as, empty for the test's own user.
    std::string lockUser;
    uid_t uid = (uid_t)-1;
    gid_t gid = (gid_t)-1;

    std::string root;
    std::string install;
    std::string conf;
    std::string out;
    std::string dirPort;
    std::string ftPort;

private:
    std::string keyPath() const;
};

// qibraned -fg -conf <conf> as a child; stdout and stderr go to the tree's out file. Every bound in ms
// below is a base that the wait stretches for the build and the machine's load
// (tests/support/waits.h), as are runProgram's and runQibraned's.
class Daemon {
public:
    explicit Daemon(Tree& t, const std::vector<std::string>& extraArgs = {});
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    bool start();
    // Waits at most ms for text in the output.
    bool waitFor(const std::string& text, int ms);
    // Waits at most ms until text occurs at least count times in the tree's day logs.
    bool waitForLog(const std::string& text, int ms, int count = 1);
    // Waits at most ms for the ready line; a daemon still running without it has its threads' stacks
    // printed (teststacks::print).
    bool waitReady(int ms = 60000);
    // Sends sig and waits at most ms for the end; the stacks, then SIGKILL after that. The wait
    // status, or -1.
    int stop(int sig = 15, int ms = 20000);
    // Waits at most ms for the process to end by itself; the wait status, or -1 (then its stacks are
    // printed and it is killed).
    int waitExit(int ms);
    std::string output() const;
    pid_t pid() const { return _pid; }

    // Without -fg (the test passes -ld or nothing in the extra arguments).
    bool foreground = true;
    // Settings "NAME=value" added to the daemon's environment.
    std::vector<std::string> env;
    // When set: the folder the daemon starts in, and the -conf it is given in place of the tree's
    // (as typed by hand, relative to that folder).
    std::string workDir;
    std::string confArg;

private:
    Tree& _t;
    std::vector<std::string> _args;
    pid_t _pid;
    // The wait status of the last run that ended on its own while waited for, -1 before.
    int _ended = -1;
};

// Sets how long a directory login of this process waits for its answer: baseMs (the client's own
// default) stretched for the machine now. A ready daemon sets it for the logins that follow.
void stretchLoginWait(int baseMs = 20000);

struct RunResult {
    int status;  // wait status, -1 when it had to be killed
    std::string out;
    std::string err;
};
// Runs qibraned with args to its end (at most ms), optionally as another user, in directory cwd.
RunResult runQibraned(const std::vector<std::string>& args, int ms, const std::string& cwd = "",
                      uid_t uid = (uid_t)-1, gid_t gid = (gid_t)-1);

// Runs command (the program's path first) to its end, at most ms (then its stacks are printed and it
// is killed), with the settings "NAME=value" of env added to its environment.
RunResult runProgram(const std::vector<std::string>& command, int ms,
                     const std::vector<std::string>& env = {}, const std::string& cwd = "",
                     uid_t uid = (uid_t)-1, gid_t gid = (gid_t)-1);

// Environment settings that preload tests/support/killshim.c into a daemon: killAt is its QIB_KILL_AT
// ("create:agent-cert.pem", "rename:controlpoints", ...; empty for none), mark its QIB_KILL_MARK and
// fsLog its QIB_FSLOG (both may be empty).
std::vector<std::string> killShimEnv(const std::string& killAt, const std::string& mark = "",
                                     const std::string& fsLog = "");

// Exit code of a wait status, or -1 when the process did not exit normally.
int exitCode(int status);

// Process ids whose parent is ppid, with their command lines (arguments joined by blanks); a
// process that has ended but is not reaped yet has an empty one.
std::vector<std::pair<int, std::string>> childrenOf(int ppid);

// Times what occurs in text, overlapping ones included.
int occurrences(const std::string& text, const std::string& what);

// Open descriptors of pid, or -1.
int fdCount(pid_t pid);
// Resident size of pid in KiB, or -1.
long rssKb(pid_t pid);
// Bytes in the files directly under dir.
long long dirBytes(const std::string& dir);

// The largest resident size of pid while the watch lives, sampled every 20 ms.
class RssWatch {
public:
    explicit RssWatch(pid_t pid);
    ~RssWatch();
    RssWatch(const RssWatch&) = delete;
    RssWatch& operator=(const RssWatch&) = delete;
    long growthKb() const { return _peak - _base; }

private:
    pid_t _pid;
    long _base;
    std::atomic<long> _peak;
    std::atomic<bool> _stop{false};
    std::thread _t;
};

}  // namespace e2e

#endif
