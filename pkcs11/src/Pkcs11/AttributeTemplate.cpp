#include "Pkcs11/AttributeTemplate.hpp"

namespace Pkcs11 {

AttributeTemplate& AttributeTemplate::add(CK_ATTRIBUTE_TYPE type, const unsigned char* bytes, std::size_t length)
{
    SecureBytes& value = values_.emplace_back(bytes, bytes + length);
    // A zero-length value still gets a valid pointer: some modules refuse
    // a null pValue even with ulValueLen 0.
    value.reserve(1);
    attributes_.push_back(CK_ATTRIBUTE{type, value.data(), static_cast<CK_ULONG>(value.size())});
    return *this;
}

AttributeTemplate& AttributeTemplate::addBool(CK_ATTRIBUTE_TYPE type, bool value)
{
    const unsigned char byte = value ? CK_TRUE : CK_FALSE;
    return add(type, &byte, 1);
}

AttributeTemplate& AttributeTemplate::addUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    return add(type, reinterpret_cast<const unsigned char*>(&value), sizeof(value));
}

AttributeTemplate& AttributeTemplate::addBytes(CK_ATTRIBUTE_TYPE type, std::string_view bytes)
{
    return add(type, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

AttributeTemplate& AttributeTemplate::addBytes(CK_ATTRIBUTE_TYPE type, const SecureBytes& bytes)
{
    return add(type, bytes.data(), bytes.size());
}

}  // namespace Pkcs11
