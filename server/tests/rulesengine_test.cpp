/*
 * Runs rule sets through a domain context and a rule manager and checks which monitors result,
 * which rules each monitor's stack holds and how often each rule is counted as used. A test pushes
 * sets into the context, names the existing objects in `present` and calls collect(), which
 * gathers the objects and then updates the monitors; stacksOf turns the result into comparable
 * text. Pushed rules show in the stacks only after the next collect(). The last tests use the
 * use-count table, a bare stack and a manager without a context on their own.
 */
#include "server/rulesengine.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "directory/alerts.h"
#include "directory/attributes.h"
#include "directory/rules.h"
#include "server/domctxt.h"
#include "zem/any.h"

namespace {

// A parameter value with an explicit MtsType (1 exact name, 3 pattern, 1000 every object, 1001
// transparent).
Any* typed(const char* text, int mts) {
    Any* a = new Any(text);
    a->setMtsType(mts);
    return a;
}

struct Param {
    const char* name;
    Any* value;
};

// Builds a heap rule with its own copies of the three strings. A rule normally goes into a set; a
// test that keeps it out of one deletes it itself.
Rule* makeRule(const char* cls, const char* id, const char* name, std::vector<Param> params) {
    Rule* r = new Rule();
    r->id = strdup(id);
    r->name = strdup(name);
    r->ruleClass = strdup(cls);
    r->parameters = new Attributes();
    for (auto& p : params) r->parameters->addAttribute(p.name, p.value, 0);
    return r;
}

RuleSet* makeSet(const char* groupId, int level, std::vector<Rule*> rules) {
    RuleSet* s = new RuleSet();
    // The group class is the same for all sets, so groupId alone decides whether a push replaces a
    // stored set or adds another.
    s->groupCls = strdup("grp");
    s->groupId = strdup(groupId);
    s->level = level;
    for (Rule* r : rules) s->addRule(r);
    return s;
}

class TestObject : public ManagedObject {
public:
    explicit TestObject(const std::string& n) : name(n) {}
    const char* getName() const override { return name.c_str(); }
    std::string name;
};

class TestMonitor : public Monitor {
public:
    TestMonitor(RuleManager* rm, ManagedObject* o, RuleStack* s) : Monitor(rm, o, s) {}
    void updateStates() override { updates++; }
    int updates = 0;
};

// Last use count reported for each rule id. It lives in the manager, not in the instance monitors,
// so it can still be read after those are gone.
struct Uses {
    std::map<std::string, int> last;
};

class TestInstance : public InstanceMonitor {
public:
    TestInstance(DomainContext* c, Rule* r, Uses* u) : InstanceMonitor(c, r), uses(u) {}
    // Overwrites instead of adding: n is the current total, so a rule that loses its last monitor
    // ends at 0.
    void update(int n) override { uses->last[ruleId] = n; }
    Uses* uses;
};

class TestRuleManager : public RuleManager {
public:
    TestRuleManager(DomainContext* c, ManagedObjectManager* m, Uses* u) : RuleManager(c, m), uses(u) {}
    Monitor* createMonitor(DomainContext*, ManagedObject* o, RuleStack* s) override {
        return new TestMonitor(this, o, s);
    }
    InstanceMonitor* createInstanceMonitor(DomainContext* c, Rule* r) override {
        return new TestInstance(c, r, uses);
    }
    Uses* uses;
};

// Objects are the names in `present`; a collection reports them.
class TestManager : public ManagedObjectManager {
public:
    TestManager() : ManagedObjectManager("Disk") {}
    RuleManager* createRuleManager(DomainContext* c, ManagedObjectManager* m) override {
        return new TestRuleManager(c, m, &uses);
    }
    // Stands in for a real scan: a listed object that is already known is marked as seen, an
    // unknown one is added. An object missing from `present` stays unmarked, which is how a test
    // makes it disappear.
    void collectData(StatEntry*) override {
        collections++;
        for (auto& n : present) {
            bool found = false;
            for (ManagedObject* o = _objects; o; o = o->next)
                if (n == o->getName()) {
                    o->seen = true;
                    o->significantChange = false;
                    found = true;
                }
            if (!found) addObject(new TestObject(n));
        }
    }
    // One collection and the updates after it.
    void collect() {
        // The request has to come first; handleEvent with nothing requested collects nothing, as
        // the last test checks.
        collectDataLater();
        handleEvent(nullptr);
    }
    std::vector<std::string> present;
    Uses uses;
    int collections = 0;
};

// The monitors of one object in a rule manager, each as the ids of its stack joined by " ".
std::vector<std::string> stacksOf(RuleManager* rm, const char* object) {
    std::vector<std::string> out;
    for (Monitor* m = rm->firstMonitor(); m; m = m->next) {
        // After an object is removed its monitors may stay in the list with a null object until
        // the next update.
        if (!m->object || strcmp(m->object->getName(), object) != 0) continue;
        std::string s;
        // The separator goes before each id but the first, so r10 followed by r5 gives "r10 r5".
        for (int i = 0; i < m->stack->size(); i++) s += (i ? " " : "") + std::string(m->stack->getRuleId(i));
        out.push_back(s);
    }
    // Sorted so that expectations do not depend on the order of the monitor list.
    std::sort(out.begin(), out.end());
    return out;
}

class RulesEngine : public ::testing::Test {
protected:
    void SetUp() override {
        static int n = 0;
        // A new name for each test, since contexts are looked up by name and an old one would
        // bring its rules along.
        domain = "rules-dom-" + std::to_string(++n);
        ctx = DomainContext::findOrCreate(domain.c_str(), "asset1");
        ASSERT_NE(ctx, nullptr);
        // Creates the rule manager for this context, so it must come before findRuleManager.
        mom.notifyNewDomainContext(ctx);
        rm = mom.findRuleManager(ctx);
        ASSERT_NE(rm, nullptr);
    }
    void TearDown() override {
        // The manager is told while the context still exists; only then is the context removed.
        mom.notifyRemovedDomainContext(ctx);
        DomainContext::remove(domain.c_str(), "asset1");
    }
    // Pushes a set and announces it as the context does.
    void push(RuleSet* s) {
        // Stores first and announces second, so the announcement finds the new rules in place. The
        // context takes over the set: tests do not delete it, and a set of the same group replaces
        // it.
        ctx->updateRuleSet(s);
        mom.notifyRulesChanged(ctx);
    }
    std::string domain;
    DomainContext* ctx = nullptr;
    TestManager mom;
    RuleManager* rm = nullptr;
};

TEST_F(RulesEngine, HigherLevelSetWinsInDefaultStack) {
    // Pushed low level first: the context orders by level, not arrival.
    push(makeSet("low", 5,
                 {makeRule("Disk", "r5", "five", {{"instance", typed("*", 1000)}, {"limit", new Any(5)}})}));
    push(makeSet("high", 10,
                 {makeRule("Disk", "r10", "ten", {{"instance", typed("*", 1000)}, {"limit", new Any(10)}})}));
    mom.present = {"disk0"};
    mom.collect();
    ASSERT_EQ(stacksOf(rm, "disk0"), std::vector<std::string>{"r10 r5"});
    RuleStack* s = rm->firstMonitor()->stack;
    int limit = 0;
    // Both rules have a limit; r10 comes first in the stack, so its 10 hides the 5 of r5.
    EXPECT_TRUE(s->getInt32Param("limit", limit));
    EXPECT_EQ(limit, 10);

    // Replacing the level-10 set (same group) drops its rule at the next update.
    push(makeSet("high", 10, {makeRule("Disk", "r11", "eleven", {{"instance", typed("*", 1000)}})}));
    mom.collect();
    EXPECT_EQ(stacksOf(rm, "disk0"), std::vector<std::string>{"r11 r5"});
    // Fetched again because the rule change rebuilt the monitors, and the old stack went with
    // them.
    s = rm->firstMonitor()->stack;
    // r11 has no limit, so the search goes on to r5 and finds 5.
    EXPECT_TRUE(s->getInt32Param("limit", limit));
    EXPECT_EQ(limit, 5);

    // A new group of the same level goes after the stored one.
    push(makeSet("other", 10, {makeRule("Disk", "r12", "twelve", {{"instance", typed("*", 1000)}})}));
    mom.collect();
    // Level 10 comes before level 5, and within level 10 the stored r11 comes before the newer
    // r12.
    EXPECT_EQ(stacksOf(rm, "disk0"), std::vector<std::string>{"r11 r12 r5"});
}

TEST_F(RulesEngine, TransparentValueLeavesEveryDefault) {
    Any* noSetting = new Any("x");
    noSetting->setMtsType(MTS_RULE_TRANSPARENT);
    push(makeSet("top", 10,
                 {makeRule("Disk", "t", "top", {{"instance", typed("*", 1000)}, {"p", noSetting}})}));
    push(makeSet("low", 1,
                 {makeRule("Disk", "l", "low",
                           {{"instance", typed("*", 1000)}, {"p", new Any(7)}, {"q", new Any("text")}})}));
    mom.present = {"disk0"};
    mom.collect();
    ASSERT_NE(rm->firstMonitor(), nullptr);
    RuleStack* s = rm->firstMonitor()->stack;

    double d = 1.5;
    char* text = (char*)"keep";
    bool b = true;
    int i = 3, e = 4;
    long long l = 9;
    // Each getter reports success but leaves its variable alone. The transparent value also ends
    // the search: the 7 in the lower rule never shows.
    EXPECT_TRUE(s->getDoubleParam("p", d));
    EXPECT_TRUE(s->getStringParam("p", text));
    EXPECT_TRUE(s->getBoolParam("p", b));
    EXPECT_TRUE(s->getInt32Param("p", i));
    EXPECT_TRUE(s->getInt64Param("p", l));
    EXPECT_TRUE(s->getEnumParam("p", e));
    EXPECT_EQ(d, 1.5);
    EXPECT_STREQ(text, "keep");
    EXPECT_TRUE(b);
    EXPECT_EQ(i, 3);
    EXPECT_EQ(l, 9);
    EXPECT_EQ(e, 4);
    bool passed = false;
    // get() returns the transparent value itself and sets the flag, which lets a caller tell it
    // from an ordinary setting.
    ASSERT_NE(s->get("p", &passed), nullptr);
    EXPECT_TRUE(passed);

    // No rule has it: false. Another type: false. A string is the rule's own text.
    EXPECT_FALSE(s->getInt32Param("absent", i));
    EXPECT_FALSE(s->getInt32Param("q", i));
    EXPECT_TRUE(s->getStringParam("q", text));
    EXPECT_STREQ(text, "text");
}

TEST_F(RulesEngine, ExactNameRuleFollowsCaseSetting) {
    // The rule says "Disk1" and the object is "disk1"; they differ only in case, and a new manager
    // compares case.
    push(makeSet("s", 1, {makeRule("Disk", "exact", "exact", {{"instance", typed("Disk1", 1)}})}));
    mom.present = {"disk1"};
    mom.collect();
    EXPECT_TRUE(stacksOf(rm, "disk1").empty());

    rm->setCaseSensitiveNames(false);
    // No rules were pushed in between, so the changed setting alone must make this update match
    // the names anew.
    mom.collect();
    EXPECT_EQ(stacksOf(rm, "disk1"), std::vector<std::string>{"exact"});
}

TEST_F(RulesEngine, InstanceRulesGetOwnMonitors) {
    push(makeSet("s", 1,
                 {makeRule("Disk", "a", "by name", {{"instance", typed("disk0", 1)}}),
                  makeRule("Disk", "b", "by pattern", {{"instance", typed("disk[0-9]", 3)}}),
                  makeRule("Disk", "all", "every", {{"instance", typed("*", 1000)}}),
                  makeRule("Disk", "none", "no object", {{"instance", typed("x", 1001)}})}));
    mom.present = {"disk0", "other"};
    mom.collect();
    // disk0: one monitor per instance rule, each carrying the later matching rules.
    EXPECT_EQ(stacksOf(rm, "disk0"), (std::vector<std::string>{"a b all", "b all"}));
    // other: matched by no instance rule, so one default monitor.
    EXPECT_EQ(stacksOf(rm, "other"), std::vector<std::string>{"all"});
    // disk0's monitors each belong to an instance rule, while the default monitor of "other" has
    // none.
    for (Monitor* m = rm->firstMonitor(); m; m = m->next)
        EXPECT_EQ(m->instance == nullptr, strcmp(m->object->getName(), "other") == 0);
    // Counted per stack: "a b all" and "b all" on disk0 and "all" on "other" make three for "all",
    // two for "b" and one for "a".
    EXPECT_EQ(rm->getRuleUseCount("all"), 3);
    EXPECT_EQ(mom.uses.last["a"], 1);
    EXPECT_EQ(mom.uses.last["b"], 2);
    // A transparent instance value matches no object, so the rule is in no stack.
    EXPECT_EQ(mom.uses.last["none"], 0);

    // A removed object leaves its monitors without object; the next update drops them.
    mom.present = {"other"};
    mom.collect();
    EXPECT_TRUE(stacksOf(rm, "disk0").empty());
    EXPECT_EQ(mom.uses.last["a"], 0);
    // Only the default monitor of "other" still uses it.
    EXPECT_EQ(rm->getRuleUseCount("all"), 1);
}

TEST_F(RulesEngine, RuleChangeRebuildsAndUseCountsDrop) {
    push(makeSet("s", 1, {makeRule("Disk", "a", "a", {{"instance", typed("disk0", 1)}})}));
    mom.present = {"disk0"};
    mom.collect();
    Monitor* before = rm->firstMonitor();
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(rm->getRuleUseCount("a"), 1);

    // Same rules again: every monitor is still rebuilt.
    push(makeSet("s", 1, {makeRule("Disk", "a", "a", {{"instance", typed("disk0", 1)}})}));
    mom.collect();
    EXPECT_EQ(stacksOf(rm, "disk0"), std::vector<std::string>{"a"});
    // Still 1 and not 2: the discarded stack gave its use back before or while the new one was
    // counted.
    EXPECT_EQ(rm->getRuleUseCount("a"), 1);

    ctx->removeRuleSet("grp", "s");
    mom.notifyRulesChanged(ctx);
    mom.collect();
    EXPECT_EQ(rm->firstMonitor(), nullptr);
    // With the last rule gone, the instance monitors must go as well as the object monitors.
    EXPECT_EQ(rm->firstInstanceMonitor(), nullptr);
    EXPECT_EQ(rm->getRuleUseCount("a"), 0);
    // The table itself is empty, not just filled with zeros.
    EXPECT_EQ(rm->useCounts, nullptr);
}

TEST_F(RulesEngine, UnannouncedRuleChangeIsNotUsed) {
    push(makeSet("s", 1, {makeRule("Disk", "a", "a", {{"instance", typed("*", 1000)}})}));
    mom.present = {"disk0"};
    mom.collect();
    // The set is replaced but the change is not announced yet: the stacks hold freed rules.
    ctx->updateRuleSet(makeSet("s", 1, {makeRule("Disk", "b", "b", {{"instance", typed("*", 1000)}})}));
    // Cleared so that the flag cannot tell the update about the change; it has to find out by
    // itself that its stacks are out of date.
    rm->rulesChanged = false;
    mom.collect();
    EXPECT_EQ(stacksOf(rm, "disk0"), std::vector<std::string>{"b"});
}

TEST(RuleUseCounts, TableDropsEntriesAtZero) {
    // Each step is a rule id and the amount to add. For example r +2, s +1, r -2 must leave s at 1
    // and take r out of the table, so that asking for r gives 0.
    struct {
        std::vector<std::pair<const char*, int>> steps;
        const char* id;
        int expected;
    } cases[] = {
        {{{"r", 1}, {"r", 1}}, "r", 2},
        {{{"r", 1}, {"r", -1}}, "r", 0},
        {{{"r", 2}, {"s", 1}, {"r", -2}}, "s", 1},
        {{{"r", 2}, {"s", 1}, {"r", -2}}, "r", 0},
        {{}, "never", 0},
    };
    for (auto& c : cases) {
        // Counting needs neither context nor objects, so both are null and the factories create
        // nothing. Declared inside the loop, so each case starts with an empty table.
        class Bare : public RuleManager {
        public:
            Bare() : RuleManager(nullptr, nullptr) {}
            Monitor* createMonitor(DomainContext*, ManagedObject*, RuleStack*) override { return nullptr; }
            InstanceMonitor* createInstanceMonitor(DomainContext*, Rule*) override { return nullptr; }
        } rm;
        for (auto& s : c.steps) rm.incrementRuleUseCount(s.first, s.second);
        EXPECT_EQ(rm.getRuleUseCount(c.id), c.expected) << c.id;
        int entries = 0;
        // Walks the list directly, because getRuleUseCount returns 0 both for a missing entry and
        // for one left behind at zero.
        for (RuleManager::UseCount* u = rm.useCounts; u; u = u->next) {
            EXPECT_NE(u->count, 0);
            entries++;
        }
        // No case uses more than two ids, so a third entry would mean a duplicate.
        EXPECT_LE(entries, 2);
    }
}

TEST(RuleStackAttach, WritesIdThenName) {
    Rule* a = makeRule("Disk", "id1", "first", {});
    Rule* b = makeRule("Disk", "id2", "second", {});
    RuleStack s(nullptr);
    s.addRule(a);
    s.addRule(b);
    Alert alert(nullptr, nullptr, false);
    s.attach(&alert);
    ASSERT_NE(alert.attributes, nullptr);
    // Id and name are joined by a comma and rules by a slash, in the order they were added.
    EXPECT_STREQ(alert.attributes->getStringAttribute("rule-set"), "id1,first/id2,second");
    delete a;
    delete b;
}

TEST(ManagedObjects, CollectionWithoutContextStillCollects) {
    // No domain context is announced, so there is no rule manager to update, yet the object list
    // must be filled.
    TestManager mom;
    mom.present = {"x"};
    mom.collect();
    EXPECT_EQ(mom.collections, 1);
    ManagedObjectIterator* it = mom.createIterator();
    ManagedObject* o = it->next();
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->getName(), "x");
    EXPECT_EQ(it->next(), nullptr);
    mom.releaseIterator(it);
    // Nothing requested, no statistics: the timer re-arms and nothing is collected.
    mom.handleEvent(nullptr);
    EXPECT_EQ(mom.collections, 1);
}

}  // namespace
