#include "server/loginlimit.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "directory/principal.h"
#include "runtime/log.h"
#include "runtime/plainfile.h"
#include "runtime/qibrane_os.h"
#include "runtime/sem.h"
#include "runtime/sourceshares.h"
#include "runtime/unix_creds.h"
#include "server/qibrane.h"

namespace {

// Failures that followed each other within the window; lockedUntil is 0 when not locked out.
struct Failures {
    int count = 0;
    long long last = 0;
    long long lockedUntil = 0;
};

// Peers choose addresses and names: the tables stay bounded, dropping stale entries first.
enum { kMaxEntries = 10000, kMaxNameKey = 256 };

std::mutex& _limitLock = *new std::mutex();
// Signalled under _limitLock whenever a check of a name ends.
std::condition_variable& _checkEnded = *new std::condition_variable();
std::unordered_map<std::string, Failures>& _byAddress = *new std::unordered_map<std::string, Failures>();
std::unordered_map<std::string, Failures>& _byName = *new std::unordered_map<std::string, Failures>();
// The line of requests waiting without a thread for a name's check, one per name. Each entry is
// one request of an address; a request that comes back claims the first entry of its address, so
// requests of one address share its entries. A newcomer is placed ahead of entries whose addresses
// hold more (failures, checks pending, entries), so that addresses flooding a name cannot push
// another address's check back; a full line takes the last entry of the address holding the most.
struct LineEntry {
    std::string address;
    // When its request was told to come back: an entry unclaimed long after it was let go.
    long long told;
    // Returns at the head of the line held back by a check of the name under way.
    int heldAtHead;
};
struct NameLine {
    std::vector<LineEntry> entries;
    // Entries per address: a total, and a share no more than an address may check at once.
    SourceShares<std::string> shares{LoginLimit::kLineEntries, LoginLimit::kAddressFailures};
};
std::unordered_map<std::string, NameLine>& _lines = *new std::unordered_map<std::string, NameLine>();
// Entries of each address in all lines: they count against it as checks pending do.
std::unordered_map<std::string, int>& _booked = *new std::unordered_map<std::string, int>();
// The earliest start of a name's next check: a name's delay after its last check began.
std::unordered_map<std::string, long long>& _nameNext = *new std::unordered_map<std::string, long long>();
// Checks under way, by name (those of every Check: a caller holding its thread waits in the credential
// layer all the same); an entry goes with its last check.
std::unordered_map<std::string, int>& _checking = *new std::unordered_map<std::string, int>();
// Of those, the checks of callers that wait without a thread: they came from the name's line, one at a
// time, so waiting for them is waiting one's turn, not being held back.
std::unordered_map<std::string, int>& _checkingPooled = *new std::unordered_map<std::string, int>();
// Checks under way by address and name ("address\nname"): an address's requests for one name are
// checked one at a time, so that one address cannot take every login worker with its own.
std::unordered_map<std::string, int>& _checkingPair = *new std::unordered_map<std::string, int>();

std::string pairKey(const std::string& a, const std::string& n) { return a + "\n" + n; }
// Checks admitted and not yet recorded, by address; an entry goes when its count drops to 0, so the
// table holds no more entries than checks running.
std::unordered_map<std::string, int>& _pending = *new std::unordered_map<std::string, int>();
// The names each address failed, oldest first, each with the time of its last failure: remembered
// long after the window, so that a guesser that comes back slowly is still told from a newcomer. A
// pool with a total and a share per address; when full, the biggest holder forgets its oldest.
struct NameFailed {
    std::string name;
    long long last;
    // Its failures of the name within the memory: beyond a typo's it is a guesser of it.
    int count;
};
std::unordered_map<std::string, std::vector<NameFailed>>& _guessed =
    *new std::unordered_map<std::string, std::vector<NameFailed>>();
SourceShares<std::string>& _guessShares =
    *new SourceShares<std::string>(LoginLimit::kGuessPairs, LoginLimit::kGuessNamesPerAddress);

// Pairs of an address and a name that logged in rightly from it, by pairKey, with the time of the
// last success (see knownFor); and the same pairs by age, in all, by name and by address, so that the
// shares of kKnownPerName and kKnownNamesPerAddress are kept without walking every pair.
struct KnownPair {
    std::string address;
    std::string name;
    long long at;
    // When the success kept on file was (0: not on file yet).
    long long saved;
};
using KnownAges = std::set<std::pair<long long, std::string>>;
std::unordered_map<std::string, KnownPair>& _known = *new std::unordered_map<std::string, KnownPair>();
KnownAges& _knownByAge = *new KnownAges();
std::unordered_map<std::string, KnownAges>& _knownOfName = *new std::unordered_map<std::string, KnownAges>();
std::unordered_map<std::string, KnownAges>& _knownOfAddress =
    *new std::unordered_map<std::string, KnownAges>();
// The state folder the known pairs are kept in (-1: none), and the lock that keeps its writes in
// order, so that an older list never replaces a newer one.
int _knownDir = -1;
std::mutex& _saveLock = *new std::mutex();
// A write of the file is wanted (under _writerLock): the writer thread does it, not a login's thread.
std::mutex& _writerLock = *new std::mutex();
std::condition_variable& _writerWake = *new std::condition_variable();
bool _saveWanted = false;
const char kKnownFile[] = "known-logins";
const char kKnownHeader[] = "qibrane known logins 1";

// The limit's clock; a test may set another.
long long (*_clock)() = nullptr;
long long limitNow() { return _clock ? _clock() : qib_monotonic_ms(); }

thread_local const RequestPeer* _requestPeer = nullptr;

std::string addressKey(const char* address) { return address && *address ? address : "local"; }

// Names that differ in case only share their key: a login helper may take them for one user, and a
// flood would otherwise spread its guesses at that user over the spellings, each with a delay of its own.
std::string nameKey(const char* user) {
    std::string s = user ? user : "";
    if (s.size() > kMaxNameKey) s.resize(kMaxNameKey);
    for (char& ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = (char)(ch - 'A' + 'a');
    return s;
}

bool stale(const Failures& f, long long now, long long window) {
    return f.lockedUntil <= now && now - f.last > window;
}

// The entry of key, made when there is room; NULL when the table is full of live entries.
Failures* entryOf(std::unordered_map<std::string, Failures>& table, const std::string& key, long long now,
                  long long window) {
    auto it = table.find(key);
    if (it != table.end()) return &it->second;
    if (table.size() >= kMaxEntries) {
        for (auto i = table.begin(); i != table.end();) {
            if (stale(i->second, now, window))
                i = table.erase(i);
            else
                ++i;
        }
        if (table.size() >= kMaxEntries) return nullptr;
    }
    return &table[key];
}

// Counts one failure, starting over when the previous one is older than the window.
void addFailure(Failures& f, long long now, long long window) {
    if (now - f.last > window) f.count = 0;
    f.count++;
    f.last = now;
}

// Ends one pending check of address. _limitLock held.
void endPending(const std::string& address) {
    auto it = _pending.find(address);
    if (it == _pending.end()) return;
    if (--it->second <= 0) _pending.erase(it);
}

}  // namespace

namespace {

// The entries of address in every line. _limitLock held.
int bookedBy(const std::string& a) {
    auto it = _booked.find(a);
    return it == _booked.end() ? 0 : it->second;
}

// Failures of address still counting (0 once locked out: refusedNow tells that). _limitLock held.
int failuresOf(const std::string& a, long long now, long long window) {
    auto it = _byAddress.find(a);
    if (it == _byAddress.end() || it->second.lockedUntil != 0 || now - it->second.last > window) return 0;
    return it->second.count;
}

// Checks of address admitted and not yet recorded. _limitLock held.
int pendingOf(const std::string& a) {
    auto pi = _pending.find(a);
    return pi == _pending.end() ? 0 : pi->second;
}

// Whether address is locked out now. _limitLock held.
bool lockedOut(const std::string& a, long long now) {
    auto it = _byAddress.find(a);
    return it != _byAddress.end() && it->second.lockedUntil > now;
}

// Whether address holds its bound: its failures, pending checks and entries in the names' lines
// together. Such a request is not checked yet, and was not refused: it comes after those of its own
// address. _limitLock held.
bool atBound(const std::string& a, long long now, long long window) {
    return failuresOf(a, now, window) + pendingOf(a) + bookedBy(a) >= LoginLimit::kAddressFailures;
}

// Whether address would be refused now: locked out or at its bound. _limitLock held.
bool refusedNow(const std::string& a, long long now, long long window) {
    return lockedOut(a, now) || atBound(a, now, window);
}

long long guessMemory() { return qibScaledMs(LoginLimit::kGuessMemoryMs); }

// Drops what address a remembers past the memory. _limitLock held.
void forgetOld(const std::string& a, long long now) {
    auto it = _guessed.find(a);
    if (it == _guessed.end()) return;
    std::vector<NameFailed>& v = it->second;
    size_t keep = 0;
    while (keep < v.size() && now - v[keep].last > guessMemory()) keep++;
    if (keep == 0) return;
    v.erase(v.begin(), v.begin() + (long)keep);
    _guessShares.release(a, (long long)keep);
    if (v.empty()) _guessed.erase(it);
}

// Whether n logged in rightly from a within the memory of known pairs. _limitLock held.
bool knownPair(const std::string& a, const std::string& n, long long now) {
    auto it = _known.find(pairKey(a, n));
    return it != _known.end() && now - it->second.at <= qibScaledMs(LoginLimit::kKnownMemoryMs);
}

// Whether address a guesses name n: it failed n more often than a typo's within the memory, and n
// never logged in rightly from it lately. Only such checks of n wait the name's delay and line; the
// others wait for their own address only. _limitLock held.
bool guessed(const std::string& a, const std::string& n, long long now) {
    forgetOld(a, now);
    auto it = _guessed.find(a);
    if (it == _guessed.end()) return false;
    for (const NameFailed& f : it->second)
        if (f.name == n) return f.count > LoginLimit::kTypoFailures && !knownPair(a, n, now);
    return false;
}

// Forgets that a failed n (a success of a for n). _limitLock held.
void forgetGuess(const std::string& a, const std::string& n) {
    auto it = _guessed.find(a);
    if (it == _guessed.end()) return;
    std::vector<NameFailed>& v = it->second;
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i].name != n) continue;
        v.erase(v.begin() + (long)i);
        _guessShares.release(a, 1);
        break;
    }
    if (v.empty()) _guessed.erase(it);
}

// The oldest name address a remembers goes. _limitLock held.
void dropOldestGuess(const std::string& a) {
    auto it = _guessed.find(a);
    if (it == _guessed.end() || it->second.empty()) return;
    it->second.erase(it->second.begin());
    _guessShares.release(a, 1);
    if (it->second.empty()) _guessed.erase(it);
}

// Remembers that a failed n now. At its share an address forgets its own oldest; the pool full, the
// address remembering the most forgets its oldest (of equals, the one whose newest failure is oldest),
// never one remembering less than a will. _limitLock held.
void rememberGuess(const std::string& a, const std::string& n, long long now) {
    int count = 1;
    forgetOld(a, now);
    auto had = _guessed.find(a);
    if (had != _guessed.end())
        for (const NameFailed& f : had->second)
            if (f.name == n) count = f.count + 1;
    forgetGuess(a, n);
    if (_guessShares.held(a) >= _guessShares.share()) dropOldestGuess(a);
    auto newest = [](const std::string& x) {
        auto it = _guessed.find(x);
        return it == _guessed.end() || it->second.empty() ? 0LL : it->second.back().last;
    };
    for (int tries = 0; tries < 3; tries++) {
        std::string victim;
        SourceShares<std::string>::Verdict v = _guessShares.admitTakingTies(
            a, 1, &victim, [&](const std::string& x, const std::string& y) { return newest(x) < newest(y); });
        if (v == SourceShares<std::string>::kAdmit) break;
        if (v == SourceShares<std::string>::kTakeFromVictim) {
            dropOldestGuess(victim);
            continue;
        }
        // Everyone remembers as much as a would: a gives up its own oldest, if it has one.
        if (_guessShares.held(a) == 0) return;
        dropOldestGuess(a);
    }
    if (_guessShares.held() >= _guessShares.total()) return;
    _guessed[a].push_back(NameFailed{n, now, count});
    _guessShares.add(a, 1);
}

// The delay before a check of name n. _limitLock held.
long long delayOf(const std::string& n, long long now, long long window) {
    auto ni = _byName.find(n);
    if (ni == _byName.end() || now - ni->second.last > window ||
        ni->second.count <= LoginLimit::kNameFreeFailures)
        return 0;
    long long steps = ni->second.count - LoginLimit::kNameFreeFailures;
    long long delay = steps * qibScaledMs(LoginLimit::kNameDelayStepMs);
    long long most = qibScaledMs(LoginLimit::kNameDelayMaxMs);
    return delay > most ? most : delay;
}

// Whether a check of name n is under way. _limitLock held.
bool checking(const std::string& n) { return _checking.count(n) != 0; }

// Whether a check of n that holds its thread (and did not wait in the line) is under way. _limitLock
// held.
bool checkingOnThread(const std::string& n) {
    auto all = _checking.find(n);
    if (all == _checking.end()) return false;
    auto pooled = _checkingPooled.find(n);
    return all->second > (pooled == _checkingPooled.end() ? 0 : pooled->second);
}

// When the next check of n may begin (0: now). _limitLock held.
long long nextOf(const std::string& n) {
    auto it = _nameNext.find(n);
    return it == _nameNext.end() ? 0 : it->second;
}

// A check of n begins: the next one waits the name's delay from now. _limitLock held.
void checkBegins(const std::string& n, long long now, long long window) {
    long long delay = delayOf(n, now, window);
    if (delay <= 0) {
        _nameNext.erase(n);
        return;
    }
    if (_nameNext.size() >= kMaxEntries) {
        for (auto i = _nameNext.begin(); i != _nameNext.end();) {
            if (i->second <= now)
                i = _nameNext.erase(i);
            else
                ++i;
        }
        if (_nameNext.size() >= kMaxEntries) return;
    }
    _nameNext[n] = now + delay;
}

void unbook(NameLine& line, size_t i) {
    line.shares.release(line.entries[i].address, 1);
    auto b = _booked.find(line.entries[i].address);
    if (b != _booked.end() && --b->second <= 0) _booked.erase(b);
    line.entries.erase(line.entries.begin() + (long)i);
}

// Drops the entries whose requests did not come back (their links went). _limitLock held.
void dropStale(NameLine& line, long long now) {
    for (size_t i = line.entries.size(); i-- > 0;)
        if (now - line.entries[i].told > LoginLimit::kLineGraceMs) unbook(line, i);
}

// What the line says to a request. _limitLock held.
struct LineAnswer {
    // ms to wait before asking again; 0: check now.
    long long wait = 0;
    // The check waits for the name on its thread (held back too often at the head of the line).
    bool onThread = false;
    // The line is full and the address holds no less than any other: not checked.
    bool turnedAway = false;
};

// What address holds against its bound: failures, checks pending, entries in lines. _limitLock held.
int holding(const std::string& a, long long now, long long window) {
    return failuresOf(a, now, window) + pendingOf(a) + bookedBy(a);
}

// Places a new entry of address a in n's line, ahead of the entries of addresses that hold more than
// a will; its index, or -1 when turned away. _limitLock held.
long long book(NameLine& line, const std::string& a, long long now, long long window) {
    auto lastOf = [&line](const std::string& who) {
        for (size_t i = line.entries.size(); i-- > 0;)
            if (line.entries[i].address == who) return i;
        return line.entries.size();
    };
    std::string victim;
    // Where its first entry stands: how long the address has waited.
    auto firstOf = [&line](const std::string& who) {
        for (size_t i = 0; i < line.entries.size(); i++)
            if (line.entries[i].address == who) return i;
        return line.entries.size();
    };
    // Among equals in the line, the one holding the most against its bound goes first; of those, the
    // one that has waited least (the newcomer's like), never one picked by how its address sorts,
    // which a flood chooses: one that has waited longest is not pushed to the back.
    auto first = [&](const std::string& x, const std::string& y) {
        int hx = holding(x, now, window), hy = holding(y, now, window);
        return hx != hy ? hx > hy : firstOf(x) > firstOf(y);
    };
    SourceShares<std::string>::Verdict v = line.shares.admitTakingTies(a, 1, &victim, first);
    if (v == SourceShares<std::string>::kRefuse) return -1;
    if (v == SourceShares<std::string>::kTakeFromVictim) {
        size_t j = lastOf(victim);
        if (j == line.entries.size()) return -1;
        unbook(line, j);
    }
    int mine = holding(a, now, window) + 1;
    size_t at = 0;
    while (at < line.entries.size() && holding(line.entries[at].address, now, window) <= mine) at++;
    line.entries.insert(line.entries.begin() + (long)at, LineEntry{a, now, 0});
    line.shares.add(a, 1);
    _booked[a]++;
    return (long long)at;
}

// The request of address a for name n: with delayWaited it came back, else it is new. A request of an
// address that failed the name (a guesser) waits in the name's line while it holds others before
// them, a check of the name is under way or the name's delay has not passed since its last check
// began. A clean one (its address had not failed the name) waits in no line and for no delay, and no
// check of the name holds it back: it goes at once (onThread, as one that waits for nothing of the
// name). A request of an address at its bound is not booked: it comes back after a step, as its
// address's checks end. _limitLock held.
LineAnswer lineWait(const std::string& a, const std::string& n, bool delayWaited, long long now,
                    long long window) {
    LineAnswer out;
    bool busy = checking(n);
    bool clean = !guessed(a, n, now);
    auto li = _lines.find(n);
    if (li != _lines.end()) dropStale(li->second, now);
    bool empty = li == _lines.end() || li->second.entries.empty();
    long long i = -1;
    if (!empty && delayWaited) {
        const std::vector<LineEntry>& es = li->second.entries;
        for (size_t k = 0; k < es.size() && i < 0; k++)
            if (es[k].address == a) i = (long long)k;
    }
    if (clean) {
        // An entry it booked as a guesser (a success since cleared that) is given back.
        if (i >= 0) {
            unbook(li->second, (size_t)i);
            if (li->second.entries.empty()) _lines.erase(li);
        }
        // Its address's bound, and its address's check of the name under way, are its own turn.
        if (!lockedOut(a, now) && (atBound(a, now, window) || _checkingPair.count(pairKey(a, n)))) {
            out.wait = LoginLimit::kNameBusyStepMs;
            return out;
        }
        out.onThread = true;
        return out;
    }
    if (i < 0) {
        // Locked out: the check is refused.
        if (lockedOut(a, now)) return out;
        if (atBound(a, now, window)) {
            out.wait = LoginLimit::kNameBusyStepMs;
            return out;
        }
        if (empty && !busy && nextOf(n) <= now) return out;
        if (li == _lines.end()) {
            if (_lines.size() >= kMaxEntries) {
                for (auto it = _lines.begin(); it != _lines.end();) {
                    dropStale(it->second, now);
                    it = it->second.entries.empty() ? _lines.erase(it) : std::next(it);
                }
                // Full of live lines: the request waits the name on its thread, as before the lines.
                if (_lines.size() >= kMaxEntries) {
                    out.onThread = true;
                    out.wait = delayWaited ? 0 : delayOf(n, now, window);
                    return out;
                }
            }
            li = _lines.try_emplace(n).first;
        }
        i = book(li->second, a, now, window);
        if (i < 0) {
            out.turnedAway = true;
            if (li->second.entries.empty()) _lines.erase(li);
            return out;
        }
    }
    NameLine& line = li->second;
    LineEntry& e = line.entries[(size_t)i];
    if (i == 0 && now >= nextOf(n)) {
        // At the head and the name free, or held back at the head often enough by checks that do not
        // wait in the line (they hold their threads): the check goes on, on its thread if need be.
        if (!busy || e.heldAtHead >= LoginLimit::kMaxHoldBacks) {
            out.onThread = busy;
            unbook(line, 0);
            if (line.entries.empty()) _lines.erase(li);
            return out;
        }
        if (checkingOnThread(n)) e.heldAtHead++;
    }
    long long step = delayOf(n, now, window);
    if (step < LoginLimit::kNameBusyStepMs) step = LoginLimit::kNameBusyStepMs;
    long long head = std::max(now, nextOf(n));
    if (busy) head = std::max(head, now + (long long)LoginLimit::kNameBusyStepMs);
    // Behind the head a request comes back a step an entry before it, but soon enough to look at its
    // place again, not at a turn reckoned now: the entries before it may go sooner (their links went,
    // a newcomer took them), and a turn fixed at booking would keep it waiting for them all the same.
    long long due = head + std::min(i * step, (long long)LoginLimit::kLineLookMs);
    out.wait = due > now ? due - now : 1;
    // Requests of one address share its entries, each claiming the first when it comes back: one coming
    // back keeps them all, so that none lapses while its request is still to come.
    for (LineEntry& x : line.entries)
        if (x.address == a) x.told = std::max(x.told, now + out.wait);
    return out;
}

// One check of name n under way ended. _limitLock held.
void endChecking(const std::string& a, const std::string& n, bool pooled) {
    auto pi = _checkingPair.find(pairKey(a, n));
    if (pi != _checkingPair.end() && --pi->second <= 0) _checkingPair.erase(pi);
    auto it = _checking.find(n);
    if (it == _checking.end()) return;
    if (--it->second <= 0) _checking.erase(it);
    _checkEnded.notify_all();
    if (!pooled) return;
    auto p = _checkingPooled.find(n);
    if (p != _checkingPooled.end() && --p->second <= 0) _checkingPooled.erase(p);
}

// What admitChecked made of a check.
enum Admission {
    kAdmitted,
    // Refused: the address is locked out.
    kRefused,
    // Not checked, to be asked again after *laterMs (a caller waiting without a thread).
    kLater,
    // Not checked: the address holds its bound (a caller holding its thread, which is not kept).
    kNotChecked,
};

// admit, and for a caller waiting without a thread (holdBack) not while another check of the name is
// under way (*laterMs: when to come back, in the name's line); with count, one admitted counts as
// under way until endChecking. A caller holding its thread (wait) sleeps the name's delay first when
// its address failed the name.
Admission admitChecked(const std::string& a, const std::string& n, bool wait, bool holdBack, bool count,
                       long long* laterMs) {
    long long window = qibScaledMs(LoginLimit::kWindowMs);
    long long delay = 0;
    bool guesser = false;
    std::unique_lock<std::mutex> g(_limitLock);
    long long now = limitNow();
    auto it = _byAddress.find(a);
    if (it != _byAddress.end() && it->second.lockedUntil != 0 && it->second.lockedUntil <= now)
        _byAddress.erase(it);
    if (lockedOut(a, now)) return kRefused;
    if (atBound(a, now, window)) {
        // Its own address's checks come first; it was not refused.
        if (wait) return kNotChecked;
        *laterMs = LoginLimit::kNameBusyStepMs;
        return kLater;
    }
    if (holdBack && checking(n)) {
        LineAnswer w = lineWait(a, n, true, now, window);
        if (w.turnedAway) return kNotChecked;
        // Otherwise the check goes on, waiting for the name here if need be.
        if (w.wait > 0 && !w.onThread) {
            *laterMs = w.wait;
            return kLater;
        }
        if (lockedOut(a, now)) return kRefused;
    }
    _pending[a]++;
    guesser = guessed(a, n, now);
    if (wait && guesser) delay = delayOf(n, now, window);
    if (delay > 0) {
        g.unlock();
        usleep((useconds_t)(delay * 1000));
        g.lock();
    }
    if (count) {
        // The checks of a name by addresses that failed it are made one at a time, whatever their
        // callers: one that holds its thread waits for the check under way (for a while at most,
        // then goes as others would). A clean check waits for none.
        if (guesser) {
            // One holding its thread from the start also begins its name's delay after the last
            // check began, as those from the line do.
            long long end = limitNow() + qibScaledMs(LoginLimit::kTurnWaitMs);
            // A test's clock does not move while this thread waits: nothing of the limit waits then.
            for (long long t = limitNow(); t < end && !_clock; t = limitNow()) {
                long long early = wait ? nextOf(n) - t : 0;
                if (!checking(n) && early <= 0) break;
                long long step = LoginLimit::kNameBusyStepMs;
                if (!checking(n)) step = std::min(step, early);
                _checkEnded.wait_for(g, std::chrono::milliseconds(step));
            }
        }
        // Under way from the check itself on, not while its thread slept the delay: a sleeping
        // check holding the name would keep requests waiting without a thread out for nothing.
        _checking[n]++;
        _checkingPair[pairKey(a, n)]++;
        // A caller that waited its delay without a thread is one that waits in the line.
        if (!wait) _checkingPooled[n]++;
        checkBegins(n, limitNow(), window);
    }
    return kAdmitted;
}

}  // namespace

bool LoginLimit::admit(const char* address, const char* user, bool wait) {
    long long later = 0;
    return admitChecked(addressKey(address), nameKey(user), wait, false, false, &later) == kAdmitted;
}

namespace {

// The name's line for a caller that waits without a thread; only the delay when !inLine.
LineAnswer waitBefore(const char* address, const char* user, bool delayWaited, bool inLine) {
    std::string a = addressKey(address);
    long long window = qibScaledMs(LoginLimit::kWindowMs);
    std::lock_guard<std::mutex> g(_limitLock);
    long long now = limitNow();
    std::string n = nameKey(user);
    if (inLine) return lineWait(a, n, delayWaited, now, window);
    LineAnswer out;
    if (!delayWaited && !refusedNow(a, now, window) && guessed(a, n, now)) out.wait = delayOf(n, now, window);
    return out;
}

}  // namespace

long long LoginLimit::nameDelayMs(const char* address, const char* user, bool delayWaited) {
    LineAnswer w = waitBefore(address, user, delayWaited, true);
    return w.turnedAway ? -1 : w.onThread ? 0 : w.wait;
}

long long LoginLimit::beforeCheck(const char* address, const char* user, int waits, bool* delayWaited,
                                  bool* holdBack) {
    // A principal's authentication string is checked by signature, not by the credential layer,
    // and every such login has the one name "*": it waits for the name's delay only.
    bool bySignature = user && strcmp(user, "*") == 0;
    *delayWaited = waits > 0;
    *holdBack = !bySignature;
    if (bySignature && waits > 0) return 0;
    LineAnswer w = waitBefore(address, user, waits > 0, !bySignature);
    if (w.turnedAway) {
        *holdBack = false;
        return -1;
    }
    if (w.onThread) {
        // The check waits for the name (and, with no line to wait in, its delay) on its thread.
        *holdBack = false;
        *delayWaited = w.wait <= 0;
        return 0;
    }
    if (w.wait > 0) return w.wait;
    *delayWaited = true;
    // Its turn came; should a check sneak in before it begins, it waits in the line again.
    return 0;
}

namespace {

// Forgets the known pair it points at. _limitLock held.
void forgetKnown(std::unordered_map<std::string, KnownPair>::iterator it) {
    const KnownPair& k = it->second;
    std::pair<long long, std::string> age(k.at, it->first);
    _knownByAge.erase(age);
    auto n = _knownOfName.find(k.name);
    if (n != _knownOfName.end() && n->second.erase(age) && n->second.empty()) _knownOfName.erase(n);
    auto a = _knownOfAddress.find(k.address);
    if (a != _knownOfAddress.end() && a->second.erase(age) && a->second.empty()) _knownOfAddress.erase(a);
    _known.erase(it);
}

void forgetKnown(std::string key) {
    auto it = _known.find(key);
    if (it != _known.end()) forgetKnown(it);
}

size_t knownCount(const std::unordered_map<std::string, KnownAges>& by, const std::string& k) {
    auto it = by.find(k);
    return it == by.end() ? 0 : it->second.size();
}

// Makes room for a new pair of name n from address a by the shares of kKnownPerName,
// kKnownNamesPerAddress and kKnownAddresses. _limitLock held.
void roomForKnown(const std::string& a, const std::string& n, long long now) {
    if (knownCount(_knownOfAddress, a) >= (size_t)LoginLimit::kKnownNamesPerAddress)
        forgetKnown(_knownOfAddress[a].begin()->second);
    if (knownCount(_knownOfName, n) >= (size_t)LoginLimit::kKnownPerName)
        forgetKnown(_knownOfName[n].begin()->second);
    if (_known.size() < (size_t)LoginLimit::kKnownAddresses) return;
    // Past the memory: it counts for no one.
    if (now - _knownByAge.begin()->first > qibScaledMs(LoginLimit::kKnownMemoryMs)) {
        forgetKnown(_knownByAge.begin()->second);
        return;
    }
    // The name holding the most, of equals the one whose oldest pair is oldest; never one holding less
    // than n will, so n's own oldest goes when it holds as much as any.
    size_t mine = knownCount(_knownOfName, n) + 1;
    const KnownAges* victim = nullptr;
    for (const auto& kv : _knownOfName) {
        if (kv.first == n || kv.second.size() < mine) continue;
        if (!victim || kv.second.size() > victim->size() ||
            (kv.second.size() == victim->size() && *kv.second.begin() < *victim->begin()))
            victim = &kv.second;
    }
    if (victim && victim->size() == mine && mine > 1) victim = nullptr;
    if (!victim && mine > 1) victim = &_knownOfName[n];
    forgetKnown((victim ? victim : &_knownByAge)->begin()->second);
}

// Name n logged in rightly from a at `at`, saved when it is on file already (0: not). _limitLock
// held.
void addKnown(const std::string& a, const std::string& n, long long at, long long saved, long long now) {
    std::string key = pairKey(a, n);
    auto it = _known.find(key);
    if (it != _known.end()) {
        if (at <= it->second.at) return;
        KnownPair k = it->second;
        forgetKnown(it);
        k.at = at;
        it = _known.emplace(key, k).first;
    } else {
        roomForKnown(a, n, now);
        it = _known.emplace(key, KnownPair{a, n, at, saved}).first;
    }
    std::pair<long long, std::string> age(at, key);
    _knownByAge.insert(age);
    _knownOfName[n].insert(age);
    _knownOfAddress[a].insert(age);
}

// n logged in rightly from a now: whether the file of known pairs is to be written again (the pair
// is new there, or its success on file is old). _limitLock held.
bool knownNow(const std::string& a, const std::string& n, long long now) {
    addKnown(a, n, now, 0, now);
    KnownPair& k = _known[pairKey(a, n)];
    if (_knownDir < 0) return false;
    if (k.saved != 0 && now - k.saved < qibScaledMs(LoginLimit::kKnownRefreshMs)) return false;
    k.saved = now;
    return true;
}

// Writes the known pairs whole. _saveLock held.
void saveKnownLocked() {
    if (_knownDir < 0) return;
    std::string text = LoginLimit::knownText((long long)time(nullptr) * 1000);
    if (writeWholeFile(_knownDir, kKnownFile, text.data(), text.size(), 0600) != 0)
        log(errno, "Login: unable to keep the addresses users logged in from in %s", kKnownFile);
}

void saveKnown() {
    std::lock_guard<std::mutex> s(_saveLock);
    saveKnownLocked();
}

// Writes the known pairs when a write is wanted.
void saveIfWanted() {
    std::lock_guard<std::mutex> s(_saveLock);
    {
        std::lock_guard<std::mutex> w(_writerLock);
        if (!_saveWanted) return;
        // Cleared before the text is taken: a pair coming after it asks for the next write.
        _saveWanted = false;
    }
    saveKnownLocked();
}

// The writer: a list of 10,000 pairs takes a while to write and sync, and a flood of new pairs
// would hold the login workers on it; here the pairs of a flood go in one write a gap.
void knownWriter() {
    for (;;) {
        {
            std::unique_lock<std::mutex> w(_writerLock);
            _writerWake.wait(w, [] { return _saveWanted; });
        }
        saveIfWanted();
        usleep((useconds_t)LoginLimit::kKnownWriteGapMs * 1000);
    }
}

// Asks the writer for a write (started with the first). Never on a thread holding _saveLock.
void wantSave() {
    static std::once_flag started;
    std::call_once(started, [] { std::thread(knownWriter).detach(); });
    std::lock_guard<std::mutex> w(_writerLock);
    _saveWanted = true;
    _writerWake.notify_one();
}

// A stop of the daemon writes what its writer had still to write.
class KnownFlush : public ShutdownHandler {
public:
    void onShutdown() override { saveIfWanted(); }
};

// The result of an admitted check; spaced: it set its name's spacing when it began (a Check).
void recordResult(const char* address, const char* user, bool ok, bool spaced) {
    std::string a = addressKey(address);
    std::string n = nameKey(user);
    long long window = qibScaledMs(LoginLimit::kWindowMs);
    std::unique_lock<std::mutex> g(_limitLock);
    endPending(a);
    long long now = limitNow();
    if (ok) {
        _byAddress.erase(a);
        _byName.erase(n);
        forgetGuess(a, n);
        if (knownNow(a, n, now)) {
            g.unlock();
            wantSave();
        }
        return;
    }
    rememberGuess(a, n, now);
    if (Failures* f = entryOf(_byName, n, now, window)) addFailure(*f, now, window);
    // A failure of a check that set no spacing when it began (one made without counting as under
    // way, or begun before its name had a delay): the name's next check waits its delay from now.
    long long delay = delayOf(n, now, window);
    auto next = _nameNext.find(n);
    if (delay > 0 && (!spaced || next == _nameNext.end()) &&
        (next != _nameNext.end() || _nameNext.size() < kMaxEntries)) {
        long long& at = _nameNext[n];
        at = std::max(at, now + delay);
    }
    Failures* f = entryOf(_byAddress, a, now, window);
    if (!f) return;
    addFailure(*f, now, window);
    if (f->count >= LoginLimit::kAddressFailures && f->lockedUntil <= now) {
        int lockout = qibScaledMs(LoginLimit::kLockoutMs);
        f->lockedUntil = now + lockout;
        log(0, "Login: %d failed password checks from %s: its checks are refused for %d s", f->count,
            a.c_str(), (lockout + 999) / 1000);
    }
}

}  // namespace

void LoginLimit::record(const char* address, const char* user, bool ok) {
    recordResult(address, user, ok, false);
}

void LoginLimit::leaveLine(const char* address, const char* user) {
    std::string a = addressKey(address);
    std::lock_guard<std::mutex> g(_limitLock);
    auto li = _lines.find(nameKey(user));
    if (li == _lines.end()) return;
    std::vector<LineEntry>& es = li->second.entries;
    for (size_t k = 0; k < es.size(); k++) {
        if (es[k].address != a) continue;
        unbook(li->second, k);
        break;
    }
    if (es.empty()) _lines.erase(li);
}

bool LoginLimit::knownFor(const char* address, const char* user) {
    std::string a = addressKey(address), n = nameKey(user);
    std::lock_guard<std::mutex> g(_limitLock);
    return knownPair(a, n, limitNow());
}

namespace {

// Whether a pair of those still within the memory. _limitLock held.
bool anyFresh(const std::unordered_map<std::string, KnownAges>& by, const std::string& k) {
    auto it = by.find(k);
    return it != by.end() && !it->second.empty() &&
           limitNow() - it->second.rbegin()->first <= qibScaledMs(LoginLimit::kKnownMemoryMs);
}

}  // namespace

bool LoginLimit::knownAddress(const char* address) {
    std::string a = addressKey(address);
    std::lock_guard<std::mutex> g(_limitLock);
    return anyFresh(_knownOfAddress, a);
}

bool LoginLimit::knownName(const char* user) {
    std::string n = nameKey(user);
    std::lock_guard<std::mutex> g(_limitLock);
    return anyFresh(_knownOfName, n);
}

namespace {

std::string hexOf(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The bytes of hex text of at most most bytes; false when it is not such a text, or holds a zero
// byte (addresses and names are C texts: one cut there would be written back empty, and refused).
bool fromHex(const std::string& h, size_t most, std::string* out) {
    if (h.empty() || h.size() % 2 || h.size() / 2 > most) return false;
    out->clear();
    for (size_t i = 0; i < h.size(); i += 2) {
        int v = 0;
        for (size_t j = i; j < i + 2; j++) {
            char c = h[j];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (d < 0) return false;
            v = v * 16 + d;
        }
        if (v == 0) return false;
        *out += (char)v;
    }
    return true;
}

// The longest address key and name kept (address keys of passed-on requests name a requester).
const size_t kMaxKnownAddressKey = 1024;
// The largest file of known pairs read.
const long long kMaxKnownFile = 16LL << 20;

}  // namespace

std::string LoginLimit::knownText(long long wallMs) {
    std::lock_guard<std::mutex> g(_limitLock);
    long long now = limitNow();
    std::string out = std::string(kKnownHeader) + "\nsaved " + std::to_string(wallMs) + "\n";
    for (const auto& kv : _known) {
        long long age = now - kv.second.at;
        if (age < 0) age = 0;
        if (age > qibScaledMs(kKnownMemoryMs)) continue;
        out += std::to_string(age) + " " + hexOf(kv.second.address) + " " + hexOf(kv.second.name) + "\n";
    }
    return out;
}

namespace {

// A count of ms in the file: plain decimal digits, no sign, no spaces, at most kMaxKnownNumber; false
// otherwise (the file could hold no such time, and sums of them must not overflow).
const long long kMaxKnownNumber = 1LL << 62;
bool knownNumber(const std::string& t, long long* out) {
    if (t.empty() || t.size() > 19) return false;
    long long v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return false;
        int d = c - '0';
        if (v > (kMaxKnownNumber - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

}  // namespace

int LoginLimit::loadKnown(const std::string& text, long long wallMs) {
    size_t at = 0;
    auto line = [&](std::string* l) {
        if (at >= text.size()) return false;
        size_t end = text.find('\n', at);
        if (end == std::string::npos) return false;
        *l = text.substr(at, end - at);
        at = end + 1;
        return true;
    };
    std::string l;
    if (!line(&l) || l != kKnownHeader || !line(&l) || l.compare(0, 6, "saved ") != 0) return -1;
    long long saved = 0;
    if (!knownNumber(l.substr(6), &saved)) return -1;
    // Time went back since: count nothing as passed.
    long long passed = wallMs > saved ? wallMs - saved : 0;
    struct Entry {
        long long age;
        std::string a, n;
    };
    std::vector<Entry> got;
    long long memory = qibScaledMs(kKnownMemoryMs);
    while (line(&l)) {
        size_t s1 = l.find(' '), s2 = s1 == std::string::npos ? s1 : l.find(' ', s1 + 1);
        if (s2 == std::string::npos) return -1;
        Entry e;
        if (!knownNumber(l.substr(0, s1), &e.age) ||
            !fromHex(l.substr(s1 + 1, s2 - s1 - 1), kMaxKnownAddressKey, &e.a) ||
            !fromHex(l.substr(s2 + 1), kMaxNameKey, &e.n))
            return -1;
        // Both at most the memory: their sum cannot overflow.
        if (e.age > memory || passed > memory - e.age) continue;
        e.age += passed;
        e.n = nameKey(e.n.c_str());
        got.push_back(e);
    }
    if (at != text.size()) return -1;
    // The newest within each share, then the oldest in first, so that each share forgets its oldest.
    std::stable_sort(got.begin(), got.end(), [](const Entry& x, const Entry& y) { return x.age < y.age; });
    std::unordered_map<std::string, int> ofName, ofAddress;
    std::set<std::string> seen;
    std::vector<Entry> kept;
    for (Entry& e : got) {
        if (kept.size() >= (size_t)kKnownAddresses) break;
        if (ofName[e.n] >= kKnownPerName || ofAddress[e.a] >= kKnownNamesPerAddress) continue;
        // A pair twice (or in two spellings): its newest success.
        if (!seen.insert(pairKey(e.a, e.n)).second) continue;
        ofName[e.n]++;
        ofAddress[e.a]++;
        kept.push_back(std::move(e));
    }
    std::lock_guard<std::mutex> g(_limitLock);
    long long now = limitNow();
    for (auto e = kept.rbegin(); e != kept.rend(); ++e) addKnown(e->a, e->n, now - e->age, now - e->age, now);
    return (int)kept.size();
}

void LoginLimit::flushKnown() { saveIfWanted(); }

void LoginLimit::keepKnownIn(int dirfd) {
    // What the folder kept so far had still to be written goes there first.
    saveIfWanted();
    if (dirfd < 0) {
        std::lock_guard<std::mutex> s(_saveLock);
        if (_knownDir >= 0) close(_knownDir);
        _knownDir = -1;
        return;
    }
    static bool flushAtStop = false;
    if (!flushAtStop) {
        flushAtStop = true;
        s_addShutdownHandler(new KnownFlush());
    }
    std::string text;
    int fd = openat(dirfd, kKnownFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
        st.st_size <= kMaxKnownFile) {
        text.resize((size_t)st.st_size);
        size_t got = 0;
        while (got < text.size()) {
            ssize_t r = read(fd, &text[got], text.size() - got);
            if (r <= 0) break;
            got += (size_t)r;
        }
        text.resize(got);
        int n = loadKnown(text, (long long)time(nullptr) * 1000);
        if (n < 0)
            log(0, "Login: %s is not a list of addresses users logged in from: it is written anew",
                kKnownFile);
        else
            log(0, "Login: %d addresses users logged in from are known again", n);
    } else if (fd >= 0 || errno != ENOENT) {
        log(fd >= 0 ? 0 : errno, "Login: %s is not a plain file of the daemon's: it is written anew",
            kKnownFile);
    }
    if (fd >= 0) close(fd);
    {
        std::lock_guard<std::mutex> s(_saveLock);
        if (_knownDir >= 0) close(_knownDir);
        _knownDir = dirfd;
    }
    removeDeadTemporaries(dirfd, (std::string(".") + kKnownFile).c_str());
    saveKnown();
}

void LoginLimit::setClock(long long (*now)()) {
    std::lock_guard<std::mutex> g(_limitLock);
    _clock = now;
}

void LoginLimit::release(const char* address) {
    std::string a = addressKey(address);
    std::lock_guard<std::mutex> g(_limitLock);
    endPending(a);
}

void LoginLimit::reset() {
    // As a stop of the daemon would: the file holds what was known.
    saveIfWanted();
    std::lock_guard<std::mutex> g(_limitLock);
    _byAddress.clear();
    _byName.clear();
    _pending.clear();
    _lines.clear();
    _booked.clear();
    _nameNext.clear();
    _checking.clear();
    _checkingPooled.clear();
    _checkingPair.clear();
    _guessed.clear();
    _guessShares.clear();
    _known.clear();
    _knownByAge.clear();
    _knownOfName.clear();
    _knownOfAddress.clear();
}

LoginLimit::Check::Check(const char* address, const char* user, bool delayWaited)
    : Check(address, user, delayWaited, delayWaited) {}

LoginLimit::Check::Check(const char* address, const char* user, bool delayWaited, bool holdBack)
    : _address(addressKey(address)), _user(user ? user : ""), _pooled(delayWaited), _admitted(false) {
    Admission got = admitChecked(_address, nameKey(_user.c_str()), !delayWaited, holdBack, true, &_laterMs);
    _admitted = got == kAdmitted;
    _claimed = _admitted;
    // Not checked, and not refused: no password was tried.
    _unchecked = got == kNotChecked || got == kLater;
    s_verify_login_forget();
}

LoginLimit::Check::~Check() {
    if (_admitted && !_recorded) release(_address.c_str());
    unclaim();
}

void LoginLimit::Check::unclaim() {
    if (!_claimed) return;
    _claimed = false;
    std::lock_guard<std::mutex> g(_limitLock);
    endChecking(_address, nameKey(_user.c_str()), _pooled);
}

void LoginLimit::Check::record(bool ok) {
    if (!_admitted || _recorded) return;
    _recorded = true;
    // The host could not check the password (out of descriptors, say): no guess was made.
    if (!ok && s_verify_login_unchecked()) {
        _unchecked = true;
        log(0, "Login: the password of %s could not be checked: not counted as a failure", _user.c_str());
        release(_address.c_str());
    } else {
        recordResult(_address.c_str(), _user.c_str(), ok, true);
    }
    // The name is free once its result counts: the next check of it meets the failure.
    unclaim();
}

bool LoginLimit::checkAdmin(const char* address, const char* service, const char* user, const char* password,
                            int waits, long long* laterMs, bool* unchecked) {
    bool delayWaited = true, holdBack = true;
    if (unchecked) *unchecked = false;
    if ((*laterMs = beforeCheck(address, user, waits, &delayWaited, &holdBack)) != 0) {
        // Turned away: not checked, and not to be asked again.
        if (*laterMs < 0) {
            *laterMs = 0;
            if (unchecked) *unchecked = true;
        }
        return false;
    }
    Check check(address, user, delayWaited, holdBack);
    if ((*laterMs = check.laterMs()) > 0 || !check.admitted()) {
        if (unchecked) *unchecked = *laterMs <= 0 && check.unchecked();
        return false;
    }
    bool ok = s_verify_admin_user(service, user, password);
    check.record(ok);
    if (unchecked) *unchecked = check.unchecked();
    return ok;
}

char** LoginLimit::checkLogin(const char* address, const char* service, const char* user, const char* domain,
                              const char* password, bool* unchecked) {
    Check check(address, user);
    if (unchecked) *unchecked = false;
    char** groups = check.admitted() ? s_verify_login(service, user, domain, password) : nullptr;
    check.record(groups != nullptr);
    if (unchecked) *unchecked = check.unchecked();
    return groups;
}

RequestPeer::RequestPeer(const char* address, bool fromServer, const Principal* requester)
    : _key(address ? address : ""), _byUser(fromServer && !requester), _saved(_requestPeer) {
    if (fromServer && requester) {
        char login[256];
        if (requester->getLoginUser(login, sizeof login) == 0 && login[0]) {
            _key = std::string("requester ") + login;
        } else {
            // Never the raw name: it may hold password items.
            char* name = requester->redactedName();
            _key = std::string("requester ") + (name ? name : "");
            free(name);
        }
        _key += std::string(" of ") + (requester->domain ? requester->domain : "");
    } else if (_byUser) {
        _key += " for ";
    }
    _requestPeer = this;
}

RequestPeer::~RequestPeer() { _requestPeer = _saved; }

std::string RequestPeer::current(const char* user) {
    if (!_requestPeer) return "";
    return _requestPeer->_byUser ? _requestPeer->_key + nameKey(user) : _requestPeer->_key;
}
