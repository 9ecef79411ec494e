#pragma once

#include <string>

#include "gatewarden/src/Options.hpp"

namespace gatewarden {

// The state directory: STATE_DIRECTORY (read anew each time, used as it
// stands whenever it is set, also when empty), else "/var/lib/evse/gatewarden".
std::string getStateDirectory();
// <state directory>/gatewarden.conf, the legacy INI configuration.
std::string getLegacyConfigPath();
// <state directory>/gatewarden_config.json.
std::string getConfigPath();
// <state directory>/gatewarden_local_auth_list.json.
std::string getLocalAuthListPath();
// <state directory>/gatewarden_remote_auth_cache.json.
std::string getRemoteAuthCachePath();
// <state directory>/gatewarden_authorization.json, the running
// authorisations.
std::string getAuthorizationPath();

// Imports a legacy gatewarden.conf once: it is first moved to
// gatewarden.conf.bk and imported from there into gatewarden_config.json
// (defaults plus the imported values, written at once). When the move
// fails the file is left alone and not imported, so it can never overwrite
// newer settings at a later start. Returns whether an import was made.
bool importLegacyConfiguration();

// How long after the bus name -x stops the daemon: 10 s, or
// GATEWARDEN_AUTO_STOP_DELAY_MS (milliseconds) when that is set to a
// number (for tests).
unsigned autoStopDelayMs();

// The daemon from the parsed options to the end: imports the legacy file,
// reads the topology, loads the configuration, list, cache and the running
// authorisations, runs
// gatewarden until SIGINT, SIGTERM or the automatic stop, and saves what is
// pending. Returns the exit status (0). Throws what a start-up step throws.
int runGatewarden(const Options& options);

}  // namespace gatewarden
