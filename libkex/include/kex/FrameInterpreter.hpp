#pragma once

#include <kex/ChargePlatform.hpp>
#include <kex/InfoRecords.hpp>
#include <kex/StatusRecords.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Kex {

// No response of the board is longer than this, footer included; longer
// texts are refused (the serial port never delivers more).
inline constexpr std::size_t maxFrameLength = 256;

// Turns the text the serial port returned for a query into values.
//
// Frames end with the footer of their kind ("\r\n" for the plain status,
// ".\r\n" for all others). With the CRC check on, the data carries exactly
// one ":" followed by the CRC-16 of the data in decimal. Keyed payloads are
// lines "KEY<blanks>VALUE" separated by "\r\n"; positional payloads are
// numbers (digits with an optional point and fraction, and an optional
// leading "-") separated by anything else.
//
// One interpreter belongs to one command handler; it holds no lock and its
// owner serialises all calls. Every record builder (handle...Frame) reloads
// the frame state, so a failed frame never affects the next one.
class FrameInterpreter {
public:
    // Tag that selects the overload of a conversion for the type T.
    template <typename T>
    struct type {};

    FrameInterpreter() = default;

    // Whether frames must carry a CRC and have it compared (set by the owner
    // together with the CRC use of the frame builder).
    void setCrcCheck(bool check);
    bool getCrcCheck() const { return crcCheck_; }

    // The footer that ends each kind of response.
    static std::string getEvseStatusFrameFooter();
    static std::string getEvseStatusExtendedFrameFooter();
    static std::string getVersionInfoFrameFooter();
    static std::string getChargeInfoFrameFooter();
    static std::string getStatisticsFrameFooter();
    static std::string getConfigStatusFrameFooter();
    static std::string getConfigStatusExtendedFrameFooter();
    static std::string getBasicInfoFrameFooter();

    // Loads a received frame: the footer of its kind, the text as payload,
    // received CRC 0. A text over maxFrameLength bytes is refused with
    // Kex::InterpretationFailure.
    void loadFrame(const std::string& footer, const std::string& frame);

    // Keyed frames: disassembleFrame, checkCrcIsCorrect, parsePayload.
    void parseFrame();
    // removeFooter, then seperateCrcAndPayload.
    void disassembleFrame();
    // Cuts the payload before the first occurrence of the footer.
    void removeFooter();
    // Splits the CRC field off at ":" (the payload keeps what stands before
    // the first ":" also with the check off). With the check on, anything but
    // exactly one ":" with text after it throws Kex::CrcNotFound; a CRC that
    // does not read as a number throws Kex::InterpretationFailure.
    void seperateCrcAndPayload();
    // With the check on, throws Kex::CrcIncorrect unless the received CRC
    // equals the CRC-16 of the payload.
    void checkCrcIsCorrect() const;
    // Fills the key/value map from a keyed payload; the first occurrence of
    // a key wins.
    void parsePayload();

    // Positional frames: sets the cursor to the first number of the payload;
    // throws Kex::InterpretationFailure when there is none.
    void extractPayloadValues();
    // The number at the cursor, converted. Past the last number, or when the
    // number does not convert (a negative number to an unsigned type, a
    // value out of the type's range), throws Kex::InterpretationFailure.
    float currentPayloadValue(type<float>) const;
    long double currentPayloadValue(type<long double>) const;
    int currentPayloadValue(type<int>) const;
    unsigned int currentPayloadValue(type<unsigned int>) const;
    unsigned long long currentPayloadValue(type<unsigned long long>) const;
    // Moves the cursor to the next number and returns it converted
    // (T: unsigned long long, unsigned int, long double, int).
    template <typename T>
    T nextPayloadValue()
    {
        advanceCursor();
        return currentPayloadValue(type<T>{});
    }
    // Whether the numbers from the cursor on are more than a single-phase
    // status frame holds (12); the cursor does not move.
    bool isThreePhase() const;

    // Keyed reads, after parseFrame. A missing key or a non-ASCII value is
    // logged (priority 5) and throws Kex::InterpretationFailure ...
    std::string getValueString(const std::string& key) const;
    // ... or, with a default, logs the fallback and returns the default.
    std::string getValueString(const std::string& key, const std::string& defaultValue) const;
    // The value converted with convertValue (T: unsigned int, bool, int,
    // unsigned long long, std::string); every failure throws
    // Kex::InterpretationFailure. The default stands in only for a missing or
    // non-ASCII value; a present value that does not convert still fails.
    template <typename T>
    T getValue(const std::string& key) const;
    template <typename T>
    T getValue(const std::string& key, const std::string& defaultValue) const;
    // The value (or default) split at every "," and each part converted
    // (T: unsigned int, int); the first failure throws
    // Kex::InterpretationFailure.
    template <typename T>
    std::vector<T> getValueList(const std::string& key, const std::string& defaultValue) const;

    // Conversions of a decimal text (leading white space skipped, reading
    // stops at the first character that cannot continue the number: "12.5"
    // reads as 12). They throw std::invalid_argument or std::out_of_range; a
    // "-" before a number read as unsigned (or bool) is refused, never wrapped.
    static std::string convertValue(const std::string& text, type<std::string>);
    static long long convertValue(const std::string& text, type<long long>);
    static int convertValue(const std::string& text, type<int>);
    static unsigned int convertValue(const std::string& text, type<unsigned int>);
    static bool convertValue(const std::string& text, type<bool>);
    static unsigned long long convertValue(const std::string& text, type<unsigned long long>);
    // True when every byte is below 0x80 (also for the empty text).
    static bool isAscii(const std::string& text);

    // Table lookups; both throw Kex::StateUnknown for a key not in the table.
    static Kovanta_ChargePlatform::KexRevision lookUpKexRevision(const std::string& name);
    static std::pair<bool, bool> lookUpPushButtonState(unsigned int value);

    // Record builders of the status replies. Each reloads the frame state
    // with the footer of its kind and the received text (up to and including
    // the footer) and returns the record; on any failure no record is
    // returned. Failures: the frame-level exceptions above,
    // Kex::InterpretationFailure for a missing mandatory key, a value that
    // does not convert or a positional frame that is too short, and
    // Kex::StateUnknown for a push-button value above 3.
    EvseStatus handleEvseStatusFrame(const std::string& frame);
    EvseStatusExtended handleEvseStatusExtendedFrame(const std::string& frame);
    // Also reads "NP" and "VT" and logs whether the reported voltage
    // tolerances are those of the region (priority 7) or not (priority 3).
    EvseStatusExtended handleEvseStatusExtendedFrame(const std::string& frame,
                                                     Kovanta_ChargePlatform::InstallationRegionCode region);
    // The set bits of a fault-code number, ascending: bit n is error n.
    static std::vector<Kovanta_ChargePlatform::PowerBoardError> decodeFaultcode(unsigned long long faultCode);

    // Record builders of the configuration, identity and counter replies;
    // failures as for the status builders, and Kex::StateUnknown for a
    // system type or revision name not in its table.
    ConfigStatus handleConfigStatusFrame(const std::string& frame);
    // Logs "handleConfigStatusExtendedFrame done" (priority 6) when complete.
    ConfigStatusExtended handleConfigStatusExtendedFrame(const std::string& frame);
    VersionInfo handleVersionInfoFrame(const std::string& frame);
    BasicInfo handleBasicInfoFrame(const std::string& frame);
    ChargeInfo handleChargeInfoFrame(const std::string& frame);
    Statistics handleStatisticsFrame(const std::string& frame);
    // The set bits of a com-board status number: bit n is status n.
    static std::set<Kovanta_ChargePlatform::ComBoardStatus> decodeComBoardStatus(unsigned long long status);

    // The frame state, for diagnostics and tests.
    const std::string& getPayload() const { return payload_; }
    std::uint32_t getReceivedCrc() const { return receivedCrc_; }
    const std::map<std::string, std::string>& getKeyValues() const { return keyValues_; }

private:
    // One number of a positional payload: [start, start + length).
    struct NumberMatch {
        std::size_t start = 0;
        std::size_t length = 0;  // 0: the cursor has passed the last number
    };

    static NumberMatch findNumber(const std::string& text, std::size_t from);
    void loadPositionalFrame(const std::string& footer, const std::string& frame);
    void loadKeyedFrame(const std::string& footer, const std::string& frame);
    EvseStatusExtended readStatusExtendedUpToTemperatures();
    Units::Energy nextKilowattHours(bool first);
    void advanceCursor();
    std::string cursorText() const;

    std::string footer_ = "\r\n";
    std::string payload_;
    std::uint32_t receivedCrc_ = 0;
    bool crcCheck_ = true;
    NumberMatch cursor_;
    std::map<std::string, std::string> keyValues_;
    int singlePhaseValueCount_ = 12;
};

}  // namespace Kex
