// The connection listener of one request that waits for a single outcome (a domain request, a login).
#ifndef QIB_DIRECTORY_REQUESTLISTENER_H
#define QIB_DIRECTORY_REQUESTLISTENER_H

#include <atomic>

#include "runtime/coms.h"
#include "runtime/message.h"
#include "runtime/sem.h"

// Holds the request until the connection is up and the latch its caller waits on. Lives on the heap
// until the coms thread frees it after the connection was destroyed, so a late callback never reaches
// freed memory. It deletes a request never sent; what a late outcome left in the latch, and the latch
// itself, are the subclass's to free, as only it knows the value's type.
class RequestListener : public ConnectionListener {
public:
    RequestListener(DelayedEvent* e, Message* r) : event(e), request(r), requestSent(false) {}
    ~RequestListener() override { delete request; }
    RequestListener(const RequestListener&) = delete;
    RequestListener& operator=(const RequestListener&) = delete;

    DelayedEvent* event;
    Message* request;
    // Set on the coms thread; the caller polls it while it waits.
    std::atomic<bool> requestSent;

protected:
    // Hands the held request to c; 0 or the send's error code. Coms thread.
    int sendRequest(Connection* c) {
        requestSent = true;
        Message* m = request;
        request = nullptr;
        return c->send(m);
    }
    // Only the first outcome counts: a close after the reply must not turn it into a failure.
    // Callbacks run on the coms thread only, so the test and the set do not race.
    bool latchOpen() const {
        event->lock();
        bool open = !event->done;
        event->unlock();
        return open;
    }
};

#endif
