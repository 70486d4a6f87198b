// What an HTTP answer's text holds against what the budget counts for it:
// a text that is not the body's own bytes (a legacy charset, or UTF-8 with
// bad sequences) is made beside the body, larger than it, and its room is
// in the request's share before a byte of it is allocated.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/memory_budget.hpp"
#include "core/endpoints/http_body_text.hpp"
#include "core/endpoints/http_request.hpp"
#include "tests/alloc_failure/alloc_failure.hpp"

namespace {

using namespace zavik;
using namespace zavik::core::endpoints::http;

// `count` bytes cycling through 0x80..0xFF, each two or three bytes as UTF-8
// in windows-1252.
std::string high_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(0x80 + i % 0x80);
    return bytes;
}

// `count` bytes of ASCII with a stray continuation byte now and then: each
// stray byte becomes U+FFFD, three bytes.
std::string broken_utf8(std::size_t count) {
    std::string bytes(count, 'u');
    for (std::size_t i = 0; i < count; i += 3) bytes[i] = '\x80';
    return bytes;
}

// `pair` (a two-byte character) over and over, `count` bytes in all: an
// odd count cuts the last one short.
std::string repeated_pair(std::string_view pair, std::size_t count) {
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; ++i) bytes[i] = pair[i % 2];
    return bytes;
}

Response text_response(std::string body, std::string content_type, base::Reservation room) {
    core::services::HttpResponse response;
    response.head.status = 200;
    if (!content_type.empty()) response.head.headers.emplace_back("content-type", std::move(content_type));
    response.body = std::move(body);
    response.room = std::move(room);
    return Response{std::move(response), ResponseType::Text};
}

struct Case {
    std::string name;
    std::string body;
    std::string content_type;
};

std::vector<Case> cases() {
    // Just past a power of two, where a growing text and the buffer it
    // moves to would both be held.
    const std::size_t kBody = (1u << 20) + 1;
    return {
        {"windows-1252", high_bytes(kBody), "text/plain; charset=windows-1252"},
        {"invalid utf-8", broken_utf8(kBody), "text/plain"},
        {"utf-16 by its mark", "\xFF\xFE" + high_bytes(kBody - 1), ""},
        // Decoded by a converter that keeps its state from piece to piece.
        {"shift_jis", repeated_pair("\x82\xA0", kBody), "text/plain; charset=shift_jis"},
    };
}

}  // namespace

TEST(BudgetCounting, ADecodedTextIsAdmittedBeforeItIsMade) {
    auto& budget = base::client_budget();
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string expected = decode_body_text(std::string_view(c.body), c.content_type);
        ASSERT_GT(expected.size(), c.body.size()) << "the text must outgrow its body";
        auto share = budget.make_share(64 << 20);
        std::string body = c.body;
        auto room = budget.try_reserve(body.capacity(), share);
        ASSERT_TRUE(room);
        std::int64_t most_unreserved = 0;
        std::optional<std::expected<ResponseData, core::ApiError>> read;
        {
            alloc_failure::WatchBudget watch(budget);
            read = http_response_read(text_response(std::move(body), c.content_type, std::move(*room)));
            most_unreserved = watch.most_unreserved();
        }
        auto& data = *read;
        ASSERT_TRUE(data) << data.error().message();
        const auto& text = data->data.get_ref<const std::string&>();
        EXPECT_EQ(text, expected);
        // Pages round a large block up: a little over what was asked is no fault.
        EXPECT_LE(most_unreserved, 16 << 10) << "large blocks were ahead of the budget by " << most_unreserved;
        // The body and its text were both held, in the request's share, and
        // then the text alone, at exactly its capacity.
        EXPECT_GE(share->peak(), c.body.size() + expected.size());
        EXPECT_EQ(data->held.bytes(), text.capacity());
        EXPECT_EQ(data->held.share(), share);
        EXPECT_EQ(text.capacity(), text.size());
    }
}

TEST(BudgetCounting, ADecodedTextThatCannotFitItsShareIsRefusedWithTheBudgetsText) {
    auto& budget = base::client_budget();
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::size_t text_size = decode_body_text(std::string_view(c.body), c.content_type).size();
        // Room for the body and less than its text beside it.
        auto share = budget.make_share(c.body.size() + text_size - 1);
        std::string body = c.body;
        auto room = budget.try_reserve(body.capacity(), share);
        ASSERT_TRUE(room);
        const std::size_t live = alloc_failure::large_live_bytes();
        alloc_failure::reset_large_peak();
        auto data = http_response_read(text_response(std::move(body), c.content_type, std::move(*room)));
        ASSERT_FALSE(data);
        EXPECT_NE(data.error().message().find(budget.exceeded_message(text_size)), std::string::npos)
            << data.error().message();
        EXPECT_LE(alloc_failure::large_live_peak(), live + (16 << 10)) << "no text was made";
        EXPECT_EQ(share->reserved(), 0u);
    }
}
