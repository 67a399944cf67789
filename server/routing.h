// The gates of the two listening ports: which server object serves each accepted message-bus
// connection, and the hand-over of accepted file-transfer sockets.
#ifndef QIB_SERVER_ROUTING_H
#define QIB_SERVER_ROUTING_H

#include <atomic>

#include "runtime/coms.h"
#include "runtime/stream.h"

// One per working daemon. onNewConnection runs on the coms thread and must not block.
class ServerConnectorListener : public ConnectorListener {
public:
    ServerConnectorListener() : _ready(false) {}
    // True keeps c with a server object as its listener; false refuses it. While the daemon is not
    // ready every connection is refused without a log line.
    bool onNewConnection(Connection* c, int connectionType) override;

    // Written by any thread (start-up, a module), read on the coms thread.
    std::atomic<bool> _ready;

private:
    bool callHome(Connection* c, const char* peer);
};

// One per working daemon; runs on the stream connector's accept thread.
class ServerStreamConnectorListener : public StreamConnectorListener {
public:
    // Starts a file-transfer child for the socket, which it owns from now on.
    void onNewStream(int fd) override;
};

#endif
