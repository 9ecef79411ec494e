#include "tessard/src/issues/ErrorParser.hpp"

#include "framework/Logger.hpp"

#include <kex/CommandSet.hpp>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <exception>
#include <filesystem>
#include <system_error>

namespace PowerBoardManager {

namespace {

std::string joinPath(const std::string& directory, const std::string& name)
{
    if (directory.empty() || directory.back() == '/')
        return directory + name;
    return directory + "/" + name;
}

}  // namespace

ErrorParser::ErrorParser(Kovanta_ChargePlatform::EvseSystemType systemType, const std::string& directory)
    : path_(joinPath(directory, fileName)), warningCodes_(readWarningCodes(path_, systemType))
{
    // The list is device data that the image brings: without it the board's
    // warnings reach the observers as errors, which the journal should say.
    std::error_code error;
    if (!std::filesystem::exists(path_, error) && !error)
        WALLBOX_LOG(LOG_WARNING, "%s is missing: no fault code of the board counts as a warning, every one is "
                                 "reported as an error", path_.c_str());
}

std::set<std::int32_t> ErrorParser::readWarningCodes(const std::string& path,
                                                     Kovanta_ChargePlatform::EvseSystemType systemType)
{
    namespace pt = boost::property_tree;
    try {
        pt::ptree tree;
        // Default flags: attributes ("<xmlattr>") and comments ("<xmlcomment>")
        // stay children of their element, so either inside "warnings" makes
        // the list invalid as a whole.
        pt::read_xml(path, tree);
        const std::string& name = Kex::evseSystemTypeName(systemType);
        const pt::ptree& warnings = tree.get_child(pt::ptree::path_type(name + ".warnings", '.'));
        std::set<std::int32_t> codes;
        for (const auto& child : warnings)
            codes.insert(static_cast<std::int32_t>(std::stoi(child.second.data(), nullptr, 10)));
        return codes;
    } catch (const std::exception&) {
        // Missing file, bad XML, unknown system type, no such element, a text
        // that is not a number: no warning codes.
        return {};
    }
}

void ErrorParser::splitFaultCodes(const std::vector<Kovanta_ChargePlatform::PowerBoardError>& faultCodes,
                                  std::vector<Kovanta_ChargePlatform::PowerBoardError>& errors,
                                  std::vector<Kovanta_ChargePlatform::PowerBoardError>& warnings) const
{
    for (const auto code : faultCodes) {
        if (warningCodes_.count(static_cast<std::int32_t>(code)) != 0)
            warnings.push_back(code);
        else
            errors.push_back(code);
    }
}

}  // namespace PowerBoardManager
