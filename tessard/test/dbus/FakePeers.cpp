#include "FakePeers.hpp"

namespace tessardtest {

namespace {

const std::string authorizationStateXml = R"(<node>
  <interface name="com.kovanta.Authorization1.State">
    <property name="ChargingAuthStatus" type="u" access="read"/>
    <property name="AuthorizedTag" type="s" access="read"/>
    <property name="AuthorizedSession" type="s" access="read"/>
  </interface>
</node>)";

// The xml delimiter is needed here: the type "(sua{sv})" contains a closing parenthesis followed
// by a quote, which would end a plain raw string in the middle of the text.
const std::string authorizationState2Xml = R"xml(<node>
  <interface name="com.kovanta.Authorization2.State">
    <property name="ChargingAuthStatus" type="u" access="read"/>
    <property name="AuthorizedTag" type="(sua{sv})" access="read"/>
    <property name="AuthorizedSession" type="s" access="read"/>
  </interface>
</node>)xml";

const std::string authorizationManagementXml = R"(<node>
  <interface name="com.kovanta.Authorization1.Management">
    <method name="RemoteDeauthorization"/>
  </interface>
</node>)";

const std::string boxXml = R"(<node>
  <interface name="com.kovanta.State2.Box">
    <property name="SystemReady" type="b" access="read"/>
  </interface>
</node>)";

const std::string chargingXml = R"(<node>
  <interface name="com.kovanta.State2.Charging">
    <property name="Status" type="u" access="read"/>
    <property name="ChargingSessionStatus" type="u" access="read"/>
    <property name="TransactionStatus" type="u" access="read"/>
  </interface>
</node>)";

const std::string tarnwickXml = R"(<node>
  <interface name="com.kovanta.tarnwick.SwUpdateApi">
    <signal name="NotifyFirmwareStateChange">
      <arg name="firmware" type="s"/>
      <arg name="state" type="i"/>
    </signal>
  </interface>
</node>)";

const std::string objectManagerXml = R"(<node>
  <interface name="org.freedesktop.DBus.ObjectManager">
    <method name="GetManagedObjects">
      <arg name="objects" type="a{oa{sa{sv}}}" direction="out"/>
    </method>
    <signal name="InterfacesAdded">
      <arg name="object" type="o"/>
      <arg name="interfaces" type="a{sa{sv}}"/>
    </signal>
    <signal name="InterfacesRemoved">
      <arg name="object" type="o"/>
      <arg name="interfaces" type="as"/>
    </signal>
  </interface>
</node>)";

const std::string deviceXml = R"(<node>
  <interface name="org.bluez.Device1">
    <property name="Connected" type="b" access="read"/>
    <property name="Address" type="s" access="read"/>
  </interface>
</node>)";

// The caller names T explicitly because it fixes the D-Bus type, which has to match the XML:
// guint32 gives u, gint32 gives i, Glib::ustring gives s and bool gives b.
template <typename T>
Glib::VariantBase variant(const T& value)
{
    return Glib::Variant<T>::create(value);
}

}  // namespace

std::string gatewardenBoardPath(unsigned board)
{
    return gatewardenPath + "/PowerBoards/" + std::to_string(board);
}

std::string gatewarden2BoardPath(unsigned board)
{
    return "/com/kovanta/Gatewarden2/PowerBoards/" + std::to_string(board);
}

// Builds the structured tag of the second interface, whose type is (sua{sv}), with an empty
// dictionary at the end. The tag "#freecharging" with type 7 becomes ("#freecharging", 7, {}).
Glib::VariantBase authorizedTag2(const std::string& tag, std::uint32_t type)
{
    using Info = std::tuple<Glib::ustring, guint32, std::map<Glib::ustring, Glib::VariantBase>>;
    return Glib::Variant<Info>::create(Info{tag, type, {}});
}

// Board 1, connector 2 gives morvendPath followed by /PowerBoards/1/Connectors/2.
std::string morvendConnectorPath(unsigned board, unsigned connector)
{
    return morvendPath + "/PowerBoards/" + std::to_string(board) + "/Connectors/" + std::to_string(connector);
}

std::unique_ptr<testtools::FakeService> startGatewarden(testtools::PrivateBus& bus, std::uint32_t authStatus,
                                                        unsigned boards, bool own)
{
    auto service = std::make_unique<testtools::FakeService>(bus.address(), gatewardenName);
    service->serve(gatewardenPath, authorizationManagementXml);
    // The method is declared without output arguments, so an empty container is its complete
    // reply.
    service->onMethod(gatewardenPath, authorizationManagement, "RemoteDeauthorization",
                      [](const testtools::FakeService::Call&) { return Glib::VariantContainerBase(); });
    // Boards are numbered from 1, and each is served twice, under the old and the new path, with
    // the same status. With boards at 0 only the management object exists.
    for (unsigned board = 1; board <= boards; ++board) {
        service->serve(gatewardenBoardPath(board), authorizationStateXml);
        service->setProperty(gatewardenBoardPath(board), authorizationState, "ChargingAuthStatus",
                             variant<guint32>(authStatus), false);
        service->setProperty(gatewardenBoardPath(board), authorizationState, "AuthorizedTag",
                             variant<Glib::ustring>("#freecharging"), false);
        service->serve(gatewarden2BoardPath(board), authorizationState2Xml);
        service->setProperty(gatewarden2BoardPath(board), authorizationState2, "ChargingAuthStatus",
                             variant<guint32>(authStatus), false);
        service->setProperty(gatewarden2BoardPath(board), authorizationState2, "AuthorizedTag",
                             authorizedTag2("#freecharging", 7), false);
        // The session is a plain string on both interfaces, unlike the tag, so one loop can seed
        // both.
        for (const auto& [path, interface] : {std::pair{gatewardenBoardPath(board), authorizationState},
                                              std::pair{gatewarden2BoardPath(board), authorizationState2}})
            service->setProperty(path, interface, "AuthorizedSession", variant<Glib::ustring>(""), false);
    }
    // With own false the objects are ready but the name is not yet on the bus, so a test can start
    // its client first and call ownName() on the returned service later.
    if (own)
        service->ownName();
    return service;
}

// Updates both interface generations of one board. Without a session the previous
// AuthorizedSession stays in place, and AuthorizedTag is not touched in either case.
void authorise(testtools::FakeService& gatewarden, unsigned board, std::uint32_t status,
               const std::optional<std::string>& session)
{
    // The session goes before the status, so a client that reacts to the status change and then
    // reads the session finds the new one.
    if (session) {
        gatewarden.setProperty(gatewardenBoardPath(board), authorizationState, "AuthorizedSession",
                               variant<Glib::ustring>(*session));
        gatewarden.setProperty(gatewarden2BoardPath(board), authorizationState2, "AuthorizedSession",
                               variant<Glib::ustring>(*session));
    }
    gatewarden.setProperty(gatewardenBoardPath(board), authorizationState, "ChargingAuthStatus",
                           variant<guint32>(status));
    gatewarden.setProperty(gatewarden2BoardPath(board), authorizationState2, "ChargingAuthStatus",
                           variant<guint32>(status));
}

// The vector holds one connector count per board: {2, 1} serves connectors 1 and 2 on board 1 and
// connector 1 on board 2. Optional fields left empty in the state are not given a value here,
// while TransactionStatus starts at 0 on each connector.
std::unique_ptr<testtools::FakeService> startMorvend(testtools::PrivateBus& bus, const MorvendState& state,
                                                     const std::vector<unsigned>& connectorsPerBoard)
{
    auto service = std::make_unique<testtools::FakeService>(bus.address(), morvendName);
    service->serve(morvendPath, boxXml);
    if (state.systemReady)
        service->setProperty(morvendPath, boxInterface, "SystemReady", variant<bool>(*state.systemReady), false);
    for (unsigned board = 1; board <= connectorsPerBoard.size(); ++board) {
        // Board numbers start at 1 but the vector index at 0, hence board - 1.
        for (unsigned connector = 1; connector <= connectorsPerBoard[board - 1]; ++connector) {
            const std::string path = morvendConnectorPath(board, connector);
            service->serve(path, chargingXml);
            if (state.sessionStatus)
                service->setProperty(path, chargingInterface, "ChargingSessionStatus",
                                     variant<guint32>(*state.sessionStatus), false);
            if (state.connectorStatus)
                service->setProperty(path, chargingInterface, "Status", variant<guint32>(*state.connectorStatus),
                                     false);
            service->setProperty(path, chargingInterface, "TransactionStatus", variant<guint32>(0), false);
        }
    }
    service->ownName();
    return service;
}

std::unique_ptr<testtools::FakeService> startTarnwick(testtools::PrivateBus& bus)
{
    auto service = std::make_unique<testtools::FakeService>(bus.address(), tarnwickName);
    service->serve(tarnwickPath, tarnwickXml);
    service->ownName();
    return service;
}

// The tuple must have the signature (si) declared in the XML. The first argument is fixed, so a
// test varies only the state.
void notifyFirmwareState(testtools::FakeService& service, std::int32_t state)
{
    service.emitSignal(tarnwickPath, tarnwickInterface, "NotifyFirmwareStateChange",
                       Glib::VariantContainerBase::create_tuple(
                           {variant<Glib::ustring>("firmware"), variant<gint32>(state)}));
}

// Builds the (sa{sv}as) arguments of the standard PropertiesChanged signal, with the list of
// invalidated properties left empty. The result is only returned; emitting it is up to the caller.
Glib::VariantContainerBase propertiesChanged(const std::string& interface,
                                             const std::vector<std::pair<std::string, Glib::VariantBase>>& entries)
{
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    for (const auto& [name, value] : entries)
        g_variant_builder_add(&changed, "{sv}", name.c_str(), const_cast<GVariant*>(value.gobj()));
    // g_variant_new consumes the builder passed for a{sv}, so it needs no separate end or clear
    // and must not be used again afterwards.
    GVariant* parameters =
        g_variant_new("(sa{sv}@as)", interface.c_str(), &changed, g_variant_new_strv(nullptr, 0));
    return Glib::VariantContainerBase(parameters);  // sinks the floating reference
}

FakeBluez::FakeBluez(testtools::PrivateBus& bus) : service_(bus.address(), name)
{
    service_.serve("/", objectManagerXml);
    // The reply is deferred so that a scan can be left unanswered while the test changes devices.
    // A scan is counted on arrival, even if its answer is held.
    service_.onMethodDeferred(
        "/", objectManagerInterface, "GetManagedObjects",
        [this](const testtools::FakeService::Call&, std::shared_ptr<testtools::FakeService::PendingReply> reply) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++scans_;
            if (holding_) {
                held_.push_back(std::move(reply));
                return;
            }
            reply->returnValue(managedObjectsLocked());
        });
    service_.ownName();
}

void FakeBluez::holdScans()
{
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = true;
}

// Held scans are answered with the devices as they are now, not as they were when the call came
// in. Later scans are answered at once again.
void FakeBluez::answerScans()
{
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = false;
    for (const auto& reply : held_)
        reply->returnValue(managedObjectsLocked());
    held_.clear();
}

std::size_t FakeBluez::scans() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return scans_;
}

// The object is served before it enters the map, so a scan does not list a device whose properties
// cannot be read yet. No InterfacesAdded is emitted here.
void FakeBluez::addDevice(const std::string& path, bool connected)
{
    service_.serve(path, deviceXml);
    service_.setProperty(path, deviceInterface, "Address", variant<Glib::ustring>("00:11:22:33:44:55"), false);
    service_.setProperty(path, deviceInterface, "Connected", variant<bool>(connected), false);
    std::lock_guard<std::mutex> lock(mutex_);
    devices_[path] = connected;
}

// Expects a path already added, since the map access would otherwise create an entry. The map
// changes before the property, so a client that scans in response to the change sees the same
// state.
void FakeBluez::setConnected(const std::string& path, bool connected)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        devices_[path] = connected;
    }
    service_.setProperty(path, deviceInterface, "Connected", variant<bool>(connected), true);
}

// The device leaves the map and the bus before the signal goes out, so a client that rescans on
// InterfacesRemoved no longer gets it from the map. An override set by reportInScan stays and
// still lists the path.
void FakeBluez::removeDevice(const std::string& path)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        devices_.erase(path);
    }
    service_.unserve(path);
    service_.emitSignal("/", objectManagerInterface, "InterfacesRemoved",
                        Glib::VariantContainerBase::create_tuple(
                            {Glib::Variant<Glib::DBusObjectPathString>::create(path),
                             Glib::Variant<std::vector<Glib::ustring>>::create({deviceInterface})}));
}

// Makes scans differ from the served objects. A value lists the path with that Connected state,
// and an empty optional lists it without the Device1 interface. The override lasts as long as this
// object or until it is replaced.
void FakeBluez::reportInScan(const std::string& path, std::optional<bool> connected)
{
    std::lock_guard<std::mutex> lock(mutex_);
    scanOverrides_[path] = connected;
}

// The caller must hold mutex_; it is not taken here.
Glib::VariantContainerBase FakeBluez::managedObjectsLocked() const
{
    std::map<std::string, std::optional<bool>> listed;
    for (const auto& [path, connected] : devices_)
        listed[path] = connected;
    // Overrides come second so that they win. With device A connected and overrides A empty and B
    // true, A is listed without Device1 and B as connected.
    for (const auto& [path, connected] : scanOverrides_)
        listed[path] = connected;
    GVariantBuilder objects;
    g_variant_builder_init(&objects, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
    // The adapter entry is written unconditionally, so the reply is not empty even without
    // devices.
    g_variant_builder_open(&objects, G_VARIANT_TYPE("{oa{sa{sv}}}"));
    g_variant_builder_add(&objects, "o", "/org/bluez/hci0");
    g_variant_builder_add_parsed(&objects, "{'org.bluez.Adapter1': {'Powered': <true>}}");
    g_variant_builder_close(&objects);
    for (const auto& [path, connected] : listed) {
        g_variant_builder_open(&objects, G_VARIANT_TYPE("{oa{sa{sv}}}"));
        g_variant_builder_add(&objects, "o", path.c_str());
        // This tests whether a state is present, not its value: a disconnected device still gets
        // Device1, with Connected false. The empty dictionaries need the @a{sv} annotation because
        // their type cannot be inferred from {}.
        if (connected)
            g_variant_builder_add_parsed(&objects,
                                         "{'org.bluez.Device1': {'Connected': <%b>, 'Address': <'00:11:22:33:44:55'>},"
                                         " 'org.freedesktop.DBus.Properties': @a{sv} {}}",
                                         static_cast<gboolean>(*connected));
        else
            g_variant_builder_add_parsed(&objects, "{'org.freedesktop.DBus.Properties': @a{sv} {}}");
        g_variant_builder_close(&objects);
    }
    // A method reply is a tuple of its output arguments, so the dictionary is wrapped as the
    // single element.
    return Glib::VariantContainerBase::create_tuple(Glib::VariantBase(g_variant_builder_end(&objects)));
}

}  // namespace tessardtest
