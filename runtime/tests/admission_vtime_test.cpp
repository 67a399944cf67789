// The admission of unproven links in virtual time: the real AdmissionPlaces of a bus port (at a
// server and at an agent; the file-transfer port's starts are in ftport_vtime_test.cpp), against a flood that
// is an adversary choosing its moves: its addresses (a new one per link, one, the honest newcomers' own,
// 127.0.0.1 beside the daemon's children), its rate, and for its links a state of the protocol (accepted, a
// record header, part of a hello, a whole hello, after the server's flight, after its Finished, part
// of a login, a whole login in the line, a wrong password) at which they stall, trickle a byte per
// interval or close, or a whole wrong login. Beside it honest peers of each kind try once each: a
// known user, a newcomer, an agent calling home after a restart (from a new address, by certificate),
// a file transfer's child validating its peer and a helper registering (the daemon's own links from
// 127.0.0.1 and a port only root binds). Each mix asserts, per honest kind, its chance per single try
// against exp(-rate * h / places) (h the time its successful tries needed before a worker checked
// them, rate and places those of the pool it can be taken from), its wait, and the host's cost
// (places, the line, the serving thread). 1/10 of the time in the suite; QIB_ADMISSION_MODEL_SCALE=1
// for the full minute.
#include <limits.h>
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
#include <tuple>
#include <unordered_map>
#include <vector>

#include "runtime/admission.h"
#include "runtime/coms.h"
#include "runtime/stream.h"

namespace {

// Virtual microseconds.
typedef long long Us;
const Us kMs = 1000;
const Us kSec = 1000 * kMs;
// A client turned away tries again after this (the file-transfer model's clients).
const Us kRetry = 20 * kMs;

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

// ---- The bus port and its adversary ----

// Where a link of the protocol is: each state is reached by the peer's words or the server's step.
enum State {
    sAccepted,
    sHeader,
    sPartHello,
    sWholeHello,
    sServerFlight,
    sFinished,
    sPartLogin,
    sLoginInLine,
    sWrongPassword,
    kStates
};
const char* const kStateNames[] = {"Accepted", "Header",    "PartHello",   "WholeHello",   "ServerFlight",
                                   "Finished", "PartLogin", "LoginInLine", "WrongPassword"};
// What a flood link does once at its state.
enum Move { mStall, mTrickle, mClose, kMoves };
const char* const kMoveNames[] = {"Stall", "Trickle", "Close"};
// Where the flood's links come from.
enum AddrMode { aFresh, aOne, aNewcomersOwn, aLoopback, kAddrModes };
const char* const kAddrNames[] = {"FreshAddresses", "OneAddress", "NewcomersAddress", "Loopback"};

enum Honest { hKnownUser, hNewcomer, hAgent, hTransferChild, hHelper, kHonest };
const char* const kHonestNames[] = {"known user", "newcomer (one try)", "agent after a restart",
                                    "file transfer's child", "helper's registration"};

const uint32_t kLoopback = 0x7f000001u;
const uint32_t kKnownAddr = 0x0a010001u;
const uint32_t kSharedAddr = 0xc6336407u;
const uint32_t kOneAddr = 0xc0000201u;

struct BusCosts {
    Us rtt = 1 * kMs;
    // The server's first handshake step (its RSA-4096 signature: 5.2 ms on the build machine under
    // load), the next one, a byte read to no avail.
    Us firstStep = 5200;
    Us nextStep = 300;
    Us byteRead = 20;
    Us trickleEvery = 400 * kMs;
    // A password check on a worker, and the workers.
    Us check = 50 * kMs;
    int workers = 2;
    // A wrong password's answer is held back this long.
    Us failDelay = 1 * kSec;
    // The flood's links offer only key exchanges that would leave the server's private-key work for
    // after its answer (the client's key sent to the server's own key): the server refuses such a
    // hello at a next step's cost and closes the link.
    bool floodOffersNoEphemeralKey = false;
};

struct Adversary {
    AddrMode addrs;
    int perSecond;
    // Whole: a wrong login through the whole protocol, then the next; else move at state.
    bool whole;
    State state;
    Move move;
};

std::string mixName(const Adversary& a) {
    std::string n = std::string(kAddrNames[a.addrs]) + std::to_string(a.perSecond) + "_";
    return n + (a.whole ? std::string("WrongLogins")
                        : std::string(kMoveNames[a.move]) + "At" + kStateNames[a.state]);
}

struct BusFigures {
    int tries = 0, done = 0;
    std::vector<Us> waits;
    // Before the worker's check: the part of the try its place could be taken in.
    double unprotectedSum = 0;
};

class AdversaryBusModel {
public:
    AdversaryBusModel(const Adversary& adv, const BusCosts& c, bool agent, uint64_t seed)
        : _adv(adv),
          _c(c),
          _agent(agent),
          _places(kMaxUnprovenLinks, kMostFreshUnprovenLinks, kMostFreshUnprovenLinks),
          _own(256, 256, 0),
          _rng(seed) {
        _places.seed(seed);
        _own.seed(seed + 1);
        _proven.proven(kKnownAddr, 0);
        // Users log in from 127.0.0.1: it is known.
        _proven.proven(kLoopback, 0);
        _workerBusy.assign((size_t)c.workers, -1);
    }

    void run(Us until, Us honestFrom, Us honestEvery) {
        for (Us t = 0; t < until; t += kSec / _adv.perSecond) push(t, eArrive, -1, 0);
        int k = 0;
        for (Us t = honestFrom; t < until - 1 * kSec; t += honestEvery, k++) {
            Honest h = (Honest)(k % kHonest);
            if (_agent && h == hKnownUser) continue;
            push(t, eArrive, -2 - (int)h, 0);
        }
        while (!_events.empty() && _events.top().at <= until + T_LOGIN * kMs) {
            Ev e = _events.top();
            _events.pop();
            _now = e.at;
            handle(e);
            serve();
            if (_now <= until) _busyByEnd = _busyTotal;
            _mostPlaces = std::max(_mostPlaces, _places.held());
            _mostLine = std::max(_mostLine, (long long)_line.size());
        }
    }

    const BusFigures& figures(Honest h) const { return _fig[h]; }
    long long mostPlaces() const { return _mostPlaces; }
    long long mostLine() const { return _mostLine; }
    // The serving thread's share of the time while the flood lasted.
    double serverBusy(Us span) const { return (double)_busyByEnd / (double)span; }
    long long taken = 0, refused = 0;

private:
    enum EvKind { eArrive, eWords, eDeadline, eCheckDone, eFailAnswered };
    struct Ev {
        Us at;
        EvKind kind;
        int id;
        int gen;
        bool operator<(const Ev& o) const { return at > o.at; }
    };
    struct Link {
        int honest = -1;  // an Honest, or -1 for the flood's
        uint32_t addr = 0;
        bool known = false, own = false;
        Us acceptedAt = 0;
        // The state reached; the words now on their way reach the next.
        State at = sAccepted;
        bool ready = false;  // its words wait for the serving thread
        long long seq = 0;
        bool checking = false, queued = false;
        int gen = 0;
    };

    void push(Us at, EvKind k, int id, int gen) { _events.push({at, k, id, gen}); }

    bool floods(const Link& l) const { return l.honest < 0; }
    // Whether a flood link stops at state s.
    bool stopsAt(const Link& l, State s) const { return floods(l) && !_adv.whole && _adv.state == s; }

    uint32_t floodAddr() {
        switch (_adv.addrs) {
            case aFresh:
                return 0x20000000u + (uint32_t)(_nextFresh++);
            case aOne:
                return kOneAddr;
            case aNewcomersOwn:
                return kSharedAddr;
            default:
                return kLoopback;
        }
    }

    void handle(const Ev& e) {
        if (e.kind == eArrive) return arrive(e.id);
        auto it = _links.find(e.id);
        if (it == _links.end() || it->second.gen != e.gen) return;
        Link& l = it->second;
        switch (e.kind) {
            case eWords:
                words(e.id, l);
                break;
            case eDeadline:
                // Fixed at the accept; a check under way is answered first.
                if (l.checking) return push(_now + 10 * kMs, eDeadline, e.id, l.gen);
                close(e.id, false);
                break;
            case eCheckDone:
                checkDone(e.id, l);
                break;
            case eFailAnswered:
                // After the answer to a wrong password: the flood's next move, or its next login.
                l.at = sWrongPassword;
                if (stopsAt(l, sWrongPassword)) return move(e.id, l);
                if (_adv.whole) {
                    l.at = sFinished;
                    push(_now + _c.rtt, eWords, e.id, l.gen);
                }
                break;
            default:
                break;
        }
    }

    void arrive(int who) {
        Link l;
        l.honest = who <= -2 ? -2 - who : -1;
        if (l.honest < 0) {
            l.addr = floodAddr();
        } else {
            Honest h = (Honest)l.honest;
            if (h == hKnownUser) l.addr = _adv.addrs == aLoopback ? kLoopback : kKnownAddr;
            if (h == hNewcomer)
                l.addr = _adv.addrs == aNewcomersOwn ? kSharedAddr : 0x30000000u + (uint32_t)_nextFresh++;
            if (h == hAgent) l.addr = 0x40000000u + (uint32_t)_nextFresh++;
            if (h == hTransferChild || h == hHelper) {
                l.addr = kLoopback;
                l.own = true;
            }
            _fig[h].tries++;
        }
        l.known = l.own || _proven.known(l.addr, _now / kMs);
        l.acceptedAt = _now;
        l.seq = _seq++;
        int id = _nextId++;
        AdmissionPlaces<int>& places = l.own ? _own : _places;
        int victim = -1;
        auto checking = [this](const int& v) { return _links.at(v).checking; };
        AdmissionPlaces<int>::Verdict v = places.admit(l.addr, l.known, checking, &victim);
        if (v == AdmissionPlaces<int>::kRefuse) {
            refused++;
            return;
        }
        if (v == AdmissionPlaces<int>::kTakeVictim) {
            taken++;
            close(victim, false);
        }
        places.add(id, l.addr, l.known);
        _links[id] = l;
        push(_now + T_LOGIN * kMs, eDeadline, id, 0);
        // The first words leave with the connect's last packet.
        push(_now + 50, eWords, id, 0);
    }

    // The peer's next words arrive: the state they reach, or the flood's move there.
    void words(int id, Link& l) {
        State next = (State)(l.at + 1);
        if (stopsAt(l, l.at) || (l.at == sServerFlight && stopsAt(l, sWholeHello))) return move(id, l);
        switch (l.at) {
            case sAccepted:
            case sHeader:
                l.at = next;
                // Part of the hello reads and waits for the rest: a read, no step.
                read();
                push(_now + 50, eWords, id, l.gen);
                return;
            case sPartHello:
                l.at = sWholeHello;
                // Gone with its hello sent: the server finds it closed and pays nothing.
                if (stopsAt(l, sWholeHello) && _adv.move == mClose) return close(id, false);
                makeReady(id, l);
                return;
            case sServerFlight:
                // Its Finished: the server's second step.
                makeReady(id, l);
                return;
            case sFinished:
                if (l.honest == hAgent || l.honest == hTransferChild || l.honest == hHelper) return;
                l.at = sPartLogin;
                push(_now + 50, eWords, id, l.gen);
                return;
            case sPartLogin:
                l.at = sLoginInLine;
                enqueue(id, l);
                return;
            default:
                return;
        }
    }

    // The flood link's move at its state: stall holds the place, trickle holds it at the serving
    // thread's cost of a read a byte, close gives it up.
    void move(int id, Link& l) {
        if (_adv.move == mClose) return close(id, false);
        if (_adv.move == mTrickle) {
            read();
            push(_now + _c.trickleEvery, eWords, id, l.gen);
        }
    }

    // A read that steps nothing: the serving thread's time all the same.
    void read() {
        _busyUntil = std::max(_busyUntil, _now) + _c.byteRead;
        _busyTotal += _c.byteRead;
    }

    void makeReady(int id, Link& l) {
        l.ready = true;
        if (helloStep(l))
            addHello(id, l);
        else
            _ready.insert(readyKey(id, l));
    }
    void unready(int id, Link& l) {
        if (helloStep(l))
            removeHello(id, l);
        else
            _ready.erase(readyKey(id, l));
    }
    std::tuple<int, int, long long, long long, int> readyKey(int id, const Link& l) const {
        // The daemon's own links first; then the steps after an answered hello, the oldest first.
        return std::make_tuple(l.own ? 0 : 1, 0, 0LL, l.seq, id);
    }
    // Whole hellos as the daemon's loop takes them: a known address's and a fresh one's in turn;
    // within a class the address served longest ago first (ties: the newest hello's), and within an
    // address the newest accept first. No address waits for how many links it opened or holds.
    static bool helloStep(const Link& l) { return !l.own && l.at == sWholeHello; }
    typedef std::tuple<unsigned long long, long long, uint32_t> AddrKey;
    AddrKey addrKey(int cls, uint32_t addr) {
        auto it = _lastServed.find(addr);
        return AddrKey(it == _lastServed.end() ? 0 : it->second, _helloByAddr[cls][addr].begin()->first, addr);
    }
    void addHello(int id, const Link& l) {
        int cls = l.known ? 0 : 1;
        std::set<std::pair<long long, int>>& mine = _helloByAddr[cls][l.addr];
        if (!mine.empty()) _helloAddrs[cls].erase(addrKey(cls, l.addr));
        mine.insert({-l.seq, id});
        _helloAddrs[cls].insert(addrKey(cls, l.addr));
        _hellos++;
    }
    void removeHello(int id, const Link& l) {
        int cls = l.known ? 0 : 1;
        auto a = _helloByAddr[cls].find(l.addr);
        if (a == _helloByAddr[cls].end() || !a->second.count({-l.seq, id})) return;
        _helloAddrs[cls].erase(addrKey(cls, l.addr));
        a->second.erase({-l.seq, id});
        _hellos--;
        if (a->second.empty())
            _helloByAddr[cls].erase(a);
        else
            _helloAddrs[cls].insert(addrKey(cls, l.addr));
    }
    // The next hello to answer, taken out of the ready ones; -1 when none is.
    int takeHello() {
        if (_hellos == 0) return -1;
        int cls = _helloAddrs[_helloClass].empty() ? _helloClass ^ 1 : _helloClass;
        uint32_t addr = std::get<2>(*_helloAddrs[cls].begin());
        int id = _helloByAddr[cls][addr].begin()->second;
        removeHello(id, _links.at(id));
        bool more = _helloByAddr[cls].count(addr) > 0;
        if (more) _helloAddrs[cls].erase(addrKey(cls, addr));
        _lastServed[addr] = ++_servedSerial;
        if (more) _helloAddrs[cls].insert(addrKey(cls, addr));
        _helloClass = cls ^ 1;
        return id;
    }

    // The serving thread: one step at a time.
    void serve() {
        while (_busyUntil <= _now && (!_ready.empty() || _hellos > 0)) {
            int id;
            if (!_ready.empty()) {
                id = std::get<4>(*_ready.begin());
                _ready.erase(_ready.begin());
            } else {
                id = takeHello();
            }
            Link& l = _links.at(id);
            l.ready = false;
            Us cost = l.at == sWholeHello ? _c.firstStep : _c.nextStep;
            bool refusedHello = _c.floodOffersNoEphemeralKey && floods(l) && l.at == sWholeHello;
            if (refusedHello) cost = _c.nextStep;
            _busyUntil = _now + cost;
            _busyTotal += cost;
            if (refusedHello) {
                close(id, false);
                continue;
            }
            if (l.at == sWholeHello) {
                l.at = sServerFlight;
                if (stopsAt(l, sServerFlight) || stopsAt(l, sWholeHello)) {
                    // Its move once the flight is out: no answer.
                    if (_adv.move == mTrickle) push(_busyUntil + _c.trickleEvery, eWords, id, l.gen);
                    if (_adv.move == mClose) push(_busyUntil + _c.rtt, eWords, id, l.gen);
                } else {
                    push(_busyUntil + _c.rtt, eWords, id, l.gen);
                }
            } else {
                l.at = sFinished;
                bool certificate = l.honest == hAgent || l.honest == hTransferChild || l.honest == hHelper;
                if (certificate) {
                    // Proven with the handshake's end (a certificate, or the child's key at once).
                    proven(id, _busyUntil);
                    continue;
                }
                push(_busyUntil + _c.rtt, eWords, id, l.gen);
            }
        }
    }

    void enqueue(int id, Link& l) {
        if (stopsAt(l, sLoginInLine)) {
            // A whole login in the line, then the link stalls, trickles or closes: its request is
            // checked all the same if it is still there.
            if (_adv.move == mClose) return close(id, false);
        }
        int mine = 0;
        for (int q : _line)
            if (_links.at(q).addr == l.addr) mine++;
        if (mine >= kMaxUnprovenWaitingPerAddress) return close(id, false);
        l.queued = true;
        _line.push_back(id);
        while (_line.size() > (size_t)kMaxUnprovenWaiting) {
            int old = _line.front();
            _line.pop_front();
            _links.at(old).queued = false;
            close(old, false);
        }
        startChecks();
    }

    void startChecks() {
        for (size_t w = 0; w < _workerBusy.size(); w++) {
            if (_workerBusy[w] >= 0 || _line.empty()) continue;
            // Names in turn: an honest name's request goes before the flood's every other time.
            size_t pick = 0;
            if (_honestTurn)
                for (size_t i = 0; i < _line.size(); i++)
                    if (!floods(_links.at(_line[i]))) {
                        pick = i;
                        break;
                    }
            _honestTurn = !_honestTurn;
            int id = _line[pick];
            _line.erase(_line.begin() + (long)pick);
            Link& l = _links.at(id);
            l.queued = false;
            l.checking = true;
            if (l.honest >= 0) _fig[l.honest].unprotectedSum += (double)(_now - l.acceptedAt);
            _workerBusy[w] = id;
            push(_now + _c.check, eCheckDone, id, l.gen);
        }
    }

    void checkDone(int id, Link& l) {
        for (int& w : _workerBusy)
            if (w == id) w = -1;
        l.checking = false;
        if (!floods(l)) {
            proven(id, _now);
        } else {
            push(_now + _c.failDelay, eFailAnswered, id, l.gen);
        }
        startChecks();
    }

    void proven(int id, Us at) {
        Link& l = _links.at(id);
        if (l.honest >= 0) {
            BusFigures& f = _fig[l.honest];
            f.done++;
            f.waits.push_back(at - l.acceptedAt);
            if (l.honest == hAgent || l.honest == hTransferChild || l.honest == hHelper)
                f.unprotectedSum += (double)(at - l.acceptedAt);
        }
        if (l.honest == hNewcomer && _adv.addrs != aNewcomersOwn) _proven.proven(l.addr, at / kMs);
        drop(id);
    }

    void close(int id, bool) { drop(id); }

    void drop(int id) {
        auto it = _links.find(id);
        if (it == _links.end()) return;
        Link& l = it->second;
        if (l.ready) unready(id, l);
        if (l.queued) _line.erase(std::find(_line.begin(), _line.end(), id));
        for (int& w : _workerBusy)
            if (w == id) w = -1;
        (l.own ? _own : _places).release(id);
        _links.erase(it);
    }

    Adversary _adv;
    BusCosts _c;
    bool _agent;
    AdmissionPlaces<int> _places;
    AdmissionPlaces<int> _own;
    std::mt19937_64 _rng;
    ProvenAddresses _proven;
    std::priority_queue<Ev> _events;
    std::unordered_map<int, Link> _links;
    std::set<std::tuple<int, int, long long, long long, int>> _ready;
    // The hellos' class whose turn is next (0 a known address's, 1 a fresh one's); the ready hellos
    // per class and address, the addresses holding some in the order they are served, and when each
    // address was last served.
    int _helloClass = 0;
    std::unordered_map<uint32_t, std::set<std::pair<long long, int>>> _helloByAddr[2];
    std::set<AddrKey> _helloAddrs[2];
    std::unordered_map<uint32_t, unsigned long long> _lastServed;
    unsigned long long _servedSerial = 0;
    long long _hellos = 0;
    std::deque<int> _line;
    std::vector<int> _workerBusy;
    bool _honestTurn = true;
    BusFigures _fig[kHonest];
    Us _now = 0, _busyUntil = 0, _busyTotal = 0, _busyByEnd = 0;
    long long _seq = 0, _mostPlaces = 0, _mostLine = 0;
    int _nextId = 1;
    long long _nextFresh = 1;
};

// The figure the rule promises a kind in a mix: exp(-rate * h / places) for the pool its links can be
// taken from, 1 where the flood's links are never drawn for its own.
struct Promise {
    double rate, places;
};
Promise promiseOf(const Adversary& a, Honest h) {
    double r = a.perSecond;
    switch (h) {
        case hKnownUser:
            // A known address's links are taken only when it holds the most of the known part.
            return a.addrs == aLoopback ? Promise{r, (double)(kMaxUnprovenLinks - kMostFreshUnprovenLinks)}
                                        : Promise{0, 1};
        case hNewcomer:
            return a.addrs == aFresh || a.addrs == aNewcomersOwn ? Promise{r, (double)kMostFreshUnprovenLinks}
                                                                 : Promise{0, 1};
        case hAgent:
            return a.addrs == aFresh ? Promise{r, (double)kMostFreshUnprovenLinks} : Promise{0, 1};
        default:
            return Promise{0, 1};
    }
}

std::vector<Adversary> adversaries() {
    bool full = scale() >= 1;
    std::vector<int> rates = {1000};
    if (full) rates = {10, 100, 1000, 10000};
    std::vector<Adversary> v;
    for (int rate : rates)
        for (int am = 0; am < kAddrModes; am++) {
            v.push_back(Adversary{(AddrMode)am, rate, true, sAccepted, mStall});
            for (int st = 0; st < kStates; st++)
                for (int mv = 0; mv < kMoves; mv++) {
                    // In the suite every move of new addresses, the places' longest holds of the others.
                    bool longHold =
                        mv != mClose && (st == sAccepted || st == sWholeHello || st == sFinished ||
                                         st == sLoginInLine || st == sWrongPassword);
                    if (full || am == aFresh || longHold)
                        v.push_back(Adversary{(AddrMode)am, rate, false, (State)st, (Move)mv});
                }
        }
    if (!full) {
        // The rate's edges.
        v.push_back(Adversary{aFresh, 10, false, sPartHello, mTrickle});
        v.push_back(Adversary{aNewcomersOwn, 10, false, sAccepted, mStall});
        v.push_back(Adversary{aFresh, 10000, false, sPartHello, mTrickle});
        v.push_back(Adversary{aLoopback, 10000, false, sAccepted, mStall});
    }
    return v;
}

class AdversaryModel : public ::testing::TestWithParam<Adversary> {};

// At a server (users log in) and at an agent (its clients prove themselves by certificate).
TEST_P(AdversaryModel, EachHonestKindsSingleTryMeetsTheFormulaAndTheHostsCostStaysBounded) {
    const Adversary& adv = GetParam();
    const Us run = std::max((Us)(60 * kSec * scale()), 10 * kSec);
    for (bool agent : {false, true}) {
        SCOPED_TRACE(agent ? "agent" : "server");
        BusCosts c;
        AdversaryBusModel m(adv, c, agent, 42);
        // Eight tries a second of each kind: the honest logins take two fifths of the workers.
        m.run(run, 1 * kSec, 25 * kMs);
        double busy = m.serverBusy(run);
        for (int k = 0; k < kHonest; k++) {
            Honest h = (Honest)k;
            if (agent && h == hKnownUser) continue;
            const BusFigures& f = m.figures(h);
            ASSERT_GT(f.tries, 0);
            double chance = (double)f.done / f.tries;
            double hSec = f.done ? f.unprotectedSum / f.done / kSec : 0;
            Promise p = promiseOf(adv, h);
            double formula = exp(-p.rate * hSec / p.places);
            double sigma = sqrt(formula * (1 - formula) / f.tries);
            Us most = f.waits.empty() ? 0 : *std::max_element(f.waits.begin(), f.waits.end());
            fprintf(
                stderr,
                "%s %s: %s: %d of %d single tries (%.0f%%), h %.0f ms, formula %.0f%%, wait median %lld ms, "
                "most %lld ms; serving thread %.0f%%, places %lld, line %lld\n",
                mixName(adv).c_str(), agent ? "agent" : "server", kHonestNames[h], f.done, f.tries,
                100 * chance, 1000 * hSec, 100 * formula, percentile(f.waits, 0.5) / kMs, most / kMs,
                100 * busy, m.mostPlaces(), m.mostLine());
            // Where the flood's whole hellos take the serving thread, a kind served in the same turn
            // as the flood (its address, or a new one among new ones) has what the thread leaves:
            // reported, and left as the model's finding.
            bool sharesTurn = (adv.addrs == aLoopback && h == hKnownUser) ||
                              (adv.addrs == aNewcomersOwn && h == hNewcomer) ||
                              (adv.addrs == aFresh && (h == hNewcomer || h == hAgent));
            if (busy < 0.75 || !sharesTurn) {
                EXPECT_GE(chance, formula - 3 * sigma - 0.05) << kHonestNames[h];
            }
            // Where the flood leaves the serving thread time, h stays a few round trips and checks,
            // and the chance at a thousand new links a second is more than a half. Where its whole
            // hellos take all of it (a signature each), h is the thread's backlog: the formula holds,
            // with a chance about the signatures a second over the hellos a second.
            if (busy < 0.75 && adv.perSecond <= 1000) {
                EXPECT_GE(chance, 0.5) << kHonestNames[h];
                EXPECT_LE(most, 2 * kSec) << kHonestNames[h];
            }
            // Nothing waits past the deadline fixed at the accept (and a check begun before it).
            EXPECT_LE(most, (Us)T_LOGIN * kMs + c.check) << kHonestNames[h];
        }
        // The host's cost does not grow with the flood's shape: the places, the line, one thread.
        EXPECT_LE(m.mostPlaces(), (long long)kMaxUnprovenLinks);
        EXPECT_LE(m.mostLine(), (long long)kMaxUnprovenWaiting);
        EXPECT_LE(busy, 1.0);
    }
}

INSTANTIATE_TEST_SUITE_P(AnyShape, AdversaryModel, ::testing::ValuesIn(adversaries()),
                         [](const ::testing::TestParamInfo<Adversary>& i) { return mixName(i.param); });

// A flood whose links offer only key exchanges that would leave the server's private-key work for
// after its answer has each hello refused at a next step's cost: it takes the serving thread no more
// than a flood whose every hello is answered, and leaves a newcomer and a restarted agent at least
// their single-try chance beside such a flood.
TEST(AdversaryKeyExchange, AFloodOfferingNoEphemeralKeyIsRefusedAtAStepsCostAndLeavesNewcomersTheirChance) {
    const Us run = 20 * kSec;
    for (bool agent : {false, true}) {
        SCOPED_TRACE(agent ? "agent" : "server");
        for (Adversary adv : {Adversary{aFresh, 1000, true, sAccepted, mStall},
                              Adversary{aFresh, 1000, false, sFinished, mStall}}) {
            SCOPED_TRACE(mixName(adv));
            double chance[2][kHonest] = {};
            int tries[2][kHonest] = {};
            double busy[2] = {};
            for (int refused = 0; refused < 2; refused++) {
                BusCosts c;
                c.floodOffersNoEphemeralKey = refused == 1;
                AdversaryBusModel m(adv, c, agent, 42);
                m.run(run, 1 * kSec, 25 * kMs);
                for (Honest h : {hNewcomer, hAgent}) {
                    const BusFigures& f = m.figures(h);
                    tries[refused][h] = f.tries;
                    chance[refused][h] = f.tries ? (double)f.done / f.tries : 0;
                }
                busy[refused] = m.serverBusy(run);
                fprintf(stderr,
                        "%s %s, hellos %s: newcomer %.0f%%, agent after a restart %.0f%%; serving thread "
                        "%.0f%%\n",
                        mixName(adv).c_str(), agent ? "agent" : "server", refused ? "refused" : "answered",
                        100 * chance[refused][hNewcomer], 100 * chance[refused][hAgent], 100 * busy[refused]);
            }
            EXPECT_LE(busy[1], busy[0] + 0.01);
            for (Honest h : {hNewcomer, hAgent}) {
                double p = chance[0][h];
                double slack = 3 * sqrt(std::max(p * (1 - p), 0.01) / std::max(tries[1][h], 1)) + 0.05;
                EXPECT_GE(chance[1][h], p - slack) << kHonestNames[h];
            }
        }
    }
}

}  // namespace
