#include "framework/dbus/PeerReader.hpp"

#include "framework/ExceptionText.hpp"
#include "framework/Logger.hpp"
#include "framework/dbus/NameOwnerFollower.hpp"
#include "framework/dbus/SystemBus.hpp"

#include <giomm/cancellable.h>
#include <giomm/init.h>
#include <glibmm/main.h>

#include <algorithm>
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
    const char* interfaceName;
    const char* method;
    Glib::VariantContainerBase parameters;
};

ReadCall readCallOf(const PeerSource& source)
{
    if (!source.isConfiguration)
        return {propertiesInterface, "GetAll",
                Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(source.interfaceName))};
    std::vector<Glib::ustring> keys;
    for (const auto& [name, type] : source.items)
        keys.emplace_back(name);
    return {config1Interface, "GetConfiguration",
            Glib::VariantContainerBase::create_tuple(Glib::Variant<std::vector<Glib::ustring>>::create(keys))};
}

}  // namespace

PeerSource PeerSource::properties(std::string objectPath, std::string interfaceName, Items items)
{
    return PeerSource{std::move(objectPath), std::move(interfaceName), std::move(items), false, {}};
}

PeerSource PeerSource::configuration(std::string objectPath, Items items)
{
    return PeerSource{std::move(objectPath), config1Interface, std::move(items), true, {}};
}

// Shared with the slots of the reads and the retry, which may outlive the
// reader a little (GIO completes a cancelled call later).
struct PeerReader::State {
    struct Source {
        PeerSource declared;
        Values values;            // of the present owner
        bool complete = false;    // every declared item read of the present owner
        bool inFlight = false;    // a read waits for its answer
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
    std::vector<guint> subscriptions;  // of the PropertiesChanged followed (Settings::followChanges)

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
            source.values.clear();
            source.complete = false;
            source.inFlight = false;
        }
        owner = report.owner;
        if (owner.empty()) {
            notify({Change::NoOwner, noSource, report.initial});
            return;
        }
        notify({Change::NewOwner, noSource, report.initial});
        if (!open || owner != report.owner)
            return;  // the handler ended the reader
        for (std::size_t index = 0; index < sources.size(); ++index)
            read(index, self);
    }

    void read(std::size_t index, const std::shared_ptr<State>& self)
    {
        Source& source = sources[index];
        source.inFlight = true;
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
                if (!state || !state->open || state->generation != asked)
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
            cancellable, owner, static_cast<int>(std::max<long long>(settings.timeout.count(), 1)));
    }

    void onAnswer(std::size_t index, const Glib::VariantContainerBase& reply, const std::shared_ptr<State>& self)
    {
        Source& source = sources[index];
        source.inFlight = false;
        if (reply.get_type_string() != "(a{sv})") {
            onFailure(index, "the answer is of type " + reply.get_type_string() + ", not (a{sv})", self);
            return;
        }
        Glib::Variant<std::map<Glib::ustring, Glib::VariantBase>> dictionary;
        reply.get_child(dictionary, 0);
        const auto answered = dictionary.get();
        source.values.clear();
        std::string missing;
        for (const auto& [name, type] : source.declared.items) {
            const auto it = answered.find(name);
            if (it == answered.end() || it->second.get_type_string() != type) {
                missing += (missing.empty() ? "" : ", ") + name +
                           (it == answered.end() ? " (not given)" : " (of type " + it->second.get_type_string() + ")");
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
        notify({Change::Read, index, false});
        afterAnswer(self);
    }

    void onFailure(std::size_t index, const std::string& why, const std::shared_ptr<State>& self)
    {
        sources[index].inFlight = false;
        ++counts.failures;
        logFailure(index, why);
        notify({Change::Failed, index, false});
        afterAnswer(self);
    }

    // Takes the declared values of `changed` into `index` when `sender` is
    // the present owner; how many were taken, or none when it is not.
    std::optional<std::size_t> take(std::size_t index, const std::string& sender, const Values& changed)
    {
        if (owner.empty() || sender != owner || index >= sources.size())
            return std::nullopt;
        Source& taken = sources[index];
        std::size_t count = 0;
        for (const auto& [name, type] : taken.declared.items) {
            const auto it = changed.find(name);
            if (it == changed.end() || it->second.get_type_string() != type)
                continue;
            ++count;
            if (!isReading(taken.declared, name, it->second)) {
                taken.values.erase(name);
                continue;
            }
            taken.values[name] = it->second;
            lastKnown[index][name] = it->second;
        }
        taken.complete = std::all_of(taken.declared.items.begin(), taken.declared.items.end(),
                                     [&taken](const auto& item) { return taken.values.count(item.first) != 0; });
        return count;
    }

    // Settings::followChanges: the PropertiesChanged of every properties
    // source, from the name's owner, subscribed before the name is followed.
    void followChanges(const std::shared_ptr<State>& self)
    {
        for (std::size_t index = 0; index < sources.size(); ++index) {
            const PeerSource& source = sources[index].declared;
            if (source.isConfiguration)
                continue;
            const std::weak_ptr<State> weak = self;
            subscriptions.push_back(connection->signal_subscribe(
                [weak, index](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring& sender,
                              const Glib::ustring&, const Glib::ustring&, const Glib::ustring&,
                              const Glib::VariantContainerBase& parameters) {
                    const std::shared_ptr<State> state = weak.lock();
                    if (!state || !state->open)
                        return;
                    // A GLib callback: nothing may leave it.
                    try {
                        const auto changed = changedProperties(parameters);
                        if (changed && state->take(index, sender.raw(), changed->second).value_or(0) > 0)
                            state->notify({Change::Read, index, false, true});
                    } catch (...) {
                        WALLBOX_LOG(LOG_ERR, "Taking what %s signalled failed: %s", state->peer.c_str(),
                                    currentExceptionText().c_str());
                    }
                },
                busName, propertiesInterface, "PropertiesChanged", source.objectPath, source.interfaceName));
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

    // Once every read of the round has answered: done when all is read,
    // otherwise the sources not read completely are asked again after the
    // back-off.
    void afterAnswer(const std::shared_ptr<State>& self)
    {
        if (!open || std::any_of(sources.begin(), sources.end(), [](const Source& s) { return s.inFlight; }))
            return;
        if (std::all_of(sources.begin(), sources.end(), [](const Source& s) { return s.complete; })) {
            if (backoff.failures() > 0)
                WALLBOX_LOG(LOG_INFO, "Read %s (%s) completely after %u rounds that were not", peer.c_str(),
                            owner.c_str(), backoff.failures());
            backoff.reset();
            failureLogged = false;
            return;
        }
        if (retry.connected())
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
                if (!state || !state->open || state->generation != asked)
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
    for (PeerSource& source : sources)
        state_->sources.push_back(State::Source{std::move(source), {}, false, false});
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
    if (state_->settings.followChanges)
        state_->followChanges(state_);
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

}  // namespace framework::dbus
