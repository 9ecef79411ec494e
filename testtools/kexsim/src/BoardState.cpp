/*
 * Ranks revision names and applies the two events that reset parts of the board, a boot and a lost
 * link. Both take the current limit from the active default, which only the boot renews.
 */
#include <kexsim/BoardState.hpp>

#include <array>

namespace kexsim {

int revisionRank(const std::string& revision)
{
    // The order is the rank: "0AD" at index 7 gives 8, which must equal revision0AD.
    static const std::array<const char*, 9> names{"02E", "02D", "02G", "02H", "0AA",
                                                  "0AB", "0AC", "0AD", "0AE"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (revision == names[i])
            return static_cast<int>(i) + 1;
    }
    return 0;
}

void applyBoot(BoardState& state)
{
    state.crcActive = state.crcSet;
    state.ackActive = state.ackSet;
    state.statusInterval_s = 0;
    state.comBoardStatus = 0;
    state.systemTime_s = 0;
    // Must precede the next line: a set default of 16 A gives a limit of 160 at this boot.
    state.activeDefaultCurrentLimit_A = state.defaultCurrentLimit_A;
    state.currentLimit_dA = state.activeDefaultCurrentLimit_A * 10;
    state.chargerEnabled = false;
    state.chargerState = 0;
    state.pushButtons = 0;
    state.skipRandomisedDelay = 0;
    state.current_dA = {0, 0, 0};
    state.phasePower_mW = {0, 0, 0};
    state.power_W = 0;
    state.sessionEnergy_Ws = 0;
    state.sessionTime_s = 0;
    ++state.boots;
}

void applyLostLink(BoardState& state)
{
    state.chargerEnabled = !state.disabledAfterLostCom;
    state.currentLimit_dA = state.activeDefaultCurrentLimit_A * 10;
    ++state.lostLinks;
}

}  // namespace kexsim
