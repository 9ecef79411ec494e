#pragma once

// In-process stand-ins of the profile manager's peers and a fixture that
// builds a manager over them: a fake tessard client that records every
// limitation call as a line of text, fake wallbox state readers, a fixed
// wall clock, and profiles and queries written as D-Bus values, decoded as
// the D-Bus adaptor decodes them.

#include "ProfileFixtures.hpp"
#include "lumend/src/configuration/Configuration.hpp"
#include "lumend/src/dbus/ChargingManagement1Codec.hpp"
#include "lumend/src/manager/ChargingProfileManager.hpp"

#include <TempDirectory.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumendtest {

using Lines = std::vector<std::string>;

// The wall clock of a test; settable from the test's thread.
class FixedClock final : public charging::Clock {
public:
    explicit FixedClock(EpochSeconds now) : now_(now) {}
    EpochSeconds now() const override { return now_; }
    void set(EpochSeconds now) { now_ = now; }
    void advance(charging::Seconds seconds) { now_ += seconds; }

private:
    std::atomic<EpochSeconds> now_;
};

// tessard as the manager sees it. Every limitation call is recorded as
// "PB<board> <limit> <unit> <phases>" or "PB<board> remove", failed ones
// included; boards in `failing` refuse (the call returns false).
class FakePowerBoardManager final : public charging::PowerBoardManagerClient {
public:
    unsigned getNumberOfPowerBoards() override { return boards; }
    std::int32_t getActualVoltage() override { return voltage_V; }
    std::optional<std::uint32_t> getNumberPhases(unsigned board) override
    {
        record("read phases PB" + std::to_string(board));
        return numberPhases;
    }
    std::optional<std::int32_t> getDeratingMaxAmpere(unsigned board) override
    {
        record("read derating PB" + std::to_string(board));
        return deratingMaxAmpere_mA;
    }
    bool updateChargingLimitations(unsigned board, charging::ChargingRateUnit unit, std::int32_t limit,
                                   std::uint32_t phases) override
    {
        if (duringCall)
            duringCall();
        record("PB" + std::to_string(board) + " " + std::to_string(limit) + " " + charging::toString(unit) + " " +
               std::to_string(phases));
        return !fails(board);
    }
    bool removeChargingLimitations(unsigned board) override
    {
        if (duringCall)
            duringCall();
        record("PB" + std::to_string(board) + " remove");
        return !fails(board);
    }
    std::uint64_t ownerGeneration() const override { return generation; }
    bool knownAbsent() const override { return absent; }

    // The limitation calls since the last take (reads are left out).
    Lines takeCalls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Lines calls;
        for (auto& line : lines_)
            if (line.rfind("read ", 0) != 0)
                calls.push_back(line);
        lines_.clear();
        return calls;
    }
    // Every call since the last take, reads included.
    Lines takeAll()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(lines_, {});
    }
    void setFailing(std::set<unsigned> failing)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        failing_ = std::move(failing);
    }

    // Runs inside every limitation call, on the caller's thread (a slow
    // tessard blocks here). Set it before the calls start.
    std::function<void()> duringCall;

    unsigned boards = 2;
    std::int32_t voltage_V = 230;
    std::optional<std::uint32_t> numberPhases = 3;          // none: the read fails
    std::optional<std::int32_t> deratingMaxAmpere_mA = 16000;  // none: the read fails
    std::atomic<std::uint64_t> generation{0};
    std::atomic<bool> absent{false};  // tessard's name has no owner

private:
    void record(std::string line)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
    }
    bool fails(unsigned board)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return failing_.count(board) != 0;
    }

    std::mutex mutex_;  // guards lines_ and failing_
    Lines lines_;
    std::set<unsigned> failing_;
};

// A wallbox state client with fixed answers; none is a read that fails, as
// with a silent morvend.
class FakeSessionState final : public charging::SessionStateReader {
public:
    FakeSessionState(std::optional<std::uint32_t> session, std::optional<std::uint32_t> transaction)
        : session_(session), transaction_(transaction)
    {
    }
    std::optional<std::uint32_t> getChargingSessionStatus() override { return session_; }
    std::optional<std::uint32_t> getTransactionStatus() override { return transaction_; }

private:
    std::optional<std::uint32_t> session_;
    std::optional<std::uint32_t> transaction_;
};

// --- profiles as D-Bus values ------------------------------------------------

inline constexpr std::uint32_t ExternalConstraints = 0;
inline constexpr std::uint32_t MaxProfile = 1;
inline constexpr std::uint32_t TxDefault = 2;
inline constexpr std::uint32_t TxProfile = 3;
inline constexpr std::uint32_t Power = 0;
inline constexpr std::uint32_t Current = 1;

struct PeriodText {
    std::uint32_t start = 0;
    std::int32_t limit = 0;
    std::string options = "{}";  // e.g. "{'numberPhases': <uint32 1>}"
};

// One element of AddChargingProfiles in GVariant text: an Absolute profile
// unless `kind` says otherwise. `scheduleOptions` and `options` are a{sv}
// texts.
inline std::string profileText(std::uint32_t id, std::uint32_t stackLevel, std::uint32_t purpose, std::uint32_t unit,
                               const std::vector<PeriodText>& periods, const std::string& scheduleOptions = "{}",
                               const std::string& options = "{}", std::uint32_t kind = 0)
{
    std::string text = "(" + std::to_string(id) + ", " + std::to_string(stackLevel) + ", " + std::to_string(purpose) +
                       ", " + std::to_string(kind) + ", (" + std::to_string(unit) + ", [";
    for (std::size_t i = 0; i < periods.size(); ++i)
        text += (i ? ", (" : "(") + std::to_string(periods[i].start) + ", " + std::to_string(periods[i].limit) + ", " +
                periods[i].options + ")";
    return text + "], " + scheduleOptions + "), " + options + ")";
}

// The a(uuuu(ua(uia{sv})a{sv})a{sv}) argument of AddChargingProfiles.
inline Glib::VariantBase profileArray(const std::vector<std::string>& elements)
{
    std::string text = "[";
    for (std::size_t i = 0; i < elements.size(); ++i)
        text += (i ? ", " : "") + elements[i];
    text += "]";
    return variantOf("a(uuuu(ua(uia{sv})a{sv})a{sv})", text);
}

// The profiles of `elements` as the D-Bus adaptor hands them to the manager.
inline std::vector<ChargingProfile> profiles(const std::vector<std::string>& elements)
{
    std::vector<ChargingProfile> decoded;
    for (const auto& element : elements)
        decoded.emplace_back(variantOf(profileType, element));
    return decoded;
}

// The aa{sv} argument of RemoveChargingProfiles, e.g. "[{'stackLevel': <uint32 0>}]".
inline Glib::VariantBase queryArray(const std::string& text) { return variantOf("aa{sv}", text); }

// The queries of `text` as the D-Bus adaptor hands them to the manager.
inline std::vector<charging::ProfileQuery> queries(const std::string& text)
{
    auto array = Glib::VariantBase::cast_dynamic<Glib::VariantContainerBase>(queryArray(text));
    std::vector<charging::ProfileQuery> decoded;
    for (gsize i = 0; i < array.get_n_children(); ++i)
        decoded.push_back(dbus::decodeQuery(array.get_child(i)));
    return decoded;
}

// The GVariant text of the D-Bus answer of GetCompositeSchedule.
inline std::string printed(const charging::CompositeSchedule& schedule)
{
    return dbus::compositeScheduleVariant(schedule).print().raw();
}

// --- the fixture -----------------------------------------------------------------

// A manager over fakes, with profiles.json and entries.json in a temporary
// directory and the shipped entry definitions.
class ManagerFixture {
public:
    // (Re)creates the manager for `boards` power boards; `entries` is the
    // content of entries.json (none when empty).
    std::shared_ptr<charging::ChargingProfileManager> makeManager(unsigned boards = 2,
                                                                   const std::string& entries = "")
    {
        if (!entries.empty())
            dir.write("entries.json", entries);
        tessard->boards = boards;
        peers.tessardClient = tessard;
        configuration = std::make_shared<charging::Configuration>(LUMEND_ENTRY_DEFINITION_FILE,
                                                                  dir.path("entries.json"));
        manager = std::make_shared<charging::ChargingProfileManager>(configuration, peers, profilesPath(), boards,
                                                                     tessard->voltage_V, clock);
        return manager;
    }

    std::string profilesPath() const { return dir.path("profiles.json"); }

    // The profile ids of index `index`, in list order.
    std::vector<std::uint32_t> ids(unsigned index) const
    {
        std::vector<std::uint32_t> result;
        const charging::ProfileSlots slots = manager->profiles();
        for (const auto& profile : slots.at(index))
            result.push_back(profile.chargingProfileId);
        return result;
    }

    testtools::TempDirectory dir{"lumend-manager"};
    std::shared_ptr<FakePowerBoardManager> tessard = std::make_shared<FakePowerBoardManager>();
    std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>(T0);
    charging::PeerClients peers;
    std::shared_ptr<charging::Configuration> configuration;
    std::shared_ptr<charging::ChargingProfileManager> manager;
};

}  // namespace lumendtest
