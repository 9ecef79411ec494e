/*
 * Serves the reading and writing of quellan's settings over D-Bus. onMethodCall picks the method,
 * which checks the object path and the parameter type and then handles the keys one by one through
 * getVariant or setVariant. Those two look the key up in a table of lambdas that call the state
 * object, which does the storing. An unknown key is logged and skipped, while a value of the wrong
 * type or one the state refuses ends the call with an error.
 */
#include "dbus/Config1.hpp"

#include "dbus/DBusErrors.hpp"
#include "dbus/Peers.hpp"
#include "nmstate/ConfigDataBase.hpp"
#include "nmstate/QuellanState.hpp"
#include "framework/Logger.hpp"
#include "framework/dbus/Config1.hpp"

#include <functional>
#include <glib.h>
#include <stdexcept>

namespace dbus {

namespace {

using VariantMap = framework::dbus::config1::Values;

Glib::VariantBase u(unsigned value)
{
    return Glib::Variant<guint32>::create(value);
}

Glib::VariantBase au(const std::array<unsigned, 3>& values)
{
    return Glib::Variant<std::vector<guint32>>::create(std::vector<guint32>(values.begin(), values.end()));
}

// A stored text as `s`. A D-Bus string must be valid UTF-8; a value written
// into the database by other means need not be, and is reported instead.
Glib::VariantBase s(const std::string& key, const std::string& value)
{
    // The explicit length makes a zero byte inside the text fail as well, instead of ending the
    // check there.
    if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr))
        throw std::runtime_error("Stored value of " + key + " is not valid UTF-8");
    return Glib::Variant<Glib::ustring>::create(value);
}

// The value's content when it has `type`, else the INVALID_ARGS error
// naming the key and the type.
void requireType(const std::string& key, const Glib::VariantBase& value, const char* type)
{
    // A null value is caught first, since it has no type to ask for. An int32 sent for the port
    // gives "ModBusPort must be of type u, not i". After this check the casts in the readers
    // cannot fail.
    if (!value || !value.is_of_type(Glib::VariantType(type)))
        throw makeInvalidArgumentError(key + " must be of type " + type + ", not " +
                                       (value ? value.get_type_string() : std::string("nothing")));
}

unsigned readU(const std::string& key, const Glib::VariantBase& value)
{
    requireType(key, value, "u");
    return Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(value).get();
}

std::string readS(const std::string& key, const Glib::VariantBase& value)
{
    requireType(key, value, "s");
    return Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(value).get().raw();
}

std::vector<unsigned> readTriple(const std::string& key, const Glib::VariantBase& value)
{
    requireType(key, value, "au");
    const auto values = Glib::VariantBase::cast_dynamic<Glib::Variant<std::vector<guint32>>>(value).get();
    // The D-Bus type `au` does not fix the length, so it is checked here: [16, 16] is refused with
    // "not 2".
    if (values.size() != 3)
        throw makeInvalidArgumentError(key + " must hold 3 elements (L1, L2, L3), not " +
                                       std::to_string(values.size()));
    return std::vector<unsigned>(values.begin(), values.end());
}

}  // namespace

// Keeps only a reference to the state, which must outlive this object.
Config1::Config1(nmstate::QuellanState& state) : Interface(peers::config1Interface, framework::dbus::config1::introspection()), state_(state)
{
}

Glib::VariantContainerBase Config1::onMethodCall(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                                 const Glib::ustring& method,
                                                 const Glib::VariantContainerBase& parameters)
{
    WALLBOX_LOG(LOG_INFO, "Method call on %s FROM: %s OBJ: %s METHOD: %s PARAMS: %s", getName().c_str(), sender.c_str(),
         objectPath.c_str(), method.c_str(), parameters ? parameters.print(true).c_str() : "()");
    // Both methods run inside this wrapper, so exceptions they let out, such as the one for stored
    // text that is not UTF-8, go through it before they reach the caller.
    return framework::dbus::config1::refusalsAsInvalidArgs([&] {
        if (method == "GetConfiguration")
            return getConfiguration(objectPath, parameters);
        if (method == "SetConfiguration")
            return setConfiguration(objectPath, parameters);
        throw makeUnknownMethodError(method);
    });
}

Glib::VariantBase Config1::getVariant(const std::string& key)
{
    nmstate::QuellanState& st = state_;
    // Built anew for each call because the lambdas refer to the locals `st` and `key`; a static
    // table would keep references to variables that are gone. Only the getter of the key asked for
    // runs.
    const std::map<std::string, std::function<Glib::VariantBase()>> getters{
        {"ModBusMode", [&] { return u(st.getModeType()); }},
        {"ModBusPort", [&] { return u(st.getPort()); }},
        {"ModBusCommunicationTimeOut", [&] { return u(st.getCommunicationTimeout()); }},
        {"ModBusSafeCurrent", [&] { return au(st.getSafeCurrentA()); }},
        {"ModBusConnection", [&] { return u(static_cast<unsigned>(st.getConnectionType())); }},
        {"ExternalMeterPosition", [&] { return u(st.getExternalMeterPositionType()); }},
        {"CurrentLimitExternalMeter", [&] { return au(st.getCurrentLimitExternalMeterA()); }},
        {"DlmFreeBuffer", [&] { return u(st.getDlmFreeBuffer()); }},
        {"ExternalMeterModule", [&] { return s(key, st.getExternalMeterModule()); }},
        {"DlmRecalculationInterval", [&] { return u(st.getDlmRecalculationInterval()); }},
        {"RegisterRefreshInterval", [&] { return u(st.getRegisterRefreshInterval()); }},
        {"ExternalMeterIP", [&] { return s(key, st.getExternalMeterIP()); }},
        {"ExternalMeterPort", [&] { return u(st.getExternalMeterPort()); }},
        {"AvailableExternalMeterModules",
         [&] {
             const auto names = st.getAvailableExternalMeterModules();
             return Glib::Variant<std::vector<Glib::ustring>>::create(
                 std::vector<Glib::ustring>(names.begin(), names.end()));
         }},
    };
    // at throws std::out_of_range for a key without an entry, which getConfiguration takes as
    // "unknown key".
    return getters.at(key)();
}

void Config1::setVariant(const std::string& key, const Glib::VariantBase& value)
{
    nmstate::QuellanState& st = state_;
    // AvailableExternalMeterModules has a getter but no entry here, so an attempt to set it is
    // logged as an unknown key. The readers check the type and, for the triples, the length; they
    // do not check ranges.
    const std::map<std::string, std::function<void()>> setters{
        {"ModBusMode", [&] { st.setModeType(readU(key, value)); }},
        {"ModBusPort", [&] { st.setPort(readU(key, value)); }},
        {"ModBusCommunicationTimeOut", [&] { st.setCommuicationTimeout(readU(key, value)); }},
        {"ModBusSafeCurrent", [&] { st.setSafeCurrentA(readTriple(key, value)); }},
        {"ModBusConnection", [&] { st.setConnectionType(static_cast<nmstate::ConnectionType>(readU(key, value))); }},
        {"ExternalMeterPosition", [&] { st.setExternalMeterPositionType(readU(key, value)); }},
        {"CurrentLimitExternalMeter", [&] { st.setCurrentLimitExternalMeterA(readTriple(key, value)); }},
        {"DlmFreeBuffer", [&] { st.setDlmFreeBuffer(readU(key, value)); }},
        {"ExternalMeterModule", [&] { st.setExternalMeterModule(readS(key, value)); }},
        {"DlmRecalculationInterval", [&] { st.setDlmRecalculationInterval(readU(key, value)); }},
        {"RegisterRefreshInterval", [&] { st.setRegisterRefreshInterval(readU(key, value)); }},
        {"ExternalMeterIP", [&] { st.setExternalMeterIP(readS(key, value)); }},
        {"ExternalMeterPort", [&] { st.setExternalMeterPort(readU(key, value)); }},
    };
    // Looked up outside the try block on purpose: the std::out_of_range of an unknown key must
    // reach setConfiguration as it is. Inside, it would become an invalid-argument error and end
    // the whole call, and a std::out_of_range thrown by a setter could not be told from it.
    const auto& setter = setters.at(key);
    try {
        setter();
    } catch (const Gio::DBus::Error&) {
        // Errors of the readers already name the key and the expected type, so they pass
        // unchanged.
        throw;
    } catch (const nmstate::ConfigDataBaseException& e) {
        // The store failed (a full or failing disk), not the caller's value.
        throw Gio::DBus::Error(Gio::DBus::Error::FAILED, e.what());
    } catch (const std::exception& e) {
        // What else a setter throws counts as a refusal of the value, and its text goes to the
        // client.
        throw makeInvalidArgumentError(e.what());
    }
}

Glib::VariantContainerBase Config1::getConfiguration(const Glib::ustring& objectPath,
                                                     const Glib::VariantContainerBase& parameters)
{
    if (objectPath != peers::quellanObject)
        throw makeUnknownObjectError(objectPath);
    if (!parameters.is_of_type(Glib::VariantType("(as)")))
        throw makeInvalidArgumentError("GetConfiguration expects (as), not " + parameters.get_type_string());
    VariantMap result;
    // Unknown keys are missing from the reply, and a key asked for twice appears once. Only
    // std::out_of_range is caught: stored text that is not valid UTF-8 throws std::runtime_error,
    // which ends the call without a partial result.
    for (const auto& key : framework::dbus::config1::keys(parameters)) {
        try {
            result[key] = getVariant(key.raw());
        } catch (const std::out_of_range&) {
            WALLBOX_LOG(LOG_WARNING, "Unknown key asked: %s", key.c_str());
        }
    }
    return framework::dbus::config1::tuple(result);
}

Glib::VariantContainerBase Config1::setConfiguration(const Glib::ustring& objectPath,
                                                     const Glib::VariantContainerBase& parameters)
{
    if (objectPath != peers::quellanObject)
        throw makeUnknownObjectError(objectPath);
    if (!parameters.is_of_type(Glib::VariantType("(a{sv})")))
        throw makeInvalidArgumentError("SetConfiguration expects (a{sv}), not " + parameters.get_type_string());
    // std::map: ascending key order, whatever order the client sent.
    for (const auto& [key, value] : framework::dbus::config1::values(parameters)) {
        // Each key is applied before the next one is looked at. With ModBusMode and ModBusPort in
        // one call, a port of the wrong type fails the call after the mode's setter has already
        // run; nothing here undoes it.
        try {
            setVariant(key.raw(), value);
        } catch (const std::out_of_range&) {
            WALLBOX_LOG(LOG_WARNING, "Unknown key asked: %s", key.c_str());
        }
    }
    // An empty container, since SetConfiguration has no result to return.
    return Glib::VariantContainerBase();
}

}  // namespace dbus
