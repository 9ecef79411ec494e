#pragma once

// Every daemon as the tests of testtools see it: its name, its interface
// description, the members that anybody may call and those that only root
// and the daemon group may call, and how it runs on a private bus (as root,
// also under the shipped policy alone) with what it needs around it.

#include <DaemonProcess.hpp>
#include <PrivateBus.hpp>
#include <TempDirectory.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace policytest {

// One method call as a client makes it with gdbus.
struct Call {
    std::string path;
    std::string method;             // interface.member
    std::vector<std::string> args;  // GVariant text
    // The error a client that may call it gets from the daemon; "": success.
    std::string answer;
};

// A daemon started for one case: its program, with a directory of its own
// (its STATE_DIRECTORY, and room for the files it reads), and what it needs
// around it in a derived class, which also checks what calls change.
class Started {
public:
    // The program is not started yet: a derived class adds to the options
    // and starts it.
    Started(const testtools::PrivateBus& bus, const std::string& busName, std::vector<std::string> argv,
            std::map<std::string, std::string> environment);
    virtual ~Started() = default;
    // After a client whose calls the bus refused: none had an effect.
    virtual void expectUnchanged() {}
    // After a client that may change the state: its calls took effect.
    virtual void expectChanged() {}
    // After the daemon's end: what it must keep is stored.
    virtual void expectStored() {}

    testtools::TempDirectory dir{"shipped-daemon"};
    testtools::DaemonProcess process;
};

struct ShippedDaemon {
    std::string name;  // names the test case
    std::string busName;
    // The description of its interfaces it ships in data/ ("": none).
    std::string interfaceFile;
    std::vector<Call> everybody;     // anybody may call these
    std::vector<Call> rootAndGroup;  // only root and the daemon group
    testtools::ExitStatus stopped = 0;  // the status SIGTERM ends it with
    // The status it ends with when the bus goes away under it; none: it runs
    // on (and finds the bus again).
    std::optional<testtools::ExitStatus> busGone;
    // The names of the stand-in peers it runs beside (their shipped policies
    // let root own them and call them).
    std::vector<std::string> peers;
    // Starts it on `bus` and waits until it serves.
    std::function<std::unique_ptr<Started>(const testtools::PrivateBus& bus)> start;
};

// Every daemon with a bus policy.
const std::vector<ShippedDaemon>& shippedDaemons();
// The one of them named `busName` (std::out_of_range for none).
const ShippedDaemon& shippedDaemon(const std::string& busName);

}  // namespace policytest
