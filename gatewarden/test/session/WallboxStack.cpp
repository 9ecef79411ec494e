#include "WallboxStack.hpp"

#include <stdexcept>

namespace gatewarden::session {

namespace {

using namespace std::chrono_literals;

// The last step of gatewarden's start once its name is acquired.
constexpr const char* kFollowingPeers = "Periodic timer with value '1000' ms started";

}  // namespace

WallboxStack::WallboxStack() : WallboxStack(Options{}) {}

WallboxStack::WallboxStack(const Options& options) : tessard(bus), morvend(bus), client_(bus.connect()) {
  tessard.start(options.tessardOptions);
  // tessard follows gatewarden and morvend by name from its start on: its
  // proxies exist (and their match rules are at the bus) once it says so.
  for (const char* path : {"/com/kovanta/Gatewarden1/PowerBoards/1", "/com/kovanta/Morvend1"}) {
    if (!tessard.logged(6, std::string("setup listener: ") + path + " PropertiesChanged", 20s)) {
      throw std::runtime_error(std::string("tessard does not follow ") + path + ":\n" + tessard.output());
    }
  }
  startGatewarden(options.freeCharging);
  morvend.start(options.morvendEnvironment);
}

WallboxStack::~WallboxStack() { stop(); }

void WallboxStack::startGatewarden(bool freeCharging) {
  // Every value of the stored configuration is a string; the keys left out
  // keep their defaults.
  gatewardenState_.write("gatewarden_config.json", std::string("{\"Gatewarden1\": {\"FreeCharging\": \"") +
                                                       (freeCharging ? "true" : "false") + "\"}}\n");
  gatewarden_ = bus.startDaemon({GATEWARDEN_EXECUTABLE, "-p"}, {{"STATE_DIRECTORY", gatewardenState_.path()}});
  if (!bus.waitForOwner(kGatewardenName, 20s) || !gatewarden_->waitForOutput(kFollowingPeers, 20s)) {
    throw std::runtime_error("gatewarden did not start:\n" + gatewarden_->output());
  }
  // Answered after the bus has handled the match rules gatewarden sent before.
  testtools::callMethod(client_, kGatewardenName, kGatewarden1, "org.freedesktop.DBus.Peer", "Ping");
}

testtools::CallResult WallboxStack::callGatewarden(const std::string& path, const std::string& interface,
                                                   const std::string& method,
                                                   const Glib::VariantContainerBase& parameters) {
  return testtools::callMethod(client_, kGatewardenName, path, interface, method, parameters);
}

std::optional<std::uint32_t> WallboxStack::gatewardenU(const std::string& path, const std::string& interface,
                                                       const std::string& property) {
  const auto result = testtools::getProperty(client_, kGatewardenName, path, interface, property);
  if (!result.ok) {
    return std::nullopt;
  }
  Glib::Variant<Glib::VariantBase> boxed;
  result.reply.get_child(boxed, 0);
  if (!boxed.get().is_of_type(Glib::VariantType("u"))) {
    return std::nullopt;
  }
  return Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(boxed.get()).get();
}

std::vector<int> WallboxStack::stop() {
  const int morvendStatus = morvend.stop();
  const int gatewardenStatus = gatewarden_ ? gatewarden_->stop(10s) : -1;
  const int tessardStatus = tessard.stop();
  return {morvendStatus, gatewardenStatus, tessardStatus};
}

}  // namespace gatewarden::session
