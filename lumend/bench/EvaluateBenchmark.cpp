// Cost of the profile manager's evaluation pass and of one
// AddChargingProfiles, with a tessard client that does nothing (the D-Bus
// calls are not measured; in steady state a pass makes none).
//
//   lumend_evaluate_benchmark [--benchmark_filter=...]
//
// Evaluate/42x42: 42 profiles of 42 periods each on one board (the
// shipped maxima); goal under 1 ms per pass.
// EvaluateProfiles/10, /100, /1000: that many profiles of 42 periods; goal
// under 10 ms for 1000, growing linearly.
// The profiles are the worst case for a pass: in every purpose only the
// profile of the lowest stack level applies; the others are valid and
// running, but their first period lies ahead, so the pass walks every
// period of every profile. Nothing changes between passes, so a pass
// neither calls tessard nor writes to the journal.
// AddChargingProfiles: one profile replaced on a board holding 41 others,
// profiles.json rewritten atomically (fsync included) in $TMPDIR.
// Build with -DCMAKE_BUILD_TYPE=Release for meaningful figures.

#include "lumend/src/configuration/Configuration.hpp"
#include "lumend/src/dbus/ChargingManagement1Codec.hpp"
#include "lumend/src/manager/ChargingProfileManager.hpp"

#include "framework/Logger.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using namespace charging;

constexpr EpochSeconds transactionStart = 1709596800;  // 2024-03-05 00:00:00 UTC
constexpr EpochSeconds now = transactionStart + 3600;
constexpr std::uint32_t periodsPerProfile = 42;

class NoOpTessard final : public PowerBoardManagerClient {
public:
    unsigned getNumberOfPowerBoards() override { return 1; }
    std::int32_t getActualVoltage() override { return 230; }
    std::optional<std::uint32_t> getNumberPhases(unsigned) override { return 3; }
    std::optional<std::int32_t> getDeratingMaxAmpere(unsigned) override { return 32000; }
    bool updateChargingLimitations(unsigned, ChargingRateUnit, std::int32_t, std::uint32_t) override { return true; }
    bool removeChargingLimitations(unsigned) override { return true; }
    std::uint64_t ownerGeneration() const override { return 0; }
};

class FixedClock final : public Clock {
public:
    EpochSeconds now() const override { return now_; }
    EpochSeconds now_ = transactionStart;
};

int silentJournal(int, const char*, const char*, const char*, const char*, va_list) { return 0; }

// A directory of its own below $TMPDIR, removed at the end.
class ScratchDirectory {
public:
    ScratchDirectory()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "lumend-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~ScratchDirectory() { std::filesystem::remove_all(path); }
    std::string path;
};

// Profile `index` of `count` on a board: purposes TxDefault, TxProfile and
// external constraints in turn, stack levels count..1. Only the last one
// of each purpose has a period from the start; the periods of the others
// begin after the benchmark's now.
ChargingProfile profile(std::uint32_t index, std::uint32_t count)
{
    static const ChargingProfilePurpose purposes[] = {ChargingProfilePurpose::TxDefaultProfile,
                                                      ChargingProfilePurpose::TxProfile,
                                                      ChargingProfilePurpose::ChargingStationExternalConstraints};
    ChargingProfile p;
    p.chargingProfileId = index + 1;
    p.stackLevel = count - index;
    p.chargingProfilePurpose = purposes[index % 3];
    p.chargingSchedule.chargingRateUnit = ChargingRateUnit::Current;
    const bool applies = index + 3 >= count;
    const std::uint32_t first = applies ? 0 : 7200;
    for (std::uint32_t k = 0; k < periodsPerProfile; ++k)
        p.chargingSchedule.chargingSchedulePeriod.emplace_back(first + 60 * k, 6000 + 100 * static_cast<std::int32_t>(k));
    return p;
}

struct Station {
    explicit Station(std::uint32_t profiles)
    {
        // Start-up logs a line per profile; the measured passes log nothing.
        const auto journal = framework::processLogger().setJournalSink(&silentJournal);
        std::ofstream(dir.path + "/entries.json")
            << R"({"MaxChargingProfilesInstalled": 100000, "ChargeProfileMaxStackLevel": 0})";
        ProfileSlots slots(2);
        for (std::uint32_t i = 0; i < profiles; ++i)
            slots[1].push_back(profile(i, profiles));
        std::ofstream(dir.path + "/profiles.json") << ProfilesFile::text(slots);

        peers.tessardClient = std::make_shared<NoOpTessard>();
        auto configuration = std::make_shared<Configuration>(LUMEND_ENTRY_DEFINITION_FILE, dir.path + "/entries.json");
        manager = std::make_shared<ChargingProfileManager>(configuration, peers, dir.path + "/profiles.json", 1, 230,
                                                           clock);
        manager->setEvaluationRequest([] {});
        manager->init();
        manager->transactionStarted(1);
        clock->now_ = now;
        manager->evaluate();  // the first pass sends; the measured ones do not
        framework::processLogger().setJournalSink(journal);
    }

    ScratchDirectory dir;
    PeerClients peers;
    std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>();
    std::shared_ptr<ChargingProfileManager> manager;
};

void Evaluate42x42(benchmark::State& state)
{
    Station station(42);
    for (auto _ : state)
        station.manager->evaluate();
}
BENCHMARK(Evaluate42x42)->Unit(benchmark::kMicrosecond);

void EvaluateProfiles(benchmark::State& state)
{
    Station station(static_cast<std::uint32_t>(state.range(0)));
    for (auto _ : state)
        station.manager->evaluate();
    state.SetComplexityN(state.range(0));
}
BENCHMARK(EvaluateProfiles)->Arg(10)->Arg(100)->Arg(1000)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);

void AddChargingProfiles(benchmark::State& state)
{
    Station station(41);
    const std::string text = "[(100, 100, 2, 0, (1, [(0, 16000, {}), (900, 10000, {})], {}), {})]";
    const Glib::VariantContainerBase profiles = Glib::VariantBase::cast_dynamic<Glib::VariantContainerBase>(
        Glib::VariantBase(g_variant_parse(G_VARIANT_TYPE("a(uuuu(ua(uia{sv})a{sv})a{sv})"), text.c_str(), nullptr,
                                          nullptr, nullptr),
                          false));
    for (auto _ : state)
        dbus::addChargingProfiles(*station.manager, profiles, 1);
}
BENCHMARK(AddChargingProfiles)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
