// Alert listeners and asset monitors on a name served by a local provider.
#include "directory/alertlisteners.h"
#include "directory/hooks.h"
#include "directory/tests/dirclient_fixture.h"
#include "directory/tests/quiet_managed.h"

namespace {

// Never called: local providers and the hook only keep the pointer.
struct Silent : public AlertListener, public QuietManagedListener {
    void alertUpdated(Alert*) override {}
    void alertDestroyed(const char*) override {}
    void onAlertListenerConnected() override {}
    void onAlertListenerDisconnected() override {}
    void onStartSync() override {}
    void onEndSync() override {}
};

AlertListener* localAlertListener = nullptr;
int localAlertCalls = 0;
void recordLocal(AlertListener* l) {
    localAlertListener = l;
    localAlertCalls++;
}

}  // namespace

TEST_F(DirClientTest, LocalProvidersGiveAlertListenersToTheLocalAlertManager) {
    addLocal("Hlocal-feed");
    Directory* d = client("dom");
    DirName* n = nameOf("//host:id=local-feed");
    Silent silent;
    AlertListener* l = &silent;
    // Without the daemon's hook nothing is registered and nothing fails.
    addLocalAlertListener = nullptr;
    int err = -1;
    d->addAlertListener(n, l, &err);
    EXPECT_EQ(err, 0);
    addLocalAlertListener = recordLocal;
    localAlertListener = nullptr;
    localAlertCalls = 0;
    err = -1;
    d->addAlertListener(n, l, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(localAlertListener, l);
    EXPECT_EQ(localAlertCalls, 1);
    // Asset monitors exist for network providers only.
    err = -1;
    d->startAssetMonitor(n, &silent, &err);
    EXPECT_EQ(err, 0);
    d->stopAssetMonitor(n, &err);
    EXPECT_EQ(err, 0);
    // An unresolvable name reaches no hook.
    DirName* bad = nameOf("//user:name=x");
    d->addAlertListener(bad, l, &err);
    EXPECT_EQ(err, 6);
    EXPECT_EQ(localAlertCalls, 1);
    addLocalAlertListener = nullptr;
    delete bad;
    delete n;
}
