// A step of another user's, for a test run as root: what he may do in a shared folder between two of
// the daemon's own.
#ifndef QIB_TESTS_SUPPORT_ASUSER_H
#define QIB_TESTS_SUPPORT_ASUSER_H

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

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

#endif
