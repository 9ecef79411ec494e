#include "ems/ErrorCodeRegister.hpp"

#include "ems/PeerAccess.hpp"

namespace ems {

ErrorCodeRegister::ErrorCodeRegister(std::chrono::milliseconds callTimeout)
    : InputRegister16("ErrorCode", 1006), callTimeout_(callTimeout)
{
}

uint16_t ErrorCodeRegister::read()
{
    const std::string property = "CombinedIssueCode";
    const auto code = fetchProperty<uint32_t>(peerObjects::morvendBoxIssues, property, callTimeout_,
                                              "DBus error by getting " + property + ":");
    return static_cast<uint16_t>(code & 0xFFFFu);
}

}  // namespace ems
