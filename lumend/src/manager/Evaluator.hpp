#pragma once

#include <functional>

namespace charging {

// What the evaluation scheduler runs: one pass that works out and delivers
// the limit of every power board. Implemented by ChargingProfileManager.
class Evaluator {
public:
    virtual ~Evaluator() = default;

    // One evaluation pass. Called on the scheduler's thread.
    virtual void evaluate() = 0;

    // Installs the function the evaluator calls when a pass is due before
    // the next period (a transaction has started); empty removes it. The
    // function must be callable from any thread and must not call back into
    // the evaluator. Without one the evaluator runs such a pass itself, on
    // the thread that made it due.
    virtual void setEvaluationRequest(std::function<void()> request) = 0;
};

}  // namespace charging
