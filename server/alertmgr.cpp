#include "server/alertmgr.h"

#include <stdlib.h>
#include <string.h>

#include "runtime/log.h"

// STUB (alert manager): connections are not fed and replies are not matched. Replaced by the alert
// manager.

QibraneAlertManager::QibraneAlertManager(const char* domain) : _domain(domain ? strdup(domain) : nullptr) {}

QibraneAlertManager::~QibraneAlertManager() { free(_domain); }

void QibraneAlertManager::connectServer(Connection* c) {
    log(0, "QibraneAlertManager: server connection %p for %s not fed", (void*)c, _domain ? _domain : "");
}

void QibraneAlertManager::connectViewer(Connection* c, const Principal*) {
    log(0, "QibraneAlertManager: viewer connection %p for %s not fed", (void*)c, _domain ? _domain : "");
}

void QibraneAlertManager::notifyConnectionCleanup(Connection* c) {
    log(0, "QibraneAlertManager: cleanup of connection %p", (void*)c);
}

void QibraneAlertManager::verifyCertReply(long long id, int result) {
    log(0, "QibraneAlertManager: verify cert reply %lld = %d not matched", id, result);
}
