#include "framework/ConnectorTopology.hpp"

#include "framework/ConnectorId.hpp"
#include "framework/Logger.hpp"
#include "framework/dbus/SystemBus.hpp"

#include <functional>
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

}  // namespace

std::unique_ptr<ConnectorTopology> ConnectorTopology::create(const dbus::ProxySettings& settings)
{
    dbus::Proxy tessard("com.kovanta.tessard", settings);
    return std::make_unique<ConnectorTopology>(
        boardsOf([&tessard](const std::string& path, const char* interfaceName, const char* property) {
            return tessard.getPropertyOrDefault<guint32>(property, path, interfaceName, 1);
        }));
}

std::unique_ptr<ConnectorTopology> ConnectorTopology::createWithin(std::chrono::milliseconds bound,
                                                                  Glib::RefPtr<Gio::DBus::Connection> connection)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + bound;
    std::string notAnswering;  // why tessard is not asked any more
    if (!connection) {
        try {
            connection = dbus::getSystemBusConnection();
        } catch (const Glib::Error& e) {
            notAnswering = "no system bus: " + e.what();
        }
    }
    // One count, or 1 (logged) when it is not read in time.
    const auto count = [&](const std::string& path, const char* interfaceName, const char* property) -> std::uint32_t {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (notAnswering.empty() && left.count() <= 0)
            notAnswering = "not answered within " + std::to_string(bound.count()) + " ms";
        std::string why = notAnswering;
        if (why.empty()) {
            try {
                const auto reply = connection->call_sync(
                    path, "org.freedesktop.DBus.Properties", "Get",
                    Glib::VariantContainerBase::create_tuple({Glib::Variant<Glib::ustring>::create(interfaceName),
                                                              Glib::Variant<Glib::ustring>::create(property)}),
                    "com.kovanta.tessard", static_cast<int>(left.count()));
                Glib::Variant<Glib::VariantBase> boxed;
                reply.get_child(boxed, 0);
                if (boxed.get().is_of_type(Glib::VARIANT_TYPE_UINT32))
                    return Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(boxed.get()).get();
                why = "value of type '" + boxed.get().get_type_string() + "' where 'u' was expected";
            } catch (const Glib::Error& e) {
                why = e.what();
                if (e.domain() == G_IO_ERROR && e.code() == G_IO_ERROR_TIMED_OUT)
                    notAnswering = "not answered within " + std::to_string(bound.count()) + " ms";
            }
        }
        WALLBOX_LOG(3, "Failed to get Result for OBJ: `%s` IF: `%s` (Using default for property `%s`): %s",
                    path.c_str(), interfaceName, property, why.c_str());
        return 1;
    };
    return std::make_unique<ConnectorTopology>(boardsOf(count));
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
