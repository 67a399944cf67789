// The admission of unproven links in virtual time: the real AdmissionPlaces of a bus port (at a
// server and at an agent) and of the file-transfer port (its links waiting for their first words,
// and its children before their proof), driven by floods whose every link comes from an address
// never used before, beside honest peers of each kind. The model has the port's places and the
// victim choice of the product, handshakes that take the serving thread's time (known peers' first,
// the rest by how many links their address opened), round trips, login checks on two workers, the
// children's start; each honest peer tries again at once when turned away, and gives up after the
// client's wait. Each mix asserts, per honest kind, the share of tries that succeed and the most a
// peer waited. 1/10 of the time in the suite; QIB_ADMISSION_MODEL_SCALE=1 for the full minute.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <deque>
#include <map>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "runtime/admission.h"
#include "runtime/coms.h"
#include "runtime/stream.h"

namespace {

// Virtual microseconds.
typedef long long Us;
const Us kMs = 1000;
const Us kSec = 1000 * kMs;
// A client turned away tries again after this.
const Us kRetry = 20 * kMs;

// What the peer of a link does.
enum Kind {
    // Floods: a full handshake and a wrong login; a connect that never says a word; a hello, then
    // nothing.
    kFloodLogin,
    kFloodSilent,
    kFloodStall,
    // Honest: a user whose address is known; a newcomer's login; a peer proving itself by certificate
    // from an address it proved itself from before, or for the first time.
    kKnownUser,
    kNewcomer,
    kCertKnown,
    kCertNew,
};
const char* const kKindNames[] = {"flood",
                                  "silent flood",
                                  "stalling flood",
                                  "known user",
                                  "newcomer",
                                  "certificate peer (known)",
                                  "certificate peer (new)"};

bool honest(Kind k) { return k >= kKnownUser; }

// The costs the model gives the serving thread and the network.
struct Costs {
    Us rtt = 1 * kMs;
    // The server's first handshake step (its signature), and the next one.
    Us firstStep = 2 * kMs;
    Us nextStep = 300;
    // A password check on a worker; two workers.
    Us check = 50 * kMs;
    // A file-transfer child's start, until its peer can be heard.
    Us childStart = 300 * kMs;
    // The client's wait for its login or transfer.
    Us clientWait = 20 * kSec;
};

struct Link {
    Kind kind;
    uint32_t addr;
    bool known;
    Us acceptedAt = 0;
    Us movedAt = 0;
    // The peer's next words arrive at this time (0: none on their way); they wait for the server
    // once arrived.
    Us wordsAt = 0;
    int stepsDone = 0;
    bool inFlight = false;
    bool closed = false;
    // Honest: the peer this try belongs to.
    int peer = -1;
};

struct Peer {
    Kind kind;
    uint32_t addr;
    Us firstTry = 0;
    Us doneAt = -1;
    int tries = 0;
    bool gaveUp = false;
};

struct Figures {
    int peers = 0, done = 0, tries = 0;
    Us most = 0;
    std::vector<Us> waits;
};

// What the honest peers of kind k saw.
Figures figuresOf(const std::vector<Peer>& peers, Kind k) {
    Figures f;
    for (const Peer& p : peers) {
        if (p.kind != k) continue;
        f.peers++;
        f.tries += p.tries;
        if (p.doneAt >= 0) {
            f.done++;
            f.waits.push_back(p.doneAt - p.firstTry);
            f.most = std::max(f.most, p.doneAt - p.firstTry);
        }
    }
    return f;
}

// One bus port (the coms thread and the login workers) in virtual time.
class BusModel {
public:
    BusModel(long long total, long long fresh, const Costs& c, uint64_t seed)
        : _places(total, kMaxUnprovenPerAddress, fresh), _c(c), _rng(seed) {
        _places.seed(seed);
    }

    // Arrivals: a flood of kind k, rate a second, from never-used addresses, during [from, to).
    void flood(Kind k, int perSecond, Us from, Us to) {
        for (Us t = from; t < to; t += kSec / perSecond) _arrivals.push({t, -1, k});
    }
    // An honest peer of kind k starting at t.
    void honestAt(Kind k, Us t) {
        Peer p;
        p.kind = k;
        p.addr = k == kNewcomer || k == kCertNew ? 0x0a000000u + (uint32_t)_peers.size() : 0x0b000001u;
        p.firstTry = t;
        _peers.push_back(p);
        _arrivals.push({t, (int)_peers.size() - 1, k});
    }

    void run(Us until) {
        while (_now < until) {
            Us next = until;
            if (!_arrivals.empty()) next = std::min(next, _arrivals.top().at);
            // The serving thread takes the next ready step, known peers' first, when it is free.
            step();
            if (_busyUntil > _now) next = std::min(next, _busyUntil);
            for (Us w : _workerFree)
                if (w > _now) next = std::min(next, w);
            for (auto& pr : _proofs)
                if (pr.first > _now) next = std::min(next, pr.first);
            for (auto& [id, l] : _links)
                if (l.wordsAt > _now) next = std::min(next, l.wordsAt);
            if (next <= _now) next = _now + 1;
            _now = next;
            while (!_arrivals.empty() && _arrivals.top().at <= _now) {
                Arrival a = _arrivals.top();
                _arrivals.pop();
                accept(a);
            }
            for (size_t i = 0; i < _proofs.size();) {
                if (_proofs[i].first > _now) {
                    i++;
                    continue;
                }
                if (_links.count(_proofs[i].second)) proven(_proofs[i].second);
                _proofs.erase(_proofs.begin() + (long)i);
            }
            finishChecks();
            expire();
        }
    }

    Figures figures(Kind k) const { return figuresOf(_peers, k); }

    // Tries that found a place and ended in the peer's proof, over all tries.
    long long refused = 0, taken = 0;

private:
    struct Arrival {
        Us at;
        int peer;
        Kind kind;
        bool operator<(const Arrival& o) const { return at > o.at; }
    };

    bool moving(int id) const {
        const Link& l = _links.at(id);
        if (l.movedAt ? _now - l.movedAt < kHandshakeStallMs * kMs
                      : _now - l.acceptedAt < kFirstWordsMs * kMs)
            return true;
        // Its words arrived and wait for the server.
        return l.wordsAt && l.wordsAt <= _now;
    }

    void accept(const Arrival& a) {
        uint32_t addr = a.peer >= 0 ? _peers[a.peer].addr : _nextFlood++;
        if (a.peer >= 0) {
            Peer& p = _peers[a.peer];
            if (p.doneAt >= 0 || p.gaveUp) return;
            p.tries++;
        }
        bool known = _known.known(addr, _now / kMs) || a.kind == kKnownUser || a.kind == kCertKnown;
        int victim = -1;
        auto mv = [this](const int& id) { return moving(id); };
        AdmissionPlaces<int>::Verdict v = _places.admit(addr, known, mv, &victim);
        if (v == AdmissionPlaces<int>::kRefuse) {
            refused++;
            retry(a.peer);
            return;
        }
        if (v == AdmissionPlaces<int>::kTakeVictim) {
            taken++;
            close(victim);
        }
        int id = _nextId++;
        Link& l = _links[id];
        l.kind = a.kind;
        l.addr = addr;
        l.known = known;
        l.acceptedAt = _now;
        l.peer = a.peer;
        // The hello leaves with the connect's last packet.
        if (a.kind != kFloodSilent) l.wordsAt = _now + 50;
        _places.add(id, addr, known);
        _opened[addr]++;
    }

    void retry(int peer) {
        if (peer < 0) return;
        Peer& p = _peers[peer];
        if (_now - p.firstTry >= _c.clientWait) {
            p.gaveUp = true;
            return;
        }
        _arrivals.push({_now + kRetry, peer, p.kind});
    }

    void close(int id) {
        auto it = _links.find(id);
        if (it == _links.end()) return;
        _places.release(id);
        int peer = it->second.peer;
        _links.erase(it);
        retry(peer);
    }

    void proven(int id) {
        Link& l = _links.at(id);
        _known.proven(l.addr, _now / kMs);
        if (l.peer >= 0) _peers[l.peer].doneAt = _now;
        _places.release(id);
        _links.erase(id);
    }

    // The serving thread: one ready step at a time; known peers' links first, then by the links
    // their address opened, then the oldest.
    void step() {
        if (_busyUntil > _now) return;
        int best = -1;
        for (auto& [id, l] : _links) {
            if (!l.wordsAt || l.wordsAt > _now) continue;
            if (best < 0) {
                best = id;
                continue;
            }
            const Link& b = _links.at(best);
            if (l.known != b.known) {
                if (l.known) best = id;
                continue;
            }
            if (_opened[l.addr] != _opened[b.addr]) {
                if (_opened[l.addr] < _opened[b.addr]) best = id;
                continue;
            }
        }
        if (best < 0) return;
        Link& l = _links.at(best);
        l.wordsAt = 0;
        l.movedAt = _now;
        Us cost = l.stepsDone == 0 ? _c.firstStep : _c.nextStep;
        _busyUntil = _now + cost;
        l.stepsDone++;
        // Step 1: the server's flight; the peer answers a round trip later (a stalling flood never).
        // Step 2: the handshake ends; certificate peers are proven with their type, logins go to
        // a worker.
        if (l.stepsDone == 1) {
            if (l.kind != kFloodStall) l.wordsAt = _busyUntil + _c.rtt;
            return;
        }
        // The request counts as the link's step, as the handshake's do.
        l.movedAt = _busyUntil;
        if (l.kind == kCertKnown || l.kind == kCertNew) {
            l.inFlight = true;
            _proofs.push_back({_busyUntil, best});
            return;
        }
        l.inFlight = true;
        _checks.push_back(best);
    }

    void finishChecks() {
        for (int w = 0; w < 2; w++) {
            if (_workerFree[w] > _now) continue;
            if (_checking[w] > 0) {
                int id = _checking[w];
                _checking[w] = 0;
                auto it = _links.find(id);
                if (it != _links.end()) {
                    if (honest(it->second.kind))
                        proven(id);
                    else
                        close(id);
                }
            }
            // Gone links' requests leave the line.
            _checks.erase(std::remove_if(_checks.begin(), _checks.end(),
                                         [this](int id) { return _links.find(id) == _links.end(); }),
                          _checks.end());
            if (_checks.empty()) continue;
            // Names in turn: an honest name's request goes before the flood's every other time.
            size_t pick = 0;
            if (_honestTurn)
                for (size_t i = 0; i < _checks.size(); i++)
                    if (honest(_links.at(_checks[i]).kind)) {
                        pick = i;
                        break;
                    }
            _honestTurn = !_honestTurn;
            _checking[w] = _checks[pick];
            _checks.erase(_checks.begin() + (long)pick);
            _workerFree[w] = _now + _c.check;
        }
        // The line is bounded: beyond it the oldest request's link ends.
        while (_checks.size() > (size_t)kMaxUnprovenWaiting) {
            int id = _checks.front();
            _checks.pop_front();
            close(id);
        }
    }

    // Links that have not logged in within the login time go.
    void expire() {
        std::vector<int> late;
        for (auto& [id, l] : _links)
            if (_now - l.acceptedAt >= (Us)T_LOGIN * kMs && !l.inFlight) late.push_back(id);
        for (int id : late) close(id);
    }

    AdmissionPlaces<int> _places;
    Costs _c;
    std::mt19937_64 _rng;
    ProvenAddresses _known;
    std::priority_queue<Arrival> _arrivals;
    std::map<int, Link> _links;
    std::map<uint32_t, long long> _opened;
    std::vector<Peer> _peers;
    std::deque<int> _checks;
    Us _workerFree[2] = {0, 0};
    int _checking[2] = {0, 0};
    std::vector<std::pair<Us, int>> _proofs;
    bool _honestTurn = true;
    Us _now = 0;
    Us _busyUntil = 0;
    uint32_t _nextFlood = 0x7f010001u;
    int _nextId = 1;
};

double scale() {
    const char* s = getenv("QIB_ADMISSION_MODEL_SCALE");
    double v = s ? atof(s) : 0.1;
    return v > 0 && v <= 1 ? v : 0.1;
}

Us percentile(std::vector<Us> v, double q) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (size_t)(q * (double)v.size()))];
}

// Each honest kind's bound: the least share of tries that succeed, and the most a peer waits.
struct Bound {
    Kind kind;
    double leastChance;
    Us mostWait;
};

void report(const char* mix, const BusModel& m, const std::vector<Bound>& bounds) {
    for (const Bound& b : bounds) {
        Figures f = m.figures(b.kind);
        double chance = f.tries ? (double)f.done / f.tries : 0;
        fprintf(
            stderr,
            "%s: %s: %d of %d in, %d tries (%.0f%% each), wait median %lld ms, 99th %lld ms, most %lld ms\n",
            mix, kKindNames[b.kind], f.done, f.peers, f.tries, 100 * chance, percentile(f.waits, 0.5) / kMs,
            percentile(f.waits, 0.99) / kMs, f.most / kMs);
        EXPECT_EQ(f.done, f.peers) << mix << ": " << kKindNames[b.kind];
        EXPECT_GE(chance, b.leastChance) << mix << ": " << kKindNames[b.kind];
        EXPECT_LE(f.most, b.mostWait) << mix << ": " << kKindNames[b.kind];
    }
    fprintf(stderr, "%s: %lld refused at the accept, %lld closed to make room\n", mix, m.refused, m.taken);
}

// Honest peers of each kind given, one every `every` through the run, after the flood began.
void honestPeers(BusModel& m, const std::vector<Kind>& kinds, Us from, Us to, Us every) {
    int i = 0;
    for (Us t = from; t < to; t += every, i++) m.honestAt(kinds[(size_t)i % kinds.size()], t);
}

struct Mix {
    const char* name;
    Kind flood;
    int perSecond;
    // At an agent: no user logs in, its clients prove themselves by certificate.
    bool agent;
};

class AdmissionModel : public ::testing::TestWithParam<Mix> {};

// A bus port (the daemon's 16,384 unproven places at most, 128 for fresh addresses) under a flood of
// never-reused addresses, up to a thousand new ones a second.
TEST_P(AdmissionModel, EveryHonestKindGetsInWithinItsBoundUnderAFloodOfNeverReusedAddresses) {
    const Mix& mix = GetParam();
    const Us run = (Us)(60 * kSec * scale());
    Costs c;
    BusModel m(16384, 128, c, 42);
    // The flood goes on as long as the last honest peer may wait.
    m.flood(mix.flood, mix.perSecond, 0, run + c.clientWait);
    std::vector<Kind> kinds = mix.agent ? std::vector<Kind>{kCertKnown, kCertNew}
                                        : std::vector<Kind>{kKnownUser, kNewcomer, kCertKnown};
    honestPeers(m, kinds, 2 * kSec, run, 200 * kMs);
    m.run(run + c.clientWait);
    std::vector<Bound> bounds;
    // A known peer has its own places: it is never turned away. A newcomer's try succeeds at least
    // about as often as places free up over the flood's arrivals (the serving thread's handshakes
    // over a thousand a second), and it tries again at once.
    for (Kind k : kinds)
        bounds.push_back(k == kKnownUser || k == kCertKnown ? Bound{k, 0.99, 3 * kSec}
                                                            : Bound{k, 0.05, 10 * kSec});
    report(mix.name, m, bounds);
}

INSTANTIATE_TEST_SUITE_P(Floods, AdmissionModel,
                         ::testing::Values(Mix{"ServerLoginFlood1000", kFloodLogin, 1000, false},
                                           Mix{"ServerSilentFlood1000", kFloodSilent, 1000, false},
                                           Mix{"ServerStallingFlood1000", kFloodStall, 1000, false},
                                           Mix{"AgentLoginFlood1000", kFloodLogin, 1000, true},
                                           Mix{"AgentSilentFlood1000", kFloodSilent, 1000, true},
                                           Mix{"AgentStallingFlood1000", kFloodStall, 1000, true}),
                         [](const ::testing::TestParamInfo<Mix>& i) { return std::string(i.param.name); });

// The file-transfer port: links wait for their first words in the listen thread's places, then a
// child starts, counted among the unproven children until its peer proves itself.
class FtModel {
public:
    FtModel(const Costs& c, uint64_t seed)
        : _waiting(StreamConnector::kMaxWaiting, StreamConnector::kMaxWaitingPerAddress,
                   StreamConnector::kMaxFreshWaiting),
          _children(64, 8, 48),
          _c(c) {
        _waiting.seed(seed);
        _children.seed(seed + 1);
    }
    struct Arrival {
        Us at;
        int peer;
        Kind kind;
        bool operator<(const Arrival& o) const { return at > o.at; }
    };
    void flood(Kind k, int perSecond, Us from, Us to) {
        for (Us t = from; t < to; t += kSec / perSecond) _arrivals.push({t, -1, k});
    }
    void honestAt(Kind k, Us t) {
        Peer p;
        p.kind = k;
        p.addr = k == kCertNew ? 0x0a000000u + (uint32_t)_peers.size() : 0x0b000001u;
        p.firstTry = t;
        _peers.push_back(p);
        _arrivals.push({t, (int)_peers.size() - 1, k});
    }
    void run(Us until) {
        while (!_arrivals.empty() && _arrivals.top().at < until) {
            Arrival a = _arrivals.top();
            _arrivals.pop();
            _now = a.at;
            settle();
            if (a.peer == -2) continue;
            accept(a);
        }
    }
    Figures figures(Kind k) const { return figuresOf(_peers, k); }
    long long children = 0;

private:
    struct Child {
        int peer;
        uint32_t addr;
        Us startedAt;
        // When its peer proves itself (honest), or -1.
        Us provenAt;
    };

    void retry(int peer) {
        if (peer < 0) return;
        Peer& p = _peers[peer];
        if (_now - p.firstTry >= _c.clientWait) return;
        _arrivals.push({_now + kRetry, peer, p.kind});
    }

    // Silent links past their wait go; children end at their proof or time-out.
    void settle() {
        for (auto it = _silent.begin(); it != _silent.end();) {
            if (_now - it->second >= StreamConnector::kFirstWordsWaitMs * kMs) {
                _waiting.release(it->first);
                it = _silent.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = _running.begin(); it != _running.end();) {
            Child& c = it->second;
            if (c.provenAt >= 0 && c.provenAt <= _now) {
                _known.proven(c.addr, c.provenAt / kMs);
                if (c.peer >= 0 && _peers[c.peer].doneAt < 0) _peers[c.peer].doneAt = c.provenAt;
                _children.release(it->first);
                it = _running.erase(it);
            } else if (_now - c.startedAt >= (Us)T_LOGIN * kMs) {
                _children.release(it->first);
                it = _running.erase(it);
            } else {
                ++it;
            }
        }
    }

    void accept(const Arrival& a) {
        uint32_t addr = a.peer >= 0 ? _peers[a.peer].addr : _nextFlood++;
        if (a.peer >= 0) {
            Peer& p = _peers[a.peer];
            if (p.doneAt >= 0) return;
            p.tries++;
        }
        bool known = _known.known(addr, _now / kMs) || a.kind == kCertKnown;
        if (a.kind == kFloodSilent) {
            int victim = -1;
            auto mv = [this](const int& id) { return _now - _silent[id] < kFirstWordsMs * kMs; };
            auto v = _waiting.admit(addr, known, mv, &victim);
            if (v == AdmissionPlaces<int>::kRefuse) return;
            if (v == AdmissionPlaces<int>::kTakeVictim) {
                _waiting.release(victim);
                _silent.erase(victim);
            }
            int id = _nextId++;
            _waiting.add(id, addr, known);
            _silent[id] = _now;
            return;
        }
        // First words at once: a child, if it has a place.
        int victim = -1;
        auto starting = [this](const int& id) { return _now - _running[id].startedAt < 2000 * kMs; };
        auto v = _children.admit(addr, known, starting, &victim);
        if (v == AdmissionPlaces<int>::kRefuse) {
            retry(a.peer);
            return;
        }
        if (v == AdmissionPlaces<int>::kTakeVictim) {
            _children.release(victim);
            int peer = _running[victim].peer;
            _running.erase(victim);
            retry(peer);
        }
        int id = _nextId++;
        _children.add(id, addr, known);
        children++;
        Child c{a.peer, addr, _now, -1};
        if (a.peer >= 0) c.provenAt = _now + _c.childStart + 3 * _c.rtt;
        _running[id] = c;
        if (c.provenAt >= 0) _arrivals.push({c.provenAt, -2, a.kind});
    }

    AdmissionPlaces<int> _waiting;
    AdmissionPlaces<int> _children;
    Costs _c;
    ProvenAddresses _known;
    std::priority_queue<Arrival> _arrivals;
    std::map<int, Us> _silent;
    std::map<int, Child> _running;
    std::vector<Peer> _peers;
    Us _now = 0;
    uint32_t _nextFlood = 0x7f010001u;
    int _nextId = 1;
};

// The file-transfer port under a thousand silent links a second from never-reused addresses, and
// under a hundred a second that say their first words and then nothing (each a child).
TEST(FtPortModel, TransfersGetInUnderFloodsOfNeverReusedAddresses) {
    struct Case {
        const char* name;
        Kind flood;
        int perSecond;
        double leastNewChance;
    } cases[] = {{"SilentFlood1000", kFloodSilent, 1000, 0.99}, {"StallingFlood100", kFloodStall, 100, 0.05}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Us run = (Us)(60 * kSec * scale());
        Costs c;
        FtModel m(c, 7);
        m.flood(k.flood, k.perSecond, 0, run + c.clientWait);
        int i = 0;
        for (Us t = 2 * kSec; t < run; t += 500 * kMs, i++) m.honestAt(i % 2 ? kCertNew : kCertKnown, t);
        m.run(run + c.clientWait);
        for (Kind kind : {kCertKnown, kCertNew}) {
            Figures f = m.figures(kind);
            double chance = f.tries ? (double)f.done / f.tries : 0;
            fprintf(stderr,
                    "ft %s: %s: %d of %d in, %d tries (%.0f%% each), wait median %lld ms, most %lld ms\n",
                    k.name, kKindNames[kind], f.done, f.peers, f.tries, 100 * chance,
                    percentile(f.waits, 0.5) / kMs, f.most / kMs);
            EXPECT_EQ(f.done, f.peers) << kKindNames[kind];
            EXPECT_GE(chance, kind == kCertKnown ? 0.99 : k.leastNewChance) << kKindNames[kind];
            EXPECT_LE(f.most, kind == kCertKnown ? 1 * kSec : 15 * kSec) << kKindNames[kind];
        }
        fprintf(stderr, "ft %s: %lld children started\n", k.name, m.children);
        // Silent links start no child: the honest ones alone do.
        if (k.flood == kFloodSilent) {
            EXPECT_LE(m.children, (long long)m.figures(kCertKnown).tries + m.figures(kCertNew).tries);
        }
    }
}

}  // namespace
