/*
 * Plays the lumend daemon on a message bus for tests: it takes charging profiles by method call,
 * keeps them per board and reports both what was called and what is installed. The handlers
 * registered in the constructor decode the GVariant parameters into plain structs and change
 * installed_ under profilesMutex_. profileCalls, addedProfiles and waitForProfileCalls work from
 * the calls the base class recorded, whereas installedProfiles reads the state left after
 * replacements and removals. Objects and handlers have to be in place before join.
 */
#include <peers/FakeLumend.hpp>

#include "InterfaceDocument.hpp"
#include "Paths.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <typeinfo>

namespace testtools {

namespace {

constexpr const char* config1 = "com.kovanta.Config1";

// g_variant_get_child_value returns a reference the caller owns, so the wrapper is built with
// false to take it over; true would add a second reference that nobody drops.
Glib::VariantBase child(const Glib::VariantBase& container, gsize index)
{
    return Glib::VariantBase(g_variant_get_child_value(const_cast<GVariant*>(container.gobj()), index), false);
}

gsize childCount(const Glib::VariantBase& container)
{
    return g_variant_n_children(const_cast<GVariant*>(container.gobj()));
}

std::uint32_t u32Of(const Glib::VariantBase& value)
{
    return g_variant_get_uint32(const_cast<GVariant*>(value.gobj()));
}

// Child 1 of an entry is the v container, so its own child is taken to store the bare value.
// {'unit': <uint32 1>} thus gives a plain u, which the type check in strictU32 can recognise. A
// key given twice keeps its last value.
ProfileOptions optionsOf(const Glib::VariantBase& dictionary)
{
    ProfileOptions options;
    for (gsize i = 0; i < childCount(dictionary); ++i) {
        const Glib::VariantBase entry = child(dictionary, i);
        const Glib::VariantBase key = child(entry, 0);
        const Glib::VariantBase boxed = child(entry, 1);
        options[g_variant_get_string(const_cast<GVariant*>(key.gobj()), nullptr)] = child(boxed, 0);
    }
    return options;
}

std::vector<LumendQuery> queriesOf(const Glib::VariantContainerBase& parameters)
{
    std::vector<LumendQuery> queries;
    // Null parameters or another signature give an empty list, not an error, so such a call
    // removes nothing. The child access below depends on this check.
    if (!parameters.gobj() || parameters.get_type_string() != "(aa{sv})")
        return queries;
    const Glib::VariantBase array = child(parameters, 0);
    for (gsize i = 0; i < childCount(array); ++i)
        queries.push_back({optionsOf(child(array, i))});
    return queries;
}

std::vector<LumendProfile> profilesOf(const Glib::VariantContainerBase& parameters)
{
    std::vector<LumendProfile> profiles;
    if (!parameters.gobj() || parameters.get_type_string() != "(a(uuuu(ua(uia{sv})a{sv})a{sv}))")
        return profiles;
    const Glib::VariantBase array = child(parameters, 0);
    for (gsize i = 0; i < childCount(array); ++i)
        profiles.push_back(FakeLumend::decodeProfile(child(array, i)));
    return profiles;
}

// The value under `key` as u, as lumend reads it: std::bad_cast for another type.
std::optional<std::uint32_t> strictU32(const ProfileOptions& entries, const char* key)
{
    auto it = entries.find(key);
    if (it == entries.end())
        return std::nullopt;
    if (!it->second.is_of_type(Glib::Variant<guint32>::variant_type()))
        throw std::bad_cast();
    return u32Of(it->second);
}

}  // namespace

FakeLumend::FakeLumend(const std::string& address, FakeLumendOptions options)
    : PeerService(address, name), powerBoards_(options.powerBoards)
{
    const InterfaceDocument document = InterfaceDocument::load(LUMEND_INTERFACE_FILE);
    const std::string management = document.interfaceXml(managementInterface);
    addObject(rootPath, {document.interfaceXml(config1)});
    // Board 0 alone gets the extension interface, so RemoveChargingProfilesOverall is offered
    // there. With powerBoards 2, boards 1 and 2 follow with the management interface.
    addObject(boardPath(0), {management, document.interfaceXml(extensionInterface)});
    for (unsigned board = 1; board <= powerBoards_; ++board)
        addObject(boardPath(board), {management});
    addMethod(managementInterface, "AddChargingProfiles",
              [this](const PeerCall& call) { return addChargingProfiles(call); });
    addMethod(managementInterface, "RemoveChargingProfiles",
              [this](const PeerCall& call) { return removeChargingProfiles(call); });
    addMethod(managementInterface, "GetCompositeSchedule",
              [this](const PeerCall& call) { return getCompositeSchedule(call); });
    addMethod(extensionInterface, "RemoveChargingProfilesOverall",
              [this](const PeerCall& call) { return removeChargingProfilesOverall(call); });
    if (options.joinBus)
        join();
}

FakeLumend::~FakeLumend()
{
    // The handlers capture this and use installed_ and profilesMutex_, which are gone by the time
    // the base class destructor runs. Leaving therefore happens here, while they still exist.
    leave();
}

std::string FakeLumend::boardPath(unsigned board)
{
    return peerpaths::board(rootPath, board);
}

LumendProfile FakeLumend::decodeProfile(const Glib::VariantBase& element)
{
    // The fixed child indexes and typed getters below rely on exactly this signature, so anything
    // else is refused first, a null element included.
    if (!element.gobj() || element.get_type_string() != "(uuuu(ua(uia{sv})a{sv})a{sv})")
        throw std::invalid_argument("not a charging profile: " +
                                    (element.gobj() ? element.get_type_string() : std::string("(none)")));
    LumendProfile profile;
    profile.raw = element;
    profile.id = u32Of(child(element, 0));
    profile.stackLevel = u32Of(child(element, 1));
    profile.purpose = u32Of(child(element, 2));
    profile.kind = u32Of(child(element, 3));
    const Glib::VariantBase schedule = child(element, 4);
    profile.rateUnit = u32Of(child(schedule, 0));
    const Glib::VariantBase periods = child(schedule, 1);
    for (gsize i = 0; i < childCount(periods); ++i) {
        const Glib::VariantBase period = child(periods, i);
        profile.periods.push_back({u32Of(child(period, 0)),
                                   g_variant_get_int32(const_cast<GVariant*>(child(period, 1).gobj())),
                                   optionsOf(child(period, 2))});
    }
    profile.scheduleOptions = optionsOf(child(schedule, 2));
    profile.options = optionsOf(child(element, 5));
    return profile;
}

Glib::VariantContainerBase FakeLumend::addChargingProfiles(const PeerCall& call)
{
    const unsigned board = peerpaths::boardOf(call.path);
    const std::vector<LumendProfile> added = profilesOf(call.parameters);
    // Held over the whole loop, so installedProfiles sees the board before or after a call, not
    // halfway through.
    std::lock_guard<std::mutex> lock(profilesMutex_);
    std::vector<LumendProfile>& installed = installed_[board];
    for (const LumendProfile& profile : added) {
        // A profile replaces one with the same id, or with the same stack level and purpose. Say
        // id 1 is at level 0 and id 2 at level 1, with equal purpose: adding id 1 at level 1
        // overwrites the first by id, then the erase below drops id 2 for its level, leaving one
        // profile. Nothing before the found position can match, since find_if stops at the first.
        auto same = std::find_if(installed.begin(), installed.end(), [&](const LumendProfile& present) {
            return present.id == profile.id ||
                   (present.stackLevel == profile.stackLevel && present.purpose == profile.purpose);
        });
        if (same != installed.end()) {
            *same = profile;
            // A second match (other id, same level and purpose) goes too.
            installed.erase(std::remove_if(std::next(same), installed.end(),
                                           [&](const LumendProfile& present) {
                                               return present.id == profile.id ||
                                                      (present.stackLevel == profile.stackLevel &&
                                                       present.purpose == profile.purpose);
                                           }),
                            installed.end());
        } else {
            installed.push_back(profile);
        }
    }
    return {};
}

// Applies the queries in order under one lock. When a query throws, the removals made by those
// before it stay in effect.
void FakeLumend::removeOnBoard(const std::vector<LumendQuery>& queries, unsigned board)
{
    std::lock_guard<std::mutex> lock(profilesMutex_);
    std::vector<LumendProfile>& installed = installed_[board];
    for (const LumendQuery& query : queries) {
        const std::optional<std::uint32_t> id = strictU32(query.entries, "chargingProfileId");
        // An id decides alone: the other entries are then neither type-checked nor held to the
        // purpose rules below.
        if (id) {
            installed.erase(std::remove_if(installed.begin(), installed.end(),
                                           [&](const LumendProfile& profile) { return profile.id == *id; }),
                            installed.end());
            continue;
        }
        const std::optional<std::uint32_t> purpose = strictU32(query.entries, "chargingProfilePurpose");
        const std::optional<std::uint32_t> stackLevel = strictU32(query.entries, "stackLevel");
        // An empty optional compares unequal to 3u and 1u, so a query without a purpose passes
        // both checks.
        if (purpose == 3u && board == 0)
            throw std::invalid_argument("TxProfile profiles need to be powerboard specific.");
        if (purpose == 1u && board != 0)
            throw std::invalid_argument("ChargingStationMaxProfile profiles need to be powerboard unspecific.");
        // With neither criterion the predicate below would match each profile and empty the board,
        // so such a query is skipped.
        if (!purpose && !stackLevel)
            continue;
        installed.erase(std::remove_if(installed.begin(), installed.end(),
                                       [&](const LumendProfile& profile) {
                                           return (!purpose || profile.purpose == *purpose) &&
                                                  (!stackLevel || profile.stackLevel == *stackLevel);
                                       }),
                        installed.end());
    }
}

Glib::VariantContainerBase FakeLumend::removeChargingProfiles(const PeerCall& call)
{
    removeOnBoard(queriesOf(call.parameters), peerpaths::boardOf(call.path));
    return {};
}

// Runs the queries on boards 1 to powerBoards_ and leaves board 0 alone. The lock is taken anew
// for each board, so a reader may find some boards done and others not. A query for purpose 1
// without an id throws at board 1.
Glib::VariantContainerBase FakeLumend::removeChargingProfilesOverall(const PeerCall& call)
{
    const std::vector<LumendQuery> queries = queriesOf(call.parameters);
    for (unsigned board = 1; board <= powerBoards_; ++board)
        removeOnBoard(queries, board);
    return {};
}

// Answers with a well-formed but empty schedule of type (uua(uia{sv})a{sv}): the current time in
// seconds, the unit asked for or 1, no periods and no options. Installed profiles play no part, so
// no lock is needed.
Glib::VariantContainerBase FakeLumend::getCompositeSchedule(const PeerCall& call) const
{
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const ProfileOptions infos = optionsOf(child(call.parameters, 1));
    const std::uint32_t unit = strictU32(infos, "unit").value_or(1);
    using Period = std::tuple<guint32, gint32, std::map<Glib::ustring, Glib::VariantBase>>;
    return Glib::VariantContainerBase::create_tuple(
        {Glib::Variant<guint32>::create(static_cast<guint32>(now.count())), Glib::Variant<guint32>::create(unit),
         Glib::Variant<std::vector<Period>>::create({}),
         Glib::Variant<std::map<Glib::ustring, Glib::VariantBase>>::create({})});
}

// Decodes the recorded calls afresh and in their order, leaving out GetCompositeSchedule. The raw
// parameters are kept too, which shows what arrived when a signature did not match and the decoded
// list is empty.
std::vector<LumendCall> FakeLumend::profileCalls() const
{
    std::vector<LumendCall> result;
    for (const PeerCall& call : calls()) {
        if (call.method != "AddChargingProfiles" && call.method != "RemoveChargingProfiles" &&
            call.method != "RemoveChargingProfilesOverall")
            continue;
        LumendCall entry;
        entry.board = peerpaths::boardOf(call.path);
        entry.method = call.method;
        entry.parameters = call.parameters;
        if (call.method == "AddChargingProfiles")
            entry.profiles = profilesOf(call.parameters);
        else
            entry.queries = queriesOf(call.parameters);
        result.push_back(std::move(entry));
    }
    return result;
}

bool FakeLumend::waitForProfileCalls(std::size_t count, std::chrono::milliseconds timeout) const
{
    return waitForCallsWhere(
        [count](const std::vector<PeerCall>& received) {
            // The whole list is recounted, so count is a total and not a number of further calls:
            // after two calls, waiting for one more means passing 3.
            std::size_t seen = 0;
            for (const PeerCall& call : received) {
                seen += call.method == "AddChargingProfiles" || call.method == "RemoveChargingProfiles" ||
                                call.method == "RemoveChargingProfilesOverall"
                            ? 1
                            : 0;
            }
            return seen >= count;
        },
        timeout);
}

// Gives history, not state: profiles since replaced or removed are still listed, and one added
// twice appears twice.
std::vector<LumendProfile> FakeLumend::addedProfiles(unsigned board) const
{
    std::vector<LumendProfile> added;
    for (const LumendCall& call : profileCalls()) {
        if (call.board == board)
            added.insert(added.end(), call.profiles.begin(), call.profiles.end());
    }
    return added;
}

std::vector<LumendProfile> FakeLumend::installedProfiles(unsigned board) const
{
    std::lock_guard<std::mutex> lock(profilesMutex_);
    // The method is const, so find is used where operator[] would insert; a board without an entry
    // reads as empty.
    auto it = installed_.find(board);
    return it == installed_.end() ? std::vector<LumendProfile>() : it->second;
}

}  // namespace testtools
