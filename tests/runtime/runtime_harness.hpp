#pragma once
// A runtime on the headless toolkit, with a recorder of what the loop reported.
#include <memory>
#include <optional>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/dispatch.hpp"

#include "platform/toolkit/headless/headless_toolkit.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/window_creation.hpp"
#include "runtime/window_request.hpp"

namespace zavik::runtime::testing {

namespace headless = platform::toolkit::headless;

inline std::string event_name(const AppLifecycleEvent& event) {
    using E = AppLifecycleEvent;
    if (event.is<E::LoopStarted>()) return "LoopStarted";
    if (event.is<E::LoopResumed>()) return "LoopResumed";
    if (event.is<E::EventsDrained>()) return "EventsDrained";
    if (event.is<E::LastWindowClosed>()) return "LastWindowClosed";
    if (event.is<E::LoopEnded>()) return "LoopEnded";
    if (event.is<E::AppPayload>()) return "AppPayload";
    const auto* changed = event.get_if<E::WindowChanged>();
    using W = WindowStateEvent;
    std::string kind = changed->event.is<W::CloseRequested>() ? "CloseRequested"
                       : changed->event.is<W::Destroyed>()    ? "Destroyed"
                       : changed->event.is<W::Focus>()        ? "Focus"
                       : changed->event.is<W::Resize>()       ? "Resize"
                                                              : "Other";
    return "WindowChanged:" + changed->label + ":" + kind;
}

inline WindowRequest test_request(std::string label = "main") {
    auto request = new_window_request(NativeWindowSettings{}, WebviewSettings{}, std::move(label));
    return std::move(*request);
}

struct Harness {
    headless::HeadlessEventLoop* loop = nullptr;
    Runtime runtime;
    LoopContext context;
    // What the loop reported, EventsDrained left out.
    std::vector<std::string> log;
    std::optional<int> status;

    Harness() {
        auto owned = std::make_unique<headless::HeadlessEventLoop>();
        loop = owned.get();
        runtime = create_runtime_shared_state(std::move(owned));
        context = runtime.context;
    }

    CreatedWindow create(std::string label = "main") {
        auto created = create_window_on_loop_thread(runtime, test_request(std::move(label)));
        return std::move(*created);
    }

    // The native window behind a runtime window id, or 0.
    platform::toolkit::NativeWindowId native(WindowId id) const {
        for (auto native_id : loop->windows()) {
            if (context.window_ids->find(native_id) == id) {
                return native_id;
            }
        }
        return 0;
    }

    // Runs the body on a worker thread once the loop has started, then ends
    // the loop as the system would.
    void run_worker(std::function<void()> body) {
        std::thread worker;
        auto* headless_loop = loop;
        runtime.start_callbacks.push_back([&, headless_loop](auto&) {
            worker = std::thread([&, headless_loop] {
                body();
                headless_loop->quit(0);
            });
        });
        run();
        worker.join();
    }

    // From a worker: runs the function on the loop thread and waits for it.
    void on_loop(std::function<void()> function) const {
        auto [sender, receiver] = make_reply_channel<bool>();
        (void)deliver_loop_message(context, LoopMessage(LoopMessage::Job{
                                                [function = std::move(function), reply = std::move(sender)]() mutable {
                                                    function();
                                                    reply.send(true);
                                                }}));
        (void)receiver.recv();
    }

    // Loop thread only: the headless window behind a runtime window id.
    headless::HeadlessWindow& window_of(const CreatedWindow& created) const {
        return *loop->window(native(created.dispatcher.window_id()));
    }

    void run(AppCallback extra = {}) {
        // The loop object goes with the runtime: keep the pointer valid by
        // letting run_event_loop own it only for the run.
        run_event_loop(
            std::move(runtime),
            [this, extra = std::move(extra)](const AppLifecycleEvent& event) {
                if (!event.is<AppLifecycleEvent::EventsDrained>()) {
                    log.push_back(event_name(event));
                }
                if (extra) {
                    extra(event);
                }
            },
            [this](int code) {
                status = code;
                log.push_back("exit:" + std::to_string(code));
            });
        loop = nullptr;
    }
};

}  // namespace zavik::runtime::testing
