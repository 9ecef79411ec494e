#include "Pkcs11/AttributeTemplate.hpp"

#include <algorithm>

namespace Pkcs11 {

AttributeTemplate& AttributeTemplate::add(CK_ATTRIBUTE_TYPE type, const unsigned char* bytes, std::size_t length)
{
    // A zero-length value still gets a valid pointer: some modules refuse
    // a null pValue even with ulValueLen 0. The block, at least one byte,
    // is taken while the vector is empty and the bytes are written into it
    // once; moving the vector into the deque keeps the block. (A reserve(1)
    // after the copy has a reallocation path that never runs but that GCC
    // 12 at -O3 reports as an overflow, since it cannot tell that the copy
    // already has room.)
    SecureBytes value;
    value.reserve(std::max<std::size_t>(length, 1));
    value.assign(bytes, bytes + length);
    SecureBytes& kept = values_.emplace_back(std::move(value));
    attributes_.push_back(CK_ATTRIBUTE{type, kept.data(), static_cast<CK_ULONG>(kept.size())});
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
