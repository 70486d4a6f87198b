#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
        builder = response_builder_header(std::move(builder), "Content-Type", "text/plain");
        builder = response_builder_header(std::move(builder), "X-Method", request.method);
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
    EXPECT_FALSE(scheme_bridge(handler, request));
}

}  // namespace
}  // namespace zavik::runtime
