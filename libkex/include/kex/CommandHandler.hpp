#pragma once

#include <kex/ChargePlatform.hpp>
#include <kex/CommandSet.hpp>
#include <kex/FrameBuilder.hpp>
#include <kex/FrameInterpreter.hpp>
#include <kex/InfoRecords.hpp>
#include <kex/StatusRecords.hpp>
#include <kex/Uart.hpp>
#include <kex/Units.hpp>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>

namespace Kex {

// Serial device used when a handler is given an empty port name.
inline constexpr const char* defaultDevicePath = "/dev/ttymxc2";

// The one object through which a program talks KEX to the power board. It
// owns the serial port, the request-frame builder and the response-frame
// interpreter, and runs every exchange: build the frame, write it, then wait
// for the acknowledgement line (action commands) or read the response up to
// its footer and interpret it (queries).
//
// Every call makes exactly one attempt. Any failure ends the call with an
// exception and leaves the handler usable: the next write discards whatever
// the board sent late. Arguments are checked before anything is written; a
// value outside its limits throws Kex::OutOfRange and sends nothing.
//
// A new handler uses and checks CRCs and expects "RSP_OK" after each action
// command. Those local expectations change only through setLocalCrcUsage,
// setLocalAckUsage and the queries getConfigStatus, getConfigStatusExtended
// and getBasicInfo, which follow what the board reports. Commanding the board
// to change its own modes ("crc", "ack") does not change them.
//
// Transport is the serial port: CommunicationServices::Uart in every
// program (the library exports that instance); tests may put in a fake with
// the same constructor, write() and read(). Its member definitions are in
// <kex/CommandHandlerImpl.hpp>, which only a program that instantiates
// another transport needs.
//
// Threads: one thread at a time per handler; the handler takes no locks. A
// call blocks its thread for at most the read time-out, plus the port's
// stall limits when the line takes nothing (see Uart). The current maxima it updates (Kex::maxCurrentLimit and
// its two sources) are shared by the whole process and are thread-safe.
template <typename Transport>
class CommandHandler {
public:
    // Time-out of every read, acknowledgement line and response alike.
    using Timeout = std::chrono::duration<std::uint32_t, std::milli>;

    // Opens the port with getUartConfig(port) and starts with CRC on in both
    // directions and acknowledgements expected. A port that cannot be opened
    // or configured throws the transport's exception (see Uart).
    CommandHandler(const std::string& port, Timeout timeout);
    // The same with the time-out in milliseconds; a negative time-out throws
    // std::invalid_argument before the port is opened.
    CommandHandler(const std::string& port, int timeoutMs);

    CommandHandler(const CommandHandler&) = delete;
    CommandHandler& operator=(const CommandHandler&) = delete;

    // ---- Action commands ----------------------------------------------
    // Each sends one command and, while acknowledgements are expected, waits
    // for a line holding "RSP_OK" (else Kex::NoAckReceived). Failures:
    // Kex::OutOfRange (nothing sent), Kex::SendingCommandFailure,
    // Kex::NoAckReceived, and the transport's write error.

    void enableCharger();             // "enable"
    void disableCharger();            // "disable"
    void enablePushButtonControl();   // "pb_ctrl,1"
    void disablePushButtonControl();  // "pb_ctrl,0"
    void setChargerDisabledAfterLostCommunication();  // "oasaas,1"
    void setChargerEnabledAfterLostCommunication();   // "oasaas,0"
    void setChargerDisabledAfterVehicleDisconnect();  // "adud,1"
    void setChargerEnabledAfterVehicleDisconnect();   // "adud,0"
    // The board's own CRC mode ("crc,1" / "crc,0"); the board applies it at
    // its next boot. The local expectation stays as it is.
    void enablePowerBoardCrcUsage();
    void disablePowerBoardCrcUsage();
    void enableCommunicationTimeout();   // "tocfg,1"
    void disableCommunicationTimeout();  // "tocfg,0"
    // The board's own acknowledgement mode ("ack,1" / "ack,0"); the local
    // expectation stays as it is.
    void enableAcknowledgment();
    void disableAcknowledgment();
    void triggerEvWakeUp();          // "wake_ev"
    void triggerOrientationReset();  // "rst_ct_dir"
    void triggerPowerBoardReset();   // "varm_boot"; acknowledged before the board boots
    void unlockConnector();          // "unlock"
    void setSkipRandomisedDelay();   // "cancelrnddelay"

    // "timeout" with the seconds; 5 s to 300 s.
    void setCommunicationTimeout(const Units::Time& timeout);
    // "stream" with the seconds; 0 s (off) to 60 s.
    void setStreamedStatusInterval(const Units::Time& interval);
    // "setrnddelayrange" with the seconds; 0 s to 1800 s.
    void setRandomisedDelayRange(const Units::Time& range);
    // "dimfactor" with the whole percent (truncated); 1 % to 100 %.
    void setDimmingFactor(const Units::Percent& factor);
    // "curr_lim_def" with whole amperes (truncated); 6000 mA to maxCurrentLimit().
    void setDefaultCurrentLimit(const Units::Current& current);
    // "curr_lim" with tenths of an ampere (truncated). Below 6000 mA
    // (negative included) 0 is sent, which stops charging; above
    // maxCurrentLimit() Kex::OutOfRange.
    void setCurrentLimit(const Units::Current& current);
    // "systime" with the system clock's Unix time in seconds (low 32 bits).
    void notifySystemTimeUpdated();
    // "comstatus" with the sum of 2^n over the statuses n (0 to 31; others
    // add nothing) as a signed 32-bit decimal. A missing acknowledgement is
    // logged as a warning ("Setting comboard status failed: no ack
    // received"), not thrown; every other failure is thrown.
    void setComBoardStatus(const std::set<Kovanta_ChargePlatform::ComBoardStatus>& statuses);
    // "softdip,A,B,G": A the maximum allowed current in whole amperes (0
    // below 6000 mA, no upper check), B the asymmetric current in whole
    // amperes (checked against 16000 mA to 80000 mA when above 0 mA), G the
    // grid type. 32000 mA, 16000 mA, grid type 1 is sent as "softdip,32,16,1".
    void setSoftDipSwitches(const SoftDipSwitches& switches);
    // "voltageTolerance,F,P,N": F active as 1 or 0, P and N the tolerances
    // in whole percent (truncated, negative as 0). No range check here.
    void setVoltageTolerances(const VoltageTolerances& tolerances);

    // ---- Queries --------------------------------------------------------
    // Each sends one command, reads the response up to its footer within the
    // time-out and returns the interpreted record; never waits for an ACK.
    // Failures: Kex::SendingCommandFailure, Kex::ReadingResponseFailure (no
    // complete response in time), and the interpreter's Kex::CrcNotFound,
    // Kex::CrcIncorrect, Kex::InterpretationFailure, Kex::StateUnknown.

    ChargeInfo getChargeInfo();  // "charge"
    Statistics getStatistics();  // "statistics"
    // "getcfg"; afterwards the local CRC use follows the reported "CS".
    ConfigStatus getConfigStatus();
    EvseStatus getEvseStatus();  // "status"
    // "getcfg_ext"; afterwards the local ACK expectation follows "ACK", the
    // local CRC use follows "ACS", and a DIP-switch maximum ("DMC") other
    // than 0 A becomes maxDipSwitchCurrentLimit() (0 A is logged and ignored).
    ConfigStatusExtended getConfigStatusExtended();
    EvseStatusExtended getEvseStatusExtended();  // "status_ext"
    // "status_ext"; also reads "NP" and "VT" and logs whether the reported
    // voltage tolerances are those of the region.
    EvseStatusExtended getEvseStatusExtended(Kovanta_ChargePlatform::InstallationRegionCode region);
    // "?"; afterwards a supported maximum ("MA") other than 0 A becomes
    // maxSupportedCurrentLimit() (0 A is logged and ignored).
    VersionInfo getVersionInfo();
    // "getbasicinfo", sent without CRC and read without CRC check whatever
    // the local CRC use, so it works before the board's mode is known. On
    // success the local CRC use follows the reported "CS"; on any failure it
    // is restored to what it was before the call.
    BasicInfo getBasicInfo();

    // ---- Local expectations -----------------------------------------------

    // Whether frames carry a CRC and responses must have a matching one.
    // Logs "Set expectation of CRC usage for KEX communication: %d" (debug).
    void setLocalCrcUsage(bool use);
    bool getLocalCrcUsage() const { return useCrc_; }
    // Whether an "RSP_OK" line is awaited after each action command.
    // Logs "Set expectation of ACK usage for KEX communication: %d" (debug).
    void setLocalAckUsage(bool use);
    bool getLocalAckUsage() const { return useAck_; }
    // maxCurrentLimit() becomes the smaller of the DIP-switch and the
    // supported maximum (on a tie the supported one).
    void resetMaxCurrentLimit();

    Timeout getReadTimeout() const { return readTimeout_; }

    // ---- Steps of the request cycle ---------------------------------------
    // The command methods above are built from these. requestCommand sends
    // without any check and never waits; the caller finishes with
    // waitForAck() or (after setting the footer) waitForResponse().

    // The serial settings of the link: the port (defaultDevicePath when
    // empty), 57600 baud, 8 data bits, one stop bit, no parity, no flow control.
    static CommunicationServices::UartConfig getUartConfig(const std::string& port);

    // Sends the command word, or word "," argument (the comma also for an
    // empty argument; numbers in decimal, negative ones with "-").
    void requestCommand(CommandType type);
    void requestCommand(CommandType type, const std::string& argument);
    void requestCommand(CommandType type, std::uint32_t argument);
    void requestCommand(CommandType type, std::int32_t argument);
    // Builds the frame of the current command.
    void buildFrame();
    // Writes the frame once; a short write throws Kex::SendingCommandFailure.
    void sendFrame();
    void checkSuccessOfSending() const;
    // Reads one line ending in "\r\n" within the time-out; returns when it
    // holds "RSP_OK", else throws Kex::NoAckReceived.
    void waitForAck();
    // Reads up to and including the current footer within the time-out; an
    // empty result throws Kex::ReadingResponseFailure.
    void waitForResponse();
    void checkSuccessOfReading() const;

    // The last exchange, for diagnostics: kept until the next one overwrites
    // it, also after a failure.
    const std::string& getCommand() const { return command_; }
    const std::string& getFrame() const { return frame_; }
    std::uint32_t getBytesWritten() const { return bytesWritten_; }
    const std::string& getFooter() const { return footer_; }
    void setFooter(const std::string& footer) { footer_ = footer; }
    const std::string& getResponse() const { return response_; }

private:
    // Waits for the acknowledgement when one is expected.
    void finishAction();
    // An action command: requestCommand, then finishAction.
    template <typename... Argument>
    void act(CommandType type, const Argument&... argument);
    // Sends `type` and has the response read up to `footer` interpreted by
    // `interpret`; logs the request and result lines of the query.
    template <typename Interpret>
    auto query(CommandType type, const char* requestLine, const std::string& footer, Interpret interpret,
               const char* resultLine);

    Transport uart_;
    FrameInterpreter frameInterpreter_;
    FrameBuilder frameBuilder_;
    std::string command_;
    std::string frame_;
    std::uint32_t bytesWritten_ = 0;
    std::string footer_;
    std::string response_;
    Timeout readTimeout_;
    bool useAck_ = true;
    bool useCrc_ = true;
};

// The instance every program uses; compiled into libkex.
extern template class CommandHandler<CommunicationServices::Uart>;

}  // namespace Kex
