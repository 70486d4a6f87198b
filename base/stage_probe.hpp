#pragma once
// Where a page call's time goes. A benchmark installs a probe and sees each
// stage as a call passes it; the program itself installs none, so a stage
// then costs one relaxed load and a branch.
#include <atomic>
#include <cstdint>

namespace zavik::base {

enum class CallStage : std::uint8_t {
    received,          // the page's message reached the loop thread
    checked,           // decoded, key and scope checked; about to dispatch
    command_started,   // the command began on its worker
    answered,          // the command gave its answer
    reply_queued,      // the reply script was built and posted to the loop
    reply_evaluating,  // the loop thread hands a script to the webview
};
inline constexpr std::size_t kCallStageCount = 6;

using CallStageProbe = void (*)(CallStage);

namespace detail {
inline std::atomic<CallStageProbe> call_stage_probe{nullptr};
}

inline void set_call_stage_probe(CallStageProbe probe) { detail::call_stage_probe.store(probe); }

inline void mark_call_stage(CallStage stage) {
    if (auto probe = detail::call_stage_probe.load(std::memory_order_relaxed)) probe(stage);
}

}  // namespace zavik::base
