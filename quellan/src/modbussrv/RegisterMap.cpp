#include "modbussrv/TcpServer.hpp"

#include "nmstate/QuellanState.hpp"
#include "util/Log.hpp"

namespace modbussrv {

// The energy-management register map of HEMS mode. It holds no registers
// yet: every request is answered with code 2 until they are added here.
ems::MappableRegVector TcpServer::createRegisters(nmstate::QuellanState& /*state*/)
{
    QLOG(LOG_INFO, "Register map without registers");
    return {};
}

}  // namespace modbussrv
