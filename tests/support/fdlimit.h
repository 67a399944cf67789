// Descriptors made scarce on purpose, so that a test sees what its code does when an open fails with
// EMFILE somewhere on its way.
#ifndef QIB_TESTS_SUPPORT_FDLIMIT_H
#define QIB_TESTS_SUPPORT_FDLIMIT_H

#include <sys/resource.h>
#include <unistd.h>

namespace fdlimit {

// Lowers the soft descriptor limit to n above the lowest free descriptor: at most n more can be
// opened (fewer where some above it are held). The limit it had goes to *was, when given, before
// anything else can fail. 0, or -1 with errno.
inline int leaveFree(int n, struct rlimit* was = nullptr) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
    if (was) *was = rl;
    // The lowest free descriptor is where the next one would go.
    int lowest = dup(0);
    if (lowest < 0) return -1;
    close(lowest);
    rl.rlim_cur = (rlim_t)lowest + n;
    return setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace fdlimit

#endif
