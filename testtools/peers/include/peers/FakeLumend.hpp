#pragma once

#include <peers/PeerService.hpp>

#include <cstdint>
#include <optional>

namespace testtools {

struct FakeLumendOptions {
    // Number of power-board objects /com/kovanta/ChargingManagement1/PowerBoards/<n>.
    unsigned powerBoards = 1;
    // Own the bus name at the end of the constructor; false: call join().
    bool joinBus = true;
};

// Optional fields of a charging profile, its schedule or a period: the a{sv}
// dictionaries as sent, by key.
using ProfileOptions = std::map<std::string, Glib::VariantBase>;

// The value under `key` when present with type T (guint32, gint32, double,
// ...); nothing when absent or of another type.
template <typename T>
std::optional<T> optionOf(const ProfileOptions& options, const std::string& key)
{
    auto it = options.find(key);
    if (it == options.end() || !it->second.is_of_type(Glib::Variant<T>::variant_type()))
        return std::nullopt;
    return Glib::VariantBase::cast_dynamic<Glib::Variant<T>>(it->second).get();
}

// One period of a schedule: (start, limit, a{sv}).
struct LumendPeriod {
    std::uint32_t start = 0;  // s from the start of the schedule
    std::int32_t limit = 0;   // mW (rate unit 0) or mA (rate unit 1)
    ProfileOptions options;   // e.g. "numberPhases" (u)
    std::optional<std::uint32_t> numberPhases() const { return optionOf<guint32>(options, "numberPhases"); }
};

// One element of AddChargingProfiles, a(uuuu(ua(uia{sv})a{sv})a{sv}).
struct LumendProfile {
    std::uint32_t id = 0;
    std::uint32_t stackLevel = 0;
    std::uint32_t purpose = 0;  // 0 ExternalConstraints, 1 MaxProfile, 2 TxDefault, 3 TxProfile
    std::uint32_t kind = 0;
    std::uint32_t rateUnit = 0;  // 0 power in mW, 1 current in mA
    std::vector<LumendPeriod> periods;
    ProfileOptions scheduleOptions;  // e.g. "duration", "startSchedule", "minChargingRate"
    ProfileOptions options;          // e.g. "transactionId", "recurrencyKind", "validFrom", "validTo"
    Glib::VariantBase raw;           // the element as sent
};

// One query of RemoveChargingProfiles(Overall), aa{sv}.
struct LumendQuery {
    ProfileOptions entries;  // as sent
    std::optional<std::uint32_t> id() const { return optionOf<guint32>(entries, "chargingProfileId"); }
    std::optional<std::uint32_t> purpose() const { return optionOf<guint32>(entries, "chargingProfilePurpose"); }
    std::optional<std::uint32_t> stackLevel() const { return optionOf<guint32>(entries, "stackLevel"); }
};

// One profile call that FakeLumend received, whatever it was answered.
struct LumendCall {
    unsigned board = 0;  // 0: the container object /PowerBoards
    std::string method;  // "AddChargingProfiles", "RemoveChargingProfiles", "RemoveChargingProfilesOverall"
    Glib::VariantContainerBase parameters;  // the argument tuple as sent
    std::vector<LumendProfile> profiles;    // AddChargingProfiles
    std::vector<LumendQuery> queries;       // the remove methods
};

// A stand-in for the charging daemon lumend (com.kovanta.lumend), with the
// interface descriptions of lumend's own interface classes:
//
//   /com/kovanta/ChargingManagement1                   Config1 (not implemented: UnknownMethod)
//   /com/kovanta/ChargingManagement1/PowerBoards       ChargingManagement1, ChargingManagement1.Extension
//   /com/kovanta/ChargingManagement1/PowerBoards/<n>   ChargingManagement1
//
// AddChargingProfiles keeps the profiles per object, replacing an installed
// profile of the same id or of the same stack level and purpose.
// RemoveChargingProfiles applies its queries in order as lumend does: an id
// removes that profile; otherwise purpose 3 on the container fails with
// "TxProfile profiles need to be powerboard specific.", purpose 1 on a board
// with "ChargingStationMaxProfile profiles need to be powerboard
// unspecific.", else the profiles matching every given key of purpose and
// stack level go; a query without any of the three keys removes nothing; a
// value of another type than u fails with "std::bad_cast" (all
// org.freedesktop.DBus.Error.Failed). RemoveChargingProfilesOverall applies
// the queries to boards 1..N. GetCompositeSchedule answers (now, unit, [],
// {}) with the unit of its infos (1 when absent). The fake checks no
// profile beyond its D-Bus type: refuse() stands in for lumend's refusals.
class FakeLumend : public PeerService {
public:
    static constexpr const char* name = "com.kovanta.lumend";
    static constexpr const char* rootPath = "/com/kovanta/ChargingManagement1";
    static constexpr const char* managementInterface = "com.kovanta.ChargingManagement1";
    static constexpr const char* extensionInterface = "com.kovanta.ChargingManagement1.Extension";

    explicit FakeLumend(const std::string& address, FakeLumendOptions options = {});
    ~FakeLumend() override;

    // "/com/kovanta/ChargingManagement1/PowerBoards" for board 0, else ".../PowerBoards/<board>".
    static std::string boardPath(unsigned board);

    // Every profile call received (refused ones included), in order.
    std::vector<LumendCall> profileCalls() const;
    // Waits until `count` profile calls have been received in total.
    bool waitForProfileCalls(std::size_t count,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // The profiles of every AddChargingProfiles received for `board`, in order.
    std::vector<LumendProfile> addedProfiles(unsigned board = 0) const;
    // The profiles that accepted calls left installed on `board`, in the
    // order of their addition (a replacement takes the old one's place).
    std::vector<LumendProfile> installedProfiles(unsigned board = 0) const;

    // Decodes one AddChargingProfiles element (throws std::invalid_argument
    // for another type).
    static LumendProfile decodeProfile(const Glib::VariantBase& element);

private:
    Glib::VariantContainerBase addChargingProfiles(const PeerCall& call);
    Glib::VariantContainerBase removeChargingProfiles(const PeerCall& call);
    Glib::VariantContainerBase removeChargingProfilesOverall(const PeerCall& call);
    Glib::VariantContainerBase getCompositeSchedule(const PeerCall& call) const;
    void removeOnBoard(const std::vector<LumendQuery>& queries, unsigned board);

    const unsigned powerBoards_;

    mutable std::mutex profilesMutex_;  // guards installed_
    std::map<unsigned, std::vector<LumendProfile>> installed_;  // board -> profiles
};

}  // namespace testtools
