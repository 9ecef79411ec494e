#pragma once

#include "tessard/src/communication/CommunicationHandler.hpp"

#include <kex/CommandHandler.hpp>
#include <kex/Uart.hpp>

namespace PowerBoardManager {

// The communication handler of the daemon: on the KEX command handler over
// the serial port. Compiled once in KexCommunicationHandler.cpp.
using KexCommandHandler = Kex::CommandHandler<CommunicationServices::Uart>;
using KexCommunicationHandler = CommunicationHandler<KexCommandHandler>;

extern template class CommunicationHandler<KexCommandHandler>;

}  // namespace PowerBoardManager
