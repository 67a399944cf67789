// Whole scripts and templates through zemrun: each case NAME.js or NAME.tmpl in tests/scripts has
// NAME.out (standard output, exactly) and, when it must fail, NAME.err (the start of the error text).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/sem.h"
#include "tests/support/waits.h"

namespace {

std::string slurp(const std::string& path, bool* exists = nullptr) {
    std::ifstream in(path, std::ios::binary);
    if (exists) *exists = (bool)in;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct ZemResult {
    int status = -1;
    std::string out, err;
};

// Runs zemrun with a bounded wait; output goes through unique temporary files.
ZemResult runZem(const std::string& file, bool templ) {
    ZemResult r;
    char outPath[] = "/tmp/zemrun-out-XXXXXX";
    char errPath[] = "/tmp/zemrun-err-XXXXXX";
    int outFd = mkstemp(outPath);
    int errFd = mkstemp(errPath);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outFd, 1);
        dup2(errFd, 2);
        if (templ) {
            execl(ZEMRUN_PATH, "zemrun", "-t", file.c_str(), (char*)NULL);
        } else {
            execl(ZEMRUN_PATH, "zemrun", file.c_str(), (char*)NULL);
        }
        _exit(127);
    }
    close(outFd);
    close(errFd);
    // A wait for zemrun's work: stretched for the machine, on the clock the test reads.
    long long deadline = qib_monotonic_ms() + testwait::ms(60000);
    int st = 0;
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (qib_monotonic_ms() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            break;
        }
        usleep(10000);
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(outPath);
    r.err = slurp(errPath);
    unlink(outPath);
    unlink(errPath);
    return r;
}

std::vector<std::string> cases() {
    std::vector<std::string> names;
    DIR* d = opendir(ZEM_SCRIPT_DIR);
    if (d == NULL) return names;
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if ((n.size() > 3 && n.compare(n.size() - 3, 3, ".js") == 0) ||
            (n.size() > 5 && n.compare(n.size() - 5, 5, ".tmpl") == 0)) {
            names.push_back(n);
        }
    }
    closedir(d);
    return names;
}

}  // namespace

TEST(Scripts, EveryCaseGivesItsOutputOrError) {
    std::vector<std::string> names = cases();
    ASSERT_FALSE(names.empty());
    for (const std::string& n : names) {
        SCOPED_TRACE(n);
        bool templ = n.compare(n.size() - 5, 5, ".tmpl") == 0;
        std::string base = std::string(ZEM_SCRIPT_DIR) + "/" + n.substr(0, n.rfind('.'));
        bool fails = false;
        std::string expectedErr = slurp(base + ".err", &fails);
        std::string expectedOut = slurp(base + ".out");
        // ZemResult from the case folder so locations carry the bare file name.
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        ASSERT_EQ(chdir(ZEM_SCRIPT_DIR), 0);
        ZemResult r = runZem(n, templ);
        ASSERT_EQ(chdir(cwd), 0);
        EXPECT_EQ(r.out, expectedOut);
        if (fails) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err.compare(0, expectedErr.size(), expectedErr), 0) << r.err.substr(0, 400);
        } else {
            EXPECT_EQ(r.status, 0) << r.err.substr(0, 400);
        }
    }
}

TEST(Scripts, FailureWithoutRecordedErrorIsReported) {
    char path[] = "/tmp/zemrun-case-XXXXXX";
    int fd = mkstemp(path);
    // Arithmetic on null fails without recording an error.
    const char text[] = "let x = 1 + null;\n";
    ASSERT_EQ(write(fd, text, sizeof text - 1), (ssize_t)(sizeof text - 1));
    close(fd);
    ZemResult r = runZem(path, false);
    unlink(path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "failed without an error");
}

// An output block's expression ends at its own "?>", so the text between blocks is kept.
TEST(Scripts, TemplateBlocksEndAtTheirOwnClose) {
    const struct {
        const char* text;
        const char* output;
    } cases[] = {
        {"<? 1 ?>,<? -7 ?>", "1,-7"},
        {"<? 7 / 2 ?>,<? 7.0 / 2 ?>,<? -7 % 3 ?>", "3,3.5,-1"},
        {"<? 1 ?>,<? (2) ?>", "1,2"},
        {"<? 1 ?>,<? [2] ?>", "1,[ 2 ]"},
        {"<? null == undefined ?>,<? -1 >>> 28 ?>", "true,15"},
        {"<? 1 ?><? -7 ?>", "1-7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        char path[] = "/tmp/zemrun-case-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, c.text, strlen(c.text)), (ssize_t)strlen(c.text));
        close(fd);
        ZemResult r = runZem(path, true);
        unlink(path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.output);
    }
}
