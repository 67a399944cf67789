// The router of a domain's alerts, events, configuration items and statistics.
#ifndef QIB_SERVER_ALERTMGR_H
#define QIB_SERVER_ALERTMGR_H

class Connection;
class Principal;

// Stub until the alert manager lands: logs each call and keeps nothing.
class QibraneAlertManager {
public:
    explicit QibraneAlertManager(const char* domain);
    ~QibraneAlertManager();
    QibraneAlertManager(const QibraneAlertManager&) = delete;
    QibraneAlertManager& operator=(const QibraneAlertManager&) = delete;

    void connectServer(Connection* c);
    void connectViewer(Connection* c, const Principal* p);
    void notifyConnectionCleanup(Connection* c);
    // The answer of a client to the verify-certificate request id.
    static void verifyCertReply(long long id, int result);

private:
    char* _domain;
};

#endif
