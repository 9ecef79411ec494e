/*
 * Builds a profile from a D-Bus tuple or a property tree, writes it back as a tree or JSON, and
 * answers questions of time and identity. The time queries build on one another: effectiveStart()
 * picks the start, scheduleOffset() turns start and time into seconds within the schedule, and
 * isActiveAt() and activePeriodIndex() compare that offset with the duration and the period
 * starts. Validity, activity and the choice of a period are separate checks, so a caller that
 * needs all three has to combine them.
 */
#include "lumend/src/profile/ChargingProfile.hpp"

#include "framework/Logger.hpp"
#include "lumend/src/profile/VariantReading.hpp"
#include "lumend/src/util/TreeValues.hpp"

#include <boost/property_tree/json_parser.hpp>

#include <exception>
#include <sstream>
#include <stdexcept>
#include <typeinfo>

namespace charging {

namespace {

using boost::property_tree::ptree;

// Keeps an unset value unset. A set one is converted before any arithmetic, because a difference
// of two unsigned 32-bit times would wrap instead of going negative.
std::optional<EpochSeconds> widened(const std::optional<std::uint32_t>& value)
{
    return value ? std::optional<EpochSeconds>(static_cast<EpochSeconds>(*value)) : std::nullopt;
}

std::optional<RecurrencyKind> asRecurrencyKind(const std::optional<std::uint32_t>& value)
{
    return value ? std::optional<RecurrencyKind>(static_cast<RecurrencyKind>(*value)) : std::nullopt;
}

template <typename Number>
void addNumber(ptree& tree, const char* name, Number value)
{
    // push_back appends, so the order of the calls is the order of the members in the JSON text.
    tree.push_back({name, ptree(std::to_string(value))});
}

}  // namespace

ChargingProfile::ChargingProfile(const Glib::VariantBase& tuple)
{
    try {
        // Checked first, since the child indexes below rely on this shape: 0 to 3 are the numbers,
        // 4 is the schedule, 5 the dictionary.
        variant::requireType(tuple, "(uuuu(ua(uia{sv})a{sv})a{sv})");
        const auto members = variant::container(tuple);
        chargingProfileId = variant::exact<guint32>(variant::child(members, 0));
        stackLevel = variant::exact<guint32>(variant::child(members, 1));
        chargingProfilePurpose = static_cast<ChargingProfilePurpose>(variant::exact<guint32>(variant::child(members, 2)));
        chargingProfileKind = static_cast<ChargingProfileKind>(variant::exact<guint32>(variant::child(members, 3)));
        chargingSchedule = ChargingSchedule(variant::child(members, 4));
        const auto options = variant::container(variant::child(members, 5));
        transactionId = variant::optionalEntry<guint32>(options, "transactionId");
        recurrencyKind = asRecurrencyKind(variant::optionalEntry<guint32>(options, "recurrencyKind"));
        validFrom = widened(variant::optionalEntry<guint32>(options, "validFrom"));
        validTo = widened(variant::optionalEntry<guint32>(options, "validTo"));
        // Refused at decoding, so that scheduleOffset() does not throw for this profile in the
        // middle of an evaluation.
        if (chargingProfileKind == ChargingProfileKind::Recurring && !recurrencyKind)
            throw std::invalid_argument("Recurring profile without recurrencyKind");
    } catch (...) {
        WALLBOX_LOG(LOG_DEBUG, "Could not parse profile from variant ... ");
        // The refusal above ends here too, so its text is lost and the caller learns only that
        // decoding failed.
        throw std::exception();
    }
}

// The parameter does not hide the namespace in tree::requiredValue, because a name before :: is
// looked up among namespaces and types only. The first required member that fails ends the
// construction with its exception.
ChargingProfile::ChargingProfile(const ptree& tree)
    : chargingProfileId(tree::requiredValue<std::uint32_t>(tree, "chargingProfileId")),
      stackLevel(tree::requiredValue<std::uint32_t>(tree, "stackLevel")),
      chargingProfilePurpose(
          static_cast<ChargingProfilePurpose>(tree::requiredValue<std::uint32_t>(tree, "chargingProfilePurpose"))),
      chargingProfileKind(
          static_cast<ChargingProfileKind>(tree::requiredValue<std::uint32_t>(tree, "chargingProfileKind"))),
      chargingSchedule(tree::requiredChild(tree, "chargingSchedule")),
      transactionId(tree::optionalValue<std::uint32_t>(tree, "transactionId")),
      recurrencyKind(asRecurrencyKind(tree::optionalValue<std::uint32_t>(tree, "recurrencyKind"))),
      validFrom(widened(tree::optionalValue<std::uint32_t>(tree, "validFrom"))),
      validTo(widened(tree::optionalValue<std::uint32_t>(tree, "validTo")))
{
}

ptree ChargingProfile::toPropertyTree() const
{
    ptree tree;
    addNumber(tree, "chargingProfileId", chargingProfileId);
    // Optional members are left out when unset rather than written as 0, so reading the tree back
    // gives an unset field again.
    if (transactionId)
        addNumber(tree, "transactionId", *transactionId);
    addNumber(tree, "stackLevel", stackLevel);
    addNumber(tree, "chargingProfilePurpose", toNumber(chargingProfilePurpose));
    addNumber(tree, "chargingProfileKind", toNumber(chargingProfileKind));
    if (recurrencyKind)
        addNumber(tree, "recurrencyKind", toNumber(*recurrencyKind));
    if (validFrom)
        addNumber(tree, "validFrom", *validFrom);
    if (validTo)
        addNumber(tree, "validTo", *validTo);
    tree.push_back({"chargingSchedule", chargingSchedule.toPropertyTree()});
    return tree;
}

std::string ChargingProfile::toJson(const std::string& linePrefix) const
{
    std::ostringstream out;
    boost::property_tree::write_json(out, toPropertyTree(), true);
    std::string text = out.str();
    // write_json ends its text with a line break. Left in place, it would make the loop below add
    // a last line holding nothing but the prefix.
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (linePrefix.empty())
        return text;
    std::string prefixed = linePrefix;
    for (char c : text) {
        prefixed += c;
        // With the prefix "> ", the lines "{" and "}" become "> {" and "> }".
        if (c == '\n')
            prefixed += linePrefix;
    }
    return prefixed;
}

bool ChargingProfile::isValid(EpochSeconds now) const
{
    // Both comparisons are strict, so the bounds themselves count: with 100 and 200, the times 100
    // and 200 are valid, 99 and 201 are not.
    if (validFrom && now < *validFrom)
        return false;
    if (validTo && now > *validTo)
        return false;
    return true;
}

EpochSeconds ChargingProfile::effectiveStart(EpochSeconds fallbackStart) const
{
    return chargingSchedule.startSchedule.value_or(fallbackStart);
}

Seconds ChargingProfile::scheduleOffset(EpochSeconds start, EpochSeconds time) const
{
    if (chargingProfileKind != ChargingProfileKind::Recurring)
        return time - start;
    const Seconds period = recurrencePeriod(recurrencyKind.value());
    if (period == 0)
        return time - start;
    // Daily example: start 72000 and time 93600 give the remainders 72000 and 7200. The time lies
    // past the turn of the period, so it becomes 7200 + 86400 = 93600 and the offset is 21600, six
    // hours. Without the added period the offset would be negative and no schedule period would
    // match.
    const Seconds startInPeriod = start % period;
    Seconds timeInPeriod = time % period;
    if (startInPeriod > timeInPeriod)
        timeInPeriod += period;
    return timeInPeriod - startInPeriod;
}

bool ChargingProfile::isActive(EpochSeconds fallbackStart, EpochSeconds now) const
{
    return isActiveAt(effectiveStart(fallbackStart), now);
}

bool ChargingProfile::isActiveAt(EpochSeconds start, EpochSeconds time) const
{
    const bool startsAtItsTime = chargingProfileKind == ChargingProfileKind::Absolute ||
                                 chargingProfileKind == ChargingProfileKind::Relative;
    if (startsAtItsTime && start > time)
        return false;
    if (!chargingSchedule.duration)
        return true;
    // A duration of 3600 from start 1000 is still active at 4600 and no longer at 4601.
    return scheduleOffset(start, time) <= *chargingSchedule.duration;
}

std::size_t ChargingProfile::activePeriodIndex(EpochSeconds start, EpochSeconds time) const
{
    const auto& periods = chargingSchedule.chargingSchedulePeriod;
    const Seconds offset = scheduleOffset(start, time);
    // The size serves as the answer "none", so callers must compare the index with it before they
    // use it.
    std::size_t index = periods.size();
    if (offset < 0)
        return index;
    // There is no early exit, so the last match wins. Starts 0, 1800 and 3600 with offset 2000
    // give index 1; of two periods with the same start, the later one is taken.
    for (std::size_t i = 0; i < periods.size(); ++i)
        if (static_cast<Seconds>(periods[i].startPeriod) <= offset)
            index = i;
    return index;
}

bool ChargingProfile::getActiveLimit(EpochSeconds fallbackStart, EpochSeconds now, std::int32_t& limit,
                                     std::uint32_t& numberPhases) const
{
    const auto& periods = chargingSchedule.chargingSchedulePeriod;
    const std::size_t index = activePeriodIndex(effectiveStart(fallbackStart), now);
    // Leaving here keeps the accesses below in range and the outputs as the caller set them.
    if (index >= periods.size())
        return false;
    limit = periods[index].limit;
    numberPhases = periods[index].numberPhases.value_or(ChargingSchedulePeriod::defaultNumberPhases);
    return true;
}

bool ChargingProfile::collidesWith(const ChargingProfile& other) const
{
    // Compared before level and purpose, so a profile with the same id is replaced even if it has
    // another purpose, and only the first message is logged.
    if (chargingProfileId == other.chargingProfileId) {
        WALLBOX_LOG(LOG_DEBUG, "found existing profile with same profileId.");
        return true;
    }
    if (stackLevel == other.stackLevel && chargingProfilePurpose == other.chargingProfilePurpose) {
        WALLBOX_LOG(LOG_DEBUG, "found existing profile with same purpose and stackLevel.");
        return true;
    }
    return false;
}

bool ChargingProfile::matches(std::optional<ChargingProfilePurpose> purpose, std::optional<std::uint32_t> level) const
{
    if (purpose && *purpose != chargingProfilePurpose)
        return false;
    // A given purpose has already matched here, so the level alone decides. Without a level, the
    // last line is true for a matched purpose and false when neither criterion was given.
    if (level)
        return *level == stackLevel;
    return purpose.has_value();
}

bool ChargingProfile::operator==(const ChargingProfile& other) const
{
    // Optional fields are equal when both are unset or both hold the same value; an unset
    // validFrom differs from one set to 0.
    return chargingProfileId == other.chargingProfileId && stackLevel == other.stackLevel &&
           chargingProfilePurpose == other.chargingProfilePurpose &&
           chargingProfileKind == other.chargingProfileKind && chargingSchedule == other.chargingSchedule &&
           transactionId == other.transactionId && recurrencyKind == other.recurrencyKind &&
           validFrom == other.validFrom && validTo == other.validTo;
}

}  // namespace charging
