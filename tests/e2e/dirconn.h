// A raw directory connection for e2e tests: it keeps every message it receives, in order, so a test
// can act as a peer that sends what the directory client never would.
#ifndef QIB_TESTS_E2E_DIRCONN_H
#define QIB_TESTS_E2E_DIRCONN_H

#include <openssl/x509.h>

#include <deque>
#include <string>

#include "runtime/coms.h"
#include "runtime/message.h"
#include "runtime/sem.h"
#include "runtime/tests/coms_support.h"
#include "tests/support/waits.h"

namespace e2e {

class DirConnection : public ConnectionListener {
public:
    DirConnection(const std::string& port, X509* cert, EVP_PKEY* key) {
        _c = Connection::create("127.0.0.1", port.c_str(), cert, key, CT_DIRECTORY);
        _c->_listener = this;
        _c->connect();
    }
    ~DirConnection() override {
        Connection::destroy(_c);
        for (Message* m : _got) delete m;
    }
    DirConnection(const DirConnection&) = delete;
    DirConnection& operator=(const DirConnection&) = delete;

    // Up within 15 s, stretched for the machine (waitFor).
    bool waitUp() {
        return waitFor([&] { return state() != 0; }, 15000) && state() == 1;
    }
    int onReceive(Connection*, Message* m) override {
        _b.lock();
        _got.push_back(m);
        _b.broadcast();
        _b.unlock();
        return 1;
    }
    void onNoConnect(Connection*, int code) override {
        _b.lock();
        _noConnect = code;
        _b.unlock();
        setState(2);
    }
    void onLost(Connection*) override { setState(3); }
    void onClosed(Connection*) override { setState(3); }
    void onConnectComplete(Connection*) override { setState(1); }

    void send(Message* m) { _c->send(m); }
    // The next message, or NULL after ms stretched for the machine (tests/support/waits.h).
    Message* next(int ms = 10000) { return nextWithin(testwait::ms(ms)); }
    // The same after exactly ms: the rest of a bound already stretched, or a product time-out's.
    Message* nextWithin(int ms) {
        long long end = qib_monotonic_ms() + ms;
        _b.lock();
        while (_got.empty() && qib_monotonic_ms() < end) _b.wait(50);
        Message* m = nullptr;
        if (!_got.empty()) {
            m = _got.front();
            _got.pop_front();
        }
        _b.unlock();
        return m;
    }
    // 0 connecting, 1 up, 2 never connected, 3 lost or closed.
    int state() {
        _b.lock();
        int s = _state;
        _b.unlock();
        return s;
    }
    // The code the link never connected with (state 2), for a failure's message.
    int noConnectCode() {
        _b.lock();
        int c = _noConnect;
        _b.unlock();
        return c;
    }
    Connection* connection() { return _c; }

private:
    void setState(int s) {
        _b.lock();
        _state = s;
        _b.unlock();
    }
    Connection* _c;
    int _noConnect = 0;
    CondBlock _b;
    std::deque<Message*> _got;
    int _state = 0;
};

}  // namespace e2e

#endif
