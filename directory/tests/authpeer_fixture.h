// A scripted stand-in for a daemon's login (333) and domain (336) services: it accepts those
// connection types, records every request with its decoded head, and answers through a per-test
// script. Scripts run on the coms thread and must not block.
#ifndef QIB_DIRECTORY_TESTS_AUTHPEER_FIXTURE_H
#define QIB_DIRECTORY_TESTS_AUTHPEER_FIXTURE_H

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/coms.h"
#include "runtime/message.h"
#include "runtime/sem.h"
#include "runtime/tests/coms_support.h"

class AuthPeer : public ConnectorListener, public ConnectionListener {
public:
    // Gets the request (read position at its first item); returns the reply or NULL for silence.
    typedef std::function<Message*(Connection* c, Message* request)> Script;

    struct Seen {
        int connectionType;
        int type;
    };

    // Peers live for the process (connectors do); a test retires its peer when it ends.
    static AuthPeer* make() {
        static std::vector<AuthPeer*>* all = new std::vector<AuthPeer*>();
        AuthPeer* p = new AuthPeer();
        all->push_back(p);
        return p;
    }

    AuthPeer() {
        startComsThread();
        _connector = Connector::create(this, serverIdentity().cert, serverIdentity().key, 0);
        for (int i = 0; i < 20; i++) {
            _port = freePort();
            if (_connector->bind(_port.c_str()) == 0) break;
        }
    }
    // Drops the script (it may point into the test's stack) and every connection held.
    void retire() {
        std::vector<Connection*> live;
        {
            CriticalSection s(_cb);
            _script = nullptr;
            live.swap(_live);
        }
        // Outside the lock: destroy waits for a running onLost, which takes the lock in forget.
        for (Connection* c : live) Connection::destroy(c);
    }

    const char* port() const { return _port.c_str(); }
    void setScript(Script s) {
        CriticalSection l(_cb);
        _script = s;
    }
    std::vector<Seen> seen() {
        CriticalSection l(_cb);
        return _seen;
    }
    int connections() {
        CriticalSection l(_cb);
        return _connections;
    }

    bool onNewConnection(Connection* c, int type) override {
        CriticalSection l(_cb);
        _connections++;
        if (type != CT_LOGIN && type != CT_DOMAIN) return false;
        // A stand-in that checks no identity: its links count as proven.
        c->loggedIn();
        c->_listener = this;
        _live.push_back(c);
        return true;
    }
    int onReceive(Connection* c, Message* m) override {
        Script s;
        {
            CriticalSection l(_cb);
            _seen.push_back(Seen{c->connectionType, m->type});
            s = _script;
        }
        if (s) {
            Message* r = s(c, m);
            if (r) c->send(r);
        }
        return 0;
    }
    void onNoConnect(Connection*, int) override {}
    void onLost(Connection* c) override { forget(c); }
    void onClosed(Connection* c) override { forget(c); }
    void onConnectComplete(Connection*) override {}

private:
    void forget(Connection* c) {
        CriticalSection l(_cb);
        for (size_t i = 0; i < _live.size(); i++)
            if (_live[i] == c) {
                _live.erase(_live.begin() + i);
                Connection::destroy(c);
                return;
            }
    }

    Connector* _connector;
    std::string _port;
    CriticalBlock _cb;
    Script _script;
    std::vector<Seen> _seen;
    std::vector<Connection*> _live;
    int _connections = 0;
};

// A login certificate for the public key in pem, naming principal `name` (extension 1.1.1.1).
inline std::string issueLoginCert(const std::string& pem, const std::string& name) {
    BIO* b = BIO_new_mem_buf(pem.data(), (int)pem.size());
    EVP_PKEY* pub = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    if (!pub) return "";
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 4242);
    X509_gmtime_adj(X509_getm_notBefore(cert), -120);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* subj = X509_NAME_new();
    X509_NAME_add_entry_by_txt(subj, "O", MBSTRING_ASC, (const unsigned char*)"DrelSoftware", -1, -1, 0);
    X509_NAME_add_entry_by_txt(subj, "CN", MBSTRING_ASC, (const unsigned char*)"tester", -1, -1, 0);
    X509_set_subject_name(cert, subj);
    X509_NAME_free(subj);
    X509_set_issuer_name(cert, X509_get_subject_name(serverIdentity().cert));
    X509_set_pubkey(cert, pub);
    ASN1_OBJECT* obj = OBJ_txt2obj("1.1.1.1", 1);
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(os, (const unsigned char*)name.data(), (int)name.size());
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, os);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(os);
    ASN1_OBJECT_free(obj);
    X509_sign(cert, serverIdentity().key, EVP_sha256());
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, cert);
    char* p = nullptr;
    long n = BIO_get_mem_data(out, &p);
    std::string s(p, (size_t)n);
    BIO_free(out);
    X509_free(cert);
    EVP_PKEY_free(pub);
    return s;
}

#endif
