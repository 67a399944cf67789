// For a forked test child: makes every status of a file fail, as a file system that stops answering
// would, so that a test can see what a reader does when it can neither read a file nor look at it.
#ifndef QIB_TESTS_SUPPORT_NOSTAT_H
#define QIB_TESTS_SUPPORT_NOSTAT_H

#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

namespace nostat {

// From here on fstat and fstatat fail with EIO in this process (the C library makes both of the one
// system call, or of their own where it has one). 0, or -1 with errno.
inline int failFileStatus() {
#ifdef SYS_fstat
    const unsigned plain = SYS_fstat;
#else
    const unsigned plain = SYS_newfstatat;
#endif
    struct sock_filter f[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_newfstatat, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, plain, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
    };
    struct sock_fprog prog = {(unsigned short)(sizeof f / sizeof f[0]), f};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog);
}

}  // namespace nostat

#endif
