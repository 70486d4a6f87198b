/*
 * Carries a scheme request from the webview to a handler and the handler's answer back.
 * scheme_bridge first refuses bodies that are too large or found no room, then converts the
 * request, calls the handler and converts its answer. An answer can be assembled with the builder
 * functions, which take the builder by value and return it. An invalid header replaces the
 * builder's content with an error, which later steps pass along until the body or stream call
 * returns it.
 */
#include "runtime/scheme_bridge.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/fatal.hpp"

namespace zavik::runtime {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // std::tolower is defined only for EOF and unsigned char values; a plain char could be
    // negative for bytes above 0x7F.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// RFC 9110 token characters.
bool is_token(std::string_view name) {
    // all_of is true for an empty range, so the empty name needs its own test.
    if (name.empty()) {
        return false;
    }
    return std::ranges::all_of(name, [](unsigned char c) {
        if (std::isalnum(c)) {
            return true;
        }
        return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    });
}

bool is_header_value(std::string_view value) {
    // Refuses control bytes other than tab, which keeps CR and LF from breaking up a header line.
    // An empty value and bytes from 0x80 up pass.
    return std::ranges::none_of(value, [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

}  // namespace

// Only the wanted name is lower-cased, so the stored keys must be lower-case already, as
// scheme_request_from_webview leaves them. The views point into this request's headers and dangle
// once those are changed or destroyed.
std::vector<std::string_view> SchemeRequest::header_values(std::string_view name) const {
    auto wanted = lower(name);
    std::vector<std::string_view> values;
    for (const auto& [key, value] : headers) {
        if (key == wanted) {
            values.emplace_back(value);
        }
    }
    return values;
}

std::optional<std::string_view> SchemeRequest::header(std::string_view name) const {
    auto values = header_values(name);
    if (values.empty()) {
        return std::nullopt;
    }
    return values.front();
}

void SchemeResponseBuilder::set_status(std::uint16_t status) {
    // After a failure the state holds no Head, so the status is ignored and the error stays.
    if (auto* head = std::get_if<Head>(&state)) {
        head->status = status;
    }
}

SchemeResponseBuilder new_response_builder() { return {}; }

SchemeResponseBuilder response_builder_header(SchemeResponseBuilder builder, std::string_view name,
                                              std::string_view value) {
    auto* head = std::get_if<SchemeResponseBuilder::Head>(&builder.state);
    // An earlier failure is kept, so the first error is the one reported.
    if (!head) {
        return builder;
    }
    // The name is checked first: if both are bad, the result is InvalidHeaderName.
    if (!is_token(name)) {
        // This assignment destroys the Head that head points to, so nothing may use the pointer
        // afterwards.
        builder.state = RuntimeError(RuntimeError::InvalidHeaderName{});
        return builder;
    }
    if (!is_header_value(value)) {
        builder.state = RuntimeError(RuntimeError::InvalidHeaderValue{});
        return builder;
    }
    // A repeated name adds a second entry and does not replace the first.
    head->headers.emplace_back(lower(name), std::string(value));
    return builder;
}

SchemeResponseBuilder response_builder_mimetype(SchemeResponseBuilder builder, std::string_view mime) {
    if (auto* head = std::get_if<SchemeResponseBuilder::Head>(&builder.state)) {
        // Stored without a check; scheme_response_to_webview checks it later and treats a bad
        // value as fatal, not as a RuntimeError.
        head->mimetype = std::string(mime);
    }
    return builder;
}

std::expected<SchemeResponse, RuntimeError> response_builder_body(SchemeResponseBuilder builder,
                                                                   std::vector<std::uint8_t> body) {
    if (auto* failure = std::get_if<RuntimeError>(&builder.state)) {
        return std::unexpected(std::move(*failure));
    }
    auto& head = std::get<SchemeResponseBuilder::Head>(builder.state);
    return SchemeResponse{head.status, head.version, std::move(head.headers), std::move(head.mimetype),
                          std::move(body)};
}

std::expected<SchemeResponse, RuntimeError> response_builder_stream(SchemeResponseBuilder builder,
                                                                     SchemeBodyStream stream) {
    // Reuses the body path with an empty body; if the builder had failed, the stream is not
    // attached.
    auto response = response_builder_body(std::move(builder), {});
    if (response) {
        response->stream = std::move(stream);
    }
    return response;
}

SchemeRequest scheme_request_from_webview(platform::toolkit::HttpRequest request) {
    SchemeRequest out{std::move(request.method), std::move(request.uri), {}, std::move(request.body)};
    out.headers.reserve(request.headers.size());
    for (auto& [name, value] : request.headers) {
        out.headers.emplace_back(lower(name), std::move(value));
    }
    return out;
}

platform::toolkit::HttpResponse scheme_response_to_webview(SchemeResponse response) {
    platform::toolkit::HttpResponse out;
    out.status = response.status;
    if (response.mimetype) {
        if (!is_header_value(*response.mimetype)) {
            base::fatal("scheme response MIME type is not a valid header value");
        }
        out.headers.emplace_back("content-type", std::move(*response.mimetype));
    }
    for (auto& header : response.headers) {
        out.headers.push_back(std::move(header));
    }
    out.body = std::move(response.body);
    out.stream = std::move(response.stream);
    return out;
}

namespace {
platform::toolkit::HttpResponse refusal(std::uint16_t status, std::string text) {
    platform::toolkit::HttpResponse out;
    out.status = status;
    out.headers = {{"content-type", "text/plain; charset=utf-8"}, {"content-length", std::to_string(text.size())}};
    out.body.assign(text.begin(), text.end());
    return out;
}
}  // namespace

std::optional<platform::toolkit::HttpResponse> scheme_bridge(const SchemeHandler& handler,
                                                             platform::toolkit::HttpRequest request) {
    using Fault = platform::toolkit::HttpRequest::BodyFault;
    // A body of exactly the limit passes. Both refusals come before the request is moved into the
    // handler's form.
    if (request.body_fault == Fault::TooLarge || request.body.size() > kMaxSchemeRequestBodyBytes) {
        return refusal(413, fmt::format("the request body exceeds the limit of {} bytes", kMaxSchemeRequestBodyBytes));
    }
    if (request.body_fault == Fault::NoRoom) {
        return refusal(503, "the client's memory budget has no room for the request body");
    }
    auto answer = handler(scheme_request_from_webview(std::move(request)));
    // No answer goes out as nullopt, unlike the refusals above, which are complete responses.
    if (!answer) {
        return std::nullopt;
    }
    return scheme_response_to_webview(std::move(*answer));
}

}  // namespace zavik::runtime
