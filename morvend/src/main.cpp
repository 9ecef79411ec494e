// morvend: the wallbox state daemon.
//
//   morvend [-p] [-c <argument>]
//
// -p logs to standard output and error instead of the journal; -c takes an
// argument that is not used; other options and arguments are ignored.
// WALLBOX_LOG_LEVEL sets the log threshold (info by default).
// SIGINT and SIGTERM stop the daemon, which then saves its configuration and
// exits with status 0. A start-up failure is logged at priority 2 and exits
// with status 1.
#include "Morvend.hpp"
#include "framework/ExceptionText.hpp"
#include "framework/Logger.hpp"
#include "framework/UnixSignals.hpp"

#include <giomm/init.h>
#include <glibmm/init.h>
#include <memory>
#include <unistd.h>

namespace {

std::unique_ptr<morvend::Morvend> g_morvend;

// Called on the main loop by the framework's UnixSignals, not in signal
// context.
void onSignal(int signalNumber)
{
    WALLBOX_LOG(6, "Received OS signal #: %d", signalNumber);
    if (g_morvend)
        g_morvend->stop();
}

// Reads the options and starts the logging: morvend's records name the
// logger itself (its source, CODE_LINE=51, "morvendLogger").
void startWithOptions(int argc, char* argv[])
{
    opterr = 0;
    bool console = false;
    int missingArgument = 0;
    for (int option; (option = ::getopt(argc, argv, ":pc:")) != -1;) {
        if (option == 'p')
            console = true;
        else if (option == ':')
            missingArgument = optopt;
    }
    framework::startLogging(
        framework::JournalFields::fixed(framework::loggerFileField(), "CODE_LINE=51", "morvendLogger"), nullptr,
        console ? framework::Console::Plain : framework::Console::Off);
    if (missingArgument)
        WALLBOX_LOG(3, "Option -%c requires an argument.\n", missingArgument);
}

}  // namespace

int main(int argc, char* argv[])
{
    startWithOptions(argc, argv);
    Gio::init();
    Glib::init();
    // Installed before anything else: a signal during the start-up stops the
    // daemon as soon as its main loop runs. The sources stay for the whole
    // process, so a second signal while the configuration is saved is
    // caught rather than ending the process midway.
    const framework::UnixSignals signals(onSignal);
    try {
        g_morvend = std::make_unique<morvend::Morvend>(morvend::MorvendSettings::fromEnvironment());
        g_morvend->run();
        g_morvend.reset();
    } catch (...) {
        WALLBOX_LOG(2, "morvend failed: %s", framework::currentExceptionText().c_str());
        g_morvend.reset();
        return 1;
    }
    return 0;
}
