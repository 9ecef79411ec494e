/*
 * Maps a written command code to a remote authorisation call at gatewarden. write() picks
 * authorize() or deauthorize(), and both hand their method name and arguments to callMethod(),
 * where the lane call is made and a bus error becomes a Modbus exception. The register stores
 * nothing, so there is no value for a read to give back.
 */
#include "ems/ChargeControlRegister.hpp"

#include "ems/PeerObjects.hpp"

#include <glibmm/error.h>

namespace ems {

ChargeControlRegister::ChargeControlRegister(std::chrono::milliseconds callTimeout)
    : HoldingRegister16("ChargeControl", 5006), callTimeout_(callTimeout)
{
}

void ChargeControlRegister::write(uint16_t code)
{
    switch (code) {
    case 0:
        WALLBOX_LOG(LOG_INFO, "No control reqired. Do nothing.");
        return;
    case 1:
        authorize();
        return;
    case 2:
        deauthorize();
        return;
    default:
        throw modbussrv::IllegalDataValueException("Uknown code: " + std::to_string(code));
    }
}

uint16_t ChargeControlRegister::read()
{
    // MappableRegVector::readAll counts on this throw: as isReadable() is false, it calls the
    // register just to get the refusal.
    throw modbussrv::IllegalFunctionCodeException(getName() + " register (" + std::to_string(getAddress()) +
                                                  ") is write only");
}

void ChargeControlRegister::authorize()
{
    const auto& object = peerObjects::gatewardenManagement;
    callMethod(object.service, object.path, object.interface, "RemoteAuthorization",
               Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create("#hems")));
}

void ChargeControlRegister::deauthorize()
{
    const auto& object = peerObjects::gatewardenManagement;
    callMethod(object.service, object.path, object.interface, "RemoteDeauthorization", Glib::VariantContainerBase());
}

void ChargeControlRegister::callMethod(const std::string& service, const std::string& path,
                                       const std::string& interface, const std::string& method,
                                       const Glib::VariantContainerBase& parameters)
{
    WALLBOX_LOG(LOG_DEBUG, "Calling %s of %s (%s %s)", method.c_str(), service.c_str(), path.c_str(), interface.c_str());
    using Kind = framework::dbus::PeerLane::Kind;
    try {
        // Both commands pass the same wish text, which lets a later one replace an earlier one
        // that is not sent yet; a text per method would keep them apart.
        framework::dbus::PeerLane::of(service)->call(
            {path, interface, method, parameters, Kind::Wish, "the HEMS's authorisation", {}, callTimeout_});
        return;
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(LOG_WARNING, "%s failed: %s", method.c_str(), e.what().c_str());
    }
    // Reached only after a caught Glib::Error, since success returns inside the try.
    throw modbussrv::ServerFailureException("Faild to call: " + method + " at " + service + ", " + path + ", " +
                                            interface);
}

}  // namespace ems
