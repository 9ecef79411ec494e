/*
 * Exercises how reply frames are cut into data and CRC and then read either as key and value lines
 * or as a row of numbers. Both ways start with loadFrame, which is given the footer that ends the
 * frame. Keyed frames then need one parseFrame call, after which values are fetched by key.
 * Positional frames go through disassembleFrame, checkCrcIsCorrect and extractPayloadValues in
 * that order, and a cursor then walks the numbers. Bad input has to surface as an exception, and a
 * default may replace a value that is missing or not ASCII.
 */
#include "support/Frames.hpp"
#include <JournalCapture.hpp>

#include <kex/Exceptions.hpp>
#include <kex/FrameInterpreter.hpp>

#include <gtest/gtest.h>

#include <map>
#include <syslog.h>

namespace {

using namespace std::string_literals;
using Kex::FrameInterpreter;
using KeyValues = std::map<std::string, std::string>;

class FrameInterpreterTest : public ::testing::Test {
protected:
    // Declared before the interpreter, so the capture exists before the interpreter is constructed
    // and outlives it.
    testtools::JournalCapture journal;
    FrameInterpreter interpreter;

    // The CRC setting has to be in place before parseFrame, which decides by it whether a ":"
    // field is required.
    void parseKeyed(const std::string& frame, bool crcCheck)
    {
        interpreter.setCrcCheck(crcCheck);
        interpreter.loadFrame(".\r\n", frame);
        interpreter.parseFrame();
    }

    // Runs the steps of a positional frame one by one and leaves the cursor on the first number.
    // With the check off, checkCrcIsCorrect lets frames without a CRC pass.
    void loadPositional(const std::string& frame)
    {
        interpreter.setCrcCheck(false);
        interpreter.loadFrame("\r\n", frame);
        interpreter.disassembleFrame();
        interpreter.checkCrcIsCorrect();
        interpreter.extractPayloadValues();
    }
};

TEST_F(FrameInterpreterTest, SplitsKeyedLinesAtTheirFirstBlanks)
{
    struct Case {
        const char* name;
        std::string frame;
        KeyValues expected;
    };
    // A key runs to the first blank, the blanks after it are skipped, and the value runs to the
    // next line end. A line without a blank therefore does not end its key: "AB\r\nC 5" gives the
    // key "AB\r\nC". The footer is matched wherever it first appears, so in "SW 1.2.\r\n" the last
    // point and the line end already count as the footer, and the MA line is lost.
    const Case cases[] = {
        {"plain lines", "ES 1\r\nPS  2\r\n.\r\n", {{"ES", "1"}, {"PS", "2"}}},
        {"first occurrence wins", "A 1\r\nA 2\r\n.\r\n", {{"A", "1"}}},
        {"line without blank joins the next", "AB\r\nC 5\r\n.\r\n", {{"AB\r\nC", "5"}}},
        {"leading blank gives the empty key", " X 3\r\n.\r\n", {{"", "X 3"}}},
        {"blank then line end gives an empty value", "K \r\nL 2\r\n.\r\n", {{"K", ""}, {"L", "2"}}},
        {"blanks inside and after a value stay", "K  a b  \r\n.\r\n", {{"K", "a b  "}}},
        {"only blanks up to the end", "K   ", {{"K", ""}}},
        {"no blank at all", "KEY", {}},
        {"footer inside the data cuts it", "SW 1.2.\r\nMA 32\r\n.\r\n", {{"SW", "1.2"}}},
        {"colon cuts the data without CRC check", "ES 1\r\nST 12:30\r\nPS 2\r\n.\r\n", {{"ES", "1"}, {"ST", "12"}}},
        {"empty frame", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One interpreter parses the cases in turn, so pairs of an earlier frame must be gone:
        // "KEY" expects an empty map right after a frame that gave "K".
        parseKeyed(c.frame, false);
        EXPECT_EQ(interpreter.getKeyValues(), c.expected);
    }
}

TEST_F(FrameInterpreterTest, AcceptsAFrameWithItsCorrectCrc)
{
    parseKeyed(kextest::withCrc("ES 1\r\nPS 2\r\n", ".\r\n"), true);
    EXPECT_EQ(interpreter.getKeyValues(), (KeyValues{{"ES", "1"}, {"PS", "2"}}));
    // The CRC covers the data with its last line end, but neither the colon nor the footer.
    EXPECT_EQ(interpreter.getReceivedCrc(), Kex::crc16("ES 1\r\nPS 2\r\n"));
}

TEST_F(FrameInterpreterTest, RefusesFramesWithoutExactlyOneCrcField)
{
    // With the check on, a colon inside a value makes the CRC field ambiguous, so "ST 12:30"
    // refuses the frame. With the check off, the same colon just cuts the data.
    const std::string frames[] = {
        "ES 1\r\n.\r\n",                // no ":"
        "ES 1\r\n:.\r\n",               // nothing after ":"
        "ES 1\r\nST 12:30\r\n:1234.\r\n",  // two ":"
    };
    for (const auto& frame : frames) {
        SCOPED_TRACE(frame);
        EXPECT_THROW(parseKeyed(frame, true), Kex::CrcNotFound);
    }
}

TEST_F(FrameInterpreterTest, ReportsAWrongCrcWithBothNumbers)
{
    const std::string data = "ES 1\r\n";
    const auto calculated = std::to_string(Kex::crc16(data));
    struct Case {
        std::string crcField;
        std::string message;
    };
    // The received number is read as 32 bits unsigned, so "-1" wraps to 4294967295 and is reported
    // that way. A blank before the number and a line end after it do not disturb the reading.
    const Case cases[] = {
        {"1", "CRC incorrect: received 1, but calculated " + calculated},
        {"-1", "CRC incorrect: received 4294967295, but calculated " + calculated},
        {" 7\r\n", "CRC incorrect: received 7, but calculated " + calculated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.crcField);
        try {
            parseKeyed(data + ":" + c.crcField + ".\r\n", true);
            ADD_FAILURE() << "no exception";
        } catch (const Kex::CrcIncorrect& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST_F(FrameInterpreterTest, RefusesACrcThatIsNotANumber)
{
    EXPECT_THROW(parseKeyed("ES 1\r\n:abc.\r\n", true), Kex::InterpretationFailure);
    // This number does not fit into 32 bits and must fail with the same exception as letters do.
    EXPECT_THROW(parseKeyed("ES 1\r\n:99999999999.\r\n", true), Kex::InterpretationFailure);
}

TEST_F(FrameInterpreterTest, RefusesFramesOver256Bytes)
{
    // The limit counts the footer: 2 bytes for "K ", 251 for the value and 3 for the footer make
    // exactly 256. One more "v" gives 257 and is refused.
    const std::string longest = "K " + std::string(251, 'v') + ".\r\n";
    ASSERT_EQ(longest.size(), 256u);
    parseKeyed(longest, false);
    EXPECT_EQ(interpreter.getValueString("K"), std::string(251, 'v'));
    EXPECT_THROW(parseKeyed("K " + std::string(252, 'v') + ".\r\n", false), Kex::InterpretationFailure);
}

TEST_F(FrameInterpreterTest, ReadsPositionalNumbersWithTheirSigns)
{
    loadPositional("230,-5,1.5,-0.25\r\n");
    EXPECT_EQ(interpreter.currentPayloadValue(FrameInterpreter::type<unsigned int>{}), 230u);
    // nextPayloadValue moves the cursor first and then reads, so the first number must be fetched
    // with currentPayloadValue.
    EXPECT_EQ(interpreter.nextPayloadValue<int>(), -5);
    EXPECT_EQ(interpreter.nextPayloadValue<long double>(), 1.5L);
    EXPECT_EQ(interpreter.nextPayloadValue<long double>(), -0.25L);
    EXPECT_THROW(interpreter.nextPayloadValue<unsigned int>(), Kex::InterpretationFailure);
    // Reading past the end a second time must fail in the same way; the cursor may neither wrap
    // around nor run further out.
    EXPECT_THROW(interpreter.nextPayloadValue<unsigned int>(), Kex::InterpretationFailure);
}

TEST_F(FrameInterpreterTest, ConvertsPositionalNumbersByTheirType)
{
    struct Case {
        const char* frame;
        const char* read;
        bool ok;
        long double value;
    };
    // An integer type takes the digits before the point, so "1.5" gives 1, while ".5" has none and
    // fails. Characters that belong to no number are skipped, so "x12.y" gives 12. Values just
    // past the range are refused, not wrapped: 4294967296 for unsigned and 2147483648 for int.
    const Case cases[] = {
        {"1.5", "unsigned", true, 1},
        {".5", "unsigned", false, 0},
        {".5", "long double", true, 0.5L},
        {"-5", "unsigned", false, 0},  // a sign is never dropped silently
        {"-5", "int", true, -5},
        {"-5", "unsigned long long", false, 0},
        {"4294967295", "unsigned", true, 4294967295.0L},
        {"4294967296", "unsigned", false, 0},
        {"2147483648", "int", false, 0},
        {"18446744073709551615", "unsigned long long", true, 18446744073709551615.0L},
        {"x12.y", "int", true, 12},
        {"12.", "int", true, 12},
        {"1..2", "long double", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.frame) + " as " + c.read);
        loadPositional(c.frame);
        // Copied into a std::string because comparing the char pointers with == would compare
        // addresses, not text.
        const std::string read = c.read;
        // The conversion sits in a lambda so that it runs inside the EXPECT macros. The results
        // are widened to long double, which lets one table hold the expectations for the different
        // types.
        auto value = [&]() -> long double {
            if (read == "unsigned")
                return interpreter.currentPayloadValue(FrameInterpreter::type<unsigned int>{});
            if (read == "int")
                return interpreter.currentPayloadValue(FrameInterpreter::type<int>{});
            if (read == "unsigned long long")
                return interpreter.currentPayloadValue(FrameInterpreter::type<unsigned long long>{});
            return interpreter.currentPayloadValue(FrameInterpreter::type<long double>{});
        };
        if (c.ok)
            EXPECT_EQ(value(), c.value);
        else
            EXPECT_THROW(value(), Kex::InterpretationFailure);
    }
}

TEST_F(FrameInterpreterTest, FindsNumbersSeparatedByAnything)
{
    // The numbers found are "1.", ".2" and "-3". A second point starts a new number, the minus
    // between "a" and "b" is dropped, and of the two minus signs just the one next to the digit
    // counts.
    loadPositional("1..2 a-b--3\r\n");
    EXPECT_EQ(interpreter.currentPayloadValue(FrameInterpreter::type<float>{}), 1.0f);
    // Where long double is wider than double, this equality holds only if the text is converted at
    // full long double precision.
    EXPECT_EQ(interpreter.nextPayloadValue<long double>(), 0.2L);
    EXPECT_EQ(interpreter.nextPayloadValue<int>(), -3);
}

TEST_F(FrameInterpreterTest, RefusesAPositionalPayloadWithoutNumbers)
{
    interpreter.setCrcCheck(false);
    // The footer here is just the line end, so the point stays in the payload; a point without
    // digits is not a number. The steps are written out so that the exception is expected from
    // extractPayloadValues alone.
    interpreter.loadFrame("\r\n", "no numbers here.\r\n");
    interpreter.disassembleFrame();
    EXPECT_THROW(interpreter.extractPayloadValues(), Kex::InterpretationFailure);
}

TEST_F(FrameInterpreterTest, CountsTheNumbersFromTheCursorForThePhaseLayout)
{
    // The switch to three phases lies between 12 and 13 numbers, counted here with the cursor on
    // the first one.
    const std::pair<int, bool> cases[] = {{11, false}, {12, false}, {13, true}, {14, true}};
    for (const auto& [count, threePhase] : cases) {
        SCOPED_TRACE(count);
        std::string frame;
        // The row starts with 0, so reading 0 after the phase query proves that the query did not
        // advance the cursor.
        for (int i = 0; i < count; ++i)
            frame += std::to_string(i) + ",";
        loadPositional(frame + "\r\n");
        EXPECT_EQ(interpreter.isThreePhase(), threePhase);
        EXPECT_EQ(interpreter.currentPayloadValue(FrameInterpreter::type<int>{}), 0);  // cursor unmoved
    }
}

TEST_F(FrameInterpreterTest, ReadsKeyedValuesWithAndWithoutDefaults)
{
    // Bool values are numbers, with 2 counting as true, and the word "true" is refused. An
    // unsigned read cuts 12.5 to 12.
    parseKeyed("B0 0\r\nB2 2\r\nBT true\r\nU 12.5\r\nN -1\r\nL 2534,-512\r\nE \r\n.\r\n", false);
    EXPECT_FALSE(interpreter.getValue<bool>("B0"));
    EXPECT_TRUE(interpreter.getValue<bool>("B2"));
    EXPECT_THROW(interpreter.getValue<bool>("BT"), Kex::InterpretationFailure);
    EXPECT_EQ(interpreter.getValue<unsigned int>("U"), 12u);
    EXPECT_EQ(interpreter.getValue<int>("N"), -1);
    // A plain std::stoul would turn "-1" into a huge number, so the sign has to be refused before
    // or after the conversion.
    EXPECT_THROW(interpreter.getValue<unsigned int>("N"), Kex::InterpretationFailure);
    EXPECT_THROW(interpreter.getValue<unsigned long long>("N"), Kex::InterpretationFailure);
    EXPECT_EQ(interpreter.getValueList<int>("L", "0"), (std::vector<int>{2534, -512}));
    // One negative element is enough to refuse the whole list; the valid 2534 is not returned
    // alone.
    EXPECT_THROW(interpreter.getValueList<unsigned int>("L", "0"), Kex::InterpretationFailure);
    // The key E is present, so its empty text is converted and fails instead of giving way to "0".
    EXPECT_THROW(interpreter.getValueList<unsigned int>("E", "0"), Kex::InterpretationFailure);

    // A default stands in for a missing key only, never for a bad value.
    EXPECT_EQ(interpreter.getValue<unsigned int>("MISSING", "7"), 7u);
    EXPECT_EQ(interpreter.getValue<std::string>("MISSING", "Unknown"), "Unknown");
    // The default is text in the form of the frame and passes through the same conversion, so
    // "0,0,2" becomes three numbers.
    EXPECT_EQ(interpreter.getValueList<unsigned int>("MISSING", "0,0,2"), (std::vector<unsigned int>{0, 0, 2}));
    EXPECT_THROW(interpreter.getValue<bool>("BT", "0"), Kex::InterpretationFailure);
    EXPECT_THROW(interpreter.getValue<unsigned int>("MISSING"), Kex::InterpretationFailure);
}

TEST_F(FrameInterpreterTest, LogsMissingKeysAndFallbacks)
{
    parseKeyed("ES 1\r\n.\r\n", false);
    // Drops whatever parsing has logged, because the whole list of notices is compared below.
    journal.clear();
    EXPECT_THROW(interpreter.getValueString("MA"), Kex::InterpretationFailure);
    EXPECT_EQ(interpreter.getValueString("V1", "0"), "0");
    // The lookup without a default logs one notice; the one with a default logs the missing key
    // and then the fallback, which makes three in this order.
    const std::vector<std::string> expected = {
        "Parameter \"MA\" not included in message",
        "Parameter \"V1\" not included in message",
        "Interpretation failure of data point V1 - will use default value \"0\"",
    };
    EXPECT_EQ(journal.messages(LOG_NOTICE), expected);
}

TEST_F(FrameInterpreterTest, TreatsANonAsciiValueAsMissingAndLogsOnlyTheKey)
{
    // The hex escape ends at "s", which is no hex digit. A word starting with a to f would be
    // drawn into the escape.
    parseKeyed("SW 1.0\x80secret\r\n.\r\n", false);
    journal.clear();
    EXPECT_THROW(interpreter.getValueString("SW"), Kex::InterpretationFailure);
    EXPECT_EQ(interpreter.getValueString("SW", ""), "");
    for (const auto& m : journal.messages())
        EXPECT_EQ(m.find("secret"), std::string::npos) << m;
    EXPECT_TRUE(journal.contains(LOG_NOTICE, "Non-ASCII characters detected in \"SW\""));
}

TEST(FrameInterpreter, ConvertsTextsAsTheBoardWritesThem)
{
    using FI = FrameInterpreter;
    EXPECT_EQ(FI::convertValue(" 42", FI::type<int>{}), 42);
    EXPECT_EQ(FI::convertValue("-42", FI::type<long long>{}), -42);
    EXPECT_EQ(FI::convertValue("1", FI::type<bool>{}), true);
    EXPECT_EQ(FI::convertValue("12.5", FI::type<unsigned int>{}), 12u);
    EXPECT_EQ(FI::convertValue("abc", FI::type<std::string>{}), "abc");
    // The bare conversion raises std::invalid_argument, whereas getValue reports a bad text as
    // InterpretationFailure.
    EXPECT_THROW(FI::convertValue("", FI::type<unsigned int>{}), std::invalid_argument);
    EXPECT_THROW(FI::convertValue("-1", FI::type<bool>{}), std::invalid_argument);
    EXPECT_TRUE(FI::isAscii(""));
    // 0x7f is the last 7-bit code and still counts as ASCII; bytes from 0x80 upwards do not.
    EXPECT_TRUE(FI::isAscii("\x7f"));
    EXPECT_FALSE(FI::isAscii("\xc2\xb0"));
}

TEST(FrameInterpreter, LooksUpRevisionsAndPushButtons)
{
    EXPECT_EQ(FrameInterpreter::lookUpKexRevision("0AE"), Kovanta_ChargePlatform::KexRevision{9});
    EXPECT_THROW(FrameInterpreter::lookUpKexRevision("0AF"), Kex::StateUnknown);
    EXPECT_EQ(FrameInterpreter::lookUpPushButtonState(3), std::make_pair(true, true));
    EXPECT_THROW(FrameInterpreter::lookUpPushButtonState(4), Kex::StateUnknown);
}

TEST(FrameInterpreter, NamesTheFootersOfEachKind)
{
    // The status reply is a single line, so its line end closes it. With this footer a keyed frame
    // would be cut after its first line.
    EXPECT_EQ(FrameInterpreter::getEvseStatusFrameFooter(), "\r\n");
    for (const auto& footer :
         {FrameInterpreter::getEvseStatusExtendedFrameFooter(), FrameInterpreter::getVersionInfoFrameFooter(),
          FrameInterpreter::getChargeInfoFrameFooter(), FrameInterpreter::getStatisticsFrameFooter(),
          FrameInterpreter::getConfigStatusFrameFooter(), FrameInterpreter::getConfigStatusExtendedFrameFooter(),
          FrameInterpreter::getBasicInfoFrameFooter()})
        EXPECT_EQ(footer, ".\r\n");
}

}  // namespace
