// Command line, configuration file and the install tree.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "directory/spi.h"
#include "filetransfer/qfs.h"
#include "runtime/log.h"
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
            snprintf(_instanceName, sizeof _instanceName, "%s", argv[++i]);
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
            snprintf(_pamService, sizeof _pamService, "%s", argv[++i]);
        } else if (strcmp(a, "-conf") == 0) {
            if (!need(i, a, 1)) return 1;
            if (!copyFixed(_confPath, sizeof _confPath, argv[++i])) {
                fprintf(stderr, "\nError: Unable to access config file (%s)\n%s", argv[i], kNotInstalled);
                return 10;
            }
            _confGiven = true;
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

void Qibrane::parseConfigOutput(const char* text) {
    if (_confProps == nullptr) _confProps = new Properties();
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
        if (value.size() > 4095) value.resize(4095);
        const char* k = key.c_str();
        const char* v = value.c_str();
        _confProps->setProperty(k, v, line);

        if (strcmp(k, "INSTALLPATH") == 0) {
            _installFound = copyFixed(_installDir, sizeof _installDir, v);
        } else if (strcmp(k, "AUTHLOGIN") == 0) {
            setAuthLogin((char*)v);
        } else if (strcmp(k, "NOSETROOT") == 0) {
            _noSetRoot = true;
        } else if (strcmp(k, "AUTH") == 0) {
            replaceText(_authValue, v);
            _authFound = true;
        } else if (strcmp(k, "PAM_SERVICE") == 0) {
            snprintf(_pamService, sizeof _pamService, "%s", v);
        } else if (strcmp(k, "SERVES") == 0) {
            replaceText(_serves, v);
            _servesFlag = true;
        } else if (strcmp(k, "LOCK_USER") == 0) {
            if (!copyFixed(_lockUser, sizeof _lockUser, v)) _lockUser[0] = 0;
        } else if (strcmp(k, "SERVERMODE") == 0) {
            replaceText(_serverMode, v);
        } else if (strcmp(k, "ASSET") == 0) {
            replaceText(_asset, v);
        } else if (strcmp(k, "DIRPORT") == 0) {
            snprintf(_dirPort, sizeof _dirPort, "%s", v);
        } else if (strcmp(k, "FTPORT") == 0) {
            snprintf(_ftPort, sizeof _ftPort, "%s", v);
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

int Qibrane::readConfig() {
    if (access(_confPath, R_OK) != 0) {
        fprintf(stderr, "\nError: Unable to access config file (%s)\n%s", _confPath, kNotInstalled);
        return 10;
    }
    strcpy(_dirPort, "14000");
    strcpy(_ftPort, "14001");

    // The path reaches the shell only as an argument, never as part of the command text; a path
    // without '/' is made relative explicitly, else '.' would search PATH for it.
    std::string path = strchr(_confPath, '/') ? _confPath : std::string("./") + _confPath;
    int fds[2];
    if (pipe(fds) != 0) {
        fprintf(stderr, "\nError: Unable to read config file (%s)\n%s", _confPath, kNotInstalled);
        return 10;
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        fprintf(stderr, "\nError: Unable to read config file (%s)\n%s", _confPath, kNotInstalled);
        return 10;
    }
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execl("/bin/sh", "sh", "-c", ". \"$1\" 2> /dev/null ; set; exit 0", "sh", path.c_str(), (char*)NULL);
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
    parseConfigOutput(out.c_str());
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

    const char* problem = nullptr;
    if (!_installFound)
        problem = "\nError: INSTALLPATH not set in config file\n";
    else if (!_authFound)
        problem = "\nError: AUTH not set in config file\n";
    else if (chdir(_installDir) != 0)
        problem = "\nError: Unable to change directory to install directory\n";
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
        if (getpwnam_r(_lockUser, &pw, &pbuf[0], pbuf.size(), &res) != 0 || res == nullptr) {
            log(0, "LOCED_USER not found.  Cannot continue");
            return 1;
        }
        _lockUid = (int)pw.pw_uid;
        _lockGid = (int)pw.pw_gid;
    }
    return 0;
}

void Qibrane::setAuthLogin(char* name) { replaceText(_authLogin, name); }

void Qibrane::verifyQibraneConf() {
    struct stat st;
    if (stat(_confPath, &st) != 0) {
        log(errno, "Error: Unable to read config, %s", _confPath);
        log(0, "This may indicate that qibrane is not properly installed");
        log(0, "Qibrane will not function properly");
        return;
    }
    if (st.st_mode & S_IROTH) return;
    if (chmod(_confPath, (st.st_mode & 07777) | S_IRUSR | S_IRGRP | S_IROTH) == 0) {
        log(0, "Warning: Qibrane config was not world readable.  This has been fixed");
    } else {
        log(errno, "Error: Unable to adjust permissions on config, %s", _confPath);
        log(0, "Qibrane config must be world readable");
        log(0, "Qibrane will not function properly");
    }
}

// ---------------------------------------------------------------- install tree and limits

void Qibrane::prepareInstallTree() {
    char path[1100];
    auto at = [&](const char* rel) -> const char* {
        if (rel[0])
            snprintf(path, sizeof path, "%s/%s", _installDir, rel);
        else
            snprintf(path, sizeof path, "%s", _installDir);
        return path;
    };
    uid_t uid = (uid_t)_lockUid;
    gid_t gid = (gid_t)_lockGid;

    // Helpers under other identities write day logs and task logs here: world-writable, but sticky
    // like /tmp so that nobody removes another's files.
    chmod(at("logs"), 01777);
    if (chown(path, uid, gid) != 0) log(errno, "Warning: unable to set ownership of logs directory");

    chmod(at(""), 0755);
    if (chown(path, uid, gid) != 0) log(errno, "Warning: unable to set permissions of install directory");

    struct stat st;
    if (stat(at("security"), &st) == 0) {
        if (s_chown_recursively(path, uid, gid) != 0)
            log(errno, "Warning: unable to set permissions of security directory");
        chmod(path, 0700);
        chmod(at("security/servers"), 0700);
    }

    at("logs/tasklogs");
    mkdir(path, 01777);
    if (chmod(path, 01777) != 0) log(errno, "Warning: unable to set permissions of tasklogs directory");
    if (chown(path, uid, gid) != 0) log(errno, "Warning: unable to set ownership of tasklogs directory");

    at("tmp");
    mkdir(path, 0755);
    if (chmod(path, 0755) != 0) log(errno, "Warning: unable to set permissions of tmp directory");
    if (chown(path, uid, gid) != 0) log(errno, "Warning: unable to set ownership of tmp directory");

    if (stat(at("data"), &st) == 0) {
        if (chmod(path, 0755) != 0) log(errno, "Warning: unable to set permissions of data directory");
        int r = uid != 0 ? s_chown_recursively(path, uid, gid) : chown(path, 0, gid);
        if (r != 0) log(errno, "Warning: unable to set ownership of data directory");
    }
    if (stat(at("database"), &st) == 0) {
        if (chmod(path, 0700) != 0) log(errno, "Warning: unable to set permissions of database directory");
        if (chown(path, uid, gid) != 0) log(errno, "Warning: unable to set ownership of database directory");
    }

    at("statistics");
    mkdir(path, 0755);
    if (chmod(path, 0755) != 0) log(errno, "Warning: unable to set permissions of statistics directory");
    if (s_chown_recursively(path, uid, gid) != 0)
        log(errno, "Warning: unable to set ownership of statistics directory");
    at("statistics/server");
    mkdir(path, 0755);
    if (chmod(path, 0755) != 0) log(errno, "Warning: unable to set permissions of statistics directory");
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
    bool watchedChild = getenv("QB_CHILD") != nullptr && _daemon;
    bool watchdog = getenv("QB_CHILD") == nullptr && _daemon;
    if (!watchedChild && !watchdog) {
        memset(_perfData, 0, PERF_PAGE_SIZE);
        zeroPerfPids();
    }
}
