#pragma once

// The one way the daemons read a peer's values: what a peer did not answer
// is unknown, never a default, and it is asked again until it answers.
//
// A reader follows one well-known name (NameOwnerFollower). For each owner
// it reads a declared set of values, each source with one asynchronous call
// addressed to that owner's unique name (a GetAll of an interface, a
// GetConfiguration of com.kovanta.Config1, or a method without arguments
// whose reply holds the values): no proxy is made, nothing waits on a main
// loop, and an answer always belongs to the owner it was asked of. A value
// that the answer lacks, or gives with another D-Bus type than declared, is
// not read. When the owner leaves the bus, every value is unknown; a new
// owner is read afresh.
//
// A read stays in flight until the owner answers: one that has no answer
// within Settings::timeout is reported Failed (the daemons' rules for a
// peer not read apply from then on) and goes on waiting, without a time-out
// of its own, until the owner answers or the name changes hands. So an owner
// that hangs (a stopped process, a busy main loop) has a read waiting in its
// queue at every moment, and the first thing it sends when it goes on is the
// answer: it is read the moment it answers, whatever the back-off has grown
// to. And it costs one call per source, however long it hangs: the bus keeps
// a slot of the caller's connection for every call until the callee answers
// or leaves (128 per connection on the system bus, shared by every call of
// the daemon), so a read sent again while the one before still waits would
// take one more slot each time, until no call of the daemon goes out at all.
// A source whose read failed with an error or lacked a value is asked again
// after the back-off (1 s doubling up to 1 min by default), reset when every
// source has been read completely and at a new owner: the back-off spaces
// the questions that an answering owner refuses, not the moment an answer is
// taken.
//
// A source may be asked again while it is known: every refreshEvery (for
// values the peer announces nowhere), and after each refreshOn signal of the
// present owner (for values that a signal of its own tells changed without
// carrying them). Meanwhile its values stay those read.
//
// Signals: the reader follows the peer's change signals itself
// (Settings::followChanges): it subscribes to the PropertiesChanged of each
// properties source and the ConfigurationChanged of each configuration
// source before it follows the name, and takes what the present owner
// signals. Or the daemon hands it what it received, to take(). An answer
// arrives after every signal that its owner sent before it, but it may
// carry what the owner read before a change that it signalled ahead of the
// answer (one that signals from another thread than the one that answers):
// a value signalled while the source's read was in flight stands over that
// read's answer.
//
// Threads: every handler runs on the thread-default main context of the
// thread that constructs the reader (the daemon's main loop); construct,
// use and destroy the reader on that thread. An exception of the handler is
// logged and goes no further. No handler runs once the destructor has begun.

#include "framework/Backoff.hpp"

#include <giomm/dbusconnection.h>
#include <glibmm/variant.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace framework::dbus {

class NameOwnerFollower;

// One object of a peer and the values read of it.
struct PeerSource {
    // Each value's name and D-Bus type ("u", "i", "b", "s", "(sua{sv})", ...).
    using Items = std::vector<std::pair<std::string, std::string>>;
    // A signal: interface and member.
    using SignalName = std::pair<std::string, std::string>;

    // The properties `items` of `interfaceName` on `objectPath`, read with
    // one org.freedesktop.DBus.Properties.GetAll of the interface.
    static PeerSource properties(std::string objectPath, std::string interfaceName, Items items);
    // The options `items` of com.kovanta.Config1 on `objectPath`, read with
    // one GetConfiguration of their keys.
    static PeerSource configuration(std::string objectPath, Items items);
    // The reply of `method` of `interfaceName` on `objectPath`, called
    // without arguments: its values are `results` in order (a reply of
    // another signature is not read).
    static PeerSource call(std::string objectPath, std::string interfaceName, std::string method, Items results);

    std::string objectPath;
    std::string interfaceName;
    Items items;
    bool isConfiguration = false;
    // Tells whether a value of the declared type is a reading; one that is
    // not (the peer's own "not known yet", as tessard's PilotState below 0)
    // is not read, as a value of another type, and the source is asked
    // again; signalled, it makes the value unknown. Empty: every value is.
    std::function<bool(const std::string& item, const Glib::VariantBase& value)> isReading;
    // The method of a call() source; empty for the others.
    std::string method;
    // Asks the source again this long after each answer or failure, also
    // when it is known: for values the peer changes without a signal. 0:
    // only until it is read.
    std::chrono::milliseconds refreshEvery{0};
    // Signals of the present owner (on any of its objects) after which the
    // source is asked again at once (once more after a read in flight).
    std::vector<SignalName> refreshOn;
};

struct PeerReaderSettings {
    // How long a read waits for the owner's answer before it is reported
    // Failed.
    std::chrono::milliseconds timeout{5000};
    // The waits before a source answered with an error or incompletely is
    // asked again (a read without an answer stays in flight instead, until
    // the owner answers or changes).
    Backoff::Settings retry{std::chrono::seconds(1), std::chrono::minutes(1)};
    // The connection to read on; default: the process's shared system-bus
    // connection.
    Glib::RefPtr<Gio::DBus::Connection> connection;
    // The peer's name in log lines; default: the bus name.
    std::string peer;
    // Whether the reader takes what the present owner signals in the
    // PropertiesChanged of each properties source and the
    // ConfigurationChanged (com.kovanta.Config1, a{sv}) of each
    // configuration source, as take() does, and reports it (Read,
    // `signalled`); false: the daemon hands the signals it wants followed to
    // take().
    bool followChanges = false;
};

// `defaults` with the timings that WALLBOX_PEER_READS gives, in a build with
// tests: "timeout=<ms>,first=<ms>,longest=<ms>", any of them in any order
// (first and longest: the back-off). The shipped build, an empty or unset
// variable, and a text of another shape (logged at warning) give
// `defaults`.
PeerReaderSettings peerReadsFromEnvironment(PeerReaderSettings defaults = {});

class PeerReader {
public:
    using Settings = PeerReaderSettings;
    using Values = std::map<std::string, Glib::VariantBase>;
    static constexpr std::size_t noSource = static_cast<std::size_t>(-1);

    enum class Change {
        // The name has a new owner (also the one found at the start): every
        // value is unknown until its reads answer, which go out after this
        // report.
        NewOwner,
        // The name has no owner: at the start (`initial`) or the owner left.
        // Every value is unknown.
        NoOwner,
        // `source` was answered: its values are those read (a value the
        // answer lacked is unknown, and the source is asked again). Or,
        // with `signalled`, the present owner signalled a declared value of
        // it (Settings::followChanges), which replaced the one read.
        Read,
        // `source`'s read failed (an error, no answer within the time-out):
        // its values are as before (unknown when never read of this owner),
        // and it is asked again; a read without an answer stays in flight
        // and reports Read the moment the owner answers it. One report per
        // read.
        Failed,
    };
    struct Report {
        Change change;
        std::size_t source = noSource;  // Read, Failed
        bool initial = false;           // NewOwner, NoOwner: the first report of the name
        bool signalled = false;         // Read: taken from a change signal, not from an answer
        // Read with `signalled`: the declared items the signal carried with
        // their declared type (taken, or unknown when no reading).
        std::vector<std::string> items{};
    };
    using Handler = std::function<void(const Report&)>;

    // Follows `name` and reads `sources` of each of its owners; `handler`
    // hears every change of what is known (see Change), on the constructing
    // thread's main context, starting with the first report of the name.
    // Throws Glib::Error when the bus cannot be reached.
    PeerReader(std::string name, std::vector<PeerSource> sources, Handler handler, Settings settings = {});
    // Stops following; reads in flight are cancelled and their answers dropped.
    ~PeerReader();
    PeerReader(const PeerReader&) = delete;
    PeerReader& operator=(const PeerReader&) = delete;

    const std::string& name() const;
    // The unique name of the owner whose values are read; empty while the
    // name has no owner or before the first report.
    const std::string& owner() const;
    std::vector<PeerSource> sources() const;

    // Whether every value of every source (of `source`) has been read of the
    // present owner.
    bool complete() const;
    bool complete(std::size_t source) const;

    // The value `item` of `source` as read of the present owner (or taken
    // from its signals); none while it is unknown.
    std::optional<Glib::VariantBase> variant(std::size_t source, const std::string& item) const;
    template <class T>
    std::optional<T> value(std::size_t source, const std::string& item) const
    {
        return cast<T>(variant(source, item));
    }

    // The last value `item` of `source` that was read of any owner, also one
    // that has left since: for a rule that must act on what a peer that has
    // gone said last. None when it was never read.
    std::optional<Glib::VariantBase> lastKnownVariant(std::size_t source, const std::string& item) const;
    template <class T>
    std::optional<T> lastKnown(std::size_t source, const std::string& item) const
    {
        return cast<T>(lastKnownVariant(source, item));
    }

    // Takes the values that `sender` signalled for `source` (the changed
    // properties of a PropertiesChanged, the changed options of a
    // ConfigurationChanged): a value of a declared item and type from the
    // present owner replaces the one read; anything else is ignored (a
    // declared value of another type with a warning, "Ignoring <item> of
    // type <type> from <peer>: expected <declared>"). Whether `sender` is the
    // present owner. Reports nothing.
    bool take(std::size_t source, const std::string& sender, const Values& changed);

    // Counts of what happened, for tests and logs.
    struct Counts {
        unsigned reads = 0;     // calls made
        unsigned answers = 0;   // Read reports
        unsigned failures = 0;  // Failed reports
        unsigned late = 0;      // Read reports of reads that had been reported Failed
    };
    Counts counts() const;

private:
    template <class T>
    static std::optional<T> cast(const std::optional<Glib::VariantBase>& value)
    {
        if (!value || !value->is_of_type(Glib::Variant<T>::variant_type()))
            return std::nullopt;
        return Glib::VariantBase::cast_dynamic<Glib::Variant<T>>(*value).get();
    }

    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<NameOwnerFollower> follower_;
};

// The interface and the changed values of the parameters of a
// PropertiesChanged signal (s interface, a{sv} changed, as invalidated), as
// the daemon hands them to PeerReader::take(); none for parameters of
// another type. The invalidated names are left out.
std::optional<std::pair<std::string, PeerReader::Values>> changedProperties(
    const Glib::VariantContainerBase& parameters);

}  // namespace framework::dbus
