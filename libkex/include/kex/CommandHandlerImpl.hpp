/*
 * Turns a handler call into one exchange with the power board. The command text goes into
 * command_, the builder makes frame_ from it, and the number of bytes written is compared with the
 * frame size. Actions then go through finishAction, which reads an acknowledgement line only while
 * useAck_ is set; queries read up to footer_ into response_ and pass that text to the interpreter.
 * The CRC setting lives in the builder, the interpreter and useCrc_, which have to agree. Some
 * queries feed the board's report back into these expectations or the shared current maxima, so
 * they affect later calls.
 */
#pragma once

// Member definitions of Kex::CommandHandler. libkex compiles them for
// CommunicationServices::Uart; include this header only to instantiate the
// handler with another transport (a test's fake port).

#include <kex/CommandHandler.hpp>
#include <kex/Exceptions.hpp>
#include <kex/Limits.hpp>
#include <kex/logging/Logger.hpp>

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

namespace Kex {

// The port is opened in the initialiser list, so an exception from the transport leaves no handler
// behind. getUartConfig can be called there because it is static and needs no constructed member.
template <typename Transport>
CommandHandler<Transport>::CommandHandler(const std::string& port, Timeout timeout)
    : uart_(getUartConfig(port)), readTimeout_(timeout)
{
    // The initial value of useCrc_ does not reach the frame builder or the interpreter; this call
    // puts all three in the same state. useAck_ needs no such step, since only the handler itself
    // reads it.
    setLocalCrcUsage(true);
}

namespace detail {

// Runs while the delegating constructor evaluates its arguments, which is why a bad value is
// rejected before the port is touched.
inline std::uint32_t checkedTimeout(int timeoutMs)
{
    // Without this check the cast below would wrap: -1 would become 4294967295 ms, a wait of about
    // 49 days.
    if (timeoutMs < 0)
        throw std::invalid_argument("negative KEX read timeout");
    return static_cast<std::uint32_t>(timeoutMs);
}

// The whole-number argument of a percentage: truncated, negative and NaN as 0.
inline std::uint32_t wholePercent(const Units::Percent& percent)
{
    return Units::detail::saturatingCast<std::uint32_t>(percent.value);
}

}  // namespace detail

template <typename Transport>
CommandHandler<Transport>::CommandHandler(const std::string& port, int timeoutMs)
    : CommandHandler(port, Timeout(detail::checkedTimeout(timeoutMs)))
{
}

template <typename Transport>
CommunicationServices::UartConfig CommandHandler<Transport>::getUartConfig(const std::string& port)
{
    CommunicationServices::UartConfig config;
    // Only an empty name selects the default device; any other text is passed on unchanged, and a
    // wrong path shows up when the transport opens it.
    config.devicePath = port.empty() ? std::string(defaultDevicePath) : port;
    config.baudRate = 57600;
    config.characterSize = 8;
    config.stopBits = boost::asio::serial_port_base::stop_bits::one;
    config.parity = boost::asio::serial_port_base::parity::none;
    config.flowControl = boost::asio::serial_port_base::flow_control::none;
    return config;
}

// ---- request cycle --------------------------------------------------------

template <typename Transport>
void CommandHandler<Transport>::requestCommand(CommandType type)
{
    command_ = commandName(type);
    buildFrame();
    sendFrame();
}

// Also serves the string literals and the ready-joined lists that the action commands pass. The
// argument is not escaped or checked, so commas inside it separate further fields for the board.
template <typename Transport>
void CommandHandler<Transport>::requestCommand(CommandType type, const std::string& argument)
{
    command_ = commandName(type) + "," + argument;
    buildFrame();
    sendFrame();
}

template <typename Transport>
void CommandHandler<Transport>::requestCommand(CommandType type, std::uint32_t argument)
{
    requestCommand(type, std::to_string(argument));
}

template <typename Transport>
void CommandHandler<Transport>::requestCommand(CommandType type, std::int32_t argument)
{
    requestCommand(type, std::to_string(argument));
}

// Takes its input from command_, which must be set first. Whether the frame carries a CRC depends
// on the builder's setting at this moment, so a change of CRC use affects only frames built
// afterwards.
template <typename Transport>
void CommandHandler<Transport>::buildFrame()
{
    // Clearing the old frame and count first means that an exception from the builder or from the
    // write cannot leave the diagnostics showing figures of an earlier exchange.
    frame_.clear();
    bytesWritten_ = 0;
    frameBuilder_.buildFrame(command_);
    frame_ = frameBuilder_.getFrame();
}

template <typename Transport>
void CommandHandler<Transport>::sendFrame()
{
    // The transport discards unread input before it writes, so a late answer
    // to an earlier request never counts as the answer to this one.
    bytesWritten_ = uart_.write(frame_);
    // Must follow the write directly, as it judges the stored count; throwing here keeps the
    // callers from waiting for an answer to a frame that went out incomplete.
    checkSuccessOfSending();
}

template <typename Transport>
void CommandHandler<Transport>::checkSuccessOfSending() const
{
    if (bytesWritten_ != frame_.size())
        throw SendingCommandFailure();
}

// The line is kept in a local variable, so response_ still holds the text of the last query after
// an action command.
template <typename Transport>
void CommandHandler<Transport>::waitForAck()
{
    const std::string line = uart_.read("\r\n", readTimeout_);
    // The text may stand anywhere in the line, so characters before or after it do no harm. An
    // empty line does not contain it either and ends in the same exception.
    if (line.find("RSP_OK") == std::string::npos)
        throw NoAckReceived();
}

// footer_ must already hold the footer of the expected response, because it decides where reading
// stops; a footer left from another query would make the read miss the end or stop in the wrong
// place.
template <typename Transport>
void CommandHandler<Transport>::waitForResponse()
{
    // The result is stored before it is checked, so after a read that returned nothing
    // getResponse() is empty rather than showing the previous answer.
    response_ = uart_.read(footer_, readTimeout_);
    checkSuccessOfReading();
}

template <typename Transport>
void CommandHandler<Transport>::checkSuccessOfReading() const
{
    if (response_.empty())
        throw ReadingResponseFailure();
}

// Looks at useAck_ at the time of the call, so a change made between sending and finishing already
// counts.
template <typename Transport>
void CommandHandler<Transport>::finishAction()
{
    if (useAck_)
        waitForAck();
}

// The argument pack is either empty or one value, and its type picks the requestCommand overload:
// a literal such as "1" goes to the string version, a std::uint32_t to the decimal one. If sending
// throws, no acknowledgement is awaited.
template <typename Transport>
template <typename... Argument>
void CommandHandler<Transport>::act(CommandType type, const Argument&... argument)
{
    requestCommand(type, argument...);
    finishAction();
}

// Common path of the queries, except for getBasicInfo. resultLine is used as a format string and
// must contain exactly one %s, which receives the record as text. An exception from any step
// leaves before the caller can act on the record, so expectations and current maxima change only
// after a fully interpreted response.
template <typename Transport>
template <typename Interpret>
auto CommandHandler<Transport>::query(CommandType type, const char* requestLine, const std::string& footer,
                                      Interpret interpret, const char* resultLine)
{
    logging::log(LOG_DEBUG, requestLine);
    requestCommand(type);
    // Has to be set before waitForResponse, which reads up to it. Setting it after the send is
    // fine, as nothing is read in between.
    footer_ = footer;
    waitForResponse();
    // response_ keeps the raw text if interpretation throws, so it can still be inspected through
    // getResponse().
    auto record = interpret(response_);
    logging::log(LOG_DEBUG, resultLine, toString(record).c_str());
    return record;
}

// ---- local expectations ---------------------------------------------------

template <typename Transport>
void CommandHandler<Transport>::setLocalCrcUsage(bool use)
{
    // The interpreter decides whether responses are checked, the builder whether requests carry a
    // CRC. Setting just one of them would make the two directions disagree, and getBasicInfo
    // relies on useCrc_ to restore both.
    frameInterpreter_.setCrcCheck(use);
    frameBuilder_.setCrcUsage(use);
    useCrc_ = use;
    logging::log(LOG_DEBUG, "Set expectation of CRC usage for KEX communication: %d", use ? 1 : 0);
}

template <typename Transport>
void CommandHandler<Transport>::setLocalAckUsage(bool use)
{
    useAck_ = use;
    logging::log(LOG_DEBUG, "Set expectation of ACK usage for KEX communication: %d", use ? 1 : 0);
}

// Sends nothing to the board. The limit is process-wide, so the new value applies to every handler
// and is used by the next setDefaultCurrentLimit or setCurrentLimit.
template <typename Transport>
void CommandHandler<Transport>::resetMaxCurrentLimit()
{
    recomputeMaxCurrentLimit();
}

// ---- action commands ------------------------------------------------------

template <typename Transport>
void CommandHandler<Transport>::enableCharger()
{
    act(CommandType::Enable);
}

template <typename Transport>
void CommandHandler<Transport>::disableCharger()
{
    act(CommandType::Disable);
}

template <typename Transport>
void CommandHandler<Transport>::enablePushButtonControl()
{
    act(CommandType::PushButtonControl, "1");
}

template <typename Transport>
void CommandHandler<Transport>::disablePushButtonControl()
{
    act(CommandType::PushButtonControl, "0");
}

// The flag states the disabling, not the charger's state: "1" means disable after the loss, "0"
// means stay enabled. The vehicle-disconnect pair below works the same way.
template <typename Transport>
void CommandHandler<Transport>::setChargerDisabledAfterLostCommunication()
{
    act(CommandType::DisableAfterLostCommunication, "1");
}

template <typename Transport>
void CommandHandler<Transport>::setChargerEnabledAfterLostCommunication()
{
    act(CommandType::DisableAfterLostCommunication, "0");
}

template <typename Transport>
void CommandHandler<Transport>::setChargerDisabledAfterVehicleDisconnect()
{
    act(CommandType::DisableAfterVehicleDisconnect, "1");
}

template <typename Transport>
void CommandHandler<Transport>::setChargerEnabledAfterVehicleDisconnect()
{
    act(CommandType::DisableAfterVehicleDisconnect, "0");
}

// This command itself still goes out with the current local CRC setting. Once the board has booted
// into the other mode, getBasicInfo can bring the local side into line, because it works without
// CRC.
template <typename Transport>
void CommandHandler<Transport>::enablePowerBoardCrcUsage()
{
    act(CommandType::Crc, "1");
}

template <typename Transport>
void CommandHandler<Transport>::disablePowerBoardCrcUsage()
{
    act(CommandType::Crc, "0");
}

template <typename Transport>
void CommandHandler<Transport>::enableCommunicationTimeout()
{
    act(CommandType::CommunicationTimeoutControl, "1");
}

template <typename Transport>
void CommandHandler<Transport>::disableCommunicationTimeout()
{
    act(CommandType::CommunicationTimeoutControl, "0");
}

template <typename Transport>
void CommandHandler<Transport>::enableAcknowledgment()
{
    act(CommandType::Acknowledgment, "1");
}

// Whether this call waits for "RSP_OK" depends on useAck_, not on the mode being requested. While
// useAck_ stays true, later actions throw Kex::NoAckReceived if the board no longer acknowledges;
// setLocalAckUsage(false) or getConfigStatusExtended changes that.
template <typename Transport>
void CommandHandler<Transport>::disableAcknowledgment()
{
    act(CommandType::Acknowledgment, "0");
}

template <typename Transport>
void CommandHandler<Transport>::triggerEvWakeUp()
{
    act(CommandType::WakeEv);
}

template <typename Transport>
void CommandHandler<Transport>::triggerOrientationReset()
{
    act(CommandType::ResetOrientation);
}

template <typename Transport>
void CommandHandler<Transport>::triggerPowerBoardReset()
{
    act(CommandType::WarmBoot);
}

template <typename Transport>
void CommandHandler<Transport>::unlockConnector()
{
    act(CommandType::UnlockConnector);
}

template <typename Transport>
void CommandHandler<Transport>::setSkipRandomisedDelay()
{
    act(CommandType::CancelRandomisedDelay);
}

template <typename Transport>
void CommandHandler<Transport>::setCommunicationTimeout(const Units::Time& timeout)
{
    // The check comes before the cast to an unsigned type, so a negative time is refused instead
    // of wrapping to a huge number of seconds. The two setters below depend on the same order.
    ensureRange(timeout, minCommunicationTimeout, maxCommunicationTimeout);
    act(CommandType::SetCommunicationTimeout, static_cast<std::uint32_t>(timeout.value));
}

template <typename Transport>
void CommandHandler<Transport>::setStreamedStatusInterval(const Units::Time& interval)
{
    ensureRange(interval, minStreamedStatusInterval, maxStreamedStatusInterval);
    act(CommandType::SetStreamedStatusInterval, static_cast<std::uint32_t>(interval.value));
}

template <typename Transport>
void CommandHandler<Transport>::setRandomisedDelayRange(const Units::Time& range)
{
    ensureRange(range, minRandomisedDelayRange, maxRandomisedDelayRange);
    act(CommandType::SetRandomisedDelayRange, static_cast<std::uint32_t>(range.value));
}

template <typename Transport>
void CommandHandler<Transport>::setDimmingFactor(const Units::Percent& factor)
{
    ensureRange(factor, minDimmingFactor, maxDimmingFactor);
    act(CommandType::SetDimmingFactor, detail::wholePercent(factor));
}

// Unlike setCurrentLimit, a value below 6000 mA is refused here and not turned into 0. The upper
// bound is read at each call, so it follows what the board has reported so far. For example, 16500
// mA is sent as 16.
template <typename Transport>
void CommandHandler<Transport>::setDefaultCurrentLimit(const Units::Current& current)
{
    ensureRange(current, minCurrentLimit, maxCurrentLimit());
    act(CommandType::SetDefaultCurrentLimit, static_cast<std::uint32_t>(current.value / 1000));
}

template <typename Transport>
void CommandHandler<Transport>::setCurrentLimit(const Units::Current& current)
{
    Units::Current limit = current;
    // Low values are replaced before the range check, which would otherwise throw for them: 5999
    // mA is sent as 0, 6000 mA as 60. This also keeps negative values away from the unsigned cast.
    if (limit < minCurrentLimit)
        limit = Units::Current(0);  // the board stops charging at 0
    else
        ensureRange(limit, minCurrentLimit, maxCurrentLimit());
    // Tenths of an ampere, truncated: 6550 mA is sent as 65.
    act(CommandType::SetCurrentLimit, static_cast<std::uint32_t>(limit.value / 100));
}

template <typename Transport>
void CommandHandler<Transport>::notifySystemTimeUpdated()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Converting to nanoseconds first makes the division independent of the clock's own tick
    // length; the integer division drops the fraction of a second.
    const auto seconds = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 1000000000;
    // Keeps the low 32 bits, so a count of 4294967296 + 5 seconds would be sent as 5.
    act(CommandType::NotifySystemTime, static_cast<std::uint32_t>(seconds));
}

template <typename Transport>
void CommandHandler<Transport>::setComBoardStatus(const std::set<Kovanta_ChargePlatform::ComBoardStatus>& statuses)
{
    // One bit per status: statuses 0 and 3 give 1 + 8 = 9. An empty set sends 0, and status 31
    // alone sets the sign bit and is sent as -2147483648.
    std::uint32_t bits = 0;
    for (const auto status : statuses) {
        const auto bit = static_cast<std::int32_t>(status);
        // Shifting a 32-bit value by a negative count or by 32 and more is undefined in C++, so
        // such statuses are left out.
        if (bit >= 0 && bit < 32)
            bits |= std::uint32_t{1} << bit;
    }
    // The board reads the bit value as a signed 32-bit number.
    requestCommand(CommandType::SetComBoardStatus, static_cast<std::int32_t>(bits));
    // Only the wait is inside the try block. A failed send has already been thrown by then, and a
    // read error of another type passes through the handler below.
    try {
        finishAction();
    } catch (const NoAckReceived& e) {
        logging::log(LOG_WARNING, "Setting comboard status failed: %s", e.what());
    }
}

template <typename Transport>
void CommandHandler<Transport>::setSoftDipSwitches(const SoftDipSwitches& switches)
{
    const Units::Current& asymmetric = switches.maxAllowedAsymCurrentLimit;
    // An asymmetric current of 0 skips the check, so it can be sent as 0 although it lies below
    // the minimum. From 1 mA upwards the limits apply, and a violation throws before anything is
    // sent.
    if (asymmetric > Units::Current(0))
        ensureRange(asymmetric, minAsymmetricCurrentLimit, maxAsymmetricCurrentLimit);
    const Units::Current& maximum = switches.maxAllowedCurrentLimit;
    // Whole amperes, truncated: 25900 mA gives 25, while 5999 mA gives 0 and not 5.
    const std::int32_t maximum_A = maximum < minCurrentLimit ? 0 : maximum.value / 1000;
    act(CommandType::SetSoftDipSwitches, std::to_string(maximum_A) + "," +
                                                        std::to_string(asymmetric.value / 1000) + "," +
                                                        std::to_string(switches.gridType));
}

// The three fields are joined into one argument; active tolerances of 10 % and 6 % give
// "voltageTolerance,1,10,6". The std::string around the flag is needed because two plain literals
// cannot be joined with +.
template <typename Transport>
void CommandHandler<Transport>::setVoltageTolerances(const VoltageTolerances& tolerances)
{
    requestCommand(CommandType::SetVoltageTolerances,
                   std::string(tolerances.active ? "1" : "0") + "," +
                       std::to_string(detail::wholePercent(tolerances.positiveTolerance)) + "," +
                       std::to_string(detail::wholePercent(tolerances.negativeTolerance)));
    finishAction();
}

// ---- queries --------------------------------------------------------------

template <typename Transport>
ChargeInfo CommandHandler<Transport>::getChargeInfo()
{
    return query(CommandType::GetChargeInfo, "Requesting charge information",
                 FrameInterpreter::getChargeInfoFrameFooter(),
                 [this](const std::string& text) { return frameInterpreter_.handleChargeInfoFrame(text); },
                 "Interpreted charge information:\n%s");
}

template <typename Transport>
Statistics CommandHandler<Transport>::getStatistics()
{
    return query(CommandType::GetStatistics, "Requesting statistics", FrameInterpreter::getStatisticsFrameFooter(),
                 [this](const std::string& text) { return frameInterpreter_.handleStatisticsFrame(text); },
                 "Interpreted statistics:\n%s");
}

template <typename Transport>
ConfigStatus CommandHandler<Transport>::getConfigStatus()
{
    const ConfigStatus status = query(
        CommandType::GetConfigStatus, "Requesting configuration status",
        FrameInterpreter::getConfigStatusFrameFooter(),
        [this](const std::string& text) { return frameInterpreter_.handleConfigStatusFrame(text); },
        "Interpreted configuration status:\n%s");
    // Done after the query, so this response was still checked under the old setting; the next
    // frame is the first to use the reported one.
    setLocalCrcUsage(status.crcIsEnabled);
    return status;
}

template <typename Transport>
EvseStatus CommandHandler<Transport>::getEvseStatus()
{
    return query(CommandType::GetEvseStatus, "Requesting EVSE status", FrameInterpreter::getEvseStatusFrameFooter(),
                 [this](const std::string& text) { return frameInterpreter_.handleEvseStatusFrame(text); },
                 "Interpreted EVSE status:\n%s");
}

template <typename Transport>
ConfigStatusExtended CommandHandler<Transport>::getConfigStatusExtended()
{
    // The extended configuration ends like the plain one.
    const ConfigStatusExtended status = query(
        CommandType::GetConfigStatusExtended, "Requesting extended configuration status",
        FrameInterpreter::getConfigStatusFrameFooter(),
        [this](const std::string& text) { return frameInterpreter_.handleConfigStatusExtendedFrame(text); },
        "Interpreted extended configuration status:\n%s");
    // Assigned directly, so the debug line of setLocalAckUsage does not appear for this change.
    useAck_ = status.ackIsActive;
    setLocalCrcUsage(status.crcIsEnabled);
    // A maximum of 0 A taken over here could pull maxCurrentLimit() below the 6000 mA minimum, and
    // no charging current would pass the range checks any more. The returned record still shows
    // the reported 0 A.
    if (status.dipSwitch == Units::Current(0)) {
        logging::log(LOG_ERR, "PB reports 0A as DIP switch value - to be ignored");
    } else {
        setMaxDipSwitchCurrentLimit(status.dipSwitch);
    }
    return status;
}

template <typename Transport>
EvseStatusExtended CommandHandler<Transport>::getEvseStatusExtended()
{
    return query(CommandType::GetEvseStatusExtended, "Requesting extended EVSE status",
                 FrameInterpreter::getEvseStatusExtendedFrameFooter(),
                 [this](const std::string& text) { return frameInterpreter_.handleEvseStatusExtendedFrame(text); },
                 "Interpreted extended EVSE status :\n%s");
}

// Sends the same command and reads to the same footer as the version without a region; only the
// interpreter call differs, receiving the region as well.
template <typename Transport>
EvseStatusExtended CommandHandler<Transport>::getEvseStatusExtended(
    Kovanta_ChargePlatform::InstallationRegionCode region)
{
    return query(
        CommandType::GetEvseStatusExtended, "Requesting extended EVSE status RegionCode check",
        FrameInterpreter::getEvseStatusExtendedFrameFooter(),
        [this, region](const std::string& text) { return frameInterpreter_.handleEvseStatusExtendedFrame(text, region); },
        "Interpreted extended EVSE status RegionCode check:\n%s");
}

template <typename Transport>
VersionInfo CommandHandler<Transport>::getVersionInfo()
{
    const VersionInfo info = query(
        CommandType::GetVersionInfo, "Requesting version information", FrameInterpreter::getVersionInfoFrameFooter(),
        [this](const std::string& text) { return frameInterpreter_.handleVersionInfoFrame(text); },
        "Interpreted version information:\n%s");
    // Same guard as for the DIP-switch value: 0 A leaves the previous supported maximum in force,
    // and the caller still gets the record as reported.
    if (info.maxAmpere == Units::Current(0)) {
        logging::log(LOG_ERR, "PB reports 0A as max supported value - to be ignored");
    } else {
        setMaxSupportedCurrentLimit(info.maxAmpere);
    }
    return info;
}

template <typename Transport>
BasicInfo CommandHandler<Transport>::getBasicInfo()
{
    // The board takes "getbasicinfo" without CRC in either mode, and its reply
    // is read without checking one (a CRC field, if any, is cut off), so this
    // is how a controller learns the mode. A failure restores the expectation.
    const bool previous = useCrc_;
    // Must come before requestCommand, since the builder adds or omits the CRC when the frame is
    // built, and before the response is interpreted.
    setLocalCrcUsage(false);
    BasicInfo info;
    try {
        logging::log(LOG_DEBUG, "Requesting Basic Infos");
        requestCommand(CommandType::GetBasicInfo);
        footer_ = FrameInterpreter::getBasicInfoFrameFooter();
        waitForResponse();
        info = frameInterpreter_.handleBasicInfoFrame(response_);
        // The name lookup throws Kex::StateUnknown for a revision missing from its table. As it is
        // inside the try block, that also restores the earlier CRC setting.
        const std::string text = "BR: " + kexRevisionName(info.kexRevision) + "\nCS: " +
                                 (info.crcIsEnabled ? "true" : "false");
        logging::log(LOG_DEBUG, "Interpreted basic informations:\n%s", text.c_str());
    } catch (...) {
        // Restores builder, interpreter and flag together; the bare throw then passes on the
        // original exception with its type. With CRC on before the call, a time-out ends with CRC
        // on again, while a reported "CS" of false ends with it off.
        setLocalCrcUsage(previous);
        throw;
    }
    setLocalCrcUsage(info.crcIsEnabled);
    return info;
}

}  // namespace Kex
