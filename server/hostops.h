// The operations of the host object: statistics through bin/mine, host facts, restart, reboot and
// upgrade of the daemon, help reports through bin/make-help-report.sh, and login checks.
#ifndef QIB_SERVER_HOSTOPS_H
#define QIB_SERVER_HOSTOPS_H

#include <string>

#include "runtime/thr.h"

class Any;
class Attributes;
class FutureResult;
class Principal;

// Runs method on the host for p (a pool worker; several at once). 0 when result was completed;
// otherwise a directory error code and result stays open: 21 unknown method, 24 missing or mistyped
// argument, 23 refused, 43 the daemon goes down, 22 a file could not be written.
int hostOperation(const Principal* p, const char* method, Any** args, FutureResult* result);

// The collector's output for a request map (cached 119 s per equal map, up to 64 maps); at most four
// collectors run at once, and a request beyond them is answered with an error text. The caller frees it.
char* hostGetStats(const Attributes* request);

// How the daemon goes down for "restart", "upgrade" and "reboot"; tests replace them.
extern void (*_hostDoExit)();
extern void (*_hostDoReboot)();

// Runs one help report: bin/make-help-report.sh in <install>/bin, its output in tmp/help-report.out.
class HelpReportThread : public DaemonThread {
public:
    // Copies the texts; a NULL tag becomes empty text.
    HelpReportThread(const char* tag, const char* email, const char* reason);
    ~HelpReportThread() override;
    void run() override;

private:
    // Runs script (in bin) for the report id, once it was allowed to run: its exit status, -1 when it
    // did not run or end.
    int runScript(long long id, const std::string& bin, const std::string& script);

    char* _tag;
    char* _email;
    char* _reason;
};

// Help-report state: start time of the last report (names its status file), end time of the last
// report (0 while one runs, before the first and after its result was fetched), its exit status.
struct HelpReportState {
    long long statusId;
    long long last;
    int status;
};
HelpReportState helpReportState();
void setHelpReportLast(long long t);

#endif
