#pragma once

// Memory for PINs, pass phrases, passwords and key material.
//
// SecureAllocator wipes every block with explicit_bzero before it returns it
// to the heap, so a secret does not outlive its owner in freed memory; this
// includes the old block of a vector that grows. SecureBytes and
// SecureString keep their bytes only in such blocks (a vector has no
// small-string buffer, unlike std::string, whose short contents would never
// be wiped).
//
// Copies made by callers into ordinary strings (a D-Bus argument, a JSON
// value) are outside this protection; keep them short-lived.

#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace Pkcs11 {

template <typename T>
struct SecureAllocator {
    using value_type = T;

    SecureAllocator() noexcept = default;
    template <typename U>
    SecureAllocator(const SecureAllocator<U>&) noexcept
    {
    }

    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept
    {
        if (p != nullptr)
            ::explicit_bzero(p, n * sizeof(T));
        ::operator delete(p);
    }

    template <typename U>
    bool operator==(const SecureAllocator<U>&) const noexcept
    {
        return true;
    }
    template <typename U>
    bool operator!=(const SecureAllocator<U>&) const noexcept
    {
        return false;
    }
};

// Bytes wiped when freed (attribute values, the PIN, key components).
using SecureBytes = std::vector<unsigned char, SecureAllocator<unsigned char>>;

// Wipes the bytes now and frees them.
inline void wipe(SecureBytes& bytes) noexcept
{
    if (!bytes.empty())
        ::explicit_bzero(bytes.data(), bytes.size());
    SecureBytes().swap(bytes);
}

// A byte string wiped when freed; any bytes, NUL included, any length, zero
// included. Not thread-safe, like std::string.
class SecureString {
public:
    SecureString() = default;
    explicit SecureString(std::string_view text) : bytes_(text.begin(), text.end()) {}
    explicit SecureString(const SecureBytes& bytes) : bytes_(bytes.begin(), bytes.end()) {}
    SecureString(const SecureString&) = default;
    SecureString(SecureString&&) noexcept = default;
    SecureString& operator=(const SecureString&) = default;
    SecureString& operator=(SecureString&&) noexcept = default;
    ~SecureString() = default;

    const char* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }
    std::string_view view() const noexcept { return {bytes_.data(), bytes_.size()}; }

    // A plain copy for interfaces that take std::string; the copy is not wiped.
    std::string unprotectedCopy() const { return std::string(view()); }

    void append(std::string_view text) { bytes_.insert(bytes_.end(), text.begin(), text.end()); }
    void clear() noexcept { bytes_.clear(); }
    // Wipes the bytes now and frees them.
    void wipe() noexcept
    {
        if (!bytes_.empty())
            ::explicit_bzero(bytes_.data(), bytes_.size());
        std::vector<char, SecureAllocator<char>>().swap(bytes_);
    }

    bool operator==(std::string_view other) const noexcept { return view() == other; }
    bool operator!=(std::string_view other) const noexcept { return view() != other; }
    bool operator==(const SecureString& other) const noexcept { return view() == other.view(); }

private:
    std::vector<char, SecureAllocator<char>> bytes_;
};

}  // namespace Pkcs11
