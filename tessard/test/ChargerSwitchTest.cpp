#include "tessard/src/availability/ChargerSwitch.hpp"

#include "tessard/src/communication/CommunicationHandler.hpp"

#include "ChargerBoard.hpp"

#include <FakeCommandHandler.hpp>
#include <JournalCapture.hpp>

#include <kex/Exceptions.hpp>

#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <vector>

using PowerBoardManager::ChargerSwitch;
using PowerBoardManager::CommunicationHandler;
using PowerBoardManager::DataStorageManager;
using tessardtest::FakeCommandHandler;

namespace {

class SwitchTest : public testing::Test {
protected:
    using Handler = CommunicationHandler<FakeCommandHandler>;

    SwitchTest() { handler.triggerUpdateVersionInfo(); }

    std::vector<std::string> switches()
    {
        std::vector<std::string> all;
        for (const auto& command : fake->commands())
            if (command == "enable" || command == "disable")
                all.push_back(command);
        return all;
    }

    testtools::JournalCapture journal;
    std::shared_ptr<FakeCommandHandler> fake = std::make_shared<FakeCommandHandler>();
    Handler handler{fake, std::make_shared<DataStorageManager>(), {0, 100, 0, 0}};
    tessardtest::ChargerBoard<Handler> board{handler};
    ChargerSwitch charger{board};
};

}  // namespace

// A switch the board did not acknowledge stays pending, and the state wanted
// at the next poll is sent until one is taken; nothing is sent while none is
// pending or nothing is wanted.
TEST_F(SwitchTest, AnUnacknowledgedSwitchIsSentAgainAsWantedUntilTheBoardTakesIt)
{
    charger.set(true);
    EXPECT_FALSE(charger.isPending());
    charger.resend(false);  // nothing pending: nothing sent
    EXPECT_EQ(switches(), (std::vector<std::string>{"enable"}));

    fake->fail("disable", std::make_exception_ptr(Kex::NoAckReceived()), 2);
    EXPECT_THROW(charger.set(false), Kex::NoAckReceived);
    EXPECT_TRUE(charger.isPending());
    charger.resend(std::nullopt);  // nothing wanted: left as it is
    charger.resend(false);         // lost again, logged, still pending
    EXPECT_TRUE(charger.isPending());
    charger.resend(true);  // what is wanted now, not the lost command
    EXPECT_FALSE(charger.isPending());
    EXPECT_EQ(switches(), (std::vector<std::string>{"enable", "disable", "disable", "enable"}));
    EXPECT_TRUE(journal.contains(LOG_INFO, "Charger disable not acknowledged by the PowerBoard - sending it again"));
    EXPECT_TRUE(journal.contains(LOG_WARNING, "Sending the charger disable again failed: no ack received"));
}
