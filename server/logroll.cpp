// Day-log purge, task-log rollers and the statistics files.
//
// Task-log roots can be writable by others (logs/tasklogs is a sticky, world-writable directory), so
// below a root nothing is ever reached through a symbolic link: entries are looked at with lstat
// semantics and every removal is made relative to a descriptor of the directory that was checked.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "directory/stats.h"
#include "runtime/fdwalk.h"
#include "runtime/log.h"
#include "runtime/plainfile.h"
#include "runtime/sem.h"
#include "runtime/thr.h"
#include "server/domctxt.h"
#include "server/qibrane.h"

extern CriticalBlock _statsCb;

#define ROLLDBG(...) log(_debug_logs, DEBUG, 0, 0, __VA_ARGS__)

namespace {

// The collection file recordStat fills; guarded by _statsCb.
StatsFile* _currentStats = nullptr;

bool endsWith(const char* s, const char* suffix) {
    size_t n = strlen(s), m = strlen(suffix);
    return n >= m && strcmp(s + n - m, suffix) == 0;
}

// Names a roller takes into account.
bool isCountedName(const char* name) {
    return strlen(name) >= 5 && (endsWith(name, ".log") || endsWith(name, ".ser") || endsWith(name, ".stt"));
}

// A directory below a root, opened without following a link in its last component.
int openDirNoFollow(const char* path) { return open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

// Reads the entries of the directory dfd through a copy of it, so that dfd stays free for the *at
// calls. NULL, with nothing left open, on failure.
DIR* scanOf(int dfd) {
    int scan = fcntl(dfd, F_DUPFD_CLOEXEC, 0);
    DIR* d = scan >= 0 ? fdopendir(scan) : nullptr;
    if (!d && scan >= 0) close(scan);
    return d;
}

void sleepSeconds(int seconds) {
    long long ms = qibScaledMs(seconds > 0 ? seconds * 1000 : 1);
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Removes the folder dfd, the entry name of parentFd (known as path), only when everything in it is a
// plain counted file or its "policy": what else lives there (uploaded statistics, a module's own
// data) is not the roller's to delete. Only what was looked at goes, whatever its names lead to now.
void removeLogDirectory(int parentFd, const char* name, int dfd, const char* path) {
    DIR* d = scanOf(dfd);
    if (!d) return;
    // The copy shares its place with dfd, which a scan before this one read to the end.
    rewinddir(d);
    std::vector<std::string> names;
    bool onlyLogs = true;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        struct stat st;
        bool plain = fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        if (!plain || (strcmp(e->d_name, "policy") != 0 && !isCountedName(e->d_name))) {
            onlyLogs = false;
            break;
        }
        names.push_back(e->d_name);
    }
    closedir(d);
    if (!onlyLogs) {
        log(0, "Log roller: %s holds more than logs, not removed", path);
        return;
    }
    for (const std::string& n : names) unlinkat(dfd, n.c_str(), 0);
    struct stat held, named;
    if (fstat(dfd, &held) != 0 || fstatat(parentFd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
        log(0, "Log roller: %s is another folder than the one cleaned, not removed", path);
        return;
    }
    if (unlinkat(parentFd, name, AT_REMOVEDIR) != 0) log(errno, "Log roller: unable to remove directory %s", path);
}

// The policy of the task-log folder dfd: its "policy" file read with %d, 30 when missing or
// unreadable. Any user may make such a folder: whatever is not a file at the name (a FIFO, say) is
// no policy, and opening it never waits.
int readPolicy(int dfd) {
    int policy = 30;
    int fd = openat(dfd, "policy", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return policy;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return policy;
    }
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return policy;
    buf[n] = 0;
    int v;
    if (sscanf(buf, "%d", &v) == 1) policy = v;
    return policy;
}

// A task-log root, reached by descriptor: a link on its way is followed only where no other user may
// have put it (the lock user owns logs/ of the install root cleans), and none as its last name. -1
// with errno, and with *why when the way was refused.
int openTaskLogRoot(const char* path, std::string* why) {
    std::string leaf;
    int parent = fdwalk::openTrustedParent(path, false, &leaf, why);
    if (parent < 0) return -1;
    int fd = openat(parent, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    close(parent);
    errno = e;
    return fd;
}

// Removes name (in the directory dfd, known as dir) with its companions.
void purgeAt(int dfd, const char* dir, const char* name) {
    std::string path = std::string(dir) + "/" + name;
    ROLLDBG("Log roller: purge: %s", path.c_str());
    unlinkat(dfd, name, 0);
    size_t len = strlen(name);
    if (len < 5) return;
    std::string stem(name, len - 4);
    std::string idx = stem + ".idx";
    ROLLDBG("Log roller: purge: unlink: %s/%s", dir, idx.c_str());
    unlinkat(dfd, idx.c_str(), 0);
    std::string header = stem + "-header.log";
    ROLLDBG("Log roller: purge: unlink: %s/%s", dir, header.c_str());
    if (unlinkat(dfd, header.c_str(), 0) == 0) {
        std::string footer = stem + "-footer.log";
        ROLLDBG("Log roller: purge: unlink: %s/%s", dir, footer.c_str());
        unlinkat(dfd, footer.c_str(), 0);
        return;
    }
    ROLLDBG("Log roller: purge: decending into: %s", dir);
    DIR* d = scanOf(dfd);
    if (!d) return;
    rewinddir(d);
    std::vector<std::string> doomed;
    while (struct dirent* e = readdir(d))
        if (strncmp(e->d_name, stem.c_str(), stem.size()) == 0) doomed.push_back(e->d_name);
    closedir(d);
    for (const std::string& n : doomed) {
        ROLLDBG("Log roller: purge: unlink: %s/%s", dir, n.c_str());
        unlinkat(dfd, n.c_str(), 0);
    }
}

// A kept main log of a negative policy.
struct Slot {
    time_t time = 0;
    std::string name;
};

// Cleans one task-log root every so often; the pause follows the amount of work found.
class TaskLogRollThread : public DaemonThread {
public:
    explicit TaskLogRollThread(const char* root) : _root(strdup(root)), _max(10000), _duration(1800) {
        ROLLDBG("Log roller for %s created, max = %d, duration = %d", _root, _max, _duration);
        setDetached();
    }
    void run() override {
        setInitialized();
        sleepSeconds(300);
        for (;;) {
            ROLLDBG("Log roller for %s started", _root);
            Qibrane::instance()->rollTaskLogs(_root, _max, _duration);
            ROLLDBG("Log roller for %s will sleep %d seconds", _root, _duration);
            sleepSeconds(_duration);
        }
    }

private:
    char* _root;
    int _max;
    int _duration;
};

}  // namespace

// ---------------------------------------------------------------- day logs

void Qibrane::testLogRoll() {
    time_t now = time(NULL);
    struct tm lt;
    localtime_r(&now, &lt);
    if (_logRollWeekday == lt.tm_wday) return;
    log(0, "Looking for old logfiles ...");
    _logRollWeekday = lt.tm_wday;
    std::string dir = std::string(_installDir) + "/logs";
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> doomed;
    while (struct dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (strncmp(name, "qibrane_", 8) != 0 || !endsWith(name, ".log")) continue;
        int year = 0, month = 0, day = 0;
        if (sscanf(name, "qibrane_%04d%02d%02d.log", &year, &month, &day) != 3) continue;
        if (year < 2001 || year > 2999 || month < 1 || month > 12) continue;
        struct tm when = {};
        when.tm_year = year - 1900;
        when.tm_mon = month - 1;
        when.tm_mday = day;
        when.tm_isdst = -1;
        time_t t = mktime(&when);
        if (t == (time_t)-1) continue;
        if (now - t >= 950400) doomed.push_back(name);
    }
    closedir(d);
    for (const std::string& n : doomed) {
        std::string path = dir + "/" + n;
        log(0, "Purging log: %s", path.c_str());
        unlink(path.c_str());
    }
}

// ---------------------------------------------------------------- task logs

bool Qibrane::isMainLog(const char* name) {
    const char* dot = strchr(name, '.');
    if (dot && strcmp(dot, ".stt") == 0) return true;
    const char* candidate = name;
    if (dot && strncmp(dot, ".log", 4) != 0 && strncmp(dot, ".ser", 4) != 0) candidate = dot + 1;
    return strlen(candidate) == 40 && (endsWith(candidate, ".log") || endsWith(candidate, ".ser"));
}

void Qibrane::purge(const char* path) {
    const char* slash = strrchr(path, '/');
    std::string dir = slash ? std::string(path, (size_t)(slash - path)) : std::string(".");
    if (dir.empty()) dir = "/";
    int dfd = openDirNoFollow(dir.c_str());
    if (dfd < 0) return;
    purgeAt(dfd, dir.c_str(), slash ? slash + 1 : path);
    close(dfd);
}

void Qibrane::cleanImmediatly(int parentFd, const char* entry, const char* directory, int& removed, int& max) {
    // The folder is held from here on: its policy and every removal are its own, whatever its name
    // or the folders above it lead to meanwhile.
    int dfd = openat(parentFd, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return;
    int policy = readPolicy(dfd);
    ROLLDBG("Log roller: cleanImmediatly, path = %s, ltk = %d, n = %d, max = %d", directory, policy, removed,
            max);
    // Slots are made as main logs turn up: a policy file (in a directory others may write) asking to
    // keep two billion logs must not make two billion slots. Empty slots are all alike, so taking a
    // new one stands for taking the last empty one.
    const long long keep = policy < 0 ? -(long long)policy : 0;
    std::vector<Slot> slots;
    DIR* d = scanOf(dfd);
    if (!d) {
        close(dfd);
        return;
    }
    time_t now = time(NULL);
    int total = 0;
    time_t newest = 0;
    while (removed < max) {
        struct dirent* e = readdir(d);
        if (!e) break;
        const char* name = e->d_name;
        if (!isCountedName(name)) continue;
        total++;
        ROLLDBG("Log roller: cleanImmediatly, looking at %s", name);
        struct stat st;
        if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (endsWith(name, ".ser")) {
            std::string twin = std::string("../../unconfirmed/") + name;
            twin.replace(twin.size() - 4, 4, ".xml");
            if (faccessat(dfd, twin.c_str(), R_OK, 0) == 0) {
                ROLLDBG("Log roller: cleanImmediatly, found unconfirmed version, cannot roll, %s", name);
                continue;
            }
        }
        if (policy > 0) {
            if (st.st_mtime < now - (time_t)policy * 86400) {
                ROLLDBG("Log roller: cleanImmediatly, is too old, removing %s", name);
                unlinkat(dfd, name, 0);
                removed++;
            }
        } else if (policy < 0 && isMainLog(name)) {
            ROLLDBG("Log roller: will find slot for %s", name);
            if (st.st_mtime > newest) newest = st.st_mtime;
            Slot* slot = nullptr;
            if ((long long)slots.size() < keep) {
                slots.emplace_back();
                slot = &slots.back();
            } else {
                slot = &slots[0];
                for (Slot& s : slots)
                    if (s.time < slot->time) slot = &s;
            }
            if (!slot->name.empty() && slot->time >= st.st_mtime) {
                ROLLDBG("Log roller: log is older than all logs in slots, will remove, %s", name);
                purgeAt(dfd, directory, name);
                removed++;
            } else {
                if (!slot->name.empty()) {
                    ROLLDBG("Log roller: oldest slot will be replace, %s", slot->name.c_str());
                    purgeAt(dfd, directory, slot->name.c_str());
                    removed++;
                }
                slot->time = st.st_mtime;
                slot->name = name;
            }
        }
    }
    closedir(d);
    if (policy < 0 && (newest == 0 || now - newest > 5184000)) {
        ROLLDBG("Log roller: oldest log is older than ltk, setting totalLogs to keep to zero");
        ROLLDBG("Log roller: total after scan is: %d", 0);
        ROLLDBG("Log roller: removing directory");
        removeLogDirectory(parentFd, entry, dfd, directory);
    } else {
        ROLLDBG("Log roller: total after scan is: %d", total);
        if (total == 0) {
            ROLLDBG("Log roller: removing directory");
            removeLogDirectory(parentFd, entry, dfd, directory);
        }
    }
    close(dfd);
}

void Qibrane::rollTaskLogs(const char* rootDirectory, int& max, int& duration) {
    int removed = 0;
    std::string refused;
    int rfd = openTaskLogRoot(rootDirectory, &refused);
    int lookError = rfd < 0 ? errno : 0;
    DIR* d = nullptr;
    if (rfd >= 0 && max >= 1 && (d = scanOf(rfd)) == nullptr) lookError = errno ? errno : EIO;
    if (d) {
        time_t now = time(NULL);
        while (removed < max) {
            struct dirent* e = readdir(d);
            if (!e) break;
            const char* name = e->d_name;
            if (name[0] == '.') continue;
            std::string path = std::string(rootDirectory) + "/" + name;
            ROLLDBG("Log roller: entering %s", path.c_str());
            struct stat st;
            if (fstatat(rfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISREG(st.st_mode)) {
                if (now - st.st_mtime > 2592000) {
                    ROLLDBG("Log roller: old log older than max time, unlink: %s", path.c_str());
                    unlinkat(rfd, name, 0);
                    removed++;
                }
            } else if (S_ISDIR(st.st_mode)) {
                ROLLDBG("Log roller: looking for policy file %s/policy", path.c_str());
                cleanImmediatly(rfd, name, path.c_str(), removed, max);
            }
        }
        closedir(d);
    }
    if (rfd >= 0) close(rfd);
    ROLLDBG("Log roller for %s completed, old: n = %d, max = %d", rootDirectory, removed, max);
    if (removed == max) {
        if (duration <= 1799) {
            max *= 2;
            duration = 900;
        } else {
            duration /= 2;
        }
    } else if (removed < max / 3) {
        duration = duration * 2 > 7200 ? 7200 : duration * 2;
    }
    ROLLDBG("Log roller for %s completed, new: n = %d, max = %d", rootDirectory, removed, max);
    // A root that could not be looked at, or whose way was refused, was not cleaned: said so once, not
    // as a clean that found nothing.
    if (lookError != 0 && !refused.empty()) {
        log(0, "Log roller: %s is not cleaned: %s. Next look in %d seconds",
            fdwalk::printableText(rootDirectory).c_str(), fdwalk::printableText(refused.c_str()).c_str(),
            duration);
        return;
    }
    if (lookError != 0) {
        char et[256];
        log(0, "Log roller: %s could not be looked at (%s). Next look in %d seconds",
            fdwalk::printableText(rootDirectory).c_str(), s_strerror(lookError, et, sizeof et), duration);
        return;
    }
    log(0, "%d logs cleaned from %s. Next clean in %d seconds", removed, rootDirectory, duration);
}

void Qibrane::addTaskLog(const char* rootDirectory) {
    TaskLogRollThread* t = new TaskLogRollThread(rootDirectory);
    t->start();
}

void Qibrane::startTaskLogRollers() {
    std::string install(_installDir);
    addTaskLog((install + "/logs/tasklogs").c_str());
    std::string policy = install + "/statistics/server/policy";
    char warning[2400];
    int fd = openPlainFile(AT_FDCWD, policy.c_str(), O_TRUNC, 0644, warning, sizeof warning);
    if (warning[0]) log(0, "%s", warning);
    if (fd >= 0) {
        if (write(fd, "30", 2) != 2) log(errno, "Warning: unable to write %s", policy.c_str());
        close(fd);
    } else {
        log(errno, "Warning: unable to write %s", policy.c_str());
    }
    addTaskLog((install + "/statistics").c_str());
}

// ---------------------------------------------------------------- statistics

namespace {

// An asset name is one path component of the statistics tree.
bool isUsableAssetName(const char* asset) {
    if (!asset || !*asset || strchr(asset, '/') || strstr(asset, "..")) return false;
    for (const char* p = asset; *p; p++)
        if ((unsigned char)*p < 0x20 || *p == 0x7f) return false;
    return true;
}

}  // namespace

void Qibrane::saveStatsFile(const char*, const char* asset, StatsFile* f) {
    if (!isUsableAssetName(asset)) {
        log(0, "Statistics upload with an unusable asset name dropped");
        delete f;
        return;
    }
    if (!f) return;
    std::string dir = std::string(_installDir) + "/statistics";
    mkdir(dir.c_str(), 0755);
    dir += "/assets";
    mkdir(dir.c_str(), 0775);
    dir += "/";
    dir += asset;
    mkdir(dir.c_str(), 0775);
    time_t start = (time_t)f->startTime;
    struct tm t;
    gmtime_r(&start, &t);
    char name[64];
    snprintf(name, sizeof name, "/%04d%02d%02d-%02d%02d%02d.stats", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
    std::string path = dir + name;
    int rc = f->writeToFile(path.c_str());
    if (rc < 0) log(-rc, "Unable to write statistics file %s", path.c_str());
    delete f;
}

void qsStatDispatch(const char* ignored, const char* asset, StatsFile* f) {
    Qibrane::instance()->saveStatsFile(ignored, asset, f);
}

void Qibrane::recordStat(StatEntry* entry) {
    if (!entry) return;
    CriticalSection cs(_statsCb);
    if (!_currentStats) _currentStats = new StatsFile();
    _currentStats->add(entry);
    if (_currentStats->endTime - _currentStats->startTime > 900) {
        DomainContext::uploadStats(_currentStats);
        delete _currentStats;
        _currentStats = nullptr;
    }
}

void Qibrane::uploadStats() {
    CriticalSection cs(_statsCb);
    if (!_currentStats) return;
    DomainContext::uploadStats(_currentStats);
    delete _currentStats;
    _currentStats = nullptr;
}

void Qibrane::addServerStats(StatEntry* entry) {
    if (!entry) return;
    CriticalSection cs(_statsCb);
    time_t when = (time_t)entry->time;
    struct tm t;
    gmtime_r(&when, &t);
    char path[1200];
    snprintf(path, sizeof path, "%s/statistics/server/%04d%02d%02d-%02d.stt", _installDir, t.tm_year + 1900,
             t.tm_mon + 1, t.tm_mday, t.tm_hour);
    // The roller removes the server directory while it holds no hourly file; it comes back here.
    std::string dir = std::string(_installDir) + "/statistics";
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/server").c_str(), 0755);
    StatsFile* f = StatsFile::readFromFile(path);
    if (!f) f = new StatsFile();
    f->add(entry);
    int rc = f->writeToFile(path);
    if (rc < 0) log(-rc, "Unable to write statistics file %s", path);
    delete f;
}
