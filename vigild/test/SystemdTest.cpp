// The service check and the network state against the systemd stand-in of
// testtools/systemd on the private bus.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "Deadline.hpp"
#include "Eventually.hpp"
#include "FakeSystemd.hpp"
#include "PrivateBus.hpp"
#include "TempDirectory.hpp"
#include "builtin/service.h"
#include "common.h"
#include "dbus-srv.h"
#include "logger.h"
#include "network.h"
#include "support/Capture.hpp"
#include "support/SilentSocket.hpp"
#include "support/Tasks.hpp"

using testtools::FakeSystemd;
using vigildtest::tableTask;

namespace {

// The call time-out of a systemd that is to stay silent: what the rows
// wait for it.
const std::uint64_t shortTimeout_us = 300000;
// The one of a systemd that answers: a guard against a hang, with the
// build's margin, so that a loaded machine does not make it a silent one.
const std::uint64_t answeredTimeout_us =
    static_cast<std::uint64_t>(std::chrono::microseconds(testtools::scaled(std::chrono::milliseconds(5000))).count());
const char* const noBus = "unix:path=/nonexistent/vigild-test-bus";

struct ServiceCheck : ::testing::Test {
    ServiceCheck()
    {
        service_reset();
        service_set_call_timeout(answeredTimeout_us);
        d_bus_srv_issue_reset();
        logger_init();
        systemd.addUnit("a.service", "active");
        systemd.addUnit("b.service", "active");
        systemd.ownName();
        task.parameter = "a b";
    }
    ~ServiceCheck() override { service_reset(); }

    // One run; the reading, or -1 when it is not valid.
    int reading()
    {
        vigildtest::run(task);
        return vigildtest::valid(task) ? task.value : -1;
    }

    vigildtest::SyslogCapture syslog;
    testtools::PrivateBus bus;
    FakeSystemd systemd{bus.address()};
    struct task task = tableTask(23);
};

}  // namespace

TEST_F(ServiceCheck, ReportsAUnitThatStopsAfterTenRuns)
{
    service_init(&task);
    EXPECT_EQ(reading(), 0);
    systemd.setActiveState("b.service", "failed");
    for (int run = 1; run <= 9; ++run)
        EXPECT_EQ(reading(), 1);
    EXPECT_EQ(task.state, 0);
    EXPECT_TRUE(syslog.messages().empty());
    EXPECT_EQ(reading(), 1);
    EXPECT_EQ(task.state, 2);
    ASSERT_EQ(syslog.messages().size(), 1u);
    EXPECT_EQ(syslog.messages()[0], std::make_pair(3, std::string("[failed] ID: CB23[0]: value: 1 Service: b is not running")));
    EXPECT_EQ(d_bus_srv_issue_listing(nullptr, 0), 1);

    systemd.setActiveState("a.service", "inactive");
    EXPECT_EQ(reading(), 1);
    task.do_log = 1;
    service_logger(&task);
    EXPECT_EQ(syslog.messages().back().second, "[failed] ID: CB23[0]: value: 1 Services: a, b are not running");
}

TEST_F(ServiceCheck, CountsActivatingAsRunningAndReloadingNot)
{
    service_init(&task);
    const struct {
        const char* state;
        int value;
    } cases[] = {{"active", 0}, {"activating", 0}, {"reloading", 1}, {"deactivating", 1}, {"inactive", 1},
                 {"failed", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        systemd.setActiveState("b.service", c.state);
        EXPECT_EQ(reading(), c.value);
    }
}

TEST_F(ServiceCheck, FindsUnitsWhoseNameStartsWithADigit)
{
    char* label = service_path_escape("1abc");
    EXPECT_STREQ(label, "_31abc");
    free(label);
    label = service_path_escape("kovanta-orrin");
    EXPECT_STREQ(label, "kovanta_2dorrin");
    free(label);

    systemd.addUnit("1abc.service", "failed");
    task.parameter = "a 1abc";
    service_init(&task);
    EXPECT_EQ(reading(), 1);
    systemd.setActiveState("1abc.service", "active");
    EXPECT_EQ(reading(), 0);
}

TEST_F(ServiceCheck, WarnsOnceAboutAUnitThatIsNotLoadedAndDoesNotWatchIt)
{
    systemd.setLoadState("x.service", "masked");
    systemd.setActiveState("x.service", "inactive");
    systemd.addUnit("gone.service", "inactive", FakeSystemd::Load::Unknown);
    task.parameter = "a x gone";
    EXPECT_EQ(service_init(&task), 0);
    for (int run = 0; run < 3; ++run)
        EXPECT_EQ(reading(), 0);
    ASSERT_EQ(syslog.messages().size(), 2u);
    EXPECT_EQ(syslog.messages()[0], std::make_pair(4, std::string("[warning] service \"x\" not loaded/installed")));
    EXPECT_EQ(syslog.messages()[1], std::make_pair(4, std::string("[warning] service \"gone\" not loaded/installed")));
}

TEST_F(ServiceCheck, GoesOnWhenSystemdNeverAnswersAndBuildsTheListLater)
{
    service_set_call_timeout(shortTimeout_us);
    systemd.setSilent(true);
    EXPECT_EQ(service_init(&task), -1);
    // One LoadState try: a time-out ends the tries, and no further unit is
    // asked. On a loaded machine vigild may give up before the fake has the
    // call: it is dropped all the same, a moment later.
    EXPECT_TRUE(testtools::eventually([&] { return systemd.droppedCalls() == std::vector<std::string>{"Get"}; }))
        << testing::PrintToString(systemd.droppedCalls());
    EXPECT_EQ(reading(), -1);
    EXPECT_EQ(task.error, ENOTCONN);

    systemd.setSilent(false);
    service_set_call_timeout(answeredTimeout_us);
    systemd.setActiveState("b.service", "failed");
    EXPECT_EQ(reading(), 1);
    EXPECT_TRUE(syslog.messages().empty()) << "both units are loaded";
}

TEST(ServiceCheckWithoutBus, ReadsNothingUntilTheBusIsThere)
{
    vigildtest::SyslogCapture syslog;
    logger_init();
    service_reset();
    service_set_call_timeout(shortTimeout_us);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", noBus, 1);
    struct task task = tableTask(23);
    task.parameter = "a";
    EXPECT_EQ(service_init(&task), -1);
    for (int run = 0; run < 3; ++run) {
        vigildtest::run(task);
        EXPECT_FALSE(vigildtest::valid(task)) << "not \"all services are up\"";
    }

    testtools::PrivateBus bus;
    FakeSystemd systemd(bus.address());
    systemd.addUnit("a.service", "failed");
    systemd.ownName();
    vigildtest::run(task);
    ASSERT_TRUE(vigildtest::valid(task));
    EXPECT_EQ(task.value, 1);
    service_reset();
}

namespace {

const char* const lanFile = "var/lib/evse/etc/systemd/network/eth0.network";
const char* const networkd = "systemd-networkd.service";

struct NetworkState : ::testing::Test {
    NetworkState()
    {
        root_prefix_set(rootPath.c_str());
        network_reset();
        network_set_call_timeout(shortTimeout_us);
        systemd.setStateChangeTimestamp(networkd, 1000);
        systemd.ownName();
    }
    ~NetworkState() override
    {
        network_reset();
        root_prefix_set(nullptr);
    }
    int lanAfterCheck(const char* content)
    {
        root.write(lanFile, content);
        network_check();
        return lan_enabled;
    }

    testtools::TempDirectory root{"vigild-network-bus"};
    const std::string rootPath = root.path();
    testtools::PrivateBus bus;
    FakeSystemd systemd{bus.address()};
};

}  // namespace

TEST_F(NetworkState, IsRecomputedOnlyWhenNetworkdsTimeStampChanges)
{
    EXPECT_EQ(lanAfterCheck("[Link]\nUnmanaged=yes\n"), 0);  // first check: the files
    EXPECT_EQ(lanAfterCheck("[Link]\nUnmanaged=no\n"), 1);   // a time stamp read for the first time
    EXPECT_EQ(lanAfterCheck("[Link]\nUnmanaged=yes\n"), 1);  // same time stamp: not read again
    systemd.setStateChangeTimestamp(networkd, 2000);
    EXPECT_EQ(lanAfterCheck("[Link]\nUnmanaged=yes\n"), 0);

    // A time stamp that cannot be read: the files on every check.
    systemd.setSilent(true);
    EXPECT_EQ(lanAfterCheck("[Link]\nUnmanaged=no\n"), 1);
    EXPECT_EQ(lanAfterCheck("[Link]\nUnmanaged=yes\n"), 0);
}

TEST(ChecksOnASilentBus, EndEveryCallToSystemdWithinItsTimeOut)
{
    // A bus socket that accepts and never answers: every call to systemd
    // (the connection's own set-up included) ends after the call time-out,
    // not after sd-bus's 90 s, with the outcome of a systemd that does not
    // answer.
    vigildtest::SilentSocket silent;
    vigildtest::SyslogCapture syslog;
    testtools::TempDirectory root{"vigild-silent-root"};
    root.write(lanFile, "[Link]\nUnmanaged=yes\n");
    root_prefix_set(root.path().c_str());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", silent.address().c_str(), 1);
    logger_init();
    network_reset();
    network_set_call_timeout(shortTimeout_us);
    network_check();  // the first check reads only the files
    service_reset();
    service_set_call_timeout(shortTimeout_us);
    struct task task = tableTask(23);
    task.parameter = "a b";

    const struct {
        const char* name;
        std::function<bool()> call;  // true: the outcome expected without an answer
    } cases[] = {
        {"network state: the files again", [] {
             lan_enabled = 1;
             network_check();
             return lan_enabled == 0;
         }},
        {"list of units: not built", [&] { return service_init(&task) == -1; }},
        {"reading: not valid", [&] {
             vigildtest::run(task);
             return !vigildtest::valid(task) && task.error == ENOTCONN;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = std::async(std::launch::async, c.call);
        ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_TRUE(outcome.get());
    }
    EXPECT_TRUE(syslog.messages().empty());
    network_reset();
    service_reset();
    root_prefix_set(nullptr);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}
