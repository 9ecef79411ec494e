// tessard: the power-board manager daemon.
//
//   tessard [--uart PATH] [-b MS] [-t MS] [-d MS] [-r N] [-e MS]
//           [--charge_interval MS] [--config_interval MS]
//           [--systime_interval MS] [-B BOOL] [-h]
//
// Drives the power board on the serial device PATH and serves it as
// "com.kovanta.tessard" on the system bus; STATE_DIRECTORY holds its files.
// --help prints the options and exits with 1; a refused command line exits
// with 2; a start-up failure is logged at priority 2 and exits with 1;
// SIGINT and SIGTERM stop it with 0.
#include "framework/Logger.hpp"
#include "tessard/src/app/App.hpp"
#include "tessard/src/app/CommandLine.hpp"
#include "tessard/src/app/Environment.hpp"

#include <giomm/init.h>
#include <glibmm/init.h>

#include <iostream>

int main(int argc, char* argv[])
{
    tessard::startLogging();
    const tessard::CommandLine commandLine = tessard::parseCommandLine(argc, argv);
    switch (commandLine.action) {
    case tessard::CommandLine::Action::Help:
        std::cout << commandLine.text << std::flush;
        return 1;
    case tessard::CommandLine::Action::Refuse:
        std::cerr << "tessard: " << commandLine.text << " (--help lists the options)" << std::endl;
        WALLBOX_LOG(LOG_CRIT, "Command line refused: %s", commandLine.text.c_str());
        return 2;
    case tessard::CommandLine::Action::Run:
        break;
    }
    tessard::logSettings(commandLine.settings);
    Glib::init();
    Gio::init();
    tessard::App app(commandLine.settings, tessard::timeScaleFromEnvironment(),
                     tessard::boardTimeScaleFromEnvironment());
    return app.run();
}
