/*
 * Instantiates the handler template here, so that files including the header only link against it.
 */
#include "tessard/src/communication/KexCommunicationHandler.hpp"

namespace PowerBoardManager {

template class CommunicationHandler<KexCommandHandler>;

}  // namespace PowerBoardManager
