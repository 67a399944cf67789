/*
 * Keeps a list of watched domains and launches a shell command for those without a connected
 * server. Building the list, the connect and disconnect calls and the periodic check all meet in
 * that list under one lock. The check only picks the due entries while locked; the processes are
 * started afterwards from copies.
 */
#include "server/avail.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "runtime/properties.h"
#include "runtime/qibrane_os.h"
#include "server/qibrane.h"

// Allocated and never deleted, so the lock stays valid while static objects are destroyed at exit.
CriticalBlock& AvailabilityWatcher::_cb = *new CriticalBlock();

namespace {

// One watched domain; times in monotonic milliseconds.
struct Watch {
    char* domain;
    char* command;
    // Null while the domain has no connected server; used only for comparison here, never
    // dereferenced.
    DirServ* server;
    long long watchStart;
    // 0 = never reported.
    long long lastReport;
    Watch* next;
};

// Newest first; under _cb.
Watch* _watches = nullptr;

void freeWatch(Watch* w) {
    free(w->domain);
    free(w->command);
    delete w;
}

// Starts the report command for domain. The command text stays the administrator's; the domain
// (which comes from a properties file but names something outside) reaches bash only as "$1".
void report(const std::string& command, const std::string& domain) {
    std::string text = command + " -domain \"$1\"";
    // The word after the command text becomes $0, so the domain lands in $1; quoted there, a name
    // like a;b remains one argument.
    const char* argv[] = {"bash", "-c", text.c_str(), "bash", domain.c_str(), nullptr};
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    // Held from before the fork until the pid is recorded, so no other holder of this lock finds
    // the child started but unrecorded.
    lockPerfPid();
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until the exec.
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        closeDescriptorsFrom(3);
        // The daemon's threads block the signals its signal thread takes; the script gets none blocked.
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        execv("/bin/bash", const_cast<char* const*>(argv));
        // Reached only if execv fails; _exit skips the exit handlers and stdio buffers inherited
        // from the daemon.
        _exit(127);
    }
    if (pid > 0)
        addPerfPid(pid);
    else
        log(errno, "Availability: unable to start the report for %s", domain.c_str());
    unlockPerfPid();
    if (devnull >= 0) close(devnull);
}

}  // namespace

void AvailabilityWatcher::start() {
    std::shared_ptr<const Properties> props = s_getQibraneProperties();
    const char* domains = props ? props->getProperty("watch_domains") : nullptr;
    const char* command = props ? props->getProperty("watch_command") : nullptr;
    long long now = qib_monotonic_ms();
    CriticalSection cs(_cb);
    Watch* old = _watches;
    _watches = nullptr;
    if (domains) {
        std::string names(domains);
        char* save = nullptr;
        for (char* name = strtok_r(&names[0], ", \t", &save); name; name = strtok_r(nullptr, ", \t", &save)) {
            log(0, "Availability: will watch domain %s", name);
            Watch* w =
                new Watch{strdup(name), command ? strdup(command) : nullptr, nullptr, now, 0, _watches};
            // Only the server and times carry over; the command comes from the new properties. A
            // newly listed domain keeps now as its start.
            for (Watch* o = old; o; o = o->next) {
                if (strcmp(o->domain, name) == 0) {
                    w->server = o->server;
                    w->watchStart = o->watchStart;
                    w->lastReport = o->lastReport;
                    break;
                }
            }
            _watches = w;
        }
    }
    while (old) {
        Watch* n = old->next;
        freeWatch(old);
        old = n;
    }
}

void AvailabilityWatcher::watch(DirServ* server, const char* domain) {
    if (!domain) return;
    CriticalSection cs(_cb);
    // Runs through the whole list, since a name given twice in the property has two entries.
    for (Watch* w = _watches; w; w = w->next) {
        if (strcmp(w->domain, domain) != 0) continue;
        log(0, "Availability: domain %s, server connected", w->domain);
        w->server = server;
        w->lastReport = 0;
    }
}

void AvailabilityWatcher::cleanup(DirServ* server) {
    if (!server) return;
    CriticalSection cs(_cb);
    for (Watch* w = _watches; w; w = w->next) {
        if (w->server != server) continue;
        log(0, "Availability: domain %s, server disconnected", w->domain);
        w->server = nullptr;
    }
}

void AvailabilityWatcher::poll() {
    std::vector<std::pair<std::string, std::string>> due;
    {
        CriticalSection cs(_cb);
        long long now = qib_monotonic_ms();
        for (Watch* w = _watches; w; w = w->next) {
            // If qibScaledMs leaves values unchanged, a watch started at 1000 is first due after
            // 31000; reported at 31500, it is due again after 331500.
            if (w->server || now - w->watchStart <= qibScaledMs(30000)) continue;
            if (w->lastReport != 0 && now - w->lastReport <= qibScaledMs(300000)) continue;
            // Stamped before the launch, so a failed fork also waits out the repeat interval.
            w->lastReport = now;
            log(0, "Availability: reporting issue with %s", w->domain);
            due.emplace_back(w->command ? w->command : "", w->domain);
        }
    }
    // Forking outside the lock keeps watch and cleanup from waiting on it.
    for (const auto& d : due) report(d.first, d.second);
}
