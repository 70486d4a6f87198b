#pragma once
// What the self-updater tells the pages and the application: the status,
// availability and progress events with their JSON payloads, and the same
// notices posted to the application through the event loop.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "base/rfc3339.hpp"
#include "core/application/manager.hpp"

namespace zavik::updater {

inline constexpr std::string_view kUpdateEvent = "zavik://update";
inline constexpr std::string_view kUpdateInstallEvent = "zavik://update-install";
inline constexpr std::string_view kUpdateAvailableEvent = "zavik://update-available";
inline constexpr std::string_view kUpdateStatusEvent = "zavik://update-status";
inline constexpr std::string_view kDownloadProgressEvent = "zavik://update-download-progress";

struct UpdaterNotification {
    struct Pending {
        bool operator==(const Pending&) const = default;
    };
    struct DownloadProgress {
        std::size_t chunk_length = 0;
        std::optional<std::uint64_t> content_length;
        bool operator==(const DownloadProgress&) const = default;
    };
    struct Downloaded {
        bool operator==(const Downloaded&) const = default;
    };
    struct Done {
        bool operator==(const Done&) const = default;
    };
    struct UpToDate {
        bool operator==(const UpToDate&) const = default;
    };
    struct Error {
        std::string message;
        bool operator==(const Error&) const = default;
    };
    struct UpdateAvailable {
        std::string body;
        std::optional<base::OffsetDateTime> date;
        std::string version;
        bool operator==(const UpdateAvailable&) const = default;
    };
    using Value = std::variant<Pending, DownloadProgress, Downloaded, Done, UpToDate, Error, UpdateAvailable>;
    Value value;

    bool operator==(const UpdaterNotification&) const = default;
};

// "PENDING", "DOWNLOADED", "DONE", "UPTODATE" or "ERROR"; fatal for the two
// notices that carry no status.
std::string_view update_status_name(const UpdaterNotification& notification);

// {"status": ..., "error": text or null}
base::Json serialize_update_status_payload(const UpdaterNotification& notification);
// {"version": ..., "date": text or null, "body": ...}
base::Json serialize_update_available_payload(std::string_view version, const std::optional<base::OffsetDateTime>& date,
                                              const std::optional<std::string>& body);
// {"chunkLength": n, "contentLength": n or null}
base::Json serialize_download_progress_payload(std::size_t chunk_length, std::optional<std::uint64_t> content_length);

// "2024-03-05 8:07:06.0 +00:00:00".
std::string release_date_text(const base::OffsetDateTime& date);

// Emits the event to every window (no source window); a window that cannot
// take it is skipped, and nothing fails the caller.
void emit_to_every_window(const core::ApplicationHandle& app, std::string_view event, const base::Json& payload);
// Posts the notice to the application through the event loop; a loop that
// has ended drops it.
void post_updater_notice(const core::ApplicationHandle& app, UpdaterNotification notification);

// "zavik://update-status" to every window, then the notice to the application.
void emit_updater_notification(const core::ApplicationHandle& app, const UpdaterNotification& notification);
// "zavik://update-download-progress" to every window, then the notice.
void emit_download_progress(const core::ApplicationHandle& app, std::size_t chunk_length,
                            std::optional<std::uint64_t> content_length);

}  // namespace zavik::updater
