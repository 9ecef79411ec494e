#pragma once

#include "DaemonProcess.hpp"
#include "PrivateBus.hpp"
#include "TempDirectory.hpp"

#include <chrono>
#include <functional>
#include <giomm/dbusconnection.h>
#include <map>
#include <string>
#include <vector>

// The morvend binary on a private bus: `morvend -p` with STATE_DIRECTORY in a
// temporary directory, the test catalogue and its timers 100 times faster
// (2 s of MinimumStatusDuration take 20 ms, the 30 s counter save 0.3 s, the
// 5 s unit retry 50 ms). Its state (morvend.conf, sessions.json, the counter)
// stays in `state` across end() and start().
class MorvendProcess : public testtools::DaemonProcess {
public:
    static constexpr const char* busName = "com.kovanta.morvend";
    static constexpr const char* root = "/com/kovanta/Morvend1";
    static std::string connectorPath(std::uint32_t board, std::uint32_t connector);

    explicit MorvendProcess(const testtools::PrivateBus& bus);
    ~MorvendProcess() { kill(); }

    // Starts it and waits until it owns its name and has run the steps that
    // follow (its subscriptions to its peers, made before, are in effect at
    // the bus).
    // Variables in `environment` are added or replace the defaults.
    void start(const std::map<std::string, std::string>& environment = {});

    // A u property (0 when the read fails, which the test sees as a failure
    // of its expectation).
    std::uint32_t getU(const std::string& path, const std::string& interface, const std::string& property);
    bool systemReady();
    std::uint32_t status(std::uint32_t board, std::uint32_t connector);
    // GetSimplifiedListing of an object.
    std::vector<std::string> issueIds(const std::string& path);
    // Polls `condition` every 10 ms until it holds; false after `timeout`.
    bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(5));

    testtools::TempDirectory state;
};

// Records the signals that reach a client connection of the test, matched by
// interface and member (any sender and path). The callbacks come through the
// test thread's default main context: wait with waitFor, which pumps it.
class SignalRecorder {
public:
    struct Received {
        std::string path;
        Glib::VariantContainerBase parameters;
        std::string sender;  // the unique name of the connection that sent it
    };

    SignalRecorder(const Glib::RefPtr<Gio::DBus::Connection>& connection, const std::string& interface,
                   const std::string& member);
    ~SignalRecorder();

    // Waits until at least `count` signals have come; false after `timeout`.
    bool waitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Waits until `condition` holds for the signals come so far; false after
    // `timeout`.
    bool waitUntil(const std::function<bool(const std::vector<Received>&)>& condition,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // What has come so far (after dispatching what is ready).
    std::vector<Received> received();

private:
    Glib::RefPtr<Gio::DBus::Connection> connection_;
    guint id_ = 0;
    std::vector<Received> received_;  // test thread only
};

// The values of `property` (of type T, as guint32 or bool) that the
// PropertiesChanged signals among `signals` sent for the object `path`, in
// order; the signals of other objects do not count.
template <class T>
std::vector<T> changedValues(const std::vector<SignalRecorder::Received>& signals, const std::string& path,
                             const std::string& property)
{
    std::vector<T> values;
    for (const auto& signal : signals) {
        if (signal.path != path)
            continue;
        Glib::Variant<std::map<Glib::ustring, Glib::VariantBase>> changed;
        signal.parameters.get_child(changed, 1);
        const auto all = changed.get();
        if (const auto value = all.find(property); value != all.end())
            values.push_back(Glib::VariantBase::cast_dynamic<Glib::Variant<T>>(value->second).get());
    }
    return values;
}
