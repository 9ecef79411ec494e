#pragma once

#include "interfaces/Charging_PowerBoardServices.hpp"
#include "interfaces/Configuration.hpp"
#include "interfaces/OCPP_ChargingServices.hpp"
#include "interfaces/Reboot_ChargingServices.hpp"
#include "tessard/src/configuring/ChargingConfigurator.hpp"

#include <memory>
#include <string>

namespace Charging {

// The charging side of the board for the D-Bus interfaces that speak in
// charging terms (com.kovanta.tessard.Ocpp and com.kovanta.tessard.Reboot):
// enabling and disabling the charger become availability changes of the
// board, the reboot side disables the charger at once or asks whether a
// vehicle is connected. It also serves the charging configuration
// "corvane.conf" of the state directory.
//
// Holds the board services by reference: start-up creates the router after
// the PowerBoard and destroys it before. No lock of its own; the operations
// run on the caller's thread (the D-Bus main loop) with the concurrency of
// the board operations they call.
class ChargingSignalRouter final : public Interfaces::Explicit::OCPP_ChargingServices,
                                   public Interfaces::Explicit::Reboot_ChargingServices,
                                   public configuring::Configuration {
public:
    // Reads "<stateDirectory>/corvane.conf" and its default file and starts
    // the file's writer. An empty `stateDirectory` means $STATE_DIRECTORY;
    // throws std::logic_error without one, and what reading the file throws.
    explicit ChargingSignalRouter(Charging_PowerBoardServices& board, const std::string& stateDirectory = {},
                                  const configuring::FileStoreSettings& settings = {});
    // Stores a pending configuration change and stops the writer.
    ~ChargingSignalRouter() override;

    ChargingSignalRouter(const ChargingSignalRouter&) = delete;
    ChargingSignalRouter& operator=(const ChargingSignalRouter&) = delete;

    // Availability 1 / 0 through the board; 1 in effect, 0 scheduled for the
    // end of the session. disableCharger throws std::logic_error while the
    // connector is Preparing; board command failures pass on.
    std::uint32_t enableCharger() override;
    std::uint32_t disableCharger() override;
    // No effect.
    void transactionStarted() override;
    void transactionStopped() override;

    // The charger off now through the board's switch, leaving the
    // availability as it is; held off until another authorisation or an
    // empty connector.
    void disableChargerNow() override;
    // Whether the pilot state is not 0 (no vehicle); InvalidData before the
    // board's first EVSE status.
    bool isVehicleConnected() override;

    // "corvane.conf": any key that the file or its default file holds,
    // checked for its type only.
    std::map<Glib::ustring, Glib::VariantBase> getConfiguration(const std::vector<std::string>& keys) override;
    void setConfiguration(const std::map<Glib::ustring, Glib::VariantBase>& values) override;

private:
    Charging_PowerBoardServices& board_;
    const std::shared_ptr<Configurator> configurator_;
};

}  // namespace Charging
