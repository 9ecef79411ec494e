// The command handler on a fake serial port: what the simulated board cannot
// show (short writes, arbitrary acknowledgement lines, the port settings).

#include <JournalCapture.hpp>

#include <kex/CommandHandlerImpl.hpp>
#include <kex/Exceptions.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <syslog.h>
#include <utility>
#include <vector>

namespace {

// What the fake port was given and what it answers. One at a time; the
// port of a handler created while it exists reports to it.
struct FakeLine {
    // Must exist before a FakePort is created or used, as the port reaches it through the static
    // pointer without a check.
    FakeLine() { current = this; }
    ~FakeLine() { current = nullptr; }
    FakeLine(const FakeLine&) = delete;
    FakeLine& operator=(const FakeLine&) = delete;

    static inline FakeLine* current = nullptr;

    std::optional<CommunicationServices::UartConfig> config;
    std::vector<std::string> written;
    // An empty text is what a read with nothing to return gives, so an empty queue plays a silent
    // board.
    std::deque<std::string> answers;  // one per read; an empty text when none is left
    std::vector<std::pair<std::string, unsigned>> reads;  // delimiter, time-out in ms
    std::optional<unsigned> writeCount;  // what a write reports; the data's length when unset
};

class FakePort {
public:
    using Timeout = CommunicationServices::Uart::Timeout;

    // Recording the settings here also shows whether a port was opened at all: config stays unset
    // until then.
    explicit FakePort(CommunicationServices::UartConfig&& config) { FakeLine::current->config = std::move(config); }

    unsigned write(const std::string& data)
    {
        FakeLine::current->written.push_back(data);
        // The whole data is recorded even when writeCount makes the write look short.
        return FakeLine::current->writeCount.value_or(static_cast<unsigned>(data.size()));
    }

    std::string read(const std::string& delimiter, Timeout timeout)
    {
        FakeLine& line = *FakeLine::current;
        line.reads.emplace_back(delimiter, timeout.count());
        if (line.answers.empty())
            return {};
        std::string answer = std::move(line.answers.front());
        line.answers.pop_front();
        return answer;
    }
};

using FakeHandler = Kex::CommandHandler<FakePort>;

// The order of the members matters: the journal capture comes first to catch what the handler logs
// while it is built, and the line must exist before the handler creates its port. Destruction runs
// the other way round.
class HandlerOnFakePort : public ::testing::Test {
protected:
    testtools::JournalCapture journal;
    FakeLine line;
    FakeHandler handler{"/dev/ttyFAKE", FakeHandler::Timeout{1234}};
};

TEST_F(HandlerOnFakePort, OpensTheLinkWithItsSettingsAndStartsWithCrcAndAcknowledgements)
{
    ASSERT_TRUE(line.config);
    EXPECT_EQ(line.config->devicePath, "/dev/ttyFAKE");
    EXPECT_EQ(line.config->baudRate, 57600U);
    EXPECT_EQ(line.config->characterSize, 8U);
    EXPECT_EQ(line.config->stopBits, boost::asio::serial_port_base::stop_bits::one);
    EXPECT_EQ(line.config->parity, boost::asio::serial_port_base::parity::none);
    EXPECT_EQ(line.config->flowControl, boost::asio::serial_port_base::flow_control::none);
    EXPECT_EQ(handler.getReadTimeout().count(), 1234U);
    EXPECT_TRUE(handler.getLocalCrcUsage());
    EXPECT_TRUE(handler.getLocalAckUsage());
    // This message comes from the constructor, as the test itself changes no setting.
    EXPECT_TRUE(journal.contains(LOG_DEBUG, "Set expectation of CRC usage for KEX communication: 1"));
}

TEST(CommandHandler, TakesItsTimeoutAsMillisecondsAndFallsBackToTheBoardsDevice)
{
    FakeLine line;
    FakeHandler handler("", 2000);
    EXPECT_EQ(handler.getReadTimeout().count(), 2000U);
    ASSERT_TRUE(line.config);
    // The empty path given above is replaced by this default.
    EXPECT_EQ(line.config->devicePath, "/dev/ttymxc2");
}

TEST(CommandHandler, RefusesANegativeTimeoutBeforeOpeningThePort)
{
    FakeLine line;
    EXPECT_THROW(FakeHandler("/dev/ttyFAKE", -1), std::invalid_argument);
    // An unset config proves that the time-out was refused before the port was constructed.
    EXPECT_FALSE(line.config);
}

TEST_F(HandlerOnFakePort, TakesOnlyALineHoldingRspOkAsAcknowledgement)
{
    const struct {
        const char* line;
        bool acknowledged;
    } cases[] = {
        {"RSP_OK\r\n", true},
        {"> RSP_OK <\r\n", true},
        {"RSP_ERR\r\n", false},
        {"\r\n", false},
        {"", false},  // nothing within the time-out
    };
    for (const auto& c : cases) {
        // Names the current answer in a failure message, with its line end made visible.
        SCOPED_TRACE(CommunicationServices::Uart::getPrintableBuffer(c.line));
        line.answers = {c.line};
        if (c.acknowledged)
            EXPECT_NO_THROW(handler.triggerEvWakeUp());
        else
            EXPECT_THROW(handler.triggerEvWakeUp(), Kex::NoAckReceived);
        // The acknowledgement is read up to the line end and with the handler's own time-out,
        // whatever the answer turns out to be.
        EXPECT_EQ(line.reads.back(), (std::pair<std::string, unsigned>{"\r\n", 1234U}));
    }
}

TEST_F(HandlerOnFakePort, ShortWriteFailsWithoutReadingAndTheNextCallGoesThrough)
{
    // 3 of the 14 bytes of "*enable:25156\r" are reported as written.
    line.writeCount = 3;
    EXPECT_THROW(handler.enableCharger(), Kex::SendingCommandFailure);
    // Waiting for an acknowledgement would be pointless after an incomplete request, so no read
    // may have happened.
    EXPECT_TRUE(line.reads.empty());
    EXPECT_EQ(handler.getBytesWritten(), 3U);

    line.writeCount.reset();
    line.answers = {"RSP_OK\r\n"};
    EXPECT_NO_THROW(handler.enableCharger());
    // The second call sends the request from its beginning, not the remaining 11 bytes.
    EXPECT_EQ(line.written, (std::vector<std::string>{"*enable:25156\r", "*enable:25156\r"}));
}

TEST_F(HandlerOnFakePort, BuildsRequestsOfEveryArgumentForm)
{
    // An empty text is still an argument: the comma stays, in contrast to the call without an
    // argument below. The CRC is part of this frame alone, as it is switched off next.
    handler.requestCommand(Kex::CommandType::WakeEv, std::string());
    handler.setLocalCrcUsage(false);
    handler.requestCommand(Kex::CommandType::WakeEv);
    handler.requestCommand(Kex::CommandType::SetComBoardStatus, std::int32_t{-5});
    // The largest 32-bit number must come out unsigned and not as -1, while the signed -5 above
    // keeps its sign.
    handler.requestCommand(Kex::CommandType::NotifySystemTime, std::uint32_t{4294967295U});

    EXPECT_EQ(line.written, (std::vector<std::string>{"*wake_ev,:19457\r", "*wake_ev\r", "*comstatus,-5\r",
                                                       "*systime,4294967295\r"}));
    // The stored command is the last one, without the leading asterisk and the carriage return.
    EXPECT_EQ(handler.getCommand(), "systime,4294967295");
    EXPECT_TRUE(line.reads.empty());  // requestCommand never waits
}

}  // namespace
