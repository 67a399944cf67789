// The availability watcher, polled once per pass of the main loop.
#ifndef QIB_SERVER_AVAIL_H
#define QIB_SERVER_AVAIL_H

// Stub until the availability watcher lands.
class AvailabilityWatcher {
public:
    // Main thread; the stub does nothing.
    static void poll();
};

#endif
