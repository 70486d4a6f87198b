#pragma once
// The process-wide task runtime: every module command, update check and
// child-event forwarder runs here, never on the loop thread.
//
// A task is a plain callable. Our commands block (file I/O, HTTP, dialogs
// waiting for the user), so the worker pool grows while every worker is busy
// and shrinks back when the extra workers idle; a long wait never starves the
// other calls. Blocking waits for a result go to a separate pool.
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/pages/reply.hpp"

namespace asio {
class io_context;
}

namespace zavik::core {

using Task = std::move_only_function<void()>;

// Makes the runtime and its first workers. The program calls it at
// start-up, so that it is never first made under a page's load (its making
// cannot fail softly); other users get it on first use.
void start_task_runtime();

// Starts the task on a worker thread and returns at once. Nothing waits for
// it: an exception that escapes the task is logged and ends only that task.
// When every worker is busy and no thread can be added (the client's thread
// budget or the system's limit), the task waits for a worker; false, with the
// task dropped, when there is no worker at all or no memory to queue it.
// Never throws.
bool start_task(Task task) noexcept;

// The task boundary of a page call: runs `body` on a worker with the call's
// reply handle. The call is answered exactly once whatever the body does: an
// exception that escapes it becomes an error reply with its text, a body
// that returns without answering gets the handle's own fallback answer, and
// a task no worker can take answers "failed to spawn thread".
void start_call_task(ReplyHandle reply, std::move_only_function<void(ReplyHandle&)> body);

// Whether the calling thread belongs to the runtime at the moment: a worker,
// a blocking-pool thread, or a thread inside wait_on_task_with_handle.
bool thread_has_runtime_context();

// The runtime's I/O and timer driver (run by the worker threads), for work
// that needs timers or sockets.
asio::io_context& task_runtime_io_context();

namespace detail {
// Runs the job to its end on a blocking-pool thread (from a runtime thread)
// or on the calling thread (elsewhere). An exception of the job is rethrown
// to the caller.
void wait_from_any_thread(std::move_only_function<void()> job);
// Runs the job on the calling thread; fatal on a thread that drives runtime
// tasks (a worker, or a thread already inside such a wait).
void wait_with_handle(std::move_only_function<void()> job);

template <class F, class Wait>
auto wait_for_result(F&& work, Wait wait) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        wait([&work] { work(); });
    } else {
        std::optional<R> result;
        wait([&work, &result] { result.emplace(work()); });
        return std::move(*result);
    }
}
}  // namespace detail

// Runs `work` to completion and returns its result; safe on every thread.
// On a runtime thread the wait moves to the blocking pool, so that no worker
// drives a wait itself; when that pool has no thread and none can start, a
// std::runtime_error "failed to spawn thread" is thrown and `work` never runs.
template <class F>
auto wait_on_task_from_any_thread(F&& work) -> std::invoke_result_t<F&> {
    return detail::wait_for_result(std::forward<F>(work), detail::wait_from_any_thread);
}

// The calling thread drives `work` to completion while the workers go on
// with every other task. Fatal on a thread that already drives runtime tasks.
template <class F>
auto wait_on_task_with_handle(F&& work) -> std::invoke_result_t<F&> {
    return detail::wait_for_result(std::forward<F>(work), detail::wait_with_handle);
}

}  // namespace zavik::core
