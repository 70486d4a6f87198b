#pragma once
// The http module's commands and request records: internally tagged by "cmd".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/decode.hpp"
#include "base/url.hpp"

namespace zavik::core::endpoints::http {

// A length of time: whole seconds, or {secs, nanos} with the nanoseconds
// carried into the seconds.
struct WireDuration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;  // below 1000000000
    bool operator==(const WireDuration&) const = default;
};

struct ClientBuilder {
    std::optional<std::uint64_t> maxRedirections;
    std::optional<WireDuration> connectTimeout;
    bool operator==(const ClientBuilder&) const = default;
};

// A file field's content: a local path, read when sent, or the bytes.
struct FilePart {
    std::variant<std::filesystem::path, std::vector<std::uint8_t>> value;
    bool operator==(const FilePart&) const = default;
};
struct FileField {
    FilePart file;
    std::optional<std::string> mime;
    std::optional<std::string> fileName;
    bool operator==(const FileField&) const = default;
};
// A text field or a file field.
struct FormPart {
    std::variant<std::string, FileField> value;
    bool operator==(const FormPart&) const = default;
};
// Fields in the order of the payload's keys.
using FormBody = std::vector<std::pair<std::string, FormPart>>;

// Variant order: Form, Json, Text, Bytes.
struct Body {
    std::variant<FormBody, base::Json, std::string, std::vector<std::uint8_t>> value;
    bool operator==(const Body&) const = default;
};

enum class ResponseType : std::uint16_t { Json = 1, Text = 2, Binary = 3 };

struct HttpRequestBuilder {
    std::string method;
    base::Url url;
    std::optional<std::vector<std::pair<std::string, std::string>>> query;
    // Names in lower case; a name given twice in different case holds one value.
    std::optional<std::vector<std::pair<std::string, std::string>>> headers;
    std::optional<Body> body;
    std::optional<WireDuration> timeout;
    std::optional<ResponseType> responseType;
    bool operator==(const HttpRequestBuilder&) const = default;
};

struct CreateClient {
    std::optional<ClientBuilder> options;
    bool operator==(const CreateClient&) const = default;
};
struct DropClient {
    std::uint32_t client = 0;
    bool operator==(const DropClient&) const = default;
};
struct HttpRequest {
    std::uint32_t client = 0;
    HttpRequestBuilder options;
    bool operator==(const HttpRequest&) const = default;
};

using Cmd = std::variant<CreateClient, DropClient, HttpRequest>;

base::Decoded<Cmd> decode_http_cmd(const base::Json& value);
base::Decoded<Cmd> decode_http_cmd_buffered(const base::Json& value);
base::Decoded<Cmd> decode_http_cmd(base::DecodeContext ctx, const base::Json& value);

base::Decoded<HttpRequestBuilder> decode_http_request_builder(base::DecodeContext ctx, const base::Json& value);
base::Decoded<Body> decode_body(base::DecodeContext ctx, const base::Json& value);
base::Decoded<WireDuration> decode_wire_duration(const base::Json& value);
base::Decoded<ResponseType> decode_response_type(const base::Json& value);

}  // namespace zavik::core::endpoints::http
