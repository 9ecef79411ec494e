#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace PowerBoardManager {

// Where a PowerBoard keeps and finds its files, and the seams that start-up
// fills. The defaults are the daemon's; tests point the directories into a
// temporary directory and make the periods short.
struct PowerBoardOptions {
    // "tessard.conf" and "availabilityState". Empty: $STATE_DIRECTORY; the
    // PowerBoard cannot be created without one (std::logic_error).
    std::string stateDirectory;
    // "vehicleSession.json", the record of this boot's charge. Empty:
    // $RUNTIME_DIRECTORY, else the state directory.
    std::string runtimeDirectory;
    // Default files of the configuration ("<dir>/tessard.conf").
    std::string defaultsDirectory = "/etc/default/";
    // Directory of the warning-code list "listOfWarnings.conf".
    std::string warningsDirectory = "/usr/share/tessard/";
    // This boot's id (start-up passes framework::currentBootId()); empty:
    // not known, then no charge at the connector counts as this boot's, and
    // a random nonce of the start stands for it in the vehicle's identity.
    std::string bootId;

    // Pause between failed runs of the board set-up.
    std::chrono::milliseconds setupRetryDelay{5000};
    // Delay from a configuration change left to the writer (an entry added
    // while loading, a failed write) to its write; setConfiguration writes
    // at once.
    std::chrono::milliseconds configurationStoreInterval{30000};
    // Reboot kind 3 looks at the charger state after every reported change
    // and at least this often.
    std::chrono::milliseconds sessionEndRecheck{1000};
    // A board that starts anew in service keeps the identity of the vehicle
    // at its connector when the readings show the vehicle right before and
    // after the reset, never farther apart than this.
    std::chrono::milliseconds resetBridge{8000};
    // The board's own silence between two such readings (from its last
    // answer to its first answer after it: a board deaf as it starts anew)
    // is left out of their gap up to this long, which is what the attempts of
    // one exchange span at the link's defaults (a board silent up to 4.5 s);
    // a longer silence is not left out at all.
    std::chrono::milliseconds resetSilenceBound{6000};
    // The board's own step after an "enable": a status reading within this
    // time of the acknowledgement that shows the charger idle under a
    // vehicle tells nothing; a later one means that the board no longer has
    // the "enable" (it started anew unseen).
    std::chrono::milliseconds enableSettle{1500};
    // A board idle under the vehicle again after its lost "enable" went
    // again has started anew again, or does not switch its charger on: the
    // second such loss is taken as a reset at once, the third after this
    // wait, every later one after the next (EnableWatch::Pace).
    std::chrono::milliseconds lostEnableThird{10000};
    std::chrono::milliseconds lostEnableLater{60000};
    // A vehicle follows a lower limit within this time of the board taking
    // it (IEC 61851-1 gives 5 s after the duty cycle changes); a status
    // reading after it that shows a phase drawing more than the margin above
    // the limit wanted has the board's limit read at once.
    std::chrono::milliseconds drawFollowTime{5000};
    std::int32_t drawMargin_mA = 1000;
    // A board that keeps another limit than it acknowledged (its charger off
    // for it) has its limit read at every status poll, and sent again at
    // most this often when the readings show the same limit kept.
    std::chrono::milliseconds limitResendPace{10000};
    // The communication time-out the set-up gives the board (300 s): a
    // silence toward the board at least this long lets it fall back to its
    // lost-link settings, and tessard sets its limit and its charger again.
    // Tests shorten it with a board that counts as quickly.
    std::chrono::milliseconds boardCommunicationTimeout{300000};
};

}  // namespace PowerBoardManager
