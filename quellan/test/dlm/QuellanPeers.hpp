#pragma once

// The fixture of quellan's tests with peers: a private bus with fake
// tessard, morvend and lumend; the GLib default main context running on a
// thread of its own (as quellan's D-Bus thread runs it); a state object in a
// temporary directory with a proxy container that reads the peers there;
// and a journal capture. A test fails when quellan
// tried to reach a smart meter outside 127.0.0.0/8 (its connection log line
// names the address).

#include "DBusCall.hpp"
#include "FakeService.hpp"
#include "HeldService.hpp"
#include "Eventually.hpp"
#include "JournalCapture.hpp"
#include "PrivateBus.hpp"
#include "TempDirectory.hpp"
#include "dbus/ChargingProfile.hpp"
#include "dbus/Peers.hpp"
#include "dbus/ProxyContainer.hpp"
#include "framework/LoopHandOff.hpp"
#include "framework/dbus/NameOwnerFollower.hpp"
#include "nmstate/QuellanState.hpp"
#include "util/LifeMonitor.hpp"

#include <peers/FakeLumend.hpp>
#include <peers/FakeMorvend.hpp>
#include <peers/FakeTessard.hpp>

#include <glibmm/main.h>
#include <syslog.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quellantest {

using namespace std::chrono_literals;

using testtools::eventually;

// The smart meter's life monitor of the tests: one second of
// CommunicationTimeout lasts 100 ms, tries again every 100 ms, with the
// build's margin on the second and on the call time-out
// (testtools::scaled). The time-out counts from a life sign and runs on while
// the removal of a safe current goes to lumend, which takes longer in a
// sanitizer build: without the margin it passed meanwhile, and the safe
// current came back at every good reading.
inline const util::LifeMonitor::Timing fastMonitor{testtools::scaled(std::chrono::milliseconds(100)),
                                                   std::chrono::milliseconds(100),
                                                   testtools::scaled(std::chrono::milliseconds(1000))};

// The meter addresses in the "Creating TcpSmartMeter connection on (IP:port
// via interface)" lines of `lines` that lie outside 127.0.0.0/8.
inline std::vector<std::string> meterAddressesOutsideLoopback(const std::vector<std::string>& lines)
{
    static const std::string marker = "Creating TcpSmartMeter connection on (";
    std::vector<std::string> outside;
    for (const auto& line : lines) {
        const auto at = line.find(marker);
        if (at == std::string::npos)
            continue;
        const std::string address = line.substr(at + marker.size());
        if (address.compare(0, 4, "127.") != 0)
            outside.push_back(address.substr(0, address.find(')')));
    }
    return outside;
}

// Adds quellan's safe current (6 A) at the lumend on `bus`, as a run of
// quellan before this one leaves it there.
inline testtools::CallResult addTheSafeCurrentAtLumend(const testtools::PrivateBus& bus)
{
    return testtools::callMethod(bus.connect(), "com.kovanta.lumend", "/com/kovanta/ChargingManagement1/PowerBoards",
                                 "com.kovanta.ChargingManagement1", "AddChargingProfiles",
                                 dbus::addChargingProfilesParameters({dbus::safeCurrentProfile(6000)}));
}

// The GLib default main context, run on a thread of its own.
class DefaultContextThread {
public:
    DefaultContextThread() : loop_(Glib::MainLoop::create()), thread_([this] { loop_->run(); }) {}
    ~DefaultContextThread()
    {
        // Through the loop itself (GLib's own idle source: no slot shared
        // between threads), so a quit before run started is not lost.
        g_idle_add(
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_->gobj());
        thread_.join();
    }
    DefaultContextThread(const DefaultContextThread&) = delete;
    DefaultContextThread& operator=(const DefaultContextThread&) = delete;

private:
    Glib::RefPtr<Glib::MainLoop> loop_;
    std::thread thread_;
};

// Runs `work` on the thread of the default main context
// (DefaultContextThread, which must run meanwhile) and waits for it.
inline void onLoop(const std::function<void()>& work)
{
    std::promise<void> done;
    framework::invokeOnContext(nullptr, [&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

// What quellan's D-Bus thread runs, made and destroyed on the thread of the
// default main context: `make` gives it (the follower of lumend's name, the
// proxy container's readers of the peers).
template <typename T>
class OnLoop {
public:
    explicit OnLoop(const std::function<std::unique_ptr<T>()>& make)
    {
        onLoop([&] { made_ = make(); });
    }
    ~OnLoop()
    {
        onLoop([&] { made_.reset(); });
    }
    OnLoop(const OnLoop&) = delete;
    OnLoop& operator=(const OnLoop&) = delete;

private:
    std::unique_ptr<T> made_;
};

// In place of a fake peer that left the bus: a peer that owns its name and
// answers nothing (its main loop hangs) until release(). It serves one
// property of one object, `value` of the type the daemon declares.
class HungPeer {
public:
    HungPeer(const testtools::PrivateBus& bus, const std::string& name, const std::string& path,
             const std::string& interface, const std::string& property, const Glib::VariantBase& value)
        : service_(serving(bus, name, path, interface, property, value)), held_(*service_)
    {
        held_.ownName();
    }
    void release() { held_.release(); }
    std::string uniqueName() const { return service_->uniqueName(); }

private:
    static std::unique_ptr<testtools::FakeService> serving(const testtools::PrivateBus& bus, const std::string& name,
                                                           const std::string& path, const std::string& interface,
                                                           const std::string& property,
                                                           const Glib::VariantBase& value)
    {
        auto service = std::make_unique<testtools::FakeService>(bus.address(), name);
        service->serve(path, "<node><interface name='" + interface + "'><property name='" + property + "' type='" +
                                 value.get_type_string() + "' access='read'/></interface></node>");
        service->setProperty(path, interface, property, value, false);
        return service;
    }

    std::unique_ptr<testtools::FakeService> service_;
    testtools::HeldService held_;
};

// The follower of lumend's name.
class FollowedLumend : public OnLoop<framework::dbus::NameOwnerFollower> {
public:
    explicit FollowedLumend(nmstate::ProfilesAtLumend& profiles)
        : OnLoop([&profiles] { return profiles.followLumend(); })
    {
    }
};

// The proxy container's readers of the peers, with a short read time-out
// and back-off, and what the peers do not announce read again every 100 ms.
class FollowedPeers : public OnLoop<dbus::ProxyContainer::Following> {
public:
    explicit FollowedPeers(dbus::ProxyContainer& proxies, dbus::ProxyContainer::ChangeHandler onChange = {},
                           std::chrono::milliseconds refresh = quickRefresh)
        : OnLoop([&proxies, onChange, refresh] { return proxies.follow(onChange, quickReads(), refresh); })
    {
    }
    static constexpr std::chrono::milliseconds quickRefresh{100};
    static framework::dbus::PeerReaderSettings quickReads()
    {
        framework::dbus::PeerReaderSettings reads;
        reads.timeout = std::chrono::milliseconds(500);
        reads.retry = {std::chrono::milliseconds(20), std::chrono::milliseconds(200)};
        return reads;
    }
};

// The state object with its signals on the bus and a choice of the clock
// that stamps issues.
class QuellanPeers : public ::testing::Test {
protected:
    QuellanPeers()
        : tessard(bus.address()), morvend(bus.address()), lumend(bus.address()), dir("quellan-dlm")
    {
        state = std::make_unique<nmstate::QuellanState>(proxies, dir.path());
        peersRead = std::make_unique<FollowedPeers>(proxies);
        EXPECT_TRUE(readsEventually(dbus::peers::morvend, dbus::peers::morvendConnector,
                                    dbus::peers::morvendChargingInterface, "Status") &&
                    readsEventually(dbus::peers::morvend, dbus::peers::morvendRoot, dbus::peers::morvendBoxInterface,
                                    "SystemReady") &&
                    readsEventually(dbus::peers::morvend, dbus::peers::morvendRoot,
                                    dbus::peers::morvendIssuesExtensionInterface, dbus::ProxyContainer::issueListing) &&
                    readsEventually(dbus::peers::tessard, dbus::peers::tessardPowerBoards,
                                    dbus::peers::tessardPowerBoardInterface, "CombinedStaticCurrentLimit"))
            << "the peers are read before a test begins";
    }

    // Whether the proxy container holds `property` of the peer object (with
    // the value `expected`, when given) within the deadline.
    bool readsEventually(const std::string& service, const std::string& path, const std::string& interface,
                         const std::string& property, const std::optional<Glib::VariantBase>& expected = {},
                         std::chrono::milliseconds timeout = 5s) const
    {
        return eventually(
            [&] {
                const auto value = proxies.value(service, path, interface, property);
                return value && (!expected || value->equal(*expected));
            },
            timeout);
    }
    // Whether the proxy container holds `property` of the peer object now.
    bool holds(const std::string& service, const std::string& path, const std::string& interface,
               const std::string& property) const
    {
        return proxies.value(service, path, interface, property).has_value();
    }
    // Whether the container has read morvend's Status and TransactionStatus
    // as `status` and `transaction` within the deadline.
    bool readsCharging(guint32 status, guint32 transaction) const
    {
        const auto u32 = [](guint32 value) { return Glib::Variant<guint32>::create(value); };
        return readsEventually(dbus::peers::morvend, dbus::peers::morvendConnector,
                               dbus::peers::morvendChargingInterface, "Status", u32(status)) &&
               readsEventually(dbus::peers::morvend, dbus::peers::morvendConnector,
                               dbus::peers::morvendChargingInterface, "TransactionStatus", u32(transaction));
    }

    void TearDown() override
    {
        const auto outside = meterAddressesOutsideLoopback(journal.messages());
        EXPECT_TRUE(outside.empty()) << "quellan tried to reach a meter at " << outside.front();
    }

    // Whether a record of `priority` containing `part` was logged.
    bool logged(int priority, const std::string& part) const
    {
        for (const auto& message : journal.messages(priority))
            if (message.find(part) != std::string::npos)
                return true;
        return false;
    }

    // CombinedStaticCurrentLimit changed as tessard changes it (DIP switch,
    // operator limit): without PropertiesChanged. The container reads it at
    // its next refresh.
    void changeStaticLimitUnannounced(int32_t limit_mA)
    {
        tessard.setProperty(testtools::FakeTessard::boardPath(0), testtools::FakeTessard::powerBoardInterface,
                            "CombinedStaticCurrentLimit", Glib::Variant<gint32>::create(limit_mA), false);
    }

    // ExternalMeterIP 127.0.0.1, the port, connection AUTO (no interface).
    void pointMeterAt(uint16_t port)
    {
        state->setExternalMeterIP("127.0.0.1");
        state->setExternalMeterPort(port);
        state->setConnectionType(nmstate::ConnectionType::Auto);
    }

    // The AddChargingProfiles received at the container, in order.
    std::vector<testtools::LumendProfile> added() const { return lumend.addedProfiles(0); }
    // The RemoveChargingProfiles received (refused ones included), in order.
    std::vector<testtools::LumendCall> removals() const
    {
        std::vector<testtools::LumendCall> result;
        for (auto& call : lumend.profileCalls())
            if (call.method == "RemoveChargingProfiles")
                result.push_back(call);
        return result;
    }

    testtools::JournalCapture journal;
    testtools::PrivateBus bus;
    testtools::FakeTessard tessard;
    testtools::FakeMorvend morvend;
    testtools::FakeLumend lumend;
    testtools::TempDirectory dir;
    dbus::ProxyContainer proxies;
    std::unique_ptr<nmstate::QuellanState> state;
    DefaultContextThread mainContext;  // stopped once the readers are gone
    std::unique_ptr<FollowedPeers> peersRead;  // last: ended first, on the running loop
};

}  // namespace quellantest
