/*
 * Reports update progress to two audiences: a JSON event goes to the page of each window, then the
 * matching notice is posted to the application's event loop. Both deliveries are best effort, with
 * their results dropped, so a caller cannot learn whether anyone heard. DownloadProgress and
 * UpdateAvailable have no status name and must not be passed to emit_updater_notification, which
 * would end in a fatal error.
 */
#include "updater/updater_events.hpp"

#include <any>
#include <cstdlib>
#include <span>

#include <fmt/format.h>

#include "base/fatal.hpp"
#include "core/events/page_events.hpp"
#include "runtime/dispatch.hpp"

namespace zavik::updater {

std::string_view update_status_name(const UpdaterNotification& notification) {
    using N = UpdaterNotification;
    const auto& v = notification.value;
    if (std::holds_alternative<N::Pending>(v)) return "PENDING";
    if (std::holds_alternative<N::Downloaded>(v)) return "DOWNLOADED";
    if (std::holds_alternative<N::Done>(v)) return "DONE";
    if (std::holds_alternative<N::UpToDate>(v)) return "UPTODATE";
    if (std::holds_alternative<N::Error>(v)) return "ERROR";
    base::fatal("an updater notice without a status name was sent as a status");
}

base::Json serialize_update_status_payload(const UpdaterNotification& notification) {
    base::Json payload = base::Json::object();
    payload["status"] = std::string(update_status_name(notification));
    if (const auto* error = std::get_if<UpdaterNotification::Error>(&notification.value)) {
        payload["error"] = error->message;
    } else {
        // The key is present for the other statuses too, as null, so pages find the same shape
        // each time.
        payload["error"] = nullptr;
    }
    return payload;
}

base::Json serialize_update_available_payload(std::string_view version, const std::optional<base::OffsetDateTime>& date,
                                              const std::optional<std::string>& body) {
    base::Json payload = base::Json::object();
    payload["version"] = std::string(version);
    payload["date"] = date ? base::Json(release_date_text(*date)) : base::Json(nullptr);
    // Missing notes become an empty string, while a missing date stays null.
    payload["body"] = body.value_or("");
    return payload;
}

base::Json serialize_download_progress_payload(std::size_t chunk_length, std::optional<std::uint64_t> content_length) {
    base::Json payload = base::Json::object();
    payload["chunkLength"] = static_cast<std::uint64_t>(chunk_length);
    payload["contentLength"] = content_length ? base::Json(*content_length) : base::Json(nullptr);
    return payload;
}

std::string release_date_text(const base::OffsetDateTime& date) {
    // The sign is written apart because a width of 4 would count it: year -5 gives "-0005", not
    // "-005". Widening before the negation keeps the lowest 32-bit value from overflowing.
    std::string year = date.year < 0 ? fmt::format("-{:04}", -static_cast<std::int64_t>(date.year))
                                     : fmt::format("{:04}", date.year);
    // Nine padded digits keep the leading zeros that give the fraction its value: 5000000 ns
    // becomes "005000000", then "005". At least one digit stays, so zero gives "0".
    std::string fraction = fmt::format("{:09}", date.nanosecond);
    while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
    const std::int32_t offset = date.offset_seconds;
    // The parts are computed from the magnitude and the sign is taken from the offset itself. For
    // -1800 this gives "-00:30:00", where the hour alone, being 0, would lose the minus.
    const std::int32_t magnitude = std::abs(offset);
    return fmt::format("{}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:{:02}", year, date.month, date.day, date.hour,
                       date.minute, date.second, fraction, offset < 0 ? '-' : '+', magnitude / 3600,
                       (magnitude / 60) % 60, magnitude % 60);
}

void emit_to_every_window(const core::ApplicationHandle& app, std::string_view event, const base::Json& payload) {
    const auto& manager = app.manager();
    for (const auto& window : manager->windows_snapshot()) {
        core::PageWindow page = window.page_window();
        // The span points at the local `page`, so the targets are good for this pass of the loop
        // only. One window per call keeps a failure to that window.
        core::EmitTargets targets{manager->listeners()->emit_function_name(), std::span<const core::PageWindow>(&page, 1)};
        // A closed window or a stopped loop must not keep the others from hearing it.
        (void)core::emit_to_all(targets, event, std::nullopt, core::emit_payload_json(payload));
    }
}

void post_updater_notice(const core::ApplicationHandle& app, UpdaterNotification notification) {
    // The receiver has to cast the std::any to exactly UpdaterNotification; another type will not
    // match.
    runtime::LoopMessage message(runtime::LoopMessage::AppPayload{std::any(std::move(notification))});
    (void)runtime::post_loop_message(app.loop(), std::move(message));
}

void emit_updater_notification(const core::ApplicationHandle& app, const UpdaterNotification& notification) {
    // The payload is built before anything is sent, so a notice without a status stops here with
    // no window told.
    emit_to_every_window(app, kUpdateStatusEvent, serialize_update_status_payload(notification));
    post_updater_notice(app, notification);
}

void emit_download_progress(const core::ApplicationHandle& app, std::size_t chunk_length,
                            std::optional<std::uint64_t> content_length) {
    emit_to_every_window(app, kDownloadProgressEvent, serialize_download_progress_payload(chunk_length, content_length));
    // Carries the same two numbers as the event; an unknown total is nullopt here and null in the
    // JSON.
    post_updater_notice(app, UpdaterNotification{UpdaterNotification::DownloadProgress{chunk_length, content_length}});
}

}  // namespace zavik::updater
