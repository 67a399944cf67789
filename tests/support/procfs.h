// What the tests read of a process from /proc.
#ifndef QIB_TESTS_SUPPORT_PROCFS_H
#define QIB_TESTS_SUPPORT_PROCFS_H

#include <dirent.h>
#include <sys/types.h>

#include <string>

namespace procfs {

// The descriptors pid holds open, or -1 when it cannot be read.
inline int fdCount(pid_t pid) {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    int n = 0;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

}  // namespace procfs

#endif
