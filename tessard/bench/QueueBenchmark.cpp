// Overhead of the command queue per process, for a process that does no I/O:
// what every KEX exchange of tessard pays on top of the exchange itself
// (queueing, hand-over to the worker thread, outcome wrapper, retry and
// pacing wrappers, waking the caller). Pacing and back-off are set to 0 ms.
//
// Run: build/<dir>/tessard/bench/tessard_queue_benchmark
// (build with -DCMAKE_BUILD_TYPE=Release for meaningful figures).

#include "tessard/src/communication/CommandQueue.hpp"
#include "tessard/src/communication/CommunicationHandler.hpp"
#include "tessard/src/communication/CommunicationProcesses.hpp"
#include "tessard/src/datastore/DataStorageManager.hpp"

#include <benchmark/benchmark.h>

#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace {

// A command handler whose calls return at once.
struct NoIoHandler {
    NoIoHandler(const std::string&, std::chrono::duration<std::uint32_t, std::milli>) {}
    void enableCharger() {}
    void disableCharger() {}
    void setChargerEnabledAfterLostCommunication() {}
    void setChargerDisabledAfterLostCommunication() {}
    void setChargerEnabledAfterVehicleDisconnect() {}
    void enablePowerBoardCrcUsage() {}
    void disablePowerBoardCrcUsage() {}
    void enableCommunicationTimeout() {}
    void enableAcknowledgment() {}
    void unlockConnector() {}
    void setVoltageTolerances(const Kex::VoltageTolerances&) {}
    void triggerPowerBoardReset() {}
    void setCommunicationTimeout(const Units::Time&) {}
    void setStreamedStatusInterval(const Units::Time&) {}
    void setCurrentLimit(const Units::Current&) {}
    void setDefaultCurrentLimit(const Units::Current&) {}
    void setComBoardStatus(const std::set<Kovanta_ChargePlatform::ComBoardStatus>&) {}
    void setDimmingFactor(const Units::Percent&) {}
    void setSoftDipSwitches(const Kex::SoftDipSwitches&) {}
    void setRandomisedDelayRange(const Units::Time&) {}
    void setSkipRandomisedDelay() {}
    void notifySystemTimeUpdated() {}
    Kex::ChargeInfo getChargeInfo() { return {}; }
    Kex::Statistics getStatistics() { return {}; }
    Kex::VersionInfo getVersionInfo() { return {}; }
    Kex::ConfigStatusExtended getConfigStatusExtended() { return {}; }
    Kex::EvseStatusExtended getEvseStatusExtended() { return {}; }
    Kex::EvseStatusExtended getEvseStatusExtended(Kovanta_ChargePlatform::InstallationRegionCode) { return {}; }
    Kex::BasicInfo getBasicInfo() { return {}; }
    void setLocalCrcUsage(bool) {}
    void setLocalAckUsage(bool) {}
};

// The whole path of one command: CommunicationHandler::disableCharger.
void BM_CommandThroughHandler(benchmark::State& state)
{
    auto store = std::make_shared<PowerBoardManager::DataStorageManager>();
    PowerBoardManager::CommunicationHandler<NoIoHandler> handler(store, "none", {0, 0, 0, 1});
    for (auto _ : state)
        handler.disableCharger();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommandThroughHandler)->UseRealTime();

// The queue alone: push an empty process with its outcome wrapper and wait.
void BM_EmptyProcessThroughQueue(benchmark::State& state)
{
    PowerBoardManager::CommandQueue<std::function<void()>> queue;
    std::thread worker([&] { queue.run(); });
    for (auto _ : state) {
        std::promise<void> promise;
        auto outcome = promise.get_future();
        queue.push(PowerBoardManager::CommunicationProcesses::createUpdateProcess([] {}, std::move(promise)));
        outcome.get();
    }
    queue.stop();
    worker.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmptyProcessThroughQueue)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
