#include "core/services/http_transfer.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <new>
#include <span>

#include "core/services/http_body_room.hpp"

namespace zavik::core::services::http_detail {
namespace {

bool is_redirect_status(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::uint16_t parse_status(std::string_view line) {
    auto space = line.find(' ');
    if (space == std::string_view::npos) return 0;
    auto rest = line.substr(space + 1);
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), value);
    (void)ptr;
    if (ec != std::errc() || value > 999) return 0;
    return static_cast<std::uint16_t>(value);
}

// The final head's Content-Length when it is a plain decimal; libcurl
// judges any other form itself.
std::optional<std::uint64_t> announced_length(const Transfer& t) {
    const std::string* announced = find_header(t.headers, "content-length");
    if (!announced) return std::nullopt;
    const std::string_view text = trim_ows(*announced);
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return length;
}

// Whether the final head announces a body longer than the request's bound:
// refused before a byte of it is read. Answers that carry no body whatever
// their head says are not judged.
bool announces_too_much(const Transfer& t) {
    const HttpClientRequest& request = *t.request;
    if (!request.max_body_bytes || request.ignore_content_length || request.method == "HEAD") return false;
    if (t.status == 204 || t.status == 304) return false;
    const auto length = announced_length(t);
    return length && *length > *request.max_body_bytes;
}

// The capacity for `more` bytes of body: what arrived and a read-ahead of
// as much again up to the client's read-ahead, or half of what arrived past
// twice that, so that the body grows by few copies and what a server that
// stops sending holds stays in proportion to what it sent. An announced
// length only keeps the capacity from passing it (the server's word never
// reserves room by itself), and the body bound caps it.
std::size_t body_capacity(const Transfer& t, std::size_t more) {
    const std::uint64_t need = t.body.size() + more;
    if (need <= t.body.capacity()) return t.body.capacity();
    std::uint64_t next = need + std::max<std::uint64_t>(std::min<std::uint64_t>(t.read_ahead, need), need / 2);
    if (t.announced && need <= *t.announced) next = std::min(next, *t.announced);
    if (t.request->max_body_bytes) next = std::min(next, std::max(need, *t.request->max_body_bytes));
    return static_cast<std::size_t>(next);
}

}  // namespace

bool is_web_scheme(const base::Url& url) { return url.scheme() == "http" || url.scheme() == "https"; }

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

const std::string* find_header(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](unsigned char a, unsigned char b) {
                return std::tolower(a) == std::tolower(b);
            })) {
            return &value;
        }
    }
    return nullptr;
}

void erase_headers(HttpHeaders& headers, std::initializer_list<std::string_view> names) {
    std::erase_if(headers, [&](const auto& header) {
        return std::find(names.begin(), names.end(), header.first) != names.end();
    });
}

HttpClientError make_error(HttpErrorKind kind, const base::Url& url, std::string reason, std::string detail) {
    HttpClientError error;
    error.kind = kind;
    error.url = url.str();
    error.reason = std::move(reason);
    error.detail = std::move(detail);
    return error;
}

namespace {

std::size_t header_line(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        // A new response: an informational one before, or the final one.
        t.status = parse_status(line);
        t.headers.clear();
        t.head_done = false;
        return length;
    }
    if (t.head_done) {
        // Trailers: not kept by us, but held to a bound, since libcurl keeps
        // every line and a server can send them without end.
        t.trailer_bytes += length;
        if (t.trailer_bytes > t.max_trailer_bytes) {
            t.stop = make_error(HttpErrorKind::Body, t.url, trailer_limit_message(t.max_trailer_bytes));
            return 0;
        }
        return length;
    }
    if (line == "\r\n" || line == "\n") {
        if (t.status < 200) return length;  // 1xx: the final head follows
        t.head_done = true;
        if (t.follow_redirects && is_redirect_status(t.status)) {
            if (const std::string* location = find_header(t.headers, "location")) {
                if (auto next = t.url.join(*location)) t.next = std::move(*next);
            }
        }
        t.redirect_hop = t.next.has_value();
        if (t.redirect_hop) {
            t.ended_at_head = true;
            return 0;
        }
        if (t.request->on_head && !t.request->on_head(t.head())) {
            t.stop = make_error(HttpErrorKind::Body, t.url, "the transfer was stopped by its receiver");
            return 0;
        }
        if (announces_too_much(t)) {
            t.stop = make_error(HttpErrorKind::Body, t.url, body_limit_message(*t.request->max_body_bytes));
            return 0;
        }
        if (!t.request->method.empty() && t.request->method != "HEAD") t.announced = announced_length(t);
        return length;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t.headers.empty()) {
        // An obsolete folded line continues the previous value.
        auto& value = t.headers.back().second;
        value += ' ';
        value += trim_ows(line);
        return length;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return length;
    t.headers.emplace_back(lower(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
    return length;
}

std::size_t body_bytes(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (t.redirect_hop) return length;
    if (t.request->max_body_bytes && t.received + length > *t.request->max_body_bytes) {
        t.stop = make_error(HttpErrorKind::Body, t.url, body_limit_message(*t.request->max_body_bytes));
        return 0;
    }
    if (t.request->on_chunk) {
        t.received += length;
        if (!t.request->on_chunk(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), length))) {
            t.stop = make_error(HttpErrorKind::Body, t.url, "the transfer was stopped by its receiver");
            return 0;
        }
        return length;
    }
    const std::size_t capacity = body_capacity(t, length);
    const std::size_t old_capacity = t.body.capacity();
    // While the body moves to its larger buffer both are held.
    const std::uint64_t moving = capacity > old_capacity && !t.body.empty() ? old_capacity : 0;
    if (t.room && capacity > old_capacity) {
        // libcurl hands the same bytes again once the transfer goes on.
        switch (room_for_body(*t.room, capacity + moving, true)) {
            case Room::ok: break;
            case Room::wait: return CURL_WRITEFUNC_PAUSE;
            case Room::none:
                t.stop = make_error(HttpErrorKind::Body, t.url,
                                    t.room->refused.value_or(
                                        base::client_budget().exceeded_message(capacity + moving - std::min<std::uint64_t>(t.room->held, capacity + moving))));
                return 0;
        }
    }
    t.received += length;
    if (capacity > old_capacity) {
        // A fresh buffer of exactly that capacity (reserve would round a
        // growth below double up to double).
        std::string grown;
        grown.reserve(capacity);
        grown.append(t.body);
        t.body.swap(grown);
    }
    t.body.append(data, length);
    if (t.room) t.room->shrink_to(std::max<std::uint64_t>(t.body.capacity(), t.room->held - moving));
    return length;
}

// What was read of the head decides the kind, as for any other stop.
HttpErrorKind stop_kind(const Transfer& t) { return t.head_done ? HttpErrorKind::Body : HttpErrorKind::Request; }

void stop_with(Transfer& t, const char* reason) noexcept {
    try {
        t.stop = make_error(stop_kind(t), t.url, reason);
    } catch (...) {
        t.failed = stop_kind(t);
    }
}

// Runs one of libcurl's callbacks so that nothing it throws crosses
// libcurl's frames: the transfer stops (0 is never the length a callback
// is given), and the request is answered with the reason.
template <class F>
std::size_t guarded(Transfer& t, F&& callback) noexcept {
    try {
        return callback();
    } catch (const std::bad_alloc&) {
        t.failed = stop_kind(t);
    } catch (const std::exception& error) {
        stop_with(t, error.what());
    } catch (...) {
        stop_with(t, "the transfer's callback failed");
    }
    return 0;
}

}  // namespace

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& t = *static_cast<Transfer*>(user);
    return guarded(t, [&] { return header_line(data, size, count, user); });
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& t = *static_cast<Transfer*>(user);
    return guarded(t, [&] { return body_bytes(data, size, count, user); });
}

}  // namespace zavik::core::services::http_detail
