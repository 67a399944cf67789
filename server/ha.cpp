#include "server/ha.h"

#include "runtime/message.h"

PrimaryHaMgr* primaryMgr = nullptr;

const char* HaProtocol::toString(int) { return "<unknown>"; }

PrimaryHaMgr::PrimaryHaMgr() : head(nullptr), peer(nullptr) { primaryMgr = this; }
PrimaryHaMgr::~PrimaryHaMgr() {
    if (primaryMgr == this) primaryMgr = nullptr;
}
jobject PrimaryHaMgr::addConnection(PrimaryHaConnection*) { return nullptr; }
void PrimaryHaMgr::removeConnection(PrimaryHaConnection*) {}
void PrimaryHaMgr::sendFile(const char*, int) {}
void PrimaryHaMgr::doSendFile(const char*, int) {}
void PrimaryHaMgr::sendTimestamp(long long) {}
int PrimaryHaMgr::connectionCount() { return 0; }

PrimaryHaConnection::PrimaryHaConnection(Connection* c)
    : nextFileId(-1),
      connection(c),
      next(nullptr),
      peer(nullptr),
      pendingDirectory(nullptr),
      pendingCount(0),
      pendingAdded(0),
      joined(false) {}
PrimaryHaConnection::~PrimaryHaConnection() {}
int PrimaryHaConnection::onReceive(Connection*, Message*) { return 0; }
void PrimaryHaConnection::onLost(Connection*) {}
void PrimaryHaConnection::onClosed(Connection*) {}
void PrimaryHaConnection::sendTimestamp(long long) {}
void PrimaryHaConnection::sendMkdir(const char*, int) {}
void PrimaryHaConnection::sendOpenFile(const char*, long long, bool, int, bool) {}
void PrimaryHaConnection::sendCloseFile(long long) {}
void PrimaryHaConnection::sendFileBytes(long long, int, const char*, int) {}
void PrimaryHaConnection::sendRemove(const char*) {}
void PrimaryHaConnection::composeDirectory(const char*, long long, const char*, int) {}
void PrimaryHaConnection::addDirectory(const char*) {}
void PrimaryHaConnection::sendDirectory() {}
int PrimaryHaConnection::sendFile(const char*, int) { return -1; }
void PrimaryHaConnection::startSync() {}
const char* PrimaryHaConnection::name() const { return connection ? connection->_connName : ""; }
void PrimaryHaConnection::doStart(Connection*, Message*) {}
void PrimaryHaConnection::cleanup() {}

StandbyHaMgr::StandbyHaMgr()
    : connection(nullptr),
      peer(nullptr),
      timer(nullptr),
      alertFactory(nullptr),
      alert(nullptr),
      openFiles(nullptr),
      replicaFd(-1),
      stopped(false) {
    replicaDir[0] = 0;
}
StandbyHaMgr::~StandbyHaMgr() {}
int StandbyHaMgr::onReceive(Connection*, Message*) { return 0; }
void StandbyHaMgr::onNoConnect(Connection*, int) {}
void StandbyHaMgr::onLost(Connection*) {}
void StandbyHaMgr::onClosed(Connection*) {}
void StandbyHaMgr::onConnectComplete(Connection*) {}
void StandbyHaMgr::handleEvent(Event*) {}
void StandbyHaMgr::cleanup() {}
void StandbyHaMgr::createAlert() {}
const char* StandbyHaMgr::reason(int) { return "Unexpected IO Error"; }
StandbyHaMgr::OpenFile* StandbyHaMgr::findEntry(long long, bool) { return nullptr; }
long long StandbyHaMgr::readCheckpoint() { return -1; }
void StandbyHaMgr::doTimestamp(Message*) {}
void StandbyHaMgr::doMkdir(Message*) {}
void StandbyHaMgr::doOpenFile(Message*) {}
void StandbyHaMgr::doCloseFile(Message*) {}
void StandbyHaMgr::doWriteFile(Message*) {}
void StandbyHaMgr::doSyncDirectory(Message*) {}
void StandbyHaMgr::doRemoveFile(Message*) {}
int StandbyHaMgr::openReplica() { return -1; }
void StandbyHaMgr::dropOpenFiles() {}
void StandbyHaMgr::arm(int) {}
