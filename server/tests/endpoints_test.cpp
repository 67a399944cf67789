/*
 * Drives an endpoint manager through rule changes in one domain context and checks what it starts,
 * configures and stops. Each test pushes rule sets, then advances the manager with explicit steps,
 * so the state after every collection and update can be checked. Results show up in three places:
 * the calls recorded by the exported entry points, the length of the global endpoint list, and the
 * captured log text.
 */
#include "server/endpoints.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "directory/asset.h"
#include "directory/attributes.h"
#include "directory/rules.h"
#include "runtime/tests/log_capture.h"
#include "server/domctxt.h"
#include "server/qibrane.h"
#include "zem/any.h"

// The test program stands in for an endpoint module: its own exported entry points record calls.
namespace {
std::vector<std::string> calls;
}

// C linkage keeps the symbol name unmangled, so it can be found by its plain name in the program's
// handle. Null strings are replaced before concatenation because building a std::string from null
// is undefined.
extern "C" bool endpointStart(const char* domain, Endpoint* e) {
    calls.push_back(std::string("start ") + (domain ? domain : "(null)") + " " + (e->id ? e->id : ""));
    return true;
}

extern "C" void endpointConfigure(Endpoint* e) {
    const char* port = e->attributes ? e->attributes->getStringAttribute("port") : nullptr;
    calls.push_back(std::string("configure ") + (e->id ? e->id : "") + " " + (port ? port : "(none)"));
}

namespace {

// A null port leaves out "endpointConfig" and withType = false leaves out "type", which gives the
// incomplete rules used by the rejection test.
Rule* endpointRule(const char* id, const char* port, bool withType = true) {
    Rule* r = new Rule();
    r->id = strdup(id);
    // The joined name is a temporary string, so the rule needs its own copy.
    r->name = strdup((std::string("name-") + id).c_str());
    r->ruleClass = strdup("Endpoint");
    r->parameters = new Attributes();
    if (withType) r->parameters->setAttribute("type", 1, 0);
    if (port) {
        Attributes* config = new Attributes();
        config->setAttribute("port", port, 0);
        r->parameters->addAttribute("endpointConfig", new Any(config), 0);
    }
    return r;
}

RuleSet* setOf(const char* group, std::vector<Rule*> rules) {
    RuleSet* s = new RuleSet();
    s->groupCls = strdup("grp");
    s->groupId = strdup(group);
    s->level = 1;
    for (Rule* r : rules) s->addRule(r);
    return s;
}

// Counts list entries under the list's lock. An entry counts before its endpoint has started and
// still counts while it is marked deleted.
int endpointCount() {
    int n = 0;
    _endpointsBlock.enter();
    for (EndpointContext* c = _endpoints; c; c = c->_next) n++;
    _endpointsBlock.exit();
    return n;
}

// Drives the endpoint family by hand: each step is one collection and the update after it.
class Endpoints : public ::testing::Test {
protected:
    void SetUp() override {
        calls.clear();
        // A null path yields a handle to the running program itself; being static, it is opened
        // once and shared by all tests.
        static void* self = dlopen(nullptr, RTLD_NOW);
        Qibrane::instance()->registerEndpointModule("FTP", self);
        mom = new EndpointObjectManager("Endpoint");
        _endpointMom = mom;
        ctx = DomainContext::findOrCreate("ep-domain", "ep-asset");
        ASSERT_NE(ctx, nullptr);
        mom->notifyNewDomainContext(ctx);
    }
    void TearDown() override {
        // ctx is null if a test already removed the context or if SetUp could not create it.
        if (ctx) {
            mom->notifyRemovedDomainContext(ctx);
            DomainContext::remove("ep-domain", "ep-asset");
        }
        // This last step collects endpoints left by the removed context while the manager still
        // exists, so the list is empty for the next test.
        step();
        _endpointMom = nullptr;
        delete mom;
        EXPECT_EQ(endpointCount(), 0);
    }
    void push(RuleSet* s) {
        // The context must hold the new rules before the manager is told to look at them.
        ctx->updateRuleSet(s);
        mom->notifyRulesChanged(ctx);
    }
    void step() {
        mom->collectDataLater();
        mom->handleEvent(nullptr);
    }
    EndpointObjectManager* mom = nullptr;
    DomainContext* ctx = nullptr;
};

TEST_F(Endpoints, RuleStartsConfiguresReconfiguresAndStops) {
    LogCapture log;
    push(setOf("g", {endpointRule("ep1", "2121")}));
    step();  // the rule's instance monitor makes the context
    EXPECT_EQ(endpointCount(), 1);
    EXPECT_TRUE(calls.empty());
    step();  // the context becomes an object; its monitor starts the endpoint
    EXPECT_EQ(calls, (std::vector<std::string>{"start ep-domain ep1", "configure ep1 2121"}));

    calls.clear();
    // Same group and rule id with a new port: the running endpoint is configured again with 2222,
    // with no second start.
    push(setOf("g", {endpointRule("ep1", "2222")}));
    step();
    EXPECT_EQ(calls, std::vector<std::string>{"configure ep1 2222"});
    step();
    EXPECT_EQ(endpointCount(), 1);

    calls.clear();
    ctx->removeRuleSet("grp", "g");
    mom->notifyRulesChanged(ctx);
    step();  // the update marks the endpoint deleted
    EXPECT_EQ(endpointCount(), 1);
    step();  // the collection after it stops and deletes it
    EXPECT_EQ(endpointCount(), 0);
    EXPECT_TRUE(log.contains("Stopping endpoint name-ep1 [id = ep1]")) << log.text();
    // Only start and configure are recorded, so the stop is visible through the log and the count.
    EXPECT_TRUE(calls.empty());
}

TEST_F(Endpoints, RuleWithoutTypeOrConfigurationMakesNoEndpoint) {
    struct {
        Rule* rule;
        const char* missing;
    } cases[] = {
        {endpointRule("no-config", nullptr), "\"endpointConfig\""},
        {endpointRule("no-type", "21", false), "\"type\""},
    };
    for (auto& c : cases) {
        LogCapture log;
        // Copied before the rule is handed over, so later checks need not read through its
        // pointer.
        std::string id = c.rule->id;
        push(setOf("g", {c.rule}));
        step();
        step();
        EXPECT_EQ(endpointCount(), 0) << id;
        EXPECT_TRUE(log.contains("Endpoint rule " + id + " (name-" + id + ") has no " + c.missing))
            << log.text();
        EXPECT_TRUE(calls.empty()) << id;
    }
}

TEST_F(Endpoints, RemovedDomainContextStopsItsEndpoints) {
    push(setOf("g", {endpointRule("ep2", "2121")}));
    step();
    step();
    ASSERT_EQ(calls.size(), 2u);
    // The domain context goes before the collection that stops its endpoint.
    LogCapture log;
    mom->notifyRemovedDomainContext(ctx);
    DomainContext::remove("ep-domain", "ep-asset");
    // Keeps TearDown from using the removed context.
    ctx = nullptr;
    step();
    EXPECT_EQ(endpointCount(), 0);
    EXPECT_TRUE(log.contains("Stopping endpoint name-ep2 [id = ep2]")) << log.text();
}

}  // namespace
