#pragma once

// gatewarden's logging: it writes through the daemons' logger
// (framework/Logger.hpp, WALLBOX_LOG) with its own journal fields and
// console form.
//
// Journal records name gatewarden's logger, whoever calls: "CODE_FILE=" +
// this source's path, "CODE_LINE=73", "gatewardenLogger". With the option
// letter p each record is one time-stamped line on standard output instead.
// The threshold comes from WALLBOX_LOG_LEVEL (info when unset); one of the
// option letters d, i, w, e (7, 6, 4, 3) overrides it for the run.

#include "framework/Logger.hpp"
#include "gatewarden/src/Options.hpp"

namespace gatewarden {

// gatewarden's journal fields.
framework::JournalFields logFields();

// Starts the logging with the options of the command line; call once in
// main, before other threads exist.
void startLogging(const Options& options);

}  // namespace gatewarden
