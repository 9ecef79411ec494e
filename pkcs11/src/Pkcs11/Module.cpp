#include "Pkcs11/Module.hpp"

#include "Pkcs11/Error.hpp"

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <mutex>

namespace Pkcs11 {
namespace {

// One loaded library's initialisation, shared by its Modules.
struct Initialisation {
    CK_FUNCTION_LIST* functions = nullptr;
    unsigned users = 0;  // Modules of the library alive
    bool ours = false;   // C_Initialize was made here, so C_Finalize is too
};

// Guards `initialisations` and every C_Initialize and C_Finalize made here,
// so that no Module starts on a library that another one is finalising.
std::mutex initialisationsMutex;
// By dlopen handle: one per loaded library, whatever path reached it.
std::map<void*, Initialisation> initialisations;

}  // namespace

void Module::LibraryCloser::operator()(void* handle) const noexcept
{
    ::dlclose(handle);
}

Module::Module(const std::string& path) : path_(path)
{
    library_.reset(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!library_) {
        const char* reason = ::dlerror();
        throw ModuleLoadError("cannot load PKCS#11 module " + path + ": " + (reason ? reason : "unknown error"));
    }
    const std::lock_guard<std::mutex> lock(initialisationsMutex);
    const auto shared = initialisations.find(library_.get());
    if (shared != initialisations.end()) {
        ++shared->second.users;
        functions_ = shared->second.functions;
        return;
    }

    auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library_.get(), "C_GetFunctionList"));
    if (getFunctionList == nullptr)
        throw ModuleLoadError("PKCS#11 module " + path + " has no C_GetFunctionList");
    check("C_GetFunctionList", getFunctionList(&functions_));
    if (functions_ == nullptr)
        throw ModuleLoadError("PKCS#11 module " + path + " gave no function list");

    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    const CK_RV rv = functions_->C_Initialize(&args);
    if (rv != CKR_CRYPTOKI_ALREADY_INITIALIZED)
        check("C_Initialize", rv);
    initialisations.emplace(library_.get(), Initialisation{functions_, 1, rv == CKR_OK});
}

Module::~Module()
{
    const std::lock_guard<std::mutex> lock(initialisationsMutex);
    const auto shared = initialisations.find(library_.get());
    if (--shared->second.users > 0)
        return;
    if (shared->second.ours)
        functions_->C_Finalize(nullptr);
    initialisations.erase(shared);
}

std::vector<CK_SLOT_ID> Module::slots(bool tokenPresent) const
{
    // The count may grow between the two calls (a token plugged in).
    for (;;) {
        CK_ULONG count = 0;
        check("C_GetSlotList", functions_->C_GetSlotList(tokenPresent, nullptr, &count));
        std::vector<CK_SLOT_ID> ids(count);
        const CK_RV rv = functions_->C_GetSlotList(tokenPresent, ids.data(), &count);
        if (rv == CKR_BUFFER_TOO_SMALL)
            continue;
        check("C_GetSlotList", rv);
        ids.resize(count);
        return ids;
    }
}

CK_TOKEN_INFO Module::tokenInfo(CK_SLOT_ID slot) const
{
    CK_TOKEN_INFO info{};
    check("C_GetTokenInfo", functions_->C_GetTokenInfo(slot, &info));
    return info;
}

std::string Module::tokenLabel(const CK_TOKEN_INFO& info)
{
    const auto* begin = reinterpret_cast<const char*>(info.label);
    const auto* end = std::find(begin, begin + sizeof(info.label), '\0');
    std::string label(begin, end);
    const auto last = label.find_last_not_of(' ');
    label.erase(last == std::string::npos ? 0 : last + 1);
    return label;
}

CK_SLOT_ID Module::findSlotByTokenLabel(const std::string& label, LabelRule rule) const
{
    for (const CK_SLOT_ID slot : slots(false)) {
        if (rule(tokenInfo(slot)) == label)
            return slot;
    }
    throw Error("token \"" + label + "\"", CKR_TOKEN_NOT_PRESENT);
}

}  // namespace Pkcs11
