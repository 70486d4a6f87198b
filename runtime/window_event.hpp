#pragma once
// What the event loop reports: lifecycle events to the application callback
// and state events to each window's listeners.
#include <any>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "config/window_url.hpp"
#include "runtime/channels.hpp"
#include "runtime/size_position.hpp"

namespace zavik::runtime {

// The only value of the exit-prevent channel.
struct ExitPrevent {};

struct WindowStateEvent {
    struct Resize {
        PhysicalSize size;
    };
    struct Move {
        PhysicalPosition position;
    };
    // Send true to keep the window open; only the first value counts.
    struct CloseRequested {
        PreventSender<bool> signal_tx;
    };
    struct Destroyed {};
    struct Focus {
        bool focused = false;
    };
    struct ScaleChange {
        double scale_factor = 1.0;
        PhysicalSize new_inner_size;
    };
    struct FileDrop {
        enum class Kind { Hover, Drop, Cancelled };
        Kind kind = Kind::Drop;
        std::vector<std::filesystem::path> paths;
    };
    struct ThemeChanged {
        config::WindowTheme theme = config::WindowTheme::Light;
    };

    using Value = std::variant<Resize, Move, CloseRequested, Destroyed, Focus, ScaleChange, FileDrop, ThemeChanged>;
    Value value;

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }
};

struct AppLifecycleEvent {
    struct LoopStarted {};
    struct LoopResumed {};
    struct WindowChanged {
        std::string label;
        WindowStateEvent event;
    };
    struct EventsDrained {};
    // Send a prevent notice to keep the process running without windows.
    struct LastWindowClosed {
        PreventSender<ExitPrevent> exit_tx;
    };
    struct LoopEnded {};
    struct AppPayload {
        std::any payload;
    };

    using Value = std::variant<LoopStarted, LoopResumed, WindowChanged, EventsDrained, LastWindowClosed, LoopEnded,
                               AppPayload>;
    Value value;

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }
};

}  // namespace zavik::runtime
