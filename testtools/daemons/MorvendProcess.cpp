/*
 * Launches morvend with test settings, reads its state over the bus and records signals that reach
 * a test connection. start() adds a property read to the base class's wait, so a test can rely on
 * the daemon's subscriptions once it returns. The property helpers turn a failed read into zero or
 * false, while issueIds() returns the error text. SignalRecorder's list grows only while the main
 * context is dispatched, which its wait and read methods do themselves.
 */
#include "MorvendProcess.hpp"

#include "Eventually.hpp"
#include "MainLoopPump.hpp"

std::string MorvendProcess::connectorPath(std::uint32_t board, std::uint32_t connector)
{
    // Board 1 and connector 2 give "/com/kovanta/Morvend1/PowerBoards/1/Connectors/2".
    return std::string(root) + "/PowerBoards/" + std::to_string(board) + "/Connectors/" + std::to_string(connector);
}

MorvendProcess::MorvendProcess(const testtools::PrivateBus& bus)
    : DaemonProcess(bus, {})
{
    options().busName = busName;
    options().argv = {MORVEND_BINARY, "-p"};
    options().environment = {{"STATE_DIRECTORY", state.path()},
                             {"MORVEND_ISSUE_CATALOG", MORVEND_TEST_CATALOG},
                             {"MORVEND_TIME_SCALE", "100"}};
    // Logged on the main loop as the name-acquired steps begin; the peers
    // were subscribed before the name was asked for.
    options().ready = loggedLine("DBus name com.kovanta.morvend acquired");
}

void MorvendProcess::start(const std::map<std::string, std::string>& environment)
{
    DaemonProcess::start(environment);
    // A read that morvend's main loop answers (GDBus answers a Ping on its
    // own), so only after the name-acquired steps; and sent after the match
    // rules of its subscriptions: those are in effect at the bus now.
    property(root, "com.kovanta.State2.Box", "SystemReady");
}

std::uint32_t MorvendProcess::getU(const std::string& path, const std::string& interface, const std::string& property)
{
    const Glib::VariantBase value = DaemonProcess::property(path, interface, property);
    // An empty variant stands for a failed read and becomes 0, so a caller expecting 0 cannot tell
    // the two apart. A value of another type than u makes cast_dynamic throw std::bad_cast.
    return value ? Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(value).get() : 0;
}

bool MorvendProcess::systemReady()
{
    const Glib::VariantBase value = property(root, "com.kovanta.State2.Box", "SystemReady");
    return value && Glib::VariantBase::cast_dynamic<Glib::Variant<bool>>(value).get();
}

std::uint32_t MorvendProcess::status(std::uint32_t board, std::uint32_t connector)
{
    return getU(connectorPath(board, connector), "com.kovanta.State2.Charging", "Status");
}

std::vector<std::string> MorvendProcess::issueIds(const std::string& path)
{
    auto result = call(path, "com.kovanta.State2.Issues.Extension", "GetSimplifiedListing");
    // The error comes back as the only element, so a comparison with the expected ids fails and
    // shows the reason; an empty list means that the call succeeded and listed nothing.
    if (!result.ok)
        return {"error: " + result.errorMessage};
    Glib::Variant<std::vector<Glib::ustring>> ids;
    result.reply.get_child(ids, 0);
    std::vector<std::string> values;
    for (const auto& id : ids.get())
        values.push_back(id.raw());
    return values;
}

bool MorvendProcess::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    return testtools::eventually(condition, timeout, std::chrono::milliseconds(10));
}

SignalRecorder::SignalRecorder(const Glib::RefPtr<Gio::DBus::Connection>& connection, const std::string& interface,
                               const std::string& member)
    : connection_(connection)
{
    // The callback holds a pointer to this recorder, which must therefore stay at its address
    // until the destructor unsubscribes.
    id_ = connection_->signal_subscribe(
        [this](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring& sender, const Glib::ustring& path,
               const Glib::ustring&, const Glib::ustring&, const Glib::VariantContainerBase& parameters) {
            received_.push_back({path.raw(), parameters, sender.raw()});
        },
        "", interface, member);
    // Subscribing sends the match rule without waiting for the bus; after a round trip on the same
    // connection the rule is in effect, so signals sent from here on are not missed.
    testtools::roundTrip(connection_);
}

SignalRecorder::~SignalRecorder()
{
    connection_->signal_unsubscribe(id_);
}

bool SignalRecorder::waitFor(size_t count, std::chrono::milliseconds timeout)
{
    return waitUntil([count](const std::vector<Received>& received) { return received.size() >= count; }, timeout);
}

bool SignalRecorder::waitUntil(const std::function<bool(const std::vector<Received>&)>& condition,
                               std::chrono::milliseconds timeout)
{
    // The condition sees the live list, not a copy, each time it is evaluated.
    return testtools::pumpUntil([&] { return condition(received_); }, timeout);
}

std::vector<SignalRecorder::Received> SignalRecorder::received()
{
    testtools::pumpPending();
    return received_;
}
