#include "runtime/dispatch.hpp"

#include <memory>
#include <utility>

#include "base/fatal.hpp"
#include "runtime/window_creation.hpp"

namespace zavik::runtime {

namespace {

std::size_t window_count(const WindowTable& table) { return table.borrow()->size(); }

PhysicalSize physical(toolkit::PixelSize size) { return {size.width, size.height}; }
PhysicalPosition physical(toolkit::PixelPosition position) { return {position.x, position.y}; }

// The copies the ForWindow frame works with; the table is not borrowed meanwhile.
struct FrameCopies {
    RecordWindow window;
    std::shared_ptr<WindowListeners> window_listeners;
    std::shared_ptr<MenuListeners> menu_listeners;
};

template <class... F>
struct Overload : F... {
    using F::operator()...;
};

void run_window_message(WindowMessage message, FrameCopies& copies) {
    auto* window = toolkit_window(copies.window);
    const auto* web = std::get_if<WebviewWindow>(&copies.window);
    using M = WindowMessage;
    std::visit(
        Overload{
            [&](M::RunWithWebview& m) {
                if (web) {
                    m.run(web->handle->webview);
                }
            },
            [&](M::AddWindowListener& m) {
                std::lock_guard lock(copies.window_listeners->mutex);
                copies.window_listeners->handlers.insert_or_assign(m.id, std::move(m.handler));
            },
            [&](M::AddMenuListener& m) {
                std::lock_guard lock(copies.menu_listeners->mutex);
                copies.menu_listeners->handlers.insert_or_assign(m.id, std::move(m.handler));
            },
            [&](M::PageUrl& m) {
                if (!web) {
                    return;  // a plain window has no page: the asker sees the channel close
                }
                if (auto url = base::Url::parse(web->handle->webview->url())) {
                    m.reply.send(std::move(*url));
                }
            },
            [&](M::ScaleFactor& m) { m.reply.send(window->scale_factor()); },
            [&](M::InnerPosition& m) {
                if (auto position = window->inner_position()) {
                    m.reply.send(physical(*position));
                } else {
                    m.reply.send(std::unexpected(RuntimeError(RuntimeError::FailedToSendMessage{})));
                }
            },
            [&](M::OuterPosition& m) { m.reply.send(physical(window->outer_position())); },
            [&](M::InnerSize& m) {
                m.reply.send(physical(web ? web->handle->webview->inner_size() : window->inner_size()));
            },
            [&](M::OuterSize& m) { m.reply.send(physical(window->outer_size())); },
            [&](M::IsDecorated& m) { m.reply.send(window->is_decorated()); },
            [&](M::IsResizable& m) { m.reply.send(window->is_resizable()); },
            [&](M::IsVisible& m) { m.reply.send(window->is_visible()); },
            [&](M::WindowTitle& m) { m.reply.send(window->title()); },
            [&](M::CurrentTheme& m) {
                m.reply.send(window->theme() == toolkit::Theme::Dark ? config::WindowTheme::Dark
                                                                     : config::WindowTheme::Light);
            },
            [&](M::Center&) {
                auto size = window->inner_size();
                centre_on_monitor(*window, size.width, size.height);
            },
            [&](M::SetTitle& m) { window->set_title(m.title); },
            [&](M::Show&) { window->set_visible(true); },
            [&](M::Hide&) { window->set_visible(false); },
            [&](M::Close&) { base::fatal("cannot handle `WindowMessage::Close` on the main thread"); },
            [&](M::SetIcon& m) { window->set_icon(std::move(m.icon)); },
            [&](M::RequestRepaint&) { window->request_redraw(); },
        },
        message.value);
}

void dispatch_for_window(LoopMessage::ForWindow message, const LoopContext& context) {
    FrameCopies copies;
    {
        auto records = context.windows->borrow();
        auto it = records->find(message.window_id);
        if (it == records->end() || std::holds_alternative<std::monostate>(it->second.window)) {
            return;  // dropped: its closure, handler or reply sender goes uncalled
        }
        copies = {it->second.window, it->second.window_listeners, it->second.menu_listeners};
    }
    run_window_message(std::move(message.message), copies);
}

void dispatch_for_page(LoopMessage::ForPage message, const LoopContext& context) {
    std::shared_ptr<WebviewHandle> handle;
    {
        auto records = context.windows->borrow();
        auto it = records->find(message.window_id);
        if (it == records->end()) {
            return;
        }
        if (const auto* web = std::get_if<WebviewWindow>(&it->second.window)) {
            handle = web->handle;
        }
    }
    if (!handle) {
        return;
    }
    // The evaluation happens without a borrow, so a page handler that answers
    // at once cannot meet the table borrowed.
    if (auto* run = std::get_if<PageMessage::RunScript>(&message.message.value)) {
        handle->webview->evaluate_script(run->script);
    } else if (std::holds_alternative<PageMessage::PrintPage>(message.message.value)) {
        handle->webview->print();
    }
}

void dispatch_build(LoopMessage::BuildWebviewWindow message, toolkit::WindowTarget& target,
                    const LoopContext& context) {
    auto record = message.build(target, context.web_contexts);
    if (!record) {
        return;  // reported by the creation job itself
    }
    std::optional<WindowRecord> replaced;
    {
        auto records = context.windows->borrow_mut();
        auto it = records->find(message.window_id);
        if (it != records->end()) {
            replaced = std::move(it->second);
            it->second = std::move(*record);
        } else {
            records->emplace(message.window_id, std::move(*record));
        }
    }
}

}  // namespace

std::expected<void, RuntimeError> deliver_loop_message(const LoopContext& context, LoopMessage message) {
    if (context.on_loop_thread()) {
        dispatch_loop_message(*context.target, std::move(message), context);
        return {};
    }
    return post_loop_message(context, std::move(message));
}

std::expected<void, RuntimeError> post_loop_message(const LoopContext& context, LoopMessage message) {
    auto sent = context.proxy->send(std::make_unique<LoopMessage>(std::move(message)));
    if (!sent) {
        return std::unexpected(RuntimeError(RuntimeError::FailedToSendMessage{}));
    }
    return {};
}

std::size_t dispatch_loop_message(toolkit::WindowTarget& target, LoopMessage message, const LoopContext& context) {
    std::visit(Overload{
                   [&](LoopMessage::Job& job) { job.run(); },
                   [&](LoopMessage::ForWindow& m) { dispatch_for_window(std::move(m), context); },
                   [&](LoopMessage::ForPage& m) { dispatch_for_page(std::move(m), context); },
                   [&](LoopMessage::BuildWebviewWindow& m) { dispatch_build(std::move(m), target, context); },
                   [&](LoopMessage::AppPayload&) {},
               },
               message.value);
    return window_count(*context.windows);
}

}  // namespace zavik::runtime
