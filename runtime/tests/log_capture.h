// Test helper: sends the log to a fresh temporary file and reads back what was written.
#ifndef QIB_RUNTIME_TESTS_LOG_CAPTURE_H
#define QIB_RUNTIME_TESTS_LOG_CAPTURE_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "runtime/log.h"

class LogCapture {
public:
    LogCapture() {
        char tmpl[] = "/tmp/qib-logcap.XXXXXX";
        int fd = mkstemp(tmpl);
        // Only the name is needed, since the logger is given the path and not this descriptor.
        if (fd >= 0) close(fd);
        _path = tmpl;
        setLog(_path.c_str());
    }
    ~LogCapture() {
        unlink(_path.c_str());
        // The earlier target is not restored; a test that follows has to set its own.
        setLog("/dev/null");
    }
    std::string text() const {
        // Read afresh on each call, so lines logged since the last call are included.
        std::ifstream in(_path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }
    const std::string& path() const { return _path; }

private:
    std::string _path;
};

#endif
