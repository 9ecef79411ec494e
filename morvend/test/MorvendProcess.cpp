/*
 * Runs the morvend binary as a child process on a private bus and lets a test talk to it from
 * outside, as a bus client. Calls and property reads go through the one connection client_, while
 * the output helpers search what the child has printed. start() has to come first, since daemon_
 * is empty until then. The signal recorder is separate: its callback appends to received_ while
 * the main loop is pumped, which its waiting and reading methods do themselves.
 */
#include "MorvendProcess.hpp"

#include "Eventually.hpp"
#include "MainLoopPump.hpp"

#include <sstream>

std::string MorvendProcess::connectorPath(std::uint32_t board, std::uint32_t connector)
{
    return std::string(root) + "/PowerBoards/" + std::to_string(board) + "/Connectors/" + std::to_string(connector);
}

MorvendProcess::MorvendProcess(const testtools::PrivateBus& bus) : bus_(bus), client_(bus.connect()) {}

MorvendProcess::~MorvendProcess()
{
    if (daemon_)
        daemon_->stop();
}

void MorvendProcess::start(std::map<std::string, std::string> environment)
{
    std::map<std::string, std::string> variables = {
        {"STATE_DIRECTORY", state.path()},
        {"MORVEND_ISSUE_CATALOG", MORVEND_TEST_CATALOG},
        {"MORVEND_TIME_SCALE", "100"},
        // The tests follow the daemon by its debug records.
        {"WALLBOX_LOG_LEVEL", "debug"},
    };
    // Assignment, not insertion, so the caller wins: passing MORVEND_TIME_SCALE as "1" replaces
    // the "100" above.
    for (auto& [name, value] : environment)
        variables[name] = value;
    daemon_ = bus_.startDaemon({MORVEND_BINARY, "-p"}, variables);
    if (!bus_.waitForOwner(busName) || !daemon_->waitForOutput("Subscribed to signal ConfigurationChanged",
                                                               std::chrono::seconds(10)))
        throw std::runtime_error("morvend did not start:\n" + daemon_->output());
    // Answered only after the name-acquired steps, and sent after their
    // match rules: those are in effect at the bus now.
    call(root, "org.freedesktop.DBus.Peer", "Ping");
}

// Gives -1 if nothing was started. daemon_ stays set afterwards, so the destructor calls stop() on
// it once more.
int MorvendProcess::stop()
{
    return daemon_ ? daemon_->stop() : -1;
}

bool MorvendProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const
{
    return daemon_ && daemon_->waitForOutput(text, timeout);
}

// Counts lines, not occurrences: a line holding the text twice adds one, and a text that spans a
// line break is not found.
size_t MorvendProcess::countInOutput(const std::string& text) const
{
    std::istringstream lines(output());
    size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(text) != std::string::npos)
            ++count;
    }
    return count;
}

testtools::CallResult MorvendProcess::call(const std::string& path, const std::string& interface,
                                           const std::string& method, const Glib::VariantContainerBase& parameters)
{
    return testtools::callMethod(client_, busName, path, interface, method, parameters);
}

// A failed read gives 0, which a caller cannot tell from a property that is 0. A value of another
// type makes the cast throw.
std::uint32_t MorvendProcess::getU(const std::string& path, const std::string& interface, const std::string& property)
{
    auto result = testtools::getProperty(client_, busName, path, interface, property);
    if (!result.ok)
        return 0;
    // The reply is a tuple holding one variant, so the value is unwrapped twice: child 0 is the
    // box, and its get() is the value to cast.
    Glib::Variant<Glib::VariantBase> boxed;
    result.reply.get_child(boxed, 0);
    return Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(boxed.get()).get();
}

bool MorvendProcess::systemReady()
{
    auto result = testtools::getProperty(client_, busName, root, "com.kovanta.State2.Box", "SystemReady");
    if (!result.ok)
        return false;
    Glib::Variant<Glib::VariantBase> boxed;
    result.reply.get_child(boxed, 0);
    return Glib::VariantBase::cast_dynamic<Glib::Variant<bool>>(boxed.get()).get();
}

std::uint32_t MorvendProcess::status(std::uint32_t board, std::uint32_t connector)
{
    return getU(connectorPath(board, connector), "com.kovanta.State2.Charging", "Status");
}

// A failed call becomes a single "error: ..." entry, so it differs from an empty list, which means
// that no issue is listed.
std::vector<std::string> MorvendProcess::issueIds(const std::string& path)
{
    auto result = call(path, "com.kovanta.State2.Issues.Extension", "GetSimplifiedListing");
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
    // The empty sender matches signals from any peer. The callback keeps this, so the destructor
    // must unsubscribe before received_ goes away.
    id_ = connection_->signal_subscribe(
        [this](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&, const Glib::ustring& path,
               const Glib::ustring&, const Glib::ustring&, const Glib::VariantContainerBase& parameters) {
            received_.push_back({path.raw(), parameters});
        },
        "", interface, member);
    testtools::roundTrip(connection_);
}

SignalRecorder::~SignalRecorder()
{
    connection_->signal_unsubscribe(id_);
}

bool SignalRecorder::waitFor(size_t count, std::chrono::milliseconds timeout)
{
    // The count runs from construction, not from this call: with two signals already recorded,
    // waitFor(2) is met at once and one more needs waitFor(3).
    return waitUntil([count](const std::vector<Received>& received) { return received.size() >= count; }, timeout);
}

bool SignalRecorder::waitUntil(const std::function<bool(const std::vector<Received>&)>& condition,
                               std::chrono::milliseconds timeout)
{
    return testtools::pumpUntil([&] { return condition(received_); }, timeout);
}

std::vector<SignalRecorder::Received> SignalRecorder::received()
{
    // Handles what is already queued first, so the copy returned includes signals that have
    // arrived but were not dispatched yet.
    testtools::pumpPending();
    return received_;
}
