#pragma once

// A PKCS#11 attribute template that owns the values it points to.

#include "Pkcs11/Pkcs11.hpp"
#include "Pkcs11/SecureBuffer.hpp"

#include <deque>
#include <string_view>
#include <vector>

namespace Pkcs11 {

// Attributes in the order they were added, each value held in memory that
// is wiped when the template goes (values may be secrets or key parts).
// The pointers handed to the module stay valid while the template lives and
// is not changed. Not copyable (the CK_ATTRIBUTE array points into it).
class AttributeTemplate {
public:
    AttributeTemplate() = default;
    AttributeTemplate(const AttributeTemplate&) = delete;
    AttributeTemplate& operator=(const AttributeTemplate&) = delete;
    AttributeTemplate(AttributeTemplate&&) = default;
    AttributeTemplate& operator=(AttributeTemplate&&) = default;

    // A CK_BBOOL attribute (CKA_TOKEN, CKA_PRIVATE, ...).
    AttributeTemplate& addBool(CK_ATTRIBUTE_TYPE type, bool value);
    // A CK_ULONG attribute (CKA_CLASS, CKA_KEY_TYPE, CKA_MODULUS_BITS, ...).
    AttributeTemplate& addUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    // A byte-string attribute (CKA_LABEL, CKA_VALUE, ...); empty allowed.
    AttributeTemplate& addBytes(CK_ATTRIBUTE_TYPE type, std::string_view bytes);
    AttributeTemplate& addBytes(CK_ATTRIBUTE_TYPE type, const SecureBytes& bytes);

    CK_ATTRIBUTE* data() noexcept { return attributes_.data(); }
    CK_ULONG size() const noexcept { return attributes_.size(); }

private:
    AttributeTemplate& add(CK_ATTRIBUTE_TYPE type, const unsigned char* bytes, std::size_t length);

    std::deque<SecureBytes> values_;  // deque: adding never moves earlier values
    std::vector<CK_ATTRIBUTE> attributes_;
};

}  // namespace Pkcs11
