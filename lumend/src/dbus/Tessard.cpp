/*
 * Keeps a copy of what tessard publishes about its power boards and sends it charging limitations.
 * A PeerReader delivers reports to onReport, which tracks the owner and the answers and then has
 * publish copy the reader's values under valuesMutex_. The getters work from that copy, so they
 * neither touch the reader nor wait for the bus. Limitations take another path: deliver runs
 * callMethod over the shared lane, turns an exception into false and limits how often a lasting
 * failure is logged, with its records under failureMutex_.
 */
#include "lumend/src/dbus/Tessard.hpp"

#include "framework/ExceptionText.hpp"
#include "framework/Logger.hpp"
#include "framework/dbus/SystemBus.hpp"
#include "lumend/src/dbus/VariantText.hpp"

#include <giomm/init.h>
#include <glibmm/ustring.h>

#include <algorithm>
#include <vector>

namespace dbus {

namespace {

using framework::dbus::PeerReader;
using framework::dbus::PeerSource;

// What every limitation call sets: tessard applies the limitation of any of
// its objects (the station's, a board's) to its one power board, so each
// call replaces all of the one before it.
const char* const limitationKey = "tessard's charging limitation";

// The reader's sources: the root object first, then connector 1 of each
// board in order (source n: board n).
constexpr std::size_t rootSource = 0;

// The position in this list is the source number used in reports. For two boards it holds three
// entries: 0 for the root, 1 and 2 for the boards. The answered_ flags and publish rely on this
// order.
std::vector<PeerSource> sourcesOf(unsigned boards)
{
    std::vector<PeerSource> sources{
        PeerSource::properties(Tessard::rootPath, Tessard::managerInfoInterface, {{"NumberOfPowerBoards", "u"}})};
    for (unsigned board = 1; board <= boards; ++board)
        sources.push_back(PeerSource::properties(Tessard::objectPath(static_cast<int>(board), 1),
                                                 Tessard::connectorInterface,
                                                 {{"ActualVoltage", "ai"}, {"NumberPhases", "u"},
                                                  {"DeratingMaxAmpere", "i"}}));
    return sources;
}

// The type is checked before the cast because cast_dynamic throws on a mismatch. A value of an
// unexpected type therefore reads as none, the same as a missing one.
template <typename T>
std::optional<T> typed(const std::optional<Glib::VariantBase>& value)
{
    if (!value || !value->is_of_type(Glib::Variant<T>::variant_type()))
        return std::nullopt;
    return Glib::VariantBase::cast_dynamic<Glib::Variant<T>>(*value).get();
}

}  // namespace

Tessard::Tessard(TessardSettings settings)
    : settings_(std::move(settings)), lane_(framework::dbus::PeerLane::of(busName))
{
    Gio::init();
    // Without following there is no reader and the values stay unknown, but limitation calls still
    // work because they only need the lane.
    if (!settings_.followOwner)
        return;
    try {
        connection_ = settings_.reads.connection ? settings_.reads.connection
                                                 : framework::dbus::getSystemBusConnection();
        // Board 1 alone is followed until followBoards asks for another number.
        follow(1);
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(LOG_WARNING, "Cannot follow tessard's name: %s", e.what().raw().c_str());
        std::lock_guard<std::mutex> lock(valuesMutex_);
        firstReadDone_ = true;  // nothing will come
    }
}

Tessard::~Tessard()
{
    reader_.reset();
}

std::string Tessard::objectPath(int powerBoard, unsigned connector)
{
    std::string path = rootPath;
    if (powerBoard < 0)
        return path;
    path += "/PowerBoards";
    if (powerBoard == 0)
        return path;
    path += "/" + std::to_string(powerBoard);
    if (connector != 0)
        path += "/Connectors/" + std::to_string(connector);
    return path;
}

// ---- reads -------------------------------------------------------------------

void Tessard::followBoards(unsigned boards)
{
    // Following the same number again would discard the values already read and start over, so it
    // does nothing.
    if (!connection_ || boards == followed_)
        return;
    follow(boards);
}

// The old reader goes first, so that none of its reports can meet the resized vectors. For two
// boards answered_ gets three slots, the root's included, while connectors_ gets two.
// firstReadDone_ falls back to false, as the new set has not been read yet.
void Tessard::follow(unsigned boards)
{
    // The reader of another set of boards reads the present owner afresh.
    reader_.reset();
    followed_ = boards;
    answered_.assign(boards + 1, false);
    {
        std::lock_guard<std::mutex> lock(valuesMutex_);
        connectors_.assign(boards, {});
        firstReadDone_ = false;
    }
    framework::dbus::PeerReaderSettings reads = settings_.reads;
    reads.connection = connection_;
    // The reader follows the connectors' PropertiesChanged itself.
    reads.followChanges = true;
    if (reads.peer.empty())
        reads.peer = "tessard";
    reader_ = std::make_unique<PeerReader>(
        busName, sourcesOf(boards), [this](const PeerReader::Report& report) { onReport(report); }, reads);
}

void Tessard::onReport(const PeerReader::Report& report)
{
    switch (report.change) {
    case PeerReader::Change::NewOwner:
        // Answers belong to one owner, so a change of owner makes every source open again.
        std::fill(answered_.begin(), answered_.end(), false);
        onOwner(reader_ ? reader_->owner() : std::string());
        break;
    case PeerReader::Change::NoOwner:
        std::fill(answered_.begin(), answered_.end(), false);
        onOwner({});
        break;
    case PeerReader::Change::Read:
    case PeerReader::Change::Failed:
        // A signal is no answer to the read.
        if (!report.signalled && report.source < answered_.size())
            answered_[report.source] = true;
        break;
    }
    // Runs after the owner and answer state is updated, since it derives the first-read result
    // from both.
    publish();
}

// Raises generation_ only when an owner appears that differs from the last one and is not the very
// first state seen. If ":1.5" is there at the start, nothing is raised; if it leaves and ":1.9"
// comes, it goes up by one. An absent tessard also counts as a first state, so its later arrival
// raises it. A rebuilt reader that names the same owner again changes nothing.
void Tessard::onOwner(const std::string& owner)
{
    const bool first = !ownerSeen_;
    ownerSeen_ = true;
    if (owner.empty()) {
        // Told once per departure (a reader of other boards reports again).
        if (first || !owner_.empty())
            WALLBOX_LOG(LOG_INFO, "tessard is not on the bus: the limitations wait for it");
        absent_ = true;
        owner_.clear();
        return;
    }
    // The first owner is the tessard lumend started with.
    if (!first && owner != owner_) {
        WALLBOX_LOG(LOG_INFO, "tessard has a new owner %s", owner.c_str());
        ++generation_;
    }
    owner_ = owner;
    absent_ = false;
}

// What the reader holds, for the other threads.
void Tessard::publish()
{
    // The pointer is still null while the reader's constructor runs, so a report from inside it
    // would have nothing to copy.
    if (!reader_)
        return;
    // A failed read counts as answered, so start-up is not held up by it. The check for an empty
    // list is needed because all_of is true for one.
    const bool done = absent_.load() ||
                      (!answered_.empty() && std::all_of(answered_.begin(), answered_.end(), [](bool a) { return a; }));
    std::lock_guard<std::mutex> lock(valuesMutex_);
    boards_ = reader_->variant(rootSource, "NumberOfPowerBoards");
    for (unsigned board = 1; board <= followed_; ++board) {
        Values& values = connectors_[board - 1];
        // Starting from an empty map makes a value disappear here once the reader no longer holds
        // it.
        values.clear();
        for (const char* property : {"ActualVoltage", "NumberPhases", "DeratingMaxAmpere"})
            if (const auto value = reader_->variant(board, property))
                values[property] = *value;
    }
    // Once true it stays true through later owner changes; only follow sets it back.
    firstReadDone_ = firstReadDone_ || done;
}

bool Tessard::firstReadDone() const
{
    std::lock_guard<std::mutex> lock(valuesMutex_);
    return firstReadDone_ || !settings_.followOwner;
}

std::optional<Glib::VariantBase> Tessard::connectorValue(unsigned board, const char* property) const
{
    // Board 0, the station as a whole, is answered with the values of board 1. A board beyond
    // those followed gives none.
    const unsigned read = board == 0 ? 1 : board;
    std::lock_guard<std::mutex> lock(valuesMutex_);
    if (read > connectors_.size())
        return std::nullopt;
    const Values& values = connectors_[read - 1];
    const auto found = values.find(property);
    const std::optional<Glib::VariantBase> value =
        found == values.end() ? std::nullopt : std::optional<Glib::VariantBase>(found->second);
    WALLBOX_LOG(LOG_DEBUG, "got %s of PB: %u: %s", property, read,
                variantText(value.value_or(Glib::VariantBase()), true).c_str());
    return value;
}

std::optional<unsigned> Tessard::readNumberOfPowerBoards() const
{
    std::optional<guint32> count;
    {
        std::lock_guard<std::mutex> lock(valuesMutex_);
        count = typed<guint32>(boards_);
    }
    WALLBOX_LOG(LOG_DEBUG, "got NumberOfPowerBoards: %s", count ? std::to_string(*count).c_str() : "N/A");
    // A larger count is cut to the maximum, while 0 is passed on as it is. Only an unknown count
    // makes getNumberOfPowerBoards fall back to 1.
    if (count && *count > maxPowerBoards) {
        WALLBOX_LOG(LOG_WARNING, "tessard reports %u power boards; serving the first %u", *count, maxPowerBoards);
        return maxPowerBoards;
    }
    return count;
}

unsigned Tessard::getNumberOfPowerBoards() { return readNumberOfPowerBoards().value_or(1); }

std::optional<std::int32_t> Tessard::readActualVoltage() const
{
    // The first phase that reaches a whole volt wins, with the fraction cut off. For {400, 230999,
    // 231000} the first gives 0 and is skipped, and the second gives 230. An empty list, or one
    // with no such phase, yields none, and getActualVoltage then uses its default.
    const auto millivolts = typed<std::vector<gint32>>(connectorValue(1, "ActualVoltage"));
    if (!millivolts)
        return std::nullopt;
    // tessard publishes millivolts; lumend computes in volts. A phase below
    // 1 V carries no voltage.
    for (const gint32 phase : *millivolts)
        if (phase / 1000 > 0)
            return phase / 1000;
    return std::nullopt;
}

std::int32_t Tessard::getActualVoltage() { return readActualVoltage().value_or(defaultVoltage_V); }

std::optional<std::uint32_t> Tessard::getNumberPhases(unsigned board)
{
    return typed<guint32>(connectorValue(board, "NumberPhases"));
}

std::optional<std::int32_t> Tessard::getDeratingMaxAmpere(unsigned board)
{
    return typed<gint32>(connectorValue(board, "DeratingMaxAmpere"));
}

// ---- calls -------------------------------------------------------------------

void Tessard::callMethod(unsigned board, const std::string& method,
                         const Glib::VariantContainerBase& parameters) const
{
    // Connector 0 leaves the connector part out, so the call goes to the board's own object, or to
    // the PowerBoards container for board 0.
    const std::string path = objectPath(static_cast<int>(board), 0);
    WALLBOX_LOG(LOG_DEBUG, "Calling Method: %s.%s (%s): parameters: %s", std::string(powerBoardInterface).c_str(),
                method.c_str(), path.c_str(), variantText(parameters, true).c_str());
    // A negative setting selects the default time-out; 0 is handed on unchanged.
    const auto timeout = std::chrono::milliseconds(settings_.callTimeout_ms < 0 ? defaultCallTimeout_ms
                                                                                : settings_.callTimeout_ms);
    using Kind = framework::dbus::PeerLane::Kind;
    // An exception from the lane is not caught here; deliver turns it into a false result.
    const auto reply =
        lane_->call({path, powerBoardInterface, method, parameters, Kind::Wish, limitationKey, {}, timeout});
    WALLBOX_LOG(LOG_DEBUG, "Method returned: %s", variantText(reply, true).c_str());
}

bool Tessard::updateChargingLimitations(unsigned board, charging::ChargingRateUnit unit, std::int32_t limit,
                                        std::uint32_t numberPhases)
{
    std::map<Glib::ustring, Glib::VariantBase> infos;
    // The unit decides the key, and only one of the two is sent. A power limit of 11000 on three
    // phases becomes powerLimit 11000 as a signed and numberPhases 3 as an unsigned integer.
    infos[unit == charging::ChargingRateUnit::Power ? "powerLimit" : "currentLimit"] =
        Glib::Variant<gint32>::create(limit);
    infos["numberPhases"] = Glib::Variant<guint32>::create(numberPhases);
    const auto parameters = Glib::VariantContainerBase::create_tuple(
        Glib::Variant<std::map<Glib::ustring, Glib::VariantBase>>::create(infos));
    // The evaluation retries a refused update every pass: announce it once.
    WALLBOX_LOG(isFailing("updating", board) ? LOG_DEBUG : LOG_INFO, "updateChargingLimitations ...");
    // The lambda may capture locals by reference because deliver runs it before returning.
    return deliver(board, "updating", [&] { callMethod(board, "UpdateChargingLimitations", parameters); });
}

bool Tessard::removeChargingLimitations(unsigned board)
{
    return deliver(board, "removing", [&] {
        callMethod(board, "RemoveChargingLimitations",
                   Glib::VariantContainerBase::create_tuple(std::vector<Glib::VariantBase>()));
    });
}

// Updating and removing are tracked separately for each board, so a failing update does not mark
// removals as failing. A pair that never failed has no entry and gives false.
bool Tessard::isFailing(const char* what, unsigned board)
{
    std::lock_guard<std::mutex> lock(failureMutex_);
    const auto found = failures_.find({what, board});
    return found != failures_.end() && found->second.failing;
}

// Success clears the failing mark but keeps lastLogged, so a call that alternates between working
// and failing cannot flood the journal. With an interval of 60 s, a failure at 0 s is logged, one
// at 20 s stays quiet even after a success at 10 s, and one at 60 s is logged again.
bool Tessard::deliver(unsigned board, const char* what, const std::function<void()>& call)
{
    const auto key = std::make_pair(std::string(what), board);
    std::string error;
    try {
        call();
        // Taken only after the call has returned, so a slow peer does not block isFailing or other
        // deliveries on this mutex.
        std::lock_guard<std::mutex> lock(failureMutex_);
        if (const auto found = failures_.find(key); found != failures_.end())
            found->second.failing = false;
        return true;
    } catch (...) {
        error = framework::currentExceptionText();
    }
    // The evaluation retries every pass: a lasting failure goes to the
    // journal once per interval, not once per second.
    const auto now = settings_.steadyNow();
    {
        std::lock_guard<std::mutex> lock(failureMutex_);
        // A new entry marks the first failure of this pair, which is logged whatever the clock
        // says, as lastLogged means nothing yet.
        const auto [found, first] = failures_.try_emplace(key);
        Failures& failures = found->second;
        failures.failing = true;
        if (!first && now - failures.lastLogged < settings_.failureLogInterval)
            return false;
        failures.lastLogged = now;
    }
    // Logged after the lock is released, using the text saved in the catch block.
    WALLBOX_LOG(LOG_ERR, "Caught exception while %s charging limitations:", what);
    WALLBOX_LOG(LOG_ERR, "%s", error.c_str());
    return false;
}

}  // namespace dbus
