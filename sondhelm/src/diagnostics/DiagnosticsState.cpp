/*
 * Looks up the name of an upload state number in a constant map.
 */
#include "sondhelm/src/diagnostics/DiagnosticsState.hpp"

namespace diagnostics {

const std::map<std::int32_t, std::string> stateNames = {
    {BadMessage, "BadMessage"}, {Idle, "Idle"},         {NotSupportedOperation, "NotSupportedOperation"},
    {PermissionDenied, "PermissionDenied"}, {Uploaded, "Uploaded"}, {UploadFailed, "UploadFailed"},
    {Uploading, "Uploading"},
};

const std::string& stateName(std::int32_t state)
{
    const auto found = stateNames.find(state);
    if (found == stateNames.end())
        throw StateUnknown();
    // The reference points into the map, which is never changed, so callers need no copy.
    return found->second;
}

}  // namespace diagnostics
