// The freedesktop notification service through libnotify.
#include <libnotify/notify.h>

#include <cstring>

#include "platform/os/desktop_notifier.hpp"

namespace zavik::platform::os {

namespace {

struct GFreeText {
    gchar* text = nullptr;
    ~GFreeText() { g_free(text); }
};

class LibnotifyNotifier final : public DesktopNotifier {
public:
    std::expected<void, std::string> show(const DesktopNotification& notification) override {
        // libnotify keeps process-wide state: one notification at a time.
        std::lock_guard lock(mutex_);
        if (!notify_is_initted() && !notify_init(program_name().c_str())) {
            return std::unexpected(std::string("the notification service is not available"));
        }
        // The body is the one text the service may read as markup; escaped,
        // the page's text is shown as written.
        GFreeText escaped;
        const char* body = notification.body ? notification.body->c_str() : nullptr;
        if (body && server_reads_body_markup()) {
            escaped.text = g_markup_escape_text(body, -1);
            body = escaped.text;
        }
        NotifyNotification* toast = notify_notification_new(notification.summary.c_str(), body, nullptr);
        if (notification.app_name) {
            notify_notification_set_app_name(toast, notification.app_name->c_str());
        }
        if (notification.sound_name) {
            notify_notification_set_hint(toast, "sound-name", g_variant_new_string(notification.sound_name->c_str()));
        } else {
            notify_notification_set_hint(toast, "suppress-sound", g_variant_new_boolean(TRUE));
        }
        GError* error = nullptr;
        const bool shown = notify_notification_show(toast, &error);
        g_object_unref(toast);
        if (!shown) {
            std::string reason = error ? error->message : "the notification service refused the notification";
            if (error) g_error_free(error);
            return std::unexpected(std::move(reason));
        }
        return {};
    }

private:
    static std::string program_name() {
        const char* name = g_get_prgname();
        return name && *name ? name : "zavik";
    }

    static bool server_reads_body_markup() {
        GList* caps = notify_get_server_caps();
        bool markup = false;
        for (GList* cap = caps; cap; cap = cap->next) {
            if (std::strcmp(static_cast<const char*>(cap->data), "body-markup") == 0) markup = true;
        }
        g_list_free_full(caps, g_free);
        return markup;
    }

    std::mutex mutex_;
};

}  // namespace

std::shared_ptr<DesktopNotifier> session_notifier() {
    static const auto notifier = std::make_shared<LibnotifyNotifier>();
    return notifier;
}

}  // namespace zavik::platform::os
