// The places of remote file streams alone: a bound per link, a share per user, and whom a full
// table takes from.
#include "server/streamplaces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(StreamPlaces, ALinkAndAUserHaveTheirBoundsAndAFullTableTakesTheOldestOfTheBiggest) {
    // 2 per link, 4 per user, 6 in all.
    StreamPlaces places(2, 4, 6);
    int links[8];
    std::vector<StreamPlaces::Place*> a;
    StreamPlaces::Place* victim = nullptr;
    for (int i = 0; i < 4; i++) {
        a.push_back(places.take(&links[i / 2], "a", &victim));
        ASSERT_NE(a.back(), nullptr) << i;
        EXPECT_EQ(victim, nullptr);
    }
    // The link's bound, then the user's share, whatever its link.
    EXPECT_EQ(places.take(&links[0], "b", &victim), nullptr);
    EXPECT_EQ(places.take(&links[2], "a", &victim), nullptr);
    EXPECT_EQ(places.ofUser("a"), 4);

    StreamPlaces::Place* b1 = places.take(&links[3], "b", &victim);
    StreamPlaces::Place* b2 = places.take(&links[3], "b", &victim);
    ASSERT_TRUE(b1 && b2);
    EXPECT_EQ(places.inAll(), 6);

    struct Row {
        const char* user;
        int link;
        // Index into a of the place taken, -1 for a refusal, -2 for an admission taking nothing.
        int taken;
    } rows[] = {
        // A newcomer holding nothing takes a's oldest.
        {"c", 4, 0},
        // Again: a's next oldest; a now holds 2, b 2, c 1.
        {"c", 4, 1},
        // c would hold 3 while the most any holds is 2: refused.
        {"c", 5, -1},
        // b, holding 2, would hold 3 against 2: refused.
        {"b", 5, -1},
    };
    std::vector<StreamPlaces::Place*> more;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.user);
        StreamPlaces::Place* p = places.take(&links[r.link], r.user, &victim);
        if (p) more.push_back(p);
        if (r.taken == -1) {
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(victim, nullptr);
            continue;
        }
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(victim, a[r.taken]);
        EXPECT_TRUE(a[r.taken]->taken());
        EXPECT_EQ(places.inAll(), 6);
    }
    EXPECT_EQ(places.ofUser("a"), 2);
    EXPECT_EQ(places.ofUser("c"), 2);
    EXPECT_FALSE(a[2]->taken());
    // A taken place still holds its link's until its stream ends, and gives nothing back twice.
    EXPECT_EQ(places.onLink(&links[0]), 2);
    EXPECT_EQ(places.take(&links[0], "d", &victim), nullptr);
    places.give(a[0]);
    places.give(a[1]);
    EXPECT_EQ(places.onLink(&links[0]), 0);
    EXPECT_EQ(places.inAll(), 6);
    EXPECT_EQ(places.ofUser("a"), 2);
    // A stream that ends gives its place back.
    places.give(a[2]);
    EXPECT_EQ(places.inAll(), 5);
    StreamPlaces::Place* d = places.take(&links[0], "d", &victim);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(victim, nullptr);
    for (StreamPlaces::Place* p : more) places.give(p);
    for (StreamPlaces::Place* p : {a[3], b1, b2, d}) places.give(p);
    EXPECT_EQ(places.inAll(), 0);
    EXPECT_EQ(places.onLink(&links[3]), 0);
}

}  // namespace
