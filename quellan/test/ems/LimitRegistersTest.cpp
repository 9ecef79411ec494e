// ChargePower (5000) and CurrentLimit (5004) through the Modbus server:
// the profiles fake lumend receives, what is read back, and lumend's
// failures.
#include "EmsPeers.hpp"

#include "ems/ChargeControlRegister.hpp"
#include "ems/ChargePowerRegister.hpp"
#include "ems/CurrentLimitRegister.hpp"

#include <functional>

namespace {

using emstest::exception;
using emstest::words;

// Sends limit writes to the registers and compares them with the profile calls that fake lumend
// has recorded. Most tests go through the Modbus server that SetUp starts, where a write yields 0
// or the Modbus exception code. The time-out test builds the registers itself, so a failure there
// arrives as a thrown ServerFailureException. The two limits share one place at lumend, so tests
// look at both the calls sent and the profiles left installed. Some also check the record of load
// management's limit in the shared state.
class LimitRegisters : public emstest::EmsPeers {
protected:
    void SetUp() override { startServer(); }

    std::size_t addCalls() const
    {
        // Adding the bool counts a match as 1, so recorded calls of other methods, such as
        // removals, leave the count alone.
        std::size_t count = 0;
        for (const auto& call : lumend.profileCalls())
            count += call.method == "AddChargingProfiles";
        return count;
    }
};

TEST_F(LimitRegisters, ChargePowerSendsOnePowerProfileAndReadsItBack)
{
    EXPECT_EQ(read(5000, 2, true), words({0, 0}));
    EXPECT_TRUE(logged(LOG_DEBUG, "Register has never beeb set, return default 0"));

    // The high word comes first: 0x00002AF8 is 11000.
    ASSERT_EQ(write(5000, {0x0000, 0x2AF8}), 0);  // 11000 W
    const auto calls = lumend.profileCalls();
    // This counts profile calls of every method, so a removal sent along with the addition would
    // fail here too. It must be an ASSERT because front() on an empty list is undefined.
    ASSERT_EQ(calls.size(), 1u);
    const auto& call = calls.front();
    EXPECT_EQ(call.board, 0u);
    ASSERT_EQ(call.profiles.size(), 1u);
    const auto& profile = call.profiles.front();
    // ChargePower uses id 1 and CurrentLimit id 0, while stack level and purpose are the same for
    // both.
    EXPECT_EQ(profile.id, 1u);
    EXPECT_EQ(profile.stackLevel, 1u);
    EXPECT_EQ(profile.purpose, 0u);
    EXPECT_EQ(profile.kind, 0u);
    EXPECT_EQ(profile.rateUnit, 0u);
    ASSERT_EQ(profile.periods.size(), 1u);
    EXPECT_EQ(profile.periods[0].start, 0u);
    // lumend takes milliwatts: 11000 W * 1000 = 11000000.
    EXPECT_EQ(profile.periods[0].limit, 11000000);
    EXPECT_TRUE(profile.periods[0].options.empty());
    EXPECT_TRUE(profile.scheduleOptions.empty());
    EXPECT_TRUE(profile.options.empty());
    EXPECT_EQ(read(5000, 2, true), words({0x0000, 0x2AF8}));
    EXPECT_EQ(read(5000, 2, false), words({0x0000, 0x2AF8}));
}

TEST_F(LimitRegisters, ChargePowerAboveTheLargestLimitIsRefusedAndNothingSent)
{
    ASSERT_EQ(write(5000, {0x0020, 0xC49B}), 0);  // 2147483 W: 2147483000 mW still fits
    ASSERT_EQ(addCalls(), 1u);
    EXPECT_EQ(lumend.addedProfiles().back().periods.at(0).limit, 2147483000);

    // 2147484 * 1000 = 2147484000 is 353 more than the largest signed 32-bit value, 2147483647, so
    // the write is refused with code 3 before any call is made.
    EXPECT_EQ(write(5000, {0x0020, 0xC49C}), 3);  // 2147484 W
    // In 32-bit arithmetic this product would wrap to -1000, so the range has to be checked before
    // the value is narrowed.
    EXPECT_EQ(write(5000, {0xFFFF, 0xFFFF}), 3);
    EXPECT_EQ(addCalls(), 1u);
    EXPECT_EQ(read(5000, 2, true), words({0x0020, 0xC49B}));
}

TEST_F(LimitRegisters, AChargePowerLumendRefusesAnswersFourAndKeepsTheLastAcceptedValue)
{
    ASSERT_EQ(write(5000, {0, 11000}), 0);
    // The trailing 1 limits the refusal to a single call. The second failure below therefore has
    // another cause, lumend's absence from the bus, and must give the same code 4.
    lumend.refuse("AddChargingProfiles", "org.freedesktop.DBus.Error.Failed", "no such board", 1);
    EXPECT_EQ(write(5000, {0, 7000}), 4);
    // The value read back changes only after lumend has accepted a profile; storing 7000 before
    // the call would show a limit that is not in force.
    EXPECT_EQ(read(5000, 2, true), words({0, 11000}));

    lumend.leave();
    EXPECT_EQ(write(5000, {0, 5000}), 4);
    EXPECT_TRUE(logged(LOG_WARNING, "Failed to set ChargePower: "));
    EXPECT_EQ(read(5000, 2, true), words({0, 11000}));
}

TEST_F(LimitRegisters, CurrentLimitSendsOneCurrentProfileAndCannotBeRead)
{
    ASSERT_EQ(write(5004, 16), 0);
    ASSERT_EQ(lumend.addedProfiles().size(), 1u);
    const auto profile = lumend.addedProfiles().back();
    EXPECT_EQ(profile.id, 0u);
    EXPECT_EQ(profile.stackLevel, 1u);
    EXPECT_EQ(profile.purpose, 0u);
    EXPECT_EQ(profile.rateUnit, 1u);
    ASSERT_EQ(profile.periods.size(), 1u);
    // Rate unit 1 goes with milliamperes: 16 A * 1000 = 16000. ChargePower sends unit 0 with
    // milliwatts.
    EXPECT_EQ(profile.periods[0].limit, 16000);
    EXPECT_TRUE(profile.scheduleOptions.empty());
    EXPECT_TRUE(profile.options.empty());

    ASSERT_EQ(write(5004, uint16_t{0}), 0);
    // Zero is a real limit and is sent like any other. Had the write been dropped, the last added
    // profile would still hold 16000.
    EXPECT_EQ(lumend.addedProfiles().back().periods.at(0).limit, 0);
    EXPECT_EQ(read(5004, 1, true), exception(1));
    EXPECT_TRUE(logged(LOG_WARNING, "CurrentLimit: The register is write-only; no read callback supported!"));
}

TEST_F(LimitRegisters, TheLastWriteOfTheTwoWins)
{
    ASSERT_EQ(write(5000, {0, 11000}), 0);
    ASSERT_EQ(write(5004, 16), 0);
    auto installed = lumend.installedProfiles(0);
    // addedProfiles keeps the history of additions, installedProfiles what stands on board 0 now.
    // One entry after two writes means that the second profile replaced the first although their
    // ids differ.
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0].id, 0u);
    EXPECT_EQ(installed[0].rateUnit, 1u);

    // The opposite order shows that neither register has precedence over the other.
    ASSERT_EQ(write(5000, {0, 7400}), 0);
    installed = lumend.installedProfiles(0);
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0].id, 1u);
    EXPECT_EQ(installed[0].periods.at(0).limit, 7400000);
}

// Either register's profile replaces load management's limit at lumend, so
// a quellan that comes back in mode 1 must not remove it as load
// management's, nor may a removal of that limit still pending follow it.
TEST_F(LimitRegisters, EitherLimitTakesThePlaceOfLoadManagementsLimit)
{
    using nmstate::ProfilesAtLumend;
    // Both cases run against the same state. The first ends with the mark for load management's
    // limit cleared, so each round has to set it again with aboutToAdd.
    const struct {
        const char* what;
        std::function<int()> write;
    } cases[] = {
        {"ChargePower", [&] { return write(5000, {0, 11000}); }},
        {"CurrentLimit", [&] { return write(5004, 16); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProfilesAtLumend& profiles = state->profilesAtLumend();
        profiles.aboutToAdd(ProfilesAtLumend::Addition::LoadManagementLimit);
        lumend.refuse("RemoveChargingProfiles", "org.freedesktop.DBus.Error.Failed", "busy", 1);
        // The refused removal stays pending, which is the starting point needed here: if it were
        // retried later, it could take away the HEMS's limit.
        EXPECT_FALSE(profiles.remove(ProfilesAtLumend::Removal::LoadManagementLimit));
        lumend.refuse("AddChargingProfiles", "org.freedesktop.DBus.Error.Failed", "busy", 1);
        // Even a write that lumend refuses cancels the pending removal. The mark that load
        // management's limit may still be there has to stay, since nothing has replaced it yet.
        EXPECT_EQ(c.write(), 4);
        EXPECT_FALSE(profiles.hasPending()) << "the HEMS wants its limit there";
        EXPECT_TRUE(profiles.mayHoldLoadManagementLimit()) << "until lumend took the HEMS's limit";
        EXPECT_EQ(c.write(), 0);
        EXPECT_FALSE(profiles.mayHoldLoadManagementLimit());
    }
}

TEST_F(LimitRegisters, ACurrentLimitLumendDidNotTakeDropsTheProxyAndTheNextWriteMakesANewOne)
{
    ASSERT_EQ(write(5004, 16), 0);
    // The connection is made at the first write and counted from the start of the test, so the new
    // one after lumend's return brings the count to 2.
    EXPECT_EQ(countLogged(LOG_INFO, "Create new bus connection for lumend"), 1u);

    lumend.leave();
    EXPECT_EQ(write(5004, 10), 4);
    EXPECT_TRUE(logged(LOG_INFO, "Reset proxy due to Error: "));
    EXPECT_TRUE(logged(LOG_WARNING, "Failed to set CurrentLimit: "));

    lumend.join();
    EXPECT_EQ(write(5004, 10), 0);
    EXPECT_EQ(countLogged(LOG_INFO, "Create new bus connection for lumend"), 2u);
    EXPECT_EQ(lumend.installedProfiles(0).back().periods.at(0).limit, 10000);
}

// A peer that takes a register's call and answers it only much later (a
// hung main loop): each write fails with code 4 at the call's time-out, as
// before, but the first call stays the one of its method at the bus (the
// bus keeps a slot of quellan's connection for every call until the peer
// answers), and the writes after it send nothing beside it. Once the peer
// has answered, a write goes out and is taken.
TEST_F(LimitRegisters, AWriteThatAPeerDoesNotAnswerCostsOneCallHoweverOftenItIsWritten)
{
    // Kept short because every failing write waits it out: ten attempts take about 200 ms per
    // case.
    const std::chrono::milliseconds timeout(20);
    ems::CurrentLimitRegister currentLimit(timeout, &state->profilesAtLumend());
    ems::ChargePowerRegister chargePower(proxies, timeout, &state->profilesAtLumend());
    ems::ChargeControlRegister chargeControl(timeout);
    const struct {
        const char* what;
        testtools::PeerService& peer;
        const char* method;
        std::function<void()> write;
    } cases[] = {
        {"CurrentLimit", lumend, "AddChargingProfiles", [&] { currentLimit.write(16); }},
        {"ChargePower", lumend, "AddChargingProfiles", [&] { chargePower.write(11000); }},
        {"ChargeControl", gatewarden, "RemoteAuthorization", [&] { chargeControl.write(1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The first two cases share lumend and the method name, so calls left from the case before
        // would spoil the count of one.
        c.peer.clearCalls();
        c.peer.neverAnswer(c.method);
        for (int attempt = 0; attempt < 10; ++attempt)
            EXPECT_THROW(c.write(), modbussrv::ServerFailureException);
        // A write can time out before the peer has recorded its call. Waiting for the first call
        // keeps the exact count below from seeing zero.
        EXPECT_TRUE(c.peer.waitForCalls(c.method, 1, std::chrono::seconds(5)));
        EXPECT_EQ(c.peer.calls(c.method).size(), 1u) << "sent beside the call in flight";

        c.peer.answerNormally(c.method);
        c.peer.answerHeldCalls(c.method);
        // The late answer reaches the register asynchronously, and until it does a write still
        // throws. Hence the write is repeated until one succeeds.
        EXPECT_TRUE(testtools::eventually([&] {
            try {
                c.write();
                return true;
            } catch (const modbussrv::ServerFailureException&) {
                return false;
            }
        }));
    }
}

}  // namespace
