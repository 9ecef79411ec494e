#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Kex {

// Builds the request frames of the KEX link:
//   "*" payload [":" CRC-16 of the payload in unsigned decimal] "\r"
// No length field, nothing escaped, no line feed. CRCs are cached per payload
// for the life of the builder, so polled commands are checksummed once.
//
// One builder belongs to one command handler; it holds no lock, the owner
// serialises all calls.
class FrameBuilder {
public:
    // Whether frames carry the CRC field; applies from the next build on.
    void setCrcUsage(bool use);

    // Builds the frame for the payload (the command word with its optional
    // argument). Never fails on any payload.
    void buildFrame(const std::string& payload);

    // A copy of the last frame built; empty before the first build.
    std::string getFrame() const;

    // Sets the CRC of the current payload from the cache, computing and
    // caching it on a miss.
    void determineCrc();

    // The cached CRC of the current payload; throws Kex::CrcNotFound when the
    // payload has no cache entry.
    std::uint32_t lookUpCrc() const;

    // Composes the frame from markers, payload and (with CRC use) the CRC field.
    void concatenate();

private:
    std::string startMarker_ = "*";
    std::string endMarker_ = "\r";
    std::string crcSeparator_ = ":";
    std::string payload_;
    std::uint32_t crc_ = 0;
    std::map<std::string, std::uint32_t, std::less<>> crcCache_;
    std::string frame_;
    bool useCrc_ = true;
};

}  // namespace Kex
