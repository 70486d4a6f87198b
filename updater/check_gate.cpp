/*
 * Lets one run go at a time and folds requests made meanwhile into a single repeat, which finish()
 * reports to the runner.
 */
#include "updater/check_gate.hpp"

namespace zavik::updater {

bool CheckGate::request() {
    std::lock_guard lock(mutex_);
    if (!running_) {
        running_ = true;
        return true;
    }
    again_ = true;
    return false;
}

bool CheckGate::finish() {
    std::lock_guard lock(mutex_);
    if (again_) {
        again_ = false;
        return true;
    }
    running_ = false;
    return false;
}

}  // namespace zavik::updater
