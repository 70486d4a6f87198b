// The updater's event payloads and the release date's text form.
#include <gtest/gtest.h>

#include "base/rfc3339.hpp"
#include "updater/updater_events.hpp"

namespace {

using namespace zavik;
using N = updater::UpdaterNotification;

// Calls the payload serializers and the date formatter directly, with no application or server,
// and compares whole strings, so key order, spacing and escaping all count. Dates first go through
// `parse_rfc3339`, which ties the forms it accepts or refuses to the text written from them.
TEST(UpdaterEvents, StatusPayloadsCarryTheirNameAndErrorOnlyForErrors) {
    struct Row {
        N::Value notice;
        const char* json;
    };
    const std::vector<Row> rows = {
        {N::Pending{}, R"({"status":"PENDING","error":null})"},
        {N::Downloaded{}, R"({"status":"DOWNLOADED","error":null})"},
        {N::Done{}, R"({"status":"DONE","error":null})"},
        {N::UpToDate{}, R"({"status":"UPTODATE","error":null})"},
        {N::Error{"No updates \"here\""}, R"({"status":"ERROR","error":"No updates \"here\""})"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(updater::serialize_update_status_payload(N{row.notice}).dump(), row.json);
    }
}

TEST(UpdaterEvents, AvailableAndProgressPayloads) {
    auto date = base::parse_rfc3339("2024-03-05T08:07:06Z");
    ASSERT_TRUE(date);
    EXPECT_EQ(updater::serialize_update_available_payload("1.2.3", *date, "notes").dump(),
              R"({"version":"1.2.3","date":"2024-03-05 8:07:06.0 +00:00:00","body":"notes"})");
    // A missing date stays null, while missing notes become an empty string.
    EXPECT_EQ(updater::serialize_update_available_payload("1.2.3", std::nullopt, std::nullopt).dump(),
              R"({"version":"1.2.3","date":null,"body":""})");
    // The two lengths are passed through as given: a chunk larger than the content length is not
    // clamped.
    EXPECT_EQ(updater::serialize_download_progress_payload(16384, 2048).dump(), R"({"chunkLength":16384,"contentLength":2048})");
    EXPECT_EQ(updater::serialize_download_progress_payload(7, std::nullopt).dump(), R"({"chunkLength":7,"contentLength":null})");
}

TEST(UpdaterEvents, ReleaseDateText) {
    struct Row {
        const char* rfc3339;
        const char* text;
    };
    // The hour loses its leading zero, a fraction loses trailing zeros but keeps one digit (.250
    // gives .25, none gives .0), and the offset gains seconds.
    const Row rows[] = {
        {"2024-03-05T08:07:06Z", "2024-03-05 8:07:06.0 +00:00:00"},
        {"2023-11-20T14:30:00.250+02:00", "2023-11-20 14:30:00.25 +02:00:00"},
        {"0099-01-02T23:59:59.000000001-05:30", "0099-01-02 23:59:59.000000001 -05:30:00"},
        {"2024-02-29t00:00:00.1z", "2024-02-29 0:00:00.1 +00:00:00"},
    };
    for (const auto& row : rows) {
        auto date = base::parse_rfc3339(row.rfc3339);
        ASSERT_TRUE(date) << row.rfc3339 << ": " << date.error().message;
        EXPECT_EQ(updater::release_date_text(*date), row.text) << row.rfc3339;
    }
    // Built by hand, as RFC 3339 years carry no sign. The year is padded to four digits after the
    // minus.
    base::OffsetDateTime negative{.year = -44, .month = 3, .day = 15, .hour = 12};
    EXPECT_EQ(updater::release_date_text(negative), "-0044-03-15 12:00:00.0 +00:00:00");
    // In turn: no time, a 29 February outside a leap year, hour 24, no offset, an offset without
    // its colon, a trailing space.
    for (const char* bad : {"2024-03-05", "2023-02-29T00:00:00Z", "2024-03-05T24:00:00Z", "2024-03-05T08:07:06",
                            "2024-03-05T08:07:06+0200", "2024-03-05T08:07:06Z "}) {
        EXPECT_FALSE(base::parse_rfc3339(bad)) << bad;
    }
}

}  // namespace
