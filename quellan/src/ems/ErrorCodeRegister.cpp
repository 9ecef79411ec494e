#include "ems/ErrorCodeRegister.hpp"

#include "ems/PeerAccess.hpp"

#include <glibmm/error.h>

namespace ems {

ErrorCodeRegister::ErrorCodeRegister() : InputRegister16("ErrorCode", 1006) {}

uint16_t ErrorCodeRegister::read()
{
    const std::string property = "CombinedIssueCode";
    Glib::RefPtr<Gio::DBus::Proxy> proxy;
    try {
        proxy = createProxy(peerObjects::morvendBoxIssues);
    } catch (const Glib::Error& e) {
        throw modbussrv::ServerFailureException("DBus error by getting " + property + ":" + e.what().raw());
    }
    return static_cast<uint16_t>(getProperty<uint32_t>(proxy, property) & 0xFFFFu);
}

}  // namespace ems
