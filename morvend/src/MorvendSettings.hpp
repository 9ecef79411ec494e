#pragma once

#include <chrono>
#include <string>

namespace morvend {

// What the daemon takes from its surroundings besides its command line.
struct MorvendSettings {
    // The read-only issue catalogue.
    std::string issueCatalogPath = "/etc/morvend/Error_Mapping.json";
    // How many times faster than real time the timer thread counts (1 to
    // 1000): every timer delay of the daemon (status publication, Preparing
    // time-out, configuration and counter saves) and the retry period below
    // are divided by it. 1 on the device; tests speed the daemon up.
    unsigned int timeScale = 1;
    // How often systemd is asked again for watched units that it has not
    // given an object path yet (before the time scale).
    std::chrono::milliseconds unitRetryPeriod{5000};
    // The waits before a peer whose connector inputs were not all read (a
    // read that failed, an answer that lacked one), or an issue publisher
    // whose objects or listings were not all read, is asked again while its
    // owner stays: the first, doubled after each such read up to the
    // longest (before the time scale). A new owner is read at once.
    std::chrono::milliseconds peerReadRetryFirst{1000};
    std::chrono::milliseconds peerReadRetryLongest{60000};
    // How long one read of a peer (one call of the issue discovery, of the
    // unit watch) waits for its answer before it counts as failed (not
    // scaled); the call stays in flight until the peer answers, and nothing
    // is asked beside it.
    std::chrono::milliseconds peerReadTimeout{5000};
    // How long the start waits for the peers' first answers (the topology,
    // the connectors' inputs) before morvend owns its bus name (not scaled).
    // A peer that has not answered by then is read when it answers; the
    // topology of a tessard that did not answer is one board with one
    // connector.
    std::chrono::milliseconds startReadBound{2000};
    // How long a session stored at the last run waits for gatewarden's
    // authorisation before it is decided on tessard's values alone (the
    // timer thread counts it, so the time scale applies).
    std::chrono::milliseconds storedSessionWait{10000};
    // How often sessions.json is written again, with the time, while a
    // transaction runs: one that a power cut ends stops at most this long
    // before the power went (the timer thread counts it, so the time scale
    // applies).
    std::chrono::milliseconds stillRunningPeriod{5 * 60 * 1000};

    // The defaults, with MORVEND_ISSUE_CATALOG (a path) from the
    // environment when set, and in a build with tests (WALLBOX_TEST_BUILD)
    // MORVEND_TIME_SCALE (an integer); a scale that is no number from 1 to
    // 1000 is logged at priority 3 and ignored. The shipped build runs in
    // real time whatever the environment says.
    static MorvendSettings fromEnvironment();

    // A period divided by the time scale (at least 1 ms).
    std::chrono::milliseconds scaled(std::chrono::milliseconds period) const;
};

}  // namespace morvend
