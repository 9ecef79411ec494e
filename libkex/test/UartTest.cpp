/*
 * Drives the serial port class against a pseudo-terminal, with the test playing the board on the
 * master side. A write sends a request and starts a new exchange; a read then collects input up to
 * a delimiter and returns it, or empty text when the time-out passes, the response grows too long
 * or the device fails. Between those calls the object keeps the bytes it has received, and several
 * tests pin down when they are kept and when dropped. The rest covers how settings are applied,
 * refused and logged.
 */
#include <Deadline.hpp>
#include <JournalCapture.hpp>

#include <kex/Uart.hpp>

#include <PtyPair.hpp>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <pty.h>
#include <syslog.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using CommunicationServices::Uart;
using CommunicationServices::UartConfig;
using boost::asio::serial_port_base;

// The short one is for reads that are meant to expire, the long one for reads that should succeed
// and return as soon as the answer is there, which leaves room for a slow machine.
constexpr Uart::Timeout shortTimeout{100};
constexpr Uart::Timeout longTimeout{5000};

// Sets only the path; the other fields keep their defaults, which the log test below spells out,
// starting with 57600 baud.
UartConfig configFor(const std::string& path)
{
    UartConfig config;
    config.devicePath = path;
    return config;
}

// Waits until the slave's input queue holds at least `count` bytes, so a test
// knows that bytes written on the master side have reached the device.
void waitForSlaveInput(const std::string& slavePath, int count)
{
    // A second descriptor on the same device. FIONREAD only counts the waiting bytes, so they stay
    // there for the port under test. O_NOCTTY keeps the terminal from becoming the controlling one
    // of the test process.
    const int fd = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    const auto deadline = std::chrono::steady_clock::now() + testtools::scaled(5s);
    int queued = 0;
    while (ioctl(fd, FIONREAD, &queued) == 0 && queued < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ::close(fd);
    ASSERT_GE(queued, count) << "bytes did not reach the device in time";
}

class UartOnPty : public ::testing::Test {
protected:
    // The order of these members matters: the capture must see the port's opening lines, and the
    // port needs the path of a terminal that already exists.
    testtools::JournalCapture journal;
    testtools::PtyPair pty;
    Uart uart{configFor(pty.slavePath())};

    std::vector<std::string> responsesLogged() const
    {
        std::vector<std::string> result;
        for (const auto& m : journal.messages(LOG_INFO))
            if (m.rfind("RESP: ", 0) == 0)
                result.push_back(m);
        return result;
    }
};

TEST_F(UartOnPty, ReadsUpToAndIncludingTheDelimiter)
{
    uart.write("*getcfg\r");
    // The text after the dot line must not be returned, and the line feed after 60 must not end
    // the read, as the delimiter includes the dot.
    pty.writeMaster("TO 60\r\n.\r\nSI 5\r\n");
    EXPECT_EQ(uart.read(".\r\n", longTimeout), "TO 60\r\n.\r\n");
    EXPECT_TRUE(journal.contains(LOG_INFO, "RESP: |TO 60\\r\\n.\\r\\n|"));
}

TEST_F(UartOnPty, FindsADelimiterSplitAcrossWrites)
{
    uart.write("*status_ext\r");
    std::thread board([&] {
        pty.writeMaster("ES 1\r\n.");
        std::this_thread::sleep_for(20ms);  // makes a split read likely; the result must not depend on it
        pty.writeMaster("\r\n");
    });
    EXPECT_EQ(uart.read(".\r\n", longTimeout), "ES 1\r\n.\r\n");
    board.join();
}

TEST_F(UartOnPty, ReturnsEmptyTextAfterTheTimeOutAndLogsNoResponse)
{
    uart.write("*status\r");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(uart.read("\r\n", shortTimeout), "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, shortTimeout);
    EXPECT_TRUE(responsesLogged().empty());
}

// A reader that gets the CPU only after its time-out has passed (a busy
// machine, a process stopped and continued) used to take a response that
// had come in time for a lost one: the exchange was sent again, and a few of
// them in a row counted as a lost link. What is there when it looks counts.
TEST_F(UartOnPty, TakesAResponseThatCameInTimeAlsoWhenItLooksAfterItsTimeOut)
{
    const struct {
        const char* answer;
        const char* delimiter;
    } cases[] = {{"RSP_OK\r\n", "\r\n"}, {"TO 60\r\nSI 5\r\n.\r\n", ".\r\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        uart.write("*getcfg\r");
        pty.writeMaster(c.answer);
        // With a time-out of 0 the read cannot wait, so the whole answer has to be in the device
        // before it is called.
        waitForSlaveInput(pty.slavePath(), static_cast<int>(std::string(c.answer).size()));
        EXPECT_EQ(uart.read(c.delimiter, Uart::Timeout{0}), c.answer);
    }
}

TEST_F(UartOnPty, DiscardsALateAnswerOnTheNextWrite)
{
    uart.write("*status\r");
    EXPECT_EQ(uart.read("\r\n", shortTimeout), "");
    pty.writeMaster("LATE\r\n");
    // The late answer is 6 bytes long. It must have arrived before the next write, as it is that
    // write that discards old input; coming later, it would be taken for the new answer.
    waitForSlaveInput(pty.slavePath(), 6);

    uart.write("*getcfg\r");
    pty.writeMaster("NEW\r\n");
    EXPECT_EQ(uart.read("\r\n", longTimeout), "NEW\r\n");
}

TEST_F(UartOnPty, DropsBytesAfterTheDelimiterOnTheNextWrite)
{
    uart.write("*ack,1\r");
    pty.writeMaster("RSP_OK\r\nSTRAY\r\n");
    // STRAY came with the answer and may already have left the device, so the next write has to
    // clear the object's own buffer as well as the device's input.
    EXPECT_EQ(uart.read("\r\n", longTimeout), "RSP_OK\r\n");

    uart.write("*enable\r");
    pty.writeMaster("RSP_OK\r\n");
    EXPECT_EQ(uart.read("\r\n", longTimeout), "RSP_OK\r\n");
}

TEST_F(UartOnPty, RefusesAResponseThatDoesNotEndWithin256Bytes)
{
    struct Case {
        std::string answer;
        std::string expected;
    };
    // The limit counts the delimiter: 255 characters and a line feed make 256 bytes and pass,
    // while 256 and a line feed make 257 and give empty text. Without any delimiter the result is
    // empty too.
    const Case cases[] = {
        {std::string(255, 'x') + "\n", std::string(255, 'x') + "\n"},  // delimiter is byte 256
        {std::string(256, 'x') + "\n", ""},
        {std::string(300, 'x'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.size());
        journal.clear();
        uart.write("*status\r");
        pty.writeMaster(c.answer);
        EXPECT_EQ(uart.read("\n", longTimeout), c.expected);
        EXPECT_EQ(responsesLogged().size(), c.expected.empty() ? 0u : 1u);
    }
}

TEST_F(UartOnPty, RepeatsACompletedResponseOnASecondReadWithoutWaiting)
{
    uart.write("*status\r");
    pty.writeMaster("1,2\r\n");
    EXPECT_EQ(uart.read("\r\n", longTimeout), "1,2\r\n");
    EXPECT_EQ(uart.read("\r\n", longTimeout), "1,2\r\n");
    EXPECT_EQ(responsesLogged().size(), 2u);
}

TEST_F(UartOnPty, KeepsWaitingOnAReadThatTimedOutBeforeWithoutAWrite)
{
    uart.write("*status\r");
    EXPECT_EQ(uart.read("\r\n", shortTimeout), "");
    // Reading again without a write keeps the exchange open, so the answer is accepted here; a
    // write in between would discard it as late.
    pty.writeMaster("1,2\r\n");
    EXPECT_EQ(uart.read("\r\n", longTimeout), "1,2\r\n");
}

TEST_F(UartOnPty, WritesTheFrameAndLogsItPrintably)
{
    EXPECT_EQ(uart.write("*status:36106\r"), 14u);
    EXPECT_EQ(pty.readMasterUntil("\r", 5s), "*status:36106\r");
    EXPECT_TRUE(journal.contains(LOG_INFO, "REQU: |*status:36106\\r|"));
}

TEST_F(UartOnPty, KeepsAnEarlierRequestTheBoardHasNotReadYet)
{
    // Without acknowledgements nothing waits between two requests; the
    // second write must not cut the first one off the line.
    EXPECT_EQ(uart.write("*enable:25156\r"), 14u);
    EXPECT_EQ(uart.write("*status:36106\r"), 14u);
    EXPECT_EQ(pty.readMasterUntil("*status:36106\r", 5s), "*enable:25156\r*status:36106\r");
}

TEST_F(UartOnPty, WritesNothingForAnEmptyTextButStillLogsIt)
{
    EXPECT_EQ(uart.write(""), 0u);
    EXPECT_TRUE(journal.contains(LOG_INFO, "REQU: ||"));
}

TEST_F(UartOnPty, ReportsAShortWriteAsASmallerCount)
{
    // Nobody reads the master side, so the device takes only what fits.
    const std::string big(1 << 20, 'x');
    // One mebibyte is more than the terminal buffers, so the device stops accepting part of the
    // way. The caller learns this from the count, not from an exception, and has to compare it
    // with the length.
    const unsigned int written = uart.write(big);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, big.size());
}

TEST_F(UartOnPty, LogsItsSettingsAndItsClosing)
{
    const std::vector<std::string> expected = {
        "Opened serial port " + pty.slavePath(), "Setting baudrate: 57600", "Setting char size: 8",
        "Setting number of stop bits: 1",        "Setting number of parity bits: none",
        "Setting flow control type: none",
    };
    EXPECT_EQ(journal.messages(LOG_DEBUG), expected);
    {
        Uart second(configFor(pty.slavePath()));
        // Clearing after the second port has opened leaves only what its destructor logs at the
        // end of this block.
        journal.clear();
    }
    EXPECT_EQ(journal.messages(LOG_DEBUG), std::vector<std::string>{"Closing serial port"});
}

TEST(Uart, AppliesTheSettingsToTheDevice)
{
    struct Case {
        std::uint32_t baud;
        speed_t speed;
        serial_port_base::stop_bits::type stopBits;
        serial_port_base::parity::type parity;
        serial_port_base::flow_control::type flow;
    };
    const Case cases[] = {
        {57600, B57600, serial_port_base::stop_bits::one, serial_port_base::parity::none,
         serial_port_base::flow_control::none},
        {9600, B9600, serial_port_base::stop_bits::two, serial_port_base::parity::even,
         serial_port_base::flow_control::software},
        {115200, B115200, serial_port_base::stop_bits::one, serial_port_base::parity::odd,
         serial_port_base::flow_control::hardware},
    };
    testtools::JournalCapture journal;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baud);
        testtools::PtyPair pty;
        // A pseudo-terminal always keeps 8 data bits and no parity, whatever is
        // asked; the size and parity are applied but cannot be read back here.
        UartConfig config{pty.slavePath(), c.baud, 8, c.stopBits, c.parity, c.flow};
        Uart uart(std::move(config));

        // The settings belong to the terminal and not to one descriptor, so a second one reads
        // back what the port has applied.
        const int fd = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        termios tio{};
        ASSERT_EQ(tcgetattr(fd, &tio), 0);
        ::close(fd);
        EXPECT_EQ(cfgetospeed(&tio), c.speed);
        EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.stopBits == serial_port_base::stop_bits::two);
        EXPECT_EQ((tio.c_iflag & IXON) != 0, c.flow == serial_port_base::flow_control::software);
        EXPECT_EQ((tio.c_cflag & CRTSCTS) != 0, c.flow == serial_port_base::flow_control::hardware);
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
        EXPECT_NE(tio.c_cflag & CREAD, 0u);
        EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
    }
}

TEST(Uart, RefusesSettingsOutOfTheirRange)
{
    struct Case {
        const char* name;
        void (*spoil)(UartConfig&);
        std::string logLine;
        std::string error;
    };
    // Each setting is logged before it is applied, so the last line shows where the constructor
    // stopped. The names fall back for an unknown value: stop bits 3 is logged as 2, parity 3 as
    // odd and flow control 3 as software.
    const Case cases[] = {
        {"char size 9", [](UartConfig& c) { c.characterSize = 9; }, "Setting char size: 9",
         "invalid character_size value"},
        {"stop bits 3", [](UartConfig& c) { c.stopBits = serial_port_base::stop_bits::type(3); },
         "Setting number of stop bits: 2", "invalid stop_bits value"},
        {"parity 3", [](UartConfig& c) { c.parity = serial_port_base::parity::type(3); },
         "Setting number of parity bits: odd", "invalid parity value"},
        {"flow control 3", [](UartConfig& c) { c.flowControl = serial_port_base::flow_control::type(3); },
         "Setting flow control type: software", "invalid flow_control value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testtools::JournalCapture journal;
        testtools::PtyPair pty;
        auto config = configFor(pty.slavePath());
        c.spoil(config);
        try {
            Uart uart(std::move(config));
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(e.what(), c.error);
        }
        EXPECT_EQ(journal.messages(LOG_DEBUG).back(), c.logLine);
    }
}

TEST(Uart, FailsToSetOneAndAHalfStopBits)
{
    testtools::PtyPair pty;
    auto config = configFor(pty.slavePath());
    // A valid value of the type, so it passes the range check and is refused only when applied to
    // the device, with a system error in place of std::out_of_range.
    config.stopBits = serial_port_base::stop_bits::onepointfive;
    try {
        Uart uart(std::move(config));
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("set_option: ", 0), 0u) << e.what();
    }
}

TEST(Uart, FailsToOpenAMissingDeviceWithoutLogging)
{
    testtools::JournalCapture journal;
    try {
        Uart uart(configFor("/dev/no-such-serial-device"));
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("open: ", 0), 0u) << e.what();
        EXPECT_EQ(e.code().value(), ENOENT);
    }
    // The opening line is logged only after the device has opened, so a failed attempt leaves no
    // entry.
    EXPECT_TRUE(journal.entries().empty());
}

TEST(Uart, ReturnsEmptyTextWhenTheDeviceFails)
{
    // A pty of our own whose master goes away: the device then reports a
    // hang-up to every read.
    int master = -1;
    int slave = -1;
    char name[128] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    // The port must open the device while both ends exist; closing them afterwards leaves it
    // holding a slave without a master.
    Uart uart(configFor(name));
    ::close(slave);
    ::close(master);
    EXPECT_EQ(uart.read("\r\n", longTimeout), "");
}

TEST(Uart, MakesCarriageReturnsAndLineFeedsVisible)
{
    // Only carriage return and line feed are replaced; tabs, control bytes and bytes above 127
    // pass unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"*status\r", "*status\\r"},
        {"RSP_OK\r\n", "RSP_OK\\r\\n"},
        {"\n\r", "\\n\\r"},
        {"a\tb\x01\x80\xff", "a\tb\x01\x80\xff"},
    };
    for (const auto& [text, printable] : cases)
        EXPECT_EQ(Uart::getPrintableBuffer(text), printable);
}

TEST(Uart, NamesItsSettings)
{
    EXPECT_EQ(Uart::toString(serial_port_base::parity::none), "none");
    EXPECT_EQ(Uart::toString(serial_port_base::parity::even), "even");
    EXPECT_EQ(Uart::toString(serial_port_base::parity::odd), "odd");
    EXPECT_EQ(Uart::toString(serial_port_base::stop_bits::one), "1");
    EXPECT_EQ(Uart::toString(serial_port_base::stop_bits::onepointfive), "1.5");
    EXPECT_EQ(Uart::toString(serial_port_base::stop_bits::two), "2");
    EXPECT_EQ(Uart::toString(serial_port_base::flow_control::none), "none");
    EXPECT_EQ(Uart::toString(serial_port_base::flow_control::hardware), "hardware");
    EXPECT_EQ(Uart::toString(serial_port_base::flow_control::software), "software");
}

}  // namespace
