#include "launcher/bundle.h"

#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <vector>

namespace {

// The link can be longer than PATH_MAX on some file systems, so the buffer grows until it fits.
int readSelfExe(std::string& path) {
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return -1;
        if (static_cast<size_t>(n) < buffer.size()) {
            path.assign(buffer.data(), static_cast<size_t>(n));
            return 0;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Drops the last path component; "/x" gives "/", and a path without '/' gives "".
std::string parentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return std::string();
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

int getExecutableDirectory(std::string& dir) {
    std::string exe;
    if (readSelfExe(exe) != 0) return -1;
    dir = parentOf(exe);
    return 0;
}

int getResourcesDirectory(std::string& dir) {
    std::string exeDir;
    if (getExecutableDirectory(exeDir) != 0) return -1;
    std::string contents = parentOf(exeDir);
    if (contents == "/") contents.clear();
    dir = contents + "/Resources";
    return 0;
}
