// The commands of tessard's D-Bus interfaces and the peers it follows, on
// the program with the simulated power board behind it: what reaches the
// board, and in which order.

#include "TessardProcess.hpp"

#include "CommandCases.hpp"
#include "FakePeers.hpp"
#include "RunningService.hpp"

#include <Eventually.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <sstream>

using namespace std::chrono_literals;
using tessardtest::TessardProcess;

namespace {

using tessardtest::Dictionary;

const std::string boardInterface = "com.kovanta.PowerBoardManager2.PowerBoard";
const std::string connectorInterface = "com.kovanta.PowerBoardManager2.Connector";
const std::string managerInterface = "com.kovanta.PowerBoardManager2";
const std::string evseInterface = "com.kovanta.tessard.EvseStateObserver";

template <typename T>
Glib::VariantBase variant(const T& value)
{
    return Glib::Variant<T>::create(value);
}

Glib::VariantContainerBase arguments(const std::vector<Glib::VariantBase>& values)
{
    return Glib::VariantContainerBase::create_tuple(values);
}

// The requests among `words` that the board answered from `first` on.
std::vector<std::string> since(const std::vector<std::string>& answered, std::size_t first,
                               const std::vector<std::string>& words)
{
    std::vector<std::string> result;
    for (std::size_t i = first; i < answered.size(); ++i) {
        const std::string word = answered[i].substr(0, answered[i].find(','));
        if (std::find(words.begin(), words.end(), word) != words.end())
            result.push_back(answered[i]);
    }
    return result;
}

// The current-limit frame that a request of the fake core's words gives on
// a board with three phases, 230 V nominal and 32 A maximum.
std::string currentLimitFrame(const std::string& request)
{
    std::istringstream words(request);
    std::string operation;
    long long value = 0;
    words >> operation >> value;
    long long milliampere = 32000;  // resetCurrentLimit: the board's maximum
    if (operation == "setCurrentLimit")
        milliampere = value;
    else if (operation == "setPowerLimit")
        milliampere = static_cast<long long>(value / 230.0) / 3;  // mW over 230 V, shared by the phases
    return "curr_lim," + std::to_string(milliampere / 100);
}

class TessardOnTheBoard : public testing::Test {
protected:
    TessardProcess& start(const std::function<void(kexsim::BoardState&)>& board = {})
    {
        tessard = std::make_unique<TessardProcess>(bus, board);
        tessard->start();
        return *tessard;
    }
    std::string connectorValue(const std::string& property)
    {
        return tessard->property(tessardtest::connectorPath, connectorInterface, property).print();
    }

    testtools::PrivateBus bus;
    std::unique_ptr<TessardProcess> tessard;
};

}  // namespace

// The rows that the D-Bus side's tests run against the fake core, here with
// the frame that each core request gives on the board.
TEST_F(TessardOnTheBoard, ChargingLimitationsReachTheBoardAndRefusedOnesChangeNothing)
{
    start();
    for (const tessardtest::CommandCase& c : tessardtest::chargingLimitationCases()) {
        SCOPED_TRACE(c.what);
        const std::size_t before = tessard->answered().size();
        auto result = tessard->call(c.path, c.interface, c.method, c.parameters);
        EXPECT_EQ(result.ok, c.errorName.empty()) << result.errorMessage;
        EXPECT_EQ(result.errorName, c.errorName);
        EXPECT_EQ(result.errorMessage, c.errorText);
        std::vector<std::string> frames;
        for (const std::string& request : c.coreRequests)
            frames.push_back(currentLimitFrame(request));
        if (!frames.empty()) {
            EXPECT_TRUE(tessard->received(frames.back()));
        }
        EXPECT_EQ(since(tessard->answered(), before, {"curr_lim"}), frames);
    }
    EXPECT_TRUE(testtools::eventually([&] { return tessard->simulator().state().currentLimit_dA == 320; }));
}

TEST_F(TessardOnTheBoard, ChangeAvailabilityWaitsForTheSessionsEndAndIsRefusedInPreparing)
{
    auto morvend = tessardtest::startMorvend(bus, {true, 1, 3});
    start();
    ASSERT_TRUE(tessard->logged(6, "got: chargingStatus: 3"));
    // Without gatewarden the board counts as not authorised once the wait
    // for it is over: that disable is not the availability's.
    ASSERT_TRUE(tessard->received("disable")) << tessard->output();
    const auto changeAvailability = [&](std::uint32_t state) {
        return tessard->call(tessardtest::boardPath, boardInterface, "ChangeAvailability",
                             arguments({variant<guint32>(state)}));
    };

    // During the session: scheduled (0), the charger stays on until it ends.
    const std::size_t before = tessard->answered().size();
    auto result = changeAvailability(0);
    ASSERT_TRUE(result.ok) << result.errorMessage;
    EXPECT_EQ(result.reply.print(), "(0,)");
    EXPECT_EQ(connectorValue("AvailabilityChangeScheduled"), "true");
    ASSERT_TRUE(tessard->polled());
    EXPECT_TRUE(since(tessard->answered(), before, {"disable"}).empty());

    morvend->setProperty(tessardtest::morvendConnectorPath(1, 1), tessardtest::chargingInterface,
                         "ChargingSessionStatus", variant<guint32>(0));
    EXPECT_TRUE(testtools::eventually([&] { return !since(tessard->answered(), before, {"disable"}).empty(); }, 10s));
    EXPECT_TRUE(testtools::eventually([&] { return connectorValue("AvailabilityState") == "0"; }, 10s));
    EXPECT_EQ(connectorValue("AvailabilityChangeScheduled"), "false");

    // Without a session: at once.
    result = changeAvailability(1);
    ASSERT_TRUE(result.ok) << result.errorMessage;
    EXPECT_EQ(result.reply.print(), "(1,)");
    EXPECT_EQ(connectorValue("AvailabilityState"), "1");

    // Preparing: refused, nothing changes; and no third state.
    morvend->setProperty(tessardtest::morvendConnectorPath(1, 1), tessardtest::chargingInterface, "Status",
                         variant<guint32>(2));
    ASSERT_TRUE(tessard->logged(6, "got: chargingStatus: 2"));
    result = changeAvailability(0);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.errorMessage, "Availability can not be changed to disabled while in charging status preparing");
    result = changeAvailability(2);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.errorMessage, "Either 'unavailable' or 'available' is supported as availability state");
    EXPECT_EQ(connectorValue("AvailabilityState"), "1");
}

// Kind 0 disables first, kind 2 also asks gatewarden to withdraw the
// authorisation (and goes on without waiting, also without gatewarden), kind
// 3 waits for the end of the charging session while tessard answers other
// calls. What the board gets up to the reset is the kind's; the charger's
// switch after it is the board's new set-up.
TEST_F(TessardOnTheBoard, RebootKindsReachTheBoardInTheirOrder)
{
    start();
    // Without gatewarden the board counts as not authorised once the wait
    // for it is over. That disable is no reboot's: answered before the
    // first mark, it cannot land among a reboot's commands.
    ASSERT_TRUE(tessard->received("disable")) << tessard->output();
    const auto reboot = [&](std::uint32_t kind) {
        return tessard->call(tessardtest::manager2, managerInterface, "Reboot", arguments({variant<guint32>(kind)}));
    };
    const auto upToTheReset = [&](std::size_t before) {
        std::vector<std::string> sent = since(tessard->answered(), before, {"disable", "varm_boot"});
        sent.erase(std::find(sent.begin(), sent.end(), "varm_boot") + 1, sent.end());
        return sent;
    };
    struct Case {
        std::uint32_t kind;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {0, {"disable", "varm_boot"}},
        {1, {"varm_boot"}},
        {2, {"disable", "varm_boot"}},  // no gatewarden: logged, and the reboot goes on
        {3, {"varm_boot"}},             // no session
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        ASSERT_TRUE(tessard->polled());
        const std::size_t before = tessard->answered().size();
        const auto result = reboot(c.kind);
        ASSERT_TRUE(result.ok) << result.errorMessage;
        ASSERT_TRUE(testtools::eventually(
            [&] { return !since(tessard->answered(), before, {"varm_boot"}).empty(); }, 10s));
        EXPECT_EQ(upToTheReset(before), c.sent);
        // The set-up of the board after its reset switches the charger (off:
        // not authorised) before the next kind is asked for.
        ASSERT_TRUE(testtools::eventually(
            [&] {
                const auto sent = since(tessard->answered(), before, {"disable", "varm_boot"});
                const auto reset = std::find(sent.begin(), sent.end(), "varm_boot");
                return reset != sent.end() && std::find(reset, sent.end(), "disable") != sent.end();
            },
            10s))
            << tessard->output();
    }

    // With gatewarden: its withdrawal is asked for (not waited for), and
    // the charger and the board follow at once.
    auto gatewarden = tessardtest::startGatewarden(bus, 0);
    std::atomic<unsigned> withdrawals{0};
    gatewarden->onMethod(tessardtest::gatewardenPath, tessardtest::authorizationManagement, "RemoteDeauthorization",
                         [&](const testtools::FakeService::Call&) {
                             ++withdrawals;
                             return Glib::VariantContainerBase();
                         });
    ASSERT_TRUE(tessard->polled());
    std::size_t before = tessard->answered().size();
    ASSERT_TRUE(reboot(2).ok);
    ASSERT_TRUE(testtools::eventually([&] { return !since(tessard->answered(), before, {"varm_boot"}).empty(); }, 10s));
    EXPECT_EQ(upToTheReset(before), (std::vector<std::string>{"disable", "varm_boot"}));
    // (The withdrawal of the kind 2 before, without gatewarden, may have
    // reached it too.)
    EXPECT_TRUE(testtools::eventually([&] { return withdrawals.load() >= 1u; }, 10s));
    EXPECT_TRUE(tessard->logged(6, "gatewarden has withdrawn its authorisation of the power board", 10s))
        << tessard->output();

    // Kind 3 during a session: answered at once, the reset follows its end.
    ASSERT_TRUE(tessard->polled());
    tessard->simulator().modify([](kexsim::BoardState& board) { board.chargerState = 2; });
    ASSERT_TRUE(testtools::eventually([&] { return connectorValue("ChargerState") == "2"; }, 10s));
    before = tessard->answered().size();
    ASSERT_TRUE(reboot(3).ok);
    EXPECT_TRUE(tessard->call(tessardtest::chargingPath, "com.kovanta.tessard.Ocpp", "GetChargedEnergyTotal").ok);
    EXPECT_TRUE(tessard->get(tessardtest::connectorPath, connectorInterface, "CurrentLimit").ok);
    ASSERT_TRUE(tessard->polled());
    EXPECT_TRUE(since(tessard->answered(), before, {"varm_boot"}).empty());
    tessard->simulator().modify([](kexsim::BoardState& board) { board.chargerState = 0; });
    EXPECT_TRUE(testtools::eventually([&] { return !since(tessard->answered(), before, {"varm_boot"}).empty(); }, 10s));
}

TEST_F(TessardOnTheBoard, GatewardensAuthorisationEnablesAndDisablesTheCharger)
{
    auto gatewarden = tessardtest::startGatewarden(bus, 1);
    start();
    ASSERT_TRUE(tessard->received("enable"));
    const auto authorise = [&](std::uint32_t status) { tessardtest::authorise(*gatewarden, 1, status); };
    for (const std::uint32_t status : {0u, 1u, 0u}) {
        SCOPED_TRACE(status);
        const std::size_t before = tessard->answered().size();
        authorise(status);
        const std::string expected = status == 1 ? "enable" : "disable";
        EXPECT_TRUE(testtools::eventually([&] { return !since(tessard->answered(), before, {expected}).empty(); }, 10s));
        EXPECT_TRUE(testtools::eventually([&] { return tessard->simulator().state().chargerEnabled == (status == 1); }));
    }
}

TEST_F(TessardOnTheBoard, EvseStateObserverSignalsFollowTheBoardsChangesInOrder)
{
    start();
    // Only what the owner of tessard's name sends.
    tessardtest::SignalRecorder locked(bus, tessardtest::busName, evseInterface, "UpdateChargerLockedByError",
                                       tessardtest::chargingPath);
    const auto errors = [](const tessardtest::ReceivedSignal& signal) { return std::string(signal.parameters.print()); };
    const auto last = [&](const std::vector<tessardtest::ReceivedSignal>& signals, const std::string& value) {
        return !signals.empty() && errors(signals.back()) == value;
    };
    ASSERT_TRUE(locked.waitUntil([&](const auto& signals) { return last(signals, "([],)"); }, 10s))
        << (locked.received().empty() ? "none" : errors(locked.received().back()));
    tessard->simulator().modify([](kexsim::BoardState& board) { board.faultCodes = 1u << 5 | 1u << 17; });
    ASSERT_TRUE(locked.waitUntil([&](const auto& signals) { return last(signals, "([5, 17],)"); }, 10s));
    tessard->simulator().modify([](kexsim::BoardState& board) { board.faultCodes = 0; });
    ASSERT_TRUE(locked.waitUntil([&](const auto& signals) { return last(signals, "([],)"); }, 10s));

    // Every poll repeats the state; the changes come in the board's order.
    std::vector<std::string> changes;
    for (const auto& signal : locked.received())
        if (changes.empty() || changes.back() != errors(signal))
            changes.push_back(errors(signal));
    EXPECT_EQ(changes, (std::vector<std::string>{"([],)", "([5, 17],)", "([],)"}));
}

// The board keeps the flags of the last shutdown (7) and of an update (0)
// until morvend reports the system ready.
TEST_F(TessardOnTheBoard, SystemReadyClearsTheFlagsOfTheLastShutdownAtTheBoard)
{
    auto morvend = tessardtest::startMorvend(bus, {false, 0, 1});
    start([](kexsim::BoardState& board) { board.comBoardStatus = 1u << 7 | 1u; });
    ASSERT_TRUE(tessard->logged(6, "got: systemReady: false"));
    EXPECT_EQ(tessard->count("comstatus,0"), 0u);
    morvend->setProperty(tessardtest::morvendPath, tessardtest::boxInterface, "SystemReady", variant<bool>(true));
    EXPECT_TRUE(tessard->received("comstatus,0"));
    EXPECT_TRUE(testtools::eventually([&] { return tessard->simulator().state().comBoardStatus == 0; }));
}

// tarnwick was there before tessard; its signal is heard all the same.
TEST_F(TessardOnTheBoard, FirmwareStatesOfTarnwickRaiseAndClearTheUpdateFlags)
{
    auto tarnwick = tessardtest::startTarnwick(bus);
    start();
    struct Case {
        std::int32_t state;
        const char* sent;  // the flags 8 (pending) and 0 (running) as the board gets them
    };
    const Case cases[] = {{3, "comstatus,256"}, {8, "comstatus,257"}, {1, "comstatus,1"}, {7, "comstatus,0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        // Until tessard has subscribed (on a thread of its own at start), a
        // signal is missed; each state can be sent again without harm.
        bool received = false;
        for (int attempt = 0; attempt < 20 && !received; ++attempt) {
            tessardtest::notifyFirmwareState(*tarnwick, c.state);
            received = tessard->received(c.sent, 500ms);
        }
        EXPECT_TRUE(received);
    }
    EXPECT_TRUE(testtools::eventually([&] { return tessard->simulator().state().comBoardStatus == 0; }));
}

// Every Config1 object reaches the one board configuration; a refused entry
// refuses the whole call and the file never sees any of it.
TEST_F(TessardOnTheBoard, ConfigurationIsSharedByAllObjectsAndARefusedCallChangesNothing)
{
    start();
    const std::string config = "com.kovanta.Config1";
    const auto set = [&](const std::string& path, const Dictionary& values) {
        return tessard->call(path, config, "SetConfiguration", arguments({Glib::Variant<Dictionary>::create(values)}));
    };
    const auto get = [&](const std::string& path, const std::string& key) {
        auto result = tessard->call(path, config, "GetConfiguration",
                                    arguments({Glib::Variant<std::vector<Glib::ustring>>::create({key})}));
        return result.ok ? std::string(result.reply.get_child(0).print()) : "error: " + result.errorMessage;
    };

    ASSERT_TRUE(set(tessardtest::manager2, {{"OperatorCurrentLimit", variant<gint32>(16000)}}).ok);
    EXPECT_EQ(get(tessardtest::manager1 + "/PowerBoards/1/Connectors/1", "OperatorCurrentLimit"),
              "{'OperatorCurrentLimit': <16000>}");
    EXPECT_EQ(get(tessardtest::boardsPath, "NoSuchKey"), "{}");

    const auto refused = set(tessardtest::manager1 + "/PowerBoards/1",
                             {{"DimmingFactor", variant<double>(50.0)}, {"GridType", variant<guint32>(7)}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.errorName, "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ(refused.errorMessage, "Value for GridType is out of range.");
    EXPECT_EQ(get(tessardtest::manager2, "DimmingFactor"), "{}");

    // On disk as soon as the call has been answered.
    const std::string saved = tessard->state.read("tessard.conf");
    EXPECT_NE(saved.find("16000"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("50.0"), std::string::npos) << saved;
}

// A value out of range is refused with its key and the value as it was
// sent (a double as a double, a negative current as negative), for every
// typed key that has a range.
TEST_F(TessardOnTheBoard, RefusesEachValueOutOfRangeNamingItAsSent)
{
    tessard = std::make_unique<TessardProcess>(bus);
    // The tolerances can be set only with an entry in a file.
    tessard->state.write("tessard.conf", R"([{"key": "PositiveTolerance", "type": "d", "value": null},
                                             {"key": "NegativeTolerance", "type": "d", "value": null}])");
    tessard->start();
    const struct {
        const char* key;
        Glib::VariantBase value;
        const char* error;
    } cases[] = {
        {"UponLostComState", variant<guint32>(2), "Value for UponLostComState is out of range."},
        {"InstallationRegion", variant<guint32>(3), "Value for InstallationRegion is out of range."},
        {"GridType", variant<guint32>(3), "Value for GridType is out of range."},
        {"UponLostComCurrentLimit", variant<gint32>(5999),
         "UponLostComCurrentLimit: value (5999) is out of range (6000-32000)"},
        {"OperatorCurrentLimit", variant<gint32>(-1), "OperatorCurrentLimit: value (-1) is out of range (6000-32000)"},
        {"AsymmetricCurrentLimit", variant<gint32>(80001),
         "AsymmetricCurrentLimit: value (80001) is out of range (16000-80000)"},
        {"DimmingFactor", variant<double>(0.5), "DimmingFactor: value (0.5) is out of range (1-100)"},
        {"DimmingFactor", variant<double>(100.25), "DimmingFactor: value (100.25) is out of range (1-100)"},
        {"PositiveTolerance", variant<double>(12.5), "PositiveTolerance: value (12.5) is out of range (13-13)"},
        {"NegativeTolerance", variant<double>(17.9), "NegativeTolerance: value (17.9) is out of range (18-18)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const auto refused = tessard->call(tessardtest::manager2, "com.kovanta.Config1", "SetConfiguration",
                                           arguments({Glib::Variant<Dictionary>::create({{c.key, c.value}})}));
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.errorName, "org.freedesktop.DBus.Error.InvalidArgs");
        EXPECT_EQ(refused.errorMessage, c.error);
    }
}

// With -B 1 a connected Bluetooth device raises com-board flag 1 (2 on the
// wire) at the board; its disconnection clears it.
TEST_F(TessardOnTheBoard, ABluetoothDeviceRaisesFlag1AtTheBoardWhileItIsConnected)
{
    tessardtest::FakeBluez bluez(bus);
    const std::string device = "/org/bluez/hci0/dev_00_11_22_33_44_55";
    bluez.addDevice(device, true);
    tessard = std::make_unique<TessardProcess>(bus);
    auto options = TessardProcess::fastOptions();
    options.insert(options.end(), {"-B", "1"});
    tessard->start(options);
    EXPECT_TRUE(tessard->received("comstatus,2"));
    EXPECT_TRUE(testtools::eventually([&] { return tessard->simulator().state().comBoardStatus == 2; }));
    bluez.setConnected(device, false);
    EXPECT_TRUE(tessard->received("comstatus,0"));
    EXPECT_TRUE(testtools::eventually([&] { return tessard->simulator().state().comBoardStatus == 0; }));
}

// A board whose clock runs fast shows a clock ahead of the wall clock; the
// periodic clock set ("--systime_interval") sets it back. That is no reboot:
// the value tessard set is the clock's floor, and nothing is set up again.
TEST_F(TessardOnTheBoard, SettingAFastClockBackIsNoReboot)
{
    std::vector<std::string> options = TessardProcess::fastOptions();
    *(std::find(options.begin(), options.end(), "--systime_interval") + 1) = "200";
    tessard = std::make_unique<TessardProcess>(bus);
    tessard->start(options);
    ASSERT_TRUE(tessard->polled());
    // The board's clock ran ahead by a day, and a status poll read it before
    // tessard's next clock set put it back (tried until the board's log
    // shows that order).
    bool readThenSetBack = false;
    for (int attempt = 0; attempt < 20 && !readThenSetBack; ++attempt) {
        const std::uint64_t set = tessard->simulator().state().systemTime_s;
        ASSERT_GT(set, 0u);
        const auto log = tessard->simulator().requests();
        const std::size_t from = log.empty() ? 0 : log.back().index + 1;
        tessard->simulator().modify([set](kexsim::BoardState& board) { board.systemTime_s = set + 86400; });
        const auto setBack = tessard->simulator().waitForRequest(
            [&](const kexsim::LoggedRequest& r) { return r.index >= from && r.command == "systime"; }, 10s);
        ASSERT_TRUE(setBack);
        for (const auto& r : tessard->simulator().requests())
            readThenSetBack |= r.index >= from && r.index < setBack->index && r.command == "status_ext";
    }
    ASSERT_TRUE(readThenSetBack);
    ASSERT_TRUE(tessard->polled());
    EXPECT_EQ(tessard->countInOutput("as after a reboot"), 0u) << tessard->output();
    EXPECT_EQ(tessard->countInOutput("The PowerBoard has started anew"), 0u) << tessard->output();
}

// The board reboots within the link's silence bound (it is deaf for 50 ms,
// and no request waits long enough to lose the link): it is back at its
// reset current limit, 32 A, and its clock at 0. The status poll that
// reads the clock has tessard send the limit it was given again, long
// before its configuration poll (10 min here) would show the board's limit.
// A tessard restarted before it is given a limit equal to the board's: it
// sends nothing then, and still keeps that limit as the one to set again.
// A second reboot is seen as well: tessard set the board's clock again; so
// is a third while tessard sets the board up after the second.
TEST_F(TessardOnTheBoard, AShortBoardRebootGetsTheChargingLimitAgainWithinSeconds)
{
    std::vector<std::string> options = TessardProcess::fastOptions();
    *(std::find(options.begin(), options.end(), "--config_interval") + 1) = "600000";
    const auto limit = [&] {
        return tessard->call(tessardtest::boardPath, boardInterface, "UpdateChargingLimitations",
                             arguments({Glib::Variant<Dictionary>::create({{"currentLimit", variant<gint32>(10000)}})}));
    };
    const struct {
        const char* what;
        bool restart;
    } cases[] = {{"tessard runs on", false}, {"tessard restarted before", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tessard = std::make_unique<TessardProcess>(bus);
        tessard->start(options);
        auto limited = limit();
        ASSERT_TRUE(limited.ok) << limited.errorMessage;
        ASSERT_TRUE(testtools::eventually([&] { return tessard->simulator().state().currentLimit_dA == 100; }));
        if (c.restart) {
            ASSERT_EQ(tessard->end(TessardProcess::Ending::Terminated), 0);
            const std::size_t before = tessard->answered().size();
            tessard->start(options);
            limited = limit();
            ASSERT_TRUE(limited.ok) << limited.errorMessage;
            EXPECT_TRUE(tessard->logged(6, "no need to set CurrentLimit as active CurrentLimit is equal"));
            EXPECT_EQ(since(tessard->answered(), before, {"curr_lim"}), std::vector<std::string>{});
        }
        // The clock set again shows the second reboot as well, and a third
        // that comes while tessard sets the board up again after the second,
        // right after it has set the clock (before any poll reads it).
        // The second comes once the set-up after the first has set the clock
        // (a slow set-up outlasts a few polls), so that each reboot meets a
        // step of its own: two that meet the same step count as one.
        std::size_t rebootedAt = 0;  // index of the board's next request
        for (const std::size_t reboots : {1u, 2u, 3u}) {
            if (reboots == 2) {
                ASSERT_TRUE(testtools::eventually([&] { return tessard->simulator().state().systemTime_s > 0; }, 10s));
            }
            if (reboots < 3) {
                ASSERT_TRUE(tessard->polled());
            } else {
                ASSERT_TRUE(tessard->simulator().waitForRequest(
                    [&](const kexsim::LoggedRequest& r) {
                        return r.index >= rebootedAt && r.command == "systime" &&
                               r.outcome == kexsim::Outcome::Answered;
                    },
                    10s));
            }
            const auto log = tessard->simulator().requests();
            rebootedAt = log.empty() ? 0 : log.back().index + 1;
            tessard->simulator().reboot();
            ASSERT_EQ(tessard->simulator().state().currentLimit_dA, 320u);
            EXPECT_TRUE(testtools::eventually([&] { return tessard->simulator().state().currentLimit_dA == 100; }, 10s))
                << reboots << "\n" << tessard->output();
        }
        // A set-up for each: a reboot that comes while tessard sets the board
        // up after another (the read-back after the silence, or its reading
        // of the clock back from what it has just set, shows it) has that
        // set-up start again; at the end the clock runs from tessard's time.
        EXPECT_TRUE(testtools::eventually(
            [&] {
                return tessard->countInOutput("as after a reboot: setting the current limit 10000 mA set last again") +
                               tessard->countInOutput(", during its set-up: setting it up again") >=
                           3u &&
                       tessard->simulator().state().systemTime_s > 0;
            },
            10s))
            << tessard->output();
        EXPECT_TRUE(tessard->logged(4, "PowerBoard: its clock went back from "));
        EXPECT_EQ(tessard->countInOutput("No working communication with PowerBoard"), 0u) << tessard->output();
    }
}
