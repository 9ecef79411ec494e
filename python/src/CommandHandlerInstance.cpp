// The module carries its own instance of the command handler (built with
// this module's flags and kept private by its hidden visibility); the frame
// builder, the frame interpreter and the serial port come from libkex.so.0.
#include <kex/CommandHandlerImpl.hpp>

namespace Kex {

template class CommandHandler<CommunicationServices::Uart>;

}  // namespace Kex
