#pragma once

// Tables of board commands sent over D-Bus: the call, the answer, and what
// the core is asked to do, in the fake board's words (FakePowerBoard::
// commands()). The tests of the interface classes run them against the fake
// core; a test of the whole daemon runs the same rows against the board
// simulator, mapping each core request to the frame it expects in the
// simulator's log ("setCurrentLimit 16000 mA" -> "curr_lim", "reboot 1" ->
// "varm_boot", ...).

#include "TessardBusNames.hpp"
#include "Requests.hpp"

#include <string>
#include <vector>

namespace tessardtest {

inline const std::string boardInterface2 = "com.kovanta.PowerBoardManager2.PowerBoard";
inline const std::string managerInterface2 = "com.kovanta.PowerBoardManager2";
inline const std::string controlInterface1 = "com.kovanta.PowerBoardManager1.Control";

struct CommandCase {
    std::string what;
    std::string path;
    std::string interface;
    std::string method;
    Glib::VariantContainerBase parameters;
    // Empty: the call succeeds with `reply` (GVariant text with types).
    std::string errorName;
    std::string errorText;
    std::string reply;
    std::vector<std::string> coreRequests;  // in order; none for a refused call
};

inline const std::string failed = "org.freedesktop.DBus.Error.Failed";

// UpdateChargingLimitations and RemoveChargingLimitations on manager 2's
// board and container objects (both act on the first board).
inline std::vector<CommandCase> chargingLimitationCases()
{
    const std::string board = "/com/kovanta/PowerBoardManager2/PowerBoards/1";
    const std::string container = "/com/kovanta/PowerBoardManager2/PowerBoards";
    const std::string update = "UpdateChargingLimitations";
    const auto limits = [&](std::string what, std::string path, const Dictionary& infos, std::string error,
                            std::vector<std::string> requests) {
        return CommandCase{std::move(what), std::move(path), boardInterface2, update, withDictionary(infos),
                           error.empty() ? "" : failed, std::move(error), "()", std::move(requests)};
    };
    return {
        limits("a current limit", board, {{"currentLimit", i32(16000)}}, "", {"setCurrentLimit 16000 mA"}),
        limits("a power limit on three phases", board, {{"powerLimit", i32(11000000)}, {"numberPhases", u32(3)}}, "",
               {"setPowerLimit 11000000 mW"}),
        limits("the container acts on the first board", container, {{"currentLimit", i32(10000)}}, "",
               {"setCurrentLimit 10000 mA"}),
        limits("a limit of 0 pauses charging", board, {{"currentLimit", i32(0)}}, "", {"setCurrentLimit 0 mA"}),
        limits("other keys are ignored", board, {{"currentLimit", i32(8000)}, {"note", text("x")}}, "",
               {"setCurrentLimit 8000 mA"}),
        limits("both limits", board, {{"currentLimit", i32(16000)}, {"powerLimit", i32(11000000)}},
               "Found both, power and current limit! Only one allowed at a time.", {}),
        limits("no limit", board, {}, "No limit given. Neither power nor current. Exactly one is needed.", {}),
        limits("phases only", board, {{"numberPhases", u32(3)}},
               "No limit given. Neither power nor current. Exactly one is needed.", {}),
        limits("one phase", board, {{"currentLimit", i32(6000)}, {"numberPhases", u32(1)}},
               "Number of used phases must be 3.", {}),
        limits("phases of the wrong type", board, {{"currentLimit", i32(6000)}, {"numberPhases", i32(3)}},
               "std::bad_cast", {}),
        limits("a current limit of the wrong type", board, {{"currentLimit", u32(6000)}}, "std::bad_cast", {}),
        limits("a power limit of the wrong type", board, {{"powerLimit", Glib::Variant<gint64>::create(11000000)}},
               "std::bad_cast", {}),
        limits("a negative current limit", board, {{"currentLimit", i32(-1)}}, "A limit must not be negative.", {}),
        limits("a negative power limit", board, {{"powerLimit", i32(-11000000)}, {"numberPhases", u32(3)}},
               "A limit must not be negative.", {}),
        {"back to the maximum", board, boardInterface2, "RemoveChargingLimitations", {}, "", "", "()",
         {"resetCurrentLimit"}},
    };
}

// Reboot of both generations: every kind reaches the first board (or the
// board of the path) unchanged; the core decides what a kind does.
inline std::vector<CommandCase> rebootCases()
{
    const std::string boards1 = "/com/kovanta/PowerBoardManager1/PowerBoards";
    std::vector<CommandCase> cases;
    for (std::uint32_t kind : {0u, 1u, 2u, 3u, 7u}) {
        const std::string request = "reboot " + std::to_string(kind);
        cases.push_back({"kind " + std::to_string(kind), manager2, managerInterface2, "Reboot", withUnsigned(kind), "",
                         "", "()", {request}});
        cases.push_back({"first generation, kind " + std::to_string(kind), boards1 + "/1", controlInterface1, "Reboot",
                         withUnsigned(kind), "", "", "()", {request}});
    }
    cases.push_back({"first generation on the container", boards1, controlInterface1, "Reboot", withUnsigned(1), "",
                     "", "()", {"reboot 1"}});
    return cases;
}

}  // namespace tessardtest
