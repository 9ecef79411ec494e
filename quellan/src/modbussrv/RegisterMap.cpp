#include "modbussrv/TcpServer.hpp"

#include "ems/CableStateRegister.hpp"
#include "ems/ChargeControlRegister.hpp"
#include "ems/ChargePointStateRegister.hpp"
#include "ems/ChargePowerRegister.hpp"
#include "ems/ChargeStateRegister.hpp"
#include "ems/ChargedEnergyRegister.hpp"
#include "ems/ChargingTimeRegister.hpp"
#include "ems/CommunicationTimeoutRegister.hpp"
#include "ems/CurrentLimitRegister.hpp"
#include "ems/EnergyMeterRegister.hpp"
#include "ems/ErrorCodeRegister.hpp"
#include "ems/EvseStateRegister.hpp"
#include "ems/LifeBitRegister.hpp"
#include "ems/MaxCurrentRegister.hpp"
#include "ems/MinCurrentRegister.hpp"
#include "ems/PhaseCurrentRegister.hpp"
#include "ems/PhasePowerRegister.hpp"
#include "ems/SafeCurrentRegister.hpp"
#include "ems/SmartVehicleRegister.hpp"
#include "ems/TimeOfDayRegister.hpp"
#include "ems/TotalChargeActivePowerRegister.hpp"
#include "ems/UserIdRegister.hpp"
#include "nmstate/QuellanState.hpp"
#include "util/LifeMonitor.hpp"

#include <memory>

namespace modbussrv {

// The energy-management map of HEMS mode:
//   input    1000 ChargePointState  1001 ChargeState  1002 EvseState
//            1004 CableState  1006 ErrorCode  1008/1010/1012 CurrentL1..L3 (mA)
//            1020 TotalChargeActivePower  1024/1028/1032 PowerL1..L3 (W, 32 bit)
//            1036 EnergyMeter (Wh, 32 bit)  1100 MaxCurrent  1102 MinCurrent
//            1104 MaxCurrentEVSE  1106 MaxCurrentCable  1108 MaxCurrentEV (A)
//            1502 ChargedEnergy (Wh)  1504 StartTime  1508 ChargingTime
//            1512 StopTime (32 bit)  1600..1609 UserId (20 bytes)  1620 SmartVehicle
//   holding  2000 SafeCurrent (A)  2002 CommunicationTimeout (s)
//            5000 ChargePower (W, 32 bit)  5004 CurrentLimit (A, write only)
//            5006 ChargeControl (write only)  6000 LifeBit
// Only 1000..1002 and 1600..1609 are runs of adjacent registers. LifeBit
// owns the life monitor, which starts its timer here; the HEMS's first life
// sign removes a safe current left from before the server.
ems::MappableRegVector TcpServer::createRegisters(nmstate::QuellanState& state)
{
    using Monitor = util::LifeMonitor;
    dbus::ProxyContainer& proxies = state.getProxyContainer();
    ems::MappableRegVector map;

    auto lifeBit = std::make_unique<ems::LifeBitRegister<Monitor>>(state);
    Monitor* monitor = lifeBit->getMonitor();
    // A safe current may be in place from before this server: the mode
    // loop's monitor that stood in while the network was away leaves it, and
    // the removal at the start of the pass may have failed. A HEMS that gives
    // life signs is alive, so its first life sign removes it; the map's own
    // time-out applies it again when the HEMS falls silent.
    monitor->adoptLeftOverSafeCurrent();
    map.add(std::make_unique<ems::CommunicationTimeoutRegister<Monitor>>(monitor));
    map.add(std::make_unique<ems::SafeCurrentRegister<Monitor>>(monitor));
    map.add(std::move(lifeBit));

    nmstate::ProfilesAtLumend& profiles = state.profilesAtLumend();
    map.add(std::make_unique<ems::CurrentLimitRegister>(std::chrono::milliseconds(1000), &profiles));
    map.add(std::make_unique<ems::ChargePowerRegister>(proxies, std::chrono::milliseconds(1000), &profiles));
    map.add(std::make_unique<ems::ChargeControlRegister>());
    map.add(std::make_unique<ems::ChargeStateRegister>(proxies));
    map.add(std::make_unique<ems::CableStateRegister>(proxies));
    map.add(std::make_unique<ems::ChargedEnergyRegister>(proxies));
    map.add(std::make_unique<ems::ChargePointStateRegister>(proxies));
    map.add(std::make_unique<ems::CurrentL1Register>(proxies));
    map.add(std::make_unique<ems::CurrentL2Register>(proxies));
    map.add(std::make_unique<ems::CurrentL3Register>(proxies));
    map.add(std::make_unique<ems::EnergyMeterRegister>(proxies));
    map.add(std::make_unique<ems::MaxCurrentRegister>(proxies));
    map.add(std::make_unique<ems::MaxCurrentCableRegister>(proxies));
    map.add(std::make_unique<ems::MaxCurrentEvRegister>(proxies));
    map.add(std::make_unique<ems::MaxCurrentEvseRegister>(proxies));
    map.add(std::make_unique<ems::MinCurrentRegister>());
    map.add(std::make_unique<ems::PowerL1Register>(proxies));
    map.add(std::make_unique<ems::PowerL2Register>(proxies));
    map.add(std::make_unique<ems::PowerL3Register>(proxies));
    map.add(std::make_unique<ems::SmartVehicleRegister>());
    map.add(std::make_unique<ems::TotalChargeActivePowerRegister>(proxies));
    map.add(std::make_unique<ems::EvseStateRegister>(state));
    map.add(std::make_unique<ems::UserIdRegister1>(proxies));
    map.add(std::make_unique<ems::UserIdRegister2>(proxies));
    map.add(std::make_unique<ems::UserIdRegister3>(proxies));
    map.add(std::make_unique<ems::UserIdRegister4>(proxies));
    map.add(std::make_unique<ems::UserIdRegister5>(proxies));
    map.add(std::make_unique<ems::StartTimeRegister>(proxies));
    map.add(std::make_unique<ems::ChargingTimeRegister>(proxies));
    map.add(std::make_unique<ems::StopTimeRegister>(proxies));
    map.add(std::make_unique<ems::ErrorCodeRegister>(proxies));
    return map;
}

}  // namespace modbussrv
