// Names nothing of the network provider, the principal, asset, properties or script-hook code: the
// linker pulls only what this file reaches, so every registration must come from Directory::init.
#include <gtest/gtest.h>

#include "directory/dir.h"
#include "directory/dirprotocol.h"
#include "directory/spi.h"
#include "directory/tests/peer_process.h"
#include "runtime/hooks.h"

TEST(StaticLink, DirectoryInitMakesEveryRegistration) {
    Directory::init();
    struct Hook {
        const char* name;
        bool set;
    } hooks[] = {
        {"principal translator", qib_hook_principal_xlator != nullptr},
        {"asset translator", qib_hook_register_asset_xlator != nullptr},
        {"properties attributes", qib_hook_properties_attributes != nullptr},
        {"prototype value", qib_hook_prototype_value != nullptr},
        {"class name", qib_hook_class_name != nullptr},
        {"delete any", qib_hook_delete_any != nullptr},
        {"stop dir thread", qib_hook_stop_dir_thread != nullptr},
    };
    for (const Hook& h : hooks) EXPECT_TRUE(h.set) << h.name;
}

TEST(StaticLink, HostNameReachesThePeerThroughANetworkProvider) {
    PeerProcess peer;
    ASSERT_TRUE(peer.start());
    std::string l = peer.cmd("listen");
    ASSERT_EQ(l.rfind("PORT ", 0), 0u) << l;
    std::string port = l.substr(5);
    ASSERT_EQ(peer.cmd("attrs ftPort=14999"), "OK");

    TestIdentity id("client");
    X509_up_ref(id.cert);
    EVP_PKEY_up_ref(id.key);
    int err = 0;
    Directory* d = Directory::startClientDirectoryService("dom", "127.0.0.1", port.c_str(), id.cert, id.key, &err);
    ASSERT_NE(d, nullptr) << err;
    // Without a registered factory the client has no root provider and every name fails with 9.
    ASSERT_NE(d->rootSPI, nullptr);
    EXPECT_TRUE(d->rootSPI->isNetworkSPI());
    EXPECT_TRUE(peer.wait(M_DOMAIN_ATTRIBUTES, 1, 20000));
    Directory::dispose(d);
}
