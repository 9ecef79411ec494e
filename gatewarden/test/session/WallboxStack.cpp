/*
 * Brings up tessard, gatewarden and morvend on one private bus and gives tests one place to drive
 * and read them. The constructor fixes the start order, and stop() takes the daemons down in
 * reverse. Calls to gatewarden go through one client connection of the stack's own, and its
 * helpers turn a failed call into error text or an empty optional instead of throwing. Board
 * checks work on the simulator's request log: a test takes a mark, acts, then asks what came after
 * it.
 */
#include "WallboxStack.hpp"

#include <stdexcept>

#include "Eventually.hpp"
#include "TessardBusNames.hpp"

namespace gatewarden::session {

using namespace std::chrono_literals;

WallboxStack::WallboxStack() : WallboxStack(Options{}) {}

namespace {

// Counts across all stacks of the test process, so that two stacks never write the same boot id.
int boots = 0;

}  // namespace

WallboxStack::WallboxStack(const Options& options)
    : tessard(bus), morvend(bus), gatewarden(bus), client_(bus.connect()) {
  // The file has to exist before the first start, since the daemons are pointed at it through
  // their environment.
  newBoot();
  for (testtools::DaemonProcess* daemon : {static_cast<testtools::DaemonProcess*>(&tessard),
                                           static_cast<testtools::DaemonProcess*>(&morvend),
                                           static_cast<testtools::DaemonProcess*>(&gatewarden)}) {
    daemon->options().environment["WALLBOX_BOOT_ID_FILE"] = boot.path("boot_id");
  }
  tessard.start(options.tessardOptions);
  // tessard follows gatewarden and morvend by name from its start on: once
  // it has the bus's answer that neither has an owner yet, its readers are
  // subscribed (their match rules at the bus) and report the owner to come.
  // Its "setup listener: ..." lines come before the readers are made.
  for (const char* peer : {"gatewarden", "morvend"}) {
    if (!tessard.logged(6, std::string(peer) + " is not on the bus: its values are read when it comes", 20s)) {
      // A throw here leaves the constructor unfinished, so ~WallboxStack() does not run; the
      // members clean up through their own destructors.
      throw std::runtime_error(std::string("tessard does not follow ") + peer + ":\n" + tessard.output());
    }
  }
  // gatewarden's FreeCharging is stored; the other keys keep their defaults.
  gatewarden.start(options.freeCharging);
  // Placed before morvend's start so that gatewarden's match rules are at the bus before morvend
  // can send anything.
  pingGatewarden();
  morvend.start(options.morvendEnvironment);
}

WallboxStack::~WallboxStack() { stop(); }

// The first stack writes "test-boot-1", and a later newBoot() on it "test-boot-2".
// restartGatewarden() does not call this, so a plain restart stays within the same boot.
void WallboxStack::newBoot() { boot.write("boot_id", "test-boot-" + std::to_string(++boots) + "\n"); }

void WallboxStack::restartGatewarden() {
  gatewarden.startAgain();
  pingGatewarden();
}

bool WallboxStack::awaitGatewarden(std::chrono::milliseconds timeout) {
  const auto& ready = gatewarden.options().ready;
  // The name alone is not enough: the daemon's own ready check, where one is set, must hold in the
  // same round.
  if (!testtools::eventually([&] { return bus.nameOwner(kGatewardenName) && (!ready || ready(gatewarden)); },
                             timeout)) {
    return false;
  }
  pingGatewarden();
  return true;
}

// The bus handles one connection's messages in order, so a reply from gatewarden proves that its
// earlier match rules were handled.
void WallboxStack::pingGatewarden() {
  testtools::callMethod(client_, kGatewardenName, kGatewarden1, "org.freedesktop.DBus.Peer", "Ping");
}

testtools::CallResult WallboxStack::callGatewarden(const std::string& path, const std::string& interface,
                                                   const std::string& method,
                                                   const Glib::VariantContainerBase& parameters, int timeout_ms) {
  return testtools::callMethod(client_, kGatewardenName, path, interface, method, parameters, timeout_ms);
}

std::optional<std::uint32_t> WallboxStack::gatewardenU(const std::string& path, const std::string& interface,
                                                       const std::string& property) {
  const auto result = testtools::getProperty(client_, kGatewardenName, path, interface, property);
  if (!result.ok) {
    return std::nullopt;
  }
  Glib::Variant<Glib::VariantBase> boxed;
  result.reply.get_child(boxed, 0);
  // The reply is a tuple holding a variant, unwrapped above. The type is checked first because
  // cast_dynamic throws on a mismatch; another type counts as unreadable.
  if (!boxed.get().is_of_type(Glib::VariantType("u"))) {
    return std::nullopt;
  }
  return Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(boxed.get()).get();
}

std::string WallboxStack::authorise(const std::string& tag, int timeout_ms) {
  const auto call = callGatewarden(kGatewarden1, kManagement1, "RemoteAuthorization",
                                   Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(tag)),
                                   timeout_ms);
  // Error text always contains ": ", so it cannot be mistaken for the empty string of success.
  return call.ok ? "" : call.errorName + ": " + call.errorMessage;
}

std::string WallboxStack::configureGatewarden(const std::map<Glib::ustring, Glib::VariantBase>& values) {
  const auto call = callGatewarden(kGatewarden1, kConfig, "SetConfiguration",
                                   Glib::VariantContainerBase::create_tuple(
                                       Glib::Variant<std::map<Glib::ustring, Glib::VariantBase>>::create(values)));
  return call.ok ? "" : call.errorName + ": " + call.errorMessage;
}

std::string WallboxStack::authorizedTag() {
  const auto result = testtools::getProperty(client_, kGatewardenName, kBoard1Of2, kAuthState2, "AuthorizedTag");
  if (!result.ok) {
    return result.errorMessage;
  }
  Glib::Variant<Glib::VariantBase> boxed;
  result.reply.get_child(boxed, 0);
  // Printed with types, a tag reads like ('CARD-0001', uint32 0, @a{sv} {}), which tests compare
  // as text.
  return boxed.get().print(true);
}

namespace {

// A string property's value, or the error of its read.
std::string stringOf(const testtools::CallResult& result) {
  if (!result.ok) {
    return result.errorMessage;
  }
  Glib::Variant<Glib::VariantBase> boxed;
  result.reply.get_child(boxed, 0);
  if (!boxed.get().is_of_type(Glib::VariantType("s"))) {
    // A value of another type is returned in printed form, so a failed comparison shows what came.
    return boxed.get().print(true);
  }
  return Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(boxed.get()).get();
}

}  // namespace

std::string WallboxStack::authorizedSession() {
  return stringOf(testtools::getProperty(client_, kGatewardenName, kBoard1Of2, kAuthState2, "AuthorizedSession"));
}

std::string WallboxStack::vehicleSession() {
  return stringOf(tessard.get(tessardtest::connectorPath, tessardtest::connectorInterface, "VehicleSession"));
}

void WallboxStack::vehicle(std::int32_t pilot, std::int32_t charger) { tessard.vehicle(pilot, charger); }

std::size_t WallboxStack::boardMark() {
  const auto requests = board().requests();
  // With 41 as the last index the mark is 42, and boardReceived() accepts 42 and above; an empty
  // log gives 0, which admits every request.
  return requests.empty() ? 0 : requests.back().index + 1;
}

bool WallboxStack::boardReceived(const std::string& command, std::size_t mark, std::chrono::milliseconds timeout) {
  return board()
      .waitForRequest(
          [&](const kexsim::LoggedRequest& r) {
            // A request that was logged with another outcome does not count, even if its command
            // matches.
            return r.index >= mark && r.command == command && r.outcome == kexsim::Outcome::Answered;
          },
          timeout)
      .has_value();
}

std::vector<int> WallboxStack::stop() {
  const int morvendStatus = morvend.stop();
  const int gatewardenStatus = gatewarden.stop();
  const int tessardStatus = tessard.stop();
  return {morvendStatus, gatewardenStatus, tessardStatus};
}

}  // namespace gatewarden::session
