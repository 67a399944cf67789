/*
 * Carries out the operations asked of the host object by name: hostOperation compares the method
 * text with the names it knows and either completes the FutureResult and returns 0, or returns a
 * code and leaves the result open. Statistics come from a child process whose output is kept in a
 * short-lived list under _hostStatsCb. A help report runs on a thread of its own and shares three
 * values with the requests under helpLock: starting one clears the end time, the finished thread
 * sets it, fetching the outcome clears it again. Restart, reboot and upgrade act only once
 * adminCheck has passed.
 */
#include "server/hostops.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "directory/attributes.h"
#include "directory/future.h"
#include "directory/principal.h"
#include "directory/secobj.h"
#include "runtime/log.h"
#include "runtime/plainfile.h"
#include "runtime/qibrane_os.h"
#include "runtime/sem.h"
#include "runtime/unix_creds.h"
#include "server/loginlimit.h"
#include "server/qibrane.h"
#include "server/secrets.h"
#include "zem/any.h"

namespace {

void defaultExit() { Qibrane::instance()->doexit(); }
void defaultReboot() { Qibrane::instance()->doreboot(); }

// ---- help-report state, written by report threads and read by executes
CriticalBlock helpLock;
long long helpReportStatusId = 0;
long long lastHelpReport = 0;
int lastHelpReportStatus = 0;

// ---- statistics cache, newest first
CriticalBlock _hostStatsCb;
// An entry owns its copy of the request map and has no destructor, so whoever unlinks one deletes
// request first and then the entry.
struct StatsEntry {
    Attributes* request;
    std::string output;
    time_t expiry;
    StatsEntry* next;
};
StatsEntry* _statsFirst = nullptr;
// Peers choose the maps: the collectors running at once and the answers kept are bounded.
enum { kStatsRuns = 4, kStatsEntries = 64 };
// Changed only under _hostStatsCb, though the lock is not held while a collector runs. Each
// increment in hostGetStats needs its decrement after the run: a return added between the two
// would lose one of the four places for good.
int _statsRunning = 0;

const char STATS_PIPE_ERROR[] = "{ \"error\": \"Unable to create UNIX pipe\" }";
const char STATS_BUSY_ERROR[] = "{ \"error\": \"Too many statistics requests at once\" }";

int argCount(Any** args) {
    int n = 0;
    while (args && args[n]) n++;
    return n;
}

// The text of argument i when it is a string, else NULL.
const char* argString(Any** args, int i) {
    if (i >= argCount(args)) return nullptr;
    Any* a = args[i];
    return a->getType() == ANY_STRING ? a->getText() : nullptr;
}

const char* pamOrNull() {
    const char* s = Qibrane::instance()->pamService();
    return s && *s ? s : nullptr;
}

// Takes over v and drops an earlier value. makeComplete stays last, so that whoever waits for
// completion finds the value in place.
void setResult(FutureResult* r, Any* v) {
    delete r->value;
    r->value = v;
    r->makeComplete();
}

int completeInt(FutureResult* r, int v) {
    setResult(r, new Any(v));
    return 0;
}

int completeText(FutureResult* r, const char* text) {
    setResult(r, new Any(text));
    return 0;
}

// Reads fd to its end.
std::string readAll(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, (size_t)n);
    }
    return out;
}

// Starts bin/mine with stdout and stderr on one pipe and returns whatever was written until the
// last writer closed its end. args holds the program name first and must stay unchanged until the
// exec, since argv only points into its strings.
std::string runCollector(const std::vector<std::string>& args) {
    std::string path = std::string(Qibrane::instance()->installDir()) + "/bin/mine";
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (!mayRunInstalled(path.c_str())) return STATS_PIPE_ERROR;
    int fds[2];
    // Close-on-exec keeps these ends out of programs that other threads start meanwhile; a stray
    // copy of the write end would hold readAll back from its end of file. The dup2 copies below do
    // not inherit the flag, so stdout and stderr survive the exec.
    if (pipe2(fds, O_CLOEXEC) != 0) return STATS_PIPE_ERROR;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return STATS_PIPE_ERROR;
    }
    if (pid == 0) {
        // Only async-signal-safe calls until the exec.
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        closeDescriptorsFrom(3);
        execv(path.c_str(), argv.data());
        // Reached only when execv failed. The text travels through the pipe, so the parent returns
        // it like a collector's answer; the -1 leaves out the terminating zero.
        ssize_t w = write(1, STATS_PIPE_ERROR, sizeof STATS_PIPE_ERROR - 1);
        (void)w;
        _exit(1);
    }
    // The parent's own write end has to go first: while it is open, readAll would wait for ever.
    close(fds[1]);
    std::string out = readAll(fds[0]);
    close(fds[0]);
    return out;
}

// A value's text for the collector's command line: a string's own text, else its printed form.
bool valueText(Any* v, std::string& out) {
    if (!v) return false;
    if (v->getType() == ANY_STRING) {
        const char* t = v->getText();
        if (!t) return false;
        out = t;
        return true;
    }
    char* t = v->toString(nullptr);
    if (!t) return false;
    out = t;
    free(t);
    return true;
}

// The native login of p must be the daemon's administrator: 0, or the code to answer.
int adminCheck(const Principal* p, const char* what) {
    char user[256], password[256], domain[256];
    user[0] = password[0] = 0;
    int rc = Qibrane::instance()->getLoginAndPassword(p, nullptr, user, sizeof user, password,
                                                      sizeof password, domain, sizeof domain);
    if (rc != 0) {
        log(0, "Unable to find identity to execute %s", what);
        cryb_wipe(password, sizeof password);
        return rc;
    }
    bool ok = s_verify_admin_user(pamOrNull(), user, password);
    cryb_wipe(password, sizeof password);
    return ok ? 0 : 23;
}

// An upgrade name is one plain file-name part.
bool plainName(const char* s) {
    // The name becomes the tail of a path, so a slash must not get in: a1-b.2 passes, a/b and ..
    // do not. 128 characters are accepted, 129 refused.
    if (!s || !*s || strcmp(s, ".") == 0 || strcmp(s, "..") == 0 || strlen(s) > 128) return false;
    for (const char* p = s; *p; p++)
        if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '.' ||
              *p == '_' || *p == '-'))
            return false;
    return true;
}

// Writes text as the whole of path (mode): a kill leaves the old file or the new one, and only a
// temporary the next start removes.
bool writeReplacing(const std::string& path, const std::string& text, mode_t mode) {
    return writeWholeFile(AT_FDCWD, path.c_str(), text.data(), text.size(), mode) == 0;
}

void startHelpReport(const char* tag, const char* email, const char* reason) {
    log(0, "Generating help report");
    {
        CriticalSection cs(helpLock);
        // Cleared before the thread starts. Done afterwards, it could wipe the end time of a
        // report that had already finished, and lastReport would keep answering -1.
        lastHelpReport = 0;
    }
    HelpReportThread* t = new HelpReportThread(tag, email, reason);
    t->start();
}

// The help report's status: in bin/, or with a lock user in his run/, since bin/ stays root's. The
// script is told where in QIB_HELP_REPORT_STATUS.
std::string statusFile(long long id) {
    char name[64];
    Qibrane* q = Qibrane::instance();
    snprintf(name, sizeof name, "%s.help-report-%lld", q->lockUser() ? "" : "bin/", id);
    return q->runPath(name);
}

// Fetches the outcome of the last report once: after the file was opened and read, the end time
// goes back to 0, so the next call answers -1. As a number the answer is the file's first byte, as
// text up to 1024 bytes: a file starting with the character 1 gives 49, or a text beginning with
// 1.
int lastReport(FutureResult* r, bool asText) {
    HelpReportState st = helpReportState();
    log(0, "Help report time: %d", (int)st.last);
    if (st.last == 0) return asText ? completeText(r, "-1") : completeInt(r, -1);
    std::string path = statusFile(st.statusId);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // The report ended but its status file cannot be opened: answer 0 and keep the end time, so a
    // later call looks again.
    if (fd < 0) return asText ? completeText(r, "0") : completeInt(r, 0);
    if (!asText) {
        unsigned char b = 0;
        ssize_t n = read(fd, &b, 1);
        close(fd);
        unlink(path.c_str());
        setHelpReportLast(0);
        return completeInt(r, n == 1 ? (int)b : -1);
    }
    char buf[1025];
    ssize_t n = read(fd, buf, 1024);
    close(fd);
    if (n < 0) return completeText(r, "0");
    buf[n] = 0;
    setHelpReportLast(0);
    return completeText(r, buf);
}

int makeLoginKey(Any** args, FutureResult* r) {
    const char* user = argString(args, 1);
    const char* password = argString(args, 2);
    if (!user || !password) return 24;
    log(0, "makeLoginKey: validating login: %s", user);
    bool unchecked = false;
    char** groups = LoginLimit::checkLogin(RequestPeer::current(user).c_str(), pamOrNull(), user, nullptr,
                                           password, &unchecked);
    // No password was tried: not a refusal.
    if (!groups) return unchecked ? 39 : 23;
    Principal::freeList(groups);
    // Sealed for this server's certificate, whose private key opens it at login.
    X509* cert = Qibrane::instance()->serverCert();
    if (!cert) return 32;
    SecurityObject* so = new SecurityObject();
    if (so->setPassword(X509_get0_pubkey(cert), password) != 0) {
        delete so;
        return 68;
    }
    setResult(r, new Any(static_cast<Translatable*>(so)));
    return 0;
}

// Leaves the script's path in the .upgrade file and takes the daemon down. The order matters:
// nothing is written before the name and the administrator have been checked, and the daemon stays
// up with code 22 when the file could not be written.
int upgrade(const Principal* p, Any** args, FutureResult*) {
    Qibrane* q = Qibrane::instance();
    if (q->isPrimaryServer()) {
        log(0, "Cannot upgrade server using automatic action");
        return 23;
    }
    const char* name = argString(args, 0);
    if (!plainName(name)) return 24;
    // It runs a script as root: only the administrator may ask for it.
    int rc = adminCheck(p, "upgrade");
    if (rc != 0) return rc == 114 || rc == 115 || rc == 116 ? 23 : rc;
    log(0, "Received request to upgrade");
    std::string text = std::string("/tmp/upgrade-shar-") + name;
    if (!writeReplacing(q->runPath(".upgrade"), text, 0644)) {
        log(errno, "Unable to open file to force upgrade");
        return 22;
    }
    _hostDoExit();
    return 43;
}

}  // namespace

void (*_hostDoExit)() = defaultExit;
void (*_hostDoReboot)() = defaultReboot;

HelpReportState helpReportState() {
    CriticalSection cs(helpLock);
    return HelpReportState{helpReportStatusId, lastHelpReport, lastHelpReportStatus};
}

void setHelpReportLast(long long t) {
    CriticalSection cs(helpLock);
    lastHelpReport = t;
}

// Looks in the cache, takes a collector place, runs without the lock, then takes the lock again to
// give the place back and store the answer. Two equal requests that overlap can both miss and run
// their own collector. A NULL request runs without map arguments and is not cached.
char* hostGetStats(const Attributes* request) {
    char* shown = request ? const_cast<Attributes*>(request)->toString(nullptr) : nullptr;
    if (shown)
        log(0, "GETSTATS: %s", shown);
    else
        log(0, "GETSTATS: ATTRIBUTES WHERE NULL");
    free(shown);
    time_t now = time(NULL);
    {
        CriticalSection cs(_hostStatsCb);
        StatsEntry** link = &_statsFirst;
        std::string hit;
        bool found = false;
        // The walk goes on after a hit, so that expired entries further down are dropped as well;
        // link moves on only past an entry that stays.
        while (*link) {
            StatsEntry* e = *link;
            // An answer asked for at second 1000 expires at 1119: it is still served in that
            // second and dropped from 1120 on.
            if (e->expiry < now) {
                *link = e->next;
                delete e->request;
                delete e;
                continue;
            }
            if (!found && request && *e->request == *request) {
                hit = e->output;
                found = true;
            }
            link = &e->next;
        }
        if (found) return strdup(hit.c_str());
        // Comes after the cache look-up, so a cached answer is given even while all four places
        // are taken.
        if (_statsRunning >= kStatsRuns) {
            log(0, "GETSTATS: refused: %d collectors are running", _statsRunning);
            return strdup(STATS_BUSY_ERROR);
        }
        _statsRunning++;
    }
    std::vector<std::string> args{"mine"};
    if (request) {
        for (Attributes::AttrList* a = request->getHead(); a; a = a->next) {
            std::string v;
            if (!a->name || !valueText(a->getValue(), v)) continue;
            // Each attribute becomes two arguments: name type with value cpu gives -type and cpu.
            // One without a name or a value text is left out.
            args.push_back(std::string("-") + a->name);
            args.push_back(v);
        }
    }
    args.push_back("-installPath");
    args.push_back(Qibrane::instance()->installDir());
    std::string out = runCollector(args);
    CriticalSection cs(_hostStatsCb);
    _statsRunning--;
    if (request) {
        // The 119 seconds count from now, read before the collector ran: a run of 20 seconds
        // leaves 99 of them.
        _statsFirst = new StatsEntry{new Attributes(*request), out, now + 119, _statsFirst};
        // The oldest answers go first when the cache is full.
        StatsEntry** link = &_statsFirst;
        // After 64 steps link is the pointer to the 65th entry, and the loop below frees from
        // there on.
        for (int kept = 0; *link && kept < kStatsEntries; kept++) link = &(*link)->next;
        while (*link) {
            StatsEntry* e = *link;
            *link = e->next;
            delete e->request;
            delete e;
        }
    }
    return strdup(out.c_str());
}

int hostOperation(const Principal* p, const char* method, Any** args, FutureResult* r) {
    Qibrane* q = Qibrane::instance();
    if (!method) return 21;
    if (strcmp(method, "getStats") == 0) {
        if (argCount(args) < 1) return 24;
        Translatable* held = nullptr;
        Attributes* map = nullptr;
        if (args[0]->getObject(&held) && held && held->getObjectID() == OBJ_ATTRIBUTES_ID)
            map = static_cast<Attributes*>(held);
        if (!map) return 24;
        char* out = hostGetStats(map);
        setResult(r, Any::adoptText(out));
        return 0;
    }
    if (strcmp(method, "getDomainInfo") == 0) {
        Attributes* a = new Attributes();
        a->setAttribute("ftPort", q->ftPort());
        setResult(r, new Any(static_cast<Translatable*>(a)));
        return 0;
    }
    if (strcmp(method, "getVersion") == 0) return completeText(r, Qibrane::getVersion());
    if (strcmp(method, "getArchTag") == 0) return completeText(r, Qibrane::getArchTag());
    if (strcmp(method, "getInstallPath") == 0) return completeText(r, q->installDir());
    if (strcmp(method, "restart") == 0) {
        // Any login could otherwise stop every user's work on the host: the administrator's, as a reboot.
        int rc = adminCheck(p, "restart");
        if (rc != 0) return rc;
        _hostDoExit();
        return 43;
    }
    if (strcmp(method, "getUptime") == 0) {
        long uptime = 0;
        s_get_os_info(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &uptime, nullptr, nullptr);
        return completeInt(r, (int)uptime);
    }
    if (strcmp(method, "makeHelpReport") == 0) {
        // The answer 0 only says that the thread was started; the outcome is fetched later through
        // lastHelpReport or lastHelpReport2.
        startHelpReport("", nullptr, nullptr);
        return completeInt(r, 0);
    }
    if (strcmp(method, "makeHelpReport2") == 0) {
        const char* tag = argString(args, 0);
        startHelpReport(tag ? tag : "", nullptr, nullptr);
        return completeInt(r, 0);
    }
    if (strcmp(method, "makeHelpReport3") == 0) {
        int n = argCount(args);
        const char* tag = argString(args, 0);
        // A missing argument becomes none, while one that is present but no string becomes NULL,
        // and without a reason runScript passes on neither reason nor email. The single argument
        // t1 gives the script its id, -file tmp/reason.txt, -email none and t1.
        const char* email = n > 1 ? argString(args, 1) : "none";
        const char* reason = n > 2 ? argString(args, 2) : "none";
        startHelpReport(tag ? tag : "", email, reason);
        return completeInt(r, 0);
    }
    if (strcmp(method, "lastHelpReport") == 0) return lastReport(r, false);
    if (strcmp(method, "lastHelpReport2") == 0) return lastReport(r, true);
    if (strcmp(method, "reboot") == 0) {
        int rc = adminCheck(p, "reboot");
        if (rc != 0) return rc;
        _hostDoReboot();
        return 43;
    }
    if (strcmp(method, "verifyLogin") == 0) {
        const char* domain = argString(args, 0);
        const char* user = argString(args, 1);
        const char* password = argString(args, 2);
        if (!user || !password) return 24;
        // Only chooses the word for the log: H-ab is shown as LOCAL, H-a as itself, and checkLogin
        // gets the domain unchanged either way.
        bool local = domain && strlen(domain) >= 4 && strncmp(domain, "H-", 2) == 0;
        log(0, "Remote: validating login: %s in domain: %s", user,
            local    ? "LOCAL"
            : domain ? domain
                     : "null");
        bool unchecked = false;
        char** groups = LoginLimit::checkLogin(RequestPeer::current(user).c_str(), pamOrNull(), user, domain,
                                               password, &unchecked);
        bool ok = groups != nullptr;
        if (groups) Principal::freeList(groups);
        // No password was tried: the caller asks again, it was not told "wrong".
        if (!ok && unchecked) return 39;
        // A wrong password is a completed answer of 0 here, where makeLoginKey returns 23 and
        // leaves its result open.
        return completeInt(r, ok ? 1 : 0);
    }
    if (strcmp(method, "makeLoginKey") == 0) return makeLoginKey(args, r);
    if (strcmp(method, "verifyExists") == 0) {
        const char* domain = argString(args, 0);
        const char* name = argString(args, 2);
        bool isGroup = false;
        if (!name || argCount(args) < 2 || !args[1]->convertToBool(isGroup)) return 24;
        log(0, "Remote: validating existence of %s: %s in domain: %s", isGroup ? "group" : "user", name,
            domain ? domain : "null");
        char buf[1024];
        bool found;
        if (isGroup) {
            struct group g, *res = nullptr;
            found = s_getgrnam_r(name, &g, buf, sizeof buf, &res) == 0 && res != nullptr;
        } else {
            struct passwd pw, *res = nullptr;
            found = s_getpwnam_r(name, &pw, buf, sizeof buf, &res) == 0 && res != nullptr;
        }
        return completeInt(r, found ? 1 : 0);
    }
    if (strcmp(method, "upgrade") == 0) return upgrade(p, args, r);
    return 21;
}

// ---------------------------------------------------------------- help report

HelpReportThread::HelpReportThread(const char* tag, const char* email, const char* reason)
    : _tag(strdup(tag ? tag : "")),
      _email(email ? strdup(email) : nullptr),
      _reason(reason ? strdup(reason) : nullptr) {}

HelpReportThread::~HelpReportThread() {
    free(_tag);
    free(_email);
    free(_reason);
}

// Prepares arguments, environment and output file in the parent, forks, and blocks this thread
// until the script ends. The arguments are script and id, then -file and -email when there is a
// reason, and the tag last, even when empty.
int HelpReportThread::runScript(long long id, const std::string& bin, const std::string& script) {
    std::string tmp = std::string(Qibrane::instance()->installDir()) + "/tmp";
    mkdir(tmp.c_str(), 0755);
    char idText[32];
    snprintf(idText, sizeof idText, "%d", (int)id);
    std::vector<std::string> args{script, idText};
    bool written = true;
    if (_reason) {
        // Never through a link someone left in tmp/.
        char warning[2400];
        int fd =
            openPlainFile(AT_FDCWD, (tmp + "/reason.txt").c_str(), O_TRUNC, 0600, warning, sizeof warning);
        if (warning[0]) log(0, "%s", warning);
        std::string text = std::string(_reason) + "\n";
        written = fd >= 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size();
        if (fd >= 0) close(fd);
        if (!written) log(errno, "Unable to write the help report reason");
        args.push_back("-file");
        args.push_back("tmp/reason.txt");
        if (_email) {
            args.push_back("-email");
            args.push_back(_email);
        }
    }
    args.push_back(_tag);
    std::string shown;
    for (const std::string& a : args) shown += (shown.empty() ? "" : " ") + a;
    log(0, "Running... %s", shown.c_str());
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Made before the fork: the forked child of a process with threads must not allocate.
    std::vector<std::string> env;
    // An inherited setting is skipped, so the one added below is the only one the script sees; 23
    // is the length of the compared text.
    for (char** e = environ; e && *e; e++)
        if (strncmp(*e, "QIB_HELP_REPORT_STATUS=", 23) != 0) env.push_back(*e);
    env.push_back("QIB_HELP_REPORT_STATUS=" + statusFile(id));
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    char warning[2400];
    int out =
        openPlainFile(AT_FDCWD, (tmp + "/help-report.out").c_str(), O_TRUNC, 0600, warning, sizeof warning);
    if (warning[0]) log(0, "%s", warning);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(bin.c_str()) != 0) _exit(127);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        if (out >= 0) dup2(out, 1);
        closeDescriptorsFrom(3);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (out >= 0) close(out);
    if (pid < 0) {
        log(errno, "Unable to start the help report");
        return -1;
    }
    int st = 0;
    pid_t w;
    do {
        w = waitpid(pid, &st, 0);
    } while (w < 0 && errno == EINTR);
    // An end by signal gives -1. An exit status of 127 may be the script's own or stand for a
    // failed chdir or execve.
    return w == pid && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Publishes the id first, since lastReport builds the file name from it, and the end time last,
// once the script is over: a nonzero end time is what lets lastReport open the file.
void HelpReportThread::run() {
    setInitialized();
    long long id = (long long)time(NULL);
    {
        CriticalSection cs(helpLock);
        helpReportStatusId = id;
    }
    std::string bin = std::string(Qibrane::instance()->installDir()) + "/bin";
    std::string script = bin + "/make-help-report.sh";
    // Looked at before anything is written for it: a report that is not run leaves tmp/ as it was.
    int status = mayRunInstalled(script.c_str()) ? runScript(id, bin, script) : -1;
    log(0, "help report = %d", status);
    time_t now = time(NULL);
    CriticalSection cs(helpLock);
    lastHelpReportStatus = status;
    if (now == (time_t)-1) {
        // Any nonzero value marks the report as finished; 0 would read as still running.
        lastHelpReport = 1;
        log(errno, "Unable to get help report time: %d", errno);
    } else {
        lastHelpReport = (long long)now;
    }
}
