#include "gatewarden/src/authorization/Collaborators.hpp"

namespace gatewarden::authorization {

void BackendAuthorizer::authorizeTagAsync(const std::string& idTag, AuthorizeTagDone done) {
  std::optional<authlist::AuthEntry> reply;
  std::exception_ptr error;
  try {
    reply = authorizeTag(idTag);
  } catch (...) {
    error = std::current_exception();
  }
  done(std::move(reply), error);
}

void PilotStateReader::readPilotState(std::uint32_t powerBoard, std::uint32_t connector,
                                      std::function<void(PilotReading)> done) {
  done(getPilotState(powerBoard, connector));
}

}  // namespace gatewarden::authorization
