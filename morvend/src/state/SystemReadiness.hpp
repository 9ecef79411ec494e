#pragma once

namespace morvend::state {

// Whether the whole wallbox is ready: the source of SystemReady on
// com.kovanta.State2.Box. The service monitor implements it; read on the
// main-loop thread, which is also the only writer.
class SystemReadiness {
public:
    virtual ~SystemReadiness() = default;
    virtual bool isSystemReady() const = 0;
};

}  // namespace morvend::state
