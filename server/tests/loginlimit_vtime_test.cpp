// The login limit and the login workers' queue driven together in virtual time, with thousands of
// addresses of each kind at once: guessers as fast as answered, guessers pacing their guesses past the
// window, users who mistype once or twice and then log in, newcomers, users who logged in before, a
// restart of the daemon in the middle, several names. The login port is modelled as the daemon runs it
// (two workers over the real RequestQueue, a request that must wait comes back without a worker, the
// real LoginLimit deciding), and every honest login's wait is held to the bound its rule gives.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "runtime/coms.h"
#include "runtime/requestqueue.h"
#include "server/authserv.h"
#include "server/loginlimit.h"
#include "server/qibrane.h"

namespace {

long long _vnow = 0;
long long virtualNow() { return _vnow; }

// What a password check takes on a worker (right or wrong alike: the modules' failure wait is not
// slept there), and the work of a request before and around its check.
const long long kCheckMs = 50;
const long long kRequestMs = 2;
// The client library's own login wait.
const long long kClientWaitMs = 20000;

enum Kind {
    kGuesser,       // wrong passwords as fast as answered, on several links
    kPacedGuesser,  // one wrong password at a time, the next 61 s after the answer
    kTypoKnown,     // logged in before; then one or two wrong passwords, then right ones
    kTypoNewcomer,  // never seen; one or two wrong passwords, then right ones
    kNewcomer,      // never seen; right passwords
    kKnown,         // logged in before; right passwords
    kPast,          // logged in before the run, one pair each; sends nothing
};

const char* kindName(Kind k) {
    static const char* names[] = {"guesser",  "paced guesser", "typo (known)", "typo (newcomer)",
                                  "newcomer", "known",         "past"};
    return names[k];
}

struct Group {
    Kind kind;
    int addresses;
    const char* name;
    // Links per address (guessers), typos before the right logins, right logins.
    int links = 1;
    int typos = 0;
    int rights = 3;
    // When the group starts, and the pause between an honest address's logins (ms).
    long long startMs = 0;
    long long pauseMs = 3000;
    // Over how long the addresses' first logins are spread (honest users come one by one).
    long long spreadMs = 1000;
    // The addresses take the names name0, name1, ... in turn (1: name itself).
    int names = 1;
    // The count of addresses is not scaled.
    bool fixed = false;
    // The bound of an honest right login's wait (0: boundOf its kind), and the least share of its
    // right logins answered 0 (1: every one within the bound).
    long long boundMs = 0;
    double chance = 1;
};

struct Mix {
    const char* what;
    std::vector<Group> groups;
    long long runMs;
    // A restart of the daemon at this time (0: none).
    long long restartMs = 0;
};

struct Client;

// One login request on its link.
struct Request {
    Client* client;
    bool right;
    long long sent;
    int waits = 0;
    // Queued as a line vouched for.
    bool ahead = false;
    // The link went (the client gave up, the daemon ended it, a restart): it is answered no more.
    bool gone = false;
};

struct Client {
    Kind kind;
    uint32_t ip;
    std::string address;
    std::string name;
    int typos = 0;
    int rights = 0;
    long long pauseMs = 0;
    const Group* group = nullptr;
    int sentTypos = 0;
    int sentRights = 0;
    bool honest() const { return kind != kGuesser && kind != kPacedGuesser && kind != kPast; }
};

// What an honest login met.
struct Outcome {
    Kind kind;
    const Group* group;
    std::string name;
    bool afterTypo;
    int code;  // 0 logged in, 20 refused, 39 come back later, 11 link ended, 19 client gave up
    long long waitMs;
    // Its request went as one of a line vouched for (the pair known).
    bool vouched;
};

class Model {
public:
    Model(const Mix& mix, double scale) : _mix(mix), _t0(_vnow), _scale(scale) { makeQueue(); }
    ~Model() {
        for (Worker& w : _workers) w.check.reset();
    }

    void run() {
        uint32_t next = (10u << 24) + 1;
        // Logins before the run, a ms apart in their groups' order: which is oldest is never a tie.
        long long past = _t0 - 60000;
        for (const Group& g : _mix.groups) {
            int addresses = g.fixed ? g.addresses : std::max(1, (int)(g.addresses * _scale));
            for (int a = 0; a < addresses; a++) {
                uint32_t ip = next++;
                char dotted[32];
                snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255,
                         ip & 255);
                std::string name = g.names > 1 ? g.name + std::to_string(a % g.names) : g.name;
                _clients.emplace_back(new Client{g.kind, ip, dotted, name, g.typos, g.rights, g.pauseMs, &g});
                Client* c = _clients.back().get();
                if (c->kind == kKnown || c->kind == kTypoKnown || c->kind == kPast) {
                    _vnow = past++;
                    LoginLimit::record(c->address.c_str(), c->name.c_str(), true);
                    _vnow = _t0;
                }
                if (c->kind == kPast) continue;
                int links = c->honest() || c->kind == kPacedGuesser ? 1 : g.links;
                // Spread over the first second, as connects are.
                for (int l = 0; l < links; l++)
                    at(_t0 + g.startMs + (a * 7919LL + l * 104729LL) % g.spreadMs, [this, c] { send(c); });
            }
        }
        if (_mix.restartMs) at(_t0 + _mix.restartMs, [this] { restart(); });
        while (!_events.empty() && _events.top().t <= _t0 + _mix.runMs) {
            Event e = _events.top();
            _events.pop();
            _vnow = e.t;
            _actions[e.id]();
            _actions.erase(e.id);
            serve();
        }
    }

    const std::vector<Outcome>& outcomes() const { return _outcomes; }
    // Password checks made per name, and per address of kind.
    std::map<std::string, long long> checksByName;
    std::map<Kind, long long> checksByKind;
    std::map<Kind, long long> addressesOfKind;

private:
    struct Event {
        long long t;
        long long id;
        bool operator<(const Event& o) const { return t != o.t ? t > o.t : id > o.id; }
    };
    struct Worker {
        Request* req = nullptr;
        std::unique_ptr<LoginLimit::Check> check;
        bool busy = false;
    };

    void at(long long t, std::function<void()> f) {
        long long id = ++_ids;
        _actions[id] = std::move(f);
        _events.push(Event{std::max(t, _vnow), id});
    }

    void makeQueue() {
        _queue.reset(new RequestQueue<Request*>(kMaxUnprovenWaiting, kMaxUnprovenWaitingPerAddress,
                                                AuthWorkerPool::kPerName));
    }

    // A client sends its next login on a fresh link.
    void send(Client* c) {
        if (c->honest() && c->sentTypos + c->sentRights >= c->typos + c->rights) return;
        bool right = c->honest() && c->sentTypos >= c->typos;
        if (c->honest()) (right ? c->sentRights : c->sentTypos)++;
        Request* r = new Request{c, right, _vnow};
        _live.emplace_back(r);
        if (_down) {
            // The daemon is not listening: the link fails.
            answer(r, 11);
            return;
        }
        if (c->honest())
            at(_vnow + kClientWaitMs, [this, r] {
                if (!r->gone) answer(r, 19);
            });
        Request* dropped = nullptr;
        uint32_t from = 0;
        r->ahead = LoginLimit::knownFor(c->address.c_str(), c->name.c_str());
        RequestQueue<Request*>::Outcome out = _queue->pushUnproven(c->ip, r, &dropped, &from, r->ahead,
                                                                   AuthWorkerPool::lineName(c->name.c_str()));
        if (out == RequestQueue<Request*>::kRefused) {
            answer(r, 11);
            return;
        }
        if (dropped) {
            if (dropped->waits > 0)
                LoginLimit::leaveLine(dropped->client->address.c_str(), dropped->client->name.c_str());
            answer(dropped, 11);
        }
    }

    // The request's link answered (or went): the client goes on.
    void answer(Request* r, int code) {
        if (r->gone) return;
        r->gone = true;
        Client* c = r->client;
        if (c->honest()) {
            _outcomes.push_back(Outcome{c->kind, c->group, c->name, c->sentTypos > 0 && r->right,
                                        r->right ? code : -code, _vnow - r->sent, r->ahead});
            at(_vnow + c->pauseMs, [this, c] { send(c); });
            return;
        }
        // A flood's link opens again, or sends again, as soon as it can: a new link takes a while.
        long long pause = c->kind == kPacedGuesser ? 61000 : code == 11 ? 1000 : 100;
        at(_vnow + pause, [this, c] { send(c); });
    }

    // Free workers take requests, as the pool's do.
    void serve() {
        for (size_t w = 0; w < _workers.size(); w++) {
            if (_workers[w].busy) continue;
            Request* r = nullptr;
            bool unproven = false;
            uint32_t addr = 0;
            std::string name;
            if (!_queue->take(&r, &unproven, &addr, &name)) return;
            _workers[w].busy = true;
            _workers[w].req = r;
            begin(w, name);
        }
    }

    // doAuth on worker w.
    void begin(size_t w, const std::string& line) {
        Request* r = _workers[w].req;
        Client* c = r->client;
        if (r->gone) {
            if (r->waits > 0) LoginLimit::leaveLine(c->address.c_str(), c->name.c_str());
            finish(w, line, kRequestMs, -1);
            return;
        }
        bool delayWaited = true, holdBack = true;
        long long later =
            LoginLimit::beforeCheck(c->address.c_str(), c->name.c_str(), r->waits, &delayWaited, &holdBack);
        if (later > 0) {
            again(w, line, later);
            return;
        }
        if (later < 0) {
            finish(w, line, kRequestMs, 39);
            return;
        }
        _workers[w].check.reset(
            new LoginLimit::Check(c->address.c_str(), c->name.c_str(), delayWaited, holdBack));
        LoginLimit::Check& check = *_workers[w].check;
        if (long long wait = check.laterMs()) {
            _workers[w].check.reset();
            again(w, line, wait);
            return;
        }
        if (!check.admitted()) {
            int code = check.unchecked() ? 39 : 20;
            _workers[w].check.reset();
            finish(w, line, kRequestMs, code);
            return;
        }
        checksByName[c->name]++;
        checksByKind[c->kind]++;
        int epoch = _epoch;
        at(_vnow + kCheckMs, [this, w, line, epoch] {
            if (epoch != _epoch) return;
            Request* rr = _workers[w].req;
            _workers[w].check->record(rr->right);
            _workers[w].check.reset();
            finish(w, line, kCheckMs, rr->right ? 0 : 20, false);
        });
    }

    // The request comes back after ms without a worker.
    void again(size_t w, const std::string& line, long long ms) {
        Request* r = _workers[w].req;
        r->waits++;
        uint32_t ip = r->client->ip;
        bool ahead = LoginLimit::knownFor(r->client->address.c_str(), r->client->name.c_str());
        int epoch = _epoch;
        at(_vnow + ms, [this, r, ip, ahead, line, epoch] {
            if (epoch != _epoch) return;
            r->ahead = ahead;
            _queue->returnUnproven(ip, r, ahead, line);
        });
        release(w, line, kRequestMs);
    }

    // The request ends having taken costMs of the worker; the worker is free at once when that time
    // has passed already (later: it passes from now).
    void finish(size_t w, const std::string& line, long long costMs, int code, bool later = true) {
        Request* r = _workers[w].req;
        if (code >= 0) answer(r, code);
        release(w, line, costMs, later);
    }

    void release(size_t w, const std::string& line, long long costMs, bool later = true) {
        _queue->charge(_workers[w].req->client->ip, costMs, line, _workers[w].req->ahead);
        _workers[w].req = nullptr;
        if (!later) {
            _workers[w].busy = false;
            return;
        }
        int epoch = _epoch;
        at(_vnow + costMs, [this, w, epoch] {
            if (epoch == _epoch) _workers[w].busy = false;
        });
    }

    // The daemon restarts: every link goes, the limit forgets all but the known pairs it kept on file,
    // and it listens again a few seconds later.
    void restart() {
        std::string kept = LoginLimit::knownText(_vnow);
        for (Worker& w : _workers) {
            w.check.reset();
            w.busy = false;
            w.req = nullptr;
        }
        _epoch++;
        for (auto& r : _live) answer(r.get(), 11);
        LoginLimit::reset();
        makeQueue();
        _down = true;
        at(_vnow + 3000, [this, kept] {
            ASSERT_GE(LoginLimit::loadKnown(kept, _vnow), 0);
            _down = false;
        });
    }

    const Mix& _mix;
    long long _t0;
    double _scale;
    std::priority_queue<Event> _events;
    std::map<long long, std::function<void()>> _actions;
    long long _ids = 0;
    std::unique_ptr<RequestQueue<Request*>> _queue;
    std::vector<std::unique_ptr<Client>> _clients;
    std::vector<std::unique_ptr<Request>> _live;
    std::vector<Worker> _workers{2};
    std::vector<Outcome> _outcomes;
    bool _down = false;
    int _epoch = 0;
};

class LimitInVirtualTime : public ::testing::Test {
protected:
    void SetUp() override {
        _saved = _qibTimeFactor;
        _qibTimeFactor = 1;
        _vnow = 1000000;
        LoginLimit::reset();
        LoginLimit::setClock(virtualNow);
    }
    void TearDown() override {
        LoginLimit::setClock(nullptr);
        LoginLimit::reset();
        _qibTimeFactor = _saved;
    }
    double _saved;
};

// The bound of an honest login's wait, by its rule: where its name logged in rightly from its address
// it waits for no one but the checks under way and other such logins; a newcomer or a user who
// mistyped, of a name no flood asks about, waits for a turn of each other name at most. The right
// logins of a name a flood of fresh addresses asks about are measured, not bound: nothing tells such
// a newcomer from the flood's addresses (see the note printed).
long long boundOf(Kind k) {
    switch (k) {
        case kKnown:
        case kTypoKnown:
            return 1000;
        default:
            return 3000;
    }
}

TEST_F(LimitInVirtualTime, EveryHonestLoginIsAnsweredWithinItsRulesBound) {
    const long long kMin = 60000;
    // Honest users come one by one over minutes: two workers check some 40 passwords a second.
    const long long kSpread = 3 * kMin;
    Mix mixes[] = {
        {"a paced flood of 40 addresses; the known address mistypes once, then logs in",
         {{kPacedGuesser, 40, "u1"}, {kTypoKnown, 1, "u1", 1, 1, 4, 70000, 2000}},
         3 * kMin},
        {"3,000 paced guessers of one name beside its known users mistyping and newcomers of others",
         {{kPacedGuesser, 3000, "u1", 1, 0, 0, 0, 0, kMin},
          {kTypoKnown, 1000, "u1", 1, 2, 1, 20000, 3000, kSpread},
          {kKnown, 1000, "u1", 1, 0, 1, 20000, 0, kSpread},
          {kNewcomer, 1000, "u2", 1, 0, 1, 20000, 0, kSpread},
          {kTypoNewcomer, 1000, "u3", 1, 1, 1, 20000, 3000, kSpread}},
         4 * kMin},
        // Honest logins about two thirds of what the two workers check (each typo a check too).
        {"2,000 fresh addresses guessing one name as fast as answered, its known users, newcomers of others",
         {{kGuesser, 2000, "u1", 2},
          {kKnown, 1000, "u1", 1, 0, 1, 5000, 0, kSpread},
          {kTypoKnown, 500, "u1", 1, 2, 1, 5000, 3000, kSpread},
          {kNewcomer, 1000, "u2", 1, 0, 1, 5000, 0, kSpread},
          {kTypoNewcomer, 500, "root", 1, 2, 1, 5000, 2000, kSpread}},
         3 * kMin + 20000},
        // The known users' return takes some 17 checks a second before every other line: the
        // newcomers of the third name come at less than its turn among three of what is left.
        {"known users, a restart, then 2,000 fresh addresses guessing their name and another",
         {{kKnown, 1000, "u1", 1, 0, 2, 0, 100000, kMin},
          {kGuesser, 1000, "u1", 2, 0, 0, 70000},
          {kGuesser, 1000, "u2", 2, 0, 0, 70000},
          {kNewcomer, 500, "u3", 1, 0, 1, 75000, 0, 2 * kMin}},
         4 * kMin,
         65000},
        {"three names flooded by 1,500 fresh addresses each, known users of each, newcomers of a fourth",
         {{kGuesser, 1500, "u1"},
          {kGuesser, 1500, "u2"},
          {kGuesser, 1500, "root"},
          {kKnown, 1000, "u1", 1, 0, 1, 5000, 0, kSpread},
          {kKnown, 1000, "root", 1, 0, 1, 5000, 0, kSpread},
          {kTypoKnown, 1000, "u2", 1, 1, 1, 5000, 3000, kSpread},
          {kNewcomer, 1000, "u3", 1, 0, 1, 5000, 0, kSpread}},
         3 * kMin + 20000},
        {"paced guessers and a fast flood of one name, a restart, known users and newcomers of others",
         {{kPacedGuesser, 2000, "root", 1, 0, 0, 0, 0, kMin},
          {kGuesser, 1000, "root", 2},
          {kKnown, 1000, "root", 1, 0, 2, 10000, 100000, kSpread},
          {kTypoKnown, 1000, "u1", 1, 1, 2, 10000, 100000, kSpread},
          {kNewcomer, 1000, "u2", 1, 0, 1, 10000, 0, kSpread}},
         4 * kMin,
         90000},
        // The known pairs of one user fill what the limit keeps, then it logs in from ever more fresh
        // addresses while a flood asks about another name: that name's known users stay known.
        {"one user logging in rightly from 10,000 fresh addresses beside another name's known users",
         {{kKnown, 1000, "u2", 1, 0, 2, 60000, 30000, kSpread},
          {kPast, LoginLimit::kKnownAddresses, "u1", 1, 0, 0, 0, 0, 1000, 1, true},
          {kNewcomer, 2000, "u1", 1, 0, 1, 5000, 0, kSpread},
          {kGuesser, 2000, "u2", 2, 0, 0, 20000}},
         4 * kMin},
        // Thirty names flooded from fresh addresses, ten of them names users logged in with before.
        // Newcomers of a name of the shared turn wait among its names, measured by a looser bound.
        {"a flood spread over 30 names, real and not, beside known users, newcomers of a real name and of "
         "another",
         {{kPast, 10, "f", 1, 0, 0, 0, 0, 1000, 10, true},
          {kGuesser, 3000, "f", 2, 0, 0, 0, 0, 1000, 30},
          // Known users and newcomers of u1 within the pairs a name keeps: past that, each newcomer's
          // first login makes a known user who has not logged in yet a newcomer again.
          {kKnown, LoginLimit::kKnownPerName - 300, "u1", 1, 0, 1, 5000, 0, kSpread},
          {kNewcomer, 300, "u1", 1, 0, 1, 5000, 0, kSpread},
          {kNewcomer, 300, "u2", 1, 0, 1, 5000, 0, kSpread, 1, false, 10000, 0.9}},
         3 * kMin + 20000},
    };
    // Thousands of addresses of each kind by hand (QIB_LOGIN_MODEL_SCALE=1); a twentieth in the suite.
    const char* scaleText = getenv("QIB_LOGIN_MODEL_SCALE");
    double scale = scaleText ? atof(scaleText) : 0.05;
    if (scale <= 0) scale = 0.05;
    // By hand, the mixes whose text holds QIB_LOGIN_MODEL_MIX only.
    const char* only = getenv("QIB_LOGIN_MODEL_MIX");
    for (const Mix& mix : mixes) {
        if (only && !strstr(mix.what, only)) continue;
        SCOPED_TRACE(mix.what);
        LoginLimit::reset();
        _vnow = 1000000;
        std::vector<Outcome> got;
        std::map<std::string, long long> byName;
        {
            Model m(mix, scale);
            m.run();
            got = m.outcomes();
            byName = m.checksByName;
        }
        // By group: each honest kind of each name its own figures.
        std::map<const Group*, std::vector<long long>> waits;
        std::map<const Group*, int> late, answered, unvouched;
        std::map<const Group*, std::map<int, int>> codes;
        for (const Outcome& o : got) {
            if (o.code < 0) continue;  // the mistyped ones: answered as they are
            if (o.code == 11 && mix.restartMs) {
                // Links the restart took, or made while the daemon was down.
                continue;
            }
            long long bound = o.group->boundMs ? o.group->boundMs : boundOf(o.kind);
            waits[o.group].push_back(o.code == 0 ? o.waitMs : kClientWaitMs + 1);
            codes[o.group][o.code]++;
            if (o.code == 0) answered[o.group]++;
            if (o.code == 0 && o.waitMs > bound) late[o.group]++;
            if (!o.vouched) unvouched[o.group]++;
        }
        fprintf(stderr, "%s (addresses x%.2f):\n", mix.what, scale);
        for (auto& kv : waits) {
            const Group& g = *kv.first;
            std::vector<long long>& v = kv.second;
            std::sort(v.begin(), v.end());
            long long bound = g.boundMs ? g.boundMs : boundOf(g.kind);
            double chance = (double)answered[&g] / (double)v.size();
            std::string label = std::string(kindName(g.kind)) + " of " + g.name;
            fprintf(stderr,
                    "  %-22s %5zu right logins: in %.1f%% (least %.1f%%); median %lld ms, 99th %lld ms, most "
                    "%lld ms; over %lld ms: %d\n",
                    label.c_str(), v.size(), 100 * chance, 100 * g.chance, v[v.size() / 2],
                    v[v.size() * 99 / 100], v.back(), bound, late[&g]);
            for (auto& c : codes[&g])
                if (c.first) fprintf(stderr, "    answered %d: %d\n", c.first, c.second);
            EXPECT_GE(chance, g.chance) << label;
            EXPECT_EQ(0, late[&g]) << label;
            // Who logged in before is known still, whatever other users did since.
            if (g.kind == kKnown) {
                EXPECT_EQ(0, unvouched[&g]) << label << ": not known";
            }
        }
        for (auto& kv : byName)
            fprintf(stderr, "  checks of %s: %lld (%.1f a minute)\n", kv.first.c_str(), kv.second,
                    kv.second * 60000.0 / mix.runMs);
    }
}

}  // namespace
