// The availability watcher: reports domain servers this daemon cannot reach by starting the
// administrator's command (property watch_command) for every watched domain (property
// watch_domains) whose server has been away for more than 30 s, again every 300 s while it stays
// away.
#ifndef QIB_SERVER_AVAIL_H
#define QIB_SERVER_AVAIL_H

#include "runtime/sem.h"

class DirServ;

class AvailabilityWatcher {
public:
    // (Re)builds the watch list from the properties (main thread, after each read). A domain watched
    // before keeps its server and times, so a re-read does not report a connected server.
    static void start();
    // The connection to domain's server is up (coms thread).
    static void watch(DirServ* server, const char* domain);
    // That connection is gone (coms thread).
    static void cleanup(DirServ* server);
    // One check (main thread, once per loop pass): starts "bash -c '<command> -domain "$1"' bash
    // <domain>" for each domain due, with /dev/null as its standard descriptors.
    static void poll();

    static CriticalBlock& _cb;
};

#endif
