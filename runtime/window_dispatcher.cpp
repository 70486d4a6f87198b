#include "runtime/window_dispatcher.hpp"

#include "runtime/dispatch.hpp"
#include "runtime/window_request.hpp"

namespace zavik::runtime {

namespace {

template <class Message, class T>
std::expected<T, RuntimeError> ask(const LoopContext& context, WindowId id) {
    auto [sender, receiver] = make_reply_channel<T>();
    auto delivered = deliver_loop_message(
        context, LoopMessage(LoopMessage::ForWindow{id, WindowMessage{Message{std::move(sender)}}}));
    if (!delivered) {
        return std::unexpected(std::move(delivered.error()));
    }
    auto answer = receiver.recv();
    if (!answer) {
        return std::unexpected(RuntimeError(RuntimeError::FailedToReceiveMessage{}));
    }
    return std::move(*answer);
}

// The position getters pass the loop thread's own result on as it came.
template <class Message>
std::expected<PhysicalPosition, RuntimeError> ask_position(const LoopContext& context, WindowId id) {
    auto answer = ask<Message, std::expected<PhysicalPosition, RuntimeError>>(context, id);
    if (!answer) {
        return std::unexpected(std::move(answer.error()));
    }
    return std::move(*answer);
}

}  // namespace

std::expected<base::Url, RuntimeError> WindowDispatcher::get_url() const {
    return ask<WindowMessage::PageUrl, base::Url>(context_, window_id_);
}
std::expected<double, RuntimeError> WindowDispatcher::get_scale_factor() const {
    return ask<WindowMessage::ScaleFactor, double>(context_, window_id_);
}
std::expected<PhysicalPosition, RuntimeError> WindowDispatcher::get_inner_position() const {
    return ask_position<WindowMessage::InnerPosition>(context_, window_id_);
}
std::expected<PhysicalPosition, RuntimeError> WindowDispatcher::get_outer_position() const {
    return ask_position<WindowMessage::OuterPosition>(context_, window_id_);
}
std::expected<PhysicalSize, RuntimeError> WindowDispatcher::get_inner_size() const {
    return ask<WindowMessage::InnerSize, PhysicalSize>(context_, window_id_);
}
std::expected<PhysicalSize, RuntimeError> WindowDispatcher::get_outer_size() const {
    return ask<WindowMessage::OuterSize, PhysicalSize>(context_, window_id_);
}
std::expected<bool, RuntimeError> WindowDispatcher::get_is_decorated() const {
    return ask<WindowMessage::IsDecorated, bool>(context_, window_id_);
}
std::expected<bool, RuntimeError> WindowDispatcher::get_is_resizable() const {
    return ask<WindowMessage::IsResizable, bool>(context_, window_id_);
}
std::expected<bool, RuntimeError> WindowDispatcher::get_is_visible() const {
    return ask<WindowMessage::IsVisible, bool>(context_, window_id_);
}
std::expected<std::string, RuntimeError> WindowDispatcher::get_title() const {
    return ask<WindowMessage::WindowTitle, std::string>(context_, window_id_);
}
std::expected<config::WindowTheme, RuntimeError> WindowDispatcher::get_theme() const {
    return ask<WindowMessage::CurrentTheme, config::WindowTheme>(context_, window_id_);
}

std::expected<void, RuntimeError> WindowDispatcher::send(WindowMessage message) const {
    return deliver_loop_message(context_, LoopMessage(LoopMessage::ForWindow{window_id_, std::move(message)}));
}

std::expected<void, RuntimeError> WindowDispatcher::center() const { return send({WindowMessage::Center{}}); }
std::expected<void, RuntimeError> WindowDispatcher::set_title(std::string title) const {
    return send({WindowMessage::SetTitle{std::move(title)}});
}
std::expected<void, RuntimeError> WindowDispatcher::show() const { return send({WindowMessage::Show{}}); }
std::expected<void, RuntimeError> WindowDispatcher::hide() const { return send({WindowMessage::Hide{}}); }
std::expected<void, RuntimeError> WindowDispatcher::set_icon(const config::WindowIcon& icon) const {
    auto converted = window_icon_to_toolkit(icon);
    if (!converted) {
        return std::unexpected(std::move(converted.error()));
    }
    return send({WindowMessage::SetIcon{std::move(*converted)}});
}
std::expected<void, RuntimeError> WindowDispatcher::request_repaint() const {
    return send({WindowMessage::RequestRepaint{}});
}

std::expected<void, RuntimeError> WindowDispatcher::close() const {
    return post_loop_message(context_,
                             LoopMessage(LoopMessage::ForWindow{window_id_, WindowMessage{WindowMessage::Close{}}}));
}

std::expected<void, RuntimeError> WindowDispatcher::eval_script(std::string script) const {
    return deliver_loop_message(
        context_, LoopMessage(LoopMessage::ForPage{window_id_, PageMessage{PageMessage::RunScript{std::move(script)}}}));
}

std::expected<void, RuntimeError> WindowDispatcher::print() const {
    return deliver_loop_message(context_,
                                LoopMessage(LoopMessage::ForPage{window_id_, PageMessage{PageMessage::PrintPage{}}}));
}

ListenerId WindowDispatcher::add_window_listener(WindowEventHandler handler) const {
    auto id = new_listener_id();
    // A refused registration drops the handler; the caller learns nothing.
    (void)post_loop_message(context_, LoopMessage(LoopMessage::ForWindow{
                                          window_id_, WindowMessage{WindowMessage::AddWindowListener{id, std::move(handler)}}}));
    return id;
}

ListenerId WindowDispatcher::add_menu_listener(MenuEventHandler handler) const {
    auto id = new_listener_id();
    (void)post_loop_message(context_, LoopMessage(LoopMessage::ForWindow{
                                          window_id_, WindowMessage{WindowMessage::AddMenuListener{id, std::move(handler)}}}));
    return id;
}

}  // namespace zavik::runtime
