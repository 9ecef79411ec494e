// The lumend program on a private bus with fake tessard and fake morvend:
// its object tree, its methods as clients see them, its files across a
// restart, start-up with several boards, and the ways it ends.

#include <HeldService.hpp>
#include "LumendProcess.hpp"
#include "VariantBuilders.hpp"
#include "lumend/src/util/Clock.hpp"

#include <peers/FakeMorvend.hpp>
#include <peers/FakeTessard.hpp>

#include <Deadline.hpp>
#include <Eventually.hpp>
#include <FakeService.hpp>
#include <HeldFile.hpp>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <csignal>
#include <ctime>
#include <functional>
#include <iostream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

namespace lumend::test {
namespace {

using namespace std::chrono_literals;
using Ids = std::vector<std::vector<std::string>>;
using testtools::parsedTuple;

const std::string container = LumendProcess::container;
// Boards count from 1, as in tessard's object paths, so board(3) is the container's path followed
// by "/3". The station as a whole has no number here: its calls go to `container` itself.
std::string board(unsigned n) { return container + "/" + std::to_string(n); }

// The period of lumend's evaluation of the limits (its scheduler's).
constexpr std::chrono::seconds evaluationPeriod{1};

// A station of `boards` boards with one connector each: fake tessard and
// fake morvend on a private bus, lumend not started yet.
struct Station {
    // The parentheses in vector(boards, 1u) matter: 3 boards give {1, 1, 1}, one connector for
    // each, while braces would give the two elements {3, 1}. With 0 boards the vector is empty and
    // the station has only its container.
    explicit Station(unsigned boards)
        : tessard(bus.address(), {std::vector<unsigned>(boards, 1u)}),
          morvend(bus.address(), {std::vector<unsigned>(boards, 1u)})
    {
    }

    // AddChargingProfiles with one profile element on `path`.
    testtools::CallResult add(const std::string& path, const std::string& element) const
    {
        // The result goes back unchecked, because some tests expect the add to be refused and
        // compare the error. Callers test `ok` or `errorName` themselves.
        return lumend.call(path, LumendProcess::management, "AddChargingProfiles", addArgument(element));
    }

    // The ids of the profiles in profiles.json, per slot (0 the station).
    Ids storedIds() const
    {
        // The file is an array of slots, each an array of profiles, and JSON arrays become unnamed
        // children in a property tree, so the loops go by position and not by key. Ids are
        // compared as text, which is why tests expect {"7"} and not 7. Text that does not parse,
        // or a profile without an id, throws and so fails the test.
        Ids ids;
        std::istringstream text(state.read("profiles.json"));
        boost::property_tree::ptree file;
        boost::property_tree::read_json(text, file);
        for (const auto& slot : file) {
            // The slot's list is added before its profiles are looked at, so that an empty slot
            // keeps its place. With nothing for the station and profile 5 on board 1 the result is
            // {{}, {"5"}}; skipping empty slots would make 5 look like a station profile.
            ids.emplace_back();
            for (const auto& profile : slot.second)
                ids.back().push_back(profile.second.get<std::string>("chargingProfileId"));
        }
        return ids;
    }

    // Whether tessard has received an UpdateChargingLimitations for
    // `target` (0: the container) with `current_mA`, waiting up to `timeout`
    // (lumend sends what changed at its next pass, up to a period later).
    bool limited(unsigned target, std::int32_t current_mA,
                 std::chrono::milliseconds timeout = testtools::outlasting(evaluationPeriod)) const
    {
        return testtools::eventually(
            [&] {
                // One matching entry is enough, wherever it stands among the recorded calls; it
                // need not be the latest. A test that wants to see a limitation sent anew, as
                // after a restart, has to call clearCalls() first.
                for (const auto& call : tessard.limitationCalls()) {
                    // A withdrawal (`remove`) does not count as a limit. `currentLimit_mA` may be
                    // empty, and an empty value equals no number, so a call without a limit does
                    // not match either.
                    if (call.board == target && !call.remove && call.currentLimit_mA == current_mA)
                        return true;
                }
                return false;
            },
            timeout);
    }

    // The order of the members is the order of construction: the fakes need the address of the
    // bus, and lumend needs the bus and the state directory. Destruction runs backwards, so lumend
    // goes first and the bus it talks on goes last. Keep this order when adding members.
    testtools::PrivateBus bus;
    testtools::TempDirectory state{"lumend-daemon"};
    testtools::FakeTessard tessard;
    testtools::FakeMorvend morvend;
    LumendProcess lumend{bus, state};
};

// A call that changes the stored profiles.
struct ProfileChange {
    // Used only to label failures through SCOPED_TRACE; it is not sent to lumend.
    const char* name;
    std::string path;
    const char* interface;
    const char* method;
    Glib::VariantContainerBase argument;

    testtools::CallResult sendTo(const LumendProcess& lumend) const
    {
        return lumend.call(path, interface, method, argument);
    }
};

// The names of the child nodes of the introspection document lumend logs.
std::vector<std::string> loggedNodes(const std::string& output)
{
    std::vector<std::string> names;
    // The opening tag is searched together with its "<7>" log prefix, which ties the match to the
    // start of the logged document. If lumend has not logged one, `begin` is npos and substr()
    // throws std::out_of_range, so the test fails instead of comparing an empty list.
    const auto begin = output.find("<7><node>\n");
    // The document ends where the closing tag of a child is directly followed by that of the outer
    // node. Cutting there keeps node names from later output out of the result.
    const auto end = output.find("</node>\n</node>\n", begin);
    const std::string document = output.substr(begin, end - begin);
    const std::string marker = "<node name='";
    for (auto at = document.find(marker); at != std::string::npos; at = document.find(marker, at + 1)) {
        // The name lies between the end of the marker and the next quote: "<node name='/a'>" gives
        // "/a". The outer node carries no name attribute, so the marker passes over it.
        const auto first = at + marker.size();
        names.push_back(document.substr(first, document.find('\'', first) - first));
    }
    return names;
}

// The lines of `output` that start with `prefix`, in order.
std::vector<std::string> linesStartingWith(const std::string& output, const std::string& prefix)
{
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        // rfind() with position 0 can match only at the very start of the line, so this is a
        // prefix test that does not search the rest of the line.
        if (line.rfind(prefix, 0) == 0)
            lines.push_back(line);
    }
    return lines;
}

TEST(LumendDaemon, ServesTheTreeOfTheBoardsThatTessardReports)
{
    // No boards shows that the root and the container are served on their own. Twelve is enough
    // for the order of the paths as text to differ from the order of the numbers.
    for (const unsigned boards : {0u, 2u, 12u}) {
        SCOPED_TRACE(std::to_string(boards) + " boards");
        Station station(boards);
        station.lumend.start();
        std::vector<std::string> expected{LumendProcess::root, container};
        std::vector<std::string> paths;
        for (unsigned n = 1; n <= boards; ++n)
            paths.push_back(board(n));
        // The paths are sorted as text, because that is the order in which lumend's document lists
        // them: 1, 10, 11, 12, 2, 3 and so on.
        std::sort(paths.begin(), paths.end());
        expected.insert(expected.end(), paths.begin(), paths.end());
        EXPECT_EQ(loggedNodes(station.lumend.output()), expected);
        // Spells the order out, so that the sort above cannot hide a mistake. Index 0 is the root
        // and 1 the container, then come boards 1, 10, 11 and 12 at 2 to 5, which puts board 2 at
        // index 6.
        if (boards == 12) {
            EXPECT_EQ(expected[2], board(1));
            EXPECT_EQ(expected[3], board(10));
            EXPECT_EQ(expected[6], board(2));
        }
        if (boards == 2) {
            // Comparing the whole list checks the order of registration too, and that nothing else
            // is registered. The container appears twice because it carries the Extension
            // interface as well, which the boards do not.
            const std::string prefix = "<7>registering object: objectpath: ";
            EXPECT_EQ(linesStartingWith(station.lumend.output(), prefix),
                      (std::vector<std::string>{
                          prefix + LumendProcess::root + ", interface: com.kovanta.Config1",
                          prefix + container + ", interface: com.kovanta.ChargingManagement1",
                          prefix + container + ", interface: com.kovanta.ChargingManagement1.Extension",
                          prefix + board(1) + ", interface: com.kovanta.ChargingManagement1",
                          prefix + board(2) + ", interface: com.kovanta.ChargingManagement1",
                      }));
        }
        // Board n + 1 is not served (GDBus answers for the missing object).
        const auto beyond = station.lumend.call(board(boards + 1), LumendProcess::management,
                                                "RemoveChargingProfiles", removeArgument(""));
        EXPECT_EQ(beyond.errorName, "org.freedesktop.DBus.Error.UnknownMethod") << beyond.errorMessage;
        // The same call with the same argument succeeds on the container. The error above
        // therefore comes from the path and not from the method or its argument, and the container
        // answers even with no boards.
        EXPECT_TRUE(
            station.lumend.call(container, LumendProcess::management, "RemoveChargingProfiles", removeArgument(""))
                .ok);
        EXPECT_EQ(station.lumend.stop(), 0);
    }
}

TEST(LumendDaemon, SendsAnAddedProfileToTessardAndRefusesATxProfileWithoutTransaction)
{
    Station station(1);
    station.lumend.start();
    EXPECT_TRUE(station.add(board(1), profileElement(7, 1, TxDefault, Current_mA, 10000)).ok);
    EXPECT_TRUE(station.limited(1, 10000)) << station.lumend.output();

    // No transaction was started on the fake morvend in this test, so a Tx profile has nothing to
    // belong to. RemovesOverallOnEveryBoardButLeavesTheStationsProfiles starts one first and gets
    // the same kind of profile accepted.
    const auto refused = station.add(board(1), profileElement(8, 2, Tx, Current_mA, 6000));
    EXPECT_EQ(refused.errorName, "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(refused.errorMessage, "No transaction active. Can't add this TxProfile profile.");
    EXPECT_EQ(station.lumend.stop(), 0);
}

TEST(LumendDaemon, AnswersTheCompositeScheduleAtTheTimeOfTheCall)
{
    Station station(1);
    station.lumend.start();
    // Read with lumend's own clock: time() reads a coarser one, which may
    // still show the second before.
    const auto before = static_cast<guint32>(charging::SystemClock().now());
    // The call lies between two readings of the clock, so its start has to lie between them as
    // well. Both bounds are inclusive, since all three readings may fall into the same second.
    const auto schedule = station.lumend.call(board(1), LumendProcess::management, "GetCompositeSchedule",
                                              parsedTuple("(uint32 60, @a{sv} {})"));
    const auto after = static_cast<guint32>(charging::SystemClock().now());
    ASSERT_TRUE(schedule.ok) << schedule.errorMessage;
    Glib::Variant<guint32> start;
    Glib::Variant<guint32> unit;
    schedule.reply.get_child(start, 0);
    schedule.reply.get_child(unit, 1);
    EXPECT_GE(start.get(), before);
    EXPECT_LE(start.get(), after);
    EXPECT_EQ(unit.get(), 1u) << "current when the request names no unit";

    // A bare 1 in GVariant text is a signed int32, whereas the reply above carries its unit as
    // uint32. lumend does not convert it: the failed cast comes back to the client as an ordinary
    // D-Bus error, with the text of the exception as its message.
    const auto signedUnit = station.lumend.call(board(1), LumendProcess::management, "GetCompositeSchedule",
                                                parsedTuple("(uint32 60, {'unit': <1>})"));
    EXPECT_EQ(signedUnit.errorName, "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(signedUnit.errorMessage, "std::bad_cast");
    EXPECT_EQ(station.lumend.stop(), 0);
}

TEST(LumendDaemon, RemovesOverallOnEveryBoardButLeavesTheStationsProfiles)
{
    Station station(2);
    station.lumend.start();
    for (const unsigned n : {1u, 2u}) {
        // lumend hears of a transaction from morvend on its own time, so the test waits for the
        // log line of each board. A Tx profile added before that would be refused for want of a
        // transaction.
        station.morvend.startTransaction(n, 1, static_cast<std::uint32_t>(std::time(nullptr)));
        ASSERT_TRUE(station.lumend.logged(6, "Transaction Started (PB: " + std::to_string(n) + ") detected: ", 5s))
            << station.lumend.output();
    }
    const auto add = [&](const std::string& path, const std::string& element) {
        const auto result = station.add(path, element);
        EXPECT_TRUE(result.ok) << path << ": " << result.errorMessage;
    };
    add(container, profileElement(1, 1, TxDefault, Current_mA, 16000));
    add(board(1), profileElement(11, 2, Tx, Current_mA, 10000));
    add(board(2), profileElement(21, 2, Tx, Current_mA, 12000));
    add(board(2), profileElement(22, 1, TxDefault, Current_mA, 14000));
    // The state before the removal, slot by slot: the station, board 1, board 2. Without this
    // check, a profile that was never stored would pass for one that was removed.
    EXPECT_EQ(station.storedIds(), (Ids{{"1"}, {"11"}, {"21", "22"}}));

    EXPECT_TRUE(station.lumend
                    .call(container, LumendProcess::extension, "RemoveChargingProfilesOverall",
                          removeArgument("{'chargingProfilePurpose': <uint32 3>}"))
                    .ok);
    // Purpose 3 picks the Tx profiles, 11 on board 1 and 21 on board 2. Board 2 keeps its
    // TxDefault profile 22, so the removal goes by the purpose and does not empty the boards it
    // visits.
    EXPECT_EQ(station.storedIds(), (Ids{{"1"}, {}, {"22"}}));

    // Purpose 1 belongs to the station as a whole, so a call that works on the boards cannot take
    // it. It is answered with an error and not treated as a removal that found nothing.
    const auto refused = station.lumend.call(container, LumendProcess::extension, "RemoveChargingProfilesOverall",
                                             removeArgument("{'chargingProfilePurpose': <uint32 1>}"));
    EXPECT_EQ(refused.errorName, "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(refused.errorMessage, "ChargingStationMaxProfile profiles need to be powerboard unspecific.");
    EXPECT_EQ(station.lumend.stop(), 0);
}

TEST(LumendDaemon, AnswersEveryConfigurationEntryForAnEmptyList)
{
    Station station(1);
    station.lumend.start();
    const auto everything =
        station.lumend.call(LumendProcess::root, LumendProcess::config1, "GetConfiguration", parsedTuple("(@as [],)"));
    ASSERT_TRUE(everything.ok) << everything.errorMessage;
    // print(false) leaves out type annotations, so an unsigned 42 prints as plain 42. The
    // comparison is on the exact text and therefore also fixes the order of the entries. In the
    // request, "@as" is needed because an empty array gives the parser no element type to infer.
    EXPECT_EQ(everything.reply.print(false),
              "({'ChargeProfileMaxStackLevel': <42>, 'ChargingScheduleAllowedChargingRateUnit': <['Current', "
              "'Power']>, 'ChargingScheduleMaxPeriods': <42>, 'MaxChargingProfilesInstalled': <42>},)");
    EXPECT_EQ(station.lumend.stop(), 0);
}

TEST(LumendDaemon, KeepsItsProfilesAcrossARestart)
{
    Station station(1);
    station.lumend.start();
    for (const auto& [path, element] : {std::pair{container, profileElement(3, 1, StationMax, Current_mA, 20000)},
                                        std::pair{board(1), profileElement(7, 1, TxDefault, Current_mA, 10000)}}) {
        EXPECT_TRUE(station.add(path, element).ok);
    }
    // Waiting here lets the limitation of the first process arrive before the calls are cleared
    // below.
    ASSERT_TRUE(station.limited(1, 10000)) << station.lumend.output();
    EXPECT_EQ(station.lumend.stop(), 0);

    // Without this, the 10000 mA that the first process sent would satisfy the check after the
    // restart, even if the new process sent nothing.
    station.tessard.clearCalls();
    station.lumend.start();
    EXPECT_EQ(station.storedIds(), (Ids{{"3"}, {"7"}}));
    EXPECT_TRUE(station.limited(1, 10000)) << "sent again by the new process";
    EXPECT_EQ(station.lumend.stop(), 0);
}

TEST(LumendDaemon, KeepsEveryAnsweredChangeWhenItEndsRightAfterTheAnswer)
{
    using Ending = testtools::DaemonProcess::Ending;
    // One after the other on one state directory; a sent limitation of
    // `limit` mA for board 1, or its withdrawal for 0.
    const struct {
        // The call to make, the way lumend ends after its answer, the ids the file must then hold,
        // and the limitation the next process must send.
        ProfileChange change;
        Ending how;
        Ids stored;
        std::int32_t limit;
    } steps[] = {
        {{"an added profile", board(1), LumendProcess::management, "AddChargingProfiles",
          addArgument(profileElement(7, 2, TxDefault, Current_mA, 10000))},
         Ending::Killed, {{}, {"7", "5"}}, 10000},
        {{"a profile removed by id", board(1), LumendProcess::management, "RemoveChargingProfiles",
          removeArgument("{'chargingProfileId': <uint32 7>}")},
         Ending::Terminated, {{}, {"5"}}, 16000},
        {{"a station profile", container, LumendProcess::management, "AddChargingProfiles",
          addArgument(profileElement(3, 1, StationMax, Current_mA, 12000))},
         Ending::Killed, {{"3"}, {"5"}}, 12000},
        {{"profiles removed on every board", container, LumendProcess::extension, "RemoveChargingProfilesOverall",
          removeArgument("{'chargingProfilePurpose': <uint32 2>}")},
         Ending::Killed, {{"3"}, {}}, 12000},
        {{"the station profile removed", container, LumendProcess::management, "RemoveChargingProfiles",
          removeArgument("{'chargingProfileId': <uint32 3>}")},
         Ending::Killed, {{}, {}}, 0},
    };
    // The limits follow from the profiles left after each step. Profile 5 alone gives 16000.
    // Adding 7 gives 10000, and removing it gives 16000 again. The station profile 3 then caps the
    // board at 12000 and goes on doing so once 5 is gone. With 3 removed too, nothing is left and
    // the limitation is withdrawn.
    Station station(1);
    station.lumend.start();
    ASSERT_TRUE(station.add(board(1), profileElement(5, 1, TxDefault, Current_mA, 16000)).ok);
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.change.name) + (step.how == Ending::Killed ? ", SIGKILL" : ", SIGTERM"));
        const auto answer = step.change.sendTo(station.lumend);
        ASSERT_TRUE(answer.ok) << answer.errorMessage;
        // Nothing is waited for between the answer and the end. With SIGKILL lumend cannot write
        // anything more, so a change survives only if it was in the file before the answer was
        // sent.
        station.lumend.end(step.how);
        // Read while no lumend runs, so the contents are what the ended process left and not
        // something that the next one wrote.
        EXPECT_EQ(station.storedIds(), step.stored);

        // Drops what the ended process sent, so that a match below can only come from the new one.
        station.tessard.clearCalls();
        station.lumend.start();
        // limited() does not fit here, because it ignores withdrawals and the last step expects
        // one: a limit of 0 stands for `remove`, any other value for that many mA.
        const bool delivered = testtools::eventually([&] {
            for (const auto& call : station.tessard.limitationCalls())
                if (call.board == 1 && (step.limit == 0 ? call.remove : call.currentLimit_mA == step.limit))
                    return true;
            return false;
        });
        EXPECT_TRUE(delivered) << station.lumend.output();
    }
    EXPECT_EQ(station.lumend.stop(), 0);
}

// A change that cannot be written is answered with an error and not made:
// the running lumend keeps to what its file holds, and so does the next one.
TEST(LumendDaemon, RefusesAChangeItCannotStoreAndKeepsWhatItStored)
{
    Station station(1);
    station.lumend.start();
    ASSERT_TRUE(station.add(board(1), profileElement(5, 1, TxDefault, Current_mA, 16000)).ok);
    // The 16000 mA has reached tessard before writing is blocked, so the refusals below meet a
    // lumend that is working normally with a stored profile.
    ASSERT_TRUE(station.limited(1, 16000)) << station.lumend.output();
    const std::string stored = station.state.read("profiles.json");

    // Directories hold every name that the writer would give its temporary
    // file ("<file>.tmp.<pid>.<n>", n counting every name it tries).
    const std::string taken =
        station.state.path("profiles.json.tmp." + std::to_string(station.lumend.process().pid()) + ".");
    // The names contain the pid, so this has to come after start(), and a process with another pid
    // tries other names. The numbers go on counting across all the changes below, so there must be
    // more directories than names tried in the whole test. Opening a file under a taken name gives
    // the EEXIST that the expected message quotes.
    for (unsigned n = 0; n < 256; ++n)
        std::filesystem::create_directory(taken + std::to_string(n));

    // Each change would show in the schedule if it were made in memory after all: the adds would
    // lower it to 8000 or 6000, and either removal would take away profile 5 and its 16000.
    const ProfileChange changes[] = {
        {"an add", board(1), LumendProcess::management, "AddChargingProfiles",
         addArgument(profileElement(7, 2, TxDefault, Current_mA, 8000))},
        {"a station profile", container, LumendProcess::management, "AddChargingProfiles",
         addArgument(profileElement(3, 1, StationMax, Current_mA, 6000))},
        {"a removal", board(1), LumendProcess::management, "RemoveChargingProfiles",
         removeArgument("{'chargingProfileId': <uint32 5>}")},
        {"a removal on every board", container, LumendProcess::extension, "RemoveChargingProfilesOverall",
         removeArgument("{'chargingProfilePurpose': <uint32 2>}")},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        // The changes go one after the other to the same process, so something left behind by one
        // refusal would also show up in the checks after the next.
        const auto answer = change.sendTo(station.lumend);
        EXPECT_EQ(answer.errorName, "org.freedesktop.DBus.Error.Failed");
        EXPECT_EQ(answer.errorMessage, "Cannot store the profiles in " + station.state.path("profiles.json") +
                                           ": " + std::strerror(EEXIST) + "; nothing was changed");
        // What lumend works with is what it stored.
        const auto schedule = station.lumend.call(board(1), LumendProcess::management, "GetCompositeSchedule",
                                                  parsedTuple("(uint32 60, @a{sv} {})"));
        ASSERT_TRUE(schedule.ok) << schedule.errorMessage;
        EXPECT_EQ(scheduleMaximum(schedule.reply), 16000);
        EXPECT_EQ(station.state.read("profiles.json"), stored);
    }

    // Killed and not stopped, so that lumend has no chance to write the file on its way out. What
    // is there now is what it held during the refusals.
    station.lumend.end(testtools::DaemonProcess::Ending::Killed);
    EXPECT_EQ(station.state.read("profiles.json"), stored);
    // The calls to the first process's tessard are kept aside before clearing, since the clearing
    // is needed for limited() to see the restart. Both parts are joined below, so the last check
    // covers the whole test.
    std::vector<testtools::LimitationCall> calls = station.tessard.limitationCalls();
    station.tessard.clearCalls();
    station.lumend.start();
    EXPECT_EQ(station.storedIds(), (Ids{{}, {"5"}}));
    EXPECT_TRUE(station.limited(1, 16000)) << station.lumend.output();
    const auto after = station.tessard.limitationCalls();
    calls.insert(calls.end(), after.begin(), after.end());
    // Over both processes, a limit other than 16000 means that a refused change got through to a
    // board. A call that has neither a limit nor `remove` fails as well, and is printed as -1.
    for (const auto& call : calls)
        EXPECT_TRUE(call.remove || call.currentLimit_mA == 16000)
            << "board " << call.board << ": " << call.currentLimit_mA.value_or(-1) << " mA";
    EXPECT_EQ(station.lumend.stop(), 0);
}

TEST(LumendDaemon, WaitsForATessardThatComesLaterAndThenSendsItEveryBoardsState)
{
    Station station(1);
    // tessard has to be gone before lumend starts; otherwise lumend would find it on the bus and
    // have no reason to wait.
    station.tessard.leave();
    station.lumend.start();
    EXPECT_TRUE(station.lumend.logged(6, "tessard is not on the bus: the limitations wait for it"))
        << station.lumend.output();
    // The add is answered with success although tessard is away: accepting a profile does not
    // depend on being able to send its limitation.
    ASSERT_TRUE(station.add(board(1), profileElement(7, 1, TxDefault, Current_mA, 10000)).ok);

    station.tessard.join();
    EXPECT_TRUE(station.limited(1, 10000)) << station.lumend.output();
    // A wait of 0s is enough, because the limitation has already arrived and the line belongs to
    // the evaluation that sent it.
    EXPECT_TRUE(station.lumend.logged(
        6, "First evaluation since the start: sending the limitation of every power board to tessard", 0s));
    // "<3>" is the prefix of the error priority. Waiting for an absent tessard is a normal state,
    // so it must not leave errors in the log.
    EXPECT_EQ(station.lumend.output().find("<3>"), std::string::npos) << "no failed call meanwhile\n"
                                                                      << station.lumend.output();
    EXPECT_EQ(station.lumend.stop(), 0);
}

// A tessard whose new owner stands still from its first moment (a stopped
// process) past a read's time-out, while a refused read would be asked
// again only a minute later: lumend keeps its read in flight, so it reads
// tessard the moment it goes on (the answer of that read) and computes
// again, well before the back-off's next try would be due.
TEST(LumendDaemon, ReadsAStoppedTessardTheMomentItGoesOn)
{
    Station station(1);
    // The read times out after 500 ms, and the first retry is due only after 60000 ms. The 20 s
    // allowed further down end long before that, so a success within them cannot come from a
    // retry.
    station.lumend.start({{"WALLBOX_PEER_READS", "timeout=500,first=60000,longest=60000"}, {"WALLBOX_LOG_LEVEL", "7"}});
    const auto schedule = [&station] {
        return station.lumend.call(board(1), LumendProcess::management, "GetCompositeSchedule",
                                   parsedTuple("(uint32 60, @a{sv} {})"));
    };
    ASSERT_TRUE(schedule().ok) << station.lumend.output();

    station.tessard.leave();
    // hang() comes between leave() and join(), so that the new owner does not answer from its
    // first moment on the bus. The unique name is taken only after join(), because the log lines
    // below name the new owner.
    station.tessard.hang(true);
    station.tessard.join();
    const std::string owner = station.tessard.uniqueName();
    // Reported as not read after the time-out; the reads stay in flight.
    ASSERT_TRUE(station.lumend.waitForOutput("<4>Reading tessard (" + owner + ") of OBJ: ", 10s))
        << station.lumend.output();
    EXPECT_TRUE(station.lumend.waitForOutput("failed: no answer within 500 ms", 0s)) << station.lumend.output();
    // The schedule worked before tessard left, and it is refused now: what was read from the
    // former owner is not used for the new one.
    const auto refused = schedule();
    EXPECT_EQ(refused.errorMessage,
              "tessard's DeratingMaxAmpere of PB: 1 could not be read: the schedule needs the board's maximum");

    // Taken before resume(), so the time printed below covers everything from the wake-up to the
    // first good schedule. It is only printed; the limit that counts is the 20 s.
    const auto resumed = std::chrono::steady_clock::now();
    station.tessard.resume();
    ASSERT_TRUE(testtools::eventually([&] { return schedule().ok; }, 20s))
        << "read only at the back-off's next try\n"
        << station.lumend.output();
    std::cout << "[          ] computing again "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - resumed).count()
              << " ms after tessard went on" << std::endl;
    // Tells the two ways to recover apart: this line shows that the old read was answered late,
    // not that a new one was made.
    EXPECT_TRUE(station.lumend.waitForOutput("tessard (" + owner + ") answered the read of ", 0s))
        << "the read in flight was answered\n"
        << station.lumend.output();
    // No profile was added in this test, so the 32000 cannot be a profile's limit; it shows that
    // the board's maximum is known again.
    EXPECT_EQ(scheduleMaximum(schedule().reply), 32000);
    EXPECT_EQ(station.lumend.stop(), 0);
}

TEST(LumendDaemon, FollowsTheTransactionsOfEveryBoardThatTessardReports)
{
    Station station(3);
    station.lumend.start();
    // Uses the last of three boards, so a lumend that watched only the first one would fail here.
    // The Tx profile below is accepted only if the transaction was noticed on that very board.
    station.morvend.startTransaction(3, 1, static_cast<std::uint32_t>(std::time(nullptr)));
    ASSERT_TRUE(station.lumend.logged(6, "Transaction Started (PB: 3) detected: ", 5s)) << station.lumend.output();
    const auto onBoard3 = station.add(board(3), profileElement(5, 1, Tx, Current_mA, 8000));
    EXPECT_TRUE(onBoard3.ok) << onBoard3.errorMessage;
    EXPECT_TRUE(station.limited(3, 8000)) << station.lumend.output();
    EXPECT_EQ(station.lumend.stop(), 0);
}

TEST(LumendDaemon, StopsOnSigtermInTheOrderOfItsShutdown)
{
    Station station(1);
    station.lumend.start();
    EXPECT_EQ(station.lumend.stop(), 0);
    const std::string output = station.lumend.output();
    // Each search starts where the previous line was found, so the lines must appear in this
    // order, with anything in between. If one is missing, `at` stays where it is and the remaining
    // lines are still checked. Signal 15 is SIGTERM.
    std::size_t at = 0;
    for (const std::string line : {"<7>Signal received: 15", "<7>Stopping dbus mainloop ...",
                                   "<7>Waiting for scheduler to stop!", "<6>Exiting scheduler loop!",
                                   "<6>Charging Daemon exiting ..."}) {
        const auto found = output.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << " after position " << at << " in\n" << output;
        if (found != std::string::npos)
            at = found;
    }
}

TEST(LumendDaemon, WaitsForTheRunningEvaluationBeforeItExits)
{
    Station station(1);
    // Set before the start, so that the first limitation lumend sends is already left without an
    // answer.
    station.tessard.neverAnswer("UpdateChargingLimitations");
    station.lumend.start();
    ASSERT_TRUE(station.add(board(1), profileElement(7, 1, TxDefault, Current_mA, 10000)).ok);
    // Once the call has arrived, an evaluation is certainly under way and waiting for its answer.
    // A signal sent earlier could stop lumend between two evaluations and prove nothing.
    ASSERT_TRUE(station.tessard.waitForCalls("UpdateChargingLimitations", 1, 5s));

    // Only the signal is sent, since the test has to look at lumend between the signal and its
    // end.
    station.lumend.process().signal(SIGTERM);
    ASSERT_TRUE(station.lumend.logged(7, "Stopping dbus mainloop ...", 5s)) << station.lumend.output();
    EXPECT_TRUE(station.lumend.logged(7, "Waiting for scheduler to stop!", 5s));
    EXPECT_TRUE(station.lumend.process().running()) << "the evaluation waits for tessard";
    EXPECT_EQ(station.lumend.output().find("Charging Daemon exiting"), std::string::npos);

    // Lets the evaluation finish. The exit status of 0 then shows that lumend waited for it and
    // ended in the normal way.
    station.tessard.answerHeldCalls();
    EXPECT_EQ(station.lumend.process().waitFor(10s), 0) << station.lumend.output();
    EXPECT_TRUE(station.lumend.logged(6, "Charging Daemon exiting ...", 0s));
}

TEST(LumendDaemon, AnswersTheCallsItHasTakenBeforeItExits)
{
    // A tessard of one board whose answers the test holds back. lumend
    // answers composite schedules from the maxima it read of tessard, so
    // the calls it has taken are answered, before SIGTERM and after it,
    // while tessard's thread stands still.
    testtools::PrivateBus bus;
    testtools::TempDirectory state{"lumend-daemon"};
    // Station is not used here, because its FakeTessard is replaced by a plain FakeService that a
    // HeldService can stop. lumend still comes after the bus, the directory and the fakes, as it
    // does in Station.
    testtools::FakeMorvend morvend(bus.address());
    const std::string connector = "/com/kovanta/PowerBoardManager2/PowerBoards/1/Connectors/1";
    const std::string connectorInterface = "com.kovanta.PowerBoardManager2.Connector";
    testtools::FakeService tessard(bus.address(), "com.kovanta.tessard");
    tessard.serve(connector, "<node><interface name='" + connectorInterface +
                                 "'><property name='DeratingMaxAmpere' type='i' access='read'/>"
                                 "<property name='NumberPhases' type='u' access='read'/></interface></node>");
    tessard.setProperty(connector, connectorInterface, "DeratingMaxAmpere", Glib::Variant<gint32>::create(16000));
    tessard.setProperty(connector, connectorInterface, "NumberPhases", Glib::Variant<guint32>::create(3));
    // The name is taken last, so that lumend finds the object and both properties in place as soon
    // as it sees tessard on the bus.
    tessard.ownName();
    LumendProcess lumend{bus, state};
    lumend.start();

    // The calls first: they go last, after tessard has been let go.
    std::future<testtools::CallResult> first;
    // A future from std::async waits in its destructor until its call has returned. Declared
    // before `held`, the futures are destroyed after it, so a failed ASSERT lets tessard go before
    // it waits for the calls. They also end before lumend, which their threads use by reference.
    std::future<testtools::CallResult> second;
    testtools::HeldService held(tessard);
    const auto schedule = [&lumend](unsigned duration) {
        return std::async(std::launch::async, [&lumend, duration] {
            return lumend.call(board(1), LumendProcess::management, "GetCompositeSchedule",
                               parsedTuple("(uint32 " + std::to_string(duration) + ", @a{sv} {})"), 30000);
        });
    };
    // The durations 60 and 61 tell the two calls apart in the log. The comma after the number is
    // part of the text, so that 60 does not also match 600.
    const auto taken = [&lumend](unsigned duration) {
        return lumend.logged(7, "Queued for the call worker: " + std::string(LumendProcess::management) +
                                    ".GetCompositeSchedule (" + board(1) + "): parameters: (uint32 " +
                                    std::to_string(duration) + ",");
    };
    first = schedule(60);
    ASSERT_TRUE(taken(60)) << lumend.output();
    // Started only after the first call is logged as queued, so both are known to be taken, in
    // this order, when the signal goes out.
    second = schedule(61);
    ASSERT_TRUE(taken(61)) << lumend.output();

    lumend.process().signal(SIGTERM);
    ASSERT_TRUE(lumend.logged(6, "Charging Daemon exiting ...", 5s)) << lumend.output();

    // The answers are collected only after lumend has logged that it is exiting. Both must still
    // be good ones, not the error a client gets when its peer leaves the bus.
    for (auto* call : {&first, &second}) {
        const auto answer = call->get();
        ASSERT_TRUE(answer.ok) << answer.errorMessage << "\n" << lumend.output();
        EXPECT_EQ(scheduleMaximum(answer.reply), 16000) << "read from tessard before it stood still\n"
                                                         << lumend.output();
    }
    EXPECT_EQ(lumend.process().waitFor(10s), 0) << lumend.output();
}

TEST(LumendDaemon, OwnsItsNameOnlyOnceItsStoredProfilesAreLoaded)
{
    Station station(1);
    station.lumend.start();
    ASSERT_TRUE(station.add(container, profileElement(3, 1, StationMax, Current_mA, 20000)).ok);
    EXPECT_EQ(station.lumend.stop(), 0);
    const std::string stored = station.state.read("profiles.json");
    // Makes the later check for an empty list of calls speak of the restarted process only.
    station.tessard.clearCalls();

    // The restart waits in its read of profiles.json.
    testtools::HeldFile held(station.state.path() + "/profiles.json");
    // Started with `false`, as in the other tests where lumend is not expected to get its name:
    // the test has to go on while lumend is still loading.
    station.lumend.start({}, false);
    // Shows that lumend has come as far as reading the file. Otherwise the missing name and the
    // missing calls below could simply mean that it had not got going yet.
    ASSERT_TRUE(held.opened()) << station.lumend.output();
    EXPECT_FALSE(station.bus.nameOwner(LumendProcess::busName).has_value()) << "no name before the profiles";
    EXPECT_TRUE(station.tessard.limitationCalls().empty()) << "nothing sent before the profiles";

    // A call the moment the name is there: it adds to the stored profiles.
    held.release(stored);
    // Polls with a pause of 0ms to place the call as close as possible to the moment the name
    // appears, when an incomplete start would show.
    ASSERT_TRUE(testtools::eventually([&] { return station.bus.nameOwner(LumendProcess::busName).has_value(); },
                                      10s, 0ms))
        << station.lumend.output();
    const auto added = station.add(board(1), profileElement(7, 1, TxDefault, Current_mA, 10000));
    ASSERT_TRUE(added.ok) << added.errorMessage;
    // An add taken before the stored profiles were loaded would leave a file without the station's
    // profile 3.
    EXPECT_EQ(station.storedIds(), (Ids{{"3"}, {"7"}}));
    EXPECT_TRUE(station.limited(1, 10000)) << station.lumend.output();
    EXPECT_EQ(station.lumend.stop(), 0);
}

TEST(LumendDaemon, ASecondInstanceLeavesFilesAndBoardsAlone)
{
    Station station(1);
    station.lumend.start();
    ASSERT_TRUE(station.add(board(1), profileElement(7, 1, TxDefault, Current_mA, 10000)).ok);
    ASSERT_TRUE(station.limited(1, 10000));
    const std::string file = station.state.read("profiles.json");
    const auto first = station.bus.nameOwner(LumendProcess::busName);

    // Shares the bus and the state directory with the first, so it could disturb both the file and
    // the boards.
    LumendProcess second(station.bus, station.state);
    // Counted after limited() has seen the 10000 mA and before the second starts. No profile
    // changes from here on, so the number is expected to stay the same.
    const auto callsBefore = station.tessard.limitationCalls().size();
    second.start({}, false);
    // Finding the name taken is not a failure: the second ends with 0, unlike a start-up error,
    // which ends with 1.
    EXPECT_EQ(second.process().waitFor(10s), 0) << second.output();
    EXPECT_NE(second.output().find("<4>Another process owns com.kovanta.lumend: exiting"), std::string::npos)
        << second.output();
    // The text has to match lumend's log letter for letter, including its spelling. Its absence
    // shows that the second gave up before it set up the profiles.
    EXPECT_EQ(second.output().find("initalizing charging profile manager"), std::string::npos) << second.output();
    EXPECT_EQ(station.state.read("profiles.json"), file) << "not rewritten by the second";
    EXPECT_EQ(station.tessard.limitationCalls().size(), callsBefore) << "no limitation of the second";

    EXPECT_EQ(station.bus.nameOwner(LumendProcess::busName), first) << "the first serves on";
    EXPECT_TRUE(station.lumend
                    .call(LumendProcess::root, LumendProcess::config1, "GetConfiguration", parsedTuple("(@as [],)"))
                    .ok);
    EXPECT_EQ(station.lumend.stop(), 0);
}

TEST(LumendDaemon, AnInstanceThatLosesTheNameWhileItLoadsSendsNothingToTheBoards)
{
    Station station(1);
    // A valid file with two empty slots, for the station and for board 1. The same text is handed
    // over at the release, so loading itself gives lumend no reason to fail.
    station.state.write("profiles.json", "[\n\t[\n\t],\n\t[\n\t]\n]\n");
    testtools::HeldFile held(station.state.path() + "/profiles.json");
    station.lumend.start({}, false);
    // lumend is now inside its read and past its start, so the name is taken from it in the middle
    // of loading and not before it looked.
    ASSERT_TRUE(held.opened()) << station.lumend.output();
    // Another process takes the name while this one loads.
    testtools::FakeService other(station.bus.address(), LumendProcess::busName);
    other.ownName();
    held.release("[\n\t[\n\t],\n\t[\n\t]\n]\n");
    EXPECT_EQ(station.lumend.process().waitFor(10s), 0) << station.lumend.output();
    EXPECT_TRUE(station.lumend.logged(7, "Busname lost with name com.kovanta.lumend ...", 0s))
        << station.lumend.output();
    // The loading was allowed to finish, so this shows that the boards are left alone because the
    // name is lost, not because there was nothing loaded.
    EXPECT_TRUE(station.tessard.limitationCalls().empty()) << station.lumend.output();
}

TEST(LumendDaemon, LogsAStartUpFailureAsCriticalAndExitsWith1)
{
    Station station(1);
    // This is well-formed JSON, so it gets past the parser; it is the content that lumend cannot
    // use.
    const std::string broken = station.state.write("broken.json", "[{}]");
    station.lumend.start({{"LUMEND_ENTRY_DEFINITION_FILE", broken}}, false);
    EXPECT_EQ(station.lumend.process().waitFor(10s), 1) << station.lumend.output();
    // "<2>" is the prefix of the critical priority, one step above the errors marked "<3>".
    EXPECT_NE(station.lumend.output().find("<2>"), std::string::npos) << station.lumend.output();
    // A lumend that fails to start must not be left as the owner of the name.
    EXPECT_FALSE(station.bus.nameOwner(LumendProcess::busName).has_value());
}

}  // namespace
}  // namespace lumend::test
