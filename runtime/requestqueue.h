// The waiting requests of one worker pool. Work of proven links and the pool's own work wait in one
// first-in first-out line; requests of links that have proven nothing wait in one line per name they
// ask about (the user a login names; one name for all when the pool gives none) and, within a name,
// one line per address. The name whose requests took the least worker time goes next, in turn among
// equals, and within it the address whose requests took the least: a flood of one name, from any
// number of addresses, holds no request of another name behind it, and a newcomer of the flooded name
// shares that name's turn with the flood per address, not per request. Names may share one turn: a
// name holding the byte kTurnMark takes the turn of all names with the same text before it (the names
// of a turn then go in turn within it, by the same rule), so that many names of one kind weigh as one
// against the names of others. The two kinds take turns. A
// line the pool vouches for (ahead: that name proved itself lately from that address) goes before
// every line it does not, by the same rules among themselves.
// The unproven lines have a total, a share per address and a share per name: an address at its share
// is refused; when the total is full, the oldest request of the address holding the most in the name
// holding the most is dropped to make room for a newcomer that would hold less than that address (of
// another name: than that name). When its name is at its share, a newcomer of the name takes from the
// address holding the most there even when it would hold as much (of equal holders the one whose
// request is oldest): a wide flood holding one request per address does not keep it out. A line vouched
// for is taken from only for a newcomer vouched for.
#ifndef QIB_RUNTIME_REQUESTQUEUE_H
#define QIB_RUNTIME_REQUESTQUEUE_H

#include <stdint.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "runtime/sourceshares.h"

// Not thread-safe: REQUIRES external synchronization (the pool's lock).
template <class T>
class RequestQueue {
public:
    enum Outcome {
        kQueued,
        // The address is at its share, or the total is full of requests of names and addresses holding
        // no more than it would: nothing is queued.
        kRefused,
        // Queued, after the oldest request of *droppedAddress (which holds the most) was taken out
        // as *dropped: the caller ends it.
        kQueuedDroppedOldest,
    };

    // A name holding it shares the turn of the names that have the same text before it.
    static const char kTurnMark = '\x1f';

    // perName: what the requests of one name may hold of the total (0: all of it).
    RequestQueue(int total, int perAddress, int perName = 0)
        : _shares(total, perAddress), _perName(perName > 0 ? perName : total) {}
    RequestQueue(const RequestQueue&) = delete;
    RequestQueue& operator=(const RequestQueue&) = delete;

    void pushProven(const T& item) { _proven.push_back(item); }

    Outcome pushUnproven(uint32_t address, const T& item, T* dropped, uint32_t* droppedAddress,
                         bool ahead = false, const std::string& name = std::string()) {
        if (_shares.held(address) + 1 > _shares.share()) return kRefused;
        Outcome out = kQueued;
        long long own = heldBy(name);
        // A name's own share bites only where it is less than the total.
        bool nameFull = _perName < _shares.total() && own + 1 > _perName;
        if (nameFull || _shares.held() + 1 > _shares.total()) {
            std::string victimName;
            uint32_t victim = 0;
            if (!pickVictim(name, address, ahead, nameFull, &victimName, &victim)) return kRefused;
            Name& vn = _names[victimName];
            std::deque<Held>& line = vn.lines[victim];
            *dropped = line.front().first;
            *droppedAddress = victim;
            line.pop_front();
            vn.count--;
            _shares.release(victim, 1);
            if (line.empty()) forget(victimName, victim);
            out = kQueuedDroppedOldest;
        }
        lineOf(name, address, ahead).push_back(Held(item, ++_seq));
        _names[name].count++;
        _shares.add(address, 1);
        return out;
    }

    // An unproven request that waited out a delay comes back and counts again, whatever the shares. It
    // goes last in its address's line: first there, it would be the first one a full queue drops.
    void returnUnproven(uint32_t address, const T& item, bool ahead = false,
                        const std::string& name = std::string()) {
        lineOf(name, address, ahead).push_back(Held(item, ++_seq));
        _names[name].count++;
        _shares.add(address, 1);
    }

    // The next request to run: false when none waits. *unproven tells which kind it is, *address its
    // address and *name (when given) its name.
    bool take(T* item, bool* unproven, uint32_t* address, std::string* name = nullptr) {
        if (_proven.empty() && _names.empty()) return false;
        bool fromUnproven = !_names.empty() && (_proven.empty() || _unprovenTurn);
        _unprovenTurn = !fromUnproven;
        *unproven = fromUnproven;
        if (!fromUnproven) {
            *item = _proven.front();
            _proven.pop_front();
            return true;
        }
        // Lines vouched for first, when any waits.
        bool aheadOnly = false;
        for (const auto& kv : _names)
            if (!kv.second.ahead.empty()) aheadOnly = true;
        // The turn with the least worker time; among equals the first after the one served last, in
        // turn order, wrapping round. Then the same among its names, and among the name's addresses.
        std::set<std::string> aheadTurns;
        if (aheadOnly)
            for (const auto& kv : _names)
                if (!kv.second.ahead.empty()) aheadTurns.insert(turnOf(kv.first));
        // Worker time taken by lines vouched for is counted apart: they go first by right, and
        // counting it against their turn would hold its other lines back behind turns that were
        // not served meanwhile.
        int k = aheadOnly ? 1 : 0;
        auto tstart = _turnServed ? _turns.upper_bound(_lastTurn) : _turns.begin();
        if (tstart == _turns.end()) tstart = _turns.begin();
        auto ti = tstart;
        auto tbest = _turns.end();
        do {
            if ((!aheadOnly || aheadTurns.count(ti->first)) &&
                (tbest == _turns.end() || ti->second.tag[k] < tbest->second.tag[k]))
                tbest = ti;
            if (++ti == _turns.end()) ti = _turns.begin();
        } while (ti != tstart);
        Turn& t = tbest->second;
        _lastTurn = tbest->first;
        _turnServed = true;
        _turnVirtual[k] = t.tag[k];
        // A turn costs at least one, so that requests that take no time are served in turn too.
        t.tag[k] += 1;
        // Within a turn and a name, which went last is kept per kind too: a vouched line served past
        // a waiting one would move the others' turn past it, for later ones to go first again and
        // again.
        auto start = t.served[k] ? _names.upper_bound(t.last[k]) : _names.begin();
        if (start == _names.end()) start = _names.begin();
        auto it = start;
        auto best = _names.end();
        do {
            if ((!aheadOnly || !it->second.ahead.empty()) && turnOf(it->first) == tbest->first &&
                (best == _names.end() || it->second.tag[k] < best->second.tag[k]))
                best = it;
            if (++it == _names.end()) it = _names.begin();
        } while (it != start);
        Name& n = best->second;
        std::string which = best->first;
        t.last[k] = which;
        t.served[k] = true;
        t.virt[k] = n.tag[k];
        n.tag[k] += 1;
        auto from = n.served[k] ? n.lines.upper_bound(n.last[k]) : n.lines.begin();
        if (from == n.lines.end()) from = n.lines.begin();
        auto a = from;
        auto pick = n.lines.end();
        do {
            if ((!aheadOnly || n.ahead.count(a->first)) &&
                (pick == n.lines.end() || n.tags[a->first] < n.tags[pick->first]))
                pick = a;
            if (++a == n.lines.end()) a = n.lines.begin();
        } while (a != from);
        *item = pick->second.front().first;
        *address = pick->first;
        if (name) *name = which;
        pick->second.pop_front();
        n.last[k] = pick->first;
        n.served[k] = true;
        n.virt[k] = n.tags[pick->first];
        n.tags[pick->first] += 1;
        n.count--;
        _shares.release(*address, 1);
        if (pick->second.empty()) forget(which, *address);
        return true;
    }

    // The worker time (any unit) a request of address about name took (queued as ahead): its later
    // requests wait behind those of addresses that took less, and the name's behind names that took
    // less, among lines vouched for or not as it was. Forgotten once none of its requests waits.
    void charge(uint32_t address, long long cost, const std::string& name = std::string(),
                bool ahead = false) {
        if (cost <= 0) return;
        auto n = _names.find(name);
        if (n == _names.end()) return;
        int k = ahead ? 1 : 0;
        n->second.tag[k] += cost;
        auto turn = _turns.find(turnOf(name));
        if (turn != _turns.end()) turn->second.tag[k] += cost;
        auto t = n->second.tags.find(address);
        if (t != n->second.tags.end()) t->second += cost;
    }

    bool empty() const { return _proven.empty() && _names.empty(); }
    long long unprovenWaiting() const { return _shares.held(); }
    long long unprovenWaiting(uint32_t address) const { return _shares.held(address); }
    // Requests of name waiting.
    long long heldBy(const std::string& name) const {
        auto n = _names.find(name);
        return n == _names.end() ? 0 : n->second.count;
    }

private:
    // A request and its order of arrival, to tell the oldest of equal holders.
    using Held = std::pair<T, long long>;
    struct Name {
        std::map<uint32_t, std::deque<Held>> lines;
        // Worker time of each address with a line, and, per kind (not vouched for, vouched for), that
        // of the address served last and which it was.
        std::map<uint32_t, long long> tags;
        long long virt[2] = {0, 0};
        bool served[2] = {false, false};
        uint32_t last[2] = {0, 0};
        // Addresses whose line goes first.
        std::set<uint32_t> ahead;
        // The name's worker time (of lines not vouched for, and of those vouched for), and its
        // requests waiting.
        long long tag[2] = {0, 0};
        long long count = 0;
    };

    // The names of one turn, their worker time in all, and the name of it served last with its time
    // (each per kind, as for names).
    struct Turn {
        long long tag[2] = {0, 0};
        long long virt[2] = {0, 0};
        bool served[2] = {false, false};
        std::string last[2];
        long long names = 0;
    };

    static std::string turnOf(const std::string& name) {
        size_t mark = name.find(kTurnMark);
        return mark == std::string::npos ? name : name.substr(0, mark + 1);
    }

    // The holder a newcomer of (name, address) takes from, by the rule above; false when none holds
    // more than it would (of equals, not itself).
    bool pickVictim(const std::string& name, uint32_t address, bool ahead, bool nameFull,
                    std::string* victimName, uint32_t* victim) const {
        long long own = heldBy(name);
        const Name* vn = nullptr;
        if (nameFull) {
            auto it = _names.find(name);
            if (it == _names.end()) return false;
            vn = &it->second;
            *victimName = name;
        } else {
            // The name holding the most: its own name among equals, so that its flood gives way first.
            long long most = 0;
            for (const auto& kv : _names) {
                if (kv.second.count > most || (kv.second.count == most && kv.first == name)) {
                    most = kv.second.count;
                    vn = &kv.second;
                    *victimName = kv.first;
                }
            }
            if (!vn || (*victimName != name && most < own + 1)) return false;
        }
        bool sameName = *victimName == name;
        long long mine = 0;
        if (sameName) {
            auto m = vn->lines.find(address);
            if (m != vn->lines.end()) mine = (long long)m->second.size();
        }
        const std::deque<Held>* line = nullptr;
        // A line vouched for gives way only to a newcomer vouched for, and only when no other can: the
        // flood's next request would otherwise take it before a worker does.
        bool spareAhead = true;
        for (const auto& kv : vn->lines)
            if (!vn->ahead.count(kv.first) && !(sameName && kv.first == address)) spareAhead = false;
        for (const auto& kv : vn->lines) {
            if (sameName && kv.first == address) continue;
            if (vn->ahead.count(kv.first) && !(ahead && spareAhead)) continue;
            long long held = (long long)kv.second.size();
            if (!line || held > (long long)line->size() ||
                (held == (long long)line->size() && kv.second.front().second < line->front().second)) {
                line = &kv.second;
                *victim = kv.first;
            }
        }
        // Within its own name it takes only from an address holding more than it would, or as much
        // when the name is at its share (a wide flood of the name holds one request per address), or
        // when it is vouched for and the other not: it would go before that request anyway.
        long long need = nameFull || (ahead && !vn->ahead.count(*victim)) ? 1 : 2;
        if (!line || (sameName && (long long)line->size() < mine + need)) return false;
        return true;
    }

    // The line of address in name; a new turn starts at the worker time of the turn served last, a new
    // name at that of the name served last in its turn, a new address at that of the address served
    // last in its name.
    std::deque<Held>& lineOf(const std::string& name, uint32_t address, bool ahead) {
        auto n = _names.find(name);
        if (n == _names.end()) {
            auto t = _turns.find(turnOf(name));
            if (t == _turns.end()) {
                t = _turns.emplace(turnOf(name), Turn()).first;
                t->second.tag[0] = _turnVirtual[0];
                t->second.tag[1] = _turnVirtual[1];
            }
            t->second.names++;
            n = _names.emplace(name, Name()).first;
            n->second.tag[0] = t->second.virt[0];
            n->second.tag[1] = t->second.virt[1];
        }
        if (ahead) n->second.ahead.insert(address);
        auto it = n->second.lines.find(address);
        if (it != n->second.lines.end()) return it->second;
        n->second.tags[address] = n->second.virt[ahead ? 1 : 0];
        return n->second.lines[address];
    }

    // An address's line of a name is empty: it goes, and the name with its last line.
    void forget(const std::string& name, uint32_t address) {
        auto n = _names.find(name);
        if (n == _names.end()) return;
        n->second.lines.erase(address);
        n->second.tags.erase(address);
        n->second.ahead.erase(address);
        if (!n->second.lines.empty()) return;
        _names.erase(n);
        auto t = _turns.find(turnOf(name));
        if (t != _turns.end() && --t->second.names <= 0) _turns.erase(t);
    }

    std::deque<T> _proven;
    std::map<std::string, Name> _names;
    SourceShares<uint32_t> _shares;
    long long _perName;
    long long _seq = 0;
    bool _unprovenTurn = false;
    std::map<std::string, Turn> _turns;
    bool _turnServed = false;
    std::string _lastTurn;
    long long _turnVirtual[2] = {0, 0};
};

#endif
