// The transaction registers (1502..1620) against fake tessard, morvend and
// gatewarden.
#include "EmsPeers.hpp"

#include "ems/ChargedEnergyRegister.hpp"
#include "ems/ChargingTimeRegister.hpp"
#include "ems/SmartVehicleRegister.hpp"
#include "ems/TimeOfDayRegister.hpp"
#include "ems/UserIdRegister.hpp"

#include <atomic>

namespace {

using emstest::outcomeOf;

// Adds nothing of its own: the fakes, the proxies, the journal and the polling helpers are all
// inherited, and the class only gives the tests their suite name.
class TransactionRegisters : public emstest::EmsPeers {};

TEST_F(TransactionRegisters, ChargedEnergyIsTheLastSessionInWattHoursSaturated)
{
    ems::ChargedEnergyRegister reg(proxies);
    // The register divides by 3600 and drops the remainder: 3599 Ws gives 0 Wh and 7200 Ws gives
    // 2. 235922400 Ws is 65534 Wh, 235926000 Ws is exactly 65535, and 240000000 Ws would be 66666,
    // so it stays at 65535. A negative charge reads as 0 instead of wrapping to a large unsigned
    // value.
    const struct {
        int64_t lastCharge_Ws;
        uint16_t energy_Wh;
    } cases[] = {{3599, 0}, {7200, 2}, {240000000, 65535}, {-7200, 0}, {235926000, 65535}, {235922400, 65534}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lastCharge_Ws);
        tessard.setLastCharge(1, 1, c.lastCharge_Ws);
        EXPECT_TRUE(readsEventually(reg, c.energy_Wh));
    }
}

TEST_F(TransactionRegisters, StartAndStopTimesAreUtcTimesOfDay)
{
    ems::StartTimeRegister start(proxies);
    ems::StopTimeRegister stop(proxies);
    // Before any transaction both registers hold a plain 0, not a failure.
    EXPECT_TRUE(outcomeOf(start).isValue(0));
    EXPECT_TRUE(outcomeOf(stop).isValue(0));
    morvend.startTransaction(1, 1, 1700000000);  // 2023-11-14 22:13:20 UTC
    // The time of day is packed as decimal hhmmss: 1700000000 leaves 80000 s after whole days,
    // which is 22 h 13 min 20 s, so 221320.
    EXPECT_TRUE(readsEventually(start, 221320));
    morvend.stopTransaction(1, 1, 1700003723);  // 23:15:23
    EXPECT_TRUE(readsEventually(stop, 231523));
    // The stop must leave the start time of the same session as it was.
    EXPECT_TRUE(outcomeOf(start).isValue(221320));
}

TEST_F(TransactionRegisters, ChargingTimeCountsOnlyWhileATransactionRuns)
{
    std::atomic<int64_t> clock_s{1500};
    ems::ChargingTimeRegister reg(proxies, [&clock_s] { return clock_s.load(); });
    // A stop before or equal to a non-zero start means the transaction runs: 1000/900 at 1500
    // gives 500, and 1000/1000 at 1060 gives 60. Both times at 0 mean no transaction, although
    // they are equal too.
    const struct {
        uint32_t start, stop;
        int64_t clock;
        uint32_t seconds;
    } cases[] = {{1000, 900, 1500, 500}, {900, 1000, 1500, 0}, {0, 0, 1500, 0}, {1000, 1000, 1000, 0},
                 {1000, 1000, 1060, 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + ", " + std::to_string(c.stop) + " at " + std::to_string(c.clock));
        clock_s = c.clock;
        morvend.setTransactionTimes(1, 1, c.start, c.stop);
        EXPECT_TRUE(readsEventually(reg, c.seconds));
    }
    // The last case left a running transaction at 60 s, so a reading of 0 proves that the stopped
    // one has arrived.
    morvend.setTransactionTimes(1, 1, 900, 1000);
    ASSERT_TRUE(readsEventually(reg, 0));
    EXPECT_TRUE(logged(LOG_DEBUG, "Transaction not running. ChargingTime = 0"));
}

TEST_F(TransactionRegisters, AStartTimeInTheFutureFailsChargingTime)
{
    ems::ChargingTimeRegister reg(proxies, [] { return int64_t{1500}; });
    // With the clock at 1500 the difference would be -500, which an unsigned register cannot hold,
    // so the read has to fail with code 4.
    morvend.setTransactionTimes(1, 1, 2000, 0);
    EXPECT_TRUE(failsEventually(reg, 4, "TransactionStartTime is future. May never happen!"));
}

TEST_F(TransactionRegisters, UserIdsCarryTheTagFourBytesEachZeroFilled)
{
    ems::UserIdRegister1 id1(proxies);
    ems::UserIdRegister2 id2(proxies);
    ems::UserIdRegister3 id3(proxies);
    ems::UserIdRegister4 id4(proxies);
    ems::UserIdRegister5 id5(proxies);
    EXPECT_EQ(id1.getName(), "UserId[0..3]");
    EXPECT_EQ(id5.getName(), "UserId[16..19]");
    EXPECT_EQ(id5.getAddress(), 1608);

    gatewarden.setAuthorizedTag(1, "ABCDEF");
    // The first character lands in the highest byte: "ABCD" is 0x41424344, and the two left over
    // fill the upper half of the next register.
    EXPECT_TRUE(readsEventually(id1, 0x41424344u));
    EXPECT_TRUE(outcomeOf(id2).isValue(0x45460000u));
    for (ems::UserIdRegisterBase* reg : {static_cast<ems::UserIdRegisterBase*>(&id3), static_cast<ems::UserIdRegisterBase*>(&id4), static_cast<ems::UserIdRegisterBase*>(&id5)})
        EXPECT_TRUE(outcomeOf(*reg).isValue(0));

    // Longer than 20 bytes: cut; bytes above 0x7F taken as unsigned.
    gatewarden.setAuthorizedTag(1, "0123456789abcdefghij\xC3\xA4xyz");
    EXPECT_TRUE(readsEventually(id5, 0x6768696Au));  // "ghij"
    // Sixteen ASCII characters push the two bytes to offsets 16 and 17. If 0xA4 were sign-extended
    // before its shift, it would turn the 0xC3 above it into 0xFF.
    gatewarden.setAuthorizedTag(1, "0123456789abcdef\xC3\xA4");
    EXPECT_TRUE(readsEventually(id5, 0xC3A40000u));

    // Withdrawing the tag must clear the registers, so that no former user's id stays readable.
    gatewarden.setAuthorizedTag(1, "");
    EXPECT_TRUE(readsEventually(id1, 0));
    EXPECT_TRUE(outcomeOf(id2).isValue(0));
}

TEST_F(TransactionRegisters, UserIdsLogWhereTheyReadButNotTheTag)
{
    ems::UserIdRegister2 id2(proxies);
    gatewarden.setAuthorizedTag(1, "04A1B2C3D4E5");
    ASSERT_TRUE(readsEventually(id2, 0x42324333u));  // "B2C3"
    EXPECT_TRUE(logged(LOG_DEBUG, "partial idTag: offset 4, 4 bytes"));
    // Searches the captured messages of every priority for the four characters that id2 has just
    // delivered.
    for (const auto& message : journal.messages())
        EXPECT_EQ(message.find("B2C3"), std::string::npos) << message;
}

TEST_F(TransactionRegisters, SmartVehicleAlwaysReadsZero)
{
    // Takes no proxies, so its value cannot depend on whether the peers are on the bus.
    ems::SmartVehicleRegister reg;
    EXPECT_TRUE(outcomeOf(reg).isValue(0));
    morvend.leave();
    tessard.leave();
    EXPECT_TRUE(outcomeOf(reg).isValue(0));
}

}  // namespace
