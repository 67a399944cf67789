// An adversary at every let-go of zem's lock, for tests: whenever a run lets the lock go for host
// code (HeapCallOut), another thread takes the lock, before the run takes it back, and changes the
// variables of the roots the test registers and the maps and arrays they reach, so that whatever the
// run read before the let-go and still uses after it is freed for certain (the sanitizer build
// reports the read).
// KEEP replaces every value by an equal copy: the old values are freed, yet a script sees the same
// values, so a test's expected results still hold. WRECK also sets variables to other values,
// unsets them, and rebuilds or empties the maps and arrays they reach: only what is read matters.
#ifndef QIB_ZEM_TESTS_LETGO_ADVERSARY_H
#define QIB_ZEM_TESTS_LETGO_ADVERSARY_H

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "directory/attributes.h"
#include "zem/any.h"
#include "zem/cycles.h"
#include "zem/parser.h"
#include "zem/varset.h"

class LetGoAdversary {
public:
    enum Mode { KEEP, WRECK };

    // step picks where WRECK's changes start, so runs of one script meet different ones.
    explicit LetGoAdversary(Mode mode, unsigned long step = 0)
        : _mode(mode), _step(step), _thread([this] { serve(); }) {
        setZemLetGoHook(&LetGoAdversary::letGo, this);
    }
    ~LetGoAdversary() {
        setZemLetGoHook(NULL, NULL);
        {
            std::lock_guard<std::mutex> lk(_m);
            _stop = true;
        }
        _cv.notify_all();
        _thread.join();
        dropRoots();
    }
    LetGoAdversary(const LetGoAdversary&) = delete;
    LetGoAdversary& operator=(const LetGoAdversary&) = delete;

    // root's variables named (every one when names is empty) are changed at each let-go. Holds a
    // count on root until the adversary ends; call with no run on it.
    void addRoot(VarSet* root, std::vector<std::string> names = {}) {
        HeapHold hold;
        hold.holdHeap(NULL);
        std::lock_guard<std::mutex> lk(_m);
        _roots.push_back(Target{ObjRef(root), std::move(names), {}});
    }
    void dropRoots() {
        HeapHold hold;
        hold.holdHeap(NULL);
        std::lock_guard<std::mutex> lk(_m);
        _roots.clear();
    }
    // After each change the thread letting go waits us more microseconds (a freed Java object's
    // reference is deleted by another thread).
    void pauseAfterEach(int us) { _pauseUs = us; }
    // Let-gos attacked so far.
    long rounds() {
        std::lock_guard<std::mutex> lk(_m);
        return _served;
    }

private:
    struct Target {
        ObjRef root;
        std::vector<std::string> names;
        // The maps and arrays its variables were seen to hold: attacked on every round, whatever
        // the variables hold by then.
        std::vector<ObjRef> reached;
    };

    // On the thread letting go, the lock given up: another thread attacks, and this one goes on after.
    static void letGo(void* arg) {
        LetGoAdversary* a = static_cast<LetGoAdversary*>(arg);
        std::unique_lock<std::mutex> lk(a->_m);
        long ticket = ++a->_asked;
        a->_cv.notify_all();
        a->_cv.wait(lk, [a, ticket] { return a->_served >= ticket || a->_stop; });
        lk.unlock();
        if (a->_pauseUs > 0) usleep((useconds_t)a->_pauseUs);
    }

    void serve() {
        std::unique_lock<std::mutex> lk(_m);
        for (;;) {
            _cv.wait(lk, [this] { return _stop || _asked > _served; });
            if (_stop) return;
            long upTo = _asked;
            lk.unlock();
            {
                HeapHold hold;
                hold.holdHeap(NULL);
                std::vector<Target*> roots;
                {
                    std::lock_guard<std::mutex> g(_m);
                    for (Target& t : _roots) roots.push_back(&t);
                }
                for (Target* t : roots) attackRoot(*t);
            }
            lk.lock();
            _served = upTo;
            _step++;
            _cv.notify_all();
        }
    }

    static bool plain(const Any* v) {
        return v && !v->isOpaque() && (v->getType() <= ANY_UNDEFINED || v->getType() == ANY_OBJREF);
    }

    static Translatable* container(const Any* v) {
        if (v == NULL || v->isOpaque() || v->getType() != ANY_OBJREF) return NULL;
        Translatable* t = v->getRefTarget();
        if (t && (typeid(*t) == typeid(Attributes) || typeid(*t) == typeid(AnyArray))) return t;
        return NULL;
    }

    void attackRoot(Target& t) {
        VarSet* root = static_cast<VarSet*>(t.root.getTarget());
        std::vector<std::string> names = t.names;
        if (names.empty()) {
            char** all = root->getLocalVariables();
            for (char** n = all; n && *n; n++) {
                names.push_back(*n);
                free(*n);
            }
            free(all);
        }
        std::set<Translatable*> seen;
        for (size_t i = 0; i < names.size(); i++) {
            const char* name = names[i].c_str();
            Any* v = root->get(name);
            if (!plain(v)) continue;
            Translatable* c = container(v);
            if (c && t.reached.size() < 64) {
                bool known = false;
                for (ObjRef& r : t.reached) known = known || r.getTarget() == c;
                if (!known) t.reached.push_back(ObjRef(c));
            }
        }
        for (ObjRef& r : t.reached) attackContainer(r.getTarget(), 0, seen);
        for (size_t i = 0; i < names.size(); i++) {
            const char* name = names[i].c_str();
            Any* v = root->get(name);
            if (!plain(v)) continue;
            int how = _mode == KEEP ? 0 : (int)((_step + i) % 4);
            switch (how) {
                case 0:
                    root->set(name, new Any(*v));
                    break;
                case 1:
                    root->set(name, new Any("wrecked"));
                    break;
                case 2: {
                    Any* copy = new Any(*v);
                    root->clear(name);
                    root->define(name, copy);
                    break;
                }
                default:
                    root->clear(name);
                    break;
            }
        }
    }

    void attackContainer(Translatable* c, int depth, std::set<Translatable*>& seen) {
        if (depth > 3 || !seen.insert(c).second) return;
        if (typeid(*c) == typeid(AnyArray)) {
            AnyArray* a = static_cast<AnyArray*>(c);
            std::vector<Any*> copies;
            for (int i = 0; i < a->size(); i++) {
                Any* v = a->get(i);
                if (Translatable* inner = container(v)) attackContainer(inner, depth + 1, seen);
                copies.push_back(plain(v) ? new Any(*v) : NULL);
            }
            if (_mode == WRECK && _step % 2 == 1) {
                for (Any* x : copies) delete x;
                a->clear();
                return;
            }
            for (int i = 0; i < (int)copies.size(); i++) {
                if (copies[i] == NULL) continue;
                Any index(i);
                a->setArrayElement(NULL, &index, copies[i]);
            }
            return;
        }
        Attributes* m = static_cast<Attributes*>(c);
        struct Entry {
            std::string name;
            Any* copy;
            int hint;
        };
        std::vector<Entry> entries;
        bool lent = false;
        for (Attributes::AttrList* e = m->getHead(); e; e = e->next) {
            Any* v = e->getValue();
            if (Translatable* inner = container(v)) attackContainer(inner, depth + 1, seen);
            if (!e->ownsValue) lent = true;
            entries.push_back(Entry{e->name, plain(v) ? new Any(*v) : NULL, e->displayHint});
        }
        if (_mode == KEEP || lent) {
            // The entries stay; their values are new.
            for (Attributes::AttrList* e = m->getHead(); e; e = e->next) {
                Any* v = e->getValue();
                if (e->ownsValue && plain(v)) e->replace(new Any(*v));
            }
            for (Entry& x : entries) delete x.copy;
            return;
        }
        // New entries with the same names and values, in the same order; or none.
        m->clear();
        if (_step % 3 == 2) {
            for (Entry& x : entries) delete x.copy;
            return;
        }
        for (size_t i = entries.size(); i-- > 0;) {
            if (entries[i].copy) m->addAttribute(entries[i].name.c_str(), entries[i].copy, entries[i].hint);
        }
    }

    Mode _mode;
    unsigned long _step;
    std::mutex _m;
    std::condition_variable _cv;
    long _asked = 0;
    long _served = 0;
    bool _stop = false;
    std::atomic<int> _pauseUs{0};
    std::vector<Target> _roots;
    std::thread _thread;
};

#endif
