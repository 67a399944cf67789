// The victim rule of the places before proof, case by case: nothing a held link does keeps it, only
// a worker checking it now; the address holding the most gives the victim, the newcomer's own one
// counted with it; an address at its share churns its own links.
#include "runtime/admission.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace {

// Fills a pool of link places with made-up links, asks it to admit one more, and checks the
// verdict and the link named to make room. The tests share one path: add() and release() set the
// state, then admit() judges a newcomer against it. Since admit() only names the victim and leaves
// it in its place, one full pool can be asked again and again. The table gathers victims over many
// seeds; the other tests check the draw's evenness, links under a worker's check and the counts
// after releases.
typedef AdmissionPlaces<int> Places;

// A link put in the pool before the newcomer comes. Ids must differ within a case, as the victim's
// id is turned back into its address.
struct Held {
    int id;
    uint32_t addr;
    bool known;
};

struct VictimCase {
    const char* what;
    // In the order the constructor takes them. What freshTotal leaves of total is the known part:
    // 6 and 4 leave two places.
    long long total, perAddress, freshTotal;
    // Added in this order, which matters where 20 and 21 hold two known links each: the known part
    // is 4 - 2 = 2 places, 20's links come first, so 21's are the ones past it.
    std::vector<Held> held;
    uint32_t addr;
    bool known;
    // The verdict, and the addresses a victim may come from (empty: any held one).
    Places::Verdict verdict;
    std::set<uint32_t> from;
};

TEST(AdmissionRule, VictimComesFromTheAddressHoldingTheMost) {
    const VictimCase cases[] = {
        {"a fresh newcomer takes from the fresh address holding the most",
         6,
         4,
         4,
         {{1, 10, false}, {2, 10, false}, {3, 11, false}, {4, 12, false}, {5, 20, true}, {6, 20, true}},
         13,
         false,
         Places::kTakeVictim,
         {10}},
        {"the newcomer's own address holding the most gives the victim",
         6,
         4,
         4,
         {{1, 10, false}, {2, 10, false}, {3, 10, false}, {4, 12, false}, {5, 20, true}, {6, 20, true}},
         10,
         false,
         Places::kTakeVictim,
         {10}},
        {"counted with the newcomer its address ties with the most: both may give it",
         6,
         4,
         4,
         {{1, 10, false}, {2, 10, false}, {3, 11, false}, {4, 12, false}, {5, 20, true}, {6, 20, true}},
         11,
         false,
         Places::kTakeVictim,
         {10, 11}},
        {"a flood of addresses never used twice: any of them",
         4,
         4,
         4,
         {{1, 10, false}, {2, 11, false}, {3, 12, false}, {4, 13, false}},
         14,
         false,
         Places::kTakeVictim,
         {10, 11, 12, 13}},
        {"a fresh newcomer never takes a link of the known part",
         4,
         4,
         2,
         {{1, 20, true}, {2, 21, true}, {3, 10, false}, {4, 11, false}},
         14,
         false,
         Places::kTakeVictim,
         {10, 11}},
        {"two known addresses fill every place: their links past the known part are victims",
         4,
         4,
         2,
         {{1, 20, true}, {2, 20, true}, {3, 21, true}, {4, 21, true}},
         14,
         false,
         Places::kTakeVictim,
         {21}},
        {"a known newcomer takes from the fresh part first",
         6,
         8,
         2,
         {{1, 10, false}, {2, 20, true}, {3, 20, true}, {4, 20, true}, {5, 21, true}, {6, 11, false}},
         22,
         true,
         Places::kTakeVictim,
         {10, 11}},
        {"then from the known part, at the address holding the most",
         5,
         8,
         0,
         {{2, 20, true}, {3, 20, true}, {4, 20, true}, {5, 21, true}, {6, 21, true}},
         22,
         true,
         Places::kTakeVictim,
         {20}},
        {"an address at its share takes one of its own, with room left",
         100,
         3,
         50,
         {{1, 10, false}, {2, 10, false}, {3, 10, false}},
         10,
         false,
         Places::kTakeVictim,
         {10}},
        {"a known address at its share too",
         10,
         2,
         6,
         {{1, 20, true}, {2, 20, true}, {3, 20, true}, {4, 20, true}},
         20,
         true,
         Places::kTakeVictim,
         {20}},
        {"room: admitted", 10, 3, 5, {{1, 10, false}}, 11, false, Places::kAdmit, {}},
    };
    for (const VictimCase& c : cases) {
        std::set<uint32_t> seen;
        // One draw shows one victim, so each round builds the pool anew under its own seed. With
        // four addresses equally likely, 200 rounds miss one with a chance of about 4 * 0.75^200,
        // and the fixed seeds make a run repeatable.
        for (int round = 0; round < 200; round++) {
            Places p(c.total, c.perAddress, c.freshTotal);
            p.seed(round);
            std::map<int, uint32_t> addrOf;
            for (const Held& h : c.held) {
                p.add(h.id, h.addr, h.known);
                addrOf[h.id] = h.addr;
            }
            int victim = -1;
            ASSERT_EQ(c.verdict, p.admit(c.addr, c.known, nullptr, &victim)) << c.what;
            if (c.verdict != Places::kTakeVictim) continue;
            // Must come before the lookup below, since operator[] would add an unknown id with
            // address 0. It also catches a victim left at -1.
            ASSERT_TRUE(addrOf.count(victim)) << c.what;
            seen.insert(addrOf[victim]);
        }
        if (c.verdict == Places::kTakeVictim) {
            // Equality works both ways: an address outside the set fails, and so does a listed one
            // that no round drew.
            EXPECT_EQ(c.from, seen) << c.what;
        }
    }
}

TEST(AdmissionRule, DrawIsUniformAmongTheLinksItMayTake) {
    // Three addresses of two links each tie at the most; the newcomer's own address holds one, so
    // that with it it ties too: seven links, each drawn about a seventh of the time.
    Places p(7, 4, 7);
    p.seed(7);
    int id = 0;
    for (uint32_t a = 10; a < 13; a++)
        for (int i = 0; i < 2; i++) p.add(id++, a, false);
    // Id 6, the single link at 13. Drawing an address first and then its link would give it 70000
    // / 4 = 17500 draws and the others 8750 each, all outside the 9000 to 11000 accepted below.
    p.add(id++, 13, false);
    std::map<int, int> times;
    const int kDraws = 70000;
    for (int i = 0; i < kDraws; i++) {
        int v = -1;
        ASSERT_EQ(Places::kTakeVictim, p.admit(13, false, nullptr, &v));
        times[v]++;
    }
    // A link never drawn has no entry, so the loop below would pass over it without this count.
    ASSERT_EQ(7u, times.size());
    for (const auto& kv : times) EXPECT_NEAR(kDraws / 7, kv.second, kDraws / 70) << kv.first;
}

TEST(AdmissionRule, OnlyLinksBeingCheckedAreNeverTaken) {
    Places p(4, 4, 4);
    for (int i = 0; i < 4; i++) p.add(i, 10 + i, false);
    std::set<int> checked = {0, 1, 2};
    // Holds the set by reference, so the id inserted later counts at the next admit().
    auto checking = [&checked](const int& id) { return checked.count(id) > 0; };
    for (int round = 0; round < 50; round++) {
        int v = -1;
        ASSERT_EQ(Places::kTakeVictim, p.admit(20, false, checking, &v));
        EXPECT_EQ(3, v);
    }
    // With no link left to take, the full pool turns the newcomer away and does not go past its
    // total.
    checked.insert(3);
    int v = -1;
    EXPECT_EQ(Places::kRefuse, p.admit(20, false, checking, &v)) << "every held link is being checked";
}

TEST(AdmissionRule, ReleaseKeepsTheCountsRight) {
    Places p(100, 100, 100);
    // Ten links for each of 10, 11 and 12, half of them known: known goes with the link here, not
    // with the address.
    for (int i = 0; i < 30; i++) p.add(i, 10 + i % 3, i % 2 == 0);
    for (int i = 0; i < 30; i += 2) EXPECT_TRUE(p.release(i));
    EXPECT_FALSE(p.release(0));
    EXPECT_EQ(15, p.held());
    EXPECT_EQ(15, p.heldFresh());
    // Address 10 had the multiples of 3; the odd ones are left: 3, 9, 15, 21 and 27.
    EXPECT_EQ(5, p.held(10));
    for (int i = 1; i < 30; i += 2) EXPECT_TRUE(p.release(i));
    EXPECT_EQ(0, p.held());
    EXPECT_EQ(0, p.held(10));
    // Emptied and filled again, the most is found anew.
    p.setTotals(3, 3);
    // Three links fill the lowered total. A most left over from the ten links an address held
    // before would not match the two that 6 holds now.
    p.add(1, 5, false);
    p.add(2, 6, false);
    p.add(3, 6, false);
    int v = -1;
    ASSERT_EQ(Places::kTakeVictim, p.admit(7, false, nullptr, &v));
    EXPECT_TRUE(v == 2 || v == 3) << v;
}

}  // namespace
