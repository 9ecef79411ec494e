// How the registers reach their peers: peers that leave and come back, a
// peer that hangs, a container that reads nothing, and values of an
// unexpected type.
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

TEST_F(PeerAccess, AMeasurementRegisterFailsWhileItsPeerIsAwayAndReadsOnItsReturn)
{
    ems::CurrentL1Register current(proxies);
    ems::ChargePointStateRegister pointState(proxies);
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

// morvend announces no change of CombinedIssueCode: the container reads it
// again at its refresh, and at once after morvend's issue signals. The
// register answers what was read; morvend away, nothing.
TEST_F(PeerAccess, ErrorCodeFailsOnEveryReadWhileMorvendIsAway)
{
    ems::ErrorCodeRegister errorCode(proxies);
    morvend.setCombinedIssueCode(5);
    ASSERT_TRUE(readsEventually(errorCode, 5));
    morvend.leave();
    ASSERT_TRUE(failsEventually(errorCode, 4, "Property cache not found: CombinedIssueCode"));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(outcomeOf(errorCode).isFailure(4, "Property cache not found: CombinedIssueCode"));
    morvend.join();
    EXPECT_TRUE(readsEventually(errorCode, 5));
    // On the bus but not publishing it: the same answer.
    morvend.clearProperty("/com/kovanta/Morvend1", "com.kovanta.State2.Issues.Box", "CombinedIssueCode");
    EXPECT_TRUE(failsEventually(errorCode, 4, "Property cache not found: CombinedIssueCode"));
}

// A NewIssues or ClearedIssues of any of morvend's objects tells that its
// issues changed: the issue code and the listing are read again at once,
// long before the next refresh (here an hour away).
TEST_F(PeerAccess, ErrorCodeAndEvseErrorsFollowMorvendsIssueSignalsAtOnce)
{
    peersRead.reset();
    peersRead = std::make_unique<quellantest::FollowedPeers>(proxies, dbus::ProxyContainer::ChangeHandler{},
                                                             std::chrono::hours(1));
    ems::ErrorCodeRegister errorCode(proxies);
    ASSERT_TRUE(readsEventually(errorCode, 0));
    using Records =
        std::vector<std::tuple<guint32, Glib::ustring, Glib::ustring, std::map<Glib::ustring, Glib::VariantBase>>>;
    const Records records{{2, "PB07", "e", {}}};
    const auto issues = Glib::VariantContainerBase::create_tuple(
        {Glib::Variant<guint32>::create(100), Glib::Variant<Records>::create(records)});
    const struct {
        const char* member;
        uint32_t code;
        std::vector<testtools::IssueRecord> listing;
        bool errors;
    } cases[] = {
        {"NewIssues", 2, {{100, 2, "PB07", "e", {}}}, true},
        {"ClearedIssues", 0, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        morvend.setCombinedIssueCode(c.code);
        morvend.setListing(c.listing);
        morvend.emitSignal(testtools::FakeMorvend::connectorPath(1, 1), testtools::FakeMorvend::issuesExtensionInterface,
                           c.member, issues);
        EXPECT_TRUE(readsEventually(errorCode, c.code));
        EXPECT_TRUE(testtools::eventually([&] { return state->existEvseErrors() == c.errors; }));
    }
}

// The registers of what a peer does not announce answer from what the
// container read, at once: a peer that hangs (same owner, its values
// kept) holds no Modbus answer, and a new owner that answers nothing
// leaves them unknown.
TEST_F(PeerAccess, RegistersOfUnannouncedValuesAnswerAtOnceWhatWasReadWhileTheirPeerHangs)
{
    ems::ErrorCodeRegister errorCode(proxies);
    ems::MaxCurrentRegister maxCurrent(proxies);
    morvend.setCombinedIssueCode(3);
    changeStaticLimitUnannounced(20000);
    ASSERT_TRUE(readsEventually(errorCode, 3));
    ASSERT_TRUE(readsEventually(maxCurrent, 20));
    const struct {
        const char* what;
        ems::Register<uint16_t>& reg;
        testtools::PeerService& peer;
        uint32_t read;
        const char* busName;
        const char* path;
        const char* interfaceXml;
        const char* unknown;
    } cases[] = {
        {"ErrorCode", errorCode, morvend, 3, "com.kovanta.morvend", "/com/kovanta/Morvend1",
         "<interface name='com.kovanta.State2.Issues.Box'>"
         "<property name='CombinedIssueCode' type='u' access='read'/></interface>",
         "Property cache not found: CombinedIssueCode"},
        {"MaxCurrent", maxCurrent, tessard, 20, "com.kovanta.tessard", "/com/kovanta/PowerBoardManager2/PowerBoards",
         "<interface name='com.kovanta.PowerBoardManager2.PowerBoard'>"
         "<property name='CombinedStaticCurrentLimit' type='i' access='read'/></interface>",
         "Property cache not found: CombinedStaticCurrentLimit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        journal.clear();
        c.peer.hang();
        // Past the reads' time-out: their refreshes wait in the hung queue.
        ASSERT_TRUE(testtools::eventually([&] {
            for (const auto& line : journal.messages())
                if (line.find("Reading " + std::string(c.busName) + " (") != std::string::npos &&
                    line.find("failed: no answer within") != std::string::npos)
                    return true;
            return false;
        }));
        for (int i = 0; i < 3; ++i) {
            const auto start = std::chrono::steady_clock::now();
            EXPECT_TRUE(outcomeOf(c.reg).isValue(c.read));
            EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        }
        c.peer.leave();
        emstest::SilentPeer silent(bus.address(), c.busName, c.path, c.interfaceXml);
        EXPECT_TRUE(failsEventually(c.reg, 4, c.unknown));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(outcomeOf(c.reg).isFailure(4, c.unknown));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
}

// A value that a peer announces with another type than it declares is not
// taken: the register answers what was read before.
TEST_F(PeerAccess, AValueOfAnotherTypeIsNotTakenAndTheReadKeepsWhatWasRead)
{
    ems::CableStateRegister cableState(proxies);
    ASSERT_TRUE(readsEventually(cableState, 1));
    // As a confused peer would announce it: not stored by the fake.
    tessard.emitPropertiesChanged(testtools::FakeTessard::connectorPath(1, 1),
                                  testtools::FakeTessard::connectorInterface,
                                  {{"PilotState", Glib::Variant<Glib::ustring>::create("B")}});
    ASSERT_TRUE(testtools::eventually(
        [&] { return logged(LOG_WARNING, "Ignoring PilotState of type s from com.kovanta.tessard: expected i"); }));
    EXPECT_TRUE(outcomeOf(cableState).isValue(1));
    tessard.setPilotState(1, 1, 1);
    EXPECT_TRUE(readsEventually(cableState, 2));
}

// A container that follows no peer knows no value; the calls to lumend do
// not depend on it.
TEST_F(PeerAccess, RegistersOfAContainerThatReadsNothingAnswerServerFailure)
{
    dbus::ProxyContainer unread;
    ems::ChargeStateRegister chargeState(unread);
    ems::StartTimeRegister startTime(unread);
    ems::CurrentL1Register current(unread);
    ems::ChargePowerRegister chargePower(unread);
    EXPECT_TRUE(outcomeOf(chargeState).isFailure(4, "Property cache not found: TransactionStatus"));
    EXPECT_TRUE(outcomeOf(startTime).isFailure(4, "Property cache not found: TransactionStartTime"));
    EXPECT_TRUE(outcomeOf(current).isFailure(4, "Property cache not found: ActualCurrent"));
    EXPECT_TRUE(outcomeOf(chargePower).isValue(0));
    chargePower.write(1000);
    EXPECT_TRUE(outcomeOf(chargePower).isValue(1000));
    ASSERT_FALSE(lumend.addedProfiles(0).empty());
    EXPECT_EQ(lumend.addedProfiles(0).back().id, 1u);
}

// A morvend that owns its name but answers nothing (its main loop hangs):
// the registers answer at once, never waiting for it; what was never read
// of it answers exception 4 until it is read, and tessard is read as
// before.
TEST_F(PeerAccess, RegistersAnswerAtOnceWhileTheirPeerHangsAndReadItOnceItAnswers)
{
    ems::CurrentL1Register current(proxies);
    ems::ChargePointStateRegister pointState(proxies);
    tessard.setActualCurrent(1, 1, {16000, 0, 0});
    ASSERT_TRUE(readsEventually(current, 16000));

    // A new morvend that hangs before it could be read.
    morvend.leave();
    quellantest::HungPeer hung(bus, testtools::FakeMorvend::name, testtools::FakeMorvend::connectorPath(1, 1),
                               testtools::FakeMorvend::chargingInterface, "Status", Glib::Variant<guint32>::create(3));

    ASSERT_TRUE(testtools::eventually([&] {
        return journal.countContaining("Reading com.kovanta.morvend (" + hung.uniqueName() + ") of OBJ: ") > 0;
    }));
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(outcomeOf(pointState).isFailure(4, "Property cache not found: Status"));
        EXPECT_TRUE(outcomeOf(current).isValue(16000)) << "tessard is read as before";
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    }

    hung.release();
    EXPECT_TRUE(readsEventually(pointState, 3));
}

}  // namespace
