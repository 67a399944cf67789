// The ports tests take: outside the kernel's ephemeral range, bindable, and never the same for two
// test processes that ask at the same moment.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/tests/coms_support.h"
#include "tests/support/ports.h"

namespace {

const int kPortsPerProcess = 40;
const int kProcesses = 3;

struct Child {
    pid_t pid = -1;
    int in = -1;   // its standard input: "go", then the end of it ends the child
    int out = -1;  // its standard output
    std::string text;
};

Child spawn() {
    Child c;
    int in[2], out[2];
    // Close-on-exec, so that no child holds another one's input open.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return c;
    // Set before fork so the child only calls exec.
    setenv("QIB_PORTS_CHILD", "1", 1);
    c.pid = fork();
    if (c.pid != 0) unsetenv("QIB_PORTS_CHILD");
    if (c.pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execl("/proc/self/exe", "runtime_tests",
              "--gtest_filter=FreePort.TwoProcessesAskingAtOnceNeverShareOneAndNoneIsEphemeral",
              (char*)nullptr);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    c.in = in[1];
    c.out = out[0];
    return c;
}

// Reads the child's "PORTS ..." line (after the test framework's own lines) within ms; it is left
// at the start of c.text.
bool readPorts(Child& c, int ms) {
    long long end = qib_monotonic_ms() + testwait::ms(ms);
    for (;;) {
        size_t at = c.text.find("PORTS");
        if (at != std::string::npos && c.text.find('\n', at) != std::string::npos) {
            c.text.erase(0, at);
            return true;
        }
        int left = (int)(end - qib_monotonic_ms());
        struct pollfd p = {c.out, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) return false;
        char buf[1024];
        ssize_t n = read(c.out, buf, sizeof buf);
        if (n <= 0) return false;
        c.text.append(buf, n);
    }
}

}  // namespace

TEST(FreePort, TwoProcessesAskingAtOnceNeverShareOneAndNoneIsEphemeral) {
    if (getenv("QIB_PORTS_CHILD") != nullptr) {
        // A child: waits for the word, takes its ports, tells them, and holds them until its input ends.
        char go;
        if (read(0, &go, 1) != 1) return;
        std::string line = "PORTS";
        for (int i = 0; i < kPortsPerProcess; i++) line += " " + freePort();
        printf("%s\n", line.c_str());
        fflush(stdout);
        while (read(0, &go, 1) > 0) {
        }
        return;
    }
    std::vector<Child> children;
    for (int i = 0; i < kProcesses; i++) {
        children.push_back(spawn());
        ASSERT_GT(children.back().pid, 0);
    }
    // Every child is started before any is told to go, so that they ask at the same moment.
    usleep(300000);
    for (Child& c : children) ASSERT_EQ(write(c.in, "g", 1), 1);
    std::map<int, int> owner;
    int low, high;
    testports::ephemeralRange(&low, &high);
    for (size_t i = 0; i < children.size(); i++) {
        ASSERT_TRUE(readPorts(children[i], 60000)) << "child " << i << ": " << children[i].text;
        std::istringstream in(children[i].text.substr(0, children[i].text.find('\n')));
        std::string word;
        in >> word;
        ASSERT_EQ(word, "PORTS");
        int n = 0;
        for (int port; in >> port; n++) {
            EXPECT_GT(port, 1023);
            EXPECT_TRUE(port < low || port > high) << port << " lies in " << low << "-" << high;
            auto seen = owner.emplace(port, (int)i);
            EXPECT_TRUE(seen.second) << port << " went to child " << seen.first->second << " and child " << i;
            int held = testports::hold(port);
            EXPECT_GE(held, 0) << port;
            if (held >= 0) close(held);
        }
        EXPECT_EQ(n, kPortsPerProcess);
    }
    // While they live, this process is never given one of theirs either.
    for (int i = 0; i < kPortsPerProcess; i++) {
        int port = atoi(freePort().c_str());
        EXPECT_TRUE(port < low || port > high) << port;
        EXPECT_EQ(owner.count(port), 0u) << port;
        owner.emplace(port, -1);
    }
    for (Child& c : children) {
        close(c.in);
        int st = 0;
        for (int i = 0; i < 500 && waitpid(c.pid, &st, WNOHANG) == 0; i++) usleep(20000);
        if (waitpid(c.pid, &st, WNOHANG) == 0) {
            kill(c.pid, SIGKILL);
            waitpid(c.pid, &st, 0);
        }
        close(c.out);
    }
}
