#pragma once
// One HTTP request as a page (or the self-updater) describes it, turned into
// a request of our HTTP client, and the response as a page receives it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "core/endpoints/http_cmd.hpp"
#include "core/errors/api_error.hpp"
#include "core/scope/unique_fd.hpp"
#include "core/services/http_client.hpp"

namespace zavik::core::endpoints::http {

// A builder with the method and the parsed URL and nothing else;
// ApiError::Url when the URL does not parse.
std::expected<HttpRequestBuilder, ApiError> new_http_request_builder(std::string method, std::string_view url);

// Sets one header, replacing every earlier value of that name (names are
// kept in lower case). ApiError::Http with the header rules' text for a
// name or value that a header cannot hold.
std::expected<void, ApiError> set_request_header(HttpRequestBuilder& builder, std::string_view name,
                                                 std::string_view value);

// A form's file field given by path, opened as its scope judged it, with
// its size when it was opened. A request waiting for room keeps only the
// judged path (`judged`) and the size, and opens the file again as judged
// once it is granted: a queued request holds no descriptor.
struct FormFile {
    UniqueFd fd;
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::string judged;
};

// A response whose body was taken by the client, with how to read it.
struct Response {
    services::HttpResponse response;
    ResponseType type = ResponseType::Json;
};

// A wire duration as a timeout; one past what nanoseconds hold saturates.
std::chrono::nanoseconds wire_duration_to_nanoseconds(const WireDuration& duration);

// The request as the client sends it: the builder's method (upper-cased,
// then checked), URL with its query pairs, body and headers, and timeout.
// A header that frames or routes the request is ApiError::Http, before
// any file of the body is read.
// `hooks` carries what the caller adds (redirect check, streaming, caps);
// its method, URL, headers, body and timeout are replaced.
// A body longer than `max_body_bytes` is ApiError::Http,
// request_body_limit_message. A form's files given by path are read from
// `files`, in form_file_paths' order, as they are encoded (never held
// whole); one that is not there fails, since nothing else may open a path.
std::expected<services::HttpClientRequest, ApiError> encode_http_request(
    HttpRequestBuilder builder, services::HttpClientRequest hooks = {},
    std::optional<std::uint64_t> max_body_bytes = std::nullopt, std::vector<FormFile> files = {});

// Encodes and sends, the body held to the client's body bound; any failure
// of the client is ApiError::Network.
std::expected<Response, ApiError> http_client_send(const services::HttpClient& client, HttpRequestBuilder builder,
                                                   services::HttpClientRequest hooks = {});

struct ResponseData {
    std::string url;
    std::uint16_t status = 0;
    // By name, in the order the names first came: the last value ...
    std::vector<std::pair<std::string, std::string>> headers;
    // ... and every value in order.
    std::vector<std::pair<std::string, std::vector<std::string>>> raw_headers;
    base::Json data;
    // The room that `data` holds in the client's budget: the body's, made
    // into what the body became (bytes, text, or a JSON tree).
    base::Reservation held;
};

// The most that parsing a JSON text holds at once, at what the heap takes
// for it, judged from the text before it is parsed: each value's slot, each
// array's and object's buffer at up to twice its elements (an object's index
// besides), each string's object and buffer, and beside them the old buffer
// of the one container that grows at a time.
std::uint64_t json_tree_bound(std::string_view text);
// What a tree holds on the heap: its slots, buffers (by their capacity) and
// strings.
std::uint64_t json_tree_bytes(const base::Json& value);

// Header values must be UTF-8 (ApiError::Utf8); the body is read by the
// response type: JSON (a body that is not JSON is ApiError::Network with the
// client's decode error), text by the charset, or bytes. The body's room
// (the response's) becomes the room of what it is read into: a JSON tree's
// room is reserved by json_tree_bound before it is parsed (the budget's text
// when it does not fit), and every value's room is then set to what it
// holds.
std::expected<ResponseData, ApiError> http_response_read(Response response);

// {url, status, headers, rawHeaders, data}
base::Json response_data_to_reply(ResponseData data);

// "request body exceeds the limit of {} bytes"
std::string request_body_limit_message(std::uint64_t max_body_bytes);

// The fewest bytes that a file of that size takes in a form body: its
// numbers as JSON text, form-encoded.
std::uint64_t shortest_form_file_size(std::uint64_t file_bytes);

// A form file from its open file: a regular file only (pair it with an
// O_NONBLOCK open, so that a FIFO or a device is refused at once), with its
// size. ApiError::Io for every failure.
std::expected<FormFile, ApiError> form_file_from(UniqueFd fd, std::filesystem::path path);

// What a form body takes, its files judged by their sizes: at least
// `fewest` bytes and at most `most`.
struct FormBodySize {
    std::uint64_t fewest = 0;
    std::uint64_t most = 0;
};
FormBodySize form_body_size(const FormBody& form, const std::vector<FormFile>& files);

// Refuses, before any file is read, a form that cannot fit the body bound:
// a file too large alone (its own text, naming it), else the fields
// together (request_body_limit_message).
std::expected<void, ApiError> check_form_fits(const FormBody& form, const std::vector<FormFile>& files,
                                              std::optional<std::uint64_t> max_body_bytes);

// Whether a form field gives a file by path, for the scope check before
// anything is read or sent.
std::vector<std::filesystem::path> form_file_paths(const HttpRequestBuilder& builder);

}  // namespace zavik::core::endpoints::http
