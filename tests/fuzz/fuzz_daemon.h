// What the daemon's fuzz targets and fuzz_seeds share: a fixed key (so seeds are sealed and signed
// for the key the targets run with), certificates made from it that come out the same every time,
// and the daemon object set up once as the primary server of "dom1" in a private install tree.
#ifndef QIB_TESTS_FUZZ_FUZZ_DAEMON_H
#define QIB_TESTS_FUZZ_FUZZ_DAEMON_H

#include <dirent.h>
#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "directory/dir.h"
#include "directory/dirprotocol.h"
#include "filetransfer/controlpoint.h"
#include "runtime/coms.h"
#include "runtime/log.h"
#include "runtime/message.h"
#include "server/ha.h"
#include "server/qibrane.h"
#include "tests/fuzz/empty_dir.h"
#include "tests/support/ports.h"

namespace fuzzd {

// A throw-away key for fuzzing only; small so that sealing and signing stay cheap.
const char kKeyPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIICdgIBADANBgkqhkiG9w0BAQEFAASCAmAwggJcAgEAAoGBAL/I4geBfCcTSj95\n"
    "n5D/hStTQ8CyZRV5Yc9yVJJXXC/xwhr9KpVZSogjIkMttBjajOaY1Hta3ykNDLHV\n"
    "tknRrcjyq5dB7AHKPXWPkzsMbT8xNyvwjGCPrz6+0vUK43fJ1AmX/Fcje8/fpKgi\n"
    "Cx/ckep7BM92vaILtTrOv3bRMyxBAgMBAAECgYA8vg5A3FULN0Pb6NSOIy/1cfDS\n"
    "lm4HqCM/hfGdTAgJs2OMEsUq+lXt2lrethoFiSr5WkxqKXTm1pg/tvV+WefVYc3B\n"
    "TJuceUnldZkKLUGPi5DN7sz4J02wc8uI4eS0hbVT/dbgO4yTY9EYm2Hhq9p6Hwu9\n"
    "dIs3UFhP6DR3QiSaZQJBAOu/Nhd1m6lRkPkRBpaCNQVPX4ZK1qFTIxirdZcWtE4A\n"
    "a+KKOKpdQ5TZ+q/RTu04R+eKpz4LE1YJZzjDqgydbqMCQQDQQs8sZmCK+3kMe1Nm\n"
    "o/p1HGfeENw6Iwhz3z3fGos9P/eBMRKqPqoVlJEMnnd2AIcwoN1ke/9Hs2VewD/g\n"
    "3dvLAkBFNoFCB/RolJr0lOwTOi0o3vHTspsrCAaQ0p4WesL696K1AxG56uHRjOHN\n"
    "xqzedpydvRZ237eQlfgpMUD2rS3zAkEAzvr3SBtfrAGOJteS5hnm2+mlWVDMb4NN\n"
    "7UtcBJYu+GrQo7eP419wTw5esnn0JHUV50CZiDqsVih3gRn04pnczQJALTmHPJMH\n"
    "6Fnfgi0/IM9ZfOlN9j8vvM6nBG9tlmQ5hcAmq5nUr2pzQ2zCs72igWygkTfDPgQx\n"
    "5qYkGU4Sj2/SVw==\n"
    "-----END PRIVATE KEY-----\n";

const char kDomain[] = "dom1";
// The domain server whose certificate this daemon holds (the peer of domain requests).
const char kPeerDomain[] = "dom2";
const char kAgentId[] = "agent-1";

inline EVP_PKEY* key() {
    static EVP_PKEY* k = [] {
        BIO* b = BIO_new_mem_buf(kKeyPem, -1);
        EVP_PKEY* p = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        return p;
    }();
    return k;
}

// "/O=DrelSoftware/OU=<ou>/CN=<cn>", self-signed by the fixed key, with fixed serial and dates so
// that its PEM text is the same in every process; agentId adds the agent-id extension.
inline X509* makeCert(const char* ou, const char* cn, const char* agentId, long serial) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    ASN1_TIME_set(X509_getm_notBefore(cert), 1700000000);
    ASN1_TIME_set(X509_getm_notAfter(cert), 4000000000L);
    X509_NAME* n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "O", MBSTRING_ASC, (const unsigned char*)"DrelSoftware", -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "OU", MBSTRING_ASC, (const unsigned char*)ou, -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, (const unsigned char*)cn, -1, -1, 0);
    X509_set_subject_name(cert, n);
    X509_set_issuer_name(cert, n);
    X509_NAME_free(n);
    if (agentId) {
        ASN1_OBJECT* obj = OBJ_txt2obj("1.1.1.3", 1);
        ASN1_UTF8STRING* s = ASN1_UTF8STRING_new();
        ASN1_STRING_set(s, agentId, (int)strlen(agentId));
        unsigned char* der = nullptr;
        int len = i2d_ASN1_UTF8STRING(s, &der);
        ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(os, der, len);
        X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, os);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
        ASN1_OCTET_STRING_free(os);
        OPENSSL_free(der);
        ASN1_UTF8STRING_free(s);
        ASN1_OBJECT_free(obj);
    }
    X509_set_pubkey(cert, key());
    X509_sign(cert, key(), EVP_sha256());
    return cert;
}

// This daemon's server certificate, the agent certificate its peers present, and the certificate of
// the domain server it has joined (and a newer one of that domain, for upgrades).
inline X509* serverCert() {
    static X509* c = makeCert("ServerCert", kDomain, nullptr, 1);
    return c;
}
inline X509* agentCert() {
    static X509* c = makeCert("AgentCert", "host-1", kAgentId, 2);
    return c;
}
inline X509* peerServerCert() {
    static X509* c = makeCert("ServerCert", kPeerDomain, nullptr, 3);
    return c;
}
inline X509* newerPeerServerCert() {
    static X509* c = makeCert("ServerCert", kPeerDomain, nullptr, 4);
    return c;
}

inline std::string publicKeyPem() {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, key());
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, (size_t)n);
    BIO_free(b);
    return s;
}

inline void writeFile(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// The held certificate of the peer domain, as the daemon stores it; requests may replace it.
inline void resetPeerDomainCert(Qibrane* q) {
    writeFile(std::string(q->_installDir) + "/security/servers/" + kPeerDomain + ".pem",
              Qibrane::pemOf(peerServerCert()));
}

// Hands each record of data to f as a message, until f returns false: a type byte, a 16-bit
// little-endian payload length and the payload, cut short where the input ends.
template <class F>
void forEachRecord(const uint8_t* data, size_t size, F f) {
    size_t at = 0;
    while (at + 3 <= size) {
        int type = data[at];
        size_t len = data[at + 1] | (size_t)data[at + 2] << 8;
        at += 3;
        if (len > size - at) len = size - at;
        Message m((const char*)data + at, len);
        m.type = type;
        at += len;
        if (!f(&m)) return;
    }
}

// The payload of a message built for sending (the bytes after its 9-byte header).
inline std::string payloadOf(Message* m) {
    std::string framed;
    for (MesgBuffer* b = m->frameForSend(); b; b = b->next) framed.append((const char*)b->data, b->used);
    return framed.size() > 9 ? framed.substr(9) : std::string();
}

// The daemon object, once: quiet log, every translator, a primary server of kDomain in a fresh
// install tree that holds kPeerDomain's certificate, the coms thread running.
inline Qibrane* daemon() {
    static Qibrane* q = [] {
        // QIB_FUZZ_LOG names a file for the daemon's log lines, to see how far a seed gets.
        const char* logTo = getenv("QIB_FUZZ_LOG");
        setLog(logTo && *logTo ? logTo : "/dev/null");
        Directory::init();
        registerControlPointXlators();
        startComsThread();
        Qibrane* d = Qibrane::instance();
        // In memory where there is room: the stores sync every file they write.
        char shm[] = "/dev/shm/qibdfuzz.XXXXXX";
        char tmp[] = "/tmp/qibdfuzz.XXXXXX";
        const char* made = mkdtemp(shm);
        std::string root = made ? made : mkdtemp(tmp);
        mkdir((root + "/security").c_str(), 0700);
        mkdir((root + "/security/servers").c_str(), 0700);
        snprintf(d->_installDir, sizeof d->_installDir, "%s", root.c_str());
        d->_installFound = true;
        d->_serves = strdup(kDomain);
        d->_servesFlag = true;
        d->_serverKey = key();
        EVP_PKEY_up_ref(key());
        d->_serverCert = serverCert();
        X509_up_ref(serverCert());
        d->_agentKey = key();
        EVP_PKEY_up_ref(key());
        d->_agentCert = agentCert();
        X509_up_ref(agentCert());
        snprintf(d->_agentId, sizeof d->_agentId, "%s", kAgentId);
        snprintf(d->_hostname, sizeof d->_hostname, "host-1");
        resetPeerDomainCert(d);
        d->loadServerCerts();
        return d;
    }();
    return q;
}

// A client connection that is never connected: what the daemon sends on it is dropped.
inline Connection* idleConnection(X509* peerCert, int type) {
    Connection* c = Connection::create("127.0.0.1", "9", nullptr, nullptr, type);
    if (c && peerCert) {
        X509_up_ref(peerCert);
        c->_peerCert = peerCert;
    }
    return c;
}

// Takes every message and every end of a link, keeping nothing.
class SinkListener : public ConnectionListener {
public:
    int onReceive(Connection*, Message*) override { return 0; }
    void onNoConnect(Connection*, int) override {}
    void onLost(Connection*) override {}
    void onClosed(Connection*) override {}
    void onConnectComplete(Connection*) override {}
};

// Keeps the first link accepted, whatever its type, with a sink for a listener.
class KeepFirstListener : public ConnectorListener {
public:
    bool onNewConnection(Connection* c, int) override {
        Connection* none = nullptr;
        if (!kept.compare_exchange_strong(none, c)) return false;
        c->_listener = &sink;
        return true;
    }
    std::atomic<Connection*> kept{nullptr};
    SinkListener sink;
};

// The server side of a link of type that a client on this process opened over loopback to a port of
// this daemon's own: up, as a request's link is when a worker serves it, with the peer's address,
// unproven, and kept for the whole run (its login time is a day). What is sent on it reaches the
// client, which drops it. Ends the process when no link comes up: a target whose requests stop at
// the link check reaches nothing else.
inline Connection* upServerSide(int type) {
    daemon();
    static KeepFirstListener* keeper = new KeepFirstListener();
    static SinkListener* clientSink = new SinkListener();
    std::string port = std::to_string(testports::reserve());
    // The fixed key is too small for TLS: the link itself wears the process's anonymous identity.
    X509* linkCert = nullptr;
    EVP_PKEY* linkKey = nullptr;
    if (!comsAnonymousIdentity(&linkCert, &linkKey)) abort();
    Connector* k = Connector::create(keeper, linkCert, linkKey, 0);
    if (!k) abort();
    k->setLoginTimeout(24 * 3600 * 1000);
    if (k->bind(port.c_str()) != 0) {
        fprintf(stderr, "fuzz: cannot listen on port %s\n", port.c_str());
        abort();
    }
    Connection* client = Connection::create("127.0.0.1", port.c_str(), nullptr, nullptr, type);
    if (!client) abort();
    client->_listener = clientSink;
    client->connect();
    for (int i = 0; i < 3000; i++) {
        Connection* c = keeper->kept.load();
        if (c && c->isConnected() && client->isConnected()) return c;
        usleep(10000);
    }
    fprintf(stderr, "fuzz: the loopback link of type %d did not come up\n", type);
    abort();
}

// The standby's manager, once, its replica a private directory of the install tree. Its first
// connection attempt finds no primary configured and stops for good; it is let run at once, so
// that nothing but the caller touches the manager afterwards.
inline StandbyHaMgr* standby() {
    static StandbyHaMgr* s = [] {
        Qibrane* q = daemon();
        _qibTimeFactor = 0.001;
        StandbyHaMgr* m = new StandbyHaMgr();
        usleep(300 * 1000);
        _qibTimeFactor = 1;
        snprintf(m->replicaDir, sizeof m->replicaDir, "%s/replica", q->installDir());
        m->openReplica();
        return m;
    }();
    return s;
}

}  // namespace fuzzd

#endif
