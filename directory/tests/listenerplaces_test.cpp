// The places of remote listeners alone: a bound per link, a share per user, a total, and whose
// place a full total takes.
#include "directory/listenerplaces.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

TEST(ListenerPlaces, AFullTotalTakesTheOldestOfTheUserHoldingTheMostNeverANewcomer) {
    // 2 per link, 4 per user, 6 in all.
    ListenerPlaces places(2, 4, 6);
    int links[8];
    std::map<std::string, std::vector<long long>> held;
    long long victim = -1;
    auto take = [&](int link, const char* user) {
        victim = 0;
        if (!places.admit(&links[link], user)) return false;
        held[user].push_back(places.add(&links[link], user, &victim));
        return true;
    };
    for (int i = 0; i < 4; i++) {
        ASSERT_TRUE(take(i / 2, "a")) << i;
        EXPECT_EQ(victim, 0);
    }
    // The link's bound, then the user's share, whatever its link.
    EXPECT_FALSE(take(0, "b"));
    EXPECT_FALSE(take(2, "a"));
    ASSERT_TRUE(take(3, "b"));
    ASSERT_TRUE(take(3, "b"));
    EXPECT_EQ(places.inAll(), 6);
    // Asking takes nothing: room is made only for a listener that is counted.
    for (int i = 0; i < 3; i++) EXPECT_TRUE(places.admit(&links[4], "c"));
    EXPECT_EQ(places.ofUser("a"), 4);
    EXPECT_EQ(places.inAll(), 6);

    struct Row {
        const char* user;
        int link;
        bool admitted;
        // Whose place was taken (NULL: none), and which of theirs (0: their oldest still held).
        const char* from;
    } rows[] = {
        // A newcomer holding nothing takes a's oldest, then holding less its next oldest.
        {"c", 4, true, "a"},
        {"c", 4, true, "a"},
        {"c", 4, false, nullptr},  // its link's bound, the total full or not
        // a, b and c hold 2 each: c or b would hold 3 against 2: refused, nothing taken.
        {"c", 5, false, nullptr},
        {"b", 6, false, nullptr},
        // A fourth user, holding nothing, takes the oldest of the first of the biggest.
        {"d", 6, true, "a"},
        // a, holding 1, would hold 2 as b and c do: taking would only trade places, refused.
        {"a", 7, false, nullptr},
        // A fifth user takes from b, first of the two holding 2.
        {"e", 7, true, "b"},
    };
    std::vector<long long> taken;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.user) + " on " + std::to_string(r.link));
        std::vector<long long> before = r.from ? held[r.from] : std::vector<long long>();
        EXPECT_EQ(take(r.link, r.user), r.admitted);
        if (!r.from) {
            EXPECT_EQ(victim, 0);
        } else {
            ASSERT_FALSE(before.empty());
            EXPECT_EQ(victim, before.front());
            EXPECT_FALSE(places.holds(victim));
            taken.push_back(victim);
            held[r.from].erase(held[r.from].begin());
        }
        EXPECT_EQ(places.inAll(), 6);
    }
    std::map<std::string, int> want = {{"a", 1}, {"b", 1}, {"c", 2}, {"d", 1}, {"e", 1}};
    for (auto& kv : want) EXPECT_EQ(places.ofUser(kv.first), kv.second) << kv.first;
    // A taken place is not given back a second time, and its link had it back at once.
    EXPECT_EQ(places.onLink(&links[0]), 0);
    for (long long n : taken) EXPECT_FALSE(places.give(n)) << n;
    EXPECT_EQ(places.inAll(), 6);
    // Every place held gives back once; then nothing is counted anywhere.
    for (auto& kv : held)
        for (long long n : kv.second) {
            EXPECT_TRUE(places.holds(n));
            EXPECT_TRUE(places.give(n));
            EXPECT_FALSE(places.give(n));
        }
    EXPECT_EQ(places.inAll(), 0);
    for (int& l : links) EXPECT_EQ(places.onLink(&l), 0);
    for (auto& kv : want) EXPECT_EQ(places.ofUser(kv.first), 0) << kv.first;
}

// The daemon's own bounds: one user on as many links as it likes holds its share, users at their
// share fill the total, and a user holding nothing still gets a place.
TEST(ListenerPlaces, UsersAtTheirShareOnManyLinksFillTheTotalAndANewcomerStillGetsIn) {
    ASSERT_LT(ListenerPlaces::kPerUser, ListenerPlaces::kTotal);
    ListenerPlaces places;
    const int nLinks = ListenerPlaces::kTotal / ListenerPlaces::kPerLink + 1;
    std::vector<int> links(nLinks);
    std::map<std::string, int> opened;
    // The first to its share, the second to the total's rest.
    const int want[] = {ListenerPlaces::kPerUser, ListenerPlaces::kTotal - ListenerPlaces::kPerUser};
    for (int u = 0; u < 2; u++) {
        std::string user = "u" + std::to_string(u);
        for (int& l : links)
            for (int i = 0; i < ListenerPlaces::kPerLink && opened[user] < want[u]; i++) {
                long long victim = -1;
                if (!places.admit(&l, user)) continue;
                places.add(&l, user, &victim);
                EXPECT_EQ(victim, 0);
                opened[user]++;
            }
        EXPECT_EQ(opened[user], want[u]) << user;
    }
    EXPECT_EQ(places.inAll(), ListenerPlaces::kTotal);
    int other = 0;
    long long victim = 0;
    EXPECT_TRUE(places.admit(&other, "newcomer"));
    places.add(&other, "newcomer", &victim);
    EXPECT_NE(victim, 0);
    EXPECT_EQ(places.ofUser("u0"), ListenerPlaces::kPerUser - 1);
    EXPECT_EQ(places.inAll(), ListenerPlaces::kTotal);
}

}  // namespace
