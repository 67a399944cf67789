// Command line, configuration file and the install tree.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "directory/spi.h"
#include "filetransfer/qfs.h"
#include "runtime/fdwalk.h"
#include "runtime/log.h"
#include "runtime/plainfile.h"
#include "runtime/properties.h"
#include "runtime/qibrane_os.h"
#include "runtime/unix_creds.h"
#include "server/qibrane.h"

bool _noSetRoot = false;

namespace {

const char* kNotInstalled = "Qibrane may not have been installed correctly.\n\n";

// Copies src into a fixed buffer; false (dst untouched) when it does not fit, since a cut path or
// name would point somewhere else.
bool copyFixed(char* dst, size_t size, const char* src) {
    size_t n = strlen(src);
    if (n >= size) return false;
    memcpy(dst, src, n + 1);
    return true;
}

void replaceText(char*& slot, const char* value) {
    free(slot);
    slot = value ? strdup(value) : nullptr;
}

bool isShellName(const std::string& k) {
    if (k.empty() || !(isalpha((unsigned char)k[0]) || k[0] == '_')) return false;
    for (char c : k)
        if (!(isalnum((unsigned char)c) || c == '_')) return false;
    return true;
}

}  // namespace

// ---------------------------------------------------------------- options

int Qibrane::parseOptions(int argc, char** argv) {
    struct Missing {
        const char* option;
        const char* text;
    };
    static const Missing missing[] = {
        {"-bufsize", "\nError: Expected -bufsize <value>\n\n"},
        {"-clean_task_logs", "\nError: Expected -clean_task_logs <installPath>\n\n"},
        {"-instance", "\nError: Expected -instance <inst>\n\n"},
        {"-chroot", "\nError: Expected -chroot <inst>\n\n"},
        {"-update", "\nError: Expected -update <domain><host>[,<port>]\n\n"},
        {"-upgradeAction", "\nError: Expected -upgradeAction <action>\n\n"},
        {"-discover", "\nError: Expected -discover <domain>,<host>[,<port>]\n\n"},
        {"-discover_asset_name", "\nError: Expected -discover_asset_name <inst>\n\n"},
        {"-discover_description", "\nError: Expected -discover_description <desc>\n\n"},
        {"-authenticate", "\nError: Expected -authenticate <info>\n\n"},
        {"-debug", "\nError: Expected -debug <setting>\n\n"},
        {"-ft", "\nError: Expected -ft <des> <key>\n\n"},
        {"-proxy", "\nError: Expected -proxy <startup> <des>\n\n"},
        {"-pam_service", "\nError: Expected -pam_service <service>\n\n"},
        {"-conf", "\nError: Expected -conf <file>\n\n"},
        {"-test", "\nError: Expected -test <file>\n\n"},
        {"-lockUser", "\nError: Expected -lockUser <user>\n\n"},
    };
    auto need = [&](int i, const char* opt, int count) -> bool {
        if (i + count < argc) return true;
        for (const Missing& m : missing)
            if (strcmp(m.option, opt) == 0) fputs(m.text, stderr);
        return false;
    };

    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (strcmp(a, "-fg") == 0) {
            _daemon = false;
        } else if (strcmp(a, "-v") == 0) {
            printf("%s.%d (%d)\n", QIBRANE_VERSION, QIBRANE_PATCH, QIBRANE_BUILD);
            fflush(stdout);
            return 0;
        } else if (strcmp(a, "-ld") == 0) {
            _stayAttached = true;
        } else if (strcmp(a, "-nss_workaround") == 0) {
            _nss_creds_fix = true;
        } else if (strcmp(a, "-debug_creds") == 0) {
            _debug_creds = 1;
        } else if (strcmp(a, "-bufsize") == 0) {
            if (!need(i, a, 1)) return 1;
            _creds_bufsize = atoi(argv[++i]);
        } else if (strcmp(a, "-testcred") == 0) {
            testcred();
            return 0;
        } else if (strcmp(a, "-clean_task_logs") == 0) {
            if (!need(i, a, 1)) return 1;
            if (!copyFixed(_installDir, sizeof _installDir, argv[++i])) {
                fputs("\nError: Expected -clean_task_logs <installPath>\n\n", stderr);
                return 1;
            }
            char root[1100];
            snprintf(root, sizeof root, "%s/logs/tasklogs", _installDir);
            int max = 10000, duration = 86400;
            rollTaskLogs(root, max, duration);
            log(0, "Rolled task logs.  Max = %d, Duration = %d", max, duration);
        } else if (strcmp(a, "-instance") == 0) {
            if (!need(i, a, 1)) return 1;
            if (!copyFixed(_instanceName, sizeof _instanceName, argv[++i])) {
                fprintf(stderr, "\nError: The value of -instance is longer than %zu characters\n\n",
                        sizeof _instanceName - 1);
                return 1;
            }
        } else if (strcmp(a, "-chroot") == 0) {
            if (!need(i, a, 1)) return 1;
            const char* dir = argv[++i];
            s_set_chroot_path(dir);
            Qfs* fs = getNativeFileSystem();
            if (fs) {
                fs->chroot(dir);
                Qfs::dispose(fs);
            }
        } else if (strcmp(a, "-update") == 0 || strcmp(a, "-discover") == 0) {
            if (!need(i, a, 1)) return 1;
            addIdentList(a[2] == 'u' ? IDENT_UPDATE : IDENT_DISCOVER, argv[++i]);
        } else if (strcmp(a, "-upgradeAction") == 0) {
            if (!need(i, a, 1)) return 1;
            replaceText(_upgradeAction, argv[++i]);
        } else if (strcmp(a, "-discover_asset_name") == 0) {
            if (!need(i, a, 1)) return 1;
            replaceText(_discoverName, argv[++i]);
        } else if (strcmp(a, "-discover_description") == 0) {
            if (!need(i, a, 1)) return 1;
            replaceText(_discoverDescription, argv[++i]);
        } else if (strcmp(a, "-authenticate") == 0 || strcmp(a, "-test") == 0) {
            if (!need(i, a, 1)) return 1;
            i++;
        } else if (strcmp(a, "-enable_assert") == 0) {
            _qibrane_assert_enabled = true;
        } else if (strcmp(a, "-debug") == 0) {
            if (!need(i, a, 1)) return 1;
            const char* s = argv[++i];
            if (strcmp(s, "perf") == 0) {
                _customer_debug = true;
            } else if (strcmp(s, "spi") == 0) {
                _spi_debug = true;
            } else if (strcmp(s, "all") == 0) {
                _customer_debug = true;
                _spi_debug = true;
                _debug_alert = 1;
                _lpc_debug = true;
            }
        } else if (strcmp(a, "-ft") == 0) {
            if (!need(i, a, 2)) return 1;
            _ftChild = true;
            replaceText(_ftDescriptor, argv[++i]);
            replaceText(_ftKey, argv[++i]);
        } else if (strcmp(a, "-proxy") == 0) {
            if (!need(i, a, 2)) return 1;
            _proxy = true;
            replaceText(_proxyStartup, argv[++i]);
            replaceText(_proxyDescriptors, argv[++i]);
        } else if (strcmp(a, "-pam_service") == 0) {
            if (!need(i, a, 1)) return 1;
            if (!copyFixed(_pamService, sizeof _pamService, argv[++i])) {
                fprintf(stderr, "\nError: The value of -pam_service is longer than %zu characters\n\n",
                        sizeof _pamService - 1);
                return 1;
            }
        } else if (strcmp(a, "-conf") == 0) {
            if (!need(i, a, 1)) return 1;
            // Made absolute now: the daemon changes into its install folder once it read the file,
            // and its children are handed this path.
            std::string conf = argv[++i];
            if (!conf.empty() && conf[0] != '/') {
                char cwd[PATH_MAX];
                if (!getcwd(cwd, sizeof cwd)) {
                    fprintf(stderr, "\nError: Unable to access config file (%s): %s\n%s", argv[i],
                            strerror(errno), kNotInstalled);
                    return 10;
                }
                conf = std::string(cwd) + (strcmp(cwd, "/") == 0 ? "" : "/") + conf;
            }
            if (!copyFixed(_confPath, sizeof _confPath, conf.c_str())) {
                fprintf(stderr,
                        "\nError: Unable to access config file (%s): its path %s is longer than %zu "
                        "characters\n%s",
                        argv[i], conf.c_str(), sizeof _confPath - 1, kNotInstalled);
                return 10;
            }
            _confGiven = true;
            _confArgAt = i;
        } else if (strcmp(a, "-lockUser") == 0) {
            if (!need(i, a, 1)) return 1;
            if (!copyFixed(_lockUser, sizeof _lockUser, argv[++i])) {
                log(0, "LOCED_USER not found.  Cannot continue");
                return 1;
            }
        } else {
            fprintf(stderr, "\nError: Unexpected command line argument: %s\n\n", a);
            return 1;
        }
    }
    return -1;
}

// ---------------------------------------------------------------- configuration file

namespace {

// The keys the daemon acts on. The configuration's shell starts without them, so that only what
// the file itself sets counts, never what the starter's environment held.
const char* const kActedOn[] = {"INSTALLPATH", "AUTHLOGIN", "NOSETROOT",     "AUTH",   "PAM_SERVICE",
                                "SERVES",      "LOCK_USER", "SERVERMODE",    "ASSET",  "DIRPORT",
                                "FTPORT",      "GROUPS",    "DISCOVER_NAME", "UPDATE", "DISCOVER_DESCRIPTION",
                                "DISCOVER"};

bool isActedOn(const std::string& key) {
    for (const char* k : kActedOn)
        if (key == k) return true;
    return false;
}

std::string unsetActedOn() {
    std::string s = "unset";
    for (const char* k : kActedOn) s += std::string(" ") + k;
    return s + "; ";
}

}  // namespace

bool Qibrane::keepFixed(const char* key, char* dst, size_t size, const char* value) {
    if (copyFixed(dst, size, value)) return true;
    if (_tooLongKey.empty()) _tooLongKey = key;
    return false;
}

void Qibrane::parseConfigOutput(const char* text) {
    if (_confProps == nullptr) _confProps = new Properties();
    _tooLongKey.clear();
    const char* p = text;
    int line = 0;
    while (*p) {
        line++;
        const char* start = p;
        while (*p && *p != '=' && *p != '\n') p++;
        if (*p != '=') {
            if (*p) p++;
            continue;
        }
        std::string key(start, p - start);
        p++;
        bool hasValue = *p && *p != '\n';
        // The value as the shell quoted it: single quotes, double quotes and backslashes, up to the
        // first unquoted line end, so quoted line ends and '=' stay part of it.
        std::string value;
        while (*p && *p != '\n') {
            if (*p == '\'') {
                p++;
                while (*p && *p != '\'') value += *p++;
                if (*p) p++;
            } else if (*p == '"') {
                p++;
                while (*p && *p != '"') {
                    if (*p == '\\' && p[1] && strchr("\"\\$`\n", p[1])) p++;
                    value += *p++;
                }
                if (*p) p++;
            } else if (*p == '\\' && p[1]) {
                value += p[1];
                p += 2;
            } else {
                value += *p++;
            }
        }
        if (*p) p++;
        if (!hasValue || !isShellName(key)) continue;
        // A value the daemon acts on is kept whole or the start ends: a list cut short may name
        // another account or service than the one written.
        size_t limit = key == "AUTH" ? 1023 : 4095;
        if (value.size() > limit) {
            if (isActedOn(key)) {
                if (_tooLongKey.empty()) _tooLongKey = key;
                continue;
            }
            value.resize(limit);
        }
        const char* k = key.c_str();
        const char* v = value.c_str();
        _confProps->setProperty(k, v, line);

        if (strcmp(k, "INSTALLPATH") == 0) {
            _installFound = keepFixed(k, _installDir, sizeof _installDir, v);
        } else if (strcmp(k, "AUTHLOGIN") == 0) {
            setAuthLogin((char*)v);
        } else if (strcmp(k, "NOSETROOT") == 0) {
            _noSetRoot = true;
        } else if (strcmp(k, "AUTH") == 0) {
            replaceText(_authValue, v);
            _authFound = true;
        } else if (strcmp(k, "PAM_SERVICE") == 0) {
            keepFixed(k, _pamService, sizeof _pamService, v);
        } else if (strcmp(k, "SERVES") == 0) {
            replaceText(_serves, v);
            _servesFlag = true;
        } else if (strcmp(k, "LOCK_USER") == 0) {
            keepFixed(k, _lockUser, sizeof _lockUser, v);
        } else if (strcmp(k, "SERVERMODE") == 0) {
            replaceText(_serverMode, v);
        } else if (strcmp(k, "ASSET") == 0) {
            replaceText(_asset, v);
        } else if (strcmp(k, "DIRPORT") == 0) {
            keepFixed(k, _dirPort, sizeof _dirPort, v);
        } else if (strcmp(k, "FTPORT") == 0) {
            keepFixed(k, _ftPort, sizeof _ftPort, v);
        } else if (strcmp(k, "DISCOVER_NAME") == 0) {
            replaceText(_discoverName, v);
        } else if (strcmp(k, "DISCOVER_DESCRIPTION") == 0) {
            replaceText(_discoverDescription, v);
        } else if (strcmp(k, "GROUPS") == 0) {
            replaceText(_groups, v);
        } else if (strcmp(k, "UPDATE") == 0 || strcmp(k, "DISCOVER") == 0) {
            char* copy = strdup(v);
            addIdentList(k[0] == 'U' ? IDENT_UPDATE : IDENT_DISCOVER, copy);
            free(copy);
        }
    }
}

int (*Qibrane::_userLookup)(const char* name, struct passwd* pw, char* buf, size_t len,
                            struct passwd** res) = getpwnam_r;

bool Qibrane::passingErrno(int e) {
    switch (e) {
        case EMFILE:
        case ENFILE:
        case ENOMEM:
        case ENOBUFS:
        case EAGAIN:
        case EINTR:
        case EIO:
        case ETIMEDOUT:
            return true;
        default:
            return false;
    }
}

namespace {

// Closes its descriptor when it goes.
struct FdHold {
    int fd;
    explicit FdHold(int f) : fd(f) {}
    FdHold(const FdHold&) = delete;
    FdHold& operator=(const FdHold&) = delete;
    ~FdHold() {
        if (fd >= 0) close(fd);
    }
};

// The path of the folder fd, for a message.
std::string folderName(int fd) {
    std::string at;
    return fdwalk::realName(fd, &at) == 0 ? at : std::string("its folder");
}

// The configuration as the shell reads it: "/dev/fd/N" of confFd, else path where no /proc is.
std::string confForShell(int confFd, const std::string& path) {
    std::string fdPath = "/dev/fd/" + std::to_string(confFd);
    return access(fdPath.c_str(), R_OK) == 0 ? fdPath : path;
}

}  // namespace

namespace {

// Keeps fd, a regular file opened for reading, when no user other than this one and root may change
// what it holds: one of theirs that only its owner may write. Else -1 with *why, fd closed: EPERM,
// or the errno of a look that failed.
int keepTrusted(int fd, std::string* why) {
    struct stat st;
    int e = EPERM;
    if (fstat(fd, &st) != 0) {
        e = errno;
        char et[256];
        *why = s_strerror(e, et, sizeof et);
    } else if (st.st_uid != geteuid() && st.st_uid != 0) {
        *why = "it belongs to another user";
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        *why = "users other than its owner may write it";
    } else {
        return fd;
    }
    close(fd);
    errno = e;
    return -1;
}

}  // namespace

int openTrustedFile(const char* path, std::string* why) {
    int dir = -1;
    int fd = openTrustedRegular(path, true, why, &dir);
    if (fd < 0) {
        // A name that is missing, a link at it and a failure that may pass keep their errno; what is
        // refused (a link on the way, what is not a regular file) says EPERM.
        if (errno == EACCES || errno == EINVAL) errno = EPERM;
        return -1;
    }
    FdHold holdDir(dir);
    if (fdwalk::entriesReplaceable(dir, why) != 0) {
        int e = Qibrane::passingErrno(errno) ? errno : EPERM;
        close(fd);
        errno = e;
        return -1;
    }
    return keepTrusted(fd, why);
}

int trustedFileAt(int dir, const char* leaf, std::string* why) {
    int fd = openRegularAt(dir, leaf, why);
    if (fd < 0) {
        if (errno == EINVAL) errno = EPERM;
        return -1;
    }
    return keepTrusted(fd, why);
}

namespace {

// The install folder path names, opened (O_PATH) as it was looked at, into *folder: no other user may
// put another folder at its name, through a folder above it or, where others may make entries
// beside it, by moving his own away, and none but its owner may make entries in it. 0; EPERM with
// *why; ENOTDIR when the name holds no folder; or the errno of a failure (one that may pass kept as
// it is).
int checkInstallFolder(const char* path, int* folder, std::string* why) {
    *folder = -1;
    std::string leaf;
    int dir = fdwalk::openTrustedParent(path, true, &leaf, why);
    if (dir < 0) {
        int e = errno;
        if (!why->empty()) return EPERM;
        return e == ENOENT ? ENOTDIR : e;
    }
    FdHold hold(dir);
    // What is looked at is what is held: an entry that takes the name afterwards is not used.
    int fd = openat(dir, leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? ENOTDIR : errno;
    FdHold held(fd);
    // The folder that holds its entry, whatever way the path came there (a "." or ".." of its own).
    int up = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (up < 0) return errno;
    FdHold upHold(up);
    struct stat parent, st;
    if (fstat(up, &parent) != 0 || fstat(fd, &st) != 0) return errno;
    bool top = parent.st_dev == st.st_dev && parent.st_ino == st.st_ino;
    if (!top && fdwalk::entriesReplaceable(up, why) != 0) return Qibrane::passingErrno(errno) ? errno : EPERM;
    if (!top && fdwalk::othersMayMakeEntries(parent) && st.st_uid != geteuid() && st.st_uid != 0) {
        *why = "it is another user's, in " + folderName(up) +
               ", where others may make entries: he may move it away and leave another in its place";
        return EPERM;
    }
    // Whatever is missing in it (bin/, a module, a request file), its group or every user may make,
    // and without the sticky bit rename root's away: the mode start-up sets comes too late.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char b[96];
        snprintf(b, sizeof b, "its mode %04o lets users other than its owner make entries in it",
                 (unsigned)(st.st_mode & 07777));
        *why = b;
        return EPERM;
    }
    held.fd = -1;
    *folder = fd;
    return 0;
}

// Who may own what the daemon runs: root and the user who starts it.
struct RunOwners {
    bool owns(uid_t uid) const { return uid == 0 || uid == geteuid(); }
};

// Whether st, an entry the daemon runs from or runs, is one of those owners' that no one else may write.
bool heldToRunOwners(const RunOwners& owners, const struct stat& st) {
    return owners.owns(st.st_uid) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The refusal of the entry name (below the install folder install) that is not so, looked at in st:
// EPERM, with *why.
int refuseRunEntry(const char* install, const char* name, const struct stat& st, std::string* why) {
    char b[160];
    snprintf(b, sizeof b,
             " belongs to user %u with mode %04o: another user may put there what the daemon runs",
             (unsigned)st.st_uid, (unsigned)(st.st_mode & 07777));
    *why = std::string(install) + "/" + name + b;
    return EPERM;
}

// The entry name of the folder dir (whose path is path, a folder only owners the daemon trusts may
// make entries in), opened O_PATH and looked at (*st): a link there is followed only when one of
// those owners made it, and what it says is walked by descriptor from "/" as the kernel walks it again
// (fdwalk::openSteadyParent), to what no other user may replace; what stands at the end is what was
// looked at. With folder, the folder that holds what stands at the end (O_PATH, the caller's to close)
// goes to *folder, so that what lies beside it is reached from there and not by a name again; -1 there
// on failure. -1 with errno; EPERM with *why for a link not followed or leading where another user may
// put his own.
int openRunEntry(int dir, const std::string& path, const char* name, const RunOwners& owners, struct stat* st,
                 std::string* why, int* folder = nullptr) {
    if (folder) *folder = -1;
    int fd = openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (fstat(fd, st) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    if (!S_ISLNK(st->st_mode)) {
        if (!folder) return fd;
        *folder = fcntl(dir, F_DUPFD_CLOEXEC, 0);
        if (*folder >= 0) return fd;
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    if (!owners.owns(st->st_uid)) {
        close(fd);
        char b[96];
        snprintf(b, sizeof b, " is a link of user %u: another user may have put it there",
                 (unsigned)st->st_uid);
        *why = path + "/" + name + b;
        errno = EPERM;
        return -1;
    }
    // What it says is read from the link looked at, never from the name again.
    char target[PATH_MAX];
    ssize_t n = readlinkat(fd, "", target, sizeof target - 1);
    int e = errno;
    close(fd);
    if (n < 0) {
        errno = e;
        return -1;
    }
    target[n] = 0;
    std::string leaf;
    std::string to = target;
    if (target[0] != '/') {
        // path is the kernel's own name of the folder, with no link on it: a ".." that leads off the
        // target is taken from it here, so that the walk need not go down into the folder (the lock
        // user's, say) only to come back up.
        std::vector<std::string> names = fdwalk::pathNames(target);
        std::string from = path;
        size_t k = 0;
        for (; k < names.size() && (names[k] == "." || names[k] == ".."); k++)
            if (names[k] == ".." && from.size() > 1) from = from.substr(0, from.rfind('/') > 0 ? from.rfind('/') : 1);
        to = from;
        for (; k < names.size(); k++) to += (to.back() == '/' ? "" : "/") + names[k];
    }
    // The kernel takes what it says by name at every exec and load: the whole way there, not only
    // the folder it ends in, must be one no other user may change.
    int parent = fdwalk::openSteadyParent(to.c_str(), &leaf, why);
    if (parent < 0) {
        if (errno == EACCES && !why->empty()) {
            *why = path + "/" + name + " leads to " + fdwalk::printableText(target) + ": " + *why;
            errno = EPERM;
        }
        return -1;
    }
    FdHold holdParent(parent);
    fd = openat(parent, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    e = errno;
    if (fd >= 0 && fstat(fd, st) != 0) {
        e = errno;
        close(fd);
        fd = -1;
    }
    if (fd >= 0 && folder) {
        // A way that ends in a folder's own name ("." or "..", or "/") ends at parent itself: what
        // holds it is the folder above.
        *folder = leaf == "." ? openat(parent, "..", O_PATH | O_DIRECTORY | O_CLOEXEC)
                              : fcntl(parent, F_DUPFD_CLOEXEC, 0);
        if (*folder < 0) {
            e = errno;
            close(fd);
            fd = -1;
        }
    }
    errno = e;
    return fd;
}

// The library every exec of the program loads, as root where it runs as root: the loader looks for it
// in lib/ beside the folder the program really stands in (exeFolder, as openRunEntry handed it back).
// 0 when it is missing or held, with lib/, to what openRunEntry takes and to owners
// (heldToRunOwners), and lib/ stands where no other user may put his own at its name; EPERM with *why
// (refuseRunEntry, named below install); or the errno of a look that failed.
int checkRunLibrary(int exeFolder, const RunOwners& owners, const char* install, std::string* why) {
    // Reached from the folder held for what was just looked at: no name is walked again.
    int up = openat(exeFolder, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (up < 0) return errno == ENOENT ? 0 : errno;
    FdHold upHold(up);
    std::string above;
    int e = fdwalk::realName(up, &above);
    if (e != 0) return e;
    struct stat st, ust;
    if (fstat(up, &ust) != 0) return errno;
    // The loader takes lib by name at every exec: where users other than those owners may make
    // entries beside it, a lib that is missing, or that its owner may take away, is a name another
    // user may fill with a folder of his own.
    if (!heldToRunOwners(owners, ust)) {
        bool missing = fstatat(up, "lib", &st, AT_SYMLINK_NOFOLLOW) != 0;
        if (missing && errno != ENOENT) return errno;
        const char* how = nullptr;
        if (!owners.owns(ust.st_uid) || !(ust.st_mode & S_ISVTX))
            how = ", whose entries another user may rename";
        else if (missing)
            how = ", where it is not there and others may make entries";
        else if (!owners.owns(st.st_uid))
            how = ", where it is another user's and others may make entries";
        if (how) {
            *why = std::string(install) + "/bin/qibraned loads its library from lib in " + above + how +
                   ": another user may put his own there";
            return EPERM;
        }
    }
    int lib = openRunEntry(up, above, "lib", owners, &st, why);
    if (lib < 0) return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
    FdHold libHold(lib);
    if (!S_ISDIR(st.st_mode)) return 0;
    if (!heldToRunOwners(owners, st)) return refuseRunEntry(install, "lib", st, why);
    std::string at;
    if ((e = fdwalk::realName(lib, &at)) != 0) return e;
    int so = openRunEntry(lib, at, "libqibrane-rt.so", owners, &st, why);
    if (so < 0) return errno == ENOENT ? 0 : errno;
    FdHold soHold(so);
    if (!heldToRunOwners(owners, st)) return refuseRunEntry(install, "lib/libqibrane-rt.so", st, why);
    return 0;
}

// What the daemon runs from the install folder it is in (install, the folder dir): bin/, modules/,
// startup/, bin/qibraned and the library it loads, reached from dir by descriptor, through a link only an owner it trusts
// put there. 0 when each is missing or owned by root or this user and writable by no one else (the
// lock user's processes write in run/, never here); EPERM with *why; or the errno of a look that failed (one that may pass
// kept as it is).
int checkRunFrom(int dir, const char* install, std::string* why) {
    const RunOwners owners{};
    for (const char* name : {"bin", "modules", "startup"}) {
        struct stat st;
        int fd = openRunEntry(dir, install, name, owners, &st, why);
        if (fd < 0) {
            if (errno == ENOENT || errno == ENOTDIR) continue;
            return errno;
        }
        FdHold hold(fd);
        // Not a folder: nothing is run from it.
        if (!S_ISDIR(st.st_mode)) continue;
        if (!heldToRunOwners(owners, st)) return refuseRunEntry(install, name, st, why);
        if (strcmp(name, "bin") != 0) continue;
        // Named by the path the kernel gives the folder reached, whatever link led there.
        std::string real;
        int e = fdwalk::realName(fd, &real);
        if (e != 0) return e;
        int exeFolder = -1;
        int exe = openRunEntry(fd, real, "qibraned", owners, &st, why, &exeFolder);
        if (exe < 0) {
            if (errno == ENOENT) continue;
            return errno;
        }
        FdHold exeHold(exe);
        FdHold exeFolderHold(exeFolder);
        if (!heldToRunOwners(owners, st)) return refuseRunEntry(install, "bin/qibraned", st, why);
        e = checkRunLibrary(exeFolder, owners, install, why);
        if (e != 0) return e;
    }
    return 0;
}

}  // namespace

// The configuration, opened once: its shell reads this very file, as the user the daemon runs as.
// One that another user may replace (the file, or an entry of a folder above it) is refused, since
// its shell runs what it says with that user's rights, root's or not.
int Qibrane::openConfig(bool* passing) {
    *passing = false;
    std::string why;
    errno = 0;
    int fd = openTrustedFile(_confPath, &why);
    if (fd >= 0) return fd;
    int e = errno;
    char et[256];
    // Out of descriptors or memory for a moment: a later start may read it.
    if (Qibrane::passingErrno(e)) {
        *passing = true;
        fprintf(stderr, "\nError: Unable to read config file (%s): %s\n%s", _confPath,
                s_strerror(e, et, sizeof et), kNotInstalled);
    } else if (e == EPERM) {
        fprintf(stderr, "\nError: The config file %s is not used: %s\n%s", _confPath,
                fdwalk::printableText(why.c_str()).c_str(), kNotInstalled);
    } else {
        fprintf(stderr, "\nError: Unable to access config file (%s)\n%s", _confPath, kNotInstalled);
    }
    return -1;
}

int Qibrane::readConfig() {
    bool passing = false;
    int confFd = openConfig(&passing);
    if (confFd < 0) return passing ? kExitPassing : 10;
    FdHold confHold(confFd);
    strcpy(_dirPort, "14000");
    strcpy(_ftPort, "14001");

    // The path reaches the shell only as an argument, never as part of the command text; a path
    // without '/' is made relative explicitly, else '.' would search PATH for it.
    std::string path = strchr(_confPath, '/') ? _confPath : std::string("./") + _confPath;
    path = confForShell(confFd, path);
    // Out of descriptors or processes for a moment: a later start may read it.
    int fds[2];
    if (pipe(fds) != 0) {
        fprintf(stderr, "\nError: Unable to read config file (%s): %s\n%s", _confPath, strerror(errno),
                kNotInstalled);
        return kExitPassing;
    }
    const std::string command = unsetActedOn() + ". \"$1\" 2> /dev/null ; set; exit 0";
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close(fds[0]);
        close(fds[1]);
        fprintf(stderr, "\nError: Unable to read config file (%s): %s\n%s", _confPath, strerror(e),
                kNotInstalled);
        return kExitPassing;
    }
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        // The shell reads the file opened and checked here, whatever is at its name by now.
        fcntl(confFd, F_SETFD, 0);
        execl("/bin/sh", "sh", "-c", command.c_str(), "sh", path.c_str(), (char*)NULL);
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, n);
    }
    close(fds[0]);
    int status = 0;
    pid_t w;
    do {
        w = waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    if (w < 0 && errno != ECHILD) {
        int e = errno;
        char et[256];
        fprintf(stderr, "\nError: An error was encountered while reading the config file, %s, %d\n%s",
                _confPath, -1, kNotInstalled);
        fprintf(stderr, "Error opening file: %d : %s\n", e, s_strerror(e, et, sizeof et));
        return 10;
    }
    // What a shell that was killed, or never ran, printed is not the configuration (a LOCK_USER it
    // did not reach would run the daemon as root): a later start may read it whole.
    if (w == pid && (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 127))) {
        fprintf(stderr,
                "\nError: Unable to read config file (%s): its shell ended before it was read whole\n%s",
                _confPath, kNotInstalled);
        return kExitPassing;
    }
    parseConfigOutput(out.c_str());

    if (!_tooLongKey.empty()) {
        fprintf(stderr, "\nError: The value of %s in the config file (%s) is longer than Qibrane keeps\n%s",
                _tooLongKey.c_str(), _confPath, kNotInstalled);
        log(0, "Error: the value of %s in the config file is too long; Qibrane cannot continue",
            _tooLongKey.c_str());
        return 1;
    }
    const char* problem = nullptr;
    if (!_installFound)
        problem = "\nError: INSTALLPATH not set in config file\n";
    else if (!_authFound)
        problem = "\nError: AUTH not set in config file\n";
    // Who owns the install folder the daemon changed into.
    uid_t installOwner = 0;
    // The install folder as it was checked and entered, held for the look at what is run from it.
    FdHold installHold(-1);
    if (!problem) {
        std::string why;
        int folder = -1;
        int e = checkInstallFolder(_installDir, &folder, &why);
        installHold.fd = folder;
        if (e == EPERM) {
            fprintf(stderr, "\nError: The install directory %s is not used: %s\n%s", _installDir,
                    fdwalk::printableText(why.c_str()).c_str(), kNotInstalled);
            return 10;
        }
        if (e != 0 && e != ENOTDIR) {
            char et[256];
            fprintf(stderr, "\nError: Unable to look at the install directory %s: %s\n%s", _installDir,
                    s_strerror(e, et, sizeof et), kNotInstalled);
            return passingErrno(e) ? kExitPassing : 10;
        }
        if (e == 0) {
            struct stat own;
            if (fstat(folder, &own) == 0) installOwner = own.st_uid;
            // Entered through what was looked at; from here on it is named by the path the kernel
            // gives that very folder, with no link or ".." of the configuration's that another user
            // could turn elsewhere, and never relative to the folder itself.
            char here[sizeof _installDir];
            struct stat held, named;
            if (fchdir(folder) != 0 || getcwd(here, sizeof here) == nullptr)
                e = errno;
            else if (here[0] != '/' || stat(here, &named) != 0 || fstat(folder, &held) != 0 ||
                     named.st_dev != held.st_dev || named.st_ino != held.st_ino)
                e = ENOTDIR;
            else
                memcpy(_installDir, here, sizeof here);
            if (e == ERANGE) e = ENAMETOOLONG;
        }
        if (e != 0 && passingErrno(e)) {
            char et[256];
            fprintf(stderr, "\nError: Unable to change directory to install directory %s: %s\n%s", _installDir,
                    s_strerror(e, et, sizeof et), kNotInstalled);
            return kExitPassing;
        }
        if (e != 0) problem = "\nError: Unable to change directory to install directory\n";
    }
    if (problem) {
        fputs(problem, stderr);
        fputs(kNotInstalled, stderr);
        return 10;
    }

    _lockUid = 0;
    _lockGid = 0;
    if (_lockUser[0]) {
        struct passwd pw, *res = nullptr;
        std::string pbuf(16384, 0);
        int e;
        while ((e = _userLookup(_lockUser, &pw, &pbuf[0], pbuf.size(), &res)) == ERANGE &&
               pbuf.size() < (1u << 20))
            pbuf.resize(pbuf.size() * 4);
        // A user directory that does not answer for a moment is not a user that is gone.
        if (e != 0 && passingErrno(e)) {
            fprintf(stderr, "\nError: Unable to look up the lock user %s: %s\n", _lockUser, strerror(e));
            return kExitPassing;
        }
        if (e != 0 || res == nullptr) {
            log(0, "LOCED_USER not found.  Cannot continue");
            return 1;
        }
        _lockUid = (int)pw.pw_uid;
        _lockGid = (int)pw.pw_gid;
    }
    // Its owner may put anything in it, bin/qibraned and the modules the daemon runs included: that
    // is root or the user who starts the daemon, never a user it only runs as (its lock user, who
    // could rename bin/ away and put his own there for root's next start) nor one it does not run as.
    if (installOwner != 0 && installOwner != geteuid()) {
        if (_lockUser[0] && installOwner == (uid_t)_lockUid)
            fprintf(stderr,
                    "\nError: The install directory %s is not used: it belongs to the lock user %s, who may "
                    "put there what root runs; give it, with bin, lib, modules and startup, back to root "
                    "(what he writes goes to %s/run)\n%s",
                    _installDir, _lockUser, _installDir, kNotInstalled);
        else
            fprintf(stderr,
                    "\nError: The install directory %s is not used: it belongs to user %u, whom the daemon "
                    "does not run as: he may put there what it runs\n%s",
                    _installDir, (unsigned)installOwner, kNotInstalled);
        return 10;
    }
    // The same holds for the folders it runs from and for its program: root execs bin/qibraned and
    // loads modules/ by name, and a lock user, present or former, may still own them.
    std::string whose;
    // Looked at through the descriptor that was checked and entered, not through a name again.
    int e = checkRunFrom(installHold.fd, _installDir, &whose);
    if (e != 0 && passingErrno(e)) {
        char et[256];
        fprintf(stderr, "\nError: Unable to look at the install directory %s: %s\n%s", _installDir,
                s_strerror(e, et, sizeof et), kNotInstalled);
        return kExitPassing;
    }
    if (e != 0) {
        char et[256];
        if (whose.empty()) whose = s_strerror(e, et, sizeof et);
        fprintf(stderr, "\nError: The install directory %s is not used: %s\n%s", _installDir,
                fdwalk::printableText(whose.c_str()).c_str(), kNotInstalled);
        return 10;
    }
    return 0;
}

void Qibrane::setAuthLogin(char* name) { replaceText(_authLogin, name); }

void Qibrane::verifyQibraneConf() {
    struct stat st;
    // The mode is changed through a descriptor of the file at the name, never through a link there.
    std::string why;
    int fd = openTrustedRegular(_confPath, false, &why);
    if (fd < 0 && errno == ELOOP) {
        if (stat(_confPath, &st) == 0 && (st.st_mode & S_IROTH)) return;
        log(0, "Error: config %s is a link; its permissions are not changed through it", _confPath);
        log(0, "Qibrane config must be world readable");
        return;
    }
    if (fd < 0 && errno == EINVAL) {
        log(0, "Error: config %s is not a regular file; its permissions are left alone", _confPath);
        return;
    }
    if (fd < 0 || fstat(fd, &st) != 0) {
        log(errno, "Error: Unable to read config, %s", _confPath);
        log(0, "This may indicate that qibrane is not properly installed");
        log(0, "Qibrane will not function properly");
        if (fd >= 0) close(fd);
        return;
    }
    FdHold hold(fd);
    if (st.st_mode & S_IROTH) return;
    if (fchmod(fd, (st.st_mode & 07777) | S_IRUSR | S_IRGRP | S_IROTH) == 0) {
        log(0, "Warning: Qibrane config was not world readable.  This has been fixed");
    } else {
        log(errno, "Error: Unable to adjust permissions on config, %s", _confPath);
        log(0, "Qibrane config must be world readable");
        log(0, "Qibrane will not function properly");
    }
}

// ---------------------------------------------------------------- install tree and limits

namespace {

// The install tree is prepared as root while others own parts of it: the lock user owns logs/, run/,
// tmp/, security/ and the other folders his processes write, and every user may write logs/. Every step goes through a descriptor of the directory it
// changes, so no link planted anywhere in the tree makes root change a file elsewhere.
struct TreeDir {
    int fd = -1;
    std::string path;
    TreeDir() = default;
    TreeDir(const TreeDir&) = delete;
    TreeDir& operator=(const TreeDir&) = delete;
    TreeDir(TreeDir&& o) noexcept : fd(o.fd), path(std::move(o.path)) { o.fd = -1; }
    ~TreeDir() {
        if (fd >= 0) close(fd);
    }
};

[[noreturn]] void stopStartup(const std::string& path, const char* kind) {
    log(0, "Error: %s is %s where a directory of the install belongs; it is not followed", path.c_str(),
        kind);
    log(0, "Qibrane cannot start until it is removed");
    fprintf(stderr, "\nError: %s is %s where a directory of the install belongs.\n%s", path.c_str(), kind,
            kNotInstalled);
    exit(10);
}

// Opens the directory name of parent without following a link, making it with mode when missing and
// create is set. Something else at the name stops start-up, or, in a directory every user may write
// (shared), is moved aside with a warning and the directory made anew. fd -1 when the directory is
// missing and not to be made.
TreeDir takeDir(const TreeDir& parent, const char* name, mode_t mode, bool create, bool shared) {
    TreeDir d;
    d.path = parent.path + "/" + name;
    for (int attempt = 0; attempt < 3; attempt++) {
        d.fd = openat(parent.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (d.fd >= 0) return d;
        if (errno == ENOENT) {
            if (!create) return d;
            if (mkdirat(parent.fd, name, mode) != 0 && errno != EEXIST) {
                log(errno, "Warning: unable to create %s", d.path.c_str());
                return d;
            }
            continue;
        }
        struct stat st;
        if (fstatat(parent.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            log(errno, "Warning: unable to open %s", d.path.c_str());
            return d;
        }
        if (S_ISDIR(st.st_mode)) {
            log(errno, "Warning: unable to open %s", d.path.c_str());
            return d;
        }
        char kb[64];
        const char* kind = entryKind(&st, kb, sizeof kb);
        if (!shared) stopStartup(d.path, kind);
        char aside[1400];
        snprintf(aside, sizeof aside, "%s.refused-%ld-%d", name, (long)time(NULL), (int)getpid());
        if (renameat(parent.fd, name, parent.fd, aside) != 0 && unlinkat(parent.fd, name, 0) != 0) {
            log(errno, "Warning: %s is %s and cannot be moved aside", d.path.c_str(), kind);
            return d;
        }
        log(0, "Warning: %s was %s, not a directory; moved aside to %s/%s and made anew", d.path.c_str(),
            kind, parent.path.c_str(), aside);
    }
    return d;
}

// A folder of the install folder that is the lock user's alone (uid): what his watchdog and child
// read back from it (request files, control points) must be nobody else's. One that another user
// holds, or that others may write (a former lock user's, one made while the install folder was open),
// is moved aside, kept for the operator, and made anew; the install folder is root's, so the name
// stays ours between the look and the move.
TreeDir takeOwnDir(const TreeDir& parent, const char* name, uid_t uid) {
    for (int attempt = 0; attempt < 3; attempt++) {
        TreeDir d = takeDir(parent, name, 0755, true, false);
        struct stat st;
        if (d.fd < 0 || fstat(d.fd, &st) != 0) return d;
        if ((st.st_uid == uid || st.st_uid == 0) && (st.st_mode & 022) == 0) return d;
        char aside[1400];
        snprintf(aside, sizeof aside, "%s.refused-%ld-%d-%d", name, (long)time(NULL), (int)getpid(), attempt);
        if (renameat(parent.fd, name, parent.fd, aside) != 0) {
            log(errno, "Warning: %s belongs to user %u or is open to others' writes and cannot be moved aside",
                d.path.c_str(), (unsigned)st.st_uid);
            TreeDir none;
            none.path = d.path;
            return none;
        }
        log(0, "Warning: %s belonged to user %u with mode %03o, not to the lock user alone; moved aside to %s/%s and "
            "made anew", d.path.c_str(), (unsigned)st.st_uid, (unsigned)(st.st_mode & 07777), parent.path.c_str(),
            aside);
    }
    TreeDir none;
    none.path = parent.path + "/" + name;
    return none;
}

void setMode(const TreeDir& d, mode_t mode, const char* what) {
    if (d.fd >= 0 && fchmod(d.fd, mode) != 0) log(errno, "Warning: unable to set permissions of %s", what);
}

bool setOwner(const TreeDir& d, uid_t uid, gid_t gid) { return d.fd >= 0 && fchown(d.fd, uid, gid) == 0; }

// Hands everything below d to uid/gid. Entries are looked at through descriptors that follow no link;
// a file with a second hard link keeps its owner, since the other name may be anybody's file.
bool chownTree(const TreeDir& d, uid_t uid, gid_t gid, int depth = 0) {
    if (d.fd < 0) return false;
    bool ok = fchown(d.fd, uid, gid) == 0;
    int scan = fcntl(d.fd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = scan >= 0 ? fdopendir(scan) : nullptr;
    if (!dir) {
        if (scan >= 0) close(scan);
        return false;
    }
    while (struct dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        int fd = openat(d.fd, e->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            if (fd >= 0) close(fd);
            continue;
        }
        if (S_ISDIR(st.st_mode) && depth < 64) {
            close(fd);
            TreeDir sub;
            sub.path = d.path + "/" + e->d_name;
            sub.fd = openat(d.fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            ok = chownTree(sub, uid, gid, depth + 1) && ok;
            continue;
        }
        if (S_ISREG(st.st_mode) && st.st_nlink != 1) {
            log(0, "Warning: %s/%s has %lu links; its owner is left alone", d.path.c_str(), e->d_name,
                (unsigned long)st.st_nlink);
        } else if (fchownat(fd, "", uid, gid, AT_EMPTY_PATH) != 0) {
            ok = false;
        }
        close(fd);
    }
    closedir(dir);
    return ok;
}

}  // namespace

void Qibrane::prepareInstallTree() {
    uid_t uid = (uid_t)_lockUid;
    gid_t gid = (gid_t)_lockGid;

    // The install directory itself is named by root's configuration.
    TreeDir inst;
    inst.path = _installDir;
    inst.fd = open(_installDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (inst.fd < 0) {
        log(errno, "Warning: unable to open install directory %s", _installDir);
        return;
    }

    // Helpers under other identities write day logs and task logs here: world-writable, but sticky
    // like /tmp so that nobody removes another's files.
    TreeDir logs = takeDir(inst, "logs", 01777, true, false);
    setMode(logs, 01777, "logs directory");
    if (!setOwner(logs, uid, gid)) log(errno, "Warning: unable to set ownership of logs directory");
    // Whatever takes the place of logs/ from now on, the day log stays in the directory checked here.
    if (logs.fd >= 0 && setLogDirDescriptor(logs.fd, logs.path.c_str()) != 0)
        log(errno, "Warning: unable to log into %s", logs.path.c_str());

    // The install folder stays its owner's (root's): the lock user renames nothing in it. What his
    // watchdog and working child make at its top goes to run/, and the folders they fill at its top
    // are made here and given to him, as logs/ is.
    setMode(inst, 0755, "install directory");
    if (_lockUser[0]) {
        TreeDir run = takeOwnDir(inst, "run", uid);
        setMode(run, 0755, "run directory");
        if (!setOwner(run, uid, gid)) log(errno, "Warning: unable to set ownership of run directory");
        if (isPrimaryServer()) {
            TreeDir repo = takeOwnDir(inst, "repository", uid);
            setMode(repo, 0755, "repository directory");
            if (!setOwner(repo, uid, gid)) log(errno, "Warning: unable to set ownership of repository directory");
        }
    }

    TreeDir security = takeDir(inst, "security", 0700, false, false);
    if (security.fd >= 0) {
        if (!chownTree(security, uid, gid))
            log(errno, "Warning: unable to set permissions of security directory");
        setMode(security, 0700, "security directory");
        TreeDir servers = takeDir(security, "servers", 0700, false, false);
        setMode(servers, 0700, "security/servers directory");
    }

    if (logs.fd >= 0) {
        TreeDir tasklogs = takeDir(logs, "tasklogs", 01777, true, true);
        if (tasklogs.fd < 0 || fchmod(tasklogs.fd, 01777) != 0)
            log(errno, "Warning: unable to set permissions of tasklogs directory");
        if (!setOwner(tasklogs, uid, gid))
            log(errno, "Warning: unable to set ownership of tasklogs directory");
    }

    TreeDir tmp = takeDir(inst, "tmp", 0755, true, false);
    if (tmp.fd < 0 || fchmod(tmp.fd, 0755) != 0)
        log(errno, "Warning: unable to set permissions of tmp directory");
    if (!setOwner(tmp, uid, gid)) log(errno, "Warning: unable to set ownership of tmp directory");

    TreeDir data = takeDir(inst, "data", 0755, false, false);
    if (data.fd >= 0) {
        if (fchmod(data.fd, 0755) != 0) log(errno, "Warning: unable to set permissions of data directory");
        bool ok = uid != 0 ? chownTree(data, uid, gid) : fchown(data.fd, 0, gid) == 0;
        if (!ok) log(errno, "Warning: unable to set ownership of data directory");
    }
    TreeDir database = takeDir(inst, "database", 0700, false, false);
    if (database.fd >= 0) {
        if (fchmod(database.fd, 0700) != 0)
            log(errno, "Warning: unable to set permissions of database directory");
        if (!setOwner(database, uid, gid))
            log(errno, "Warning: unable to set ownership of database directory");
    }

    TreeDir stats = takeDir(inst, "statistics", 0755, true, false);
    if (stats.fd < 0 || fchmod(stats.fd, 0755) != 0)
        log(errno, "Warning: unable to set permissions of statistics directory");
    if (!chownTree(stats, uid, gid)) log(errno, "Warning: unable to set ownership of statistics directory");
    if (stats.fd >= 0) {
        TreeDir server = takeDir(stats, "server", 0755, true, false);
        if (server.fd < 0 || fchmod(server.fd, 0755) != 0)
            log(errno, "Warning: unable to set permissions of statistics directory");
    }
}

void Qibrane::openLogDirectory() {
    // Started as the lock user himself, the tree is his own: run/ is made here if missing.
    if (_lockUser[0] && !_proxy && !_ftChild && !_watchedChild && geteuid() == (uid_t)_lockUid) {
        std::string run = std::string(_installDir) + "/run";
        if (mkdir(run.c_str(), 0755) != 0 && errno != EEXIST)
            log(errno, "Warning: unable to create %s", run.c_str());
    }
    std::string path = std::string(_installDir) + "/logs";
    // The install directory itself is named by root's configuration; "logs", which the lock user
    // may replace, is opened in it without following a link (O_DIRECTORY checks what it is).
    int inst = open(_installDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int fd = inst >= 0 ? openat(inst, "logs", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (fd < 0 || setLogDirDescriptor(fd, path.c_str()) != 0)
        log(errno, "Warning: unable to open the log directory %s", path.c_str());
    if (fd >= 0) close(fd);
    if (inst >= 0) close(inst);
}

void Qibrane::unlimitCore() {
    struct rlimit rl;
    rl.rlim_cur = RLIM_INFINITY;
    rl.rlim_max = RLIM_INFINITY;
    if (setrlimit(RLIMIT_CORE, &rl) != 0) log(errno, "Warning: Unable to unlimit core size");
}

// Every held connection is a descriptor: the soft limit goes up to what the system allows.
void Qibrane::raiseOpenFileLimit() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
    rl.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) log(errno, "Warning: Unable to raise the open file limit");
}

void Qibrane::attachLivenessPage() {
    char keyPath[1400];
    if (_lockUser[0]) {
        snprintf(keyPath, sizeof keyPath, "%s/._%s", _installDir, _lockUser);
        mkdir(keyPath, 0775);
    } else {
        snprintf(keyPath, sizeof keyPath, "%s", _installDir);
    }
    // With a lock user the page belongs to that user, so that the watchdog and the working child,
    // which both end up as that user, can open it.
    bool asLockUser = _lockUser[0] && geteuid() == 0 && _lockUid != 0;
    gid_t egid = getegid();
    if (asLockUser && (setegid(_lockGid) != 0 || seteuid(_lockUid) != 0)) asLockUser = false;
    char* page = s_attach_perf_page(keyPath, 'Y', NULL);
    int err = errno;
    if (asLockUser && (seteuid(0) != 0 || setegid(egid) != 0)) log(errno, "Unable to return to root");
    if (page == NULL) {
        log(err, "Unable to map shared page");
        return;
    }
    // The watchdog clears the page once it owns the pid file, so that a second start cannot disturb
    // a running daemon.
    bool watchedChild = _watchedChild && _daemon;
    bool watchdog = !_watchedChild && _daemon;
    if (!watchedChild && !watchdog) {
        memset(_perfData, 0, PERF_PAGE_SIZE);
        zeroPerfPids();
    }
}
