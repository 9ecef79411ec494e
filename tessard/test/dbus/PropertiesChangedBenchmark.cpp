// The D-Bus side's share of the path from the board to the bus: from the
// core's change report to the PropertiesChanged that a client connection
// receives, through a private bus. Prints the median and the 99th
// percentile of the samples as counters. Built with the project, never run
// by ctest: build/.../tessard_dbus_benchmark

#include "RunningService.hpp"

#include <MainLoopPump.hpp>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>

namespace {

void ChangeReportToPropertiesChanged(benchmark::State& state)
{
    testtools::PrivateBus bus;
    tessardtest::RunningService service(bus);
    service.board().setData({});

    auto context = Glib::MainContext::create();
    auto client = bus.connect();
    std::size_t received = 0;
    g_main_context_push_thread_default(context->gobj());
    const guint subscription = client->signal_subscribe(
        [&](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&, const Glib::ustring&,
            const Glib::ustring&, const Glib::ustring&, const Glib::VariantContainerBase&) { ++received; },
        *bus.nameOwner(tessardtest::busName), "org.freedesktop.DBus.Properties", "PropertiesChanged");
    g_main_context_pop_thread_default(context->gobj());
    testtools::roundTrip(client);

    std::vector<double> samples_us;
    const std::vector<std::string> keys = {"ChargerState", "PilotState", "ActualCurrent", "FaultCode"};
    for (auto _ : state) {
        const std::size_t wanted = received + 1;
        const auto start = std::chrono::steady_clock::now();
        service.board().notifyChangedKeys(keys);
        if (!testtools::pumpUntil([&] { return received >= wanted; }, std::chrono::seconds(5), context)) {
            state.SkipWithError("no PropertiesChanged within 5 s");
            break;
        }
        const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
        samples_us.push_back(elapsed.count());
        state.SetIterationTime(elapsed.count() / 1e6);
    }
    client->signal_unsubscribe(subscription);
    testtools::pumpPending(context);  // frees the subscription's slot
    if (samples_us.empty())
        return;
    std::sort(samples_us.begin(), samples_us.end());
    state.counters["median_us"] = samples_us[samples_us.size() / 2];
    state.counters["p99_us"] = samples_us[std::min(samples_us.size() - 1, samples_us.size() * 99 / 100)];
}
BENCHMARK(ChangeReportToPropertiesChanged)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
