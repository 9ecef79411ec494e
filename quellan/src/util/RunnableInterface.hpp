#pragma once

namespace util {

// What the mode loop runs on its main thread for one pass: the Modbus server
// in modes 0 and 1. `run` blocks until the object is told to stop (for the
// server: through the state object's refresh-TCP callback).
class RunnableInterface {
public:
    virtual ~RunnableInterface() = default;
    virtual void run() = 0;
};

}  // namespace util
