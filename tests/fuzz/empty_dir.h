// Emptying a fuzz target's scratch directory between inputs.
#ifndef QIB_TESTS_FUZZ_EMPTY_DIR_H
#define QIB_TESTS_FUZZ_EMPTY_DIR_H

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fuzz {

// Removes everything below the directory dirFd, whatever modes the input gave it.
inline void emptyDir(int dirFd) {
    DIR* d = fdopendir(dup(dirFd));
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        if (unlinkat(dirFd, e->d_name, 0) == 0) continue;
        int sub = openat(dirFd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (sub >= 0) {
            fchmod(sub, 0700);
            emptyDir(sub);
            close(sub);
        }
        unlinkat(dirFd, e->d_name, AT_REMOVEDIR);
    }
    closedir(d);
}

}  // namespace fuzz

#endif
