#pragma once

#include <kexsim/BoardState.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kexsim {

using Clock = std::chrono::steady_clock;

// Faults the simulated board can show on demand.
enum class Fault {
    Silence,         // the next request is dropped unhandled: no reply, no state change
    NoAck,           // the next action is applied but its "RSP_OK" line is not sent
    WrongCrc,        // the next reply frame carries a wrong CRC field (CRC+1), also in CRC-off mode
    DoubleColon,     // the next reply frame carries its CRC field twice (two ":"), also in CRC-off mode
    LateReply,       // the next reply (frame or ack line) is written after FaultSettings::lateReplyDelay
    SplitReply,      // the next reply is written in FaultSettings::splitParts writes
    OversizedReply,  // the next reply is padded to FaultSettings::oversizeLength bytes
    // The request reboots the board as it arrives, as a watchdog or a brown-out
    // would: it is dropped unhandled (no reply, no state change), the board
    // boots and is deaf for the boot time.
    Reboot,
    // The request is answered, then the board boots: with a boot time shorter
    // than the controller's gap between exchanges, a reset between two
    // exchanges that no request meets.
    RebootAfterReply,
};

enum class FaultMode {
    Off,
    Once,    // applies to the next reply it fits, then switches itself off
    Always,  // applies to every reply it fits until switched off
};

struct FaultSettings {
    std::chrono::milliseconds lateReplyDelay{3000};
    unsigned splitParts = 3;                  // at least 1
    std::chrono::milliseconds splitGap{20};   // pause between the parts
    std::size_t oversizeLength = 300;         // total length of a padded reply
    // When not empty, the faults fit only requests with this command word
    // ("disable"): every other request is answered normally and leaves a
    // Once fault armed.
    std::string onlyCommand{};
};

// What became of one received request frame.
enum class Outcome {
    Pending,        // received, not handled yet
    Answered,       // handled: reply frame, "RSP_OK" line, or nothing because acks are off
    Rejected,       // unknown word, bad argument, or beyond the revision: "RSP_ERR" when acks are on
    BadCrc,         // CRC field wrong or not a 16-bit decimal: dropped
    MissingCrc,     // CRC mode on and no CRC field: dropped ("getbasicinfo" excepted)
    UnexpectedCrc,  // CRC mode off and a CRC field present: dropped
    Malformed,      // frame cut short by a new "*" or longer than 256 bytes: dropped
    Silenced,       // the silence fault took it: dropped
    Rebooted,       // the reboot fault took it: dropped, and the board boots
    Booting,        // arrived while the board was booting: dropped
};

const char* toString(Outcome outcome);
const char* toString(Fault fault);

// One request frame as the board received it, with what it answered.
struct LoggedRequest {
    std::size_t index = 0;            // position in the log since the simulator started
    Clock::time_point frameStart;     // read of the first byte ("*")
    Clock::time_point frameEnd;       // read of the last byte ("\r")
    std::string raw;                  // the frame as received, "*" to "\r"
    std::string command;              // word before the first "," (and before ":")
    std::string argument;             // text after the first ","; empty when none
    bool hasArgument = false;         // whether a "," was present
    std::optional<std::uint16_t> crc; // CRC field, when present and well formed
    Outcome outcome = Outcome::Pending;
    std::string reply;                // bytes written in answer; empty when none
    Clock::time_point replyStart;     // first write of the reply (valid when reply is not empty)
    Clock::time_point replyEnd;       // last write of the reply finished
    bool done = false;                // handling finished, reply written
};

struct SimulatorOptions {
    BoardState initialState{};
    std::chrono::milliseconds bootTime{1000};  // deaf time after "varm_boot" or reboot()
    // Receives one readable line per event (requests, replies, faults, boots);
    // called on the serving thread; must not call back into the simulator.
    std::function<void(const std::string&)> logSink;
    // The request log keeps the newest this many requests (at least 1); older
    // ones are dropped, so a simulator that serves for days stays small.
    std::size_t requestLogLimit = 10000;
    // The board's communication time-out ("timeout", in seconds) lasts this
    // many times shorter (at least 1), so that a test sees the board give
    // the controller up without waiting minutes.
    unsigned comTimeoutScale = 1;
};

// A power board that speaks KEX on the master side of a pseudo-terminal.
// The code under test opens devicePath() as its serial device. One serving
// thread reads request frames, answers them in order and plays the streamed
// status and the scripted session; every public method may be called from
// any thread.
class PowerBoardSimulator {
public:
    explicit PowerBoardSimulator(SimulatorOptions options = {});
    ~PowerBoardSimulator();  // stops and joins the serving thread
    PowerBoardSimulator(const PowerBoardSimulator&) = delete;
    PowerBoardSimulator& operator=(const PowerBoardSimulator&) = delete;

    // Slave device of the pseudo-terminal, e.g. "/dev/pts/5".
    const std::string& devicePath() const;
    // Steady-clock time at construction; log times are relative to it in printouts.
    Clock::time_point startTime() const;

    // Board state: a copy, a replacement, or a change made under the lock
    // (`change` must not call back into the simulator). Changes apply to the
    // next request; a reply already decided goes out as it was.
    BoardState state() const;
    void setState(const BoardState& state);
    void modify(const std::function<void(BoardState&)>& change);

    // Metering (off at start): while no scripted session runs, the powers
    // follow the currents and voltages at once, and the session energy, the
    // total energy and the session time grow with the time that passes;
    // plugging in and out opens and books a session (README.md). Off, every
    // value stays exactly as set.
    void setMetering(bool on);
    bool metering() const;

    void setFault(Fault fault, FaultMode mode);
    FaultMode fault(Fault fault) const;
    void clearFaults();
    void setFaultSettings(const FaultSettings& settings);
    FaultSettings faultSettings() const;

    // Reboots now, as a watchdog would: no reply, applyBoot(), deaf for the
    // boot time. The board sends nothing when it comes up.
    void reboot();
    bool booting() const;
    void setBootTime(std::chrono::milliseconds bootTime);

    // The communication time-out: while "tocfg" has it active, a board that
    // receives no request it handles (answered or refused) for "timeout"
    // seconds, divided by the scale (at least 1), applies its lost-link
    // settings once (applyLostLink()); the next request starts the count
    // again, as does a boot.
    void setComTimeoutScale(unsigned scale);

    // Writes bytes onto the line unasked (line noise, a stray banner).
    void writeRaw(const std::string& bytes);

    // Plays the scripted charging session (plug in, authorised, charging,
    // suspended, unplugged), one step per period; see README.md.
    void startSession(std::chrono::milliseconds stepPeriod);
    void stopSession();
    bool sessionRunning() const;

    // Request log: the received frames in order, with their replies; the
    // newest SimulatorOptions::requestLogLimit of them.
    std::vector<LoggedRequest> requests() const;
    void clearRequests();
    // Waits until a finished exchange matches (already logged ones count);
    // returns it, or nothing when the timeout passes first. The time-out is
    // a deadline and grows by the build's margin (testtools/wait/Deadline.hpp).
    std::optional<LoggedRequest> waitForRequest(const std::function<bool(const LoggedRequest&)>& match,
                                                std::chrono::milliseconds timeout) const;
    // The same until a time point that is used as it is: a caller's own
    // deadline, or the end of a period in which no such exchange may come.
    std::optional<LoggedRequest> waitForRequestUntil(const std::function<bool(const LoggedRequest&)>& match,
                                                     std::chrono::steady_clock::time_point deadline) const;
    std::optional<LoggedRequest> waitForCommand(const std::string& command,
                                                std::chrono::milliseconds timeout) const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kexsim
