// Connector machines under concurrent use, as in the daemon: events posted
// from several threads (signal handlers, the authorisation timer), timers
// firing on a running timer thread, property reads and configuration
// changes at the same time. Meant for a ThreadSanitizer build
// (run-tsan-stress); MORVEND_STRESS_ROUNDS scales it (default 1000 events
// per poster).
#include "Deadline.hpp"
#include "MachineFixture.hpp"
#include "fsm/FsmMap.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <set>
#include <thread>

using framework::ConnectorId;
using framework::TimerTask;
using morvend::fsm::FsmMap;

namespace {

int rounds()
{
    const char* text = std::getenv("MORVEND_STRESS_ROUNDS");
    return text ? std::max(1, std::atoi(text)) : 1000;
}

Ev randomEvent(std::mt19937& random, std::uint32_t board, std::uint32_t connector)
{
    std::uniform_int_distribution<int> pick(0, 9);
    Ev e;
    e.at(board, connector);
    if (pick(random) < 3) e.as(pick(random) < 8 ? 1 : 0);
    if (pick(random) < 5) e.ps(pick(random) % 3);
    if (pick(random) < 5) e.cs(pick(random) % 3);
    if (pick(random) < 2) e.cl(pick(random) < 5 ? 0 : 16000);
    if (pick(random) < 2) e.fc(pick(random) < 3);
    if (pick(random) < 2) e.cas(pick(random) < 5 ? 1 : 0);
    if (pick(random) < 1) e.lbe(pick(random) < 5);
    return e;
}

}  // namespace

TEST(FsmStress, StaysConsistentUnderEventsTimersReadsAndConfigurationChanges)
{
    MachineEnvironment env{{{1, {1, 2}}, {2, {1, 2}}}};
    // A timer thread that does not wait between passes: a second of timer
    // time passes in about a hundred passes.
    auto timers = std::make_unique<framework::TimerTask>([] { std::this_thread::yield(); });
    env.context.timerTask = timers.get();
    auto machines = std::make_unique<FsmMap>(env.context);
    const framework::ConnectorId connectors[] = {{1, 1}, {1, 2}, {2, 1}, {2, 2}};
    timers->start();

    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    std::atomic<int> badReads{0};
    std::vector<std::thread> threads;
    for (int poster = 0; poster < 4; ++poster) {
        threads.emplace_back([&, poster] {
            std::mt19937 random(static_cast<unsigned>(poster + 1));
            for (int i = 0; i < rounds(); ++i) {
                const framework::ConnectorId& c = connectors[random() % 4];
                machines->get(c).postEvent(randomEvent(random, c.powerBoard, c.connector));
            }
        });
    }
    for (int reader = 0; reader < 2; ++reader) {
        threads.emplace_back([&] {
            std::mt19937 random(99);
            while (!done) {
                auto machine = machines->get(connectors[random() % 4]);
                const std::uint32_t status = machine.getStatus();
                if (status > 9 || status == 7 || machine.getChargingSessionStatus() > 1 ||
                    machine.getTransactionStatus() > 1)
                    ++badReads;
                machine.getTransactionStartTime();
                machine.getTransactionStopTime();
                machine.getConnectorId();
                ++reads;
            }
        });
    }
    threads.emplace_back([&] {
        std::mt19937 random(7);
        while (!done) {
            env.configuration.setConfiguration(
                {{"MinimumStatusDuration", Glib::Variant<guint32>::create(static_cast<guint32>(1 + random() % 2))},
                 {"TxStartPoint", Glib::Variant<std::vector<guint32>>::create({static_cast<guint32>(1 + random() % 5)})}});
            env.clock.advance(1);
            std::this_thread::yield();
        }
    });

    for (int i = 0; i < 4; ++i)
        threads[static_cast<size_t>(i)].join();
    // While events come, a state rarely holds long enough to be published;
    // once they stop, every machine's current state is published after its
    // duration (at most 2 s of timer time), however loaded the machine is.
    auto published = [&] {
        for (const auto& e : env.emitter.all()) {
            if (e.changed.count("Status"))
                return true;
        }
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + testtools::scaled(std::chrono::seconds(20));
    while (!published() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    done = true;
    for (size_t i = 4; i < threads.size(); ++i)
        threads[i].join();
    // The timers point at the machines: end the timer thread first.
    timers.reset();

    EXPECT_EQ(badReads.load(), 0);
    EXPECT_GT(reads.load(), 0);
    std::set<std::string> paths;
    for (const auto& c : connectors)
        paths.insert(c.toObjectPath("/com/kovanta/Morvend1"));
    size_t statuses = 0;
    for (const auto& e : env.emitter.all()) {
        EXPECT_EQ(paths.count(e.path), 1u) << e.path;
        if (e.changed.count("Status")) {
            ++statuses;
            EXPECT_EQ(e.changed.size(), 1u);
        }
    }
    EXPECT_GT(statuses, 0u);  // the status timers fired
}
