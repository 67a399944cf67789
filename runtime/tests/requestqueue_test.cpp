#include "runtime/requestqueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

namespace {

// An item names its address and its place in that address's order.
using Item = std::pair<uint32_t, int>;
using Queue = RequestQueue<Item>;

// Fills q with perAddress requests from each of addresses 100, 101, ..., in rounds, as a flood does.
void flood(Queue& q, int addresses, int perAddress) {
    for (int i = 0; i < perAddress; i++) {
        for (int a = 0; a < addresses; a++) {
            Item dropped;
            uint32_t from = 0;
            q.pushUnproven(100 + a, Item(100 + a, i), &dropped, &from);
        }
    }
}

// However the flood is spread, a newcomer from an address holding nothing is queued, and it runs
// after at most one request of every other address.
TEST(RequestQueue, ANewcomerIsQueuedAndServedAfterOneRequestPerFloodingAddress) {
    struct Row {
        int addresses;
        int perAddress;
        int total;
        int share;
    };
    const Row rows[] = {
        {1, 16, 256, 16},   // one address at its share
        {16, 16, 256, 16},  // the total exactly full
        {32, 16, 256, 16},  // twice the total offered
        {249, 4, 256, 16},  // many addresses holding little each
    };
    for (const Row& r : rows) {
        Queue q(r.total, r.share);
        flood(q, r.addresses, r.perAddress);
        EXPECT_LE(q.unprovenWaiting(), r.total);
        long long most = 0;
        for (int a = 0; a < r.addresses; a++)
            if (q.unprovenWaiting(100 + a) > most) most = q.unprovenWaiting(100 + a);
        Item dropped;
        uint32_t from = 0;
        Queue::Outcome out = q.pushUnproven(1, Item(1, 0), &dropped, &from);
        EXPECT_NE(Queue::kRefused, out) << r.addresses << " addresses";
        if (out == Queue::kQueuedDroppedOldest) {
            // The oldest of the address holding the most went.
            EXPECT_NE(1u, from);
            EXPECT_EQ(from, dropped.first);
            EXPECT_EQ(most, q.unprovenWaiting(from) + 1) << r.addresses << " addresses";
            EXPECT_EQ(0, dropped.second) << r.addresses << " addresses";
        }
        int takes = 0;
        Item it;
        bool unproven = false;
        uint32_t addr = 0;
        bool found = false;
        while (q.take(&it, &unproven, &addr)) {
            takes++;
            EXPECT_TRUE(unproven);
            EXPECT_EQ(it.first, addr);
            if (it.first == 1) {
                found = true;
                break;
            }
        }
        EXPECT_TRUE(found) << r.addresses << " addresses";
        EXPECT_LE(takes, r.addresses + 1) << r.addresses << " addresses";
    }
}

TEST(RequestQueue, AnAddressAtItsShareIsRefusedAndTheOthersAreServedInTurn) {
    Queue q(8, 2);
    Item dropped;
    uint32_t from = 0;
    EXPECT_EQ(Queue::kQueued, q.pushUnproven(7, Item(7, 0), &dropped, &from));
    EXPECT_EQ(Queue::kQueued, q.pushUnproven(7, Item(7, 1), &dropped, &from));
    EXPECT_EQ(Queue::kRefused, q.pushUnproven(7, Item(7, 2), &dropped, &from));
    EXPECT_EQ(Queue::kQueued, q.pushUnproven(3, Item(3, 0), &dropped, &from));
    EXPECT_EQ(Queue::kQueued, q.pushUnproven(9, Item(9, 0), &dropped, &from));
    // In address order from the start, wrapping round; each address's own requests in order.
    const Item order[] = {Item(3, 0), Item(7, 0), Item(9, 0), Item(7, 1)};
    for (const Item& want : order) {
        Item it;
        bool unproven = false;
        uint32_t addr = 0;
        ASSERT_TRUE(q.take(&it, &unproven, &addr));
        EXPECT_EQ(want, it);
    }
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(0, q.unprovenWaiting());
}

TEST(RequestQueue, ProvenWorkAndUnprovenRequestsTakeTurns) {
    Queue q(256, 16);
    Item dropped;
    uint32_t from = 0;
    for (int i = 0; i < 3; i++) {
        q.pushProven(Item(0, i));
        q.pushUnproven(5, Item(5, i), &dropped, &from);
    }
    q.pushProven(Item(0, 3));
    std::set<int> seen;
    int last = -1;
    for (int i = 0; i < 7; i++) {
        Item it;
        bool unproven = false;
        uint32_t addr = 0;
        ASSERT_TRUE(q.take(&it, &unproven, &addr));
        EXPECT_EQ(unproven, it.first == 5);
        // Neither kind waits behind two of the other while it has a request waiting.
        EXPECT_NE(last, (int)unproven) << i;
        last = unproven;
    }
    Item it;
    bool unproven = false;
    uint32_t addr = 0;
    EXPECT_FALSE(q.take(&it, &unproven, &addr));
}

// A request that waited its delay comes back and counts again, even at the share; it goes last in its
// address's line, so a full queue drops a request that has not waited before it.
TEST(RequestQueue, AReturningRequestCountsAgainAndIsNotTheFirstDropped) {
    Queue q(2, 2);
    Item dropped;
    uint32_t from = 0;
    EXPECT_EQ(Queue::kQueued, q.pushUnproven(5, Item(5, 1), &dropped, &from));
    q.returnUnproven(5, Item(5, 0));
    EXPECT_EQ(2, q.unprovenWaiting(5));
    EXPECT_EQ(Queue::kQueuedDroppedOldest, q.pushUnproven(6, Item(6, 0), &dropped, &from));
    EXPECT_EQ(Item(5, 1), dropped);
    EXPECT_EQ(5u, from);
    Item it;
    bool unproven = false;
    uint32_t addr = 0;
    std::vector<Item> taken;
    while (q.take(&it, &unproven, &addr)) taken.push_back(it);
    ASSERT_EQ(2u, taken.size());
    EXPECT_TRUE(std::find(taken.begin(), taken.end(), Item(5, 0)) != taken.end());
    EXPECT_EQ(0, q.unprovenWaiting());
}

}  // namespace

namespace {

// Addresses whose requests took the workers long wait behind one whose requests took nothing: a
// newcomer goes next, not after a turn of every slow address.
TEST(RequestQueue, AnAddressThatTookLessWorkerTimeGoesFirst) {
    Queue q(256, 16);
    Item dropped;
    uint32_t from = 0;
    for (int a = 0; a < 8; a++)
        for (int i = 0; i < 3; i++) q.pushUnproven(10 + a, Item(10 + a, i), &dropped, &from);
    Item it;
    bool unproven = false;
    uint32_t addr = 0;
    // One slow request of each flooding address.
    for (int a = 0; a < 8; a++) {
        ASSERT_TRUE(q.take(&it, &unproven, &addr));
        q.charge(addr, 4000);
    }
    q.pushUnproven(200, Item(200, 0), &dropped, &from);
    ASSERT_TRUE(q.take(&it, &unproven, &addr));
    EXPECT_EQ(Item(200, 0), it);
}

}  // namespace

namespace {

// A hundred addresses each with one first request, as at the start of a flood from addresses never
// seen: a request of an address the pool vouches for, queued after all of them, runs next, and so
// does its request that comes back; addresses vouched for take turns among themselves.
TEST(RequestQueue, AnAddressVouchedForGoesBeforeAFloodOfAddressesNeverSeen) {
    Queue q(256, 16);
    flood(q, 100, 1);
    Item dropped, it;
    uint32_t from = 0, addr = 0;
    bool unproven = false;
    ASSERT_TRUE(q.take(&it, &unproven, &addr));
    ASSERT_NE(Queue::kRefused, q.pushUnproven(1, Item(1, 0), &dropped, &from, true));
    ASSERT_TRUE(q.take(&it, &unproven, &addr));
    EXPECT_EQ(1u, it.first) << "served after the flood's address " << it.first;
    q.returnUnproven(1, Item(1, 1), true);
    ASSERT_NE(Queue::kRefused, q.pushUnproven(2, Item(2, 0), &dropped, &from, true));
    std::set<uint32_t> next;
    for (int i = 0; i < 2 && q.take(&it, &unproven, &addr); i++) next.insert(it.first);
    EXPECT_EQ(next, (std::set<uint32_t>{1, 2}));
    // Then the flood, in turn.
    ASSERT_TRUE(q.take(&it, &unproven, &addr));
    EXPECT_GE(it.first, 100u);
}

}  // namespace

namespace {

// A name's known users log in (lines vouched for, served first) while a newcomer of the name waits
// among other newcomers: the two kinds go in turn apart, so the newcomer is not passed by newcomers
// that came after it each time a vouched line past its place is served.
TEST(RequestQueue, ANewcomerIsNotPassedByLaterOnesWhileItsNamesKnownUsersAreServed) {
    Queue q(256, 16);
    Item dropped, it;
    uint32_t from = 0, addr = 0;
    bool unproven = false;
    // Newcomers of u1 from addresses 10 and 20; 10 goes first.
    ASSERT_EQ(Queue::kQueued, q.pushUnproven(10, Item(10, 0), &dropped, &from, false, "u1"));
    ASSERT_EQ(Queue::kQueued, q.pushUnproven(20, Item(20, 0), &dropped, &from, false, "u1"));
    ASSERT_TRUE(q.take(&it, &unproven, &addr));
    ASSERT_EQ(10u, it.first);
    // Each round a known user of u1 from past 20 logs in, then a newcomer from further on comes: the
    // newcomer at 20, which came before them all, goes at the first newcomer's turn.
    int passed = 0;
    for (uint32_t round = 0; round < 5; round++) {
        ASSERT_EQ(Queue::kQueued,
                  q.pushUnproven(21 + round, Item(21 + round, 0), &dropped, &from, true, "u1"));
        ASSERT_TRUE(q.take(&it, &unproven, &addr));
        ASSERT_EQ(21 + round, it.first);
        ASSERT_EQ(Queue::kQueued,
                  q.pushUnproven(40 + round, Item(40 + round, 0), &dropped, &from, false, "u1"));
        ASSERT_TRUE(q.take(&it, &unproven, &addr));
        if (it.first == 20u) break;
        passed++;
    }
    EXPECT_EQ(0, passed) << "newcomers that came later went before the one at 20";
}

}  // namespace
