#pragma once
// The completion of one script evaluation: called once, when the webview has
// run the script, or when the script is dropped on its way (its window gone,
// the loop closed). Whoever holds it last calls it, so a sender that waits
// for it is never left waiting.
#include <functional>
#include <utility>

namespace zavik::platform::toolkit {

class EvaluationDone {
public:
    EvaluationDone() = default;
    explicit EvaluationDone(std::move_only_function<void()> done) : done_(std::move(done)) {}
    EvaluationDone(EvaluationDone&& other) noexcept : done_(std::exchange(other.done_, nullptr)) {}
    EvaluationDone& operator=(EvaluationDone&& other) noexcept {
        if (this != &other) {
            finish();
            done_ = std::exchange(other.done_, nullptr);
        }
        return *this;
    }
    EvaluationDone(const EvaluationDone&) = delete;
    EvaluationDone& operator=(const EvaluationDone&) = delete;
    ~EvaluationDone() { finish(); }

    explicit operator bool() const { return static_cast<bool>(done_); }
    void finish() {
        if (auto done = std::exchange(done_, nullptr)) done();
    }

private:
    std::move_only_function<void()> done_;
};

}  // namespace zavik::platform::toolkit
