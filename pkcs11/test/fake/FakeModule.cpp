// A PKCS#11 module for tests: the functions the store uses, over an
// in-memory state that the test controls through FakeModuleControl.h.

#include "FakeModuleControl.h"

#include "Pkcs11/Pkcs11.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Bytes = std::string;

// Answers the PKCS#11 calls of the store from one in-memory State and lets the tests prepare and
// inspect that state. The store gets the function table from C_GetFunctionList and calls the fake
// functions through it, while the tests use the fake_ functions; both sides take the same mutex.
// Each PKCS#11 call first looks for an injected failure, then checks that the module is
// initialised, and then works on slots, sessions and objects. Finalising drops sessions and login
// but keeps objects and counters, so a test can look at them after the store is gone.
struct Slot {
    CK_SLOT_ID id = 0;
    bool hasToken = true;
    std::string label;
    std::string pin;
};

// Attribute values are raw bytes, as a caller would pass them. An absent type differs from an
// empty value: the first gives CKR_ATTRIBUTE_TYPE_INVALID on reading, the second a length of 0.
struct Object {
    CK_SLOT_ID slot = 0;
    std::map<CK_ATTRIBUTE_TYPE, Bytes> attributes;
};

// Holds at most one search. The results are the handles not handed out yet, and searching stays
// true even when they have run out, until the search is closed.
struct SessionState {
    CK_SLOT_ID slot = 0;
    bool searching = false;
    std::vector<CK_OBJECT_HANDLE> results;
};

// The default values are the state after a reset. Handles count up from 1, so 0, the invalid
// handle of PKCS#11, is not given out, and a destroyed object's handle is not used again before
// the next reset.
struct State {
    std::vector<Slot> slots;
    std::map<CK_OBJECT_HANDLE, Object> objects;
    std::map<CK_SESSION_HANDLE, SessionState> sessions;
    std::map<std::string, std::pair<CK_RV, long>> failures;  // rv, calls left (-1: all)
    CK_OBJECT_HANDLE nextObject = 1;
    CK_SESSION_HANDLE nextSession = 1;
    bool initialized = false;
    bool loggedIn = false;
    unsigned long valueReads = 0;
    // Counts successful calls only; a refused second C_Initialize does not raise it.
    unsigned long initializeCount = 0;
    unsigned long initializeFlags = 0;
};

std::mutex mutex;  // guards state
State state;

// Gives the injected error for a function, or CKR_OK if there is none, and uses up one of its
// calls. The caller must hold the mutex. An entry {rv, 1} drops to 0 and is erased, so the next
// call works again; with -1 the count is left alone and the error stays.
CK_RV failure(const char* function)
{
    const auto it = state.failures.find(function);
    if (it == state.failures.end())
        return CKR_OK;
    // Copied first, because erasing the entry makes the iterator invalid.
    const CK_RV rv = it->second.first;
    if (it->second.second > 0 && --it->second.second == 0)
        state.failures.erase(it);
    return rv;
}

// Returns the first slot with this id, or null. The pointer leads into the vector, so it must not
// be kept beyond the lock: adding a slot may move the elements.
Slot* findSlot(CK_SLOT_ID id)
{
    for (auto& slot : state.slots) {
        if (slot.id == id)
            return &slot;
    }
    return nullptr;
}

Bytes boolBytes(bool value)
{
    return Bytes(1, value ? '\x01' : '\x00');
}

// Uses the memory layout of the host, the same bytes a caller's CK_ULONG has, so that matches()
// can compare them directly.
Bytes ulongBytes(CK_ULONG value)
{
    return Bytes(reinterpret_cast<const char*>(&value), sizeof(value));
}

// Each wanted attribute must exist with the same length and bytes. An empty search matches every
// object, since all_of is true for an empty range.
bool matches(const Object& object, const std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>>& search)
{
    return std::all_of(search.begin(), search.end(), [&object](const auto& wanted) {
        const auto it = object.attributes.find(wanted.first);
        return it != object.attributes.end() && it->second == wanted.second;
    });
}

// Has to stay a plain sequence of statements at the top of a function: inside a block of its own
// the lock would end with the macro instead of covering the whole call. The injected failure comes
// before the check for initialisation, so it also hits, and is used up by, a call to a module that
// is not initialised. C_Initialize is exempt from that check, or the module could not be started.
#define FAKE_ENTER(name)                                   \
    std::lock_guard<std::mutex> lock(mutex);               \
    if (const CK_RV injected = failure(name); injected)    \
        return injected;                                   \
    if (!state.initialized && std::strcmp(name, "C_Initialize") != 0) \
        return CKR_CRYPTOKI_NOT_INITIALIZED;

// Fills the pointer only on success. It leads into the session map and is meant for use under the
// lock the caller already holds.
CK_RV sessionOf(CK_SESSION_HANDLE handle, SessionState** session)
{
    const auto it = state.sessions.find(handle);
    if (it == state.sessions.end())
        return CKR_SESSION_HANDLE_INVALID;
    *session = &it->second;
    return CKR_OK;
}

CK_RV fakeInitialize(void* args)
{
    FAKE_ENTER("C_Initialize");
    // Makes a forgotten C_Finalize visible, as the next user of the module gets this error.
    if (state.initialized)
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    // PKCS#11 allows null arguments, which are recorded here as flags 0.
    state.initializeFlags = args ? static_cast<CK_C_INITIALIZE_ARGS*>(args)->flags : 0;
    state.initialized = true;
    ++state.initializeCount;
    return CKR_OK;
}

CK_RV fakeFinalize(void*)
{
    FAKE_ENTER("C_Finalize");
    state.initialized = false;
    state.sessions.clear();
    state.loggedIn = false;
    return CKR_OK;
}

// Follows the two-call pattern: a null list asks for the number, a second call fetches the ids.
// With two slots and room for one, count becomes 2 and the call returns CKR_BUFFER_TOO_SMALL
// without writing an id. The order is that in which the slots were added.
CK_RV fakeGetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* list, CK_ULONG* count)
{
    FAKE_ENTER("C_GetSlotList");
    std::vector<CK_SLOT_ID> ids;
    for (const auto& slot : state.slots) {
        // With tokenPresent false, slots without token are listed too; asking for their token
        // information then fails.
        if (!tokenPresent || slot.hasToken)
            ids.push_back(slot.id);
    }
    if (list == nullptr) {
        *count = ids.size();
        return CKR_OK;
    }
    if (*count < ids.size()) {
        *count = ids.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(ids.begin(), ids.end(), list);
    *count = ids.size();
    return CKR_OK;
}

CK_RV fakeGetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO* info)
{
    FAKE_ENTER("C_GetTokenInfo");
    const Slot* slot = findSlot(id);
    if (slot == nullptr)
        return CKR_SLOT_ID_INVALID;
    if (!slot->hasToken)
        return CKR_TOKEN_NOT_PRESENT;
    std::memset(info, 0, sizeof(*info));
    // The label field is filled with blanks and has no terminator. "zelk3" takes 5 of the 32 bytes
    // and leaves 27 blanks; a longer label is cut at 32.
    std::memset(info->label, ' ', sizeof(info->label));
    std::memcpy(info->label, slot->label.data(), std::min(slot->label.size(), sizeof(info->label)));
    info->flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
    return CKR_OK;
}

// The flags are not looked at, so read-only and read-write sessions behave alike here.
CK_RV fakeOpenSession(CK_SLOT_ID id, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE* handle)
{
    FAKE_ENTER("C_OpenSession");
    const Slot* slot = findSlot(id);
    if (slot == nullptr)
        return CKR_SLOT_ID_INVALID;
    if (!slot->hasToken)
        return CKR_TOKEN_NOT_PRESENT;
    *handle = state.nextSession++;
    state.sessions[*handle].slot = id;
    return CKR_OK;
}

CK_RV fakeCloseSession(CK_SESSION_HANDLE handle)
{
    FAKE_ENTER("C_CloseSession");
    if (state.sessions.erase(handle) == 0)
        return CKR_SESSION_HANDLE_INVALID;
    // In PKCS#11 the login ends with the last session, even without C_Logout.
    if (state.sessions.empty())
        state.loggedIn = false;
    return CKR_OK;
}

CK_RV fakeLogin(CK_SESSION_HANDLE handle, CK_USER_TYPE, unsigned char* pin, CK_ULONG length)
{
    FAKE_ENTER("C_Login");
    SessionState* session = nullptr;
    if (const CK_RV rv = sessionOf(handle, &session); rv)
        return rv;
    // The login is one flag for the whole module, not one per session or slot. It is checked
    // before the PIN, so a second login gives this error even with a wrong PIN.
    if (state.loggedIn)
        return CKR_USER_ALREADY_LOGGED_IN;
    // The slot cannot be null here: a session is opened only on an existing slot, and a reset,
    // which removes slots, removes the sessions as well. The length comes from the caller, so NUL
    // or carriage return bytes count in the comparison.
    if (findSlot(session->slot)->pin != std::string(reinterpret_cast<const char*>(pin), length))
        return CKR_PIN_INCORRECT;
    state.loggedIn = true;
    return CKR_OK;
}

CK_RV fakeLogout(CK_SESSION_HANDLE handle)
{
    FAKE_ENTER("C_Logout");
    SessionState* session = nullptr;
    if (const CK_RV rv = sessionOf(handle, &session); rv)
        return rv;
    if (!state.loggedIn)
        return CKR_USER_NOT_LOGGED_IN;
    state.loggedIn = false;
    return CKR_OK;
}

// Does the whole search at once and stores the handles; C_FindObjects merely hands them out.
// Objects created afterwards do not show up in a running search, and objects of other slots are
// left out.
CK_RV fakeFindObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE* search, CK_ULONG count)
{
    FAKE_ENTER("C_FindObjectsInit");
    SessionState* session = nullptr;
    if (const CK_RV rv = sessionOf(handle, &session); rv)
        return rv;
    // A search that was not closed with C_FindObjectsFinal blocks the next one on this session.
    if (session->searching)
        return CKR_OPERATION_ACTIVE;
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> wanted;
    for (CK_ULONG i = 0; i < count; ++i)
        wanted.emplace_back(search[i].type, Bytes(static_cast<const char*>(search[i].pValue), search[i].ulValueLen));
    session->results.clear();
    for (const auto& [objectHandle, object] : state.objects) {
        if (object.slot == session->slot && matches(object, wanted))
            session->results.push_back(objectHandle);
    }
    session->searching = true;
    return CKR_OK;
}

// Hands out the next handles and removes them from the list. With three results and max 2, the
// calls give 2, 1 and then 0; a count of 0 with CKR_OK tells the caller that the search is
// finished.
CK_RV fakeFindObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE* objects, CK_ULONG max, CK_ULONG* count)
{
    FAKE_ENTER("C_FindObjects");
    SessionState* session = nullptr;
    if (const CK_RV rv = sessionOf(handle, &session); rv)
        return rv;
    if (!session->searching)
        return CKR_OPERATION_NOT_INITIALIZED;
    *count = std::min<CK_ULONG>(max, session->results.size());
    std::copy_n(session->results.begin(), *count, objects);
    session->results.erase(session->results.begin(), session->results.begin() + static_cast<long>(*count));
    return CKR_OK;
}

CK_RV fakeFindObjectsFinal(CK_SESSION_HANDLE handle)
{
    FAKE_ENTER("C_FindObjectsFinal");
    SessionState* session = nullptr;
    if (const CK_RV rv = sessionOf(handle, &session); rv)
        return rv;
    if (!session->searching)
        return CKR_OPERATION_NOT_INITIALIZED;
    session->searching = false;
    session->results.clear();
    return CKR_OK;
}

// Works through all attributes even after an error, as PKCS#11 asks for, so the others are still
// filled in. If several fail, the error of the last one is returned.
CK_RV fakeGetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE objectHandle, CK_ATTRIBUTE* attributes,
                            CK_ULONG count)
{
    FAKE_ENTER("C_GetAttributeValue");
    SessionState* session = nullptr;
    if (const CK_RV rv = sessionOf(handle, &session); rv)
        return rv;
    const auto object = state.objects.find(objectHandle);
    if (object == state.objects.end())
        return CKR_OBJECT_HANDLE_INVALID;
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& attribute = attributes[i];
        // Counts each request for the value, including one that only asks for its length, so one
        // logical read may add more than 1.
        if (attribute.type == CKA_VALUE)
            ++state.valueReads;
        const auto it = object->second.attributes.find(attribute.type);
        if (it == object->second.attributes.end()) {
            attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_ATTRIBUTE_TYPE_INVALID;
        } else if (attribute.pValue == nullptr) {
            attribute.ulValueLen = it->second.size();
        } else if (attribute.ulValueLen < it->second.size()) {
            attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_BUFFER_TOO_SMALL;
        } else {
            std::memcpy(attribute.pValue, it->second.data(), it->second.size());
            attribute.ulValueLen = it->second.size();
        }
    }
    return result;
}

// Stores the attributes as given, without adding defaults. A flag the caller leaves out stays
// absent, and reading it later gives CKR_ATTRIBUTE_TYPE_INVALID.
CK_RV fakeCreateObject(CK_SESSION_HANDLE handle, CK_ATTRIBUTE* attributes, CK_ULONG count,
                       CK_OBJECT_HANDLE* objectHandle)
{
    FAKE_ENTER("C_CreateObject");
    SessionState* session = nullptr;
    if (const CK_RV rv = sessionOf(handle, &session); rv)
        return rv;
    Object object;
    object.slot = session->slot;
    for (CK_ULONG i = 0; i < count; ++i) {
        object.attributes[attributes[i].type] =
            Bytes(static_cast<const char*>(attributes[i].pValue), attributes[i].ulValueLen);
    }
    *objectHandle = state.nextObject++;
    state.objects[*objectHandle] = object;
    return CKR_OK;
}

CK_RV fakeDestroyObject(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE objectHandle)
{
    FAKE_ENTER("C_DestroyObject");
    SessionState* session = nullptr;
    if (const CK_RV rv = sessionOf(handle, &session); rv)
        return rv;
    const auto object = state.objects.find(objectHandle);
    if (object == state.objects.end())
        return CKR_OBJECT_HANDLE_INVALID;
    const auto destroyable = object->second.attributes.find(CKA_DESTROYABLE);
    // Only an explicit single zero byte forbids destruction; an object without this attribute can
    // be destroyed.
    if (destroyable != object->second.attributes.end() && destroyable->second == boolBytes(false))
        return CKR_ACTION_PROHIBITED;
    state.objects.erase(object);
    return CKR_OK;
}

CK_FUNCTION_LIST makeFunctionList()
{
    // Cleared first, so each function that is not set below stays a null pointer. A store that
    // starts to use another function needs it added here.
    CK_FUNCTION_LIST list{};
    list.version = {2, 40};
    list.C_Initialize = fakeInitialize;
    list.C_Finalize = fakeFinalize;
    list.C_GetSlotList = fakeGetSlotList;
    list.C_GetTokenInfo = fakeGetTokenInfo;
    list.C_OpenSession = fakeOpenSession;
    list.C_CloseSession = fakeCloseSession;
    list.C_Login = fakeLogin;
    list.C_Logout = fakeLogout;
    list.C_FindObjectsInit = fakeFindObjectsInit;
    list.C_FindObjects = fakeFindObjects;
    list.C_FindObjectsFinal = fakeFindObjectsFinal;
    list.C_GetAttributeValue = fakeGetAttributeValue;
    list.C_CreateObject = fakeCreateObject;
    list.C_DestroyObject = fakeDestroyObject;
    return list;
}

// Has static storage because callers keep the pointer from C_GetFunctionList for as long as the
// module is loaded.
CK_FUNCTION_LIST functionList = makeFunctionList();

}  // namespace

extern "C" {

// Exported explicitly, so the loader finds the symbol even when the module is built with hidden
// visibility. It works before C_Initialize, since a caller needs the table to reach that function,
// but a failure can be injected here as well.
__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (const CK_RV injected = failure("C_GetFunctionList"); injected)
        return injected;
    *list = &functionList;
    return CKR_OK;
}

// Drops everything, including injected failures, counters and open sessions, and lets the handles
// start at 1 again. Handles from before the reset must not be used afterwards.
void fake_reset(void)
{
    std::lock_guard<std::mutex> lock(mutex);
    state = State{};
}

// Appends without looking for the same id. For duplicates, lookups by id find the slot added
// first.
void fake_add_slot(unsigned long id, int has_token, const char* label, const char* pin)
{
    std::lock_guard<std::mutex> lock(mutex);
    state.slots.push_back(Slot{id, has_token != 0, label, pin});
}

// Plants a data object directly, without session or login, and with the flags set to true. The
// value has an explicit length and may contain NUL bytes; application and label end at the first
// NUL.
unsigned long fake_add_object(unsigned long slot, const char* application, const char* label, const char* value,
                              unsigned long value_length)
{
    std::lock_guard<std::mutex> lock(mutex);
    Object object;
    object.slot = slot;
    object.attributes[CKA_CLASS] = ulongBytes(CKO_DATA);
    object.attributes[CKA_TOKEN] = boolBytes(true);
    object.attributes[CKA_LABEL] = label;
    // An empty application is left out altogether, so a search that names an application does not
    // match this object.
    if (application[0] != '\0')
        object.attributes[CKA_APPLICATION] = application;
    object.attributes[CKA_VALUE] = Bytes(value, value_length);
    object.attributes[CKA_PRIVATE] = boolBytes(true);
    object.attributes[CKA_DESTROYABLE] = boolBytes(true);
    object.attributes[CKA_MODIFIABLE] = boolBytes(true);
    object.attributes[CKA_COPYABLE] = boolBytes(true);
    const CK_OBJECT_HANDLE handle = state.nextObject++;
    state.objects[handle] = object;
    return handle;
}

// The handle must belong to an existing object, because the map would otherwise create a new one
// under it. Bytes are stored unchecked, which allows malformed values such as a flag of two bytes.
void fake_set_attribute(unsigned long object, unsigned long type, const unsigned char* bytes, unsigned long length)
{
    std::lock_guard<std::mutex> lock(mutex);
    state.objects[object].attributes[type] = Bytes(reinterpret_cast<const char*>(bytes), length);
}

// Stays in force for each later call of this function until it is set to CKR_OK or the state is
// reset.
void fake_fail(const char* function, unsigned long rv)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (rv == CKR_OK)
        state.failures.erase(function);
    else
        state.failures[function] = {rv, -1};
}

// Hits just the next call. It replaces a lasting failure set for the same function, which does not
// come back afterwards.
void fake_fail_once(const char* function, unsigned long rv)
{
    std::lock_guard<std::mutex> lock(mutex);
    state.failures[function] = {rv, 1};
}

unsigned long fake_value_reads(void)
{
    std::lock_guard<std::mutex> lock(mutex);
    return state.valueReads;
}

unsigned long fake_initialize_count(void)
{
    std::lock_guard<std::mutex> lock(mutex);
    return state.initializeCount;
}

// Reads the map directly, so it works without a session and after the store has finalised the
// module.
unsigned long fake_object_count(unsigned long slot)
{
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<unsigned long>(std::count_if(state.objects.begin(), state.objects.end(),
                                                    [slot](const auto& entry) { return entry.second.slot == slot; }));
}

unsigned long fake_open_sessions(void)
{
    std::lock_guard<std::mutex> lock(mutex);
    return state.sessions.size();
}

int fake_initialized(void)
{
    std::lock_guard<std::mutex> lock(mutex);
    return state.initialized ? 1 : 0;
}

int fake_logged_in(void)
{
    std::lock_guard<std::mutex> lock(mutex);
    return state.loggedIn ? 1 : 0;
}

// Keeps the flags of the last successful C_Initialize, also after C_Finalize.
unsigned long fake_initialize_flags(void)
{
    std::lock_guard<std::mutex> lock(mutex);
    return state.initializeFlags;
}

// Copies at most size bytes but returns the full length, so a caller can tell that its buffer was
// too small. It gives -1 when there is no such object, which keeps that case apart from an empty
// value with length 0.
long fake_object_value(unsigned long slot, const char* label, unsigned long index, char* buffer, unsigned long size)
{
    std::lock_guard<std::mutex> lock(mutex);
    unsigned long seen = 0;
    for (const auto& [handle, object] : state.objects) {
        const auto it = object.attributes.find(CKA_LABEL);
        if (object.slot != slot || it == object.attributes.end() || it->second != label)
            continue;
        // Counts the matches in the order of their handles. For index 1 the first match compares 0
        // and is skipped, and the second compares 1 and is taken.
        if (seen++ != index)
            continue;
        const Bytes& value = object.attributes.at(CKA_VALUE);
        std::memcpy(buffer, value.data(), std::min<unsigned long>(size, value.size()));
        return static_cast<long>(value.size());
    }
    return -1;
}

}  // extern "C"
