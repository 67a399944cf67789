/*
 * Runs qibraned and other programs as child processes in throwaway install trees, and reads back
 * what they leave in output files, day logs and /proc. A Tree lays out folders, ports and
 * configuration; a Daemon forks from that tree and sends its output to the tree's out file, which
 * the waits then poll. Order matters: runAs goes before writeConf, because the lock user is
 * written into the configuration, and both go before Daemon::start. A Daemon holds a reference to
 * its Tree, so the tree must outlive it. The cached identity is shared between test processes and
 * guarded by a file lock.
 */
#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "directory/login.h"
#include "runtime/tests/coms_support.h"
#include "tests/support/procfs.h"
#include "tests/support/stacks.h"
#include "tests/support/waits.h"

namespace e2e {

const char* const kDomain = "e2e.test";

namespace {

// Monotonic, so a change of the wall clock neither cuts a wait short nor stretches it.
long long nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void sh(const std::string& cmd) {
    if (system(cmd.c_str()) != 0) fprintf(stderr, "harness: command failed: %s\n", cmd.c_str());
}

std::string userName() {
    struct passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

// Waits for pid at most ms; the status, or -1 when it still runs.
int waitBounded(pid_t pid, int ms) {
    long long end = nowMs() + ms;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        // This reaps the child, so the caller must forget the pid: a second wait on it would fail.
        if (r == pid) return st;
        // An interrupted wait is tried again; another error, such as a child already reaped, also
        // gives -1.
        if (r < 0 && errno != EINTR) return -1;
        if (nowMs() > end) return -1;
        usleep(20000);
    }
}

// Builds the cached identity once per build, under a lock shared by concurrently running tests.
void ensureIdentity() {
    std::string cache = QIB_E2E_CACHE_DIR;
    mkdir(cache.c_str(), 0755);
    std::string lockPath = cache + ".lock";
    // The lock file lies beside the cache folder, not in it. A process that waited here finds the
    // ready mark below and builds nothing.
    int lfd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lfd >= 0) flock(lfd, LOCK_EX);
    if (access((cache + "/ready").c_str(), F_OK) != 0) {
        // false is essential: a tree with an identity would call this function again and block on
        // the lock held here.
        Tree t(false);
        t.writePrimaryConf();
        Daemon d(t);
        bool up = d.start() && d.waitReady(150000);
        // Stopped before the copy, so the daemon no longer writes to the files being copied. Its
        // output stays readable, since the out file lasts as long as the tree.
        d.stop();
        if (up) {
            // Leftovers of a broken build go first, because cp would merge the new security/ into
            // an old one.
            sh("rm -rf '" + cache + "/security' '" + cache + "/qibrane.id'");
            sh("cp -a '" + t.install + "/security' '" + t.install + "/qibrane.id' '" + cache + "/'");
            // The mark is written last, so a build that is cut off leaves none and the next test
            // builds again.
            writeFile(cache + "/ready", "");
        } else {
            fprintf(stderr, "harness: identity daemon did not come up:\n%s\n", d.output().c_str());
        }
    }
    if (lfd >= 0) {
        flock(lfd, LOCK_UN);
        close(lfd);
    }
}

void removeSegment(const std::string& keyPath) {
    // ftok takes the key from the inode and device of an existing path, so this must run before
    // the folder is deleted.
    key_t key = ftok(keyPath.c_str(), 'Y');
    if (key == (key_t)-1) return;
    // Size 0 without IPC_CREAT only looks a segment up and never makes one.
    int id = shmget(key, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, NULL);
}

bool segmentExists(const std::string& keyPath) {
    key_t key = ftok(keyPath.c_str(), 'Y');
    // A path that gives no key counts as having no segment.
    return key != (key_t)-1 && shmget(key, 0, 0) >= 0;
}

}  // namespace

std::string freePort() { return ::freePort(); }

// Only the first match after from is tried: if its line does not start with a time, the result is
// -1 and at is left alone. "01:02:03.004" gives ((1 * 60 + 2) * 60 + 3) * 1000 + 4 = 3723004.
long long lineTime(const std::string& logs, const std::string& text, size_t from, size_t* at) {
    size_t p = logs.find(text, from);
    if (p == std::string::npos) return -1;
    size_t start = logs.rfind('\n', p);
    start = start == std::string::npos ? 0 : start + 1;
    int h = 0, m = 0, sec = 0, ms = 0;
    if (sscanf(logs.c_str() + start, "%d:%d:%d.%d", &h, &m, &sec, &ms) != 4) return -1;
    if (at) *at = p;
    return ((h * 60LL + m) * 60 + sec) * 1000 + ms;
}

std::string clientHello() {
    // Made once per process; later calls return the same bytes.
    static std::string hello = [] {
        std::string out;
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
        if (ssl) {
            // With memory buffers in place of a socket, the handshake writes its hello and then
            // stops for want of an answer. The SSL object takes over both buffers and frees them
            // with itself.
            SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
            SSL_set_connect_state(ssl);
            SSL_do_handshake(ssl);
            char* data = nullptr;
            long n = BIO_get_mem_data(SSL_get_wbio(ssl), &data);
            // data points into the write buffer, so the bytes are copied out before SSL_free.
            if (n > 0) out.assign(data, (size_t)n);
            SSL_free(ssl);
        }
        SSL_CTX_free(ctx);
        return out;
    }();
    return hello;
}

// A file that cannot be opened reads as empty. The callers count on that for processes that vanish
// from /proc and for output not written yet.
std::string readFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& body, int mode) {
    {
        // The inner block closes the stream, so the body is on file before the mode is set. chmod
        // then gives the exact mode, whatever the umask.
        std::ofstream f(path, std::ios::trunc);
        f << body;
    }
    chmod(path.c_str(), mode);
}

std::vector<std::string> killShimEnv(const std::string& killAt, const std::string& mark,
                                     const std::string& fsLog) {
    // Leading colons are dropped, so ":/x/shim.so" becomes "/x/shim.so".
    std::string preload = QIB_KILLSHIM_PRELOAD;
    while (!preload.empty() && preload[0] == ':') preload.erase(0, 1);
    // The shim comes after the sanitizer runtimes, which check that they are first.
    return {"LD_PRELOAD=" + preload, "QIB_KILL_AT=" + killAt, "QIB_KILL_MARK=" + mark, "QIB_FSLOG=" + fsLog};
}

int exitCode(int status) { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

std::vector<std::pair<int, std::string>> childrenOf(int ppid) {
    std::vector<std::pair<int, std::string>> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (struct dirent* e = readdir(d)) {
        int pid = atoi(e->d_name);
        // Names that are not numbers, such as "self", come out of atoi as 0.
        if (pid <= 0) continue;
        std::string stat = readFile("/proc/" + std::string(e->d_name) + "/stat");
        // The command name stands in parentheses and may hold blanks and parentheses itself, so
        // parsing starts after the last one: "12 (a) b) S 7" gives state S and parent 7.
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        int parent = 0;
        char state = 0;
        if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2 || parent != ppid) continue;
        std::string cmd = readFile("/proc/" + std::string(e->d_name) + "/cmdline");
        // The kernel ends each argument with a zero byte: "a\0-b\0" becomes "a -b " here and loses
        // its last blank below.
        for (char& c : cmd)
            if (c == 0) c = ' ';
        if (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
        out.push_back({pid, cmd});
    }
    closedir(d);
    return out;
}

// ---------------------------------------------------------------- Tree

Tree::Tree(bool withIdentity) {
    if (withIdentity) ensureIdentity();
    // A tree whose liveness key no segment holds yet, so the daemon never meets a stale page. The
    // key comes from the folder's inode, which a file system hands out again as soon as it is free:
    // trees whose key is taken are kept until one is found, or every attempt would meet the same.
    std::vector<std::string> taken;
    // After 20 taken keys the last folder is used all the same; the clean-up below spares it, as
    // it is then in the taken list too.
    for (int attempt = 0; attempt < 20; attempt++) {
        char tmpl[] = "/tmp/qibe2eXXXXXX";
        if (!mkdtemp(tmpl)) break;
        root = tmpl;
        chmod(root.c_str(), 0755);
        install = root + "/inst";
        mkdir(install.c_str(), 0755);
        // Without root the key path is a subfolder of the install folder, and ftok needs it to
        // exist before the check.
        if (geteuid() != 0) mkdir(keyPath().c_str(), 0775);
        if (!segmentExists(keyPath())) break;
        taken.push_back(root);
    }
    for (const std::string& t : taken)
        if (t != root) sh("rm -rf '" + t + "'");
    for (const char* d : {"bin", "lib", "modules", "startup", "logs"})
        mkdir((install + "/" + d).c_str(), 0755);
    // Writable for all with the sticky bit: processes of different users can create logs here, but
    // not delete each other's.
    chmod((install + "/logs").c_str(), 01777);
    if (symlink(QIB_QIBRANED_PATH, (install + "/bin/qibraned").c_str()) != 0) perror("symlink");
    if (withIdentity)
        sh(std::string("cp -a '") + QIB_E2E_CACHE_DIR + "/security' '" + QIB_E2E_CACHE_DIR +
           "/qibrane.id' '" + install + "/'");
    conf = root + "/qibrane.conf";
    out = root + "/out.txt";
    dirPort = freePort();
    ftPort = freePort();
    while (ftPort == dirPort) ftPort = freePort();
}

Tree::~Tree() {
    // Before the folder goes, since the segment's key can only be worked out while its path
    // exists.
    removeSegment(keyPath());
    if (!root.empty()) sh("rm -rf '" + root + "'");
}

std::string Tree::logs() const {
    std::vector<std::string> names;
    if (DIR* d = opendir((install + "/logs").c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".log") == 0) names.push_back(n);
        }
        closedir(d);
    }
    // readdir gives no fixed order; sorting by name makes the joined text follow the file names.
    std::sort(names.begin(), names.end());
    std::string all;
    for (const std::string& n : names) all += readFile(install + "/logs/" + n);
    return all;
}

// The path whose inode names the liveness segment: with lock user bob it is install/._bob, for
// root without a lock user the install folder itself, otherwise ._ and the test's own user. runAs
// therefore changes the result.
std::string Tree::keyPath() const {
    if (!lockUser.empty()) return install + "/._" + lockUser;
    return geteuid() == 0 ? install : install + "/._" + userName();
}

bool Tree::runAs(const std::string& user) {
    struct passwd* pw = getpwnam(user.c_str());
    // Also false when the test is not root, which alone may hand files to another user. The tree
    // is unchanged then.
    if (!pw || geteuid() != 0) return false;
    lockUser = user;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    sh("chown -R " + std::to_string(uid) + ":" + std::to_string(gid) + " '" + install + "'");
    return true;
}

void Tree::startedByRoot() {
    // As root's start keeps it: the install folder and what root runs from it stay root's; what the
    // lock user's processes write at its top goes to run/, his.
    sh("chown -h 0:0 '" + install + "'");
    for (const char* d : {"bin", "lib", "modules", "startup"})
        if (access((install + "/" + d).c_str(), F_OK) == 0) sh("chown -R -h 0:0 '" + install + "/" + d + "'");
    // Uses uid and gid, so it must come before they are reset below.
    sh("mkdir -p '" + install + "/run' && chown " + std::to_string(uid) + ":" + std::to_string(gid) + " '" +
       install + "/run'");
    // With -1 Daemon::start skips its own switch of user, so the daemon begins as root. lockUser
    // stays set, and the configuration and key path still name him.
    uid = (uid_t)-1;
    gid = (gid_t)-1;
}

std::string Tree::runFolder() const { return lockUser.empty() ? install : install + "/run"; }

// Replaces the whole file on each call. Root without a lock user gets no LOCK_USER line.
void Tree::writeConf(const std::string& extra) {
    std::string body = "INSTALLPATH=" + install + "\nAUTH=U-local,G-admins\nDIRPORT=" + dirPort +
                       "\nFTPORT=" + ftPort + "\n";
    if (!lockUser.empty())
        body += "LOCK_USER=" + lockUser + "\n";
    else if (geteuid() != 0)
        body += "LOCK_USER=" + userName() + "\n";
    writeFile(conf, body + extra);
}

void Tree::writePrimaryConf(const std::string& extra) {
    writeConf(std::string("SERVES=") + kDomain + "\nSERVERMODE=primary\n" + extra);
}

void Tree::writeStartFile(const std::string& startFileName, const std::string& body) {
    writeFile(install + "/startup/" + startFileName, body);
}

void Tree::addModule(const std::string& name, const std::string& startFileName,
                     const std::string& startBody) {
    std::string target = std::string(QIB_MODULES_DIR) + "/" + name + ".so";
    // symlink does not check its target, so a module that was not built goes unnoticed until
    // something opens the link.
    if (symlink(target.c_str(), (install + "/modules/" + name + ".so").c_str()) != 0) perror("symlink");
    writeStartFile(startFileName, startBody);
}

// ---------------------------------------------------------------- Daemon

Daemon::Daemon(Tree& t, const std::vector<std::string>& extraArgs) : _t(t), _args(extraArgs), _pid(-1) {}

Daemon::~Daemon() {
    // A test that returns early leaves no daemon behind. Declared after its tree, the daemon is
    // also ended before the tree is removed.
    if (_pid > 0) stop(SIGKILL, 5000);
}

bool Daemon::start() {
    std::vector<std::string> args = {_t.install + "/bin/qibraned"};
    if (foreground) args.push_back("-fg");
    args.push_back("-conf");
    args.push_back(confArg.empty() ? _t.conf : confArg);
    args.insert(args.end(), _args.begin(), _args.end());
    // Made before the fork: the child of a threaded process must not allocate before its exec (a lock
    // another thread held at the fork is never let go there).
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must not change from here to the exec.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e; e++) {
        // n is the length of the inherited name. For "PATH=/bin" it is 4: a setting "PATH=/x" or a
        // bare "PATH" replaces it, while "PATHX=1" does not, as its fifth character is X.
        size_t n = strcspn(*e, "=");
        bool set = false;
        for (const std::string& v : env) set = set || (v.compare(0, n, *e, n) == 0 && (v.size() == n || v[n] == '='));
        if (!set) envp.push_back(*e);
    }
    // As putenv: "NAME=value" sets, a bare "NAME" unsets.
    for (std::string& v : env)
        if (v.find('=') != std::string::npos) envp.push_back(&v[0]);
    envp.push_back(nullptr);
    // Truncated at each start, so a ready line of an earlier run cannot satisfy a wait for this
    // one. The copies made by dup2 do not inherit O_CLOEXEC and survive the exec.
    int fd = open(_t.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    _ended = -1;
    _pid = fork();
    if (_pid == 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        // Its own process group, so a Ctrl-C at the terminal of the tests does not reach the
        // daemon directly.
        setpgid(0, 0);
        // Groups, then gid, then uid: once setuid has given up root, the other two would be
        // refused. The exit codes 125, 126 and 127 tell which step failed.
        if (_t.gid != (gid_t)-1 && (setgroups(0, nullptr) != 0 || setgid(_t.gid) != 0)) _exit(125);
        if (_t.uid != (uid_t)-1 && setuid(_t.uid) != 0) _exit(125);
        if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(fd);
    // True means only that the fork worked; a failed exec shows later as exit code 127.
    return _pid > 0;
}

std::string Daemon::output() const { return readFile(_t.out); }

bool Daemon::waitFor(const std::string& text, int ms) {
    long long end = nowMs() + testwait::ms(ms);
    for (;;) {
        if (output().find(text) != std::string::npos) return true;
        if (nowMs() > end) return false;
        int st = 0;
        // The daemon has ended and is reaped here, so _pid is cleared and stop will not signal a
        // number that may have been reused. The output is read once more for text written after
        // the check above.
        if (_pid > 0 && waitpid(_pid, &st, WNOHANG) == _pid) {
            _pid = -1;
            _ended = st;
            return output().find(text) != std::string::npos;
        }
        usleep(30000);
    }
}

// Looks only at the logs and does not notice that the daemon has ended: if the text is missing, it
// waits the full time.
bool Daemon::waitForLog(const std::string& text, int ms, int count) {
    long long end = nowMs() + testwait::ms(ms);
    for (;;) {
        std::string l = _t.logs();
        int n = 0;
        for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) n++;
        if (n >= count) return true;
        if (nowMs() > end) return false;
        usleep(50000);
    }
}

void stretchLoginWait(int baseMs) { _loginWaitMs = testwait::ms(baseMs); }

bool Daemon::waitReady(int ms) {
    if (waitFor(" --- Qibrane is up and ready --- ", ms)) {
        // The logins that follow wait for the same machine.
        stretchLoginWait();
        return true;
    }
    if (_pid > 0) teststacks::print(_pid, "not ready after " + std::to_string(ms) + " ms");
    // A daemon that ended before it was ready may have written nothing: how it ended says why.
    if (_pid < 0 && _ended >= 0) {
        if (WIFSIGNALED(_ended))
            fprintf(stderr, "the daemon ended before it was ready: signal %d\n", WTERMSIG(_ended));
        else
            fprintf(stderr, "the daemon ended before it was ready: exit %d\n", WEXITSTATUS(_ended));
    }
    return false;
}

int Daemon::stop(int sig, int ms) {
    // Nothing to stop: never started, or already reaped by an earlier wait.
    if (_pid <= 0) return -1;
    kill(_pid, sig);
    ms = testwait::ms(ms);
    int st = waitBounded(_pid, ms);
    // After the forced kill the result stays -1, so the caller can tell it from an end within the
    // time allowed.
    if (st < 0) {
        if (sig != SIGKILL)
            teststacks::print(
                _pid, "still running " + std::to_string(ms) + " ms after signal " + std::to_string(sig));
        kill(_pid, SIGKILL);
        waitBounded(_pid, 5000);
    }
    _pid = -1;
    return st;
}

int Daemon::waitExit(int ms) {
    if (_pid <= 0) return -1;
    ms = testwait::ms(ms);
    int st = waitBounded(_pid, ms);
    if (st < 0) {
        teststacks::print(_pid, "did not end within " + std::to_string(ms) + " ms");
        // stop kills, reaps and clears _pid; its own result is dropped in favour of -1.
        return stop(SIGKILL, 5000), -1;
    }
    _pid = -1;
    return st;
}

// ---------------------------------------------------------------- single runs

RunResult runQibraned(const std::vector<std::string>& args, int ms, const std::string& cwd, uid_t uid,
                      gid_t gid) {
    std::vector<std::string> all = {QIB_QIBRANED_PATH};
    all.insert(all.end(), args.begin(), args.end());
    return runProgram(all, ms, {}, cwd, uid, gid);
}

RunResult runProgram(const std::vector<std::string>& command, int ms, const std::vector<std::string>& env,
                     const std::string& cwd, uid_t uid, gid_t gid) {
    RunResult r{-1, "", ""};
    char tmpl[] = "/tmp/qibrunXXXXXX";
    if (!mkdtemp(tmpl)) return r;
    std::string dir = tmpl;
    chmod(dir.c_str(), 0777);
    std::string outPath = dir + "/out", errPath = dir + "/err";
    pid_t pid = fork();
    if (pid == 0) {
        // Opened with the rights of the test, before the switch of user. The paths are absolute,
        // so the later chdir does not matter.
        int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        dup2(o, 1);
        dup2(e, 2);
        // Unlike in Daemon::start, the folder is entered before the user changes, so the test's
        // own rights decide.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        if (gid != (gid_t)-1 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0)) _exit(125);
        if (uid != (uid_t)-1 && setuid(uid) != 0) _exit(125);
        // putenv keeps the pointer it is given, hence a copy that is not freed. execv passes on
        // the changed environment.
        for (const std::string& e : env) putenv(strdup(e.c_str()));
        std::vector<std::string> all = command;
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ms = testwait::ms(ms);
    r.status = waitBounded(pid, ms);
    if (r.status < 0) {
        teststacks::print(pid, command[0] + " did not end within " + std::to_string(ms) + " ms");
        kill(pid, SIGKILL);
        waitBounded(pid, 5000);
    }
    // Read after a kill as well, so what a program wrote before its time ran out is still
    // returned.
    r.out = readFile(outPath);
    r.err = readFile(errPath);
    sh("rm -rf '" + dir + "'");
    return r;
}

int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    // Moving on by one character counts overlaps: "aa" occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

int fdCount(pid_t pid) { return procfs::fdCount(pid); }

long rssKb(pid_t pid) {
    std::string s = readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = s.find("VmRSS:");
    // Skips the six characters of the label, and atol the blanks after it. A process that is gone,
    // or ended but not reaped, has no such line and gives -1.
    return at == std::string::npos ? -1 : atol(s.c_str() + at + 6);
}

long long dirBytes(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    long long n = 0;
    while (struct dirent* e = readdir(d)) {
        struct stat st;
        // Names starting with a dot are left out and subfolders are not entered. stat follows
        // links, so a link to a file counts with the size of its target.
        if (e->d_name[0] != '.' && stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            n += st.st_size;
    }
    closedir(d);
    return n;
}

// The peak starts at the first sample, so growth is never negative. A sample of -1 after the
// process ends does not lower it.
RssWatch::RssWatch(pid_t pid) : _pid(pid), _base(rssKb(pid)), _peak(_base) {
    _t = std::thread([this] {
        while (!_stop) {
            long v = rssKb(_pid);
            if (v > _peak) _peak = v;
            usleep(20000);
        }
    });
}

RssWatch::~RssWatch() {
    _stop = true;
    // The thread uses this object's members, so it must finish before they go; it sees the flag
    // after its current sleep.
    _t.join();
}

}  // namespace e2e
