// What the tests read of a process from /proc.
#ifndef QIB_TESTS_SUPPORT_PROCFS_H
#define QIB_TESTS_SUPPORT_PROCFS_H

#include <dirent.h>
#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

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

// Resident memory of this process, in KiB (the second field of statm), or 0 when it cannot be read.
inline long long residentKb() {
    FILE* f = fopen("/proc/self/statm", "re");
    long long pages = 0, rss = 0;
    if (f) {
        if (fscanf(f, "%lld %lld", &pages, &rss) != 2) rss = 0;
        fclose(f);
    }
    return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace procfs

#endif
