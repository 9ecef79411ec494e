/*
 * Stands in for what surrounds morvend's state machines, so that a test can step them by hand and
 * read back what they announced. Announcements are converted to plain values and kept in lists
 * under a mutex, stamped with the number of timer passes made so far. The environment hands its
 * own members to the context as pointers, so it has to outlive the machines built from that
 * context. On top of this, DaemonMachine brings one connector to a known idle state and can lead
 * it into a transaction.
 */
#include "MachineFixture.hpp"

#include <algorithm>

void RecordingEmitter::emitPropertiesChanged(const std::string& objectPath, const Glib::ustring& interfaceName,
                                             const Changed& changed)
{
    Emission emission{objectPath, interfaceName, {}, ticks_ ? ticks_->load() : 0};
    for (const auto& [key, value] : changed) {
        // A value that is neither b nor u makes cast_dynamic throw std::bad_cast, before anything
        // is stored.
        emission.changed[key] = value.get_type_string() == "b"
                                    ? Glib::VariantBase::cast_dynamic<Glib::Variant<bool>>(value).get()
                                    : Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(value).get();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    emissions_.push_back(std::move(emission));
}

void RecordingEmitter::emitIssues(const std::string& objectPath, const Glib::ustring& interfaceName,
                                  const framework::dbus::BaseIssues& signal)
{
    IssueEmission emission{objectPath, interfaceName, signal.getName(), signal.getTimestamp(), {}};
    for (const auto& record : signal.getRecords())
        emission.records.emplace_back(record.type, record.id.raw());
    std::lock_guard<std::mutex> lock(mutex_);
    issueEmissions_.push_back(std::move(emission));
}

std::vector<IssueEmission> RecordingEmitter::issueSignals() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return issueEmissions_;
}

std::vector<Emission> RecordingEmitter::all() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return emissions_;
}

std::vector<Emission> RecordingEmitter::statuses() const
{
    // all() takes the lock and returns a copy, so the filtering needs none; holding the mutex here
    // would deadlock, as it is not recursive.
    auto emissions = all();
    emissions.erase(std::remove_if(emissions.begin(), emissions.end(),
                                   [](const Emission& e) { return e.changed.count("Status") == 0; }),
                    emissions.end());
    return emissions;
}

std::vector<Emission> RecordingEmitter::others() const
{
    auto emissions = all();
    emissions.erase(std::remove_if(emissions.begin(), emissions.end(),
                                   [](const Emission& e) { return e.changed.count("Status") != 0; }),
                    emissions.end());
    return emissions;
}

void RecordingEmitter::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    emissions_.clear();
    issueEmissions_.clear();
}

MachineEnvironment::MachineEnvironment(framework::ConnectorTopology::PowerBoards boards,
                                       const std::string& configurationFile)
    : topology(std::move(boards)), configuration(configurationFile)
{
    context.topology = &topology;
    context.configuration = &configuration;
    context.timerTask = &timers;
    context.emitter = &emitter;
    context.wallClock = clock.wallClock();
}

void MachineEnvironment::pass(long count)
{
    for (long i = 0; i < count; ++i) {
        // Counted before the pass runs: what the first pass announces carries tick 1, what was
        // announced before it tick 0.
        ++ticks_;
        timers.pass();
    }
}

DaemonMachine::DaemonMachine(std::vector<guint32> txStart)
{
    env.clock.set(t0);
    env.configuration.setConfiguration({{"TxStartPoint", Glib::Variant<std::vector<guint32>>::create(txStart)}});
    // The machines are built from this context, so the store is put into it first.
    env.context.sessions = &store;
    machines = std::make_unique<morvend::fsm::FsmMap>(env.context);
    machine = machines->get(framework::ConnectorId(1, 1));
    post(Ev().as(1).ps(0).cs(0).cl(16000).vs(firstCar).cas(0).authSession("").fc(false).pv());
    post(Ev().readsDone());
}

void DaemonMachine::charge()
{
    // Plug-in, authorisation, then the vehicle drawing at a charger that is on, as three events,
    // so the machine goes through the steps one after the other.
    post(Ev().ps(1));
    post(Ev().cas(1));
    post(Ev().ps(2).cs(2));
}

std::vector<std::uint32_t> DaemonMachine::published() const
{
    std::vector<std::uint32_t> values;
    // at() cannot throw here, since statuses() keeps only emissions that hold Status.
    for (const auto& e : env.emitter.statuses())
        values.push_back(e.changed.at("Status"));
    return values;
}

std::vector<std::uint32_t> DaemonMachine::transactions() const
{
    std::vector<std::uint32_t> values;
    for (const auto& e : env.emitter.others()) {
        if (e.changed.count("TransactionStatus"))
            values.push_back(e.changed.at("TransactionStatus"));
    }
    return values;
}
