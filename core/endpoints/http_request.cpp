#include "core/endpoints/http_request.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <cerrno>
#include <iterator>
#include <limits>
#include <new>
#include <span>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/decode_parse.hpp"
#include "base/held_buffer.hpp"
#include "base/json_members.hpp"
#include "base/io_error.hpp"
#include "base/text_hash.hpp"
#include "base/url_percent.hpp"
#include "base/utf8.hpp"
#include "core/endpoints/http_body_text.hpp"
#include "core/scope/bounded_file.hpp"
#include "core/scope/scoped_open.hpp"

namespace zavik::core::endpoints::http {
namespace {

bool is_token_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (!is_token_char(c)) return false;
    }
    return true;
}

bool valid_header_value(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
}

// Full Unicode upper-casing: "poſt" is "POST" too.
std::string unicode_upper(std::string_view text) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Puts the request's own headers after what the body set, each replacing
// every value of its name set so far: a name repeated in `own` goes out once,
// with its last value, where that value came.
void put_headers(services::HttpHeaders& headers, std::vector<std::pair<std::string, std::string>> own) {
    base::TextViewMap<std::size_t> last;
    last.reserve(own.size());
    for (std::size_t i = 0; i < own.size(); ++i) last.insert_or_assign(own[i].first, i);
    std::erase_if(headers, [&](const auto& h) { return last.contains(h.first); });
    std::vector<bool> kept(own.size());
    for (std::size_t i = 0; i < own.size(); ++i) kept[i] = last.find(own[i].first)->second == i;
    last.clear();  // its keys view the names that are moved next
    headers.reserve(headers.size() + own.size());
    for (std::size_t i = 0; i < own.size(); ++i) {
        if (kept[i]) headers.push_back(std::move(own[i]));
    }
}

// The URL with the pairs after its query ("&" between the old and new).
std::expected<base::Url, ApiError> with_query(const base::Url& url,
                                              const std::vector<std::pair<std::string, std::string>>& pairs) {
    if (pairs.empty()) return url;
    const std::string& href = url.str();
    const std::size_t hash = href.find('#');
    std::string head = href.substr(0, hash);
    const std::string tail = hash == std::string::npos ? std::string() : href.substr(hash);
    auto query = url.query();
    if (!query) {
        head += '?';
    } else if (!query->empty()) {
        head += '&';
    }
    head += base::form_urlencode(pairs);
    auto parsed = base::Url::parse(head + tail);
    if (!parsed) return std::unexpected(ApiError(ApiError::Url{parsed.error()}));
    return std::move(*parsed);
}

ApiError request_body_too_large(std::uint64_t most) {
    const std::string text = request_body_limit_message(most);
    return ApiError(ApiError::Http{base::BoxedError(text, fmt::format("RequestBodyLimit({})", most))});
}

// One field as "name=value", form-encoded, with no file bytes.
std::string encoded_field(const std::string& name, const std::string& value) {
    return base::form_urlencode({{name, value}});
}

std::string file_name_text(const std::filesystem::path& path) { return base::utf8_sanitize(path.native()); }

ApiError file_failure(base::IoError error) { return ApiError(ApiError::Io{std::move(error)}); }

base::IoError file_too_large_error(const std::filesystem::path& path, std::uint64_t bytes, std::uint64_t most) {
    return base::IoError(base::IoErrorKind::FileTooLarge,
                         fmt::format("the file {} is too large for a request body: {} bytes, and a body holds "
                                     "at most {} bytes (each byte is sent as at least 4)",
                                     file_name_text(path), bytes, most));
}

ApiError file_too_large(const std::filesystem::path& path, std::uint64_t bytes, std::uint64_t most) {
    return file_failure(file_too_large_error(path, bytes, most));
}

// Bytes as the form encoding of their JSON text of numbers: "[1,2]" goes
// out as "%5B1%2C2%5D".
void append_byte_numbers(std::string& out, std::span<const std::uint8_t> bytes, bool& first) {
    for (std::uint8_t byte : bytes) {
        if (!first) out += "%2C";
        first = false;
        char digits[4];
        const auto end = std::to_chars(digits, digits + sizeof digits, byte).ptr;
        out.append(digits, end);
    }
}

// The most bytes the form encoding of `bytes` file bytes takes: three
// digits and a separator each, and the brackets.
std::uint64_t longest_form_file_size(std::uint64_t file_bytes) {
    if (file_bytes > (std::numeric_limits<std::uint64_t>::max() - 6) / 6) return std::numeric_limits<std::uint64_t>::max();
    return 6 * file_bytes + 6;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Reads the file with the reader the fs module uses (its bytes reserved
// from the memory budget while they are held) and appends their encoding.
std::expected<void, ApiError> append_form_file(std::string& out, FormFile& file, std::optional<std::uint64_t> max_body_bytes) {
    FileReadBound bound;
    // Each byte is sent as at least 4: the most a body bound lets one file hold.
    bound.most = max_body_bytes ? (*max_body_bytes < 3 ? 0 : (*max_body_bytes - 3) / 4) : std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t most_body = max_body_bytes.value_or(0);
    const std::filesystem::path path = file.path;
    bound.too_large = [path, most_body](std::uint64_t bytes) { return file_too_large_error(path, bytes, most_body); };
    bound.shown = file_name_text(file.path);
    auto read = read_bounded_file(file.fd.get(), bound);
    file.fd.reset();
    if (!read) return std::unexpected(file_failure(std::move(read.error())));
    bool first = true;
    out += "%5B";
    append_byte_numbers(out, read->value, first);
    out += "%5D";
    // Judged by its size, the file fitted; its bytes as written may still
    // pass the bound.
    if (max_body_bytes && out.size() > *max_body_bytes) return std::unexpected(request_body_too_large(*max_body_bytes));
    return {};
}

std::expected<std::string, ApiError> encode_form(const FormBody& form, std::vector<FormFile>& files,
                                                 std::optional<std::uint64_t> max_body_bytes) {
    const FormBodySize size = form_body_size(form, files);
    std::string out;
    // Held at once: the encoding grows to at most this.
    out.reserve(static_cast<std::size_t>(max_body_bytes ? std::min(size.most, *max_body_bytes) : size.most));
    std::size_t next = 0;
    for (const auto& [name, part] : form) {
        if (!out.empty()) out += '&';
        if (const auto* text = std::get_if<std::string>(&part.value)) {
            out += encoded_field(name, *text);
        } else {
            out += encoded_field(name, {});
            const auto& file = std::get<FileField>(part.value).file;
            if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&file.value)) {
                bool first = true;
                out += "%5B";
                append_byte_numbers(out, *bytes, first);
                out += "%5D";
            } else {
                // A file given by path is read only as its scope opened it.
                if (next >= files.size()) {
                    return std::unexpected(file_failure(base::IoError(
                        base::IoErrorKind::PermissionDenied,
                        fmt::format("the file {} was not opened for the request",
                                    file_name_text(std::get<std::filesystem::path>(file.value))))));
                }
                if (auto appended = append_form_file(out, files[next++], max_body_bytes); !appended) {
                    return std::unexpected(std::move(appended.error()));
                }
            }
        }
        if (max_body_bytes && out.size() > *max_body_bytes) return std::unexpected(request_body_too_large(*max_body_bytes));
    }
    return out;
}

// The first bad sequence of a header value, worded as our UTF-8 checks word
// it elsewhere; none for valid UTF-8.
std::optional<std::string> utf8_error(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        if (auto len = base::utf8_sequence_length(s, i)) {
            i += len;
            continue;
        }
        std::size_t total = (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 1;
        std::size_t good = 0;
        for (std::size_t k = 1; k < total && i + k < s.size(); ++k) {
            const unsigned c = static_cast<unsigned char>(s[i + k]);
            unsigned lo = 0x80, hi = 0xBF;
            if (k == 1 && b == 0xE0) lo = 0xA0;
            if (k == 1 && b == 0xED) hi = 0x9F;
            if (k == 1 && b == 0xF0) lo = 0x90;
            if (k == 1 && b == 0xF4) hi = 0x8F;
            if (c < lo || c > hi) break;
            ++good;
        }
        if (total > 1 && i + 1 + good == s.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", 1 + good, i);
    }
    return std::nullopt;
}


}  // namespace

std::chrono::nanoseconds wire_duration_to_nanoseconds(const WireDuration& duration) {
    using Limit = std::numeric_limits<std::chrono::nanoseconds::rep>;
    constexpr std::uint64_t kMostSecs = static_cast<std::uint64_t>(Limit::max() / 1'000'000'000 - 1);
    if (duration.secs > kMostSecs) return std::chrono::nanoseconds::max();
    return std::chrono::seconds(duration.secs) + std::chrono::nanoseconds(duration.nanos);
}

std::expected<HttpRequestBuilder, ApiError> new_http_request_builder(std::string method, std::string_view url) {
    auto parsed = base::Url::parse(url);
    if (!parsed) return std::unexpected(ApiError(ApiError::Url{parsed.error()}));
    HttpRequestBuilder builder;
    builder.method = std::move(method);
    builder.url = std::move(*parsed);
    return builder;
}

std::expected<void, ApiError> set_request_header(HttpRequestBuilder& builder, std::string_view name,
                                                 std::string_view value) {
    if (!is_token(name)) return std::unexpected(ApiError(ApiError::Http{base::BoxedError::from(runtime::HeaderNameError{})}));
    if (!valid_header_value(value)) {
        return std::unexpected(ApiError(ApiError::Http{base::BoxedError::from(runtime::HeaderValueError{})}));
    }
    if (!builder.headers) builder.headers.emplace();
    std::string lower = ascii_lower(name);
    std::erase_if(*builder.headers, [&](const auto& h) { return h.first == lower; });
    builder.headers->emplace_back(std::move(lower), std::string(value));
    return {};
}

std::expected<services::HttpClientRequest, ApiError> encode_http_request(HttpRequestBuilder builder,
                                                                         services::HttpClientRequest request,
                                                                         std::optional<std::uint64_t> max_body_bytes,
                                                                         std::vector<FormFile> files) {
    std::string method = unicode_upper(builder.method);
    if (!is_token(method)) return std::unexpected(ApiError(ApiError::HttpMethod{}));
    request.method = std::move(method);
    if (builder.headers) {
        if (auto framing = services::find_framing_header(*builder.headers)) {
            return std::unexpected(ApiError(ApiError::Http{base::BoxedError(
                services::framing_header_message(*framing), fmt::format("FramingHeader({})", base::debug_quote(*framing)))}));
        }
    }

    if (builder.query) {
        auto url = with_query(builder.url, *builder.query);
        if (!url) return std::unexpected(std::move(url.error()));
        request.url = std::move(*url);
    } else {
        request.url = std::move(builder.url);
    }
    request.headers.clear();
    request.body.reset();
    request.timeout.reset();
    if (builder.timeout) request.timeout = wire_duration_to_nanoseconds(*builder.timeout);

    if (builder.body) {
        std::visit(
            [&](auto& payload) {
                using T = std::decay_t<decltype(payload)>;
                if constexpr (std::is_same_v<T, base::Json>) {
                    request.body = payload.dump(-1, ' ', false, base::Json::error_handler_t::replace);
                    request.headers.emplace_back("content-type", "application/json");
                } else if constexpr (std::is_same_v<T, std::string>) {
                    request.body = std::move(payload);
                } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
                    request.body = std::string(payload.begin(), payload.end());
                    // Held once from here, as the body.
                    std::vector<std::uint8_t>().swap(payload);
                }
            },
            builder.body->value);
        if (const auto* form = std::get_if<FormBody>(&builder.body->value)) {
            auto text = encode_form(*form, files, max_body_bytes);
            if (!text) return std::unexpected(std::move(text.error()));
            request.body = std::move(*text);
            request.headers.emplace_back("content-type", "application/x-www-form-urlencoded");
        }
    }
    if (max_body_bytes && request.body && request.body->size() > *max_body_bytes) {
        return std::unexpected(request_body_too_large(*max_body_bytes));
    }
    // The request's own headers win over what the body set.
    if (builder.headers) put_headers(request.headers, std::move(*builder.headers));
    return request;
}

std::expected<Response, ApiError> http_client_send(const services::HttpClient& client, HttpRequestBuilder builder,
                                                   services::HttpClientRequest hooks) {
    const ResponseType type = builder.responseType.value_or(ResponseType::Json);
    auto request = encode_http_request(std::move(builder), std::move(hooks), client.config().max_body_bytes);
    if (!request) return std::unexpected(std::move(request.error()));
    auto response = client.send(std::move(*request));
    if (!response) return std::unexpected(ApiError(ApiError::Network{base::BoxedError::from(response.error())}));
    return Response{std::move(*response), type};
}

std::expected<ResponseData, ApiError> http_response_read(Response response) {
    ResponseData data;
    auto& head = response.response.head;
    data.url = head.url.str();
    data.status = head.status;
    // A name's values together, in the order the names first came.
    base::TextViewMap<std::size_t> place;
    place.reserve(head.headers.size());
    for (const auto& [name, value] : head.headers) {
        if (auto error = utf8_error(value)) {
            return std::unexpected(ApiError(ApiError::Utf8{base::BoxedError(*error, "Utf8Error")}));
        }
        auto [at, fresh] = place.try_emplace(name, data.raw_headers.size());
        if (fresh) {
            data.raw_headers.emplace_back(name, std::vector<std::string>{value});
            data.headers.emplace_back(name, value);
        } else {
            data.raw_headers[at->second].second.push_back(value);
            data.headers[at->second].second = value;
        }
    }

    std::string& body = response.response.body;
    base::Reservation& held = data.held;
    held = std::move(response.response.room);
    auto& budget = base::client_budget();
    // Room for `bytes` more, or the budget's text.
    auto grow = [&](std::uint64_t bytes) -> std::expected<void, ApiError> {
        if (base::admit(held, bytes, base::Account{&budget, {}})) return {};
        services::HttpClientError error;
        error.kind = services::HttpErrorKind::Body;
        error.url = data.url;
        error.reason = budget.exceeded_message(bytes);
        return std::unexpected(ApiError(ApiError::Network{base::BoxedError::from(error)}));
    };
    // Once the value is made, its room is what it holds.
    auto hold_exactly = [&](std::uint64_t bytes) -> std::expected<void, ApiError> {
        if (held && held.bytes() >= bytes) {
            held.shrink(held.bytes() - bytes);
            return {};
        }
        return grow(bytes - (held ? held.bytes() : 0));
    };
    switch (response.type) {
        case ResponseType::Binary: {
            if (auto room = grow(body.size()); !room) return std::unexpected(std::move(room.error()));
            std::vector<std::uint8_t> bytes(body.begin(), body.end());
            // From here the bytes are held once, as the answer's.
            std::string().swap(body);
            const std::uint64_t size = bytes.capacity();
            data.data = base::byte_array(std::move(bytes));
            if (auto room = hold_exactly(size); !room) return std::unexpected(std::move(room.error()));
            break;
        }
        case ResponseType::Text: {
            std::optional<std::string_view> content_type;
            for (const auto& [name, value] : head.headers) {
                if (name == "content-type") {
                    content_type = value;
                    break;
                }
            }
            // A text that is not the body's own bytes is made beside them,
            // its room admitted in the request's share first.
            const base::Account account{held ? held.budget() : &budget, held.share()};
            auto text = decode_body_text_held(body, content_type, account);
            if (!text) {
                services::HttpClientError error;
                error.kind = services::HttpErrorKind::Body;
                error.url = data.url;
                error.reason = std::move(text.error());
                return std::unexpected(ApiError(ApiError::Network{base::BoxedError::from(error)}));
            }
            std::string().swap(body);
            const std::uint64_t size = text->value.capacity();
            data.data = std::move(text->value);
            held.absorb(std::move(text->room));
            if (auto room = hold_exactly(size); !room) return std::unexpected(std::move(room.error()));
            break;
        }
        case ResponseType::Json: {
            // The tree costs many times its text: its room is taken before
            // it is built, and a tree that cannot fit is never built.
            if (auto room = grow(json_tree_bound(body)); !room) return std::unexpected(std::move(room.error()));
            auto parsed = base::parse_json(body);
            if (!parsed) {
                services::HttpClientError error;
                error.kind = services::HttpErrorKind::Decode;
                error.reason = parsed.error().message;
                return std::unexpected(ApiError(ApiError::Network{base::BoxedError::from(error)}));
            }
            std::string().swap(body);
            data.data = std::move(*parsed);
            if (auto room = hold_exactly(json_tree_bytes(data.data)); !room) return std::unexpected(std::move(room.error()));
            break;
        }
    }
    return data;
}

namespace {

// What the library's values cost on the heap, as measured on this platform
// (glibc, 64 bits): a block takes its bytes and a header word, rounded up to
// 16, and at least 32. A value is a slot of 16 bytes; a string, array or
// object is a heap object beside it (48 or 32 bytes with its header); a
// buffer is a block of its capacity.
constexpr std::uint64_t heap_block(std::uint64_t bytes) {
    return std::max<std::uint64_t>(32, (bytes + sizeof(std::size_t) + 15) / 16 * 16);
}
// What a buffer's block takes past its bytes, at most.
constexpr std::uint64_t kBlockOverhead = sizeof(std::size_t) + 15;
constexpr std::uint64_t kSlot = sizeof(base::Json);
constexpr std::uint64_t kMember = sizeof(base::Json::object_t::value_type);
constexpr std::uint64_t kStringObject = heap_block(sizeof(std::string));
constexpr std::uint64_t kContainerObject = heap_block(sizeof(base::Json::array_t));
constexpr std::uint64_t kShortString = 15;
// How the reader builds a container, as parse_json does: an array's
// elements in a vector that doubles, so that it holds up to twice its
// elements, and while it grows its old buffer too; an object's members
// likewise (up to twice), with an index of up to four words a member once
// it is wide, and the members' final buffer made while they are still held.
// Each container is counted at its most once built (its object and buffers
// at twice its elements); the one that grows now adds its old buffer beside
// them, which only one does at a time.
constexpr std::uint64_t kArray = kContainerObject + 2 * kBlockOverhead;
constexpr std::uint64_t kObject = kContainerObject + 5 * kBlockOverhead;
constexpr std::uint64_t kElement = 2 * kSlot;
constexpr std::uint64_t kEntry = 2 * kMember + 4 * sizeof(std::size_t);

std::uint64_t string_buffer_bytes(std::uint64_t capacity) {
    return capacity > kShortString ? heap_block(capacity + 1) : 0;
}

}  // namespace

std::uint64_t json_tree_bound(std::string_view text) {
    std::uint64_t bytes = kSlot;
    // The most that one step of the reading holds beside the tree at once:
    // a container's old buffer while it grows, or a string's buffers while
    // it is read (the library's reader holds a token of up to twice the
    // string and its exact copy).
    std::uint64_t growing = 0;
    // For each open array or object: whether it is an object, its elements
    // so far, and whether an element has begun since its last comma.
    struct Open {
        bool object;
        std::uint64_t elements;
    };
    std::vector<Open> open;
    bool began = true;  // the top value's slot is counted above
    auto element = [&] {
        if (began || open.empty()) return;
        began = true;
        ++open.back().elements;
        bytes += open.back().object ? kEntry : kElement;
    };
    auto close = [&] {
        const Open& last = open.back();
        growing = std::max(growing, last.elements * (last.object ? kMember : kSlot) + kBlockOverhead);
        open.pop_back();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
            case ' ': case '\t': case '\n': case '\r': case ':': continue;
            case ',': began = false; continue;
            case ']': case '}':
                if (!open.empty()) close();
                began = true;
                continue;
            case '[': case '{':
                element();
                bytes += c == '{' ? kObject : kArray;
                // Deeper than any parse goes: the parse refuses it.
                if (open.size() > 4096) return bytes + growing;
                open.push_back(Open{c == '{', 0});
                began = false;
                continue;
            case '"': {
                element();
                const std::size_t start = i + 1;
                bool escaped = false;
                for (++i; i < text.size() && text[i] != '"'; ++i) {
                    if (text[i] == '\\') {
                        escaped = true;
                        ++i;
                    }
                }
                const std::uint64_t length = std::min(i, text.size()) - start;
                // Appended in pieces around escapes, a buffer may grow to
                // twice its text; in one piece it is the text's own size.
                bytes += kStringObject + string_buffer_bytes(escaped            ? 2 * length
                                                      : length > kShortString ? std::max<std::uint64_t>(length, 2 * kShortString)
                                                                              : length);
                if (length > kShortString) growing = std::max(growing, heap_block(2 * length + 1) + heap_block(length + 1));
                continue;
            }
            default:
                element();
                continue;
        }
    }
    // A text cut short: what its open containers held when the reading stopped.
    while (!open.empty()) close();
    return bytes + growing;
}

namespace {

// A value's own heap bytes beside its slot, and not its elements'.
std::uint64_t own_bytes(const base::Json& value) {
    switch (value.type()) {
        case base::Json::value_t::string:
            return kStringObject + string_buffer_bytes(value.get_ref<const std::string&>().capacity());
        case base::Json::value_t::binary: {
            const std::uint64_t capacity = value.get_binary().capacity();
            return heap_block(sizeof(base::Json::binary_t)) + (capacity > 0 ? heap_block(capacity) : 0);
        }
        case base::Json::value_t::array: {
            const std::uint64_t capacity = value.get_ref<const base::Json::array_t&>().capacity();
            return kContainerObject + (capacity > 0 ? heap_block(capacity * kSlot) : 0);
        }
        case base::Json::value_t::object: {
            const auto& members = value.get_ref<const base::Json::object_t&>();
            std::uint64_t bytes = kContainerObject + (members.capacity() > 0 ? heap_block(members.capacity() * kMember) : 0);
            for (const auto& member : members) bytes += string_buffer_bytes(member.first.capacity());
            return bytes;
        }
        default: return 0;
    }
}

}  // namespace

std::uint64_t json_tree_bytes(const base::Json& value) {
    std::uint64_t bytes = kSlot + own_bytes(value);
    // One entry a level (never one an element, which would hold as much
    // again as a wide array's slots): the container and its next element.
    struct Level {
        const base::Json* container;
        std::size_t next;
    };
    std::vector<Level> open;
    if (value.is_array() || value.is_object()) open.push_back(Level{&value, 0});
    while (!open.empty()) {
        Level& level = open.back();
        const base::Json* element = nullptr;
        if (level.container->is_array()) {
            const auto& elements = level.container->get_ref<const base::Json::array_t&>();
            if (level.next < elements.size()) element = &elements[level.next];
        } else {
            const auto& members = level.container->get_ref<const base::Json::object_t&>();
            if (level.next < members.size()) element = &(members.begin() + static_cast<std::ptrdiff_t>(level.next))->second;
        }
        if (!element) {
            open.pop_back();
            continue;
        }
        ++level.next;
        bytes += own_bytes(*element);
        if (element->is_array() || element->is_object()) open.push_back(Level{element, 0});
    }
    return bytes;
}

base::Json response_data_to_reply(ResponseData data) {
    base::Json headers = base::Json::object();
    // Names are distinct: http_response_read gathered each name's values.
    auto& header_members = headers.get_ref<base::Json::object_t&>();
    for (auto& [name, value] : data.headers) {
        base::append_new_member(header_members, std::move(name), std::move(value));
    }
    base::Json raw = base::Json::object();
    auto& raw_members = raw.get_ref<base::Json::object_t&>();
    for (auto& [name, values] : data.raw_headers) {
        base::append_new_member(raw_members, std::move(name), std::move(values));
    }
    base::Json out = base::Json::object();
    out["url"] = std::move(data.url);
    out["status"] = data.status;
    out["headers"] = std::move(headers);
    out["rawHeaders"] = std::move(raw);
    out["data"] = std::move(data.data);
    return out;
}

std::string request_body_limit_message(std::uint64_t max_body_bytes) {
    return fmt::format("request body exceeds the limit of {} bytes", max_body_bytes);
}

std::uint64_t shortest_form_file_size(std::uint64_t file_bytes) {
    // "%5B" and "%5D" around the numbers, each at least one digit, "%2C"
    // between them.
    if (file_bytes == 0) return 6;
    if (file_bytes > (std::numeric_limits<std::uint64_t>::max() - 3) / 4) return std::numeric_limits<std::uint64_t>::max();
    return 4 * file_bytes + 3;
}

std::expected<FormFile, ApiError> form_file_from(UniqueFd fd, std::filesystem::path path) {
    if (auto regular = require_regular_file(fd.get()); !regular) return std::unexpected(file_failure(regular.error()));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(file_failure(base::IoError::last_os_error()));
    return FormFile{std::move(fd), std::move(path), static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0))};
}

FormBodySize form_body_size(const FormBody& form, const std::vector<FormFile>& files) {
    FormBodySize size;
    std::size_t next = 0;
    for (const auto& [name, part] : form) {
        std::uint64_t fewest = size.fewest == 0 && size.most == 0 ? 0 : 1;  // the "&" before it
        std::uint64_t most = fewest;
        if (const auto* text = std::get_if<std::string>(&part.value)) {
            const std::uint64_t field = encoded_field(name, *text).size();
            fewest += field;
            most += field;
        } else {
            const std::uint64_t head = encoded_field(name, {}).size();
            const auto& file = std::get<FileField>(part.value).file;
            std::uint64_t bytes = 0;
            if (const auto* held = std::get_if<std::vector<std::uint8_t>>(&file.value)) {
                bytes = held->size();
            } else if (next < files.size()) {
                bytes = files[next++].size;
            }
            fewest = saturating_add(fewest, saturating_add(head, shortest_form_file_size(bytes)));
            most = saturating_add(most, saturating_add(head, longest_form_file_size(bytes)));
        }
        size.fewest = saturating_add(size.fewest, fewest);
        size.most = saturating_add(size.most, most);
    }
    return size;
}

std::expected<void, ApiError> check_form_fits(const FormBody& form, const std::vector<FormFile>& files,
                                              std::optional<std::uint64_t> max_body_bytes) {
    if (!max_body_bytes) return {};
    for (const auto& file : files) {
        if (shortest_form_file_size(file.size) > *max_body_bytes) {
            return std::unexpected(file_too_large(file.path, file.size, *max_body_bytes));
        }
    }
    if (form_body_size(form, files).fewest > *max_body_bytes) return std::unexpected(request_body_too_large(*max_body_bytes));
    return {};
}

std::vector<std::filesystem::path> form_file_paths(const HttpRequestBuilder& builder) {
    std::vector<std::filesystem::path> paths;
    if (!builder.body) return paths;
    const auto* form = std::get_if<FormBody>(&builder.body->value);
    if (!form) return paths;
    for (const auto& [name, part] : *form) {
        if (const auto* file = std::get_if<FileField>(&part.value)) {
            if (const auto* path = std::get_if<std::filesystem::path>(&file->file.value)) paths.push_back(*path);
        }
    }
    return paths;
}

}  // namespace zavik::core::endpoints::http
