// The control registers through the Modbus server: LifeBit with the life
// monitor and the safe current at fake lumend, SafeCurrent and
// CommunicationTimeout with their limits, ChargeControl at fake gatewarden.
#include "EmsPeers.hpp"

#include "dbus/ProxyContainer.hpp"
#include "ems/ChargeControlRegister.hpp"

#include <chrono>

namespace {

using emstest::exception;
using emstest::words;
using testtools::eventually;
using namespace std::chrono_literals;

class ControlRegisters : public emstest::EmsPeers {
protected:
    // The safe-current profile (id 2) among those installed at the station.
    bool safeCurrentInstalled() const
    {
        for (const auto& profile : lumend.installedProfiles(0))
            if (profile.id == 2)
                return true;
        return false;
    }
};

TEST_F(ControlRegisters, LifeBitReadsZeroUntilTheFirstLifeSign)
{
    startServer();
    EXPECT_EQ(read(6000, 1, true), words({0}));
    for (uint16_t refused : {0, 2, 0xFFFF}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(write(6000, refused), 3);
        EXPECT_TRUE(logged(LOG_WARNING, "HEMS is not allowed to set LifeBit = " + std::to_string(refused)));
        EXPECT_EQ(read(6000, 1, true), words({0}));
    }
    EXPECT_EQ(write(6000, 1), 0);
    EXPECT_EQ(read(6000, 1, true), words({1}));
}

TEST_F(ControlRegisters, SilenceAppliesTheSafeCurrentAndTheNextLifeSignRemovesIt)
{
    state->setCommuicationTimeout(1);
    state->setSafeCurrentA(10, 8, 9);  // one safe current: 8 A
    startServer();

    ASSERT_TRUE(eventually([this] { return safeCurrentInstalled(); }, 5s));
    EXPECT_TRUE(logged(LOG_WARNING, "Peer seems dead. Apply Safe current"));
    const auto profile = lumend.addedProfiles(0).back();
    EXPECT_EQ(profile.stackLevel, 2u);
    EXPECT_EQ(profile.rateUnit, 1u);
    EXPECT_EQ(profile.periods.at(0).limit, 8000);

    // A HEMS silent for the time-out has lost its connection too: it
    // connects again and gives its life sign. The server logs the silence
    // before it closes its listening socket, and a connection that came
    // meanwhile would be reset with that socket: the HEMS connects once the
    // server has closed it ("Connection closed", after the pause; connect()
    // tries until it listens anew).
    ASSERT_TRUE(eventually([this] { return journal.count("Connection closed", LOG_INFO) > 0; }, 10s));
    EXPECT_TRUE(logged(LOG_WARNING, "Modbus TCP client silent for more than 1 s: connection closed"));
    client->close();
    ASSERT_TRUE(client->connect());
    EXPECT_EQ(write(6000, 1), 0);
    EXPECT_FALSE(safeCurrentInstalled());  // removed before the echo
    EXPECT_TRUE(logged(LOG_INFO, "Recognized peer alive"));
    // LifeBit reads 1 for half the time-out after a life sign, and that half
    // second counts from before the removal at lumend: read after a life
    // sign under an hour's time-out, which no slow machine uses up.
    ASSERT_EQ(write(2002, 3600), 0);
    ASSERT_EQ(write(6000, 1), 0);
    EXPECT_EQ(read(6000, 1, true), words({1}));
    // Life signs within the time-out keep it away. A longer time-out (from
    // the next life sign on) leaves a slow write on a busy machine room.
    ASSERT_EQ(write(2002, 3), 0);
    const auto until = std::chrono::steady_clock::now() + 3500ms;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(write(6000, 1), 0);
        EXPECT_FALSE(safeCurrentInstalled());
        std::this_thread::sleep_for(200ms);
    }
}

TEST_F(ControlRegisters, SafeCurrentIsStoredUpToTheStaticLimit)
{
    startServer();  // tessard's CombinedStaticCurrentLimit: 32000 mA
    EXPECT_EQ(read(2000, 1, true), words({6}));
    EXPECT_EQ(write(2000, 0), 0);
    EXPECT_EQ(read(2000, 1, true), words({0}));
    EXPECT_EQ(write(2000, 32), 0);
    EXPECT_EQ(read(2000, 1, true), words({32}));
    EXPECT_EQ(write(2000, 33), 3);
    EXPECT_TRUE(logged(LOG_WARNING, "Too large input that exceeds the dynamic limit 32A"));
    EXPECT_EQ(read(2000, 1, true), words({32}));
    EXPECT_EQ(state->getSafeCurrentA(), (std::array<unsigned, 3>{32, 32, 32}));

    // tessard lowers its limit without announcing it: the next write is
    // checked against the new one.
    changeStaticLimitUnannounced(16000);
    ASSERT_TRUE(QuellanPeers::readsEventually(dbus::peers::tessard, dbus::peers::tessardPowerBoards,
                                              dbus::peers::tessardPowerBoardInterface, "CombinedStaticCurrentLimit",
                                              Glib::Variant<gint32>::create(16000)));
    EXPECT_EQ(write(2000, 17), 3);
    EXPECT_TRUE(logged(LOG_WARNING, "Too large input that exceeds the dynamic limit 16A"));
    EXPECT_EQ(write(2000, 16), 0);

    // Without tessard the limit is unknown: every value is refused.
    tessard.leave();
    ASSERT_TRUE(eventually([&] {
        EXPECT_EQ(write(2000, 40), 3);
        return logged(LOG_WARNING, "SafeCurrent range could not be checked: ");
    }));
    EXPECT_EQ(write(2000, 10), 3);
    EXPECT_EQ(read(2000, 1, true), words({16}));
}

TEST_F(ControlRegisters, CommunicationTimeoutTakesUpToAnHour)
{
    startServer();
    EXPECT_EQ(read(2002, 1, true), words({60}));
    EXPECT_EQ(write(2002, 3600), 0);
    EXPECT_EQ(read(2002, 1, false), words({3600}));
    EXPECT_EQ(write(2002, 3601), 3);
    EXPECT_TRUE(logged(LOG_WARNING, "Invalid timeout value: 3601"));
    EXPECT_EQ(read(2002, 1, true), words({3600}));
    EXPECT_EQ(state->getCommunicationTimeout(), 3600u);
}

TEST_F(ControlRegisters, ChargeControlAuthorisesAndEndsAuthorisationAtGatewarden)
{
    startServer();
    EXPECT_EQ(write(5006, 1), 0);
    EXPECT_EQ(gatewarden.remoteAuthorizations(), std::vector<std::string>{"#hems"});
    EXPECT_EQ(write(5006, 2), 0);
    EXPECT_EQ(gatewarden.remoteDeauthorizations(), 1u);

    gatewarden.clearCalls();
    EXPECT_EQ(write(5006, 0), 0);
    EXPECT_TRUE(logged(LOG_INFO, "No control reqired. Do nothing."));
    EXPECT_EQ(write(5006, 3), 3);
    EXPECT_TRUE(logged(LOG_WARNING, "Uknown code: 3"));
    EXPECT_EQ(gatewarden.callCount(), 0u);
    EXPECT_EQ(read(5006, 1, true), exception(1));
}

TEST_F(ControlRegisters, AGatewardenThatDoesNotAnswerFailsChargeControlAfterASecond)
{
    startServer();
    gatewarden.neverAnswer("RemoteAuthorization");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(write(5006, 1), 4);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 900ms);
    EXPECT_TRUE(logged(LOG_WARNING, "Faild to call: RemoteAuthorization at com.kovanta.gatewarden, "
                                    "/com/kovanta/Gatewarden1, com.kovanta.Authorization1.Management"));

    gatewarden.leave();
    EXPECT_EQ(write(5006, 2), 4);
    gatewarden.join();
    EXPECT_TRUE(eventually([&] { return write(5006, 2) == 0; }));
    EXPECT_EQ(gatewarden.remoteDeauthorizations(), 1u);
}

TEST_F(ControlRegisters, AStuckGatewardenFailsEveryChargeControlWithinTheTimeOut)
{
    startServer();
    gatewarden.leave();
    // Owns gatewarden's name, answers nothing: not even the property load
    // of a new proxy, which waits 25 s for a peer in that state.
    emstest::SilentPeer stuck(bus.address(), "com.kovanta.gatewarden", "/com/kovanta/Gatewarden1",
                              "<interface name='com.kovanta.Authorization1.Management'>"
                              "<method name='RemoteAuthorization'><arg type='s' direction='in'/></method>"
                              "<method name='RemoteDeauthorization'/></interface>");
    for (const uint16_t code : {1, 2, 1}) {
        SCOPED_TRACE(code);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(write(5006, code), 4);  // the client waits at most 5 s
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    }
}


// ChargeControl written again and again while gatewarden answers each call
// late or not until it is let go: each write fails with code 4 at the call
// time-out, and gatewarden still carries them out in the order written,
// never one that failed after a later one, and ends with the last write's
// state. A gatewarden that hangs gets the first write only; the later ones
// wait in quellan's lane and replace each other, so once it goes on it
// carries out the one it had and then the last. A late one gets every write
// but one that a later write replaced while it waited in the lane (for the
// lane's probe of the late call before it: a machine under load).
TEST_F(ControlRegisters, ChargeControlWritesThatFailedNeverOvertakeALaterOne)
{
    const struct {
        const char* name;
        bool hung;  // else late
        std::vector<uint16_t> codes;
    } cases[] = {
        {"gatewarden answers late", false, {1, 2, 1}},
        {"gatewarden hangs", true, {1, 2, 1, 2, 1}},
    };
    ems::ChargeControlRegister chargeControl(std::chrono::milliseconds(50));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gatewarden.clearCalls();
        if (c.hung)
            gatewarden.hang();
        else
            for (const char* method : {"RemoteAuthorization", "RemoteDeauthorization"})
                gatewarden.delay(method, 300ms);
        for (const uint16_t code : c.codes)
            EXPECT_THROW(chargeControl.write(code), modbussrv::ServerFailureException);
        if (c.hung)
            gatewarden.resume();
        for (const char* method : {"RemoteAuthorization", "RemoteDeauthorization"})
            gatewarden.answerNormally(method);

        const auto methodOf = [](uint16_t code) {
            return std::string(code == 1 ? "RemoteAuthorization" : "RemoteDeauthorization");
        };
        const auto carriedOut = [&] {
            std::vector<std::string> methods;
            for (const auto& call : gatewarden.calls())
                if (call.method == "RemoteAuthorization" || call.method == "RemoteDeauthorization")
                    methods.push_back(call.method);
            return methods;
        };
        EXPECT_TRUE(eventually([&] {
            return gatewarden.property("/com/kovanta/Gatewarden1/PowerBoards/1", "com.kovanta.Authorization1.State",
                                       "ChargingAuthStatus")
                .equal(Glib::Variant<guint32>::create(c.codes.back() == 1 ? 1 : 0));
        }));
        // Every answer taken: the next case's first write is a call of its own.
        EXPECT_TRUE(eventually([] {
            const auto counts = framework::dbus::PeerLane::of("com.kovanta.gatewarden")->counts();
            return counts.unanswered == 0 && counts.waiting == 0;
        }));
        const std::vector<std::string> methods = carriedOut();
        ASSERT_FALSE(methods.empty());
        EXPECT_EQ(methods.front(), methodOf(c.codes.front()));
        EXPECT_EQ(methods.back(), methodOf(c.codes.back()));
        if (c.hung) {
            EXPECT_EQ(methods.size(), 2u);
        } else {
            // In the order written: each one a later write than the one before.
            std::size_t written = 0;
            for (const std::string& method : methods) {
                while (written < c.codes.size() && methodOf(c.codes[written]) != method)
                    ++written;
                EXPECT_LT(written, c.codes.size()) << method << " out of the order written";
                ++written;
            }
        }
    }
}

}  // namespace
