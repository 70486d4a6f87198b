#pragma once
// The two channel shapes of the runtime: a one-shot reply channel (a getter
// waits on it; dropping the sender without an answer closes it) and an
// unbounded multi-producer channel that is read once without waiting (the
// close- and exit-prevent channels).
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zavik::runtime {

namespace detail {
template <class T>
struct ReplyState {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool sender_alive = true;
};
}  // namespace detail

template <class T>
class ReplySender {
public:
    explicit ReplySender(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&& other) noexcept {
        close();
        state_ = std::move(other.state_);
        return *this;
    }
    ReplySender(const ReplySender&) = delete;
    ReplySender& operator=(const ReplySender&) = delete;
    ~ReplySender() { close(); }

    // Sends the one answer and closes the channel.
    void send(T value) {
        if (!state_) {
            return;
        }
        {
            std::lock_guard lock(state_->mutex);
            state_->value = std::move(value);
            state_->sender_alive = false;
        }
        state_->ready.notify_all();
        state_.reset();
    }

private:
    void close() {
        if (!state_) {
            return;
        }
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_alive = false;
        }
        state_->ready.notify_all();
        state_.reset();
    }
    std::shared_ptr<detail::ReplyState<T>> state_;
};

template <class T>
class ReplyReceiver {
public:
    explicit ReplyReceiver(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}
    // Waits without a time limit; absent when the sender went without answering.
    std::optional<T> recv() {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return state_->value.has_value() || !state_->sender_alive; });
        return std::move(state_->value);
    }

private:
    std::shared_ptr<detail::ReplyState<T>> state_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_channel() {
    auto state = std::make_shared<detail::ReplyState<T>>();
    return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

namespace detail {
template <class T>
struct PreventState {
    std::mutex mutex;
    std::deque<T> values;
};
}  // namespace detail

// Copies share one channel; any thread may send.
template <class T>
class PreventSender {
public:
    explicit PreventSender(std::shared_ptr<detail::PreventState<T>> state) : state_(std::move(state)) {}
    void send(T value) const {
        std::lock_guard lock(state_->mutex);
        state_->values.push_back(std::move(value));
    }
    bool operator==(const PreventSender& other) const { return state_ == other.state_; }

private:
    std::shared_ptr<detail::PreventState<T>> state_;
};

template <class T>
class PreventReceiver {
public:
    explicit PreventReceiver(std::shared_ptr<detail::PreventState<T>> state) : state_(std::move(state)) {}
    // The first value sent so far, without waiting.
    std::optional<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        if (state_->values.empty()) {
            return std::nullopt;
        }
        T value = std::move(state_->values.front());
        state_->values.pop_front();
        return value;
    }

private:
    std::shared_ptr<detail::PreventState<T>> state_;
};

template <class T>
std::pair<PreventSender<T>, PreventReceiver<T>> make_prevent_channel() {
    auto state = std::make_shared<detail::PreventState<T>>();
    return {PreventSender<T>(state), PreventReceiver<T>(state)};
}

}  // namespace zavik::runtime
