// For a forked test child whose exit code and standard error the test checks.
#ifndef QIB_TESTS_SUPPORT_TESTCHILD_H
#define QIB_TESTS_SUPPORT_TESTCHILD_H

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace testchild {

// From here on the code exit() is given ends the child at once: the destructors of the test
// process's objects, copied into it, have no part in that code. What it says on stderr goes to the
// file at saidPath, made anew. 0, or -1 with errno.
inline int reportTo(const std::string& saidPath) {
    on_exit([](int code, void*) { _exit(code); }, nullptr);
    int said = open(saidPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (said < 0) return -1;
    int rc = dup2(said, 2) == 2 ? 0 : -1;
    int e = errno;
    close(said);
    errno = e;
    return rc;
}

}  // namespace testchild

#endif
