// Domain contexts (rule sets, look-ups, event routing) and their alert managers, the latter over a
// real TLS connection pair on loopback.
#include "server/domctxt.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "directory/alertlisteners.h"
#include "directory/alerts.h"
#include "directory/dirname.h"
#include "directory/dirprotocol.h"
#include "directory/principal.h"
#include "directory/qibevent.h"
#include "directory/rules.h"
#include "directory/secobj.h"
#include "runtime/coms.h"
#include "runtime/message.h"
#include "runtime/tests/coms_support.h"
#include "server/alertmgr.h"
#include "server/dirserv.h"
#include "server/lpc.h"
#include "server/qibrane.h"
#include "zem/any.h"

namespace {

// Both strings are heap copies, so a set never points at the caller's text. The tests do not
// delete a set once updateRuleSet has taken it; only the message-building case, which never hands
// its sets to a context, deletes them itself.
RuleSet* ruleSet(const char* groupClass, const char* groupId, int level) {
    RuleSet* s = new RuleSet();
    s->groupCls = strdup(groupClass);
    s->groupId = strdup(groupId);
    s->level = level;
    return s;
}

// The id is what the iterator cases compare, and the class is what RuleIterator::next filters on.
Rule* rule(const char* id, const char* cls) {
    Rule* r = new Rule();
    r->id = strdup(id);
    r->ruleClass = strdup(cls);
    return r;
}

// Follows the next links from the head and joins the group ids with blanks, so a list holding b
// then a gives "b a" and an empty context gives "". It takes no lock itself, so no other thread
// may be changing the context's sets during the call. The group class is not printed.
std::string order(DomainContext* c) {
    std::string out;
    for (RuleSet* s = c->ruleSets; s; s = s->next) out += std::string(out.empty() ? "" : " ") + s->groupId;
    return out;
}

// A fresh domain per case keeps cases apart: contexts live in one process-wide list.
std::string uniqueDomain(const char* base) {
    // The counter is shared by all bases, so two calls with the same base still differ, for
    // example iter-4.test and iter-5.test. It is a plain int, so the function must stay on the
    // test's own thread.
    static int n = 0;
    return std::string(base) + "-" + std::to_string(++n) + ".test";
}

}  // namespace

// Each row pushes its sets in the given order and compares the whole resulting list. In the
// replacement row, a at 5 and b at 7 give "b a"; the second a, now at 9, drops the first one and
// sorts ahead of b, giving "a b". A replaced group does not keep its old place among equals: it
// queues behind its peers like a newcomer.
TEST(DomainContextRules, SetsStayInDescendingLevelAndAGroupIsReplaced) {
    struct Push {
        const char* groupId;
        int level;
    };
    struct Case {
        const char* name;
        std::vector<Push> pushes;
        const char* expected;
    } cases[] = {
        {"higher level goes first", {{"a", 5}, {"b", 10}}, "b a"},
        {"lower level goes last", {{"a", 10}, {"b", 5}}, "a b"},
        {"same level keeps arrival order", {{"a", 5}, {"b", 5}, {"c", 5}}, "a b c"},
        {"same group replaces, then sorts by its new level", {{"a", 5}, {"b", 7}, {"a", 9}}, "a b"},
        {"same group at the same level goes after its peers", {{"a", 5}, {"b", 5}, {"a", 5}}, "b a"},
        {"between levels", {{"a", 10}, {"c", 1}, {"b", 5}}, "a b c"},
    };
    for (const Case& c : cases) {
        // A new domain for each row, because sets pushed by the row before would otherwise still
        // be in the list.
        DomainContext* d = DomainContext::findOrCreate(uniqueDomain("rules").c_str(), "asset");
        for (const Push& p : c.pushes) d->updateRuleSet(ruleSet("grp", p.groupId, p.level));
        EXPECT_EQ(order(d), c.expected) << c.name;
    }
}

// A group is identified by class and id together, so grp/a and other/a are two sets and removing
// one must leave the other. An absent group and null arguments both leave the list unchanged.
TEST(DomainContextRules, RemovingAGroupDeletesOnlyThatGroupAndAnAbsentGroupIsHarmless) {
    DomainContext* d = DomainContext::findOrCreate(uniqueDomain("remove").c_str(), "asset");
    d->updateRuleSet(ruleSet("grp", "a", 5));
    d->updateRuleSet(ruleSet("other", "a", 5));
    d->updateRuleSet(ruleSet("grp", "b", 5));
    d->removeRuleSet("grp", "a");
    EXPECT_EQ(order(d), "a b");
    // The printed order shows only ids and there were two sets called a, so the class is needed to
    // tell which one survived.
    EXPECT_EQ(std::string(d->ruleSets->groupCls), "other");
    d->removeRuleSet("grp", "absent");
    d->removeRuleSet(nullptr, nullptr);
    EXPECT_EQ(order(d), "a b");
    // The underscore form is called here with the context's lock already held, while removeRuleSet
    // above is called without it.
    d->lock();
    d->_removeRuleSet("other", "a");
    d->unlock();
    EXPECT_EQ(order(d), "b");
}

// Three sets at levels 10, 7 and 1 are walked, the middle one without rules, so the iterators have
// to step over an empty set on the way to the next one. next() returns only rules of the wanted
// class, while advance() returns every rule.
TEST(DomainContextRules, IteratorsWalkSetsInOrderAndSubIteratorsContinueAfterTheCurrentRule) {
    DomainContext* d = DomainContext::findOrCreate(uniqueDomain("iter").c_str(), "asset");
    RuleSet* high = ruleSet("g", "high", 10);
    high->addRule(rule("h1", "file"));
    high->addRule(rule("h2", "proc"));
    high->addRule(rule("h3", "file"));
    RuleSet* empty = ruleSet("g", "empty", 7);
    RuleSet* low = ruleSet("g", "low", 1);
    low->addRule(rule("l1", "file"));
    // Pushed lowest level first, so the order seen below can only come from the levels and not
    // from the order of arrival.
    d->updateRuleSet(low);
    d->updateRuleSet(empty);
    d->updateRuleSet(high);

    // The lock is held across all the iterator walks over this context, so its sets cannot be
    // changed by another lock holder in mid-walk.
    d->lock();
    std::unique_ptr<RuleIterator> it(d->createRuleIterator("file"));
    std::vector<std::string> seen;
    // h2 is left out because its class is proc, and l1 is reached across the empty set. Asking
    // again after the end gives null once more.
    for (Rule* r = it->next(); r; r = it->next()) seen.push_back(r->id);
    EXPECT_EQ(seen, (std::vector<std::string>{"h1", "h3", "l1"}));
    EXPECT_EQ(it->next(), nullptr);

    std::unique_ptr<RuleIterator> any(d->createRuleIterator("file"));
    seen.clear();
    // Although this iterator was also created for "file", advance() ignores the class, so h2
    // appears here.
    for (Rule* r = any->advance(); r; r = any->advance()) seen.push_back(r->id);
    EXPECT_EQ(seen, (std::vector<std::string>{"h1", "h2", "h3", "l1"}));

    std::unique_ptr<RuleIterator> outer(d->createRuleIterator("file"));
    ASSERT_STREQ(outer->next()->id, "h1");
    // The sub-iterator starts behind the rule its parent last returned. With the parent at h1 it
    // yields h3 and l1, and not h1 again.
    std::unique_ptr<RuleIterator> sub(outer->createSubIterator());
    EXPECT_TRUE(sub->subIterator);
    seen.clear();
    for (Rule* r = sub->next(); r; r = sub->next()) seen.push_back(r->id);
    EXPECT_EQ(seen, (std::vector<std::string>{"h3", "l1"}));
    // The outer walk is not disturbed.
    EXPECT_STREQ(outer->next()->id, "h3");
    // The parent now stands on h3, the last rule of its set, so the sub-iterator has to begin in a
    // later set and finds l1.
    std::unique_ptr<RuleIterator> last(outer->createSubIterator());
    EXPECT_STREQ(last->next()->id, "l1");
    d->unlock();

    // A context without any rule set must still give a usable iterator that ends at once, for both
    // ways of stepping.
    DomainContext* bare = DomainContext::findOrCreate(uniqueDomain("iter").c_str(), "asset");
    std::unique_ptr<RuleIterator> none(bare->createRuleIterator("file"));
    EXPECT_EQ(none->next(), nullptr);
    EXPECT_EQ(none->advance(), nullptr);
    EXPECT_FALSE(bare->hasRuleFor("file"));
}

// A null agent id names the server context of a domain, and an agent id names one of its agent
// contexts. The flag of find decides whether agent contexts may be returned: with false only the
// server context counts, so a domain that has just an agent context gives null.
TEST(DomainContextLookup, FindTellsServerContextsFromAgentOnes) {
    std::string d = uniqueDomain("find");
    std::string agentOnly = uniqueDomain("find");
    DomainContext* server = DomainContext::findOrCreate(d.c_str(), nullptr);
    DomainContext* agent = DomainContext::findOrCreate(d.c_str(), "a1");
    DomainContext* onlyAgent = DomainContext::findOrCreate(agentOnly.c_str(), "a1");
    EXPECT_EQ(DomainContext::findOrCreate(d.c_str(), nullptr), server) << "twice gives the same context";
    EXPECT_EQ(DomainContext::findOrCreate(d.c_str(), "a1"), agent);
    EXPECT_NE(server, agent);
    EXPECT_EQ(DomainContext::find(d.c_str(), false), server);
    EXPECT_EQ(DomainContext::find(d.c_str(), true), agent) << "the newest context of the domain";
    EXPECT_EQ(DomainContext::find(agentOnly.c_str(), false), nullptr);
    EXPECT_EQ(DomainContext::find(agentOnly.c_str(), true), onlyAgent);
    EXPECT_EQ(DomainContext::find(nullptr, true), nullptr);
    EXPECT_EQ(DomainContext::findOrCreate(nullptr, "a1"), nullptr) << "no context without a domain";
    EXPECT_STREQ(server->displayName, ("[" + d + "/SERVER]").c_str());
    EXPECT_STREQ(agent->displayName, ("[" + d + "/a1]").c_str());

    // With a1 gone, find with true returns the server context. The flag therefore admits agent
    // contexts but does not demand one. Removing a name that was never made changes nothing.
    DomainContext::remove(d.c_str(), "a1");
    EXPECT_EQ(DomainContext::find(d.c_str(), true), server);
    DomainContext::remove(d.c_str(), "never-made");
    EXPECT_EQ(DomainContext::find(d.c_str(), true), server);
}

namespace {

// Acknowledges every queued event of that class; how many there were.
int ackAllOf(QibraneAlertManager* m, const char* cls) {
    // The guids are copied out first and acknowledged afterwards, because each acknowledgement
    // takes an event out of the queue being listed. The return value is the number found, so a
    // second call for the same class gives 0.
    std::vector<std::string> guids = m->queuedEventGuids(cls);
    for (const std::string& g : guids) m->ackEvent(g.c_str());
    return (int)guids.size();
}

// Notes the class of each event it is told about, with "" for a missing class, and leaves the
// event itself alone. The list has no lock, so it suits events queued from the test's own thread.
class Watcher : public QibEventWatcher {
public:
    void eventQueued(QibEvent* e) override { seen.push_back(e->eventClass ? e->eventClass : ""); }
    std::vector<std::string> seen;
};

}  // namespace

// A context that a request worker looked up stays valid for it when another thread removes it
// meanwhile; the last hold deletes it.
TEST(DomainContextLifetime, AHeldContextOutlivesItsRemoval) {
    // Every successful hold or findHeld needs one release. Removal takes the context out of the
    // look-ups at once, while the object stays usable through h until that release.
    std::string dom = uniqueDomain("held");
    DomainContext* h = DomainContext::hold(dom.c_str(), "a1");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(DomainContext::hold(nullptr, "a1"), nullptr);
    DomainContext::remove(dom.c_str(), "a1");
    EXPECT_EQ(DomainContext::find(dom.c_str(), true), nullptr);
    EXPECT_EQ(DomainContext::findHeld(dom.c_str(), true), nullptr) << "a removed context is not found";
    // Writes to the context after its removal, which would touch freed memory if the hold did not
    // keep it alive.
    h->updateRuleSet(ruleSet("grp", "after", 1));
    EXPECT_EQ(order(h), "after");
    h->release();

    // A new context of the same names is a fresh one.
    DomainContext* again = DomainContext::hold(dom.c_str(), "a1");
    EXPECT_EQ(order(again), "");
    // findHeld adds a hold of its own even though it returns the same context, so two releases
    // follow for one pointer.
    DomainContext* found = DomainContext::findHeld(dom.c_str(), true);
    EXPECT_EQ(found, again);
    found->release();
    again->release();
    DomainContext::remove(dom.c_str(), "a1");
}

// One thread stores 300 rule sets received in a message while this thread removes the context they
// are going into. The worker has to finish on its own hold, and afterwards the domain must not be
// found again.
TEST(DomainContextLifetime, ARuleSetUpdateWorkerSurvivesARemovalOfItsContext) {
    DirProtocol::registerXlators();
    // An outgoing server: its peer is the domain server, whose rule sets it takes. Its worker pool
    // installs a resolver of its own, which the other cases do not want.
    Resolver* before = resolver;
    DirServ serv("127.0.0.1", "9");
    // Keeps a pointer to the pool's resolver reachable for the rest of the process, once the
    // global one has been put back.
    static Resolver* pools = resolver;
    (void)pools;
    resolver = before;
    Connection* c = Connection::create("127.0.0.1", "9", NULL, NULL, CT_DIRECTORY);
    const int kSets = 300;
    for (int round = 0; round < 5; round++) {
        std::string dom = uniqueDomain("worker");
        std::vector<RuleSet*> sets;
        for (int i = 0; i < kSets; i++) {
            // The level runs from 0 to 6 and repeats, so sets 0, 7 and 14 share level 0.
            // Insertions therefore land in the middle of the list as well as at its ends.
            RuleSet* s = ruleSet("grp", ("g" + std::to_string(i)).c_str(), i % 7);
            s->addRule(rule(("r" + std::to_string(i)).c_str(), "Cls"));
            sets.push_back(s);
        }
        Message* m = DirProtocol::updateRuleSets(nullptr, dom.c_str(), "agent", kSets, sets.data());
        // The sets are deleted before the message is read, so the message has to carry their
        // content and not pointers to them.
        for (RuleSet* s : sets) delete s;
        // Turns the message just written into one that can be read, so that it can be given to
        // doOnReceive as if it had arrived on the connection.
        m->switchToRead();
        c->addLock();  // the request's, given back by the worker
        std::atomic<bool> ended{false};
        std::thread worker([&] {
            serv.doOnReceive(c, m);
            ended = true;
        });
        // Removed as soon as the worker has made it, while it is still storing the sets; a worker
        // that ended has nothing more to be waited for.
        long long end = qib_monotonic_ms() + testwait::ms(20000);
        // Spins without sleeping, so that the removal falls close behind the context's creation.
        // The result of find is only compared with null and never followed, since this thread has
        // no hold on the context and the worker may be changing it. The flag and the deadline end
        // the loop if the context is never seen.
        while (!DomainContext::find(dom.c_str(), true) && !ended && qib_monotonic_ms() < end) {
        }
        DomainContext::remove(dom.c_str(), "agent");
        // The worker reads the message, so it has to be joined before the message is deleted.
        worker.join();
        delete m;
        EXPECT_EQ(DomainContext::find(dom.c_str(), true), nullptr) << round;
    }
    Connection::destroy(c);
}

// Events are queued by domain and asset, and the case counts where each one ends up. A null asset
// addresses every agent context of the domain. The server context receives none, and an asset or
// domain without a context is dropped without creating one.
TEST(DomainContextEvents, EventsGoToTheMatchingAgentContextsEachWithItsOwnCopy) {
    std::string d = uniqueDomain("events");
    DomainContext* server = DomainContext::findOrCreate(d.c_str(), nullptr);
    DomainContext* a1 = DomainContext::findOrCreate(d.c_str(), "a1");
    DomainContext* a2 = DomainContext::findOrCreate(d.c_str(), "a2");
    Watcher w;
    DomainContext::setEventWatcher(&w);
    // Important events stay queued until they are acknowledged, which lets the rows below count
    // them. The events are handed over to queueEvent and not deleted here.
    auto important = [&](const char* domain, const char* asset, const char* cls) {
        QibEvent* e = new QibEvent(domain, asset, cls);
        e->important = true;
        return e;
    };
    DomainContext::queueEvent(important(d.c_str(), "a1", "one"));
    DomainContext::queueEvent(important(d.c_str(), nullptr, "all"));
    DomainContext::queueEvent(important(d.c_str(), "a3", "nobody"));
    DomainContext::queueEvent(important(nullptr, nullptr, "no-domain"));
    DomainContext::queueEvent(important(uniqueDomain("other").c_str(), nullptr, "other-domain"));
    DomainContext::setEventWatcher(nullptr);

    // The RESTART rows concern an event this case never queues: an agent context has one of its
    // own from the start, while a server context has none.
    struct Row {
        DomainContext* c;
        const char* cls;
        int expected;
    } rows[] = {
        {a1, "one", 1},     {a2, "one", 0},    {server, "one", 0}, {a1, "all", 1},     {a2, "all", 1},
        {server, "all", 0}, {a1, "nobody", 0}, {a2, "nobody", 0},  {a1, "RESTART", 1}, {server, "RESTART", 0},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.c->getAlertManager()->queuedEventCount(r.cls), r.expected)
            << r.c->displayName << " " << r.cls;
    // The watcher is told once per queueEvent call, whether two contexts took the event, as with
    // "all", or none did, as with "nobody".
    EXPECT_EQ(w.seen, (std::vector<std::string>{"one", "all", "nobody", "no-domain", "other-domain"}));
    EXPECT_EQ(DomainContext::find(nullptr, true), nullptr) << "no context made for a missing domain";
    // Each context owns its copy: acknowledging both frees two distinct events.
    EXPECT_EQ(ackAllOf(a1->getAlertManager(), "all"), 1);
    EXPECT_EQ(ackAllOf(a2->getAlertManager(), "all"), 1);
    EXPECT_EQ(a1->getAlertManager()->queuedEventCount("all"), 0);
}

// ---------------------------------------------------------------- alert managers on loopback

namespace {

// The far end of the manager's connection: every message it receives, decoded.
struct Peer {
    // For certificate and security object requests the text is the request id in decimal, and for
    // a recorded check answer it is the child's id and the verdict, such as "1 valid". Whatever a
    // message does not carry stays empty.
    struct Got {
        int type;
        std::string text;  // guid of 35/36, class of 45
        std::string alertId;
    };

    // The tests hand the client end to a manager, and whatever the manager sends there arrives at
    // the accepted end, where the handler records it. The handler is set before the client
    // connects, so the first message cannot slip past it.
    Peer() : listener(lastingListener({CT_DIRECTORY})) {
        DirProtocol::registerXlators();
        connector = Connector::create(&listener, serverIdentity().cert, serverIdentity().key, 0);
        port = freePort();
        EXPECT_EQ(connector->bind(port.c_str()), 0);
        listener.serverSide.onMessage = [this](Connection*, Message* m) {
            if (onComs) onComs();
            // These replies are read field by field, in the order id, status, verdict, and do not
            // go through DirProtocol::read. The status is read only to get to the verdict behind
            // it.
            if (lpcReplies && m->type == LPC_VALIDATE_REPLY) {
                long long id = 0;
                int status = -1;
                bool valid = false;
                m->readInt64(id);
                m->readInt32(status);
                m->readBool(valid);
                _b.lock();
                _got.push_back(Got{m->type, std::to_string(id) + (valid ? " valid" : " refused"), ""});
                _b.unlock();
                return 0;
            }
            DirItems it;
            // A message that cannot be decoded is still recorded, with its type and empty text, so
            // an unexpected one shows up in the type lists that the tests compare.
            int rc = DirProtocol::read(m, DIR_CLIENT_SIDE, it);
            Got g{m->type, "", ""};
            if (rc == 0 && it.alert) {
                g.text = it.alert->guid ? it.alert->guid : "";
                g.alertId = it.alert->id ? it.alert->id : "";
            }
            // A clear carries its guid as a plain text item and not inside an alert, so it needs
            // its own branch.
            if (rc == 0 && m->type == M_ALERT_CLEAR && it.text1) g.text = it.text1;
            if (rc == 0 && it.event && it.event->eventClass) g.text = it.event->eventClass;
            if (m->type == M_VERIFY_CERT || m->type == M_GET_SECURITYOBJECT)
                g.text = std::to_string(it.requestId);
            // The handler runs on the coms thread while the test thread reads and clears the same
            // vector.
            _b.lock();
            _got.push_back(g);
            _b.unlock();
            return 0;
        };
        client = Connection::create("127.0.0.1", port.c_str(), NULL, NULL, CT_DIRECTORY);
        // The listener has to be in place before connect, or the "complete" event awaited below
        // could be missed.
        client->_listener = &clientSide;
        client->connect();
        EXPECT_TRUE(clientSide.waitEvent("complete", 15000));
    }
    ~Peer() {
        // Both ends are closed in the destructor's body, while the record and its lock, which the
        // handler reaches through this, still exist.
        Connection::destroy(client);
        for (Connection* c : listener.kept()) Connection::destroy(c);
    }
    // Everything received once the peer has been quiet for a moment; clears the record.
    std::vector<Got> take(size_t atLeast) {
        // The count is a minimum and not a limit, and running out of time is not reported here:
        // the caller's comparison then fails on the shorter list. With 0 the call just listens for
        // a quiet moment, which is how the tests show that nothing was sent.
        waitFor([&] { return size() >= atLeast; }, 10000);
        size_t n = size();
        for (;;) {
            // Leaves the loop only after 150 ms without a new message. If the count goes from 2 to
            // 3 during one pause, another full pause follows, so surplus messages are caught too.
            usleep(150000);
            size_t now = size();
            if (now == n) break;
            n = now;
        }
        // Copying and clearing happen under one lock, so a message arriving in between cannot be
        // lost. It falls into this result or into the next one.
        _b.lock();
        std::vector<Got> v = _got;
        _got.clear();
        _b.unlock();
        return v;
    }
    static std::vector<int> types(const std::vector<Got>& v) {
        std::vector<int> t;
        for (const Got& g : v) t.push_back(g.type);
        return t;
    }
    size_t size() {
        _b.lock();
        size_t n = _got.size();
        _b.unlock();
        return n;
    }

    // Runs on the coms thread with every message received.
    std::function<void()> onComs;
    // Records the answers to certificate checks, as a child of the daemon sees them.
    std::atomic<bool> lpcReplies{false};
    TestConnectorListener& listener;
    Connector* connector;
    std::string port;
    RecordingListener clientSide;
    Connection* client;

private:
    CondBlock _b;
    std::vector<Got> _got;
};

// Records the copies and clears a manager hands to its in-process listeners.
class LocalRecorder : public AlertListener {
public:
    // The copy belongs to the listener, so it is deleted here once its id has been noted.
    void alertUpdated(Alert* a) override {
        ids.push_back(a->id ? a->id : "");
        delete a;
    }
    void alertDestroyed(const char* guid) override { cleared.push_back(guid ? guid : ""); }
    void onAlertListenerConnected() override {}
    void onAlertListenerDisconnected() override {}
    void onStartSync() override {}
    void onEndSync() override {}
    std::vector<std::string> ids;
    std::vector<std::string> cleared;
};

// Managers keep their listeners for good: each case gets one that lives as long as the process.
LocalRecorder& recorder() {
    // The vector is created with new and never destroyed, so the recorders stay valid even while
    // the process is shutting down. Holding them by pointer keeps each address fixed when the
    // vector grows, which matters because managers keep those addresses.
    static std::vector<std::unique_ptr<LocalRecorder>>& all =
        *new std::vector<std::unique_ptr<LocalRecorder>>();
    all.emplace_back(new LocalRecorder());
    return *all.back();
}

// Builds an alert as if it had come from an agent. A new alert has a guid of its own, which is
// freed and replaced by the wanted one. The cast on the last argument of update selects the Any*
// overload. The caller passes the result on to aMalertUpdated and does not delete it.
Alert* receivedAlert(const char* guid, const char* id) {
    Alert* a = new Alert(nullptr, nullptr, false);
    free(a->guid);
    a->guid = strdup(guid);
    a->update(2, 0, id, (Any*)nullptr);
    return a;
}

}  // namespace

// An alert raised before there is a server is kept and then sent as part of the first sync. Once
// connected, each change is sent by itself and deleting the alert sends the clear.
TEST(AlertManagerLoopback, AServerSyncSendsLocalAlertsBetweenTheMarksThenQueuedEvents) {
    Peer peer;
    DomainContext* d = DomainContext::findOrCreate(uniqueDomain("sync").c_str(), "agent-1");
    Alert* a = d->getAlertFactory()->createAlert(nullptr);
    a->update(3, 0, "9.9.9", (Any*)nullptr);  // no server yet: stored only
    EXPECT_EQ(peer.take(0).size(), 0u);
    d->getAlertManager()->connectServer(peer.client);
    std::vector<Peer::Got> got = peer.take(4);
    EXPECT_EQ(Peer::types(got), (std::vector<int>{M_MARK_START_ALERT_SYNC, M_ALERT_UPDATE,
                                                  M_MARK_END_ALERT_SYNC, M_EVENT_DISPATCH}));
    // The expectation above does not stop the test, so the size is checked again before indexing
    // into the list.
    if (got.size() == 4) {
        EXPECT_EQ(got[1].text, a->guid);
        EXPECT_EQ(got[3].text, "RESTART");
    }
    // Changes and the end of the alert go straight out while connected.
    a->update(2, 0, "9.9.8", (Any*)nullptr);
    delete a;
    got = peer.take(2);
    EXPECT_EQ(Peer::types(got), (std::vector<int>{M_ALERT_UPDATE, M_ALERT_CLEAR}));
    // The manager has to forget the connection before the peer's destructor deletes it at the end
    // of the case.
    d->getAlertManager()->notifyConnectionCleanup(peer.client);
}

TEST(AlertManagerLoopback, ImportantEventsAreResentUntilAcknowledgedAndOthersGoOnce) {
    Peer peer;
    DomainContext* d = DomainContext::findOrCreate(uniqueDomain("ack").c_str(), "agent-1");
    QibraneAlertManager* m = d->getAlertManager();
    m->connectServer(peer.client);
    // The same sequence as in the case before, only without an alert between the two marks: start,
    // end, then the RESTART event.
    EXPECT_EQ(Peer::types(peer.take(3)), (std::vector<int>{33, 34, 45}));
    QibEvent* plain = new QibEvent(nullptr, nullptr, "plain");
    plain->important = false;
    // The event is given away here. Not being important, it leaves the queue once it has been
    // sent, so the count is back at 0 without an acknowledgement.
    m->queueEvent(plain);
    std::vector<Peer::Got> got = peer.take(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "plain");
    EXPECT_EQ(m->queuedEventCount("plain"), 0);
    // The second sync re-sends only the unacknowledged "RESTART".
    m->connectServer(peer.client);
    got = peer.take(3);
    ASSERT_EQ(Peer::types(got), (std::vector<int>{33, 34, 45}));
    EXPECT_EQ(got[2].text, "RESTART");
    EXPECT_EQ(ackAllOf(m, "RESTART"), 1);
    // With RESTART acknowledged, the third sync consists of the two marks alone.
    m->connectServer(peer.client);
    EXPECT_EQ(Peer::types(peer.take(2)), (std::vector<int>{33, 34}));
    m->notifyConnectionCleanup(peer.client);
}

// An agent's resync replaces its earlier report. Whatever it does not send again between start and
// end counts as gone, so after g1 to g3 are repeated the end of the sync clears g4 and the board
// drops from 4 to 3.
TEST(AlertManagerLoopback, AResyncOfThreeOfFourAlertsClearsTheFourthToViewers) {
    Peer peer;
    DomainContext* d = DomainContext::findOrCreate(uniqueDomain("board").c_str(), nullptr);
    QibraneAlertManager* m = d->getAlertManager();
    m->connectViewer(peer.client, nullptr);
    EXPECT_EQ(Peer::types(peer.take(2)), (std::vector<int>{33, 34}));
    const char* guids[] = {"g1", "g2", "g3", "g4"};
    for (const char* g : guids) m->aMalertUpdated("agent-9", receivedAlert(g, "2.2.2"));
    EXPECT_EQ(Peer::types(peer.take(4)), (std::vector<int>{35, 35, 35, 35}));
    EXPECT_EQ(m->alertCount(), 4);
    m->aMonStartSync("agent-9");
    for (int i = 0; i < 3; i++) m->aMalertUpdated("agent-9", receivedAlert(guids[i], "2.2.3"));
    m->aMonEndSync("agent-9", "agent-9", "127.0.0.1");
    std::vector<Peer::Got> got = peer.take(4);
    ASSERT_EQ(Peer::types(got), (std::vector<int>{35, 35, 35, 36}));
    EXPECT_EQ(got[3].text, "g4");
    EXPECT_EQ(m->alertCount(), 3);
    // A later viewer sees exactly the three.
    m->notifyConnectionCleanup(peer.client);
    m->connectViewer(peer.client, nullptr);
    EXPECT_EQ(Peer::types(peer.take(5)), (std::vector<int>{33, 35, 35, 35, 34}));
    m->aMalertDestroyed("agent-9", "g1");
    EXPECT_EQ(m->alertCount(), 2);
    m->notifyConnectionCleanup(peer.client);
}

TEST(AlertManagerLoopback, ARepeatedViewerSyncKeepsOneViewerPerConnection) {
    Peer peer;
    DomainContext* d = DomainContext::findOrCreate(uniqueDomain("viewers").c_str(), nullptr);
    QibraneAlertManager* m = d->getAlertManager();
    // Each sync resends the board; the connection stays one viewer, holding the latest principal.
    for (int i = 0; i < 3; i++) {
        // Each round hands a new Principal to the manager, which owns it from then on.
        m->connectViewer(peer.client, new Principal("1`u,p,g`u@qib/u,x", "dom", "sig", 1));
        EXPECT_EQ(Peer::types(peer.take(2)), (std::vector<int>{33, 34})) << i;
    }
    // One update must arrive as exactly one message. Had the three syncs left three viewers
    // behind, the same connection would receive it three times.
    m->aMalertUpdated("agent-9", receivedAlert("v1", "2.2.2"));
    EXPECT_EQ(Peer::types(peer.take(1)), (std::vector<int>{35}));
    m->notifyConnectionCleanup(peer.client);
    m->aMalertUpdated("agent-9", receivedAlert("v2", "2.2.2"));
    EXPECT_EQ(Peer::types(peer.take(0)), (std::vector<int>{}));
}

TEST(AlertManagerStates, ConnectionReportsChangeTheAgentsStateAlertOnlyOnARealChange) {
    // Each row lists connection reports and the alert ids that should come out of them. Lost gives
    // 1.1.1 and connected 1.1.2. For a failed connection the reason text decides: a host name
    // look-up gives 1.1.4, an authentication or certificate refusal 1.1.5, anything else 1.1.3. A
    // report that leads to the current id produces no update, and a loss does not replace one of
    // the failure ids.
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> reports;  // what, reason
        std::vector<std::string> updates;
    } cases[] = {
        {"two host-name failures give one update",
         {{"cannot", "Unable to lookup hostname"}, {"cannot", "Unable to lookup hostname"}},
         {"1.1.4"}},
        {"connected twice", {{"connected", ""}, {"connected", ""}}, {"1.1.2"}},
        {"connected then lost", {{"connected", ""}, {"disconnected", ""}}, {"1.1.2", "1.1.1"}},
        {"lost while cannot connect keeps the alert",
         {{"cannot", "Connection refused"}, {"disconnected", ""}, {"cannot", "Other"}},
         {"1.1.3"}},
        {"lost while refused keeps the alert",
         {{"cannot", "Authentication failure"}, {"disconnected", ""}},
         {"1.1.5"}},
        {"certificate refusal", {{"cannot", "The certificate was refused"}, {"cannot", "Auth x"}}, {"1.1.5"}},
        {"lost twice", {{"disconnected", ""}, {"disconnected", ""}}, {"1.1.1"}},
        {"host name then other",
         {{"cannot", "Unable to lookup hostname"}, {"cannot", "refused"}},
         {"1.1.4", "1.1.3"}},
    };
    for (const Case& c : cases) {
        DomainContext* d = DomainContext::findOrCreate(uniqueDomain("states").c_str(), nullptr);
        QibraneAlertManager* m = d->getAlertManager();
        LocalRecorder& rec = recorder();
        m->addLocalAlertListener(&rec);
        for (auto& r : c.reports) {
            if (strcmp(r.first, "cannot") == 0) m->aMonAlertListenerCannotConnect("agent-5", r.second);
            if (strcmp(r.first, "connected") == 0) m->aMonAlertListenerConnected("agent-5");
            if (strcmp(r.first, "disconnected") == 0) m->aMonAlertListenerDisconnected("agent-5");
        }
        EXPECT_EQ(rec.ids, c.updates) << c.name;
        // However many reports came in, they all change one and the same alert, so the board holds
        // a single entry.
        EXPECT_EQ(m->alertCount(), 1) << c.name;
        // Closing the monitor clears its state alert everywhere.
        m->aMonAlertListenerClosed("agent-5");
        EXPECT_EQ(rec.cleared.size(), 1u) << c.name;
        EXPECT_EQ(m->alertCount(), 0) << c.name;
    }
}

// Once the agent has completed a sync, its connected alert has served its turn and is cleared
// without a further update. The remembered state is reset with it, so the next loss counts as a
// change.
TEST(AlertManagerStates, TheEndOfAnAgentsSyncClearsItsStateAlert) {
    DomainContext* d = DomainContext::findOrCreate(uniqueDomain("endsync").c_str(), nullptr);
    QibraneAlertManager* m = d->getAlertManager();
    LocalRecorder& rec = recorder();
    m->addLocalAlertListener(&rec);
    m->aMonAlertListenerConnected("agent-6");
    m->aMonStartSync("agent-6");
    m->aMonEndSync("agent-6", "agent-6", "127.0.0.1");
    EXPECT_EQ(rec.ids, (std::vector<std::string>{"1.1.2"}));
    EXPECT_EQ(rec.cleared.size(), 1u);
    EXPECT_EQ(m->alertCount(), 0);
    // After the reset a loss raises it again.
    m->aMonAlertListenerDisconnected("agent-6");
    EXPECT_EQ(rec.ids.back(), "1.1.1");
    m->aMonAlertListenerClosed("agent-6");
}

TEST(AlertManagerNames, LocalAlertsNameTheirHost) {
    // Without an asset the host is DrelServer, otherwise it is the asset id. A relative subject is
    // placed below that host, and one starting with // keeps its own host, while the creator is
    // the context's host in each row. Null expectations select the check on the entry's attribute
    // instead of the printed form.
    struct Case {
        const char* asset;
        const char* about;  // NULL: none
        const char* expectedAbout;
        const char* expectedBy;
    } cases[] = {
        {nullptr, nullptr, "//host:id=\"DrelServer\"", "//host:id=\"DrelServer\""},
        {"agent-7", nullptr, "//host:id=\"agent-7\"", "//host:id=\"agent-7\""},
        {"agent-7", "/file:name=x", "//host:id=\"agent-7\"/file:name=\"x\"", "//host:id=\"agent-7\""},
        {"agent-7", "//host:id=elsewhere", "//host:id=\"elsewhere\"", "//host:id=\"agent-7\""},
        {"odd/id=1", nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        DomainContext* d = DomainContext::findOrCreate(uniqueDomain("names").c_str(), c.asset);
        DirName* about = c.about ? DirName::createFromString(c.about, nullptr) : nullptr;
        Alert* a = d->getAlertFactory()->createAlert(about);
        a->update(1, 0, "3.3.3", (Any*)nullptr);
        ASSERT_NE(a->createdAbout, nullptr);
        ASSERT_NE(a->createdBy, nullptr);
        EXPECT_TRUE(a->createdAbout->domainRef);
        EXPECT_TRUE(a->createdBy->domainRef && a->createdBy->absolute);
        // toString returns memory that the caller has to free, hence the two free calls below.
        char* ab = a->createdAbout->toString(nullptr);
        char* by = a->createdBy->toString(nullptr);
        if (c.expectedAbout) {
            EXPECT_STREQ(ab, c.expectedAbout);
            EXPECT_STREQ(by, c.expectedBy);
        } else {
            // An id with name syntax in it stays one attribute value of one entry.
            EXPECT_EQ(a->createdAbout->count, 1);
            DirNameEntry* e = a->createdAbout->get(0);
            ASSERT_NE(e, nullptr);
            EXPECT_STREQ(e->getStringAttributeValue("id"), c.asset);
        }
        free(ab);
        free(by);
        delete a;
    }
}

// Without a server both requests fail at once with 11. A refused check stays with the caller,
// which deletes it, whereas a check accepted with 0 belongs to the manager and must not be touched
// again.
TEST(AlertManagerRequests, CertificateChecksAndSecurityObjectsNeedAServer) {
    Peer peer;
    DomainContext* d = DomainContext::findOrCreate(uniqueDomain("validate").c_str(), "agent-8");
    LpcValidate* v = new LpcValidate(peer.client, 77, nullptr);
    EXPECT_EQ(d->validateCert(v), 11);
    delete v;
    // A pointer that is not null and is never followed, so the test can tell that a failing call
    // really sets the output to null.
    SecurityObject* so = reinterpret_cast<SecurityObject*>(1);
    EXPECT_EQ(d->getSecurityObject(1, "svc", "user", &so), 11);
    EXPECT_EQ(so, nullptr);

    // With a server the check goes out and is answered only from that connection.
    d->getAlertManager()->connectServer(peer.client);
    // Takes the two sync marks and the RESTART event out of the record, so that the next message
    // seen is the check itself.
    peer.take(3);
    TestIdentity id("checked");
    // The request gets a certificate copy of its own, because the identity keeps the original for
    // further use.
    LpcValidate* w = new LpcValidate(peer.client, 78, X509_dup(id.cert));
    EXPECT_EQ(d->validateCert(w), 0);
    std::vector<Peer::Got> got = peer.take(1);
    ASSERT_EQ(Peer::types(got), (std::vector<int>{M_VERIFY_CERT}));
    // The id in the message is the one the domain server answers with. It is not the 78 given by
    // the child.
    long long sent = std::stoll(got[0].text);
    QibraneAlertManager::verifyCertReply(nullptr, sent, 1);  // another connection: ignored
    QibraneAlertManager::verifyCertReply(peer.client, sent, 1);
    // The server's connection ending answers what is still pending.
    LpcValidate* x = new LpcValidate(peer.client, 79, X509_dup(id.cert));
    EXPECT_EQ(d->validateCert(x), 0);
    d->getAlertManager()->notifyConnectionCleanup(peer.client);
    // With the connection gone the context has no server again. The check is refused and so
    // remains ours to free.
    std::unique_ptr<LpcValidate> after(new LpcValidate(peer.client, 80, nullptr));
    EXPECT_EQ(d->validateCert(after.get()), 11);
}

// Two children number their checks alike; the domain server's answer to one settles that one only.
TEST(AlertManagerRequests, EachCertificateCheckIsSettledByItsOwnAnswer) {
    // The first peer plays the domain server and the other two play children, each seeing only the
    // replies sent down its own connection.
    Peer server, realChild, forgedChild;
    realChild.lpcReplies = true;
    forgedChild.lpcReplies = true;
    DomainContext* d = DomainContext::findOrCreate(uniqueDomain("twochildren").c_str(), "agent-8b");
    d->getAlertManager()->connectServer(server.client);
    server.take(3);
    TestIdentity real("real-agent"), forged("forged-agent");
    // Both orders are tried, so that the outcome cannot depend on which check was sent first.
    for (bool realFirst : {true, false}) {
        SCOPED_TRACE(realFirst ? "real check first" : "forged check first");
        LpcValidate* r = new LpcValidate(realChild.client, 1, X509_dup(real.cert));
        LpcValidate* f = new LpcValidate(forgedChild.client, 1, X509_dup(forged.cert));
        ASSERT_EQ(d->validateCert(realFirst ? r : f), 0);
        ASSERT_EQ(d->validateCert(realFirst ? f : r), 0);
        std::vector<Peer::Got> got = server.take(2);
        ASSERT_EQ(Peer::types(got), (std::vector<int>{M_VERIFY_CERT, M_VERIFY_CERT}));
        EXPECT_NE(got[0].text, got[1].text);
        // The requests arrive in the order in which they were sent, so the position in the list
        // tells which id belongs to which child.
        std::string realId = got[realFirst ? 0 : 1].text, forgedId = got[realFirst ? 1 : 0].text;

        // The domain server knows the real agent's key only.
        QibraneAlertManager::verifyCertReply(server.client, std::stoll(realId), 1);
        std::vector<Peer::Got> answer = realChild.take(1);
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(answer[0].text, "1 valid");
        // The other child must stay silent until its own answer arrives, although its check has
        // the same number, 1.
        EXPECT_TRUE(forgedChild.take(0).empty());
        QibraneAlertManager::verifyCertReply(server.client, std::stoll(forgedId), 0);
        answer = forgedChild.take(1);
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(answer[0].text, "1 refused");
        // A repeated answer settles nothing more.
        QibraneAlertManager::verifyCertReply(server.client, std::stoll(realId), 1);
        EXPECT_TRUE(realChild.take(0).empty());
    }
    d->getAlertManager()->notifyConnectionCleanup(server.client);
}

TEST(AlertManagerLifetime, AlertsOfARemovedContextStillReportSafely) {
    Peer peer;
    std::string dom = uniqueDomain("removed");
    DomainContext* d = DomainContext::findOrCreate(dom.c_str(), "agent-9");
    QibraneAlertManager* m = d->getAlertManager();
    m->connectServer(peer.client);
    peer.take(3);
    Alert* a = d->getAlertFactory()->createAlert(nullptr);
    // The context is removed while its alert still exists and the server is still connected. The
    // two changes and the final delete must reach the server all the same, as two updates and a
    // clear.
    DomainContext::remove(dom.c_str(), "agent-9");
    EXPECT_EQ(DomainContext::find(dom.c_str(), true), nullptr);
    a->update(2, 0, "4.4.4", (Any*)nullptr);
    a->update(1, 0, "4.4.5", (Any*)nullptr);
    delete a;
    EXPECT_EQ(Peer::types(peer.take(3)), (std::vector<int>{35, 35, 36}));
    m->notifyConnectionCleanup(peer.client);
}

TEST(AlertManagerRequests, SecurityObjectsAreAskedOfTheServerAndNeverWaitedForOnTheComsThread) {
    Peer peer;
    DomainContext* d = DomainContext::findOrCreate(uniqueDomain("secobj").c_str(), "agent-10");
    QibraneAlertManager* m = d->getAlertManager();
    m->connectServer(peer.client);
    peer.take(3);

    // On the coms thread the request is refused at once.
    std::atomic<int> onComsRc{-1};
    peer.onComs = [&] {
        SecurityObject* so = nullptr;
        // Only the first message triggers a request, because the result is no longer -1
        // afterwards.
        if (onComsRc.load() == -1) onComsRc = m->getSecurityObject(1, "svc", "user", &so);
    };
    // The message's content does not matter here. It is sent so that the peer receives something
    // and its handler runs on the coms thread.
    m->sendToRouter(5, "x", 1);
    ASSERT_TRUE(waitFor([&] { return onComsRc.load() != -1; }, 10000));
    EXPECT_EQ(onComsRc.load(), 11);
    peer.onComs = nullptr;
    peer.take(1);

    // Elsewhere it waits for the answer that completes the request by its id.
    SecurityObject* got = nullptr;
    std::atomic<int> rc{-1};
    // The call blocks until the answer is there, so it needs a thread of its own while this one
    // plays the server.
    std::thread asker([&] { rc = m->getSecurityObject(1, "svc", "user", &got); });
    std::vector<Peer::Got> req = peer.take(1);
    ASSERT_EQ(Peer::types(req), (std::vector<int>{M_GET_SECURITYOBJECT}));
    // Finds the waiting request by the id taken from the message. A request obtained this way has
    // to be released again once its value is set.
    DelayedEvent* e = DelayedEvent::lockById(std::stoll(req[0].text));
    ASSERT_NE(e, nullptr);
    SecurityObject* answer = new SecurityObject();
    e->setValue(answer);
    e->release();
    asker.join();
    EXPECT_EQ(rc.load(), 0);
    // The asker receives the very object that was set, not a copy, and has to delete it.
    EXPECT_EQ(got, answer);
    delete got;

    // No answer: 13 once the (scaled) minute is up.
    double factor = _qibTimeFactor;
    // One minute times 0.005 is 0.3 seconds. The factor is global, so it is put back right after
    // the call.
    _qibTimeFactor = 0.005;
    got = nullptr;
    EXPECT_EQ(m->getSecurityObject(1, "svc", "user", &got), 13);
    EXPECT_EQ(got, nullptr);
    _qibTimeFactor = factor;
    // The unanswered request was sent nevertheless, so it is taken out of the record here.
    peer.take(1);
    m->notifyConnectionCleanup(peer.client);
}

// The board only refers to a local alert, which stays the property of its creator. The clear takes
// it off the board, the next change puts it back, and deleting it takes it off for good, so the
// count goes 1, 0, 1, 0.
TEST(AlertManagerBoard, AClearFromAnAgentNeverFreesALocalAlert) {
    DomainContext* d = DomainContext::findOrCreate(uniqueDomain("local").c_str(), nullptr);
    QibraneAlertManager* m = d->getAlertManager();
    Alert* local = d->getAlertFactory()->createAlert(nullptr);
    local->update(2, 0, "5.5.5", (Any*)nullptr);
    std::string guid = local->guid;
    // An agent's copy under the same guid neither replaces nor frees the live alert.
    m->aMalertUpdated("agent-11", receivedAlert(guid.c_str(), "6.6.6"));
    EXPECT_EQ(m->alertCount(), 1);
    m->aMalertDestroyed("agent-11", guid.c_str());
    EXPECT_EQ(m->alertCount(), 0);
    // Still ours to change and free (ASan reports a use after free otherwise).
    local->update(1, 0, "5.5.6", (Any*)nullptr);
    EXPECT_EQ(m->alertCount(), 1);
    delete local;
    EXPECT_EQ(m->alertCount(), 0);
}

// A board of thousands of received alerts under random updates, clears and agent resyncs keeps
// exactly the alerts a plain model keeps, and a resync clears exactly the agent's stale ones.
TEST(AlertManagerBoard, ALargeBoardAgreesWithAModelThroughUpdatesClearsAndResyncs) {
    DomainContext* d = DomainContext::findOrCreate(uniqueDomain("model").c_str(), nullptr);
    QibraneAlertManager* m = d->getAlertManager();
    LocalRecorder& rec = recorder();
    m->addLocalAlertListener(&rec);
    // The source is the agent that first raised the guid. The flag tells whether the alert has
    // been sent again since that agent's last sync began.
    struct Held {
        std::string source;
        bool refreshed;
    };
    std::map<std::string, Held> model;
    unsigned seed = 12345;
    auto rnd = [&](unsigned n) {
        // A generator with a fixed seed, so a failing step can be reproduced. Unsigned overflow
        // wraps by definition. The lowest bits of such a generator repeat after short cycles, so
        // they are shifted out before the remainder is taken.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    const int kAgents = 40;
    const int kGuids = 4000;
    auto source = [](unsigned a) { return "agent-" + std::to_string(a); };
    for (int step = 0; step < 30000; step++) {
        // Of 100 values, 0 to 59 are updates, 60 to 89 clears and 90 to 99 resyncs.
        unsigned op = rnd(100);
        if (op < 60) {
            std::string g = "g" + std::to_string(rnd(kGuids));
            std::string s = source(rnd(kAgents));
            m->aMalertUpdated(s.c_str(), receivedAlert(g.c_str(), "7.7.7"));
            // A guid already on the board stays with the agent that raised it.
            auto it = model.find(g);
            if (it == model.end())
                model[g] = Held{s, true};
            else
                it->second.refreshed = true;
        } else if (op < 90) {
            std::string g = "g" + std::to_string(rnd(kGuids));
            // A clear goes by the guid alone: the source given here raised none of the alerts.
            // Clearing a guid that is not on the board must do nothing, just as erase does in the
            // model.
            m->aMalertDestroyed("any", g.c_str());
            model.erase(g);
        } else {
            std::string s = source(rnd(kAgents));
            // The model drops its flags for this agent at the same point, so only what is sent
            // between here and the end of the sync counts as refreshed.
            m->aMonStartSync(s.c_str());
            for (auto& h : model)
                if (h.second.source == s) h.second.refreshed = false;
            // The agent sends about half of its alerts again.
            for (auto& h : model)
                if (h.second.source == s && rnd(2)) {
                    m->aMalertUpdated(s.c_str(), receivedAlert(h.first.c_str(), "7.7.7"));
                    h.second.refreshed = true;
                }
            std::set<std::string> stale;
            for (auto& h : model)
                if (h.second.source == s && !h.second.refreshed) stale.insert(h.first);
            // Clears recorded since the last resync, from the single-clear steps, would otherwise
            // be mixed with those of this sync.
            rec.cleared.clear();
            m->aMonEndSync(s.c_str(), s.c_str(), "127.0.0.1");
            std::set<std::string> cleared;
            // Keeps the guids in this case's own numbering, since the end of a sync may also clear
            // a state alert of the agent.
            for (const std::string& g : rec.cleared)
                if (g[0] == 'g') cleared.insert(g);
            // Stops the test at the first difference, because each later step builds on the board
            // and the model being equal.
            ASSERT_EQ(cleared, stale) << "step " << step;
            for (const std::string& g : stale) model.erase(g);
        }
        if (step % 500 == 0) {
            ASSERT_EQ(m->alertCount(), (int)model.size()) << "step " << step;
        }
    }
    EXPECT_EQ(m->alertCount(), (int)model.size());
    // Clearing everything the model still holds must empty the board, which shows that no alert
    // was left on it unknown to the model.
    for (auto& h : model) m->aMalertDestroyed("any", h.first.c_str());
    EXPECT_EQ(m->alertCount(), 0);
}
