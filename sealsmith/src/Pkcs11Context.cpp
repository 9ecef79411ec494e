/*
 * Opens the token for a run and logs in, and finds the slot by a label cleaned of padding before
 * it is compared.
 */
#include "Pkcs11Context.hpp"

#include <algorithm>

namespace sealsmith {

Pkcs11Context::Pkcs11Context(const std::string& modulePath, const std::string& tokenLabel,
                             const Pkcs11::SecureString& pin)
    : module_(std::make_unique<Pkcs11::Module>(modulePath)),
      slot_(findSlotByTokenLabel(*module_, tokenLabel)),
      session_(std::make_unique<Pkcs11::Session>(*module_, slot_, true))
{
    // If the login throws, the session, slot and module built above are released again in reverse
    // order.
    const Pkcs11::SecureBytes pinBytes(pin.data(), pin.data() + pin.size());
    session_->login(CKU_USER, pinBytes);
}

// Members go in reverse order: the session (and with it the login) first,
// then the module.
Pkcs11Context::~Pkcs11Context() = default;

std::string comparableTokenLabel(const CK_TOKEN_INFO& info)
{
    const auto* begin = reinterpret_cast<const char*>(info.label);
    const auto* end = std::find(begin, begin + sizeof(info.label), '\0');
    std::string label(begin, end);
    const auto last = label.find_last_not_of(' ');
    // For a label of blanks only, npos + 1 wraps to 0 and erase would empty it; "web" plus 29
    // blanks gives last = 2 and keeps "web".
    if (last != std::string::npos)
        label.erase(last + 1);
    return label;
}

CK_SLOT_ID findSlotByTokenLabel(const Pkcs11::Module& module, const std::string& label)
{
    return module.findSlotByTokenLabel(label, comparableTokenLabel);
}

}  // namespace sealsmith
