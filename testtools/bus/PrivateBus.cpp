#include "PrivateBus.hpp"

#include "DBusCall.hpp"
#include "Deadline.hpp"
#include "MainLoopPump.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gio/gio.h>
#include <giomm/dbuserror.h>
#include <giomm/init.h>
#include <glibmm/variant.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#ifndef TESTTOOLS_BUS_CONFIG_TEMPLATE
#error "TESTTOOLS_BUS_CONFIG_TEMPLATE must name bus.conf.in"
#endif

namespace testtools {

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* addressVariable = "DBUS_SYSTEM_BUS_ADDRESS";
// How often a wait for a name asks the bus: as often as testtools::eventually
// looks, so that the waiting leaves the CPU to the daemons it waits for.
constexpr auto lookInterval = std::chrono::milliseconds(20);

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("PrivateBus: cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void replaceAll(std::string& text, const std::string& placeholder, const std::string& value)
{
    for (auto pos = text.find(placeholder); pos != std::string::npos;
         pos = text.find(placeholder, pos + value.size()))
        text.replace(pos, placeholder.size(), value);
}

std::string userName()
{
    if (const passwd* pw = ::getpwuid(::geteuid()))
        return pw->pw_name;
    return std::to_string(::geteuid());
}

std::string makeDirectory()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/private-bus.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    // Daemons under test may run as another user (setpriv); they must reach
    // the socket, and the policy decides what they may do.
    ::chmod(pattern.c_str(), 0755);
    return pattern;
}

// Reads the first line that dbus-daemon prints on the pipe.
std::string readAddress(int fd, Clock::time_point deadline, ChildProcess& daemon)
{
    std::string text;
    char buffer[256];
    while (text.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            throw std::runtime_error("PrivateBus: dbus-daemon printed no address in time: " +
                                     daemon.output());
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            throw std::runtime_error("PrivateBus: dbus-daemon ended: " + daemon.output());
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
    }
    return text.substr(0, text.find('\n'));
}

}  // namespace

PrivateBus::PrivateBus(PrivateBusOptions options)
{
    Gio::init();
    if (const char* old = std::getenv(addressVariable))
        previousAddress_ = old;
    directory_ = makeDirectory();
    try {
        if (options.socketPath.empty())
            options.socketPath = directory_ + "/system_bus_socket";
        socketPath_ = options.socketPath;
        startTimeout_ = options.startTimeout;
        options_ = options;
        writeConfig(options);
        start(options.startTimeout);
        ::setenv(addressVariable, address_.c_str(), 1);
    } catch (...) {
        daemon_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
        throw;
    }
}

PrivateBus::~PrivateBus()
{
    if (control_) {
        try {
            control_->close_sync();
        } catch (const Glib::Error&) {
        }
    }
    control_.reset();
    closeSystemConnection();
    if (daemon_)
        daemon_->stop(std::chrono::seconds(2));
    if (previousAddress_)
        ::setenv(addressVariable, previousAddress_->c_str(), 1);
    else
        ::unsetenv(addressVariable);
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

void PrivateBus::restart(const std::function<void()>& whileDown)
{
    if (control_) {
        try {
            control_->close_sync();
        } catch (const Glib::Error&) {
        }
        control_.reset();
    }
    closeSystemConnection();
    if (daemon_)
        daemon_->stop(std::chrono::seconds(2));
    daemon_.reset();
    // A bus that had to be killed leaves its socket behind.
    ::unlink(socketPath_.c_str());
    if (whileDown)
        whileDown();
    start(startTimeout_);
    ::setenv(addressVariable, address_.c_str(), 1);
}

void PrivateBus::reconfigure(const std::string& extraConfig)
{
    options_.extraConfig = extraConfig;
    writeConfig(options_);
    if (!control_)
        control_ = connect();
    control_->call_sync("/org/freedesktop/DBus", "org.freedesktop.DBus", "ReloadConfig", Glib::VariantContainerBase(),
                        "org.freedesktop.DBus", scaledCallTimeout(5000));
}

void PrivateBus::closeSystemConnection()
{
    // Closed by us while the bus still runs, the process's shared connection
    // cannot end the process (exit-on-close reacts to a vanished bus only),
    // and its users (framework::dbus) drop a closed connection, so a later bus in the
    // same process gets a fresh one. A connection that is already closed (or
    // none at all, made here) changes nothing.
    try {
        auto system = Gio::DBus::Connection::get_sync(Gio::DBus::BUS_TYPE_SYSTEM);
        system->set_exit_on_close(false);
        system->close_sync();
    } catch (const Glib::Error&) {
    }
    // GDBus announces the close from an idle callback on the default main
    // context, which holds the connection until it has run.
    pumpPending();
}

void PrivateBus::writeConfig(const PrivateBusOptions& options) const
{
    std::string config = readFile(TESTTOOLS_BUS_CONFIG_TEMPLATE);
    std::string includes;
    for (const auto& file : options.policyFiles)
        includes += "  <include>" + file + "</include>\n";
    std::string grant;
    if (options.testGrant) {
        grant = "  <policy user=\"" + userName() +
                "\">\n"
                "    <allow own=\"*\"/>\n"
                "    <allow send_type=\"method_call\"/>\n"
                "  </policy>\n";
    }
    replaceAll(config, "@LISTEN@", "unix:path=" + options.socketPath);
    replaceAll(config, "@INCLUDES@", includes);
    replaceAll(config, "@GRANT@", grant);
    replaceAll(config, "@EXTRA@", options.extraConfig);
    std::ofstream out(configPath(), std::ios::binary | std::ios::trunc);
    out << config;
    if (!out.flush())
        throw std::runtime_error("PrivateBus: cannot write " + configPath());
}

void PrivateBus::start(std::chrono::milliseconds timeout)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    struct Pipe {
        int read, write;
        ~Pipe()
        {
            ::close(read);
            if (write >= 0)
                ::close(write);
        }
    } pipe{fds[0], fds[1]};

    ChildOptions child;
    child.passFd = pipe.write;
    child.outputPath = directory_ + "/dbus-daemon.log";
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + configPath(), "--print-address=3",
                                 "--nofork", "--nopidfile", "--nosyslog"},
        child);
    ::close(pipe.write);
    pipe.write = -1;
    address_ = readAddress(pipe.read, Clock::now() + scaled(timeout), *daemon_);
}

Glib::RefPtr<Gio::DBus::Connection> PrivateBus::connect() const
{
    return Gio::DBus::Connection::create_for_address_sync(
        address_, Gio::DBus::CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                      Gio::DBus::CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
}

std::optional<std::string> PrivateBus::nameOwner(const std::string& name) const
{
    if (!control_)
        control_ = connect();
    // Through GIO's C call: "no owner" is the usual answer while a test waits
    // for a daemon's name, and giomm would throw and catch it at every look.
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        control_->gobj(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, scaledCallTimeout(5000),
        nullptr, &error);
    if (reply == nullptr) {
        if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
            g_error_free(error);
            return std::nullopt;
        }
        Glib::Error::throw_exception(error);
    }
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    std::string result(owner);
    g_variant_unref(reply);
    return result;
}

bool PrivateBus::waitForOwner(const std::string& name, std::chrono::milliseconds timeout,
                              const std::string& notOwner) const
{
    auto deadline = Clock::now() + scaled(timeout);
    for (;;) {
        auto owner = nameOwner(name);
        if (owner && *owner != notOwner)
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(lookInterval);
    }
}

bool PrivateBus::waitForNoOwner(const std::string& name, std::chrono::milliseconds timeout) const
{
    auto deadline = Clock::now() + scaled(timeout);
    for (;;) {
        if (!nameOwner(name))
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(lookInterval);
    }
}

CommandResult PrivateBus::busctl(const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeout) const
{
    std::vector<std::string> argv{"busctl", "--address=" + address_, "--no-pager"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv, timeout);
}

CommandResult PrivateBus::gdbus(const std::vector<std::string>& args,
                                std::chrono::milliseconds timeout) const
{
    if (args.empty())
        throw std::invalid_argument("PrivateBus::gdbus: no command");
    std::vector<std::string> argv{"gdbus", args.front(), "--address", address_};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    return runCommand(argv, timeout);
}

std::unique_ptr<ChildProcess> PrivateBus::startDaemon(std::vector<std::string> argv,
                                                      std::map<std::string, std::string> environment) const
{
    if (argv.empty())
        throw std::invalid_argument("PrivateBus::startDaemon: no program");
    ChildOptions options;
    options.environment = std::move(environment);
    options.environment.emplace(addressVariable, address_);
    // Tests follow the daemons by their debug records; a test of the
    // threshold itself sets the variable (an empty value means the default).
    options.environment.emplace("WALLBOX_LOG_LEVEL", "debug");
    options.outputPath = directory_ + "/" + std::filesystem::path(argv.front()).filename().string() +
                         "-" + std::to_string(++daemonCount_) + ".log";
    return std::make_unique<ChildProcess>(std::move(argv), std::move(options));
}

}  // namespace testtools
