#pragma once

#include <kex/ChargePlatform.hpp>
#include <kex/InfoRecords.hpp>
#include <kex/StatusRecords.hpp>
#include <kex/Units.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace PowerBoardManager {

// The operations through which tessard talks to its power board. Each one
// runs one KEX exchange (or one read into the data store) on the command
// worker, paced and retried, and blocks its caller until it has run; it
// returns, or throws the exception of the final attempt. Callable from any
// thread except the command worker itself.
class PowerBoardCheckerCommunicator {
public:
    virtual ~PowerBoardCheckerCommunicator() = default;

    // "disable", ahead of every command and read that waits.
    virtual void disableCharger() = 0;
    // The charger's switch, the one way "enable" goes out (the charger's
    // follower has the limit right before and after it): "enable" when
    // `enable` and `stillWanted()` (asked on the command worker as each
    // attempt goes out, after the pacing: it must not wait for the board)
    // says so, else "disable"; ahead of the queued polls and settings (and
    // a "disable" asked as such ahead of the urgent reads too, the limit's
    // read-back among them: a switch-off is the next exchange). `enabled`
    // says which one the last attempt sent, also when it throws.
    // An empty `stillWanted` keeps `enable`.
    virtual void switchCharger(bool enable, const std::function<bool()>& stillWanted, bool& enabled) = 0;
    // While held (holds count), the queued polls and settings wait and only
    // the charger's commands go out: what decides the charger's next command
    // holds them from the moment it learns of an input until that command
    // is queued (or none is needed). Any thread, the command worker too.
    virtual void holdOrdinaryCommands() = 0;
    virtual void releaseOrdinaryCommands() = 0;
    virtual void setChargerEnabledAfterLostCommunication() = 0;    // "oasaas,0"
    virtual void setChargerDisabledAfterLostCommunication() = 0;   // "oasaas,1"
    virtual void setChargerEnabledAfterVehicleDisconnect() = 0;    // "adud,0"
    virtual void enablePowerBoardCrcUsage() = 0;                   // "crc,1"
    virtual void disablePowerBoardCrcUsage() = 0;                  // "crc,0"
    virtual void enableCommunicationTimeout() = 0;                 // "tocfg,1"
    virtual void enableAcknowledgment() = 0;                       // "ack,1"
    virtual void unlockConnector() = 0;                            // "unlock"
    // "voltageTolerance"; only to boards of KEX revision 0AD and later, for
    // older ones an error line and no command.
    virtual void setVoltageTolerances(const Kex::VoltageTolerances& tolerances) = 0;
    virtual void triggerPowerBoardReset() = 0;                     // "varm_boot"
    virtual void setCommunicationTimeout(const Units::Time& timeout) = 0;     // "timeout"
    virtual void setStreamedStatusInterval(const Units::Time& interval) = 0;  // "stream"
    // "curr_lim" ahead of the queued polls and settings (the limit the
    // board's follower brings), waited for; each attempt only while
    // `stillWanted` (empty: always) says so as it is taken, so that a
    // switch-off asked meanwhile goes next in place of an attempt after a
    // failed one. `sending` (when given) runs on the command worker right
    // before each attempt's frame goes out, after what the silence before it
    // showed; `acknowledged` (when given) on the command worker once the
    // board has acknowledged it, before the next exchange. Throws the
    // failure of the last attempt.
    enum class LimitSent {
        Acknowledged,
        NotSent,    // no attempt went out
        Abandoned,  // an attempt went unanswered and the next one was no longer wanted
    };
    virtual LimitSent setCurrentLimitFirst(const Units::Current& current, const std::function<bool()>& stillWanted,
                                           const std::function<void()>& sending,
                                           const std::function<void()>& acknowledged) = 0;
    virtual void setDefaultCurrentLimit(const Units::Current& current) = 0;   // "curr_lim_def"
    // "comstatus" with the set of flags tessard holds less / plus one flag.
    // The first change starts from the set of the stored configuration
    // status (InvalidData while none has been read); the set is held before
    // it is sent, also when the send fails.
    virtual void removeComBoardStatus(Kovanta_ChargePlatform::ComBoardStatus status) = 0;
    virtual void addComBoardStatus(Kovanta_ChargePlatform::ComBoardStatus status) = 0;
    // The set-up's settings step: while no set is held, takes the stored
    // configuration status's set as tessard's (a start takes up the board's
    // flags); else, when the stored set differs (a board that started anew
    // has cleared its flags), "comstatus" with the held set, logged at
    // warning (debug while it repeats). Whether it sent. InvalidData while
    // no configuration status has been read.
    virtual bool restoreComBoardStatus() = 0;
    virtual void setDimmingFactor(const Units::Percent& factor) = 0;          // "dimfactor"
    virtual void setSoftDipSwitches(const Kex::SoftDipSwitches& switches) = 0; // "softdip"
    virtual void setRandomisedDelayRange(const Units::Time& range) = 0;       // "setrnddelayrange"
    virtual void setSkipRandomisedDelay() = 0;                     // "cancelrnddelay"
    virtual void notifySystemTimeUpdated() = 0;                    // "systime" with the wall-clock seconds
    // Hears, on the command worker and in the order of the exchanges, the
    // wall-clock seconds taken before each "systime" that the board
    // acknowledged (it got at least that); empty: nobody. Any thread.
    virtual void setSystemTimeCallback(std::function<void(std::uint64_t set_s)> callback) = 0;
    // Reads into the data store: "charge" ("statistics" from 0AB on), "?",
    // "getcfg_ext", "status_ext", "getbasicinfo".
    virtual void triggerUpdateChargeInfo() = 0;
    virtual void triggerUpdateVersionInfo() = 0;
    virtual void triggerUpdateConfigStatus() = 0;
    // The same, and `then` runs on the command worker once the reading is in
    // the data store, before the next exchange (it must not wait for the
    // board); what it throws reaches the caller.
    virtual void readConfigStatus(const std::function<void()>& then) = 0;
    virtual void triggerUpdateEvseStatus() = 0;
    virtual void triggerUpdateBasicInfo() = 0;
    // Queues a read of the EVSE status into the data store and returns at
    // once (its failure is left to the next poll): a fresh status after the
    // charger's switch that holds up no decision behind it.
    virtual void requestEvseStatusUpdate() = 0;
    // The same ahead of the queued polls and settings, behind the urgent
    // commands queued before it (the charger's, the limit's): the reading
    // that the board's answer after a silence asks for, so that what a
    // reset did is judged on a reading right after it. Callable on the
    // command worker.
    virtual void requestEvseStatusFirst() = 0;
    // Queues a read of the configuration status into the data store ahead
    // of the queued polls and settings and returns at once; `then` runs on
    // the command worker once it has been read (it must not wait for the
    // board). `due` (empty: always) is asked on the command worker as the
    // read's turn comes: false leaves it out, no exchange. Callable on the
    // command worker.
    virtual void requestConfigStatusFirst(std::function<bool()> due, std::function<void()> then) = 0;
    // Hears, on the command worker, that the board answered again after a
    // silence: an exchange failed (no answer, no acknowledgement, a broken
    // answer) and a later one succeeded; with the moment the board had
    // answered last before it. A board that started anew meanwhile may have
    // lost what it was told. Empty: nobody. Any thread.
    virtual void setSilenceCallback(
        std::function<void(std::chrono::steady_clock::time_point answeredBefore)> callback) = 0;
    // Hears, on the command worker and in place of the silence callback,
    // that the board answered after a silence toward it (no answered
    // exchange) at least `timeout` long, the communication time-out the
    // board was given: the board fell back to its lost-link settings
    // meanwhile. With the silence's length. Empty: nobody. Any thread.
    virtual void setFallbackCallback(std::chrono::steady_clock::duration timeout,
                                     std::function<void(std::chrono::steady_clock::duration silence)> callback) = 0;
    // Hears, on the command worker, of every exchange that failed, before
    // it is tried again: the board may have started anew in it, so what it
    // acknowledged before is no longer known to hold. It must not wait for
    // the board. Empty: nobody. Any thread.
    virtual void setUnansweredCallback(std::function<void()> callback) = 0;
    // On the command worker, while an exchange runs (a reading's callbacks
    // among it): the moment the board answered last, when an exchange
    // failed since, so that this one's answer ends a silence; none
    // otherwise (and off the worker).
    virtual std::optional<std::chrono::steady_clock::time_point> silentSince() const = 0;
    // On the command worker, as a reading is handled after its exchange:
    // whether that exchange's answer found that the board fell back to its
    // lost-link settings (the board sent it before; false otherwise and off
    // the worker).
    virtual bool answeredBeforeFallback() const = 0;
    // Whether the calling thread is the command worker (which must not wait
    // for an exchange).
    virtual bool onWorker() const = 0;
    // This side's expectations of CRCs and ACK lines; they apply from the
    // next exchange on. No exchange, no pacing, no retry.
    virtual void setLocalCrcUsage(bool enabled) = 0;
    virtual void setLocalAckUsage(bool enabled) = 0;
};

}  // namespace PowerBoardManager
