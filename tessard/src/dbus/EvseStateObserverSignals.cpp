/*
 * Turns each observer callback into one D-Bus signal: enum arguments are cast to integers, packed
 * into a tuple variant and handed to emit, which sends them on the connection taken in the
 * constructor. The error and warning lists go through the same helper, so their signals have the
 * same shape.
 */
#include "dbus/EvseStateObserverSignals.hpp"

#include "dbus/Constants.hpp"
#include "dbus/ExceptionText.hpp"

#include <cstdint>
#include <glibmm/error.h>
#include "framework/Logger.hpp"

namespace dbus {

namespace {

// A signal body is a tuple of arguments, so the array is wrapped in one: two errors give (au) with
// two numbers, and an empty list gives (au) with an empty array, which is still sent.
Glib::VariantContainerBase codes(const std::vector<Kovanta_ChargePlatform::PowerBoardError>& errors)
{
    std::vector<std::uint32_t> numbers;
    numbers.reserve(errors.size());
    for (const auto error : errors)
        numbers.push_back(static_cast<std::uint32_t>(error));
    return Glib::VariantContainerBase::create_tuple(Glib::Variant<std::vector<std::uint32_t>>::create(numbers));
}

}  // namespace

EvseStateObserverSignals::EvseStateObserverSignals() : interfaceName_(names::busName + ".EvseStateObserver")
{
    try {
        connection_ = Gio::DBus::Connection::get_sync(Gio::DBus::BUS_TYPE_SYSTEM);
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(LOG_CRIT, "Failed to create connection: %s", e.what().c_str());
        // Rethrown so that no object exists without a connection; emit uses connection_ unchecked.
        throw;
    }
}

// The catch-all keeps an exception from emit_signal from meeting noexcept, which would end the
// process.
void EvseStateObserverSignals::emit(const Glib::ustring& member, const Glib::VariantContainerBase& parameters) const
    noexcept
{
    try {
        WALLBOX_LOG(LOG_DEBUG, "Emitting signal for '%s' (interface '%s')", member.c_str(), interfaceName_.c_str());
        // No destination: a broadcast.
        connection_->emit_signal(names::chargingPath, interfaceName_, member, {}, parameters);
    } catch (...) {
        WALLBOX_LOG(LOG_ERR, "Failure when emitting signal: %s", currentExceptionText().c_str());
    }
}

void EvseStateObserverSignals::updateChargerState(Kovanta_ChargePlatform::ChargerState chargerState,
                                                  Kovanta_ChargePlatform::PilotState pilotState)
{
    // Receivers read the arguments by position, so their order and types, (ui), are part of the
    // interface.
    emit("UpdateChargerState",
         Glib::VariantContainerBase::create_tuple({Glib::Variant<std::uint32_t>::create(
                                                       static_cast<std::uint32_t>(chargerState)),
                                                   Glib::Variant<std::int32_t>::create(
                                                       static_cast<std::int32_t>(pilotState))}));
}

void EvseStateObserverSignals::updateChargerLockedByError(
    const std::vector<Kovanta_ChargePlatform::PowerBoardError>& errors)
{
    emit("UpdateChargerLockedByError", codes(errors));
}

void EvseStateObserverSignals::updateChargerWarning(const std::vector<Kovanta_ChargePlatform::PowerBoardError>& warnings)
{
    emit("UpdateChargerWarning", codes(warnings));
}

void EvseStateObserverSignals::updatePowerBoardCommunicationStatus(
    Kovanta_ChargePlatform::PowerBoardCommunicationStatus status)
{
    emit("UpdatePowerBoardCommunicationStatus",
         Glib::VariantContainerBase::create_tuple(
             Glib::Variant<std::uint32_t>::create(static_cast<std::uint32_t>(status))));
}

}  // namespace dbus
