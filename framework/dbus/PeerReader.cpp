#include "framework/dbus/PeerReader.hpp"

#include "framework/ExceptionText.hpp"
#include "framework/Logger.hpp"
#include "framework/dbus/NameOwnerFollower.hpp"
#include "framework/dbus/SystemBus.hpp"

#include <giomm/cancellable.h>
#include <giomm/init.h>
#include <glibmm/main.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <utility>

namespace framework::dbus {

namespace {

constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* config1Interface = "com.kovanta.Config1";

// Whether `value` of `item` is a reading of `source` (PeerSource::isReading).
bool isReading(const PeerSource& source, const std::string& item, const Glib::VariantBase& value)
{
    return !source.isReading || source.isReading(item, value);
}

// `item` of `values`; none when it is not there.
std::optional<Glib::VariantBase> valueIn(const PeerReader::Values& values, const std::string& item)
{
    const auto it = values.find(item);
    return it == values.end() ? std::nullopt : std::optional<Glib::VariantBase>(it->second);
}

std::string describe(const PeerSource& source)
{
    return "OBJ: " + source.objectPath + " IF: " + source.interfaceName;
}

// The call that reads `source`: its interface, method and parameters.
struct ReadCall {
    std::string interfaceName;
    std::string method;
    Glib::VariantContainerBase parameters;
};

ReadCall readCallOf(const PeerSource& source)
{
    if (!source.method.empty())
        return {source.interfaceName, source.method,
                Glib::VariantContainerBase::create_tuple(std::vector<Glib::VariantBase>())};
    if (!source.isConfiguration)
        return {propertiesInterface, "GetAll",
                Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(source.interfaceName))};
    std::vector<Glib::ustring> keys;
    for (const auto& [name, type] : source.items)
        keys.emplace_back(name);
    return {config1Interface, "GetConfiguration",
            Glib::VariantContainerBase::create_tuple(Glib::Variant<std::vector<Glib::ustring>>::create(keys))};
}

// The values that `reply` answers for `source`, by name, as the peer gave
// them (unchecked); none when the reply is of another shape, with `why`.
std::optional<PeerReader::Values> answeredValues(const PeerSource& source, const Glib::VariantContainerBase& reply,
                                                 std::string& why)
{
    PeerReader::Values values;
    if (!source.method.empty()) {
        std::string signature = "(";
        for (const auto& [name, type] : source.items)
            signature += type;
        signature += ")";
        if (reply.get_type_string() != signature) {
            why = "the answer is of type " + reply.get_type_string() + ", not " + signature;
            return std::nullopt;
        }
        for (std::size_t index = 0; index < source.items.size(); ++index) {
            Glib::VariantBase child;
            reply.get_child(child, static_cast<gsize>(index));
            values.emplace(source.items[index].first, child);
        }
        return values;
    }
    if (reply.get_type_string() != "(a{sv})") {
        why = "the answer is of type " + reply.get_type_string() + ", not (a{sv})";
        return std::nullopt;
    }
    Glib::Variant<std::map<Glib::ustring, Glib::VariantBase>> dictionary;
    reply.get_child(dictionary, 0);
    for (const auto& [name, value] : dictionary.get())
        values.emplace(name.raw(), value);
    return values;
}

long long millisecondsSince(std::chrono::steady_clock::time_point since)
{
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

}  // namespace

PeerSource PeerSource::properties(std::string objectPath, std::string interfaceName, Items items)
{
    PeerSource source;
    source.objectPath = std::move(objectPath);
    source.interfaceName = std::move(interfaceName);
    source.items = std::move(items);
    return source;
}

PeerSource PeerSource::configuration(std::string objectPath, Items items)
{
    PeerSource source = properties(std::move(objectPath), config1Interface, std::move(items));
    source.isConfiguration = true;
    return source;
}

PeerSource PeerSource::call(std::string objectPath, std::string interfaceName, std::string method, Items results)
{
    PeerSource source = properties(std::move(objectPath), std::move(interfaceName), std::move(results));
    source.method = std::move(method);
    return source;
}

// Shared with the slots of the reads, timers and signals, which may outlive
// the reader a little (GIO completes a cancelled call later).
struct PeerReader::State {
    struct Source {
        PeerSource declared;
        Values values;            // of the present owner
        bool complete = false;    // every declared item read of the present owner
        bool inFlight = false;    // a read waits for its answer
        bool overdue = false;     // ... past the time-out: reported Failed, still waiting
        bool askAgain = false;    // a refreshOn signal came during the read in flight
        // What the owner signalled of the source while the read was in
        // flight (none: a value that is no reading): the answer may have
        // been taken before the change that the signal carried.
        std::map<std::string, std::optional<Glib::VariantBase>> signalledInFlight;
        unsigned readNumber = 0;  // counts the reads: a timer of an earlier one does nothing
        std::chrono::steady_clock::time_point sent;  // of the read in flight
        sigc::connection overdueTimer;
        sigc::connection refreshTimer;

        void stopTimers()
        {
            overdueTimer.disconnect();
            refreshTimer.disconnect();
        }
    };

    std::string busName;
    std::string peer;  // for the log
    std::vector<Source> sources;
    std::vector<Values> lastKnown;  // of any owner, per source
    Handler handler;
    Settings settings;
    Glib::RefPtr<Gio::DBus::Connection> connection;
    Glib::RefPtr<Glib::MainContext> context;

    bool open = true;  // false once the reader is gone
    std::string owner;
    unsigned generation = 0;  // counts the owners: an answer for an earlier one is dropped
    Glib::RefPtr<Gio::Cancellable> cancellable;  // of the present owner's reads
    Backoff backoff;
    sigc::connection retry;
    bool failureLogged = false;  // of the present owner: later failures go to debug
    Counts counts;
    std::vector<guint> subscriptions;  // PropertiesChanged followed, refreshOn signals

    void notify(const Report& report)
    {
        if (!open)
            return;
        try {
            handler(report);
        } catch (...) {
            WALLBOX_LOG(LOG_ERR, "Handling what was read of %s failed: %s", peer.c_str(),
                        currentExceptionText().c_str());
        }
    }

    // Whether a handler may go on with what `asked` (a generation) began.
    bool stillFor(unsigned asked) const { return open && generation == asked; }

    void onOwner(const NameOwner& report, const std::shared_ptr<State>& self)
    {
        ++generation;
        if (cancellable)
            cancellable->cancel();
        cancellable = Gio::Cancellable::create();
        retry.disconnect();
        backoff.reset();
        failureLogged = false;
        for (Source& source : sources) {
            source.stopTimers();
            source.values.clear();
            source.complete = false;
            source.inFlight = false;
            source.overdue = false;
            source.askAgain = false;
            source.signalledInFlight.clear();
        }
        owner = report.owner;
        if (owner.empty()) {
            notify({Change::NoOwner, noSource, report.initial});
            return;
        }
        const unsigned asked = generation;
        notify({Change::NewOwner, noSource, report.initial});
        if (!stillFor(asked))
            return;  // the handler ended the reader
        for (std::size_t index = 0; index < sources.size(); ++index)
            read(index, self);
    }

    // Sends the read of `index` to the present owner. It has no time-out of
    // its own (G_MAXINT): the bus keeps a slot of the caller's connection
    // for every call until the callee answers or leaves (128 on the system
    // bus), so a read sent again after a time-out would cost one more slot
    // each time while the owner hangs. The reader's own timer reports it
    // overdue; the read stays in flight until the owner answers or the
    // owner changes (its cancellable then drops it here; the bus frees the
    // slot when that owner answers or closes its connection).
    void read(std::size_t index, const std::shared_ptr<State>& self)
    {
        Source& source = sources[index];
        source.refreshTimer.disconnect();
        source.inFlight = true;
        source.overdue = false;
        source.askAgain = false;
        source.signalledInFlight.clear();
        source.sent = std::chrono::steady_clock::now();
        const unsigned number = ++source.readNumber;
        ++counts.reads;
        const ReadCall call = readCallOf(source.declared);
        const std::weak_ptr<State> weak = self;
        const unsigned asked = generation;
        const auto connectionOfCall = connection;
        connection->call(
            source.declared.objectPath, call.interfaceName, call.method, call.parameters,
            [weak, asked, index, connectionOfCall](const Glib::RefPtr<Gio::AsyncResult>& result) {
                Glib::VariantContainerBase reply;
                std::string failure;
                try {
                    reply = connectionOfCall->call_finish(result);
                } catch (const Glib::Error& error) {
                    failure = error.what();
                }
                const std::shared_ptr<State> state = weak.lock();
                if (!state || !state->stillFor(asked))
                    return;  // the reader or the owner it asked has gone
                // A GLib callback: nothing may leave it.
                try {
                    if (failure.empty())
                        state->onAnswer(index, reply, state);
                    else
                        state->onFailure(index, failure, state);
                } catch (...) {
                    WALLBOX_LOG(LOG_ERR, "Taking what was read of %s failed: %s", state->peer.c_str(),
                                currentExceptionText().c_str());
                }
            },
            cancellable, owner, G_MAXINT);
        source.overdueTimer = context->signal_timeout().connect(
            [weak, asked, index, number] {
                const std::shared_ptr<State> state = weak.lock();
                if (state && state->stillFor(asked) && state->sources[index].readNumber == number)
                    state->onOverdue(index, state);
                return false;
            },
            static_cast<unsigned>(std::clamp<long long>(settings.timeout.count(), 1, G_MAXUINT)));
    }

    // No answer within the time-out: reported Failed; the read goes on
    // waiting for the answer, without end while the owner keeps the name.
    void onOverdue(std::size_t index, const std::shared_ptr<State>& self)
    {
        Source& source = sources[index];
        source.overdueTimer = sigc::connection();
        if (!source.inFlight || source.overdue)
            return;
        source.overdue = true;
        reportFailure(index, "no answer within " + std::to_string(settings.timeout.count()) +
                                 " ms (the read waits for it)");
        afterAnswer(self);
    }

    void onAnswer(std::size_t index, const Glib::VariantContainerBase& reply, const std::shared_ptr<State>& self)
    {
        Source& source = sources[index];
        source.overdueTimer.disconnect();
        source.inFlight = false;
        std::string why;
        const auto answered = answeredValues(source.declared, reply, why);
        if (!answered) {
            onFailure(index, why, self);
            return;
        }
        if (source.overdue) {
            ++counts.late;
            WALLBOX_LOG(LOG_INFO, "%s (%s) answered the read of %s after %lld ms", peer.c_str(), owner.c_str(),
                        describe(source.declared).c_str(), millisecondsSince(source.sent));
        }
        source.overdue = false;
        source.values.clear();
        // A peer may answer with what it read before a change whose signal
        // it sent ahead of the answer (a server that signals from another
        // thread than the one that answers): what was signalled during the
        // read stands.
        const auto signalled = std::exchange(source.signalledInFlight, {});
        std::string missing;
        for (const auto& [name, type] : source.declared.items) {
            if (const auto it = signalled.find(name); it != signalled.end()) {
                if (it->second)
                    source.values[name] = *it->second;
                else
                    missing += (missing.empty() ? "" : ", ") + name + " (signalled: no reading)";
                continue;
            }
            const auto it = answered->find(name);
            if (it == answered->end() || it->second.get_type_string() != type) {
                missing += (missing.empty() ? "" : ", ") + name +
                           (it == answered->end() ? " (not given)" : " (of type " + it->second.get_type_string() + ")");
                continue;
            }
            if (!isReading(source.declared, name, it->second)) {
                missing += (missing.empty() ? "" : ", ") + name + " (" + it->second.print() + ": no reading)";
                continue;
            }
            source.values[name] = it->second;
            lastKnown[index][name] = it->second;
        }
        source.complete = missing.empty();
        ++counts.answers;
        if (!source.complete)
            logFailure(index, "not read: " + missing);
        const unsigned asked = generation;
        notify({Change::Read, index, false});
        if (stillFor(asked))
            afterRead(index, self);
    }

    void onFailure(std::size_t index, const std::string& why, const std::shared_ptr<State>& self)
    {
        Source& source = sources[index];
        source.overdueTimer.disconnect();
        source.inFlight = false;
        const unsigned asked = generation;
        if (source.overdue)
            WALLBOX_LOG(LOG_DEBUG, "Reading %s (%s) of %s failed: %s", peer.c_str(), owner.c_str(),
                        describe(source.declared).c_str(), why.c_str());
        else
            reportFailure(index, why);
        source.overdue = false;
        source.askAgain = false;  // the back-off asks again
        if (stillFor(asked))
            afterRead(index, self);
    }

    void reportFailure(std::size_t index, const std::string& why)
    {
        ++counts.failures;
        logFailure(index, why);
        notify({Change::Failed, index, false});
    }

    // After a read of `index` ended (answered or failed): once more when a
    // refreshOn signal came meanwhile, the refresh armed, and the round's
    // retry.
    void afterRead(std::size_t index, const std::shared_ptr<State>& self)
    {
        Source& source = sources[index];
        if (source.askAgain) {
            read(index, self);
            return;
        }
        if (source.declared.refreshEvery.count() > 0) {
            const std::weak_ptr<State> weak = self;
            const unsigned asked = generation;
            source.refreshTimer = context->signal_timeout().connect(
                [weak, asked, index] {
                    const std::shared_ptr<State> state = weak.lock();
                    if (state && state->stillFor(asked)) {
                        state->sources[index].refreshTimer = sigc::connection();
                        if (!state->sources[index].inFlight)
                            state->read(index, state);
                    }
                    return false;
                },
                static_cast<unsigned>(source.declared.refreshEvery.count()));
        }
        afterAnswer(self);
    }

    // Takes the declared values of `changed` into `index` when `sender` is
    // the present owner; the items taken (or made unknown), or none when
    // it is not.
    std::optional<std::vector<std::string>> take(std::size_t index, const std::string& sender, const Values& changed)
    {
        if (owner.empty() || sender != owner || index >= sources.size())
            return std::nullopt;
        Source& taken = sources[index];
        std::vector<std::string> items;
        for (const auto& [name, type] : taken.declared.items) {
            const auto it = changed.find(name);
            if (it == changed.end())
                continue;
            if (it->second.get_type_string() != type) {
                WALLBOX_LOG(LOG_WARNING, "Ignoring %s of type %s from %s: expected %s", name.c_str(),
                            it->second.get_type_string().c_str(), peer.c_str(), type.c_str());
                continue;
            }
            items.push_back(name);
            const bool reading = isReading(taken.declared, name, it->second);
            if (taken.inFlight)
                taken.signalledInFlight[name] = reading ? std::optional<Glib::VariantBase>(it->second) : std::nullopt;
            if (!reading) {
                taken.values.erase(name);
                continue;
            }
            taken.values[name] = it->second;
            lastKnown[index][name] = it->second;
        }
        taken.complete = std::all_of(taken.declared.items.begin(), taken.declared.items.end(),
                                     [&taken](const auto& item) { return taken.values.count(item.first) != 0; });
        return items;
    }

    // Settings::followChanges: the PropertiesChanged of every properties
    // source; and every source's refreshOn signals. From the name's owner,
    // subscribed before the name is followed.
    void subscribe(const std::shared_ptr<State>& self)
    {
        for (std::size_t index = 0; index < sources.size(); ++index) {
            const PeerSource& source = sources[index].declared;
            const std::weak_ptr<State> weak = self;
            if (settings.followChanges && !source.isConfiguration && source.method.empty())
                subscriptions.push_back(connection->signal_subscribe(
                    [weak, index](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring& sender,
                                  const Glib::ustring&, const Glib::ustring&, const Glib::ustring&,
                                  const Glib::VariantContainerBase& parameters) {
                        if (const std::shared_ptr<State> state = weak.lock(); state && state->open)
                            state->onPropertiesChanged(index, sender.raw(), parameters);
                    },
                    busName, propertiesInterface, "PropertiesChanged", source.objectPath, source.interfaceName));
            if (settings.followChanges && source.isConfiguration)
                subscriptions.push_back(connection->signal_subscribe(
                    [weak, index](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring& sender,
                                  const Glib::ustring&, const Glib::ustring&, const Glib::ustring&,
                                  const Glib::VariantContainerBase& parameters) {
                        if (const std::shared_ptr<State> state = weak.lock(); state && state->open)
                            state->onConfigurationChanged(index, sender.raw(), parameters);
                    },
                    busName, config1Interface, "ConfigurationChanged", source.objectPath));
            for (const auto& [interfaceName, member] : source.refreshOn)
                subscriptions.push_back(connection->signal_subscribe(
                    [weak, index](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring& sender,
                                  const Glib::ustring&, const Glib::ustring&, const Glib::ustring&,
                                  const Glib::VariantContainerBase&) {
                        if (const std::shared_ptr<State> state = weak.lock(); state && state->open)
                            state->onRefreshSignal(index, sender.raw(), state);
                    },
                    busName, interfaceName, member, {}));
        }
    }

    void onPropertiesChanged(std::size_t index, const std::string& sender,
                             const Glib::VariantContainerBase& parameters)
    {
        // A GLib callback: nothing may leave it.
        try {
            if (const auto changed = changedProperties(parameters))
                takeSignalled(index, sender, changed->second);
        } catch (...) {
            WALLBOX_LOG(LOG_ERR, "Taking what %s signalled failed: %s", peer.c_str(), currentExceptionText().c_str());
        }
    }

    // ConfigurationChanged (a{sv}): the changed options of a configuration
    // source.
    void onConfigurationChanged(std::size_t index, const std::string& sender,
                                const Glib::VariantContainerBase& parameters)
    {
        try {
            using Changed = Glib::Variant<std::map<Glib::ustring, Glib::VariantBase>>;
            if (!parameters.is_of_type(Glib::VariantType("(a{sv})")))
                return;
            Changed changed;
            parameters.get_child(changed, 0);
            Values values;
            for (const auto& [name, value] : changed.get())
                values.emplace(name.raw(), value);
            takeSignalled(index, sender, values);
        } catch (...) {
            WALLBOX_LOG(LOG_ERR, "Taking what %s signalled failed: %s", peer.c_str(), currentExceptionText().c_str());
        }
    }

    // Takes what `sender` signalled of the source and reports the declared
    // values it carried.
    void takeSignalled(std::size_t index, const std::string& sender, const Values& changed)
    {
        auto items = take(index, sender, changed);
        if (items && !items->empty()) {
            Report report{Change::Read, index, false, true};
            report.items = std::move(*items);
            notify(report);
        }
    }

    void onRefreshSignal(std::size_t index, const std::string& sender, const std::shared_ptr<State>& self)
    {
        if (owner.empty() || sender != owner)
            return;
        Source& source = sources[index];
        if (source.inFlight) {
            source.askAgain = true;
            return;
        }
        try {
            read(index, self);
        } catch (...) {
            WALLBOX_LOG(LOG_ERR, "Asking %s again failed: %s", peer.c_str(), currentExceptionText().c_str());
        }
    }

    // The first failure of an owner at warning, the rest at debug: a peer
    // that hangs for minutes would fill the journal.
    void logFailure(std::size_t index, const std::string& why)
    {
        WALLBOX_LOG(failureLogged ? LOG_DEBUG : LOG_WARNING, "Reading %s (%s) of %s failed: %s", peer.c_str(),
                    owner.c_str(), describe(sources[index].declared).c_str(), why.c_str());
        failureLogged = true;
    }

    // Once every read of the round has answered, failed or passed its
    // time-out: done when all is read; otherwise the sources not read
    // completely, and without a read in flight, are asked again after the
    // back-off (those with a read in flight wait for its answer).
    void afterAnswer(const std::shared_ptr<State>& self)
    {
        if (!open || std::any_of(sources.begin(), sources.end(),
                                 [](const Source& s) { return s.inFlight && !s.overdue; }))
            return;
        if (std::all_of(sources.begin(), sources.end(), [](const Source& s) { return s.complete; })) {
            if (backoff.failures() > 0)
                WALLBOX_LOG(LOG_INFO, "Read %s (%s) completely after %u rounds that were not", peer.c_str(),
                            owner.c_str(), backoff.failures());
            backoff.reset();
            failureLogged = false;
            return;
        }
        if (retry.connected() ||
            std::none_of(sources.begin(), sources.end(), [](const Source& s) { return !s.complete && !s.inFlight; }))
            return;
        const std::chrono::milliseconds wait = backoff.next();
        WALLBOX_LOG(backoff.failures() == 1 ? LOG_INFO : LOG_DEBUG,
                    "Not everything of %s (%s) was read: asking again in %lld ms", peer.c_str(), owner.c_str(),
                    static_cast<long long>(wait.count()));
        const std::weak_ptr<State> weak = self;
        const unsigned asked = generation;
        retry = context->signal_timeout().connect(
            [weak, asked] {
                const std::shared_ptr<State> state = weak.lock();
                if (!state || !state->stillFor(asked))
                    return false;
                state->retry = sigc::connection();
                for (std::size_t index = 0; index < state->sources.size(); ++index) {
                    if (!state->sources[index].complete && !state->sources[index].inFlight)
                        state->read(index, state);
                }
                return false;
            },
            static_cast<unsigned>(wait.count()));
    }
};

PeerReader::PeerReader(std::string name, std::vector<PeerSource> sources, Handler handler, Settings settings)
    : state_(std::make_shared<State>())
{
    Gio::init();
    state_->busName = std::move(name);
    state_->peer = settings.peer.empty() ? state_->busName : settings.peer;
    for (PeerSource& source : sources) {
        state_->sources.emplace_back();
        state_->sources.back().declared = std::move(source);
    }
    state_->lastKnown.resize(state_->sources.size());
    state_->handler = std::move(handler);
    state_->connection = settings.connection ? settings.connection : getSystemBusConnection();
    state_->backoff = Backoff(settings.retry);
    state_->settings = std::move(settings);
    state_->context = Glib::MainContext::get_thread_default();
    if (!state_->context)
        state_->context = Glib::MainContext::get_default();
    // Subscribed before the owner is asked: nothing it signals after it is
    // read is missed.
    state_->subscribe(state_);
    const std::weak_ptr<State> weak = state_;
    follower_ = std::make_unique<NameOwnerFollower>(
        state_->busName,
        [weak](const NameOwner& report) {
            if (const std::shared_ptr<State> state = weak.lock(); state && state->open)
                state->onOwner(report, state);
        },
        state_->connection);
}

PeerReader::~PeerReader()
{
    follower_.reset();
    state_->open = false;
    for (const guint subscription : state_->subscriptions)
        state_->connection->signal_unsubscribe(subscription);
    state_->retry.disconnect();
    for (State::Source& source : state_->sources)
        source.stopTimers();
    if (state_->cancellable)
        state_->cancellable->cancel();
}

const std::string& PeerReader::name() const
{
    return state_->busName;
}

const std::string& PeerReader::owner() const
{
    return state_->owner;
}

std::vector<PeerSource> PeerReader::sources() const
{
    std::vector<PeerSource> declared;
    for (const State::Source& source : state_->sources)
        declared.push_back(source.declared);
    return declared;
}

bool PeerReader::complete() const
{
    return !state_->owner.empty() && std::all_of(state_->sources.begin(), state_->sources.end(),
                                                 [](const State::Source& source) { return source.complete; });
}

bool PeerReader::complete(std::size_t source) const
{
    return !state_->owner.empty() && source < state_->sources.size() && state_->sources[source].complete;
}

std::optional<Glib::VariantBase> PeerReader::variant(std::size_t source, const std::string& item) const
{
    if (source >= state_->sources.size())
        return std::nullopt;
    return valueIn(state_->sources[source].values, item);
}

std::optional<Glib::VariantBase> PeerReader::lastKnownVariant(std::size_t source, const std::string& item) const
{
    if (source >= state_->lastKnown.size())
        return std::nullopt;
    return valueIn(state_->lastKnown[source], item);
}

bool PeerReader::take(std::size_t source, const std::string& sender, const Values& changed)
{
    return state_->take(source, sender, changed).has_value();
}

PeerReader::Counts PeerReader::counts() const
{
    return state_->counts;
}

std::optional<std::pair<std::string, PeerReader::Values>> changedProperties(
    const Glib::VariantContainerBase& parameters)
{
    if (!parameters.gobj() || parameters.get_type_string() != "(sa{sv}as)")
        return std::nullopt;
    Glib::Variant<Glib::ustring> interfaceName;
    parameters.get_child(interfaceName, 0);
    Glib::Variant<std::map<Glib::ustring, Glib::VariantBase>> changed;
    parameters.get_child(changed, 1);
    PeerReader::Values values;
    for (const auto& [name, value] : changed.get())
        values.emplace(name.raw(), value);
    return std::make_pair(interfaceName.get().raw(), std::move(values));
}

#ifdef WALLBOX_TEST_BUILD
namespace {

// The timings of `text` ("timeout=<ms>,first=<ms>,...") over `settings`;
// false when the text is of another shape.
bool parseTimings(const std::string& text, PeerReaderSettings& settings)
{
    std::istringstream fields(text);
    for (std::string field; std::getline(fields, field, ',');) {
        const auto equals = field.find('=');
        if (equals == std::string::npos)
            return false;
        const std::string name = field.substr(0, equals);
        const std::string number = field.substr(equals + 1);
        char* end = nullptr;
        errno = 0;
        const long long ms = std::strtoll(number.c_str(), &end, 10);
        if (number.empty() || errno != 0 || *end != '\0' || ms < 1 || ms > 24LL * 3600 * 1000)
            return false;
        const std::chrono::milliseconds value(ms);
        if (name == "timeout")
            settings.timeout = value;
        else if (name == "first")
            settings.retry.first = value;
        else if (name == "longest")
            settings.retry.longest = value;
        else
            return false;
    }
    return true;
}

}  // namespace
#endif

PeerReaderSettings peerReadsFromEnvironment(PeerReaderSettings defaults)
{
#ifndef WALLBOX_TEST_BUILD
    // The shipped build keeps its timings whatever the environment says.
    return defaults;
#else
    const char* text = std::getenv("WALLBOX_PEER_READS");
    if (!text || *text == '\0')
        return defaults;
    PeerReaderSettings settings = defaults;
    if (!parseTimings(text, settings)) {
        WALLBOX_LOG(LOG_WARNING, "WALLBOX_PEER_READS \"%s\" is not \"timeout=<ms>,first=<ms>,longest=<ms>\": "
                    "using the defaults", text);
        return defaults;
    }
    WALLBOX_LOG(LOG_INFO, "WALLBOX_PEER_READS: reads of peers with %s", text);
    return settings;
#endif
}

}  // namespace framework::dbus
