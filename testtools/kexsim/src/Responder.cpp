/*
 * Decides what goes back for one received frame and which faults bend it. respond runs its checks
 * in a fixed order and returns at the first that stops the frame; only a frame that passes them
 * all reaches handleRequest and can change the board state. replyBytes then forms the text, and
 * the timing and reboot faults are laid over the result. Asking for a fault uses up a Once
 * setting, so each is asked for only at the point where it can take effect.
 */
#include "Responder.hpp"

#include "Board.hpp"

namespace kexsim {

const char* toString(Outcome outcome)
{
    // There is no default case, so compilers can warn when a new enumerator is not handled.
    switch (outcome) {
    case Outcome::Pending: return "pending";
    case Outcome::Answered: return "answered";
    case Outcome::Rejected: return "rejected";
    case Outcome::BadCrc: return "bad-crc";
    case Outcome::MissingCrc: return "missing-crc";
    case Outcome::UnexpectedCrc: return "unexpected-crc";
    case Outcome::Malformed: return "malformed";
    case Outcome::Silenced: return "silenced";
    case Outcome::Rebooted: return "rebooted";
    case Outcome::Booting: return "booting";
    }
    return "?";
}

const char* toString(Fault fault)
{
    switch (fault) {
    case Fault::Silence: return "silence";
    case Fault::NoAck: return "noack";
    case Fault::WrongCrc: return "wrongcrc";
    case Fault::DoubleColon: return "doublecolon";
    case Fault::LateReply: return "late";
    case Fault::SplitReply: return "split";
    case Fault::OversizedReply: return "oversize";
    case Fault::Reboot: return "reboot";
    case Fault::RebootAfterReply: return "rebootafter";
    }
    return "?";
}

bool FaultSet::consume(Fault fault)
{
    // A reference, so that switching off below changes the stored mode and not a copy.
    FaultMode& mode = modes_[slot(fault)];
    if (mode == FaultMode::Off)
        return false;
    if (mode == FaultMode::Once)
        mode = FaultMode::Off;
    return true;
}

namespace {

// Builds one list out of several remarks, such as "wrong crc, late".
void mark(std::string& note, const char* what)
{
    if (!note.empty())
        note += ", ";
    note += what;
}

// Empty text means that nothing is sent. Data frames go out whatever the ack mode, while
// acknowledgements and rejections need it on; that is tested before the faults, so a Once fault
// stays armed when there was no line to spoil.
std::string replyBytes(const BoardAnswer& answer, bool crcMode, bool ackMode, FaultSet& faults, std::string& note)
{
    std::string line;
    switch (answer.kind) {
    case BoardAnswer::Kind::Frame: {
        wire::FrameFaults frameFaults;
        // The assignment inside the condition is intended: the flag goes to replyFrame and also
        // decides on the note.
        if ((frameFaults.wrongCrc = faults.consume(Fault::WrongCrc)))
            mark(note, "wrong crc");
        if ((frameFaults.doubleColon = faults.consume(Fault::DoubleColon)))
            mark(note, "two colons");
        if (faults.consume(Fault::OversizedReply)) {
            frameFaults.padTo = faults.settings.oversizeLength;
            mark(note, "oversized");
        }
        return wire::replyFrame(answer.shape, answer.data, crcMode, frameFaults);
    }
    case BoardAnswer::Kind::Ack:
        if (!ackMode)
            return {};
        if (faults.consume(Fault::NoAck)) {
            mark(note, "ack withheld");
            return {};
        }
        line = "RSP_OK\r\n";
        break;
    case BoardAnswer::Kind::Reject:
        if (!ackMode)
            return {};
        line = "RSP_ERR\r\n";
        break;
    }
    // Only the plain lines get here, as a data frame has returned above with its own padding; the
    // fault is therefore asked for once per reply.
    if (faults.consume(Fault::OversizedReply)) {
        mark(note, "oversized");
        line = wire::padLine(line, faults.settings.oversizeLength);
    }
    return line;
}

// Drops a frame the board cannot trust in its CRC mode; empty when it may pass.
std::optional<Outcome> crcVerdict(const RequestReader::Frame& frame, const wire::Request& request, bool crcMode,
                                  std::string& note)
{
    // A CRC field is refused when the mode is off, even if its value is right.
    if (request.hasCrcField && !crcMode)
        return Outcome::UnexpectedCrc;
    if (request.hasCrcField && !request.crcMatches) {
        const auto colon = frame.bytes.find(':');
        // The sum covers what lies between "*" and ":". In "*charge:" the colon is at index 7, so
        // 6 characters are taken from index 1.
        note = "calculated " + std::to_string(wire::crc16(frame.bytes.substr(1, colon - 1)));
        return Outcome::BadCrc;
    }
    // A frame without CRC passes in CRC mode only for "getbasicinfo", which a
    // controller sends before it knows the board's mode.
    if (!request.hasCrcField && crcMode && request.command != "getbasicinfo")
        return Outcome::MissingCrc;
    return std::nullopt;
}

}  // namespace

Response respond(const RequestReader::Frame& frame, const wire::Request& request, bool booting, BoardState& state,
                 FaultSet& allFaults)
{
    // Faults limited to one command leave the other requests alone.
    FaultSet none;
    const std::string& only = allFaults.settings.onlyCommand;
    // For other commands the faults are asked of a local set, so those armed for the chosen
    // command are not used up.
    FaultSet& faults = only.empty() || request.command == only ? allFaults : none;
    Response response;
    // Tested before any fault is asked for, as is booting, so such frames leave Once faults armed.
    if (frame.malformed) {
        response.outcome = Outcome::Malformed;
        response.note = frame.why;
        return response;
    }
    if (booting) {
        response.outcome = Outcome::Booting;
        return response;
    }
    // With Silence and Reboot both set to Once, the first request is silenced and the second
    // reboots the board.
    if (faults.consume(Fault::Silence)) {
        response.outcome = Outcome::Silenced;
        return response;
    }
    if (faults.consume(Fault::Reboot)) {
        response.outcome = Outcome::Rebooted;
        response.reboot = true;  // no acknowledgement: the board boots as the frame arrives
        return response;
    }
    if (auto dropped = crcVerdict(frame, request, state.crcActive, response.note)) {
        response.outcome = *dropped;
        return response;
    }

    // The reply goes out in the modes the board was in when the request came.
    const bool crcMode = state.crcActive;
    // Copied before handleRequest, which gets the state by reference and may change it.
    const bool ackMode = state.ackActive;
    const BoardAnswer answer = handleRequest(state, request);
    // Answered also covers an acknowledgement that is not sent because the ack mode is off.
    response.outcome = answer.kind == BoardAnswer::Kind::Reject ? Outcome::Rejected : Outcome::Answered;
    // Must come before replyBytes, which appends its remarks to this text.
    response.note = answer.reason;
    response.tx.bytes = replyBytes(answer, crcMode, ackMode, faults, response.note);
    // The test for bytes comes first, so a request without an answer does not use up the fault;
    // the split below works alike, and both may apply to one reply.
    if (!response.tx.bytes.empty() && faults.consume(Fault::LateReply)) {
        response.tx.delay = faults.settings.lateReplyDelay;
        mark(response.note, "late");
    }
    if (!response.tx.bytes.empty() && faults.consume(Fault::SplitReply)) {
        response.tx.parts = faults.settings.splitParts;
        response.tx.gap = faults.settings.splitGap;
        mark(response.note, "split");
    }
    response.reboot = answer.reboot;
    // A reboot asked for by the command itself takes precedence and leaves RebootAfterReply armed.
    // That fault also applies when no bytes are sent.
    if (answer.reboot)
        mark(response.note, "rebooting");
    else if (faults.consume(Fault::RebootAfterReply)) {
        response.reboot = true;  // answered as it was, then the board boots
        mark(response.note, "rebooting after the reply");
    }
    return response;
}

}  // namespace kexsim
