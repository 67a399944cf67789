/*
 * Keeps a process-wide wait graph: which threads are inside each call key, and which key each
 * thread waits on. A new wait is checked by walking from its key to the threads inside, then on to
 * the keys those threads wait on. Nothing here sleeps until a call ends; the caller does that
 * itself between beginWait and endWait.
 */
#include "directory/callwaits.h"

#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace callwaits {

namespace {

using Key = std::pair<int, const void*>;

struct Call {
    std::thread::id thread;
    long long tag;
};

// The bound is exclusive: with below 5, a call tagged 4 is waited for and one tagged 5 is not.
struct Wait {
    Key key;
    long long below;
};

// One lock for the whole record; taken last, after any lock of the caller, and never held while
// taking another.
struct Record {
    std::mutex lock;
    std::map<Key, std::vector<Call>> inside;
    // One wait per thread: a second begin overwrites the first, so waits do not nest.
    std::map<std::thread::id, Wait> waits;
};

Record& record() {
    static auto* r = new Record();
    return *r;
}

// Threads other than self inside calls of w. Under the record's lock.
void awaited(const Record& r, const Wait& w, std::thread::id self, std::vector<std::thread::id>& out) {
    auto it = r.inside.find(w.key);
    if (it == r.inside.end()) return;
    for (const Call& c : it->second)
        if (c.thread != self && c.tag < w.below) out.push_back(c.thread);
}

// Whether a wait of me for w reaches me again through the waits of the threads it waits for.
bool closesCycle(const Record& r, std::thread::id me, const Wait& w) {
    std::vector<std::thread::id> todo;
    awaited(r, w, me, todo);
    std::set<std::thread::id> seen;
    while (!todo.empty()) {
        std::thread::id t = todo.back();
        todo.pop_back();
        if (t == me) return true;
        // A cycle that leaves out me can already be recorded through noteWait; without this check
        // the walk would circle in it for ever.
        if (!seen.insert(t).second) continue;
        auto wt = r.waits.find(t);
        if (wt != r.waits.end()) awaited(r, wt->second, t, todo);
    }
    return false;
}

bool begin(Kind kind, const void* what, long long below, bool mayGiveWay) {
    Record& r = record();
    std::lock_guard<std::mutex> g(r.lock);
    std::thread::id me = std::this_thread::get_id();
    Wait w{Key(kind, what), below};
    bool cycle = closesCycle(r, me, w);
    if (cycle && mayGiveWay) return false;
    // A wait that cannot give way is recorded even when the answer is false, so it still needs
    // endWait.
    r.waits[me] = w;
    return !cycle;
}

}  // namespace

void enter(Kind kind, const void* what, long long tag) {
    Record& r = record();
    std::lock_guard<std::mutex> g(r.lock);
    r.inside[Key(kind, what)].push_back(Call{std::this_thread::get_id(), tag});
}

void leave(Kind kind, const void* what, long long tag) {
    Record& r = record();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.inside.find(Key(kind, what));
    if (it == r.inside.end()) return;
    std::thread::id me = std::this_thread::get_id();
    auto& v = it->second;
    for (auto c = v.rbegin(); c != v.rend(); ++c) {
        if (c->thread == me && c->tag == tag) {
            // A reverse iterator's base is one element further on, so stepping first makes erase
            // hit the matched call.
            v.erase(std::next(c).base());
            break;
        }
    }
    if (v.empty()) r.inside.erase(it);
}

bool beginWait(Kind kind, const void* what, long long below) { return begin(kind, what, below, true); }

bool noteWait(Kind kind, const void* what, long long below) { return begin(kind, what, below, false); }

void endWait() {
    Record& r = record();
    std::lock_guard<std::mutex> g(r.lock);
    r.waits.erase(std::this_thread::get_id());
}

int waitingThreads() {
    Record& r = record();
    std::lock_guard<std::mutex> g(r.lock);
    return (int)r.waits.size();
}

}  // namespace callwaits
