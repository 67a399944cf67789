#include "zem/cycles.h"

#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "directory/attributes.h"
#include "zem/any.h"

namespace {

bool isContainer(const Translatable* t) {
    return t && (typeid(*t) == typeid(Attributes) || typeid(*t) == typeid(AnyArray));
}

// The target of a plain reference value, else NULL.
Translatable* referenced(const Any* v) {
    return v && !v->isOpaque() && v->getType() == ANY_OBJREF ? v->getRefTarget() : NULL;
}

// Calls f with each container c holds a count on through a value no one else shares. A map holds
// its values through counts of their own: a value someone else also holds does not count as c's.
template <class F>
void eachHeld(Translatable* c, F f) {
    if (typeid(*c) == typeid(AnyArray)) {
        AnyArray* a = static_cast<AnyArray*>(c);
        for (int i = 0; i < a->size(); i++) {
            Translatable* t = referenced(a->get(i));
            if (isContainer(t)) f(t);
        }
        return;
    }
    for (Attributes::AttrList* e = static_cast<Attributes*>(c)->getHead(); e; e = e->next) {
        Any* v = e->ownsValue ? e->getValue() : NULL;
        if (v == NULL || v->refCount() != 1) continue;
        Translatable* t = referenced(v);
        if (isContainer(t)) f(t);
    }
}

void empty(Translatable* c) {
    if (typeid(*c) == typeid(AnyArray)) {
        static_cast<AnyArray*>(c)->clear();
    } else {
        static_cast<Attributes*>(c)->clear();
    }
}

struct Kept {
    std::vector<Translatable*> items;
    std::unordered_set<Translatable*> known;
    // Size at which containers nothing else holds any more are let go of during a run.
    size_t pruneAt = 1024;
    ~Kept() {
        collect();
        for (Translatable* c : items) objRefRelease(c);
    }

    // Lets go of the containers only this list still holds. Letting go of one can leave another
    // held only here, earlier or later in the list (a dropped chain, linked either way), so passes
    // run in turn from both ends until one lets go of nothing; what a bounded number of passes
    // leaves is let go of at the next prune.
    void forgetUnheld() {
        static const int kMaxPasses = 8;
        for (int pass = 0; pass < kMaxPasses; pass++) {
            bool backward = pass % 2 == 0;
            size_t dropped = 0;
            for (size_t k = 0; k < items.size(); k++) {
                size_t i = backward ? items.size() - 1 - k : k;
                Translatable* c = items[i];
                if (c == NULL || c->refCount() != 1) continue;
                items[i] = NULL;
                known.erase(c);
                objRefRelease(c);
                dropped++;
            }
            size_t n = 0;
            for (Translatable* c : items)
                if (c) items[n++] = c;
            items.resize(n);
            if (dropped == 0) break;
        }
    }

    // Counts each container's holders among the kept ones; whatever is held from outside, and
    // what it reaches, stays; the rest are rings only, and are emptied.
    void collect() {
        if (items.empty()) return;
        // A ring may pass through containers no write remembered (made by a literal, say): every
        // container the kept ones reach is kept too, so the count below sees the whole ring.
        for (size_t i = 0; i < items.size(); i++) {
            eachHeld(items[i], [&](Translatable* t) {
                if (!known.insert(t).second) return;
                t->addRef();
                items.push_back(t);
            });
        }
        std::unordered_map<Translatable*, int> outside;
        for (Translatable* c : items) outside[c] = c->refCount() - 1;
        for (Translatable* c : items) eachHeld(c, [&](Translatable* t) {
            auto it = outside.find(t);
            if (it != outside.end()) it->second--;
        });
        std::unordered_set<Translatable*> live;
        std::vector<Translatable*> work;
        for (Translatable* c : items)
            if (outside[c] > 0 && live.insert(c).second) work.push_back(c);
        while (!work.empty()) {
            Translatable* c = work.back();
            work.pop_back();
            eachHeld(c, [&](Translatable* t) {
                if (outside.count(t) && live.insert(t).second) work.push_back(t);
            });
        }
        // Every kept container still holds its count here, so emptying one frees none of the others.
        for (Translatable* c : items)
            if (!live.count(c)) empty(c);
        forgetUnheld();
    }
};

thread_local Kept kept;

}  // namespace

bool keepIfRing(Translatable* container, const Any* value) {
    if (!isContainer(container) || !isContainer(referenced(value))) return false;
    Kept& k = kept;
    if (!k.known.insert(container).second) return true;
    container->addRef();
    k.items.push_back(container);
    if (k.items.size() >= k.pruneAt) {
        k.forgetUnheld();
        k.pruneAt = k.items.size() * 2 > 1024 ? k.items.size() * 2 : 1024;
    }
    return true;
}

void collectRings() { kept.collect(); }
