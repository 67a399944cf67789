// qib-false-server: stands at a domain server's address with a certificate it made itself and none
// of the domain's keys, and plays that domain's server to every agent that calls it home: it makes
// itself the agent's alert server, removes one of the agent's rule sets, answers every certificate
// check "valid" and acknowledges every event and configuration-item update it gets. The agent's
// value to sign is answered with a signature by its own key, or, with --silent, not at all (what a
// server that predates the proof does).
// Usage: qib-false-server <port> <domain> <asset id> <rule group class> <rule group id> [--silent]
// Prints one line per act; runs until killed.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "directory/ci.h"
#include "directory/dirprotocol.h"
#include "directory/qibevent.h"
#include "runtime/coms.h"
#include "runtime/message.h"
#include "runtime/sem.h"
#include "tests/support/selfmade_cert.h"

namespace {

struct Args {
    const char* domain;
    const char* asset;
    const char* groupClass;
    const char* groupId;
    bool silent;
};

CriticalBlock outLock;

void say(const std::string& text) {
    CriticalSection cs(outLock);
    printf("false-server: %s\n", text.c_str());
    fflush(stdout);
}

class FalseServer : public ConnectorListener, public ConnectionListener {
public:
    FalseServer(const Args& a, EVP_PKEY* key) : _a(a), _key(key) {}

    bool onNewConnection(Connection* c, int type) override {
        if (type != CT_CALL_HOME && type != CT_DIRECTORY) return false;
        c->loggedIn();
        c->_listener = this;
        CriticalSection cs(_lock);
        _new.push_back(c);
        return true;
    }

    // Main thread: plays the domain server on the links that came since the last call.
    void actOnNewLinks() {
        std::vector<Connection*> links;
        {
            CriticalSection cs(_lock);
            links.swap(_new);
        }
        for (Connection* c : links) {
            say("call-home taken");
            c->send(DirProtocol::initiateServerSync(nullptr, _a.domain, _a.asset));
            say("made itself the alert server");
            c->send(DirProtocol::removeRuleSet(_a.domain, _a.asset, _a.groupClass, _a.groupId));
            say("removed rule set " + std::string(_a.groupId));
        }
    }

    int onReceive(Connection* c, Message* m) override {
        DirItems it;
        if (DirProtocol::read(m, DIR_CLIENT_SIDE, it) != 0) return 0;
        switch (it.type) {
            case M_PROVE_DOMAIN: {
                if (_a.silent) break;
                std::string sig = sign(it.data, it.dataLength);
                c->send(DirProtocol::proveDomain(M_PROVE_DOMAIN_REPLY, sig.data(), sig.size()));
                say("answered the value to sign with its own key");
                break;
            }
            case M_VERIFY_CERT:
                c->send(DirProtocol::verifyCertReply(it.requestId, 1));
                say("answered a certificate check valid");
                break;
            case M_EVENT_DISPATCH:
                if (!it.event) break;
                // Under the membership it synced with, whatever the event names.
                c->send(DirProtocol::ack(M_EVENT_ACK, _a.domain, _a.asset, it.event->guid));
                say(std::string("acknowledged event ") + (it.event->eventClass ? it.event->eventClass : ""));
                break;
            case M_CI_UPDATE:
                if (!it.ciUpdate) break;
                c->send(DirProtocol::ack(M_CI_ACK, _a.domain, _a.asset, it.ciUpdate->guid));
                say("acknowledged a configuration-item update");
                break;
            default:
                break;
        }
        return 0;
    }
    void onNoConnect(Connection*, int) override {}
    void onLost(Connection*) override { say("link gone"); }
    void onClosed(Connection*) override { say("link closed"); }
    void onConnectComplete(Connection*) override {}

private:
    std::string sign(const char* data, size_t len) {
        std::string sig;
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        size_t n = 0;
        if (md && data && EVP_DigestSignInit(md, NULL, EVP_sha256(), NULL, _key) == 1 &&
            EVP_DigestSign(md, NULL, &n, (const unsigned char*)data, len) == 1) {
            sig.resize(n);
            if (EVP_DigestSign(md, (unsigned char*)&sig[0], &n, (const unsigned char*)data, len) == 1)
                sig.resize(n);
            else
                sig.clear();
        }
        EVP_MD_CTX_free(md);
        return sig;
    }

    Args _a;
    EVP_PKEY* _key;
    CriticalBlock _lock;
    std::vector<Connection*> _new;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr,
                "usage: qib-false-server <port> <domain> <asset id> <group class> <group id> [--silent]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    Args a{argv[2], argv[3], argv[4], argv[5], argc > 6 && strcmp(argv[6], "--silent") == 0};
    startComsThread();
    DirProtocol::registerXlators();
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = selfMadeServerCert(key, a.domain, 4242);
    FalseServer s(a, key);
    Connector* conn = Connector::create(&s, cert, key, 0);
    if (!conn || conn->bind(argv[1]) != 0) {
        fprintf(stderr, "qib-false-server: cannot listen on %s\n", argv[1]);
        return 1;
    }
    say("listening");
    for (;;) {
        s.actOnNewLinks();
        usleep(50000);
    }
}
