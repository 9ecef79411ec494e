#pragma once

// The cases of tessard_stack_benchmark, by family and the file each is in;
// the header of StackFigures.cpp says what each prints, and its
// runCases() runs them, each on the stack it needs.

#include <vector>

namespace tessardbench::stackbench {

class Stack;

// StackLimitChanges.cpp: the station's maximum changed under tessard
// answering, a reset in the gap before a grant's "enable", and tessard
// hung while the maximum changes.
void changes(Stack& stack, int runs);
void gap(Stack& stack, int runs, const char* board);
void hangs(Stack& stack, int runs, const std::vector<int>& hangs_s);

// StackPauses.cpp: a pause at 0 A under the charging car and its end, by a
// higher limit or by the station's maximum removed, and on a board that
// shows its charger idle until the car draws again.
void raisesAfterPause(Stack& stack, int runs);
void pauseEnds(Stack& stack, int runs);

// StackDraws.cpp: a car that reports more current than the limit the board
// holds, for a minute and while tessard hangs.
void drawOnce(Stack& stack, int runs);
void hangDraw(Stack& stack, int runs);

// StackLimitsNotHeld.cpp: a board that does not hold the limit it
// acknowledged (it keeps a higher one, raises it on its own, takes it
// late or starts anew while it keeps one).
void aboveLimit(Stack& stack, int runs);
void rises(Stack& stack, int runs);
void late(Stack& stack, int runs);
void resetInEpisode(Stack& stack, int runs);
void notTakenAroundEnable(Stack& stack, int runs);
void notTakenTwoLimits(Stack& stack, int runs);
void notTakenAfterFallback(Stack& stack, int runs);

// StackResets.cpp: a board without a clock that starts anew unseen, loses
// its "enable", has another car plugged in meanwhile, never reports its
// charger on (also deaf after each "enable") or is deaf for a while, and a
// board with a clock deaf for a while as it starts anew.

// When a board without a clock starts anew unseen under a car it charges.
enum class Unseen {
    AfterTheEnable,   // right after it answered a grant's "enable" (boot time 0)
    DuringTheCharge,  // between two exchanges, right after it answered a status poll (boot time 0.3 s)
};

void lostEnables(Stack& stack, int runs, Unseen when);
void swaps(Stack& stack, int runs);
void resetsInARow(Stack& stack, int runs, int resets);
void deafBoard(Stack& stack, int runs);
void silentSwaps(Stack& stack, int runs);
// Once each, five minutes.
void idleBoard(Stack& stack);
void idleDeafBoard(Stack& stack);

// StackUpdateSide.cpp: the update side's DisableCharger, while a limit is
// at the board, before a TriggerPowerBoardReset, and while the set-up that
// the lost-enable watch decided runs.
void updateSideSwitchOffs(Stack& stack, int runs);
void switchOffThenReset(Stack& stack, int runs);
void switchOffsInWatch(Stack& stack, int runs);

// StackStop.cpp: tessard stopped right after the board counted another car.
// It restarts tessard: the last case on its stack.
void stopSwaps(Stack& stack, int runs);

}  // namespace tessardbench::stackbench
