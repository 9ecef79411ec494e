#include <kex/FrameBuilder.hpp>

#include <kex/Crc16.hpp>
#include <kex/Exceptions.hpp>

namespace Kex {

void FrameBuilder::setCrcUsage(bool use) { useCrc_ = use; }

void FrameBuilder::buildFrame(const std::string& payload)
{
    startMarker_ = "*";
    endMarker_ = "\r";
    crcSeparator_ = ":";
    crc_ = 0;
    payload_ = payload;
    if (useCrc_)
        determineCrc();
    concatenate();
}

std::string FrameBuilder::getFrame() const { return frame_; }

void FrameBuilder::determineCrc()
{
    // A miss is the normal first build of a payload, so it is looked up
    // directly instead of through lookUpCrc's exception.
    const auto found = crcCache_.find(payload_);
    if (found != crcCache_.end()) {
        crc_ = found->second;
        return;
    }
    crc_ = crc16(payload_);
    crcCache_.emplace(payload_, crc_);
}

std::uint32_t FrameBuilder::lookUpCrc() const
{
    const auto found = crcCache_.find(payload_);
    if (found == crcCache_.end())
        throw CrcNotFound();
    return found->second;
}

void FrameBuilder::concatenate()
{
    frame_.clear();
    frame_.append(startMarker_).append(payload_);
    if (useCrc_)
        frame_.append(crcSeparator_).append(std::to_string(crc_));
    frame_.append(endMarker_);
}

}  // namespace Kex
