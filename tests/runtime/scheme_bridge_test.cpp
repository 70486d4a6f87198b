/*
 * Follows a custom scheme request from the toolkit through scheme_bridge to a handler and back. A
 * response is put together by moving a builder from call to call; it remembers the first failure,
 * which surfaces when a body or stream is attached. Handler errors come back as errors, whereas
 * request bodies that are too large or could not be held are answered with a status before the
 * handler is called. Streams cross the bridge unread and are drained by the headless webview,
 * which turns them into plain bodies.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/toolkit/headless/headless_toolkit.hpp"
#include "runtime/scheme_bridge.hpp"

namespace zavik::runtime {
namespace {

using Pair = std::pair<std::string, std::string>;

TEST(SchemeResponseBuilder, ValidatesHeadersAndKeepsTheFirstFailure) {
    struct Case {
        std::string name;
        std::string value;
        std::string outcome;  // the stored name, or the failure's display text
    };
    // Names are stored in lower case and may be neither empty nor contain a space. Values keep
    // their bytes: a tab and bytes above 0x7F are accepted, a line feed and DEL are not.
    const std::vector<Case> cases = {
        {"X-Custom", "a\tb", "x-custom"},
        {"x-high", "caf\xC3\xA9", "x-high"},
        {"Bad Name", "v", "Invalid header name: invalid HTTP header name"},
        {"", "v", "Invalid header name: invalid HTTP header name"},
        {"x-lf", "a\nb", "Invalid header value: failed to parse header value"},
        {"x-del", "a\x7F", "Invalid header value: failed to parse header value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto builder = response_builder_header(new_response_builder(), c.name, c.value);
        // A later valid header does not clear a failure.
        builder = response_builder_header(std::move(builder), "x-after", "ok");
        auto response = response_builder_body(std::move(builder), {});
        if (response) {
            // The header under test was added before x-after, so it must be in front, with its
            // value unchanged.
            EXPECT_EQ(response->headers.front(), (Pair{c.outcome, c.value}));
        } else {
            EXPECT_EQ(response.error().message(), c.outcome);
        }
    }
}

TEST(SchemeBridge, MimeTypeComesFirstAndFailuresFailTheRequest) {
    SchemeHandler handler = [](const SchemeRequest& request) -> std::expected<SchemeResponse, base::BoxedError> {
        if (request.uri.ends_with("/fail")) {
            return std::unexpected(base::BoxedError("nope"));
        }
        auto builder = response_builder_mimetype(new_response_builder(), "text/html");
        // Does not replace the type set above. Both entries stay, with the MIME type first, so a
        // reader that takes the first one sees text/html.
        builder = response_builder_header(std::move(builder), "Content-Type", "text/plain");
        builder = response_builder_header(std::move(builder), "X-Method", request.method);
        // The lookup ignores case: "RANGE" finds the request's "Range". A missing header would
        // give an empty value.
        builder = response_builder_header(std::move(builder), "X-Range", std::string(request.header("RANGE").value_or("")));
        builder.set_status(206);
        return *response_builder_body(std::move(builder), {'o', 'k'});
    };
    platform::toolkit::HttpRequest request{"PURGE", "zavik://localhost/x", {{"Range", "bytes=1-2"}}, {}};
    auto answer = scheme_bridge(handler, request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 206);
    EXPECT_THAT(answer->headers, ::testing::ElementsAre(Pair{"content-type", "text/html"},
                                                        Pair{"content-type", "text/plain"}, Pair{"x-method", "PURGE"},
                                                        Pair{"x-range", "bytes=1-2"}));
    EXPECT_EQ(answer->body, (std::vector<std::uint8_t>{'o', 'k'}));
    request.uri = "zavik://localhost/fail";
    // The handler's error fails the request as a whole; it is not turned into a response with an
    // error status.
    EXPECT_FALSE(scheme_bridge(handler, request));
}

// A body of `length` bytes counting up from 0, yielded at most `step` bytes
// per read; it fails at byte `fail_at` and ends early at `end_at`.
SchemeBodyStream counting_stream(std::uint64_t length, std::size_t step, std::uint64_t fail_at = UINT64_MAX,
                                 std::uint64_t end_at = UINT64_MAX) {
    // The position is shared, so copies of the reader carry on from the same byte and a stream can
    // be read through just once.
    auto at = std::make_shared<std::uint64_t>(0);
    return {[=](std::span<std::uint8_t> out) -> std::expected<std::size_t, std::string> {
                // Checked at the start of a read, so a read may run past fail_at. With reads of
                // 8192 bytes and fail_at 9000, those starting at 0 and 8192 succeed and the one at
                // 16384 fails.
                if (*at >= fail_at) {
                    return std::unexpected(std::string("disk gone"));
                }
                std::size_t n = 0;
                // The reader ignores length: without end_at it never runs dry, so the drain has to
                // stop by itself. At end_at it returns 0, which means the end.
                while (n < out.size() && n < step && *at < end_at) {
                    out[n++] = static_cast<std::uint8_t>((*at)++);
                }
                return n;
            },
            length};
}

TEST(SchemeBridge, StreamedBodiesPassThroughAndADrainReadsExactlyTheirLength) {
    // A builder failure wins over the stream, as over a byte body.
    auto refused = response_builder_stream(response_builder_header(new_response_builder(), "bad name", "v"),
                                           counting_stream(4, 4));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Invalid header name: invalid HTTP header name");

    platform::toolkit::headless::HeadlessEventLoop loop;
    auto window = loop.build_window({});
    ASSERT_TRUE(window);
    struct Case {
        const char* name;
        std::uint64_t length;
        std::size_t step;
        std::uint64_t fail_at;
        std::uint64_t end_at;
        bool served;
    };
    // The empty case would fail on its very first read, so being served proves that no read took
    // place. The last case stops at 19999 of 20000 bytes, a single byte short.
    const Case cases[] = {
        {"chunked-past-8k", 20000, 3000, UINT64_MAX, UINT64_MAX, true},
        {"one-byte-reads", 10, 1, UINT64_MAX, UINT64_MAX, true},
        {"empty", 0, 1, 0, 0, true},  // never read
        {"read-error", 20000, 8192, 9000, UINT64_MAX, false},
        {"ends-short", 20000, 8192, UINT64_MAX, 19999, false},
    };
    platform::toolkit::WebviewBuilder builder;
    // The handler is installed in the webview once, so the loop over the cases switches its
    // behaviour through this pointer, which must be set before a request is made.
    const Case* current = nullptr;
    SchemeHandler handler = [&](const SchemeRequest&) -> std::expected<SchemeResponse, base::BoxedError> {
        auto b = response_builder_header(new_response_builder(), "content-length", std::to_string(current->length));
        b.set_status(206);
        return *response_builder_stream(std::move(b), counting_stream(current->length, current->step,
                                                                      current->fail_at, current->end_at));
    };
    // The bridge hands the stream over untouched.
    current = &cases[0];
    auto bridged = scheme_bridge(handler, platform::toolkit::HttpRequest{"GET", "x://localhost/", {}, {}});
    ASSERT_TRUE(bridged && bridged->stream);
    EXPECT_EQ(bridged->stream->length, 20000u);
    EXPECT_TRUE(bridged->body.empty());

    // Captures the handler by reference. The webview is declared after it and so is destroyed
    // first.
    builder.schemes.emplace_back("x", [&](platform::toolkit::HttpRequest request) {
        return scheme_bridge(handler, std::move(request));
    });
    auto webview = loop.build_webview(*window, std::move(builder), loop.new_browsing_context(std::nullopt, false));
    ASSERT_TRUE(webview);
    auto& page = dynamic_cast<platform::toolkit::headless::HeadlessWebview&>(**webview);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        current = &c;
        auto answer = page.simulate_scheme_request({"GET", "x://localhost/", {}, {}});
        // A stream that fails or ends early gives no answer at all, rather than a shortened body.
        ASSERT_EQ(answer.has_value(), c.served);
        if (!answer) {
            continue;
        }
        EXPECT_EQ(answer->status, 206);
        // The drain has moved the bytes into the body, so no stream may be left.
        EXPECT_FALSE(answer->stream);
        ASSERT_EQ(answer->body.size(), c.length);
        for (std::size_t i = 0; i < answer->body.size(); ++i) {
            // The content counts up modulo 256, so byte 3000 must be 184. A chunk lost or repeated
            // at a read boundary would break the sequence.
            ASSERT_EQ(answer->body[i], static_cast<std::uint8_t>(i)) << i;
        }
    }
}

// Bodies the webview could not read whole, or that pass the bound, are
// answered with a status and a text; the handler never sees them.
TEST(SchemeBridge, RequestBodiesPastTheBoundAreRefusedBeforeTheHandler) {
    using Fault = platform::toolkit::HttpRequest::BodyFault;
    // Counts the calls, to show that refused requests never get as far as the handler.
    int handled = 0;
    SchemeHandler handler = [&](const SchemeRequest& request) -> std::expected<SchemeResponse, base::BoxedError> {
        ++handled;
        return *response_builder_body(new_response_builder(), std::vector<std::uint8_t>(request.body.size() % 7, 'a'));
    };
    struct Case {
        std::size_t body;
        Fault fault;
        std::uint16_t status;
        std::string text;
    };
    // The bound itself is allowed: 16777216 bytes pass and one more gives 413. The last two rows
    // have an empty body and are refused for their fault alone, so the bridge cannot be judging by
    // size only.
    const std::vector<Case> cases{
        {kMaxSchemeRequestBodyBytes, Fault::None, 200, ""},
        {kMaxSchemeRequestBodyBytes + 1, Fault::None, 413, "the request body exceeds the limit of 16777216 bytes"},
        {0, Fault::TooLarge, 413, "the request body exceeds the limit of 16777216 bytes"},
        {0, Fault::NoRoom, 503, "the client's memory budget has no room for the request body"},
    };
    for (const auto& c : cases) {
        platform::toolkit::HttpRequest request{"POST", "zavik://localhost/x", {}, std::vector<std::uint8_t>(c.body, 'b')};
        request.body_fault = c.fault;
        auto answer = scheme_bridge(handler, std::move(request));
        // A refusal is still an answer with a status and a text, so the page gets a response and
        // not a failed request.
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status) << c.body;
        // An empty text means that the body is not compared; in that row it comes from the
        // handler.
        if (!c.text.empty()) {
            EXPECT_EQ(std::string(answer->body.begin(), answer->body.end()), c.text);
        }
    }
    // Just the first row, exactly at the bound and without a fault, was passed on.
    EXPECT_EQ(handled, 1);
}

}  // namespace
}  // namespace zavik::runtime
