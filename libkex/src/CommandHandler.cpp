#include <kex/CommandHandlerImpl.hpp>

namespace Kex {

// The handler every program uses, compiled once here and exported.
template class CommandHandler<CommunicationServices::Uart>;

}  // namespace Kex
