#include "Pkcs11/Module.hpp"

#include "Pkcs11/Error.hpp"

#include <algorithm>
#include <cstring>
#include <dlfcn.h>

namespace Pkcs11 {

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
    auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library_.get(), "C_GetFunctionList"));
    if (getFunctionList == nullptr)
        throw ModuleLoadError("PKCS#11 module " + path + " has no C_GetFunctionList");
    check("C_GetFunctionList", getFunctionList(&functions_));
    if (functions_ == nullptr)
        throw ModuleLoadError("PKCS#11 module " + path + " gave no function list");

    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    check("C_Initialize", functions_->C_Initialize(&args));
}

Module::~Module()
{
    functions_->C_Finalize(nullptr);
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

CK_SLOT_ID Module::findSlotByTokenLabel(const std::string& label) const
{
    for (const CK_SLOT_ID slot : slots(false)) {
        if (tokenLabel(tokenInfo(slot)) == label)
            return slot;
    }
    throw Error("token \"" + label + "\"", CKR_TOKEN_NOT_PRESENT);
}

}  // namespace Pkcs11
