#ifndef QIB_DIRECTORY_TESTS_QUIET_MANAGED_H
#define QIB_DIRECTORY_TESTS_QUIET_MANAGED_H

#include "directory/alertlisteners.h"
#include "directory/alerts.h"

// A monitor that hears everything and keeps nothing (an alert it is given is its own to free); tests
// override the reports they count.
struct QuietManagedListener : public ManagedConnectionListener {
    void aMalertUpdated(const char*, Alert* a) override { delete a; }
    void aMalertDestroyed(const char*, const char*) override {}
    void aMonStartSync(const char*) override {}
    void aMonEndSync(const char*, const char*, const char*) override {}
    void aMonAlertListenerConnected(const char*) override {}
    void aMonAlertListenerDisconnected(const char*) override {}
    void aMonAlertListenerClosed(const char*) override {}
    void aMonAlertListenerCannotConnect(const char*, const char*) override {}
};

#endif
