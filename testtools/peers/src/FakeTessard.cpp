/*
 * Plays the tessard daemon on a message bus for tests: boards and connectors with settable
 * readings, charging limitations taken by method call, and a VehicleSession identity per
 * connector. The identity is derived, not set freely: withConsequences adds it to property changes
 * that carry a PilotState reading, and setPlugCycles and forgetBoard change the Plugs record first
 * and then publish what follows from it. plugsMutex_ guards those records and has to be released
 * before a property is set. Limitations have their own mutex and can be read as current state or
 * as the recorded calls.
 */
#include <peers/FakeTessard.hpp>

#include "InterfaceDocument.hpp"
#include "Paths.hpp"

#include <glibmm/checksum.h>
#include <random>

#include <stdexcept>
#include <typeinfo>
#include <utility>

namespace testtools {

namespace {

using Dictionary = std::map<Glib::ustring, Glib::VariantBase>;

constexpr const char* config1 = "com.kovanta.Config1";
constexpr const char* manager2 = "com.kovanta.PowerBoardManager2";
constexpr const char* boardInfo = "com.kovanta.Info1.Board";

// T fixes the type on the bus, so callers name it where a literal would deduce another:
// variant<guint32>(3) is a u, while variant(3) would be an i.
template <typename T>
Glib::VariantBase variant(const T& value)
{
    return Glib::Variant<T>::create(value);
}

// The value of `key` when present with type T; nothing otherwise.
template <typename T>
std::optional<T> entry(const Dictionary& dictionary, const char* key)
{
    auto it = dictionary.find(key);
    if (it == dictionary.end() || !it->second.is_of_type(Glib::Variant<T>::variant_type()))
        return std::nullopt;
    return Glib::VariantBase::cast_dynamic<Glib::Variant<T>>(it->second).get();
}

// The value of `key` with type T; std::bad_cast for another type, as tessard.
template <typename T>
T strictEntry(const Dictionary& dictionary, const char* key)
{
    // at throws std::out_of_range for an absent key, so updateChargingLimitations checks with
    // count before it comes here.
    const Glib::VariantBase& value = dictionary.at(key);
    if (!value.is_of_type(Glib::Variant<T>::variant_type()))
        throw std::bad_cast();
    return Glib::VariantBase::cast_dynamic<Glib::Variant<T>>(value).get();
}

Dictionary dictionaryOf(const Glib::VariantContainerBase& parameters)
{
    // Another signature gives an empty dictionary, so limitationCalls can still list such a call,
    // with its decoded fields left empty.
    if (!parameters.gobj() || parameters.get_type_string() != "(a{sv})")
        return {};
    Glib::Variant<Dictionary> infos;
    parameters.get_child(infos, 0);
    return infos.get();
}

constexpr const char* pilotState = "PilotState";
constexpr const char* vehicleSessionName = "VehicleSession";

// Bytes of the digest that make tessard's identity of a plug-in.
constexpr std::size_t identityBytes = 16;

// An epoch as tessard takes one for a new count series: 62 random bits.
std::uint64_t randomEpoch()
{
    // One draw gives an unsigned int, so two are joined into 64 bits; the mask then clears the top
    // two.
    std::random_device random;
    const std::uint64_t high = random();
    const std::uint64_t low = random();
    return ((high << 32) | low) & ((std::uint64_t(1) << 62) - 1);
}

// Shared by limitationCalls and waitForLimitationCalls, so that waiting for a number of calls and
// listing them agree on what counts.
bool isLimitationCall(const PeerCall& call)
{
    return call.interface == FakeTessard::powerBoardInterface &&
           (call.method == "UpdateChargingLimitations" || call.method == "RemoveChargingLimitations");
}

}  // namespace

// An empty freshEpoch option falls back to randomEpoch. A test that passes its own function gets
// predictable epochs, and so can work out with vehicleIdentity what follows a reset.
FakeTessard::FakeTessard(const std::string& address, FakeTessardOptions options)
    : IssuePublisher(address, name), connectorsPerBoard_(std::move(options.connectorsPerBoard)),
      boot_(std::move(options.boot)),
      freshEpoch_(options.freshEpoch ? std::move(options.freshEpoch) : std::function<std::uint64_t()>(randomEpoch))
{
    const InterfaceDocument document = InterfaceDocument::load(TESSARD_INTERFACE_FILE);
    auto xml = [&document](std::initializer_list<const char*> names) {
        std::vector<std::string> texts;
        for (const char* interface : names)
            texts.push_back(document.interfaceXml(interface));
        return texts;
    };
    addObject(rootPath, xml({config1, manager2, managerInfoInterface}));
    // Board 0 takes limitations like the numbered boards, but has no board information and no
    // connectors.
    addObject(boardPath(0), xml({powerBoardInterface, config1, issuesInterface}));
    for (unsigned board = 1; board <= numberOfPowerBoards(); ++board) {
        addObject(boardPath(board), xml({powerBoardInterface, boardInfo, boardInfoInterface, issuesInterface}));
        for (unsigned connector = 1; connector <= connectorsPerBoard_[board - 1]; ++connector)
            addObject(connectorPath(board, connector), xml({connectorInterface, issuesInterface}));
    }
    addMethod(powerBoardInterface, "UpdateChargingLimitations",
              [this](const PeerCall& call) { return updateChargingLimitations(call); });
    addMethod(powerBoardInterface, "RemoveChargingLimitations",
              [this](const PeerCall& call) { return removeChargingLimitations(call); });

    setProperty(rootPath, managerInfoInterface, "NumberOfPowerBoards", variant<guint32>(numberOfPowerBoards()),
                false);
    for (unsigned board = 1; board <= numberOfPowerBoards(); ++board) {
        setProperty(boardPath(board), boardInfoInterface, "NumberOfConnectors",
                    variant<guint32>(connectorsPerBoard_[board - 1]), false);
        for (unsigned connector = 1; connector <= connectorsPerBoard_[board - 1]; ++connector) {
            // Starting values of an idle three-phase connector. The types matter as much as the
            // numbers: PilotState is signed, since forgetBoard publishes -1, and the charge totals
            // are 64 bits wide.
            setProperties(connectorPath(board, connector), connectorInterface,
                          {{"ActualVoltage", variant(std::vector<gint32>{230000, 230000, 230000})},
                           {"ActualCurrent", variant(std::vector<gint32>{0, 0, 0})},
                           {"ActualRealPower", variant(std::vector<gint32>{0, 0, 0})},
                           {"NumberPhases", variant<guint32>(3)},
                           {"DeratingMaxAmpere", variant<gint32>(32000)},
                           {"CurrentLimit", variant<gint32>(32000)},
                           {"PilotState", variant<gint32>(0)},
                           {"ChargerState", variant<guint32>(0)},
                           {"AvailabilityState", variant<guint32>(1)},
                           {"TotalPowerConsumption", variant<gint32>(0)},
                           {"TotalCharge", variant<gint64>(0)},
                           {"LastCharge", variant<gint64>(0)}},
                          false);  // with the VehicleSession of PilotState 0: the count 0 read, plug-in 1 awaited
        }
    }
    // Starts at 0, unlike the loop above, because board 0 has this property as well.
    for (unsigned board = 0; board <= numberOfPowerBoards(); ++board)
        setProperty(boardPath(board), powerBoardInterface, "CombinedStaticCurrentLimit", variant<gint32>(32000),
                    false);
    if (options.joinBus)
        join();
}

FakeTessard::~FakeTessard()
{
    // The handlers use limitations_ and its mutex through this; they are destroyed before the base
    // class destructor runs, so the peer leaves first.
    leave();
}

std::string FakeTessard::boardPath(unsigned board)
{
    return peerpaths::board(rootPath, board);
}

std::string FakeTessard::connectorPath(unsigned board, unsigned connector)
{
    return peerpaths::connector(rootPath, board, connector);
}

void FakeTessard::setConnector(unsigned board, unsigned connector, const std::string& property,
                               const Glib::VariantBase& value)
{
    setConnectorProperties(board, connector, {{property, value}});
}

// Sets several values in one call, which lets forgetBoard change PilotState and VehicleSession
// together.
void FakeTessard::setConnectorProperties(unsigned board, unsigned connector,
                                         const std::map<std::string, Glib::VariantBase>& values)
{
    setProperties(connectorPath(board, connector), connectorInterface, values);
}

void FakeTessard::setActualVoltage(unsigned board, unsigned connector, const std::vector<std::int32_t>& mV)
{
    setConnector(board, connector, "ActualVoltage", variant(std::vector<gint32>(mV.begin(), mV.end())));
}

void FakeTessard::setActualCurrent(unsigned board, unsigned connector, const std::vector<std::int32_t>& mA)
{
    setConnector(board, connector, "ActualCurrent", variant(std::vector<gint32>(mA.begin(), mA.end())));
}

void FakeTessard::setActualRealPower(unsigned board, unsigned connector, const std::vector<std::int32_t>& mW)
{
    setConnector(board, connector, "ActualRealPower", variant(std::vector<gint32>(mW.begin(), mW.end())));
}

void FakeTessard::setNumberPhases(unsigned board, unsigned connector, std::uint32_t phases)
{
    setConnector(board, connector, "NumberPhases", variant<guint32>(phases));
}

void FakeTessard::setDeratingMaxAmpere(unsigned board, unsigned connector, std::int32_t mA)
{
    setConnector(board, connector, "DeratingMaxAmpere", variant<gint32>(mA));
}

void FakeTessard::setCurrentLimit(unsigned board, unsigned connector, std::int32_t mA)
{
    setConnector(board, connector, "CurrentLimit", variant<gint32>(mA));
}

void FakeTessard::setAvailabilityState(unsigned board, unsigned connector, std::uint32_t state)
{
    setConnector(board, connector, "AvailabilityState", variant<guint32>(state));
}

// More than a plain setter: going from no vehicle to state 1 or 2 counts a plug-in, and the
// reading may change VehicleSession, as withConsequences works out.
void FakeTessard::setPilotState(unsigned board, unsigned connector, std::int32_t state)
{
    setConnector(board, connector, "PilotState", variant<gint32>(state));
}

void FakeTessard::setChargerState(unsigned board, unsigned connector, std::uint32_t state)
{
    setConnector(board, connector, "ChargerState", variant<guint32>(state));
}

void FakeTessard::setTotalPowerConsumption(unsigned board, unsigned connector, std::int32_t mW)
{
    setConnector(board, connector, "TotalPowerConsumption", variant<gint32>(mW));
}

void FakeTessard::setTotalCharge(unsigned board, unsigned connector, std::int64_t Ws)
{
    setConnector(board, connector, "TotalCharge", variant<gint64>(Ws));
}

void FakeTessard::setLastCharge(unsigned board, unsigned connector, std::int64_t Ws)
{
    setConnector(board, connector, "LastCharge", variant<gint64>(Ws));
}

// Hashes boot, epoch and number and keeps the first 32 hex digits, which are 16 bytes. The slashes
// keep the parts apart: epoch 1 with number 23 gives 1/23, epoch 12 with number 3 gives 12/3,
// where plain joining would give 123 for both.
std::string FakeTessard::vehicleIdentity(const std::string& boot, std::uint64_t epoch, std::uint64_t n)
{
    const std::string digest = Glib::Checksum::compute_checksum(
        Glib::Checksum::CHECKSUM_SHA256, boot + "/" + std::to_string(epoch) + "/" + std::to_string(n));
    return digest.substr(0, 2 * identityBytes);
}

// Names the plug-in now present or, on an empty connector, the one awaited. At count 0 and empty
// it is number 1; plugging in makes the count 1 and sets vehicleSinceCount, so it is still 1.
// Unplugging clears the flag and the identity moves on to number 2.
std::string FakeTessard::madeIdentityOf(const Plugs& plugs) const
{
    return vehicleIdentity(boot_, plugs.epoch, plugs.count + (plugs.vehicleSinceCount ? 0 : 1));
}

// Empty until the board has been read. An identity carried over a reset holds as long as the made
// one equals carriedFor; the next unplugging changes the made one and so ends the carrying.
std::string FakeTessard::identityOf(const Plugs& plugs) const
{
    if (!plugs.read)
        return {};
    const std::string made = madeIdentityOf(plugs);
    return !plugs.carried.empty() && made == plugs.carriedFor ? plugs.carried : made;
}

// Call with plugsMutex_ held, as the reference points into plugs_. The range check comes first
// because operator[] creates the record on first use, and testing board for 0 before indexing
// keeps board - 1 from wrapping round.
FakeTessard::Plugs& FakeTessard::plugsOf(unsigned board, unsigned connector)
{
    if (board == 0 || board > numberOfPowerBoards() || connector == 0 || connector > connectorsPerBoard_[board - 1])
        throw std::invalid_argument("FakeTessard: no connector " + std::to_string(connector) + " of board " +
                                    std::to_string(board));
    return plugs_[{board, connector}];
}

// Reads the published property and not the Plugs record, so it takes no plugsMutex_.
// withConsequences relies on that, since it calls this with the mutex held.
std::string FakeTessard::vehicleSession(unsigned board, unsigned connector) const
{
    const Glib::VariantBase value = property(connectorPath(board, connector), connectorInterface, vehicleSessionName);
    if (!value.gobj() || !value.is_of_type(Glib::Variant<Glib::ustring>::variant_type()))
        return {};
    return Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(value).get();
}

std::uint64_t FakeTessard::plugCycles(unsigned board, unsigned connector) const
{
    std::lock_guard<std::mutex> lock(plugsMutex_);
    const auto it = plugs_.find({board, connector});
    return it == plugs_.end() ? 0 : it->second.count;
}

// A new count is taken as a plug-in that has happened, so it may name the same vehicle as before.
// An empty connector at count 3 awaits number 4: setting 4 keeps the identity and publishes
// nothing, while setting 5 publishes a new one. A lower count on a board that was read is only
// noted in resetTo, and plugCycles still returns the old count until the next PilotState reading.
void FakeTessard::setPlugCycles(unsigned board, unsigned connector, std::uint64_t count)
{
    std::string identity;
    {
        std::lock_guard<std::mutex> lock(plugsMutex_);
        Plugs& plugs = plugsOf(board, connector);
        if (plugs.count == count)
            return;
        const std::string before = identityOf(plugs);
        // As tessard's onPlugCycles: a count that goes down is a reset of
        // the board, which the next reading decides.
        if (count < plugs.count && plugs.read) {
            plugs.resetTo = count;
            return;
        }
        plugs.count = count;
        plugs.vehicleSinceCount = true;
        identity = identityOf(plugs);
        if (identity == before)
            return;
    }
    // Done after the lock is released, because withConsequences takes plugsMutex_ itself and a
    // std::mutex cannot be locked twice by one thread.
    setConnector(board, connector, vehicleSessionName, variant<Glib::ustring>(identity));
}

// Makes the connector unread, so identityOf gives an empty string, matching the one published
// below. Count, epoch and vehicle flag stay: if the same vehicle is there at the next reading, no
// plug-in is counted and its former identity returns.
void FakeTessard::forgetBoard(unsigned board, unsigned connector)
{
    {
        std::lock_guard<std::mutex> lock(plugsMutex_);
        Plugs& plugs = plugsOf(board, connector);
        plugs.read = false;
        plugs.resetTo.reset();  // tessard's next set-up judges what it reads
    }
    setConnectorProperties(board, connector,
                           {{pilotState, variant<gint32>(-1)}, {vehicleSessionName, variant<Glib::ustring>("")}});
}

// Takes the values about to be set and returns them completed with the VehicleSession they lead
// to. Other interfaces and paths that belong to no connector pass through unchanged. A PilotState
// of 0 or more is a reading and updates the Plugs record; -1, an absent value or one of another
// type is not.
std::map<std::string, Glib::VariantBase> FakeTessard::withConsequences(const std::string& path,
                                                                       const std::string& interface,
                                                                       std::map<std::string, Glib::VariantBase> values)
{
    if (interface != connectorInterface)
        return values;
    unsigned board = 0;
    unsigned connector = 0;
    for (unsigned b = 1; b <= numberOfPowerBoards() && board == 0; ++b) {
        for (unsigned c = 1; c <= connectorsPerBoard_[b - 1]; ++c) {
            if (connectorPath(b, c) == path) {
                board = b;
                connector = c;
                break;
            }
        }
    }
    if (board == 0)
        return values;
    std::lock_guard<std::mutex> lock(plugsMutex_);
    Plugs& plugs = plugsOf(board, connector);
    const auto reading = values.find(pilotState);
    const bool hasPilot = reading != values.end() && reading->second.is_of_type(Glib::Variant<gint32>::variant_type());
    const gint32 pilot = hasPilot ? Glib::VariantBase::cast_dynamic<Glib::Variant<gint32>>(reading->second).get() : -1;
    if (pilot >= 0) {
        // Compared with what is published, not with identityOf, so the first reading after
        // forgetBoard replaces the empty string even though the identity itself is the old one.
        const std::string before = vehicleSession(board, connector);
        const bool vehicle = pilot == 1 || pilot == 2;
        plugs.read = true;
        if (vehicle && !plugs.vehicle) {
            // A plug-in: the board counts it, and tessard reads the count
            // with this reading.
            ++plugs.count;
            plugs.vehicleSinceCount = true;
        } else if (!vehicle) {
            // The connector read empty: it awaits the next plug-in.
            plugs.vehicleSinceCount = false;
        }
        // Has to be worked out before plugs.vehicle is overwritten: a vehicle was there at the
        // last reading and is there now, so it is the same plug-in.
        const bool bridged = plugs.vehicle && vehicle;
        plugs.vehicle = vehicle;
        if (plugs.resetTo) {
            // As tessard decides a reset: a new series, which carries the
            // identity of a vehicle read before and at this reading, or
            // brings its own; the count gone down is its base.
            const std::string kept = identityOf(plugs);
            plugs.epoch = freshEpoch_();
            // Say a vehicle is plugged in at count 7 and the count drops to 2. At the next reading
            // with it still there, the identity of number 7 in the old epoch is carried for number
            // 2 of the new one, and VehicleSession does not change. Unplugging makes number 3 of
            // the new epoch, which differs from carriedFor, so a fresh identity is published.
            plugs.carried = bridged ? kept : madeIdentityOf(plugs);
            // Reads and clears resetTo in one step, so that a reset is decided once.
            plugs.count = *std::exchange(plugs.resetTo, std::nullopt);
            plugs.carriedFor = madeIdentityOf(plugs);
        }
        const std::string identity = identityOf(plugs);
        if (identity != before)
            values[vehicleSessionName] = variant<Glib::ustring>(identity);
    }
    // Covers a value passed in by the caller as well as the one added above. setPlugCycles and
    // forgetBoard pass because they update the record before they publish; a value made up by a
    // test throws.
    const auto given = values.find(vehicleSessionName);
    if (given != values.end() &&
        !(given->second.is_of_type(Glib::Variant<Glib::ustring>::variant_type()) &&
          Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(given->second).get() == identityOf(plugs)))
        throw std::invalid_argument("FakeTessard: VehicleSession is what the vehicle and the plug-cycle count make "
                                    "it; use setPilotState, setPlugCycles or forgetBoard");
    return values;
}

// Gives each board the same limit, board 0 included, with one property change per board.
void FakeTessard::setCombinedStaticCurrentLimit(std::int32_t mA)
{
    for (unsigned board = 0; board <= numberOfPowerBoards(); ++board)
        setProperty(boardPath(board), powerBoardInterface, "CombinedStaticCurrentLimit", variant<gint32>(mA));
}

Glib::VariantContainerBase FakeTessard::updateChargingLimitations(const PeerCall& call)
{
    // The checks and texts of tessard, in its order.
    const Glib::VariantContainerBase& parameters = call.parameters;
    if (!parameters.gobj() || parameters.get_type_string() != "(a{sv})")
        throw std::invalid_argument("Parameter format string is not as expected");
    // The order of the checks decides which text a faulty call gets: with 1 phase and a negative
    // limit, the phases are reported. A limit of 0 is valid.
    const Dictionary infos = dictionaryOf(parameters);
    const bool hasPower = infos.count("powerLimit") != 0;
    const bool hasCurrent = infos.count("currentLimit") != 0;
    if (!hasPower && !hasCurrent)
        throw std::invalid_argument("No limit given. Neither power nor current. Exactly one is needed.");
    if (hasPower && hasCurrent)
        throw std::invalid_argument("Found both, power and current limit! Only one allowed at a time.");
    Limitation limitation;
    if (infos.count("numberPhases") != 0) {
        limitation.numberPhases = strictEntry<guint32>(infos, "numberPhases");
        if (*limitation.numberPhases != 3)
            throw std::invalid_argument("Number of used phases must be 3.");
    }
    const std::int32_t limit = strictEntry<gint32>(infos, hasPower ? "powerLimit" : "currentLimit");
    if (limit < 0)
        throw std::invalid_argument("A limit must not be negative.");
    (hasPower ? limitation.powerLimit_mW : limitation.currentLimit_mA) = limit;
    // Reached only after the checks have passed, so a refused call leaves the earlier limitation
    // in place. An accepted one replaces it whole: a power limit after a current limit leaves no
    // current limit behind.
    std::lock_guard<std::mutex> lock(limitationsMutex_);
    limitations_[peerpaths::boardOf(call.path)] = limitation;
    return {};
}

Glib::VariantContainerBase FakeTessard::removeChargingLimitations(const PeerCall& call)
{
    // Null parameters count as none given. Removing from a board that has no limitation is no
    // error, since erase then does nothing.
    const gsize given = call.parameters.gobj() ? call.parameters.get_n_children() : 0;
    if (given != 0)
        throw std::invalid_argument("RemoveChargingLimitations has no parameters, but " + std::to_string(given) +
                                    "parameters given.");
    std::lock_guard<std::mutex> lock(limitationsMutex_);
    limitations_.erase(peerpaths::boardOf(call.path));
    return {};
}

void FakeTessard::emitLockedByError(const std::vector<std::uint32_t>& codes)
{
    emitSignal(chargingPath, evseStateObserverInterface, "UpdateChargerLockedByError",
               Glib::VariantContainerBase::create_tuple(
                   Glib::Variant<std::vector<guint32>>::create(std::vector<guint32>(codes.begin(), codes.end()))));
}

// Lists updates and removals in the order recorded. The lenient entry is used here, so a limit of
// the wrong type shows as absent instead of throwing, and the raw parameters still hold what was
// sent.
std::vector<LimitationCall> FakeTessard::limitationCalls() const
{
    std::vector<LimitationCall> result;
    for (const PeerCall& call : calls()) {
        if (!isLimitationCall(call))
            continue;
        const bool remove = call.method == "RemoveChargingLimitations";
        LimitationCall entry;
        entry.board = peerpaths::boardOf(call.path);
        entry.remove = remove;
        entry.parameters = call.parameters;
        if (!remove) {
            const Dictionary infos = dictionaryOf(call.parameters);
            // The qualified name is needed because the local variable entry hides the function
            // template.
            entry.currentLimit_mA = testtools::entry<gint32>(infos, "currentLimit");
            entry.powerLimit_mW = testtools::entry<gint32>(infos, "powerLimit");
            entry.numberPhases = testtools::entry<guint32>(infos, "numberPhases");
        }
        result.push_back(std::move(entry));
    }
    return result;
}

bool FakeTessard::waitForLimitationCalls(std::size_t count, std::chrono::milliseconds timeout) const
{
    return waitForCallsWhere(
        [count](const std::vector<PeerCall>& received) {
            // Counts afresh over the whole list, so count is a total that includes calls made
            // before the wait began.
            std::size_t seen = 0;
            for (const PeerCall& call : received)
                seen += isLimitationCall(call) ? 1 : 0;
            return seen >= count;
        },
        timeout);
}

// Returns a copy of what the last accepted update left, or nothing before the first update and
// after a removal.
std::optional<Limitation> FakeTessard::limitation(unsigned board) const
{
    std::lock_guard<std::mutex> lock(limitationsMutex_);
    auto it = limitations_.find(board);
    if (it == limitations_.end())
        return std::nullopt;
    return it->second;
}

}  // namespace testtools
