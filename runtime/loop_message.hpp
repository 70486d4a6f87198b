#pragma once
// The messages through which every thread reaches the loop thread. Each
// window-message kind carries its kind number; dispatch handles each one.
#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/url.hpp"
#include "config/window_url.hpp"
#include "platform/toolkit/toolkit.hpp"
#include "runtime/channels.hpp"
#include "runtime/loop_context.hpp"
#include "runtime/runtime_error.hpp"
#include "runtime/size_position.hpp"

namespace zavik::runtime {

struct WindowMessage {
    struct RunWithWebview {
        static constexpr std::uint8_t kind = 0;
        std::move_only_function<void(std::shared_ptr<toolkit::Webview>)> run;
    };
    struct AddWindowListener {
        static constexpr std::uint8_t kind = 1;
        ListenerId id;
        WindowEventHandler handler;
    };
    struct AddMenuListener {
        static constexpr std::uint8_t kind = 2;
        ListenerId id;
        MenuEventHandler handler;
    };
    struct PageUrl {
        static constexpr std::uint8_t kind = 3;
        ReplySender<base::Url> reply;
    };
    struct ScaleFactor {
        static constexpr std::uint8_t kind = 4;
        ReplySender<double> reply;
    };
    struct InnerPosition {
        static constexpr std::uint8_t kind = 5;
        ReplySender<std::expected<PhysicalPosition, RuntimeError>> reply;
    };
    struct OuterPosition {
        static constexpr std::uint8_t kind = 6;
        ReplySender<std::expected<PhysicalPosition, RuntimeError>> reply;
    };
    struct InnerSize {
        static constexpr std::uint8_t kind = 7;
        ReplySender<PhysicalSize> reply;
    };
    struct OuterSize {
        static constexpr std::uint8_t kind = 8;
        ReplySender<PhysicalSize> reply;
    };
    struct IsDecorated {
        static constexpr std::uint8_t kind = 13;
        ReplySender<bool> reply;
    };
    struct IsResizable {
        static constexpr std::uint8_t kind = 14;
        ReplySender<bool> reply;
    };
    struct IsVisible {
        static constexpr std::uint8_t kind = 18;
        ReplySender<bool> reply;
    };
    struct WindowTitle {
        static constexpr std::uint8_t kind = 19;
        ReplySender<std::string> reply;
    };
    struct CurrentTheme {
        static constexpr std::uint8_t kind = 25;
        ReplySender<config::WindowTheme> reply;
    };
    struct Center {
        static constexpr std::uint8_t kind = 26;
    };
    struct SetTitle {
        static constexpr std::uint8_t kind = 32;
        std::string title;
    };
    struct Show {
        static constexpr std::uint8_t kind = 39;
    };
    struct Hide {
        static constexpr std::uint8_t kind = 40;
    };
    // Never dispatched: the event loop takes it first.
    struct Close {
        static constexpr std::uint8_t kind = 41;
    };
    struct SetIcon {
        static constexpr std::uint8_t kind = 51;
        std::shared_ptr<const toolkit::Icon> icon;
    };
    struct RequestRepaint {
        static constexpr std::uint8_t kind = 60;
    };

    using Value = std::variant<RunWithWebview, AddWindowListener, AddMenuListener, PageUrl, ScaleFactor, InnerPosition,
                               OuterPosition, InnerSize, OuterSize, IsDecorated, IsResizable, IsVisible, WindowTitle,
                               CurrentTheme, Center, SetTitle, Show, Hide, Close, SetIcon, RequestRepaint>;
    Value value;

    std::uint8_t kind() const {
        return std::visit([](const auto& m) { return std::decay_t<decltype(m)>::kind; }, value);
    }
};

struct PageMessage {
    struct RunScript {
        std::string script;
    };
    struct FocusChanged {
        bool focused = false;
    };
    struct PrintPage {};

    using Value = std::variant<RunScript, FocusChanged, PrintPage>;
    Value value;
};

// Builds a window's record on the loop thread; runnable once.
using BuildHandler = std::move_only_function<std::expected<WindowRecord, RuntimeError>(
    toolkit::WindowTarget&, const std::shared_ptr<WebContextStore>&)>;

struct LoopMessage final : toolkit::UserEvent {
    struct Job {
        std::move_only_function<void()> run;
    };
    struct ForWindow {
        WindowId window_id = 0;
        WindowMessage message;
    };
    struct ForPage {
        WindowId window_id = 0;
        PageMessage message;
    };
    struct BuildWebviewWindow {
        WindowId window_id = 0;
        BuildHandler build;
    };
    struct AppPayload {
        std::any payload;
    };

    using Value = std::variant<Job, ForWindow, ForPage, BuildWebviewWindow, AppPayload>;
    Value value;

    explicit LoopMessage(Value v) : value(std::move(v)) {}
};

}  // namespace zavik::runtime
