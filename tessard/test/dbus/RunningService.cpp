/*
 * Runs a D-Bus service over fake boards on a background thread and records signals as a separate
 * client sees them. The result of run() passes from that thread to the test through outcome_,
 * under mutex_. Teardown has to go stop, join, destroy, because the thread uses services_ until
 * run() returns. The recorder's callback appends to signals_ while one of its methods pumps
 * context_, so signals show up only when the test asks for them.
 */
#include "RunningService.hpp"

#include <Deadline.hpp>
#include <MainLoopPump.hpp>
#include <chrono>
#include <stdexcept>

namespace tessardtest {

RunningService::RunningService(testtools::PrivateBus& bus, std::vector<unsigned> connectorsPerBoard, bool waitForName)
{
    std::vector<FakePowerBoard*> boards;
    for (std::size_t i = 0; i < connectorsPerBoard.size(); ++i) {
        // The fakes are constructed with 1, 2 and so on, while board() indexes from 0: board(0) is
        // the one made with 1.
        boards_.push_back(std::make_unique<FakePowerBoard>(static_cast<std::uint32_t>(i + 1)));
        // The raw pointer stays valid when boards_ grows, since only the owning unique_ptr moves.
        boards.push_back(boards_.back().get());
    }
    services_ = dbus::DBusServices::create(makeDependencies(boards, connectorsPerBoard, router_), connectorsPerBoard);
    client_ = bus.connect();
    if (waitForName) {
        start();
        if (!bus.waitForOwner(busName))
            throw std::runtime_error("tessard's D-Bus service did not get its name");
    }
}

RunningService::~RunningService()
{
    destroy();
}

void RunningService::start()
{
    runner_ = std::thread([this] {
        // Runs without the lock, so that waitForEnd() can look at outcome_ while the service is
        // still running.
        const auto outcome = services_->run();
        std::lock_guard<std::mutex> lock(mutex_);
        outcome_ = outcome;
    });
}

// Polls every 5 ms and looks at the outcome before the clock, so a run that has already ended is
// reported even with a zero timeout.
std::optional<dbus::DBusServices::Outcome> RunningService::waitForEnd(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + testtools::scaled(timeout);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (outcome_)
                return outcome_;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void RunningService::destroy()
{
    // Makes a second call harmless: a test may destroy the service early and the destructor still
    // comes here.
    if (!services_)
        return;
    dbus::DBusServices::stop();
    // Not joinable when start() was never called, as after construction with waitForName false.
    if (runner_.joinable())
        runner_.join();
    dbus::DBusServices::destroy(services_);
    services_ = nullptr;
}

testtools::CallResult RunningService::get(const std::string& path, const std::string& interface,
                                          const std::string& property)
{
    return testtools::getProperty(client_, busName, path, interface, property);
}

testtools::CallResult RunningService::call(const std::string& path, const std::string& interface,
                                           const std::string& method, const Glib::VariantContainerBase& parameters)
{
    return testtools::callMethod(client_, busName, path, interface, method, parameters);
}

SignalRecorder::SignalRecorder(testtools::PrivateBus& bus, const std::string& sender, const std::string& interface,
                               const std::string& member, const std::string& path)
    : context_(Glib::MainContext::create()), connection_(bus.connect())
{
    // The subscription delivers through the thread-default context at the
    // time of subscribing.
    g_main_context_push_thread_default(context_->gobj());
    subscription_ = connection_->signal_subscribe(
        [this](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&, const Glib::ustring& signalPath,
               const Glib::ustring& signalInterface, const Glib::ustring& signalMember,
               const Glib::VariantContainerBase& parameters) {
            signals_.push_back({signalPath, signalInterface, signalMember, parameters});
        },
        sender, interface, member, path);
    g_main_context_pop_thread_default(context_->gobj());
    // The match rule goes out on this connection first, so once the round trip returns the bus
    // knows it, and signals emitted after construction are not missed.
    testtools::roundTrip(connection_);
}

SignalRecorder::~SignalRecorder()
{
    connection_->signal_unsubscribe(subscription_);
    // GLib releases a subscription's callback data on the context it was made on, so that context
    // needs one more turn.
    testtools::pumpPending(context_);
}

std::vector<ReceivedSignal> SignalRecorder::waitFor(std::size_t count, std::chrono::milliseconds timeout)
{
    // The result of the wait is dropped: after a timeout fewer than `count` signals come back, so
    // callers check the size.
    testtools::pumpUntil([&] { return signals_.size() >= count; }, timeout, context_);
    return signals_;
}

bool SignalRecorder::waitUntil(const std::function<bool(const std::vector<ReceivedSignal>&)>& predicate,
                               std::chrono::milliseconds timeout)
{
    return testtools::pumpUntil([&] { return predicate(signals_); }, timeout, context_);
}

std::vector<ReceivedSignal> SignalRecorder::received()
{
    testtools::pumpPending(context_);
    return signals_;
}

std::vector<ReceivedSignal> SignalRecorder::settle()
{
    // The sender emitted before this call; a round trip of our own through
    // the bus daemon comes back after anything routed to us before it.
    testtools::roundTrip(connection_);
    // Gio shares one system bus connection per process; this trip on it lies between the two on
    // our own connection.
    testtools::roundTrip(Gio::DBus::Connection::get_sync(Gio::DBus::BUS_TYPE_SYSTEM));
    testtools::roundTrip(connection_);
    testtools::pumpPending(context_);
    return signals_;
}

}  // namespace tessardtest
