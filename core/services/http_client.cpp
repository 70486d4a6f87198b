#include "core/services/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <charconv>
#include <limits>
#include <mutex>

namespace zavik::core::services {
namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// A header list built at its tail: curl_slist_append walks the whole list
// for every line. Each node is a one-line list of libcurl's own making, so
// curl_slist_free_all frees the whole as it frees any list.
class SlistBuilder {
public:
    void append(const std::string& line) {
        curl_slist* node = curl_slist_append(nullptr, line.c_str());
        if (!node) return;  // out of memory: the line is left out, as before
        if (tail_) {
            tail_->next = node;
        } else {
            head_.reset(node);
        }
        tail_ = node;
    }
    curl_slist* list() const { return head_.get(); }

private:
    Slist head_;
    curl_slist* tail_ = nullptr;
};

// Idle handles kept per client; each keeps its own connections alive.
constexpr std::size_t kMaxIdleHandles = 16;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::mutex& test_ca_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::filesystem::path& test_ca_file() {
    static std::filesystem::path path;
    return path;
}

// libcurl's result codes as the reasons that a page reads. Codes not listed
// fall back to libcurl's own short text.
struct ReasonEntry {
    CURLcode code;
    std::string_view reason;
};
constexpr std::array kReasons{
    ReasonEntry{CURLE_OPERATION_TIMEDOUT, "operation timed out"},
    ReasonEntry{CURLE_COULDNT_CONNECT, "could not connect to the server"},
    ReasonEntry{CURLE_COULDNT_RESOLVE_HOST, "could not resolve host"},
    ReasonEntry{CURLE_COULDNT_RESOLVE_PROXY, "could not resolve proxy"},
    // Also what libcurl says of an answer that is no HTTP at all.
    ReasonEntry{CURLE_UNSUPPORTED_PROTOCOL, "unsupported protocol"},
    ReasonEntry{CURLE_URL_MALFORMAT, "URL is malformed"},
    ReasonEntry{CURLE_SSL_CONNECT_ERROR, "TLS handshake failed"},
    ReasonEntry{CURLE_PEER_FAILED_VERIFICATION, "invalid peer certificate"},
    ReasonEntry{CURLE_SSL_CACERT_BADFILE, "could not load the trusted certificates"},
    ReasonEntry{CURLE_GOT_NOTHING, "connection closed before message completed"},
    ReasonEntry{CURLE_SEND_ERROR, "connection error while sending"},
    ReasonEntry{CURLE_RECV_ERROR, "connection error while receiving"},
    ReasonEntry{CURLE_PARTIAL_FILE, "unexpected end of body"},
    ReasonEntry{CURLE_WEIRD_SERVER_REPLY, "invalid HTTP response"},
    ReasonEntry{CURLE_BAD_CONTENT_ENCODING, "error decoding content encoding"},
    ReasonEntry{CURLE_HTTP2, "HTTP/2 protocol error"},
    ReasonEntry{CURLE_HTTP2_STREAM, "HTTP/2 stream error"},
    ReasonEntry{CURLE_PROXY, "proxy handshake failed"},
    ReasonEntry{CURLE_OUT_OF_MEMORY, "out of memory"},
    ReasonEntry{CURLE_TOO_MANY_REDIRECTS, "too many redirects"},
};

std::string reason_of(CURLcode code) {
    for (const auto& entry : kReasons) {
        if (entry.code == code) return std::string(entry.reason);
    }
    return curl_easy_strerror(code);
}

bool is_web_scheme(const base::Url& url) { return url.scheme() == "http" || url.scheme() == "https"; }

bool is_redirect_status(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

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

// Header names compare without regard to case.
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

HttpClientError make_error(HttpErrorKind kind, const base::Url& url, std::string reason, std::string detail = {}) {
    HttpClientError error;
    error.kind = kind;
    error.url = url.str();
    error.reason = std::move(reason);
    error.detail = std::move(detail);
    return error;
}

// One hop's transfer state, shared with libcurl's callbacks.
struct Transfer {
    const HttpClientRequest* request = nullptr;
    std::uint64_t max_trailer_bytes = kMaxTrailerBytes;
    base::Url url;
    bool follow_redirects = true;

    std::uint16_t status = 0;
    HttpHeaders headers;
    bool head_done = false;
    bool redirect_hop = false;  // the body is a redirect's, never read
    // A redirect's transfer ends at its head: its body is not wanted, and
    // the server decides how long it is (endless, or dripped) and whether
    // it ends before the connection's close.
    bool ended_at_head = false;
    // Where the redirect leads, resolved from its Location at its head: one
    // that does not resolve makes the redirect the answer, body and all.
    std::optional<base::Url> next;
    // Trailer lines (after a chunked body, or an HTTP/2 stream's last
    // headers): libcurl keeps each one it hands us, so they are counted.
    std::uint64_t trailer_bytes = 0;
    std::string body;
    std::uint64_t received = 0;
    std::optional<HttpClientError> stop;

    HttpResponseHead head() const { return HttpResponseHead{url, status, headers}; }
};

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

// A body of announced length is held in one allocation instead of growing
// by copies. The announcement is the server's word, so the reservation is
// bounded; a longer body still grows as it arrives.
void reserve_body(Transfer& t) {
    constexpr std::uint64_t kMostReserved = 64ull << 20;
    const auto length = announced_length(t);
    if (!length) return;
    std::uint64_t limit = kMostReserved;
    if (t.request->max_body_bytes) limit = std::min<std::uint64_t>(limit, *t.request->max_body_bytes);
    t.body.reserve(static_cast<std::size_t>(std::min(*length, limit)));
}

// Makes room for `more` bytes of a bounded body. Doubling as a string does
// would hold the old copy and a new one of twice its size when the body
// nears the bound; going straight to the bound once a doubling would pass
// half of it copies half of it at most, so a body at the bound costs about
// the bound.
void grow_body(Transfer& t, std::size_t more) {
    const std::size_t need = t.body.size() + more;
    if (need <= t.body.capacity() || !t.request->max_body_bytes) return;
    const auto bound = static_cast<std::size_t>(*t.request->max_body_bytes);
    std::size_t next = std::max(need, 2 * t.body.capacity());
    if (next > bound / 2) next = std::max(need, bound);
    t.body.reserve(next);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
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
        if (!t.request->on_chunk) reserve_body(t);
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

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (t.redirect_hop) return length;
    t.received += length;
    if (t.request->max_body_bytes && t.received > *t.request->max_body_bytes) {
        t.stop = make_error(HttpErrorKind::Body, t.url, body_limit_message(*t.request->max_body_bytes));
        return 0;
    }
    if (t.request->on_chunk) {
        if (!t.request->on_chunk(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), length))) {
            t.stop = make_error(HttpErrorKind::Body, t.url, "the transfer was stopped by its receiver");
            return 0;
        }
        return length;
    }
    grow_body(t, length);
    t.body.append(data, length);
    return length;
}

// Saturates: a timeout longer than the clock can count ends at its end.
Clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
    const Clock::time_point now = Clock::now();
    if (timeout <= std::chrono::nanoseconds::zero()) return now;
    const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now);
    if (timeout >= room) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

long clamp_ms(std::chrono::nanoseconds duration) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    if (ms < 1) return 1;
    if (ms > std::numeric_limits<long>::max()) return std::numeric_limits<long>::max();
    return static_cast<long>(ms);
}

}  // namespace

struct HttpClient::Inner {
    HttpClientConfig config;
    std::filesystem::path ca_file;
    std::mutex mutex;
    std::vector<EasyHandle> idle;

    EasyHandle acquire() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                EasyHandle handle = std::move(idle.back());
                idle.pop_back();
                return handle;
            }
        }
        return EasyHandle(curl_easy_init());
    }
    void release(EasyHandle handle) {
        std::lock_guard lock(mutex);
        if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(handle));
    }
};

std::string_view http_error_kind_text(HttpErrorKind kind) {
    switch (kind) {
        case HttpErrorKind::Builder: return "builder error";
        case HttpErrorKind::Request: return "error sending request";
        case HttpErrorKind::Redirect: return "error following redirect";
        case HttpErrorKind::Body: return "request or response body error";
        case HttpErrorKind::Decode: return "error decoding response body";
    }
    return "error sending request";
}

std::string HttpClientError::message() const {
    std::string out(http_error_kind_text(kind));
    if (url) out += fmt::format(" for url ({})", *url);
    if (reason) out += fmt::format(": {}", *reason);
    return out;
}

bool is_framing_header(std::string_view name) {
    static constexpr std::array<std::string_view, 11> kFraming = {
        "connection", "content-length", "expect",  "host",    "http2-settings",    "keep-alive",
        "proxy-connection", "te",       "trailer", "transfer-encoding", "upgrade",
    };
    const std::string lowered = lower(name);
    return std::find(kFraming.begin(), kFraming.end(), lowered) != kFraming.end();
}

std::optional<std::string> find_framing_header(const HttpHeaders& headers) {
    for (const auto& header : headers) {
        if (is_framing_header(header.first)) return lower(header.first);
    }
    return std::nullopt;
}

std::string body_limit_message(std::uint64_t max_body_bytes) {
    return fmt::format("response body exceeds the limit of {} bytes", max_body_bytes);
}

std::string trailer_limit_message(std::uint64_t max_trailer_bytes) {
    return fmt::format("response trailers exceed the limit of {} bytes", max_trailer_bytes);
}

std::string framing_header_message(std::string_view name) {
    return fmt::format("header `{}` cannot be set: it frames or routes the request", name);
}

std::string HttpClientError::debug() const {
    static constexpr std::string_view kNames[] = {"Builder", "Request", "Redirect", "Body", "Decode"};
    std::string out = fmt::format("HttpClientError {{ kind: {}", kNames[static_cast<int>(kind)]);
    if (url) out += fmt::format(", url: \"{}\"", *url);
    if (reason) out += fmt::format(", source: \"{}\"", *reason);
    if (!detail.empty()) out += fmt::format(", detail: \"{}\"", detail);
    return out + " }";
}

std::optional<base::BoxedError> HttpClientError::cause() const {
    if (!reason) return std::nullopt;
    return base::BoxedError(*reason);
}

const HttpClientConfig& HttpClient::config() const { return inner_->config; }

std::expected<HttpClient, HttpClientError> http_client_build(const HttpClientConfig& config) {
    global_init();
    auto inner = std::make_shared<HttpClient::Inner>();
    inner->config = config;
    {
        std::lock_guard lock(test_ca_mutex());
        inner->ca_file = test_ca_file();
    }
    EasyHandle first(curl_easy_init());
    if (!first) {
        HttpClientError error;
        error.kind = HttpErrorKind::Builder;
        error.reason = "could not create a transfer handle";
        return std::unexpected(std::move(error));
    }
    inner->idle.push_back(std::move(first));
    return HttpClient(std::move(inner));
}

void http_client_set_test_ca_file(std::filesystem::path pem_file) {
    std::lock_guard lock(test_ca_mutex());
    test_ca_file() = std::move(pem_file);
}

std::expected<HttpResponse, HttpClientError> HttpClient::send(HttpClientRequest request) const {
    const std::uint64_t max_redirections = request.max_redirections.value_or(inner_->config.max_redirections);
    if (!request.max_body_bytes) request.max_body_bytes = inner_->config.max_body_bytes;
    if (!request.low_speed) request.low_speed = inner_->config.low_speed;
    std::optional<Clock::time_point> deadline;
    if (request.timeout) deadline = deadline_after(*request.timeout);

    if (auto framing = find_framing_header(request.headers)) {
        return std::unexpected(make_error(HttpErrorKind::Builder, request.url, framing_header_message(*framing)));
    }

    if (!is_web_scheme(request.url) || !request.url.host() || request.url.host()->empty()) {
        auto error = make_error(HttpErrorKind::Builder, request.url, "URL scheme is not allowed");
        if (is_web_scheme(request.url)) error.reason = "URL has no host";
        return std::unexpected(std::move(error));
    }

    EasyHandle handle = inner_->acquire();
    if (!handle) {
        return std::unexpected(make_error(HttpErrorKind::Builder, request.url, "could not create a transfer handle"));
    }
    struct Return {
        Inner& inner;
        EasyHandle& handle;
        ~Return() {
            if (handle) inner.release(std::move(handle));
        }
    } give_back{*inner_, handle};

    std::uint64_t redirects = 0;
    for (;;) {
        CURL* curl = handle.get();
        curl_easy_reset(curl);
        std::array<char, CURL_ERROR_SIZE> detail{};

        Transfer t;
        t.request = &request;
        t.max_trailer_bytes = inner_->config.max_trailer_bytes;
        t.url = request.url;
        t.follow_redirects = max_redirections > 0;

        const std::string url_text = request.url.str();
        curl_easy_setopt(curl, CURLOPT_URL, url_text.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!inner_->ca_file.empty()) {
            curl_easy_setopt(curl, CURLOPT_CAINFO, inner_->ca_file.c_str());
            curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
        }
        curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail.data());
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
        // No accept-encoding of our own and no decoding: the body and its
        // content-encoding and content-length reach the caller as sent.
        curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, nullptr);
        curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        if (inner_->config.connect_timeout) {
            curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(*inner_->config.connect_timeout));
        }
        if (deadline) {
            auto left = *deadline - Clock::now();
            if (left <= Clock::duration::zero()) {
                return std::unexpected(make_error(HttpErrorKind::Request, request.url, "operation timed out"));
            }
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, clamp_ms(left));
        }
        if (request.ignore_content_length) curl_easy_setopt(curl, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
        if (request.low_speed) {
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, request.low_speed->bytes_per_second);
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed->time.count()));
        }

        // The method goes out as given; HEAD must not wait for a body.
        if (request.method == "HEAD") {
            curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        } else if (request.method != "GET" || request.body) {
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        if (request.body) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
        }

        SlistBuilder headers;
        auto append = [&headers](const std::string& line) { headers.append(line); };
        if (!find_header(request.headers, "accept")) append("accept: */*");
        // libcurl would add its own defaults for these; the request's own win.
        if (request.body && !find_header(request.headers, "content-type")) append("content-type:");
        append("expect:");
        for (const auto& [name, value] : request.headers) {
            // "name;" is libcurl's form of a header with an empty value.
            append(value.empty() ? name + ";" : fmt::format("{}: {}", name, value));
        }
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list());

        CURLcode code = curl_easy_perform(curl);
        if (t.stop) return std::unexpected(std::move(*t.stop));
        if (code != CURLE_OK && !t.ended_at_head) {
            HttpErrorKind kind = t.head_done ? HttpErrorKind::Body : HttpErrorKind::Request;
            return std::unexpected(make_error(kind, request.url, reason_of(code), detail.data()));
        }

        if (!t.redirect_hop) {
            HttpResponse response;
            response.head = t.head();
            response.body = std::move(t.body);
            return response;
        }

        // A redirect, resolved against this hop's URL at its head.
        auto next = std::move(t.next);
        if (redirects >= max_redirections) {
            return std::unexpected(make_error(HttpErrorKind::Redirect, request.url, "too many redirects"));
        }
        if (!is_web_scheme(*next)) {
            return std::unexpected(make_error(HttpErrorKind::Redirect, request.url, "URL scheme is not allowed"));
        }
        if (request.allow_redirect && !request.allow_redirect(*next)) {
            auto error = make_error(HttpErrorKind::Redirect, *next, "redirect refused");
            error.redirect_refused = true;
            return std::unexpected(std::move(error));
        }
        ++redirects;

        const bool to_get = t.status == 303 ? request.method != "HEAD"
                                            : (t.status == 301 || t.status == 302) && request.method == "POST";
        if (to_get) {
            request.method = "GET";
            request.body.reset();
            erase_headers(request.headers, {"content-type", "content-length", "transfer-encoding", "content-encoding"});
        }
        if (next->origin() != request.url.origin()) {
            erase_headers(request.headers, {"authorization", "cookie", "proxy-authorization", "www-authenticate"});
        }
        request.url = std::move(*next);
    }
}

}  // namespace zavik::core::services
