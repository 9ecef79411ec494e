#include "lumend/src/profile/ProfilesFile.hpp"

#include "framework/configuration/AtomicFile.hpp"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace charging {

ProfilesFile::ProfilesFile(std::string path) : path_(std::move(path)) {}

std::string ProfilesFile::text(const ProfileSlots& slots)
{
    std::string text = "[";
    bool firstSlot = true;
    for (const auto& slot : slots) {
        if (!firstSlot)
            text += ",";
        firstSlot = false;
        text += "\n\t[";
        bool firstProfile = true;
        for (const auto& profile : slot) {
            if (!firstProfile)
                text += ",";
            firstProfile = false;
            text += "\n";
            text += profile.toJson("\t\t");
        }
        text += "\n\t]";
    }
    text += "\n]\n";
    return text;
}

std::string ProfilesFile::save(const ProfileSlots& slots) const
{
    return framework::configuration::writeFileAtomically(path_, text(slots));
}

ProfilesFile::Content ProfilesFile::load(std::size_t slotCount) const
{
    Content content;
    content.slots.resize(slotCount);
    std::error_code statusError;
    if (!std::filesystem::exists(path_, statusError) && !statusError) {
        content.missing = true;
        return content;
    }
    try {
        boost::property_tree::ptree tree;
        boost::property_tree::read_json(path_, tree);
        std::size_t slot = 0;
        for (const auto& inner : tree) {
            if (slot >= slotCount)
                break;
            for (const auto& element : inner.second)
                content.slots[slot].emplace_back(element.second);
            ++slot;
        }
    } catch (const std::exception& e) {
        content.error = e.what();
        keepCopy(content);
    }
    return content;
}

void ProfilesFile::keepCopy(Content& content) const
{
    std::error_code missing;
    if (!std::filesystem::exists(path_, missing))
        return;
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in || !bytes) {
        content.keepError = "cannot read " + path_;
        return;
    }
    const std::string copy = path_ + ".unreadable";
    content.keepError = framework::configuration::writeFileAtomically(copy, bytes.str());
    if (content.keepError.empty())
        content.keptAs = copy;
}

}  // namespace charging
