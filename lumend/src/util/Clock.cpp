/*
 * Reads the system's wall clock as whole seconds since the Unix epoch.
 */
#include "lumend/src/util/Clock.hpp"

#include <chrono>

namespace charging {

EpochSeconds SystemClock::now() const
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace charging
