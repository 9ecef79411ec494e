// The charging-state registers (1000..1006) against fake morvend and
// tessard, read on the test thread as the server thread reads them.
#include "EmsPeers.hpp"

#include "ems/CableStateRegister.hpp"
#include "ems/ChargePointStateRegister.hpp"
#include "ems/ChargeStateRegister.hpp"
#include "ems/ErrorCodeRegister.hpp"
#include "ems/EvseStateRegister.hpp"

namespace {

using emstest::outcomeOf;

class ChargingStateRegisters : public emstest::EmsPeers {};

TEST_F(ChargingStateRegisters, ChargePointStateTranslatesTheConnectorStatus)
{
    // Each case differs from the one before, so a stale value shows.
    const struct {
        uint32_t status;
        uint16_t code;
    } cases[] = {{2, 1}, {0, 0}, {3, 3}, {1, 0}, {4, 4}, {7, 8}, {5, 4}, {9, 7}, {6, 4}, {8, 0}, {7, 8}, {10, 0}};
    ems::ChargePointStateRegister reg(proxies);
    for (const auto& c : cases) {
        SCOPED_TRACE("Status " + std::to_string(c.status));
        morvend.setStatus(1, 1, c.status);
        EXPECT_TRUE(readsEventually(reg, c.code));
    }
}

TEST_F(ChargingStateRegisters, ChargeStateFollowsTheTransaction)
{
    ems::ChargeStateRegister reg(proxies);
    EXPECT_TRUE(readsEventually(reg, 0));
    morvend.startTransaction(1, 1, 1700000000);
    EXPECT_TRUE(readsEventually(reg, 1));
    morvend.stopTransaction(1, 1, 1700000100);
    EXPECT_TRUE(readsEventually(reg, 0));
}

TEST_F(ChargingStateRegisters, CableStateComesFromPilotAndChargerState)
{
    const struct {
        int32_t pilot;
        uint32_t charger;
        uint16_t code;
    } cases[] = {{0, 2, 1}, {2, 2, 3}, {1, 2, 2}, {2, 1, 2}, {0, 0, 1}, {2, 2, 3}};
    ems::CableStateRegister reg(proxies);
    for (const auto& c : cases) {
        SCOPED_TRACE("PilotState " + std::to_string(c.pilot) + ", ChargerState " + std::to_string(c.charger));
        tessard.setChargerState(1, 1, c.charger);
        tessard.setPilotState(1, 1, c.pilot);
        EXPECT_TRUE(readsEventually(reg, c.code));
    }
}

TEST_F(ChargingStateRegisters, CableStateReadsTheChargerOnlyForPilotStateTwo)
{
    ems::CableStateRegister reg(proxies);
    tessard.setPilotState(1, 1, 1);
    ASSERT_TRUE(readsEventually(reg, 2));
    journal.clear();
    EXPECT_TRUE(outcomeOf(reg).isValue(2));
    EXPECT_TRUE(logged(LOG_DEBUG, "Reading property: PilotState"));
    EXPECT_FALSE(logged(LOG_DEBUG, "Reading property: ChargerState"));
}

TEST_F(ChargingStateRegisters, AnUnknownPilotStateFailsTheRead)
{
    ems::CableStateRegister reg(proxies);
    tessard.setPilotState(1, 1, 3);
    EXPECT_TRUE(failsEventually(reg, 4, "Not convertible pilot state: 3"));
}

TEST_F(ChargingStateRegisters, ErrorCodeKeepsTheLowSixteenBitsOfTheBitField)
{
    const struct {
        uint32_t combined;
        uint16_t code;
    } cases[] = {{0, 0}, {0x11, 0x11}, {70000, 4464}, {0xFFFF, 0xFFFF}};
    ems::ErrorCodeRegister reg(proxies);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.combined);
        morvend.setCombinedIssueCode(c.combined);
        // Read again at the container's refresh.
        ASSERT_TRUE(QuellanPeers::readsEventually(dbus::peers::morvend, dbus::peers::morvendRoot,
                                    dbus::peers::morvendIssuesBoxInterface, "CombinedIssueCode",
                                    Glib::Variant<guint32>::create(c.combined)));
        EXPECT_TRUE(outcomeOf(reg).isValue(c.code));
    }
}

TEST_F(ChargingStateRegisters, EvseStateIsZeroUntilReadyThenTellsPowerBoardErrors)
{
    morvend.setSystemReady(false);
    ASSERT_TRUE(QuellanPeers::readsEventually(dbus::peers::morvend, dbus::peers::morvendRoot,
                                              dbus::peers::morvendBoxInterface, "SystemReady",
                                              Glib::Variant<bool>::create(false)));
    ems::EvseStateRegister reg(*state);
    EXPECT_TRUE(outcomeOf(reg).isValue(0));
    morvend.setSystemReady(true);
    EXPECT_TRUE(readsEventually(reg, 1));

    // The listing is read again at the container's refresh.
    morvend.setListing({{1700000000, 2, "PB17", "relay", {}}});
    EXPECT_TRUE(readsEventually(reg, 2));
    // Warnings and errors of other sources are no power-board errors.
    morvend.setListing({{1700000000, 1, "PB17", "relay", {}}, {1700000000, 2, "CB26", "modbus", {}}});
    EXPECT_TRUE(readsEventually(reg, 1));
    // Once ready, the box stays ready for the register.
    morvend.setSystemReady(false);
    EXPECT_TRUE(outcomeOf(reg).isValue(1));
}

// A listing not read of morvend's present owner (it refuses GetListing,
// or morvend is away) counts as power-board errors; a refusal of a later
// read keeps what the owner listed before.
TEST_F(ChargingStateRegisters, EvseStateReadsTwoWhileMorvendsListingIsNotRead)
{
    ems::EvseStateRegister reg(*state);
    ASSERT_TRUE(readsEventually(reg, 1));
    morvend.refuse("GetListing", "org.freedesktop.DBus.Error.Failed", "no tracker");
    ASSERT_TRUE(testtools::eventually([&] { return journal.countContaining("no tracker") > 0; }));
    EXPECT_TRUE(outcomeOf(reg).isValue(1));
    morvend.restart();
    EXPECT_TRUE(readsEventually(reg, 2));
    morvend.answerNormally("GetListing");
    EXPECT_TRUE(readsEventually(reg, 1));
    morvend.leave();
    EXPECT_TRUE(readsEventually(reg, 2));
}

}  // namespace
