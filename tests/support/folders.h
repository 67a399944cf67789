// Folders a test makes to stand where the daemon looks: their mode set whatever the umask, and their
// owner another user's where the case wants one.
#ifndef QIB_TESTS_SUPPORT_FOLDERS_H
#define QIB_TESTS_SUPPORT_FOLDERS_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

// Makes the folder path with mode, owned by owner and group (a failure fails the test): path.
inline std::string makeFolder(const std::string& path, mode_t mode, uid_t owner, gid_t group = 0) {
    EXPECT_EQ(mkdir(path.c_str(), mode), 0) << path;
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
    EXPECT_EQ(chown(path.c_str(), owner, group), 0) << path;
    return path;
}

#endif
