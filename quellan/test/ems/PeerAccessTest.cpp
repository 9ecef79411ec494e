// How the registers reach their peers: peers that leave and come back,
// proxies that cannot be made, a container without proxies, and values of
// an unexpected type.
#include "EmsPeers.hpp"

#include "ems/ChargeStateRegister.hpp"
#include "ems/ChargePointStateRegister.hpp"
#include "ems/CableStateRegister.hpp"
#include "ems/ChargePowerRegister.hpp"
#include "ems/ErrorCodeRegister.hpp"
#include "ems/MaxCurrentRegister.hpp"
#include "ems/PhaseCurrentRegister.hpp"
#include "ems/TimeOfDayRegister.hpp"
#include "ems/UserIdRegister.hpp"

#include <glibmm/variant.h>

namespace {

using emstest::outcomeOf;
using namespace std::chrono_literals;

class PeerAccess : public emstest::EmsPeers {};

TEST_F(PeerAccess, AnOwnProxyRegisterFailsWhileItsPeerIsAwayAndKeepsItsProxy)
{
    ems::CurrentL1Register current;
    ems::ChargePointStateRegister pointState;
    tessard.setActualCurrent(1, 1, {16000, 0, 0});
    morvend.setStatus(1, 1, 3);
    ASSERT_TRUE(readsEventually(current, 16000));
    ASSERT_TRUE(readsEventually(pointState, 3));

    tessard.leave();
    morvend.leave();
    EXPECT_TRUE(failsEventually(current, 4, "Property cache not found: ActualCurrent"));
    EXPECT_TRUE(failsEventually(pointState, 4, "Property cache not found: Status"));

    tessard.join();
    morvend.join();
    EXPECT_TRUE(readsEventually(current, 16000));
    EXPECT_TRUE(readsEventually(pointState, 3));
    EXPECT_EQ(countLogged(LOG_INFO, "Create new bus connection for tessard"), 1u);
    EXPECT_EQ(countLogged(LOG_INFO, "Create new bus connection for morvend"), 1u);
    EXPECT_FALSE(logged(LOG_WARNING, "Reset proxy due to Error"));
}

TEST_F(PeerAccess, AContainerRegisterFailsWhileItsPeerIsAwayAndReadsOnItsReturn)
{
    ems::ChargeStateRegister chargeState(proxies);
    ems::UserIdRegister1 userId(proxies);
    morvend.startTransaction(1, 1, 1700000000);
    gatewarden.setAuthorizedTag(1, "TAG1");
    ASSERT_TRUE(readsEventually(chargeState, 1));
    ASSERT_TRUE(readsEventually(userId, 0x54414731u));

    morvend.leave();
    gatewarden.leave();
    EXPECT_TRUE(failsEventually(chargeState, 4, "Property cache not found: TransactionStatus"));
    EXPECT_TRUE(failsEventually(userId, 4, "Property cache not found: AuthorizedTag"));

    morvend.join();
    gatewarden.join();
    EXPECT_TRUE(readsEventually(chargeState, 1));
    EXPECT_TRUE(readsEventually(userId, 0x54414731u));
}

TEST_F(PeerAccess, ErrorCodeFailsOnEveryReadWhileMorvendIsAway)
{
    ems::ErrorCodeRegister errorCode;
    morvend.setCombinedIssueCode(5);
    ASSERT_TRUE(outcomeOf(errorCode).isValue(5));
    morvend.leave();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(outcomeOf(errorCode).isFailure(4, "Property cache not found: CombinedIssueCode"));
    morvend.join();
    EXPECT_TRUE(outcomeOf(errorCode).isValue(5));
    // On the bus but not publishing it: the same answer.
    morvend.clearProperty("/com/kovanta/Morvend1", "com.kovanta.State2.Issues.Box", "CombinedIssueCode");
    EXPECT_TRUE(outcomeOf(errorCode).isFailure(4, "Property cache not found: CombinedIssueCode"));
}

// The registers that ask their peer on every read: a hung peer would
// otherwise hold the server for the bus's default time-out of 25 s.
TEST_F(PeerAccess, RegistersThatAskOnEveryReadGiveUpWithinTheirTimeOutOnAPeerThatDoesNotAnswer)
{
    ems::ErrorCodeRegister errorCode;
    ems::MaxCurrentRegister maxCurrent;
    const struct {
        const char* what;
        ems::Register<uint16_t>& reg;
        testtools::PeerService& peer;
        const char* busName;
        const char* path;
        const char* interfaceXml;
        const char* failure;
    } cases[] = {
        {"ErrorCode", errorCode, morvend, "com.kovanta.morvend", "/com/kovanta/Morvend1",
         "<interface name='com.kovanta.State2.Issues.Box'>"
         "<property name='CombinedIssueCode' type='u' access='read'/></interface>",
         "DBus error by getting CombinedIssueCode:"},
        {"MaxCurrent", maxCurrent, tessard, "com.kovanta.tessard", "/com/kovanta/PowerBoardManager2/PowerBoards",
         "<interface name='com.kovanta.PowerBoardManager2.PowerBoard'>"
         "<property name='CombinedStaticCurrentLimit' type='i' access='read'/></interface>",
         "DBus error by getting CombinedStaticCurrentLimit:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.peer.leave();
        emstest::SilentPeer silent(bus.address(), c.busName, c.path, c.interfaceXml);
        for (int i = 0; i < 2; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const auto failed = outcomeOf(c.reg);
            EXPECT_TRUE(failed.isFailure(4, c.failure)) << failed.text;
            EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        }
    }
}

TEST_F(PeerAccess, AValueOfAnotherTypeFailsTheReadWithItsType)
{
    ems::CableStateRegister cableState(proxies);
    ASSERT_TRUE(readsEventually(cableState, 1));
    // As a confused peer would announce it: not stored by the fake, but the
    // proxy's cache takes it.
    tessard.emitPropertiesChanged(testtools::FakeTessard::connectorPath(1, 1),
                                  testtools::FakeTessard::connectorInterface,
                                  {{"PilotState", Glib::Variant<Glib::ustring>::create("B")}});
    EXPECT_TRUE(failsEventually(cableState, 4, "DBus error by reading property PilotState: type 's'"));
}

TEST_F(PeerAccess, RegistersOfAContainerWithoutProxiesAnswerServerFailure)
{
    dbus::ProxyContainer empty;
    ems::ChargeStateRegister chargeState(empty);
    ems::StartTimeRegister startTime(empty);
    ems::ChargePowerRegister chargePower(empty);
    EXPECT_TRUE(outcomeOf(chargeState).isFailure(4, "Service not contained: com.kovanta.morvend"));
    EXPECT_TRUE(outcomeOf(startTime).isFailure(4, "DBus error by getting TransactionStartTime:"));
    try {
        chargePower.write(1000);
        ADD_FAILURE() << "the write went through";
    } catch (const modbussrv::Exception& e) {
        EXPECT_EQ(e.getCode(), 4);
        EXPECT_NE(std::string(e.what()).find("Failed to set ChargePower: Service not contained"), std::string::npos);
    }
    EXPECT_TRUE(outcomeOf(chargePower).isValue(0));
}

// A bus on which starting tessard or morvend fails (their activation runs
// /bin/false), so a proxy cannot be made while they are away.
testtools::PrivateBusOptions failingActivation(const testtools::TempDirectory& services)
{
    for (const char* name : {"com.kovanta.tessard", "com.kovanta.morvend"})
        services.write(std::string(name) + ".service",
                       std::string("[D-BUS Service]\nName=") + name + "\nExec=/bin/false\n");
    testtools::PrivateBusOptions options;
    options.extraConfig = "<servicedir>" + services.path() + "</servicedir>";
    return options;
}

class FailingProxyCreation : public ::testing::Test {
protected:
    FailingProxyCreation() { proxies.refreshServiceProxies(); }

    std::size_t countLogged(int priority, const std::string& part) const
    {
        std::size_t count = 0;
        for (const auto& message : journal.messages(priority))
            count += message.find(part) != std::string::npos;
        return count;
    }

    testtools::JournalCapture journal;
    testtools::TempDirectory services{"ems-activation"};
    testtools::PrivateBus bus{failingActivation(services)};
    testtools::FakeTessard tessard{bus.address(), {{1}, false}};
    testtools::FakeMorvend morvend{bus.address(), {{1}, false}};
    dbus::ProxyContainer proxies;
    quellantest::DefaultContextThread mainContext;
};

TEST_F(FailingProxyCreation, AnOwnProxyThatCouldNotBeMadeIsMadeAgainOnTheNextRead)
{
    ems::CurrentL1Register current;
    const auto failed = outcomeOf(current);
    EXPECT_TRUE(failed.isFailure(4, "DBus error by getting ActualCurrent:")) << failed.text;
    EXPECT_EQ(countLogged(LOG_WARNING, "Reset proxy due to Error: "), 1u);

    tessard.setActualCurrent(1, 1, {16000, 0, 0});
    tessard.join();
    EXPECT_TRUE(outcomeOf(current).isValue(16000));
    EXPECT_EQ(countLogged(LOG_INFO, "Create new bus connection for tessard"), 2u);
}

TEST_F(FailingProxyCreation, ATimeRegisterWhoseContainerProxyCannotBeMadeAnswersServerFailure)
{
    ems::StartTimeRegister startTime(proxies);
    const auto failed = outcomeOf(startTime);
    EXPECT_TRUE(failed.isFailure(4, "DBus error by getting TransactionStartTime:")) << failed.text;

    morvend.join();
    morvend.startTransaction(1, 1, 1700000000);
    EXPECT_TRUE(testtools::eventually([&] { return outcomeOf(startTime).isValue(221320); }));
}

}  // namespace
