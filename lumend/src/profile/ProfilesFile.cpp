#include "lumend/src/profile/ProfilesFile.hpp"

#include "framework/configuration/AtomicFile.hpp"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <exception>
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
    return morvend::configuration::writeFileAtomically(path_, text(slots));
}

ProfilesFile::Content ProfilesFile::load(std::size_t slotCount) const
{
    Content content;
    content.slots.resize(slotCount);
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
    }
    return content;
}

}  // namespace charging
