#include "runtime/sourceshares.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Shares = SourceShares<std::string>;

// A flood spread over many sources fills the total; a newcomer holding little still gets in, by
// taking from the biggest holder, while a source at its share is turned away.
TEST(SourceShares, AFullTotalTakesFromTheBiggestHolderNeverFromANewcomer) {
    Shares s(10, 4);
    s.add("a", 4);
    s.add("b", 3);
    s.add("c", 3);
    std::string victim;
    struct Row {
        const char* source;
        long long amount;
        Shares::Verdict verdict;
        const char* victim;
    };
    const Row rows[] = {
        {"a", 1, Shares::kRefuse, ""},           // at its share
        {"new", 1, Shares::kTakeFromVictim, "a"},  // full: a holds the most
        {"b", 1, Shares::kRefuse, ""},           // b would hold as much as a: taking gains nothing
        {"new", 5, Shares::kRefuse, ""},         // over any share
    };
    for (const Row& r : rows) {
        victim.clear();
        Shares::Verdict v = s.admit(r.source, r.amount, &victim);
        EXPECT_EQ(r.verdict, v) << r.source;
        EXPECT_EQ(r.victim, victim) << r.source;
    }
}

TEST(SourceShares, ReleaseGivesBackNoMoreThanWasHeldAndForgetsEmptySources) {
    Shares s(10, 10);
    s.add("a", 3);
    s.release("a", 5);
    EXPECT_EQ(0, s.held("a"));
    EXPECT_EQ(0, s.held());
    EXPECT_EQ(0u, s.sources());
    s.release("nobody", 1);
    EXPECT_EQ(0, s.held());
    EXPECT_EQ(nullptr, s.biggest());
    s.add("x", 2);
    s.add("y", 7);
    EXPECT_EQ("y", *s.biggest());
    EXPECT_EQ(Shares::kAdmit, s.admit("z", 1));
    EXPECT_EQ(Shares::kTakeFromVictim, s.admit("z", 2));
}

}  // namespace

namespace {

// A flood of many sources holding one each fills the total: a newcomer takes the place of the oldest
// of them, never of a newer one, and one already holding as much as they do is turned away.
TEST(SourceShares, TakingTiesTakesTheOldestOfTheBiggestHolders) {
    Shares s(3, 2);
    s.add("a", 1);
    s.add("b", 1);
    s.add("c", 1);
    // b's link is the oldest.
    auto older = [](const std::string& x, const std::string& y) {
        static const std::string order = "bca";
        return order.find(x) < order.find(y);
    };
    std::string victim;
    EXPECT_EQ(Shares::kRefuse, s.admit("new", 1, &victim)) << "plain admit keeps ties";
    EXPECT_EQ(Shares::kTakeFromVictim, s.admitTakingTies("new", 1, &victim, older));
    EXPECT_EQ("b", victim);
    EXPECT_EQ(Shares::kRefuse, s.admitTakingTies("a", 1, &victim, older)) << "a would hold more than any other";
    s.add("c", 1);
    s.release("a", 1);
    EXPECT_EQ(Shares::kRefuse, s.admitTakingTies("b", 2, &victim, older)) << "over its share";
    EXPECT_EQ(Shares::kTakeFromVictim, s.admitTakingTies("d", 1, &victim, older));
    EXPECT_EQ("c", victim) << "c holds the most";
}

}  // namespace
