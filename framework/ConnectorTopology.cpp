#include "framework/ConnectorTopology.hpp"

#include "framework/ConnectorId.hpp"
#include "framework/Logger.hpp"
#include "framework/dbus/SystemBus.hpp"

#include <glibmm/main.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>

namespace framework {

namespace {

const char* const managerPath = "/com/kovanta/PowerBoardManager2";

std::uint32_t capped(std::uint32_t count, const std::string& what)
{
    if (count <= ConnectorTopology::maxCount)
        return count;
    WALLBOX_LOG(3, "tessard reports %u %s, using %u", count, what.c_str(), ConnectorTopology::maxCount);
    return ConnectorTopology::maxCount;
}

// tessard's count `property` of `interfaceName` on `path`; a default
// stands in for one that is not read.
using CountRead = std::function<std::uint32_t(const std::string& path, const char* interfaceName, const char* property)>;

// The boards and connectors that `count` reads, board by board.
ConnectorTopology::PowerBoards boardsOf(const CountRead& count)
{
    ConnectorTopology::PowerBoards boards;
    const std::uint32_t boardCount =
        capped(count(managerPath, "com.kovanta.Info1.Manager.PowerBoard", "NumberOfPowerBoards"), "power boards");
    for (std::uint32_t board = 1; board <= boardCount; ++board) {
        const std::uint32_t connectorCount =
            capped(count(ConnectorId(board).toObjectPath(managerPath), "com.kovanta.Info1.Board.PowerBoard",
                         "NumberOfConnectors"),
                   "connectors for PB " + std::to_string(board));
        std::vector<std::uint32_t> connectors;
        for (std::uint32_t connector = 1; connector <= connectorCount; ++connector)
            connectors.push_back(connector);
        boards.emplace_back(board, std::move(connectors));
    }
    return boards;
}

// What tessard answered to one Get: the value, or why there is none.
struct Answer {
    Glib::VariantBase value;
    std::string error;
    bool timedOut = false;
};

// One Properties.Get of tessard, asked asynchronously and waited for on a
// main context of its own (so nothing else of the caller's runs
// meanwhile) until it is answered or `timeout_ms` (-1: the bus library's
// default) has passed: the call's own time-out ends the wait.
Answer askTessard(const Glib::RefPtr<Gio::DBus::Connection>& connection, const std::string& path,
                  const char* interfaceName, const char* property, int timeout_ms)
{
    const auto context = Glib::MainContext::create();
    context->push_thread_default();
    Answer answer;
    bool done = false;
    try {
        connection->call(
            path, "org.freedesktop.DBus.Properties", "Get",
            Glib::VariantContainerBase::create_tuple(
                {Glib::Variant<Glib::ustring>::create(interfaceName), Glib::Variant<Glib::ustring>::create(property)}),
            [&](const Glib::RefPtr<Gio::AsyncResult>& result) {
                try {
                    const auto reply = connection->call_finish(result);
                    Glib::Variant<Glib::VariantBase> boxed;
                    reply.get_child(boxed, 0);
                    answer.value = boxed.get();
                } catch (const Glib::Error& e) {
                    answer.error = e.what();
                    answer.timedOut = e.domain() == G_IO_ERROR && e.code() == G_IO_ERROR_TIMED_OUT;
                }
                done = true;
            },
            "com.kovanta.tessard", timeout_ms);
        while (!done)
            context->iteration(true);
    } catch (const Glib::Error& e) {
        answer.error = e.what();
    }
    context->pop_thread_default();
    return answer;
}

// The topology as tessard answers it; with a `bound`, all of it within the
// bound (ConnectorTopology::createWithin).
std::unique_ptr<ConnectorTopology> readTopology(std::optional<std::chrono::milliseconds> bound,
                                                Glib::RefPtr<Gio::DBus::Connection> connection)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + bound.value_or(std::chrono::milliseconds(0));
    const std::string late = bound ? "not answered within " + std::to_string(bound->count()) + " ms" : std::string();
    std::string notAnswering;  // why tessard is not asked any more
    if (!connection) {
        try {
            connection = dbus::getSystemBusConnection();
        } catch (const Glib::Error& e) {
            notAnswering = "no system bus: " + e.what();
        }
    }
    // One count, or 1 (logged) when it is not read (in time).
    const auto count = [&](const std::string& path, const char* interfaceName, const char* property) -> std::uint32_t {
        int timeout_ms = -1;
        if (bound && notAnswering.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                notAnswering = late;
            timeout_ms = static_cast<int>(std::max<long long>(left.count(), 1));
        }
        std::string why = notAnswering;
        if (why.empty()) {
            const Answer answer = askTessard(connection, path, interfaceName, property, timeout_ms);
            if (answer.error.empty() && answer.value.is_of_type(Glib::VARIANT_TYPE_UINT32))
                return Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(answer.value).get();
            why = answer.error.empty()
                      ? "value of type '" + answer.value.get_type_string() + "' where 'u' was expected"
                      : answer.error;
            if (answer.timedOut && bound)
                notAnswering = late;
        }
        WALLBOX_LOG(3, "Failed to get Result for OBJ: `%s` IF: `%s` (Using default for property `%s`): %s",
                    path.c_str(), interfaceName, property, why.c_str());
        return 1;
    };
    return std::make_unique<ConnectorTopology>(boardsOf(count));
}

}  // namespace

std::unique_ptr<ConnectorTopology> ConnectorTopology::create(const dbus::ProxySettings&)
{
    return readTopology(std::nullopt, {});
}

std::unique_ptr<ConnectorTopology> ConnectorTopology::createWithin(std::chrono::milliseconds bound,
                                                                  Glib::RefPtr<Gio::DBus::Connection> connection)
{
    return readTopology(bound, std::move(connection));
}

const std::vector<std::uint32_t>& ConnectorTopology::getConnectors(std::uint32_t powerBoard) const
{
    for (const auto& [board, connectors] : powerBoards_) {
        if (board == powerBoard)
            return connectors;
    }
    throw std::out_of_range("No connector configuration for PB " + std::to_string(powerBoard));
}

}  // namespace framework
