// libFuzzer target of the response frame interpreter.
//
// Input: one selector byte, then the frame text as the serial port would
// deliver it. Selector bits 0-3 pick the record builder (value modulo 9),
// bits 4-5 the installation region of the region variant, bit 7 the CRC
// check. The interpreter is kept across inputs, so a failed frame that left
// state behind would show up in the next one.
//
// Only the library's own failures are expected; any other exception, a crash
// or a sanitizer report is a finding.

#include <kex/Exceptions.hpp>
#include <kex/FrameInterpreter.hpp>
#include <kex/logging/Logger.hpp>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// Formats like the journal would, then drops the entry: keeps the format
// arguments checked without a journal round trip per input.
__attribute__((format(printf, 5, 6))) int discardEntry(int, const char*, const char*, const char*,
                                                       const char* format, ...)
{
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return 0;
}

std::size_t interpret(Kex::FrameInterpreter& interpreter, std::uint8_t selector, const std::string& frame)
{
    using Kovanta_ChargePlatform::InstallationRegionCode;
    interpreter.setCrcCheck((selector & 0x80) != 0);
    switch ((selector & 0x0f) % 9) {
    case 0:
        return Kex::toString(interpreter.handleEvseStatusFrame(frame)).size();
    case 1:
        return Kex::toString(interpreter.handleEvseStatusExtendedFrame(frame)).size();
    case 2:
        return Kex::toString(
                   interpreter.handleEvseStatusExtendedFrame(frame, InstallationRegionCode{(selector >> 4) & 0x3}))
            .size();
    case 3:
        return Kex::toString(interpreter.handleConfigStatusFrame(frame)).size();
    case 4:
        return Kex::toString(interpreter.handleConfigStatusExtendedFrame(frame)).size();
    case 5:
        return Kex::toString(interpreter.handleVersionInfoFrame(frame)).size();
    case 6:
        return static_cast<std::size_t>(interpreter.handleBasicInfoFrame(frame).crcIsEnabled);
    case 7:
        return Kex::toString(interpreter.handleChargeInfoFrame(frame)).size();
    default:
        return Kex::toString(interpreter.handleStatisticsFrame(frame)).size();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    logging::setJournalPrintFunction(&discardEntry);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Kex::FrameInterpreter interpreter;
    if (size == 0)
        return 0;
    const std::string frame(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        interpret(interpreter, data[0], frame);
    } catch (const Kex::CrcNotFound&) {
    } catch (const Kex::CrcIncorrect&) {
    } catch (const Kex::InterpretationFailure&) {
    } catch (const Kex::StateUnknown&) {
    }
    return 0;
}
