// High availability, primary side.
#ifndef QIB_SERVER_HA_H
#define QIB_SERVER_HA_H

class PrimaryHaManager;
// The process-wide primary manager; NULL until high availability lands, so standby connections
// (type 338) are refused.
extern PrimaryHaManager* primaryMgr;

// Copies of files a primary server keeps on its standby servers.
class PrimaryHaMgr {
public:
    // Sends the file at the install-relative path with its mode to the standby servers; any thread.
    static void sendFile(const char* relativePath, int mode);
};

#endif
