#pragma once

// Stand-ins of the services tessard follows, on the private bus, serving
// exactly what tessard reads of them: gatewarden's authorisation state and
// RemoteDeauthorization, morvend's SystemReady and per-connector session and
// status, tarnwick's firmware-state signal, and BlueZ's object manager and
// device connection state.

#include <FakeService.hpp>
#include <PrivateBus.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessardtest {

inline const std::string propertiesInterface = "org.freedesktop.DBus.Properties";

inline const std::string gatewardenName = "com.kovanta.gatewarden";
inline const std::string gatewardenPath = "/com/kovanta/Gatewarden1";
inline const std::string authorizationState = "com.kovanta.Authorization1.State";
inline const std::string authorizationManagement = "com.kovanta.Authorization1.Management";
std::string gatewardenBoardPath(unsigned board);
inline const std::string authorizationState2 = "com.kovanta.Authorization2.State";
std::string gatewarden2BoardPath(unsigned board);
// The AuthorizedTag (sua{sv}) of the second interface: (tag, type, {}).
Glib::VariantBase authorizedTag2(const std::string& tag, std::uint32_t type);

inline const std::string morvendName = "com.kovanta.morvend";
inline const std::string morvendPath = "/com/kovanta/Morvend1";
inline const std::string boxInterface = "com.kovanta.State2.Box";
inline const std::string chargingInterface = "com.kovanta.State2.Charging";
std::string morvendConnectorPath(unsigned board, unsigned connector);

inline const std::string tarnwickName = "com.kovanta.tarnwick";
inline const std::string tarnwickPath = "/com/kovanta/tarnwick";
inline const std::string tarnwickInterface = "com.kovanta.tarnwick.SwUpdateApi";

// A gatewarden with `boards` board objects of both versions, each with
// ChargingAuthStatus `authStatus`, the tag "#freecharging" (type 7 on the
// second) and AuthorizedSession ""; RemoteDeauthorization answers with no
// values. Owns its name when `own`.
std::unique_ptr<testtools::FakeService> startGatewarden(testtools::PrivateBus& bus, std::uint32_t authStatus,
                                                        unsigned boards = 1, bool own = true);
// Sets `board`'s authorisation as gatewarden does, on both versions, each
// property in a PropertiesChanged of its own: AuthorizedSession first (when
// given), then ChargingAuthStatus.
void authorise(testtools::FakeService& gatewarden, unsigned board, std::uint32_t status,
               const std::optional<std::string>& session = std::nullopt);

// morvend's published state.
struct MorvendState {
    std::optional<bool> systemReady;
    std::optional<std::uint32_t> sessionStatus;
    std::optional<std::uint32_t> connectorStatus;
};

// A morvend with "/com/kovanta/Morvend1" and one connector object per entry
// of `connectorsPerBoard`, every connector with the same state.
std::unique_ptr<testtools::FakeService> startMorvend(testtools::PrivateBus& bus, const MorvendState& state,
                                                     const std::vector<unsigned>& connectorsPerBoard = {1});

// A tarnwick serving its SwUpdateApi on "/com/kovanta/tarnwick".
std::unique_ptr<testtools::FakeService> startTarnwick(testtools::PrivateBus& bus);
// Emits NotifyFirmwareStateChange ("firmware", state) from `service`.
void notifyFirmwareState(testtools::FakeService& service, std::int32_t state);

// The parameters of one PropertiesChanged (s a{sv} as) with the entries in
// the given order and no invalidated names.
Glib::VariantContainerBase propertiesChanged(const std::string& interface,
                                             const std::vector<std::pair<std::string, Glib::VariantBase>>& entries);

// A BlueZ with the adapter "/org/bluez/hci0" and the devices the test adds.
// GetManagedObjects lists every device with its org.bluez.Device1
// (Connected, Address) unless the test has made the scan report something
// else for a path (reportInScan): the scan and the object can disagree, as
// when a device goes between the scan and a later read.
class FakeBluez {
public:
    static constexpr const char* name = "org.bluez";
    static constexpr const char* deviceInterface = "org.bluez.Device1";
    static constexpr const char* objectManagerInterface = "org.freedesktop.DBus.ObjectManager";

    explicit FakeBluez(testtools::PrivateBus& bus);

    // Serves a device object with Connected as given.
    void addDevice(const std::string& path, bool connected);
    // Sets Connected and emits PropertiesChanged.
    void setConnected(const std::string& path, bool connected);
    // Stops serving the device and emits InterfacesRemoved (path, [Device1]).
    void removeDevice(const std::string& path);
    // From now on the scan lists `path` with this Connected (nothing: a
    // device object without org.bluez.Device1), whatever the object says.
    void reportInScan(const std::string& path, std::optional<bool> connected);

    // From now on the scans (GetManagedObjects) are answered only by
    // answerScans(), as by a BlueZ that hangs; answerScans() answers the
    // held ones with what is listed then, and the later ones at once.
    void holdScans();
    void answerScans();
    // The scans that came.
    std::size_t scans() const;

    testtools::FakeService& service() { return service_; }

private:
    // GetManagedObjects' answer; mutex_ held.
    Glib::VariantContainerBase managedObjectsLocked() const;

    mutable std::mutex mutex_;  // guards the members below up to the service
    std::map<std::string, bool> devices_;
    std::map<std::string, std::optional<bool>> scanOverrides_;
    bool holding_ = false;
    std::vector<std::shared_ptr<testtools::FakeService::PendingReply>> held_;
    std::size_t scans_ = 0;
    // Last: it goes first, so that no call it answers reaches the members
    // above once they are gone.
    testtools::FakeService service_;
};

}  // namespace tessardtest
