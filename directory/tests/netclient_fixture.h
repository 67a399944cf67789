// The network provider's tests against qib-net-peer, the scripted daemon side in a process of its
// own, driven line by line through two pipes. Every wait is bounded.
#ifndef QIB_DIRECTORY_TESTS_NETCLIENT_FIXTURE_H
#define QIB_DIRECTORY_TESTS_NETCLIENT_FIXTURE_H

#include <gtest/gtest.h>
#include <limits.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "directory/asset.h"
#include "directory/attributes.h"
#include "directory/dir.h"
#include "directory/dirobject.h"
#include "directory/dirprotocol.h"
#include "directory/exec.h"
#include "directory/netclientspi.h"
#include "directory/principal.h"
#include "directory/tests/peer_process.h"
#include "runtime/tests/coms_support.h"

// The PEM text of k's public key, as a key on file holds it.
inline std::string pemOf(EVP_PKEY* k) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, k);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, (size_t)n);
    BIO_free(b);
    return s;
}

// The return code of a read of root's attributes through s. A round trip on s's link: what its
// server sent before the answer was handled by then.
inline int readAttributes(NetClientSPI* s) {
    Principal p;
    DirectoryObject root("root-key", nullptr);
    Attributes* a = nullptr;
    int rc = s->getAttributes(&p, &root, a);
    delete a;
    return rc;
}

// The server's provider of an agent that calls home ("asset-<tag>", agent "agent-<tag>"), whose key
// on file is pem; made by the caller as NetClientSPI(d, nullptr, "dom", &a, "Aasset-<tag>", nullptr).
inline void callHomeAsset(Asset& a, const std::string& tag, const std::string& pem) {
    a.id = strdup(("asset-" + tag).c_str());
    a.name = strdup("agent host");
    a.agentId = strdup(("agent-" + tag).c_str());
    a.host = strdup("127.0.0.1");
    a.masq = true;
    a.publicKey = strdup(pem.c_str());
}

// A client directory whose root provider reaches the peer; the fixed timers run 20 times faster.
class NetClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        _execTimeFactor = 0.05;
        Directory::init();
        DirProtocol::registerXlators();
        ASSERT_TRUE(peer.start());
        std::string l = peer.cmd("listen");
        ASSERT_EQ(l.rfind("PORT ", 0), 0u) << l;
        port = l.substr(5);
        ASSERT_EQ(peer.cmd("attrs ftPort=14999"), "OK");
    }
    void TearDown() override {
        if (spi) spi->closeDirectory();
        peer.stop();
    }

    Directory* makeDirectory(const std::string& p) {
        X509_up_ref(clientIdentity().cert);
        EVP_PKEY_up_ref(clientIdentity().key);
        int err = 0;
        return Directory::startClientDirectoryService("dom", "127.0.0.1", p.c_str(), clientIdentity().cert,
                                                      clientIdentity().key, &err);
    }
    NetClientSPI* connectProvider() {
        d = makeDirectory(port);
        spi = static_cast<NetClientSPI*>(d->rootSPI);
        if (spi && !waitFor([&] { return spi->isConnected(); }, 20000)) return nullptr;
        return spi;
    }

    // A directory without a domain, so with a provider of its own, whose link reaches other (started
    // here); the caller disposes of it.
    void connectOther(PeerProcess& other, Directory** dir, NetClientSPI** otherSpi) {
        ASSERT_TRUE(other.start());
        std::string l = other.cmd("listen");
        ASSERT_EQ(l.rfind("PORT ", 0), 0u) << l;
        ASSERT_EQ(other.cmd("attrs ftPort=14998"), "OK");
        X509_up_ref(clientIdentity().cert);
        EVP_PKEY_up_ref(clientIdentity().key);
        int err = 0;
        *dir = Directory::startClientDirectoryService(nullptr, "127.0.0.1", l.substr(5).c_str(),
                                                      clientIdentity().cert, clientIdentity().key, &err);
        *otherSpi = *dir ? static_cast<NetClientSPI*>((*dir)->rootSPI) : nullptr;
        ASSERT_NE(*otherSpi, nullptr);
        NetClientSPI* s = *otherSpi;
        ASSERT_TRUE(waitFor([&] { return s->isConnected(); }, 20000));
    }

    PeerProcess peer;
    std::string port;
    Directory* d = nullptr;
    NetClientSPI* spi = nullptr;
};

#endif
