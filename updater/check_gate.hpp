#pragma once
// At most one update check runs at a time. A request that comes while one
// runs is folded into one more check, started when the running one ends:
// none is lost, and a page that asks a thousand times in a row starts two
// checks, not a thousand prompts holding a thousand workers.
#include <mutex>

namespace zavik::updater {

class CheckGate {
public:
    // True: no check runs, and the caller starts one now. False: the request
    // is folded into the check that follows the running one.
    bool request();
    // Called when a check ends. True: a request came meanwhile, and the
    // caller starts the check that answers it now (the gate stays taken).
    bool finish();

private:
    std::mutex mutex_;
    bool running_ = false;
    bool again_ = false;
};

}  // namespace zavik::updater
