#include "tessard/src/availability/AuthorisationHold.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using Charging::AuthorizedTag;
using PowerBoardManager::AuthorisationHold;

// What gatewarden's authorisation does to a hold of the session of tag X
// (or of a tag not known): the earlier tag's 1 is withdrawn and held; a 0,
// or a 1 of another tag, ends the hold; free charging's 1 is left alone.
TEST(AuthorisationHold, HoldsOnlyTheEarlierSessionsAuthorisation)
{
    const AuthorizedTag x{0, "X"}, y{0, "Y"}, freeCharging{5, "F"};
    struct Case {
        const char* name;
        std::optional<std::string> earlier;
        std::uint32_t status;
        std::optional<AuthorizedTag> tag;
        bool endedBy;
        bool wantsWithdrawal;
    } const cases[] = {
        {"the earlier tag's 1", "X", 1, x, false, true},
        {"the earlier tag's 0", "X", 0, x, true, false},
        {"another tag's 1", "X", 1, y, true, false},
        {"another tag's 0", "X", 0, y, true, false},
        {"a 1 whose tag is not read", "X", 1, std::nullopt, false, true},
        {"free charging's 1", "X", 1, freeCharging, true, false},
        {"earlier tag not known: any 1", std::nullopt, 1, y, false, true},
        {"earlier tag not known: free charging's 1", std::nullopt, 1, freeCharging, false, false},
        {"earlier tag not known: a 0", std::nullopt, 0, y, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AuthorisationHold hold;
        EXPECT_FALSE(hold.endedBy(c.status, c.tag)) << "no hold";
        EXPECT_FALSE(hold.wantsWithdrawal(c.status, c.tag)) << "no hold";
        hold.start(c.earlier, {});
        EXPECT_TRUE(hold.lasts());
        EXPECT_EQ(hold.endedBy(c.status, c.tag), c.endedBy);
        EXPECT_EQ(hold.wantsWithdrawal(c.status, c.tag), c.wantsWithdrawal);
    }
}

// A hold of a record that knows no tag (an older version's) takes the tag of
// the first 1 it sees, not free charging's; after that a tap of another tag
// is the vehicle's own.
TEST(AuthorisationHold, TakesAnUnknownEarlierTagFromItsFirstOne)
{
    const AuthorizedTag x{0, "X"}, y{0, "Y"}, freeCharging{5, "F"};
    AuthorisationHold hold;
    hold.start(std::nullopt, {});
    EXPECT_FALSE(hold.learn(0, x));
    EXPECT_FALSE(hold.learn(1, freeCharging));
    EXPECT_FALSE(hold.learn(1, std::nullopt));
    EXPECT_TRUE(hold.learn(1, x));
    EXPECT_EQ(hold.earlierTag(), "X");
    EXPECT_FALSE(hold.learn(1, y)) << "learnt once";
    EXPECT_TRUE(hold.endedBy(1, y));
    EXPECT_TRUE(hold.wantsWithdrawal(1, x));

    AuthorisationHold known;
    known.start("X", {});
    EXPECT_FALSE(known.learn(1, y)) << "a known tag is kept";
}

// The hold's end hands back the callback of its start once; a new start
// logs its withdrawal anew.
TEST(AuthorisationHold, EndsOnceAndStartsAfresh)
{
    int ended = 0;
    AuthorisationHold hold;
    hold.start("X", [&ended] { ++ended; });
    EXPECT_TRUE(hold.firstWithdrawalLog());
    EXPECT_FALSE(hold.firstWithdrawalLog());
    auto callback = hold.end();
    EXPECT_FALSE(hold.lasts());
    ASSERT_TRUE(callback);
    callback();
    EXPECT_FALSE(hold.end()) << "handed back once";
    EXPECT_EQ(ended, 1);
    hold.start("Y", {});
    EXPECT_TRUE(hold.firstWithdrawalLog());
    EXPECT_FALSE(hold.endedBy(1, AuthorizedTag{0, "Y"}));
}
