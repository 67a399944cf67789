// The C-style OS layer every other part uses instead of calling the system directly.
#ifndef QIB_RUNTIME_QIBRANE_OS_H
#define QIB_RUNTIME_QIBRANE_OS_H

#include <dirent.h>
#include <netdb.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

// Set once shutdown handlers have run; assertions go silent and CondBlock destructors do nothing.
extern bool _shutdown;
// Assertion failures end the process with exit code 55.
extern bool _qibrane_assert_enabled;
// A Java virtual machine runs in this process; set by the Java host.
extern bool _qibrane_java_loaded;

class ShutdownHandler {
public:
    virtual ~ShutdownHandler() {}
    // Called on the signal thread (SIGTERM) or by whoever fires the list, newest handler first.
    virtual void onShutdown() = 0;
};

void s_addShutdownHandler(ShutdownHandler* h);
void s_fireShutdownHandlers();

// Logs "|||== assertion failure: ..." with a back-trace and returns, unless assertions are enabled.
void _qibrane_assert(const char* expression, const char* file, int line);
void s_dump_stack(const char* title);

#define qib_assert(e) ((e) ? (void)0 : _qibrane_assert(#e, __FILE__, __LINE__))

#endif
