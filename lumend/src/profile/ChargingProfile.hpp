#pragma once

// charging::ChargingProfile: one smart-charging profile as lumend keeps it,
// with the comparisons by which the profile manager replaces, removes and
// orders profiles and the time logic by which the evaluation decides whether
// a profile applies at a moment and which period does.
//
// A profile is a value: copyable, no shared state, no lock. Its operations are
// pure queries; the time operations take the current time as an argument
// (whole seconds since the epoch, from the caller's clock), so one evaluation
// pass uses one instant and tests use fixed times. Concurrent queries on an
// unchanged profile are safe.

#include "lumend/src/profile/ChargingEnums.hpp"
#include "lumend/src/profile/ChargingSchedule.hpp"

#include <boost/property_tree/ptree.hpp>
#include <glibmm/variant.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace charging {

class ChargingProfile {
public:
    // Identifier chosen by the sender; unique within one list of the manager.
    std::uint32_t chargingProfileId = 0;
    // Precedence among profiles of one purpose; higher wins.
    std::uint32_t stackLevel = 0;
    ChargingProfilePurpose chargingProfilePurpose = ChargingProfilePurpose::ChargingStationExternalConstraints;
    // How the start of the schedule is interpreted.
    ChargingProfileKind chargingProfileKind = ChargingProfileKind::Absolute;
    ChargingSchedule chargingSchedule;
    // The transaction the profile belongs to.
    std::optional<std::uint32_t> transactionId;
    // Recurrence of a Recurring profile. The D-Bus decoder refuses a
    // Recurring profile without it; profiles.json may still hold one, and
    // then the time operations throw std::bad_optional_access.
    std::optional<RecurrencyKind> recurrencyKind;
    // First and last second of validity (both inclusive).
    std::optional<EpochSeconds> validFrom;
    std::optional<EpochSeconds> validTo;

    // An empty profile: no periods, every optional field unset.
    ChargingProfile() = default;

    // Decodes one element of AddChargingProfiles, the D-Bus tuple
    // (uuuu(ua(uia{sv})a{sv})a{sv}): id, stack level, purpose, kind, the
    // schedule tuple and the dictionary with the optional "transactionId",
    // "recurrencyKind", "validFrom" and "validTo" (each of type 'u', times
    // read as unsigned numbers; other keys are ignored, keys compare exactly).
    // Any value is taken for the enumerations.
    // Fails when the tuple has another type, a dictionary value another type,
    // or a Recurring profile has no "recurrencyKind": it logs "Could not parse
    // profile from variant ... " at debug priority (after the schedule's and
    // period's own lines when the failure lies there) and throws a plain
    // std::exception. No profile exists after a failure.
    explicit ChargingProfile(const Glib::VariantBase& tuple);

    // Decodes one profile object of profiles.json. Required members
    // "chargingProfileId", "stackLevel", "chargingProfilePurpose",
    // "chargingProfileKind" (unsigned 32-bit, from a JSON string or a bare
    // number) and "chargingSchedule"; optional members whose text is no
    // unsigned 32-bit number are left unset. Nothing else is checked: a
    // Recurring profile without "recurrencyKind" is read as it stands.
    // Throws boost::property_tree::ptree_bad_path for a missing and
    // ptree_bad_data for an unreadable required member.
    explicit ChargingProfile(const boost::property_tree::ptree& tree);

    // The profile object of profiles.json: every number as the string of its
    // decimal text, optional members only when set, in the order
    // chargingProfileId, transactionId, stackLevel, chargingProfilePurpose,
    // chargingProfileKind, recurrencyKind, validFrom, validTo,
    // chargingSchedule.
    boost::property_tree::ptree toPropertyTree() const;

    // The property tree's pretty JSON text of toPropertyTree() (four blanks
    // of indentation per level) without its final line break, with
    // `linePrefix` put before every line.
    std::string toJson(const std::string& linePrefix = "") const;

    // Whether `now` lies within [validFrom, validTo]; an unset bound does
    // not limit.
    bool isValid(EpochSeconds now) const;

    // The start the schedule counts from: startSchedule when set, else
    // `fallbackStart` (the manager passes the start of the transaction).
    EpochSeconds effectiveStart(EpochSeconds fallbackStart) const;

    // Seconds from `start` to `time` within the schedule. For a Recurring
    // profile both are reduced modulo the recurrence period P (truncating
    // remainder) and P is added to the time's remainder when it is below the
    // start's, so for non-negative times the offset is (time - start) mod P.
    // Any other kind, or an unknown recurrence: time - start.
    // Throws std::bad_optional_access for a Recurring profile without
    // recurrencyKind.
    Seconds scheduleOffset(EpochSeconds start, EpochSeconds time) const;

    // isActiveAt(effectiveStart(fallbackStart), now).
    bool isActive(EpochSeconds fallbackStart, EpochSeconds now) const;

    // Whether the schedule runs at `time` when it starts at `start`: an
    // Absolute or Relative profile has not begun while start > time; without
    // duration a begun schedule runs for ever, with one it runs while the
    // offset is at most the duration (the last second counts). A Recurring
    // profile is never ahead of its start.
    // Throws std::bad_optional_access for a Recurring profile without
    // recurrencyKind when it has a duration.
    bool isActiveAt(EpochSeconds start, EpochSeconds time) const;

    // Index of the period that applies at `time` for a schedule started at
    // `start`: the last period in list order whose startPeriod is at most the
    // offset, or the number of periods when none is (no periods, a negative
    // offset, or an offset before the first period). Does not check activity.
    // Throws as scheduleOffset.
    std::size_t activePeriodIndex(EpochSeconds start, EpochSeconds time) const;

    // The period applying now for a schedule started at
    // effectiveStart(fallbackStart): returns true and writes its limit and
    // its numberPhases (3 when unset); returns false and leaves both outputs
    // untouched when no period applies. Checks neither validity nor duration.
    // Throws as scheduleOffset.
    bool getActiveLimit(EpochSeconds fallbackStart, EpochSeconds now, std::int32_t& limit,
                        std::uint32_t& numberPhases) const;

    // Whether adding `other` replaces this profile: same chargingProfileId
    // (logs "found existing profile with same profileId."), or same
    // stackLevel and same purpose (logs "found existing profile with same
    // purpose and stackLevel."); both logs at debug priority.
    bool collidesWith(const ChargingProfile& other) const;

    bool hasId(std::uint32_t id) const { return chargingProfileId == id; }
    bool hasPurpose(ChargingProfilePurpose purpose) const { return chargingProfilePurpose == purpose; }

    // Removal by criteria: a given purpose must be equal, a given stack level
    // must be equal, and at least one criterion must be given (a query
    // without criteria selects nothing).
    bool matches(std::optional<ChargingProfilePurpose> purpose, std::optional<std::uint32_t> level) const;

    // Ordering of the manager's lists: true when this profile's stackLevel is
    // greater than `other`'s (sorts by descending stack level).
    bool hasHigherStackLevelThan(const ChargingProfile& other) const { return stackLevel > other.stackLevel; }

    // Every field equal, periods in the same order.
    bool operator==(const ChargingProfile& other) const;
    bool operator!=(const ChargingProfile& other) const { return !(*this == other); }
};

}  // namespace charging
