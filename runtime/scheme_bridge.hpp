#pragma once
// The system's own records of a custom-scheme request and response, the
// builder that scheme handlers answer with, and the adapter between them and
// the webview's plain HTTP form.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/boxed_error.hpp"
#include "platform/toolkit/toolkit.hpp"
#include "runtime/runtime_error.hpp"

namespace zavik::runtime {

// Names in lower case; a name may carry several values, kept in order.
using HeaderMap = std::vector<std::pair<std::string, std::string>>;

enum class HttpVersion { Http09, Http10, Http11, Http2, Http3 };

struct SchemeRequest {
    std::string method;  // a standard method or an extension token, as sent
    std::string uri;
    HeaderMap headers;
    std::vector<std::uint8_t> body;

    // Every value of the header, in order.
    std::vector<std::string_view> header_values(std::string_view name) const;
    std::optional<std::string_view> header(std::string_view name) const;
};

// A body read as the webview pulls it; see platform::toolkit::HttpBodyStream.
using SchemeBodyStream = platform::toolkit::HttpBodyStream;

struct SchemeResponse {
    std::uint16_t status = 200;
    HttpVersion version = HttpVersion::Http11;
    HeaderMap headers;
    std::optional<std::string> mimetype;
    std::vector<std::uint8_t> body;
    // When present it is the body, and `body` is unused.
    std::optional<SchemeBodyStream> stream;
};

// A response head, or the first failure met while making it.
class SchemeResponseBuilder {
public:
    struct Head {
        std::uint16_t status = 200;
        HttpVersion version = HttpVersion::Http11;
        HeaderMap headers;
        std::optional<std::string> mimetype;
    };
    std::variant<Head, RuntimeError> state{Head{}};

    // Sets the status while the builder holds no failure.
    void set_status(std::uint16_t status);
};

SchemeResponseBuilder new_response_builder();
SchemeResponseBuilder response_builder_header(SchemeResponseBuilder builder, std::string_view name,
                                              std::string_view value);
SchemeResponseBuilder response_builder_mimetype(SchemeResponseBuilder builder, std::string_view mime);
std::expected<SchemeResponse, RuntimeError> response_builder_body(SchemeResponseBuilder builder,
                                                                   std::vector<std::uint8_t> body);
// As response_builder_body, with a body that is read as it is sent.
std::expected<SchemeResponse, RuntimeError> response_builder_stream(SchemeResponseBuilder builder,
                                                                     SchemeBodyStream stream);

// A handler's failure may be any error; it is never shown to the page.
using SchemeHandler = std::function<std::expected<SchemeResponse, base::BoxedError>(const SchemeRequest&)>;

// A page's request body to the app or asset scheme, or to an application's
// own scheme; one past it is answered 413 without reaching the handler.
inline constexpr std::uint64_t kMaxSchemeRequestBodyBytes = 16 * 1024 * 1024;

SchemeRequest scheme_request_from_webview(platform::toolkit::HttpRequest request);
platform::toolkit::HttpResponse scheme_response_to_webview(SchemeResponse response);
// Absent: the page's request fails. A body the webview could not read whole
// is answered 413 (past kMaxSchemeRequestBodyBytes) or 503 (no room in the
// client's memory budget), with the reason as text.
std::optional<platform::toolkit::HttpResponse> scheme_bridge(const SchemeHandler& handler,
                                                             platform::toolkit::HttpRequest request);

}  // namespace zavik::runtime
