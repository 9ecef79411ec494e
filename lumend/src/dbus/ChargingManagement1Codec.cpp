/*
 * Converts between D-Bus variants and the types of the profile manager. Adding and removing decode
 * their array up to the first bad element, hand the good ones to the manager and then rethrow the
 * decoding error, so a failed call may still have had an effect. In the other direction,
 * compositeScheduleVariant packs a schedule into the reply tuple.
 */
#include "lumend/src/dbus/ChargingManagement1Codec.hpp"

#include "lumend/src/profile/VariantReading.hpp"

#include <glibmm/ustring.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <map>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace dbus {

namespace {

namespace variant = charging::variant;

using Options = std::map<Glib::ustring, Glib::VariantBase>;
using PeriodTuple = std::tuple<guint32, gint32, Options>;
using ScheduleTuple = std::tuple<guint32, guint32, std::vector<PeriodTuple>, Options>;

// The elements of an argument array decoded in order, up to the first that
// cannot be decoded.
template <typename T>
struct Decoded {
    std::vector<T> elements;
    std::exception_ptr failure;  // the decoder's exception; null when all were decoded
};

template <typename T, typename Decode>
Decoded<T> decodeArray(const Glib::VariantBase& array, Decode decode)
{
    Decoded<T> decoded;
    // An empty array gives an empty list without a failure, so the manager is still called, with
    // nothing in the list.
    const gsize count = variant::arrayLength(array);
    if (count == 0)
        return decoded;
    const Glib::VariantContainerBase elements = variant::container(array);
    decoded.elements.reserve(count);
    for (gsize i = 0; i < count; ++i) {
        // Catching here keeps the elements decoded so far. If the second of three is bad, the
        // result holds the first and the exception, and the third is not looked at.
        try {
            decoded.elements.push_back(decode(variant::child(elements, i)));
        } catch (...) {
            decoded.failure = std::current_exception();
            break;
        }
    }
    return decoded;
}

Options phasesOption(std::uint32_t numberPhases)
{
    return {{"numberPhases", Glib::Variant<guint32>::create(numberPhases)}};
}

}  // namespace

void addChargingProfiles(charging::ChargingManager1& manager, const Glib::VariantBase& profiles, unsigned board)
{
    const auto decoded = decodeArray<charging::ChargingProfile>(
        profiles, [](const Glib::VariantBase& element) { return charging::ChargingProfile(element); });
    // The manager runs before the rethrow so that the leading valid profiles reach it. If it
    // throws itself, its exception goes out and the decoding failure is not reported.
    manager.addChargingProfile(decoded.elements, board);
    if (decoded.failure)
        std::rethrow_exception(decoded.failure);
}

void removeChargingProfiles(charging::ChargingManager1& manager, const Glib::VariantBase& queries, unsigned board)
{
    const auto decoded = decodeArray<charging::ProfileQuery>(queries, decodeQuery);
    // Same order as for adding: queries ahead of a bad one are carried out although the call then
    // fails.
    manager.removeChargingProfiles(decoded.elements, board);
    if (decoded.failure)
        std::rethrow_exception(decoded.failure);
}

charging::ProfileQuery decodeQuery(const Glib::VariantBase& query)
{
    // The type is checked before the value is treated as a dictionary.
    variant::requireType(query, "a{sv}");
    const Glib::VariantContainerBase dictionary = variant::container(query);
    charging::ProfileQuery decoded;
    decoded.chargingProfileId = variant::optionalEntry<guint32>(dictionary, "chargingProfileId");
    // An id alone settles the query. Purpose and stack level stay unset and are not even read, so
    // a wrong type in them goes unnoticed here.
    if (decoded.chargingProfileId)
        return decoded;
    decoded.chargingProfilePurpose = variant::optionalEntry<guint32>(dictionary, "chargingProfilePurpose");
    decoded.stackLevel = variant::optionalEntry<guint32>(dictionary, "stackLevel");
    return decoded;
}

Glib::VariantContainerBase compositeScheduleVariant(const charging::CompositeSchedule& schedule)
{
    std::vector<PeriodTuple> periods;
    for (const auto& period : schedule.periods())
        periods.emplace_back(period.startPeriod, period.limit, phasesOption(period.numberPhases));
    // A schedule without periods is answered with one that starts at 0 and carries the maximum: a
    // maxLimit of 32 gives the period 0, 32 with numberPhases 3. Without a maximum there is no
    // limit to report, so the call fails.
    if (periods.empty()) {
        if (!schedule.maxLimit())
            throw std::runtime_error("The board's maximum is not known: no schedule to answer");
        periods.emplace_back(0, *schedule.maxLimit(), phasesOption(3));
    }
    Options infos;
    // Values that are not set leave their key out of the dictionary; no zero is sent in their
    // place.
    if (schedule.infos().duration)
        infos["duration"] = Glib::Variant<guint32>::create(*schedule.infos().duration);
    if (schedule.infos().minChargingRate)
        infos["minChargingRate"] = Glib::Variant<double>::create(*schedule.infos().minChargingRate);
    // The reply has 32 unsigned bits for the start, so the value is clamped before the cast.
    // 4294967296 becomes 4294967295, where a bare cast would wrap it to 0.
    const auto start = static_cast<guint32>(
        std::clamp<charging::EpochSeconds>(schedule.scheduleStart(), 0, std::numeric_limits<guint32>::max()));
    // The tuple variant is itself the container of the four out arguments, so it needs no further
    // wrapping.
    return Glib::Variant<ScheduleTuple>::create(ScheduleTuple(start, schedule.chargingRateUnit(), periods, infos));
}

}  // namespace dbus
