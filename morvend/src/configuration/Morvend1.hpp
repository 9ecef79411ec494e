#pragma once

#include "framework/configuration/Configuration.hpp"

#include <string>
#include <vector>

namespace morvend::configuration {

// morvend's configuration section "Morvend1", kept in morvend.conf and
// served over com.kovanta.Config1:
//
// | key                   | D-Bus | default | range     | meaning                                   |
// | MinimumStatusDuration | u     | 2       | 1 to 3600 | seconds a new connector state must hold   |
// |                       |       |         |           | before it is published as Status          |
// | TxStartPoint          | au    | [5]     | any       | condition codes that start a transaction  |
// | TxStopPoint           | au    | [1, 2]  | any       | condition codes that stop a transaction   |
//
// Thread-safe like its base: the getters take the configuration lock and are
// called by the state machines from the main loop and the timer thread.
class Morvend1 : public framework::configuration::Configuration {
public:
    static constexpr const char* minimumStatusDurationKey = "MinimumStatusDuration";
    static constexpr const char* txStartPointKey = "TxStartPoint";
    static constexpr const char* txStopPointKey = "TxStopPoint";

    // Registers the three items with their defaults; reads nothing (load()
    // does).
    explicit Morvend1(Glib::ustring filePath);

    // Seconds.
    unsigned int getMinimumStatusDuration() const;
    std::vector<unsigned int> getTxStartPoint() const;
    std::vector<unsigned int> getTxStopPoint() const;
};

// The file of the section: $STATE_DIRECTORY, or /var/lib/evse/morvend when it
// is not set, followed by "/morvend.conf".
std::string morvend1FilePath();

}  // namespace morvend::configuration
