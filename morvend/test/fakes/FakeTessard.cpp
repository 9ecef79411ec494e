/*
 * Serves a tree of power boards and connectors with settable properties, as tessard would show it.
 * The constructor publishes the board count, then each board with its connector count, then each
 * connector with its start values, so a client can work out every path from the counts. Afterwards
 * setConnector changes values silently, while changeConnector stores and announces them. Board and
 * connector objects go through issues_, the other two directly through service_.
 */
#include "FakeTessard.hpp"

namespace {

const char* const managerXml = R"(<node>
  <interface name='com.kovanta.Info1.Manager.PowerBoard'>
    <property name='NumberOfPowerBoards' type='u' access='read'/>
  </interface>
</node>)";

// A fragment without a node element: the constructor joins it with the Issues interface inside one
// node, so both interfaces sit on the same object.
const char* const boardInterfaceXml = R"(  <interface name='com.kovanta.Info1.Board.PowerBoard'>
    <property name='NumberOfConnectors' type='u' access='read'/>
  </interface>
)";

const char* const connectorInterfaceXml = R"(  <interface name='com.kovanta.PowerBoardManager2.Connector'>
    <property name='AvailabilityState' type='u' access='read'/>
    <property name='ChargerState' type='u' access='read'/>
    <property name='PilotState' type='i' access='read'/>
    <property name='CurrentLimit' type='i' access='read'/>
  </interface>
)";

const char* const chargingXml = R"(<node>
  <interface name='com.kovanta.tessard.EvseStateObserver'>
    <signal name='UpdateChargerLockedByError'>
      <arg type='au' name='errors'/>
    </signal>
  </interface>
</node>)";

}  // namespace

std::string FakeTessard::boardPath(std::uint32_t board)
{
    return std::string(managerPath) + "/PowerBoards/" + std::to_string(board);
}

// Board 1, connector 2 gives /com/kovanta/PowerBoardManager2/PowerBoards/1/Connectors/2. The
// numbers are not checked against the counts given to the constructor.
std::string FakeTessard::connectorPath(std::uint32_t board, std::uint32_t connector)
{
    return boardPath(board) + "/Connectors/" + std::to_string(connector);
}

FakeTessard::FakeTessard(const std::string& address, std::uint32_t boards, std::uint32_t connectors)
    : FakeIssuePeer(address, "com.kovanta.tessard")
{
    service_.serve(managerPath, managerXml);
    service_.setProperty(managerPath, "com.kovanta.Info1.Manager.PowerBoard", "NumberOfPowerBoards",
                         Glib::Variant<guint32>::create(boards), false);
    service_.serve("/com/kovanta/charging", chargingXml);
    // Both loops run from 1 up to and including the count: 2 boards with 1 connector each give
    // PowerBoards/1/Connectors/1 and PowerBoards/2/Connectors/1. The published counts come from
    // the same arguments and so match the served objects.
    for (std::uint32_t board = 1; board <= boards; ++board) {
        issues_.serve(boardPath(board),
                      std::string("<node>\n") + boardInterfaceXml + IssuesPublisher::interfaceXml() + "</node>");
        service_.setProperty(boardPath(board), "com.kovanta.Info1.Board.PowerBoard", "NumberOfConnectors",
                             Glib::Variant<guint32>::create(connectors), false);
        for (std::uint32_t connector = 1; connector <= connectors; ++connector) {
            issues_.serve(connectorPath(board, connector), std::string("<node>\n") + connectorInterfaceXml +
                                                               IssuesPublisher::interfaceXml() + "</node>");
            setConnector(board, connector, 1, 0, 0);
        }
    }
}

void FakeTessard::setConnector(std::uint32_t board, std::uint32_t connector, std::uint32_t availability,
                               std::uint32_t charger, std::int32_t pilot, std::int32_t currentLimit)
{
    // The variant types have to match connectorInterfaceXml: availability and charger state are
    // unsigned (u), pilot state and current limit signed (i).
    const std::string path = connectorPath(board, connector);
    service_.setProperty(path, connectorInterface, "AvailabilityState", Glib::Variant<guint32>::create(availability),
                         false);
    service_.setProperty(path, connectorInterface, "ChargerState", Glib::Variant<guint32>::create(charger), false);
    service_.setProperty(path, connectorInterface, "PilotState", Glib::Variant<gint32>::create(pilot), false);
    service_.setProperty(path, connectorInterface, "CurrentLimit", Glib::Variant<gint32>::create(currentLimit),
                         false);
}

void FakeTessard::changeConnector(std::uint32_t board, std::uint32_t connector,
                                  const std::map<Glib::ustring, Glib::VariantBase>& changed)
{
    const std::string path = connectorPath(board, connector);
    // Values are stored first, without a signal of their own, so a client that reads on the
    // announcement below gets the new ones. Changing ChargerState and PilotState together thus
    // reaches it as one signal with two entries, not as two signals. The variants pass through
    // unchanged, so the caller picks the right type, such as guint32 for ChargerState.
    for (const auto& [name, value] : changed)
        service_.setProperty(path, connectorInterface, name, value, false);
    service_.emitSignal(path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                        Glib::VariantContainerBase::create_tuple(
                            {Glib::Variant<Glib::ustring>::create(connectorInterface),
                             Glib::Variant<std::map<Glib::ustring, Glib::VariantBase>>::create(changed),
                             Glib::Variant<std::vector<Glib::ustring>>::create({})}));
}

void FakeTessard::lockedByError(const std::vector<guint32>& codes)
{
    // The signal comes from one fixed path whatever the number of boards, and its body carries
    // only the codes, no board or connector. Nothing is stored, so the codes cannot be read back
    // later.
    service_.emitSignal("/com/kovanta/charging", "com.kovanta.tessard.EvseStateObserver", "UpdateChargerLockedByError",
                        Glib::VariantContainerBase::create_tuple(Glib::Variant<std::vector<guint32>>::create(codes)));
}
