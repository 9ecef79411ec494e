#include "lumend/src/dbus/Tessard.hpp"

#include "framework/ExceptionText.hpp"
#include "framework/dbus/SystemBus.hpp"
#include "lumend/src/dbus/VariantText.hpp"
#include "framework/Logger.hpp"

#include <giomm/init.h>
#include <glibmm/ustring.h>

#include <map>
#include <vector>

namespace dbus {

namespace {

template <typename T>
bool holds(const Glib::VariantBase& value)
{
    return value.gobj() && value.is_of_type(Glib::Variant<T>::variant_type());
}

template <typename T>
T valueOf(const Glib::VariantBase& value)
{
    return Glib::VariantBase::cast_dynamic<Glib::Variant<T>>(value).get();
}

// Logs a property of an unexpected type; the read then gives no value.
void logWrongType(const char* property, const Glib::VariantBase& value, const char* expected)
{
    WALLBOX_LOG(LOG_WARNING, "tessard's %s has type %s, expected %s: ignored", property,
                  value.get_type_string().c_str(), expected);
}

}  // namespace

Tessard::Tessard(TessardSettings settings)
    : settings_(std::move(settings)),
      generation_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      absent_(std::make_shared<std::atomic<bool>>(false))
{
    Gio::init();
    if (!settings_.followOwner)
        return;
    try {
        auto generation = generation_;
        auto absent = absent_;
        follower_ = std::make_unique<framework::dbus::NameOwnerFollower>(
            busName, [generation, absent](const framework::dbus::NameOwner& name) {
                if (name.owner.empty()) {
                    WALLBOX_LOG(LOG_INFO, "tessard is not on the bus: the limitations wait for it");
                    *absent = true;
                    return;
                }
                // The first owner is the tessard lumend started with.
                if (!name.initial) {
                    WALLBOX_LOG(LOG_INFO, "tessard has a new owner %s", name.owner.c_str());
                    ++*generation;
                }
                *absent = false;
            });
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(LOG_WARNING, "Cannot follow tessard's name: %s", e.what().raw().c_str());
    }
}

Tessard::~Tessard() = default;

std::string Tessard::objectPath(int powerBoard, unsigned connector)
{
    std::string path = rootPath;
    if (powerBoard < 0)
        return path;
    path += "/PowerBoards";
    if (powerBoard == 0)
        return path;
    path += "/" + std::to_string(powerBoard);
    if (connector != 0)
        path += "/Connectors/" + std::to_string(connector);
    return path;
}

Glib::RefPtr<Gio::DBus::Proxy> Tessard::getProxy(int powerBoard, unsigned connector,
                                                 const std::string& interface) const
{
    const std::string path = objectPath(powerBoard, connector);
    WALLBOX_LOG(LOG_DEBUG, "retrieving proxy for %s, %s", path.c_str(), interface.c_str());
    return Gio::DBus::Proxy::create_sync(framework::dbus::getSystemBusConnection(), busName, path, interface);
}

Glib::VariantBase Tessard::readProperty(int powerBoard, unsigned connector, const std::string& interface,
                                        const std::string& property, const char* logName) const
{
    Glib::VariantBase value;
    getProxy(powerBoard, connector, interface)->get_cached_property(value, property);
    WALLBOX_LOG(LOG_DEBUG, "got %s: %s", logName, variantText(value, true).c_str());
    return value;
}

unsigned Tessard::getNumberOfPowerBoards() { return readNumberOfPowerBoards().value_or(1); }

std::optional<unsigned> Tessard::readNumberOfPowerBoards()
{
    try {
        const auto value = readProperty(-1, 0, managerInfoInterface, "NumberOfPowerBoards", "NumberOfPowerBoards");
        if (!value.gobj())
            return std::nullopt;
        if (!holds<guint32>(value)) {
            logWrongType("NumberOfPowerBoards", value, "u");
            return std::nullopt;
        }
        const unsigned count = valueOf<guint32>(value);
        if (count > maxPowerBoards) {
            WALLBOX_LOG(LOG_WARNING, "tessard reports %u power boards; serving the first %u", count,
                          maxPowerBoards);
            return maxPowerBoards;
        }
        return count;
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(LOG_ERR, "Retrieving property NumberOfPowerBoards failed: %s", e.what().raw().c_str());
        WALLBOX_LOG(LOG_INFO, "Using default number of powerboards: %d", 1);
        return std::nullopt;
    }
}

std::int32_t Tessard::getActualVoltage() { return readActualVoltage().value_or(defaultVoltage_V); }

std::optional<std::int32_t> Tessard::readActualVoltage()
{
    try {
        const auto value = readProperty(1, 1, connectorInterface, "ActualVoltage", "ActualVoltage");
        if (!value.gobj())
            return std::nullopt;
        if (!holds<std::vector<gint32>>(value)) {
            logWrongType("ActualVoltage", value, "ai");
            return std::nullopt;
        }
        // tessard publishes millivolts; lumend computes in volts. A phase
        // below 1 V carries no voltage.
        for (const gint32 millivolts : valueOf<std::vector<gint32>>(value))
            if (millivolts / 1000 > 0)
                return millivolts / 1000;
        return std::nullopt;
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(LOG_ERR, "Retrieving property failed: %s", e.what().raw().c_str());
        WALLBOX_LOG(LOG_INFO, "Using default voltage: %d", static_cast<int>(defaultVoltage_V));
        return std::nullopt;
    }
}

std::optional<std::uint32_t> Tessard::getNumberPhases(unsigned board)
{
    try {
        const auto value = readProperty(board == 0 ? 1 : static_cast<int>(board), 1, connectorInterface,
                                        "NumberPhases", "numberPhases");
        if (!value.gobj())
            return std::nullopt;
        if (!holds<guint32>(value)) {
            logWrongType("NumberPhases", value, "u");
            return std::nullopt;
        }
        return valueOf<guint32>(value);
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(LOG_ERR, "Caught exception while retrieving numberPhases:");
        WALLBOX_LOG(LOG_ERR, "%s", e.what().c_str());
        return std::nullopt;
    }
}

std::optional<std::int32_t> Tessard::getDeratingMaxAmpere(unsigned board)
{
    try {
        const auto value = readProperty(board == 0 ? 1 : static_cast<int>(board), 1, connectorInterface,
                                        "DeratingMaxAmpere", "DeratingMaxAmpere");
        if (!value.gobj())
            return std::nullopt;
        if (!holds<gint32>(value)) {
            logWrongType("DeratingMaxAmpere", value, "i");
            return std::nullopt;
        }
        return valueOf<gint32>(value);
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(LOG_ERR, "Caught exception while retrieving deratingMaxAmpere:");
        WALLBOX_LOG(LOG_ERR, "%s", e.what().c_str());
        return std::nullopt;
    }
}

void Tessard::callMethod(unsigned board, const std::string& method,
                         const Glib::VariantContainerBase& parameters) const
{
    const std::string path = objectPath(static_cast<int>(board), 0);
    WALLBOX_LOG(LOG_DEBUG, "Calling Method: %s.%s (%s): parameters: %s", std::string(powerBoardInterface).c_str(),
                  method.c_str(), path.c_str(), variantText(parameters, true).c_str());
    const auto reply = framework::dbus::getSystemBusConnection()->call_sync(path, powerBoardInterface, method, parameters,
                                                                   busName, settings_.callTimeout_ms);
    WALLBOX_LOG(LOG_DEBUG, "Method returned: %s", variantText(reply, true).c_str());
}

bool Tessard::updateChargingLimitations(unsigned board, charging::ChargingRateUnit unit, std::int32_t limit,
                                        std::uint32_t numberPhases)
{
    std::map<Glib::ustring, Glib::VariantBase> infos;
    infos[unit == charging::ChargingRateUnit::Power ? "powerLimit" : "currentLimit"] =
        Glib::Variant<gint32>::create(limit);
    infos["numberPhases"] = Glib::Variant<guint32>::create(numberPhases);
    const auto parameters =
        Glib::VariantContainerBase::create_tuple(Glib::Variant<std::map<Glib::ustring, Glib::VariantBase>>::create(infos));
    // The evaluation retries a refused update every pass: announce it once.
    WALLBOX_LOG(isFailing("updating", board) ? LOG_DEBUG : LOG_INFO, "updateChargingLimitations ...");
    return deliver(board, "updating", [&] { callMethod(board, "UpdateChargingLimitations", parameters); });
}

bool Tessard::removeChargingLimitations(unsigned board)
{
    return deliver(board, "removing", [&] {
        callMethod(board, "RemoveChargingLimitations", Glib::VariantContainerBase::create_tuple(std::vector<Glib::VariantBase>()));
    });
}

bool Tessard::isFailing(const char* what, unsigned board)
{
    std::lock_guard<std::mutex> lock(failureMutex_);
    const auto found = failures_.find({what, board});
    return found != failures_.end() && found->second.failing;
}

bool Tessard::deliver(unsigned board, const char* what, const std::function<void()>& call)
{
    const auto key = std::make_pair(std::string(what), board);
    std::string error;
    try {
        call();
        std::lock_guard<std::mutex> lock(failureMutex_);
        if (const auto found = failures_.find(key); found != failures_.end())
            found->second.failing = false;
        return true;
    } catch (...) {
        error = framework::currentExceptionText();
    }
    // The evaluation retries every pass: a lasting failure goes to the
    // journal once per interval, not once per second.
    const auto now = settings_.steadyNow();
    {
        std::lock_guard<std::mutex> lock(failureMutex_);
        const auto [found, first] = failures_.try_emplace(key);
        Failures& failures = found->second;
        failures.failing = true;
        if (!first && now - failures.lastLogged < settings_.failureLogInterval)
            return false;
        failures.lastLogged = now;
    }
    WALLBOX_LOG(LOG_ERR, "Caught exception while %s charging limitations:", what);
    WALLBOX_LOG(LOG_ERR, "%s", error.c_str());
    return false;
}

}  // namespace dbus
