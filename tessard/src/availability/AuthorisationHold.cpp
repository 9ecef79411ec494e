/*
 * Answers what a status and tag mean for the hold: the questions only read the stored state, while
 * start(), learn() and end() change it.
 */
#include "tessard/src/availability/AuthorisationHold.hpp"

#include <utility>

namespace PowerBoardManager {

namespace {

constexpr std::uint32_t notAuthorised = 0;
constexpr std::uint32_t authorised = 1;

}  // namespace

void AuthorisationHold::start(std::optional<std::string> earlierTag, std::function<void()> ended)
{
    lasts_ = true;
    earlierTag_ = std::move(earlierTag);
    ended_ = std::move(ended);
    withdrawalLogged_ = false;
}

bool AuthorisationHold::isEarlier(const std::optional<Charging::AuthorizedTag>& tag) const
{
    return !earlierTag_ || !tag || tag->digest == *earlierTag_;
}

bool AuthorisationHold::endedBy(std::uint32_t status, const std::optional<Charging::AuthorizedTag>& tag) const
{
    // With no earlier tag known, a 1 cannot end the hold, whatever its tag: isEarlier() is then
    // true. A 1 without a tag does not end it either.
    return lasts_ && (status == notAuthorised || (status == authorised && !isEarlier(tag)));
}

bool AuthorisationHold::wantsWithdrawal(std::uint32_t status, const std::optional<Charging::AuthorizedTag>& tag) const
{
    return lasts_ && status == authorised && !(tag && tag->isFreeCharging()) && isEarlier(tag);
}

bool AuthorisationHold::learn(std::uint32_t status, const std::optional<Charging::AuthorizedTag>& tag)
{
    if (!lasts_ || earlierTag_ || status != authorised || !tag || tag->isFreeCharging())
        return false;
    earlierTag_ = tag->digest;
    return true;
}

std::function<void()> AuthorisationHold::end()
{
    lasts_ = false;
    // Leaves ended_ empty, so a second end() returns an empty function, which must be tested
    // before it is called.
    return std::exchange(ended_, {});
}

}  // namespace PowerBoardManager
