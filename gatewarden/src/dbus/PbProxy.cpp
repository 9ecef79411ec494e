#include "gatewarden/src/dbus/PbProxy.hpp"

#include "gatewarden/src/dbus/Names.hpp"
#include "framework/Logger.hpp"
#include "gatewarden/src/topology/ConnectorId.hpp"

namespace gatewarden::dbus {

PbProxy::PbProxy() : Proxy(kServiceName, proxySettings()) {}

std::int32_t PbProxy::getPilotState(std::uint32_t powerBoard, std::uint32_t connector) {
  return getPropertyOrDefault<gint32>("PilotState", ConnectorId(powerBoard, connector).toObjectPath(kBasePath),
                                      kConnectorInterface, -1);
}

void PbProxy::readPilotState(std::uint32_t powerBoard, std::uint32_t connector,
                             std::function<void(std::int32_t)> done) {
  const std::string path = ConnectorId(powerBoard, connector).toObjectPath(kBasePath);
  const auto failed = [path](const std::string& why) {
    WALLBOX_LOG(3, "Failed to get Result for OBJ: `%s` IF: `%s` (Using default for property `%s`): %s",
                     path.c_str(), kConnectorInterface, "PilotState", why.c_str());
  };
  if (!connection()) {
    failed("no connection to the bus");
    done(-1);
    return;
  }
  const auto parameters = Glib::VariantContainerBase::create_tuple(
      {Glib::Variant<Glib::ustring>::create(kConnectorInterface), Glib::Variant<Glib::ustring>::create("PilotState")});
  const Glib::RefPtr<Gio::DBus::Connection> bus = connection();
  bus->call(
      path, "org.freedesktop.DBus.Properties", "Get", parameters,
      [bus, done, failed](Glib::RefPtr<Gio::AsyncResult>& result) {
        std::int32_t pilotState = -1;
        try {
          const Glib::VariantContainerBase reply = bus->call_finish(result);
          Glib::Variant<Glib::VariantBase> boxed;
          reply.get_child(boxed, 0);
          const Glib::VariantBase value = boxed.get();
          if (value.get_type_string() == "i") {
            pilotState = Glib::VariantBase::cast_dynamic<Glib::Variant<gint32>>(value).get();
          } else {
            failed("value of type " + value.get_type_string());
          }
        } catch (const Glib::Error& e) {
          failed(e.what());
        } catch (const std::exception& e) {
          failed(e.what());
        }
        done(pilotState);
      },
      kServiceName);
}

MorvendProxy::MorvendProxy() : Proxy(kServiceName, proxySettings()) {}

}  // namespace gatewarden::dbus
