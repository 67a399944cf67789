// High availability, primary side.
#ifndef QIB_SERVER_HA_H
#define QIB_SERVER_HA_H

class PrimaryHaManager;
// The process-wide primary manager; NULL until high availability lands, so standby connections
// (type 338) are refused.
extern PrimaryHaManager* primaryMgr;

#endif
