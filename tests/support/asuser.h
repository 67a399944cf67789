// Another user's steps, for a test run as root: what he may do in a shared folder between two of the
// daemon's own, or keep doing while the daemon looks.
#ifndef QIB_TESTS_SUPPORT_ASUSER_H
#define QIB_TESTS_SUPPORT_ASUSER_H

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

// Runs fn in a child process of user login (his group, no others); whether it became him and fn
// returned true. The test waits for the child.
inline bool asUser(const char* login, const std::function<bool()>& fn) {
    struct passwd* pw = getpwnam(login);
    if (!pw) return false;
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    pid_t p = fork();
    if (p == 0) {
        bool ok = setgid(gid) == 0 && setgroups(0, nullptr) == 0 && setuid(uid) == 0 && fn();
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    return p > 0 && waitpid(p, &status, 0) == p && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts a child of user pw that does `ready` (false: it ends there) and then exchanges the entries
// at a and b in one step, over and over, until the test kills and reaps it. Its pid once `ready` is
// done, so that what the test looks at next already races him; -1 where he never got that far.
inline pid_t startExchanging(const struct passwd* pw, const std::string& a, const std::string& b,
                             const std::function<bool()>& ready) {
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    int up[2];
    if (pipe(up) != 0) return -1;
    pid_t p = fork();
    if (p == 0) {
        close(up[0]);
        if (setgid(gid) != 0 || setgroups(0, nullptr) != 0 || setuid(uid) != 0 || !ready()) _exit(1);
        if (write(up[1], "x", 1) != 1) _exit(2);
        for (;;) renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    }
    close(up[1]);
    char c;
    bool started = p > 0 && read(up[0], &c, 1) == 1;
    close(up[0]);
    if (p > 0 && !started) waitpid(p, nullptr, 0);
    return started ? p : -1;
}

// Starts a child of user pw that makes an entry of his (a folder with folders, else an empty
// file) at every one of paths, over and over, whenever one is free, until the test stops or kills
// and reaps it. Its pid once it runs as him; -1 where it never did.
inline pid_t startMaking(const struct passwd* pw, const std::vector<std::string>& paths, bool folders) {
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    int up[2];
    if (pipe(up) != 0) return -1;
    pid_t p = fork();
    if (p == 0) {
        close(up[0]);
        if (setgid(gid) != 0 || setgroups(0, nullptr) != 0 || setuid(uid) != 0) _exit(1);
        if (write(up[1], "x", 1) != 1) _exit(2);
        for (;;)
            for (const std::string& path : paths) {
                if (folders) {
                    mkdir(path.c_str(), 0755);
                    continue;
                }
                int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
                if (fd >= 0) close(fd);
            }
    }
    close(up[1]);
    char c;
    bool started = p > 0 && read(up[0], &c, 1) == 1;
    close(up[0]);
    if (p > 0 && !started) waitpid(p, nullptr, 0);
    return started ? p : -1;
}

#endif
