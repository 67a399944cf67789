// The file-transfer port in virtual time: the real places of its links waiting for their first TLS
// record and their start (AdmissionPlaces), the real start rates (StartRate) and the unproven
// children's places, under an adversary that chooses its addresses (a fresh one per link, one
// address, the known peer's own, or another known one), its rate (10 to 10,000 new links a second)
// and what each link does: nothing, a hello trickled and never whole, a whole hello and its close, or
// a whole hello and then nothing more (its child waits out the proof time). Honest peers try once
// each: a known peer's transfer and a newcomer's. Each mix asserts the known peer's chance and wait,
// the host's starts a second and processors, and, where the flood starts nothing, the newcomer's
// chance against exp(-rate * h / N). 5 s of each mix in the suite; QIB_FTPORT_MODEL_SCALE=1 for a
// minute. Starts may hold the starting thread, as on a loaded host, behind its queue of a place for
// each kind.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <deque>
#include <map>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "runtime/admission.h"
#include "runtime/coms.h"
#include "runtime/stream.h"

namespace {

typedef long long Us;
const Us kMs = 1000;
const Us kSec = 1000 * kMs;
// A round trip, a child's start (its process, until its peer is heard), and the processor time a
// start costs the host.
const Us kRtt = 1 * kMs;
const Us kChildStart = 300 * kMs;
const double kStartCost = 0.25;
// The unproven children's places of the daemon (StreamChildLimit) and their time to proof.
const long long kChildren = 64, kChildrenPerAddress = 8, kFreshChildren = 48;
const Us kProof = (Us)T_LOGIN * kMs;
const uint32_t kKnownAddr = 0x7f000001u, kOneAddr = 0x0c000001u;
// Another known address: the host's own, once a local user logged in from it.
const uint32_t kLocalAddr = 0x7f000002u;
// An address newcomers share with a flood (a NAT, the host's own users).
const uint32_t kSharedAddr = 0x0b000001u;

enum Move { kSilent, kTrickle, kHelloGo, kHelloStall, kHonest };
const char* const kMoveNames[] = {"Silent", "Trickle", "HelloGo", "HelloStall", "Honest"};
enum From { kFreshEach, kOneAddress, kKnownOwn, kNewcomersOwn, kOtherKnown };
const char* const kFromNames[] = {"FreshEach", "OneAddress", "KnownOwn", "NewcomersOwn", "OtherKnown"};

struct Mix {
    From from;
    int perSecond;
    Move move;
};

std::string mixName(const Mix& m) {
    return std::string(kFromNames[m.from]) + "_" + std::to_string(m.perSecond) + "_" + kMoveNames[m.move];
}

double scale() {
    const char* s = getenv("QIB_FTPORT_MODEL_SCALE");
    double v = s ? atof(s) : 0;
    return v > 0 && v <= 1 ? v : 5.0 / 60;
}

class FtPortModel {
public:
    explicit FtPortModel(uint64_t seed)
        : _waiting(StreamConnector::kMaxWaiting, StreamConnector::kMaxFreshWaiting,
                   StreamConnector::kMaxFreshWaiting),
          _children(kChildren, kChildrenPerAddress, kFreshChildren),
          _fresh(StreamConnector::kFreshStartsPerSecond, StreamConnector::kFreshStartBurst,
                 StreamConnector::kFreshStartsPerAddress, StreamConnector::kFreshAddressBurst),
          _known(StreamConnector::kKnownStartsPerSecond, StreamConnector::kKnownStartBurst,
                 StreamConnector::kKnownStartsPerAddress, StreamConnector::kKnownAddressBurst),
          _rng(seed) {
        _waiting.seed(seed);
        _children.seed(seed + 1);
    }

    void flood(const Mix& m, Us from, Us to) {
        for (Us t = from; t < to; t += kSec / m.perSecond) {
            uint32_t addr = m.from == kFreshEach      ? _nextFresh++
                            : m.from == kOneAddress   ? kOneAddr
                            : m.from == kNewcomersOwn ? kSharedAddr
                            : m.from == kOtherKnown   ? kLocalAddr
                                                      : kKnownAddr;
            push(t, kArrive, newLink(addr, m.move, -1));
        }
    }
    // An honest transfer trying once at t, from the known peer's address or a fresh one.
    void honestAt(bool known, Us t) {
        Peer p;
        p.known = known;
        p.firstTry = t;
        _peers.push_back(p);
        uint32_t addr = known           ? kKnownAddr
                        : newcomersAddr ? newcomersAddr
                                        : 0x0a000000u + (uint32_t)_peers.size();
        push(t, kArrive, newLink(addr, kHonest, (int)_peers.size() - 1));
    }
    // Newcomers' address when they share one (0: one each).
    uint32_t newcomersAddr = 0;
    // How long a start holds the starting thread (a loaded host's fork and exec); 0: none.
    Us startHold = 0;

    void run(Us until) {
        while (!_events.empty() && _events.top().at < until) {
            Event e = _events.top();
            _events.pop();
            _now = e.at;
            handle(e);
            // Starts change only when a hello becomes whole, a token comes or the starting thread is free.
            if (e.type == kHelloWhole || e.type == kStartWake || e.type == kStartDone) startReady();
        }
    }

    struct Peer {
        bool known;
        Us firstTry = 0;
        Us doneAt = -1;
    };
    std::vector<Peer> _peers;
    long long starts = 0, floodStarts = 0, mostWaiting = 0, mostChildren = 0;

    // Per kind (fresh, known): the honest peers, those that got in, and the longest any waited.
    void tally(int peers[2], int done[2], Us most[2]) const {
        for (const Peer& p : _peers) {
            peers[p.known]++;
            if (p.doneAt < 0) continue;
            done[p.known]++;
            most[p.known] = std::max(most[p.known], p.doneAt - p.firstTry);
        }
    }

private:
    enum Type { kArrive, kHelloWhole, kDeadline, kStartWake, kChildEnd, kStartDone };
    struct Event {
        Us at;
        Type type;
        int id;
        bool operator<(const Event& o) const { return at > o.at; }
    };
    struct Link {
        uint32_t addr;
        Move move;
        int peer;
        bool known = false;
        bool waiting = false;
        bool ready = false;
        Us acceptedAt = 0;
    };

    int newLink(uint32_t addr, Move move, int peer) {
        Link l;
        l.addr = addr;
        l.move = move;
        l.peer = peer;
        _links.push_back(l);
        return (int)_links.size() - 1;
    }
    void push(Us at, Type t, int id) { _events.push({at, t, id}); }

    void drop(int id) {
        Link& l = _links[id];
        if (!l.waiting) return;
        l.waiting = false;
        _waiting.release(id);
    }

    void handle(const Event& e) {
        if (e.type == kStartWake) {
            _wakeAt = -1;
            return;
        }
        if (e.type == kStartDone) {
            _busy = false;
            if (!_queued.empty()) {
                std::pair<int, int> q = _queued.front();
                _queued.pop_front();
                _queuedOfKind[q.second]--;
                hold(q.first);
            }
            return;
        }
        Link& l = _links[e.id];
        switch (e.type) {
            case kArrive: {
                l.known = l.addr == kKnownAddr || l.addr == kLocalAddr;
                int victim = -1;
                auto v = _waiting.admit(l.addr, l.known, nullptr, &victim);
                if (v == AdmissionPlaces<int>::kRefuse) return;
                if (v == AdmissionPlaces<int>::kTakeVictim) drop(victim);
                _waiting.add(e.id, l.addr, l.known);
                l.waiting = true;
                l.acceptedAt = _now;
                mostWaiting = std::max(mostWaiting, _waiting.held());
                push(_now + StreamConnector::kFirstWordsWaitMs * kMs, kDeadline, e.id);
                // A whole hello after a round trip; a trickled one is never whole in time.
                if (l.move == kHonest || l.move == kHelloStall) push(_now + kRtt, kHelloWhole, e.id);
                // A hello and its close arrive together: the link is closed, never started.
                if (l.move == kHelloGo) push(_now + kRtt, kDeadline, e.id);
                return;
            }
            case kHelloWhole:
                if (!l.waiting) return;
                l.ready = true;
                _readyIds[l.known ? 1 : 0].push_back(e.id);
                return;
            case kDeadline:
                drop(e.id);
                return;
            case kStartWake:
            case kStartDone:
                return;
            case kChildEnd:
                // Proven within the client's wait, its child never taken for another.
                if (_children.release(e.id) && l.peer >= 0 && _now - l.acceptedAt < kProof)
                    _peers[l.peer].doneAt = _now;
                return;
        }
    }

    // As the listening thread does after each wake: ready links handed to the starting thread as the
    // rates and its queue allow, known addresses' first, each address once a round at random.
    void startReady() {
        for (int known = 1; known >= 0; known--) {
            std::vector<int>& ready = _readyIds[known];
            // Those closed or taken meanwhile leave the list.
            ready.erase(
                std::remove_if(ready.begin(), ready.end(), [this](int id) { return !_links[id].waiting; }),
                ready.end());
            StartRate& rate = known ? _known : _fresh;
            std::set<uint32_t>& served = _served[known];
            std::map<uint32_t, std::vector<int>> byAddr;
            for (int id : ready) byAddr[_links[id].addr].push_back(id);
            std::vector<uint32_t> owed, rest;
            for (auto& a : byAddr) (served.count(a.first) ? rest : owed).push_back(a.first);
            while (!owed.empty() || !rest.empty()) {
                if (startHold > 0 && ((int)_queued.size() >= StreamConnector::kMaxQueuedStarts ||
                                      _queuedOfKind[known] >= StreamConnector::kMaxQueuedStarts / 2))
                    break;
                if (owed.empty()) {
                    served.clear();
                    owed.swap(rest);
                }
                size_t i = std::uniform_int_distribution<size_t>(0, owed.size() - 1)(_rng);
                uint32_t addr = owed[i];
                owed[i] = owed.back();
                owed.pop_back();
                long long nowMs = _now / kMs;
                if (!rate.take(addr, nowMs)) {
                    Us at = _now + std::max(1LL, rate.waitMs(addr, nowMs)) * kMs;
                    if (_wakeAt < 0 || at < _wakeAt) {
                        _wakeAt = at;
                        push(at, kStartWake, -1);
                    }
                    // None of the others can go either, as the listening thread sees.
                    if (rate.waitAllMs(nowMs) > 0) break;
                    continue;
                }
                if (served.size() >= (size_t)StreamConnector::kMaxWaiting) served.clear();
                served.insert(addr);
                std::vector<int>& ids = byAddr[addr];
                size_t j = std::uniform_int_distribution<size_t>(0, ids.size() - 1)(_rng);
                int id = ids[j];
                ids[j] = ids.back();
                ids.pop_back();
                if (!ids.empty()) rest.push_back(addr);
                drop(id);
                if (startHold == 0) {
                    start(id);
                } else if (!_busy) {
                    hold(id);
                } else {
                    _queued.push_back({id, known});
                    _queuedOfKind[known]++;
                }
            }
            ready.erase(
                std::remove_if(ready.begin(), ready.end(), [this](int id) { return !_links[id].waiting; }),
                ready.end());
        }
    }

    // The starting thread takes a start: the child goes at once, the thread is held for startHold.
    void hold(int id) {
        _busy = true;
        push(_now + startHold, kStartDone, -1);
        start(id);
    }

    void start(int id) {
        Link& l = _links[id];
        starts++;
        if (l.peer < 0) floodStarts++;
        int victim = -1;
        auto v = _children.admit(l.addr, l.known, nullptr, &victim);
        if (v == AdmissionPlaces<int>::kRefuse) return;
        if (v == AdmissionPlaces<int>::kTakeVictim) _children.release(victim);
        _children.add(id, l.addr, l.known);
        mostChildren = std::max(mostChildren, _children.held());
        push(_now + (l.move == kHonest ? kChildStart + 3 * kRtt : kProof), kChildEnd, id);
    }

    AdmissionPlaces<int> _waiting;
    AdmissionPlaces<int> _children;
    StartRate _fresh, _known;
    std::mt19937_64 _rng;
    std::priority_queue<Event> _events;
    std::vector<Link> _links;
    // Links whose whole hello arrived, fresh and known.
    std::vector<int> _readyIds[2];
    // Addresses started this round, fresh and known.
    std::set<uint32_t> _served[2];
    // The starting thread: busy with a start, and those handed to it (link, known).
    bool _busy = false;
    std::deque<std::pair<int, int>> _queued;
    int _queuedOfKind[2] = {0, 0};
    Us _now = 0;
    Us _wakeAt = -1;
    uint32_t _nextFresh = 0x7f010001u;
};

class FtPortAdversary : public ::testing::TestWithParam<Mix> {};

TEST_P(FtPortAdversary, KnownPeersGetInAndTheHostsStartsStayBounded) {
    const Mix& mix = GetParam();
    const Us run = (Us)(60 * kSec * scale());
    FtPortModel m(11 + mix.perSecond + 7 * mix.from + 3 * mix.move);
    // The flood goes on past the last try by as long as a start may keep it waiting.
    m.flood(mix, 0, run + 2 * kSec);
    // One try each, once the flood has filled what it fills: a known peer's every 250 ms (within its
    // address's rate), a newcomer's every 500 ms (the strangers' rate in all).
    for (Us t = 2 * kSec; t < run; t += 250 * kMs) m.honestAt(true, t);
    for (Us t = 2 * kSec + 125 * kMs; t < run; t += 500 * kMs) m.honestAt(false, t);
    m.run(run + kProof);
    int peers[2] = {0, 0}, done[2] = {0, 0};
    Us most[2] = {0, 0};
    m.tally(peers, done, most);
    double chance[2] = {(double)done[0] / peers[0], (double)done[1] / peers[1]};
    double seconds = (double)(run + kProof) / kSec;
    double floodStarts = m.floodStarts / seconds;
    double processors = m.starts * kStartCost / seconds;
    // A newcomer's link needs h (its hello's round trip) in the fresh places N, unless the flood's
    // links wait for starts too.
    double formula = exp(-(double)mix.perSecond * kRtt / kSec / StreamConnector::kMaxFreshWaiting);
    fprintf(stderr,
            "ftport %s: known %d/%d (%.0f%%, most %lld ms), newcomer %d/%d (%.0f%%, most %lld ms, formula "
            "%.0f%%); the flood's starts %.2f/s, all starts %.2f/s = %.2f processors; most waiting %lld, "
            "most children %lld\n",
            mixName(mix).c_str(), done[1], peers[1], 100 * chance[1], most[1] / kMs, done[0], peers[0],
            100 * chance[0], most[0] / kMs, 100 * formula, floodStarts, m.starts / seconds, processors,
            m.mostWaiting, m.mostChildren);
    // The host: the flood starts at most its budget, whatever its shape: a processor at most for
    // addresses not known, the known budget for the known address's own.
    const double budget = mix.from == kKnownOwn ? StreamConnector::kKnownStartsPerSecond
                                                : StreamConnector::kFreshStartsPerSecond;
    const double bursts = (StreamConnector::kFreshStartBurst + StreamConnector::kKnownStartBurst) / seconds;
    EXPECT_LE(floodStarts, budget + bursts);
    if (mix.from != kKnownOwn) {
        EXPECT_LE(floodStarts * kStartCost, 1.0);
    }
    EXPECT_LE(m.mostWaiting, (long long)StreamConnector::kMaxWaiting);
    EXPECT_LE(m.mostChildren, kChildren);
    // A known peer whose address the flood does not use gets in at once, every time.
    if (mix.from != kKnownOwn) {
        EXPECT_EQ(done[1], peers[1]);
        EXPECT_LE(most[1], kChildStart + 10 * kRtt + 500 * kMs);
    }
    // Where the flood's links take no start, a newcomer's chance is the formula's at least, less
    // three standard deviations of so few tries.
    double slack = 3 * sqrt(formula * (1 - formula) / peers[0]) + 1.0 / peers[0];
    if (mix.move != kHelloStall && mix.from == kFreshEach) {
        EXPECT_GE(chance[0], formula - slack);
    }
    // A flood from the known peer's own address churns its own links: where they take no start, the
    // known peer's chance is the formula's for its address's places at least.
    double ownFormula = exp(-(double)mix.perSecond * kRtt / kSec /
                            (StreamConnector::kMaxWaiting - StreamConnector::kMaxFreshWaiting));
    double ownSlack = 3 * sqrt(ownFormula * (1 - ownFormula) / peers[1]) + 1.0 / peers[1];
    if (mix.from == kKnownOwn && mix.move != kHelloStall) {
        EXPECT_GE(chance[1], ownFormula - ownSlack);
    }
    // A flood from one address other than the newcomer's leaves it its own places and starts.
    if (mix.from == kOneAddress) {
        EXPECT_EQ(done[0], peers[0]);
    }
}

// A flood from the address a newcomer shares with it (a NAT, the host's own users), whose links take
// no start: they churn that address's own places, and the newcomer's single try, within its
// address's start rate, keeps its place as anyone's would in the fresh places, about exp(-rate * h /
// N) with N those places, not the few one address would hold if it were alone.
class FtPortSharedAddress : public ::testing::TestWithParam<Mix> {};

TEST_P(FtPortSharedAddress, ANewcomerBehindAFloodedAddressKeepsItsPlaceAsAnyonesWould) {
    const Mix& mix = GetParam();
    const Us run = 62 * kSec;
    FtPortModel m(29 + mix.perSecond + 3 * mix.move);
    m.newcomersAddr = kSharedAddr;
    m.flood(mix, 0, run + 2 * kSec);
    // Once every 2 s: the start rate of one address not known.
    for (Us t = 2 * kSec; t < run; t += 2 * kSec) m.honestAt(false, t);
    m.run(run + kProof);
    int tries = 0, done = 0;
    for (const FtPortModel::Peer& p : m._peers) {
        tries++;
        if (p.doneAt >= 0) done++;
    }
    double chance = (double)done / tries;
    double formula = exp(-(double)mix.perSecond * kRtt / kSec / StreamConnector::kMaxFreshWaiting);
    double slack = 3 * sqrt(formula * (1 - formula) / tries) + 1.0 / tries;
    fprintf(stderr, "ftport shared %s: newcomer %d/%d (%.0f%%, formula %.0f%%)\n", mixName(mix).c_str(), done,
            tries, 100 * chance, 100 * formula);
    EXPECT_GE(chance, formula - slack);
}

INSTANTIATE_TEST_SUITE_P(
    Mixes, FtPortSharedAddress,
    ::testing::Values(Mix{kNewcomersOwn, 1000, kSilent}, Mix{kNewcomersOwn, 1000, kTrickle},
                      Mix{kNewcomersOwn, 1000, kHelloGo}, Mix{kNewcomersOwn, 10000, kSilent},
                      Mix{kNewcomersOwn, 10000, kTrickle}, Mix{kNewcomersOwn, 10000, kHelloGo}),
    [](const ::testing::TestParamInfo<Mix>& i) { return mixName(i.param); });

// Starts that hold the starting thread half a second each (a loaded host), while a flood's links
// send whole hellos and stall: the starting thread's queue has a place for each kind, and each
// address of a kind has one start a round, so a known peer's try and a newcomer's both get in within
// a few starts, however many links a flood holds ready, whether from one stranger's address or a
// known one (a local user behind the host's own address). Drawn among links, a known peer's try waited
// behind as many starts as the local user held links, past its time.
class FtPortSlowStarts : public ::testing::TestWithParam<Mix> {};

TEST_P(FtPortSlowStarts, KnownPeersAndNewcomersGetInBehindAFewStarts) {
    const Mix& mix = GetParam();
    const Us run = 32 * kSec;
    FtPortModel m(41 + mix.perSecond + 5 * mix.from);
    m.startHold = 500 * kMs;
    m.flood(mix, 0, run + 2 * kSec);
    for (Us t = 2 * kSec; t < run; t += 2 * kSec) m.honestAt(true, t);
    for (Us t = 3 * kSec; t < run; t += 4 * kSec) m.honestAt(false, t);
    m.run(run + kProof);
    int peers[2] = {0, 0}, done[2] = {0, 0};
    Us most[2] = {0, 0};
    m.tally(peers, done, most);
    fprintf(stderr, "ftport slow %s: known %d/%d (most %lld ms), newcomer %d/%d (most %lld ms)\n",
            mixName(mix).c_str(), done[1], peers[1], most[1] / kMs, done[0], peers[0], most[0] / kMs);
    // Behind the start under way, those queued and one of the flood's address in its round.
    const Us bound = (StreamConnector::kMaxQueuedStarts + 2) * m.startHold + kChildStart + 10 * kRtt;
    EXPECT_EQ(done[1], peers[1]);
    EXPECT_LE(most[1], bound);
    // A newcomer keeps its kind's place in the queue and its round.
    EXPECT_EQ(done[0], peers[0]);
    EXPECT_LE(most[0], bound);
}

INSTANTIATE_TEST_SUITE_P(Mixes, FtPortSlowStarts,
                         ::testing::Values(Mix{kOtherKnown, 10, kHelloStall},
                                           Mix{kOtherKnown, 100, kHelloStall},
                                           Mix{kOtherKnown, 1000, kHelloStall},
                                           Mix{kOneAddress, 1000, kHelloStall}),
                         [](const ::testing::TestParamInfo<Mix>& i) { return mixName(i.param); });

std::vector<Mix> allMixes() {
    std::vector<Mix> out;
    for (From f : {kFreshEach, kOneAddress, kKnownOwn})
        for (int rate : {10, 100, 1000, 10000})
            for (Move mv : {kSilent, kTrickle, kHelloGo, kHelloStall}) out.push_back(Mix{f, rate, mv});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Mixes, FtPortAdversary, ::testing::ValuesIn(allMixes()),
                         [](const ::testing::TestParamInfo<Mix>& i) { return mixName(i.param); });

}  // namespace
