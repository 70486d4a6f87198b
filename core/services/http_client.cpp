#include "core/services/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/fatal.hpp"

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

// The budget's bytes that a held response body stands on, across the
// request's hops (in the request's share, when it has one). The body's
// capacity never passes what is held here.
struct BodyRoom {
    base::Reservation main;
    base::Share share;
    std::uint64_t held = 0;
    // Set while the transfer is paused until the budget grants `asked`.
    bool waiting = false;
    std::uint64_t asked = 0;
    // Asks the budget for `bytes` and resumes the transfer once granted or
    // refused; `ticket` withdraws the request when the transfer ends first.
    std::function<void(std::uint64_t bytes)> ask_later;
    std::uint64_t ticket = 0;
    // The budget's text when it refused: holders that each wait for room
    // that only the others could give back would wait for ever.
    std::optional<std::string> refused;

    BodyRoom() = default;
    BodyRoom(const BodyRoom&) = delete;
    BodyRoom& operator=(const BodyRoom&) = delete;
    ~BodyRoom() {
        if (waiting && ticket != 0) base::client_budget().withdraw(ticket);
    }

    void granted(base::Reservation more) {
        held += more.bytes();
        main.absorb(std::move(more));
    }
    // Gives back what the body no longer stands on.
    void shrink_to(std::uint64_t bytes) {
        if (bytes >= held) return;
        main.shrink(held - bytes);
        held = bytes;
    }
    base::Reservation take() {
        held = 0;
        return std::move(main);
    }
};

enum class Room { ok, wait, none };

// Room for a body of `capacity` bytes. Past what fits now: a wait the
// budget can end pauses the transfer (when `may_wait`), one it cannot
// (more than the whole budget beside what others hold) fails.
Room make_room(BodyRoom& room, std::uint64_t capacity, bool may_wait) {
    if (capacity <= room.held) return Room::ok;
    if (room.refused) return Room::none;
    const std::uint64_t need = capacity - room.held;
    auto& budget = base::client_budget();
    if (!room.main) {
        if (auto first = budget.try_reserve(0, room.share)) room.main = std::move(*first);
    }
    if (room.main && room.main.try_grow(need)) {
        room.held += need;
        return Room::ok;
    }
    if (!may_wait || room.held + need > budget.capacity() || !room.ask_later) return Room::none;
    room.waiting = true;
    room.asked = need;
    room.ask_later(need);
    return Room::wait;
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
    // Where the held body takes its bytes from; none for a sink's body.
    BodyRoom* room = nullptr;
    // Bytes reserved ahead of what arrived.
    std::uint64_t read_ahead = 0;
    // The final head's Content-Length, when it is plain.
    std::optional<std::uint64_t> announced;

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

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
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
        switch (make_room(*t.room, capacity + moving, true)) {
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


namespace {

// One request across its redirect hops, owned by the transfer thread from
// its submission to its end.
struct Job {
    std::uint64_t id = 0;
    std::shared_ptr<HttpClient::Inner> client;
    HttpClientRequest request;
    HttpDone done;
    std::uint64_t max_redirections = 0;
    std::uint64_t redirects = 0;
    std::optional<Clock::time_point> deadline;

    EasyHandle handle;
    Transfer t;
    BodyRoom room;
    std::array<char, CURL_ERROR_SIZE> detail{};
    SlistBuilder headers;
    // Counted on the slots of dropped clients.
    bool on_dropped_slot = false;
    std::string url_text;
};

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

class Engine;

// One client's connections and requests, on the transfer thread. Its multi
// handle (with its wake-up descriptors and its kept connections) is made
// when a request starts and goes when the client's connections are closed:
// a client that sends nothing holds no descriptor.
struct Pool {
    Engine* engine = nullptr;
    std::uint32_t id = 0;
    MultiHandle multi;
    std::size_t max_in_flight = 1;
    std::size_t max_kept = 1;
    std::size_t running = 0;
    // The most on the wire at once since the multi was made: no more
    // connections than that can be kept.
    std::size_t peak = 0;
    // When a request of it last ended, for closing the least recently used.
    std::uint64_t last_used = 0;
    // Dropped by its holder: its requests still run, on the slots for
    // dropped clients, and its connections close once none runs.
    bool dropped = false;
    std::deque<std::unique_ptr<Job>> waiting;
    std::vector<EasyHandle> idle;
    std::optional<Clock::time_point> timer;

    std::size_t kept_bound() const { return multi ? std::min(max_kept, peak) : 0; }
};

}  // namespace

struct HttpClient::Inner {
    HttpClientConfig config;
    std::filesystem::path ca_file;
    std::uint32_t pool = 0;
    ~Inner();
};

namespace {

// The one thread that carries every client's transfers: libcurl's multi
// interface of each client, driven by one epoll set. Everything libcurl is
// asked happens here; other threads hand over work through the queues
// under `mutex_` and wake the thread.
class Engine {
public:
    static Engine& instance() {
        // Never destroyed: transfers may end while the process exits.
        static Engine* engine = new Engine();
        return *engine;
    }

    std::expected<std::uint32_t, HttpClientError> open_pool(const HttpClientConfig& config) {
        auto pool = std::make_unique<Pool>();
        pool->engine = this;
        pool->max_in_flight = std::max<std::size_t>(config.max_in_flight, 1);
        pool->max_kept = std::max<std::size_t>(config.max_kept_connections, 1);
        std::lock_guard lock(mutex_);
        pool->id = ++last_pool_;
        const std::uint32_t id = pool->id;
        opened_.push_back(std::move(pool));
        return id;
    }

    void drop_pool(std::uint32_t id) {
        {
            std::lock_guard lock(mutex_);
            dropping_.push_back(id);
        }
        wake();
    }

    void set_max_kept(std::size_t most) {
        {
            std::lock_guard lock(mutex_);
            max_kept_ = most;
        }
        wake();
    }

    void close_pool(std::uint32_t id) {
        {
            std::lock_guard lock(mutex_);
            closing_.push_back(id);
        }
        wake();
    }

    void submit(std::uint32_t pool, std::unique_ptr<Job> job) {
        {
            std::lock_guard lock(mutex_);
            job->id = ++last_job_;
            submitted_.emplace_back(pool, std::move(job));
            ++queued_;
        }
        wake();
    }

    void resume(std::uint64_t job, base::Reservation room) {
        {
            std::lock_guard lock(mutex_);
            resumed_.emplace_back(job, std::move(room));
        }
        wake();
    }

    void refuse(std::uint64_t job, std::string text) {
        {
            std::lock_guard lock(mutex_);
            refused_.emplace_back(job, std::move(text));
        }
        wake();
    }

    void set_max_running(std::size_t most) {
        {
            std::lock_guard lock(mutex_);
            max_running_ = std::max<std::size_t>(most, 1);
        }
        wake();
    }

    HttpTransferCounts counts() const {
        std::lock_guard lock(mutex_);
        return HttpTransferCounts{running_ + dropped_running_, queued_, dropped_running_, kept_};
    }

private:
    Engine() {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (epoll_ < 0 || wake_ < 0) base::fatal("the HTTP transfer thread could not start its event set");
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = kWakeKey;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
        std::thread([this] { run(); }).detach();
    }

    static constexpr std::uint64_t kWakeKey = ~std::uint64_t{0};

    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    }

    static int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
        auto& pool = *static_cast<Pool*>(user);
        const int epoll = pool.engine->epoll_;
        if (what == CURL_POLL_REMOVE) {
            ::epoll_ctl(epoll, EPOLL_CTL_DEL, socket, nullptr);
            return 0;
        }
        epoll_event event{};
        event.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
        event.data.u64 = (std::uint64_t{pool.id} << 32) | static_cast<std::uint32_t>(socket);
        if (::epoll_ctl(epoll, EPOLL_CTL_MOD, socket, &event) != 0 && errno == ENOENT) {
            ::epoll_ctl(epoll, EPOLL_CTL_ADD, socket, &event);
        }
        return 0;
    }

    static int on_timer(CURLM*, long timeout_ms, void* user) {
        auto& pool = *static_cast<Pool*>(user);
        if (timeout_ms < 0) {
            pool.timer.reset();
        } else {
            pool.timer = Clock::now() + std::chrono::milliseconds(timeout_ms);
        }
        return 0;
    }

    void run() {
        std::array<epoll_event, 64> events{};
        for (;;) {
            take_handed_over();
            start_waiting();
            const int timeout = next_timeout_ms();
            const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
            for (int i = 0; i < n; ++i) {
                const std::uint64_t key = events[static_cast<std::size_t>(i)].data.u64;
                if (key == kWakeKey) {
                    std::uint64_t count = 0;
                    [[maybe_unused]] auto r = ::read(wake_, &count, sizeof count);
                    continue;
                }
                auto found = pools_.find(static_cast<std::uint32_t>(key >> 32));
                if (found == pools_.end() || !found->second->multi) continue;
                const std::uint32_t flags = events[static_cast<std::size_t>(i)].events;
                int mask = 0;
                if (flags & EPOLLIN) mask |= CURL_CSELECT_IN;
                if (flags & EPOLLOUT) mask |= CURL_CSELECT_OUT;
                if (flags & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
                int running = 0;
                curl_multi_socket_action(found->second->multi.get(), static_cast<curl_socket_t>(key & 0xffffffffu), mask,
                                         &running);
                finish_done(*found->second);
            }
            const auto now = Clock::now();
            for (auto& [id, pool] : pools_) {
                if (pool->timer && *pool->timer <= now && pool->multi) {
                    pool->timer.reset();
                    int running = 0;
                    curl_multi_socket_action(pool->multi.get(), CURL_SOCKET_TIMEOUT, 0, &running);
                    finish_done(*pool);
                }
            }
            expire_waiting(now);
        }
    }

    void take_handed_over() {
        std::vector<std::unique_ptr<Pool>> opened;
        std::vector<std::uint32_t> closing;
        std::vector<std::pair<std::uint32_t, std::unique_ptr<Job>>> submitted;
        std::vector<std::pair<std::uint64_t, base::Reservation>> resumed;
        std::vector<std::pair<std::uint64_t, std::string>> refused;
        std::vector<std::uint32_t> dropping;
        {
            std::lock_guard lock(mutex_);
            dropping.swap(dropping_);
            refused.swap(refused_);
            opened.swap(opened_);
            closing.swap(closing_);
            submitted.swap(submitted_);
            resumed.swap(resumed_);
        }
        for (auto& pool : opened) pools_.emplace(pool->id, std::move(pool));
        for (auto& [id, job] : submitted) {
            auto found = pools_.find(id);
            if (found == pools_.end()) {
                {
                    std::lock_guard lock(mutex_);
                    --queued_;
                }
                auto gone = make_error(HttpErrorKind::Request, job->request.url, "the client is gone");
                end(std::move(job), std::unexpected(std::move(gone)));
                continue;
            }
            found->second->waiting.push_back(std::move(job));
        }
        for (auto& [id, room] : resumed) {
            auto found = jobs_.find(id);
            if (found == jobs_.end()) continue;  // ended meanwhile; the bytes go back
            Job& job = *found->second.second;
            job.room.granted(std::move(room));
            job.room.waiting = false;
            unpause(*found->second.first, job);
        }
        for (auto& [id, text] : refused) {
            auto found = jobs_.find(id);
            if (found == jobs_.end()) continue;
            Job& job = *found->second.second;
            // The write callback, called again, ends the transfer with it.
            job.room.refused = std::move(text);
            job.room.waiting = false;
            unpause(*found->second.first, job);
        }
        for (std::uint32_t id : dropping) {
            auto found = pools_.find(id);
            if (found == pools_.end() || found->second->dropped) continue;
            Pool& pool = *found->second;
            pool.dropped = true;
            // Its requests on the wire move to the slots of dropped clients,
            // leaving theirs to the live ones.
            for (auto& [job_id, entry] : jobs_) {
                if (entry.first != &pool || entry.second->on_dropped_slot) continue;
                entry.second->on_dropped_slot = true;
                std::lock_guard lock(mutex_);
                --running_;
                ++dropped_running_;
            }
            if (pool.running == 0) close_connections(pool);
        }
        // Every request of a client holds the client, so a closing pool
        // has none left: its connections close here.
        for (std::uint32_t id : closing) pools_.erase(id);
        keep_within_bound();
    }

    // Closes a pool's connections (its multi handle), with none on the wire.
    void close_connections(Pool& pool) {
        pool.multi.reset();
        pool.timer.reset();
        pool.peak = 0;
        pool.idle.clear();
    }

    // Idle connections of every client together stay within the bound:
    // the least recently used clients without a request on the wire close
    // theirs first. Each client is counted at the most it can keep.
    void keep_within_bound() {
        std::size_t most = 0;
        {
            std::lock_guard lock(mutex_);
            most = max_kept_;
        }
        std::size_t kept = 0;
        for (const auto& [id, pool] : pools_) kept += pool->kept_bound();
        while (kept > most) {
            Pool* oldest = nullptr;
            for (auto& [id, pool] : pools_) {
                if (!pool->multi || pool->running > 0) continue;
                if (!oldest || pool->last_used < oldest->last_used) oldest = pool.get();
            }
            if (!oldest) break;
            kept -= oldest->kept_bound();
            close_connections(*oldest);
        }
        std::lock_guard lock(mutex_);
        kept_ = kept;
    }

    // The pool's multi handle, made when its first request starts.
    bool open_connections(Pool& pool) {
        if (pool.multi) return true;
        MultiHandle multi(curl_multi_init());
        if (!multi) return false;
        curl_multi_setopt(multi.get(), CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
        curl_multi_setopt(multi.get(), CURLMOPT_SOCKETDATA, &pool);
        curl_multi_setopt(multi.get(), CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
        curl_multi_setopt(multi.get(), CURLMOPT_TIMERDATA, &pool);
        // Kept between requests, and open at once: each transfer on the
        // wire has at most one connection, and the oldest idle one is
        // closed to make room.
        curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(pool.max_kept));
        curl_multi_setopt(multi.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(pool.max_in_flight));
        pool.multi = std::move(multi);
        return true;
    }

    // Starts waiting requests while their client and the whole have room,
    // each client in turn so that one client's queue holds no other back.
    // Dropped clients' requests run on slots of their own (a quarter of the
    // bound), so that requests nobody waits for cannot take the live
    // clients' slots.
    void start_waiting() {
        bool started = true;
        while (started) {
            started = false;
            for (auto& [id, pool] : pools_) {
                if (pool->waiting.empty() || pool->running >= pool->max_in_flight) continue;
                {
                    std::lock_guard lock(mutex_);
                    if (pool->dropped) {
                        if (dropped_running_ >= std::max<std::size_t>(max_running_ / 4, 1)) continue;
                        ++dropped_running_;
                    } else {
                        if (running_ >= max_running_) continue;
                        ++running_;
                    }
                    --queued_;
                }
                auto job = std::move(pool->waiting.front());
                pool->waiting.pop_front();
                job->on_dropped_slot = pool->dropped;
                ++pool->running;
                pool->peak = std::max(pool->peak, pool->running);
                Job* raw = job.get();
                jobs_.emplace(raw->id, std::make_pair(pool.get(), std::move(job)));
                if (!open_connections(*pool)) {
                    end_running(*pool, raw->id,
                                std::unexpected(make_error(HttpErrorKind::Builder, raw->request.url,
                                                           "could not create a transfer handle")));
                } else if (auto failed = start_hop(*pool, *raw)) {
                    end_running(*pool, raw->id, std::unexpected(std::move(*failed)));
                }
                started = true;
            }
        }
        keep_within_bound();
    }

    int next_timeout_ms() const {
        std::optional<Clock::time_point> first;
        auto take = [&first](Clock::time_point at) { first = first ? std::min(*first, at) : at; };
        for (const auto& [id, pool] : pools_) {
            if (pool->timer) take(*pool->timer);
            for (const auto& job : pool->waiting) {
                if (job->deadline) take(*job->deadline);
            }
        }
        if (!first) return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*first - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }

    // A waiting request whose whole time has passed ends without starting.
    void expire_waiting(Clock::time_point now) {
        for (auto& [id, pool] : pools_) {
            for (auto it = pool->waiting.begin(); it != pool->waiting.end();) {
                if ((*it)->deadline && *(*it)->deadline <= now) {
                    auto job = std::move(*it);
                    it = pool->waiting.erase(it);
                    {
                        std::lock_guard lock(mutex_);
                        --queued_;
                    }
                    const base::Url url = job->request.url;
                    end(std::move(job), std::unexpected(make_error(HttpErrorKind::Request, url, "operation timed out")));
                } else {
                    ++it;
                }
            }
        }
    }

    // Sets up the job's next hop and hands it to the client's multi; an
    // error when it cannot start.
    std::optional<HttpClientError> start_hop(Pool& pool, Job& job) {
        HttpClientRequest& request = job.request;
        if (!job.handle) {
            if (!pool.idle.empty()) {
                job.handle = std::move(pool.idle.back());
                pool.idle.pop_back();
            } else {
                job.handle.reset(curl_easy_init());
            }
            if (!job.handle) return make_error(HttpErrorKind::Builder, request.url, "could not create a transfer handle");
        }
        CURL* curl = job.handle.get();
        curl_easy_reset(curl);
        job.detail.fill('\0');
        job.t = Transfer{};
        Transfer& t = job.t;
        t.request = &request;
        t.max_trailer_bytes = job.client->config.max_trailer_bytes;
        t.url = request.url;
        t.follow_redirects = job.max_redirections > 0;
        t.read_ahead = job.client->config.read_ahead_bytes;
        if (!request.on_chunk) t.room = &job.room;
        job.room.share = request.share;
        const std::uint64_t id = job.id;
        job.room.ask_later = [this, id, &room = job.room](std::uint64_t bytes) {
            room.ticket = base::client_budget().grow_later(
                room.held, bytes, [this, id](base::Reservation granted) { resume(id, std::move(granted)); },
                [this, id](std::string text) { refuse(id, std::move(text)); }, room.share);
        };

        job.url_text = request.url.str();
        curl_easy_setopt(curl, CURLOPT_PRIVATE, &job);
        curl_easy_setopt(curl, CURLOPT_URL, job.url_text.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        const auto& ca_file = job.client->ca_file;
        if (!ca_file.empty()) {
            curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
            curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
        }
        curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, job.detail.data());
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
        // No accept-encoding of our own and no decoding: the body and its
        // content-encoding and content-length reach the caller as sent.
        curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, nullptr);
        curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        const auto& config = job.client->config;
        if (config.connect_timeout) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(*config.connect_timeout));
        if (job.deadline) {
            auto left = *job.deadline - Clock::now();
            if (left <= Clock::duration::zero()) return make_error(HttpErrorKind::Request, request.url, "operation timed out");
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

        job.headers = SlistBuilder{};
        auto append = [&job](const std::string& line) { job.headers.append(line); };
        if (!find_header(request.headers, "accept")) append("accept: */*");
        // libcurl would add its own defaults for these; the request's own win.
        if (request.body && !find_header(request.headers, "content-type")) append("content-type:");
        append("expect:");
        for (const auto& [name, value] : request.headers) {
            // "name;" is libcurl's form of a header with an empty value.
            append(value.empty() ? name + ";" : fmt::format("{}: {}", name, value));
        }
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, job.headers.list());

        if (curl_multi_add_handle(pool.multi.get(), curl) != CURLM_OK) {
            return make_error(HttpErrorKind::Request, request.url, "out of memory");
        }
        return std::nullopt;
    }

    // Takes the transfers that libcurl has finished.
    // Goes on with a transfer paused for room. libcurl hands the paused bytes
    // on at once; a write that fails there is returned here and never
    // reported by the multi handle, so the transfer ends here.
    void unpause(Pool& pool, Job& job) {
        const CURLcode code = curl_easy_pause(job.handle.get(), CURLPAUSE_CONT);
        if (code != CURLE_OK && pool.multi) {
            curl_multi_remove_handle(pool.multi.get(), job.handle.get());
            hop_done(pool, job, code);
        }
        finish_done(pool);
    }

    void finish_done(Pool& pool) {
        int left = 0;
        // A request's end may close the pool's connections: the multi is
        // asked again each time.
        while (pool.multi) {
            CURLMsg* message = curl_multi_info_read(pool.multi.get(), &left);
            if (!message) break;
            if (message->msg != CURLMSG_DONE) continue;
            CURL* curl = message->easy_handle;
            const CURLcode code = message->data.result;
            Job* job = nullptr;
            curl_easy_getinfo(curl, CURLINFO_PRIVATE, &job);
            curl_multi_remove_handle(pool.multi.get(), curl);
            if (job) hop_done(pool, *job, code);
        }
    }

    void hop_done(Pool& pool, Job& job, CURLcode code) {
        Transfer& t = job.t;
        HttpClientRequest& request = job.request;
        if (t.stop) return end_running(pool, job.id, std::unexpected(std::move(*t.stop)));
        if (code != CURLE_OK && !t.ended_at_head) {
            HttpErrorKind kind = t.head_done ? HttpErrorKind::Body : HttpErrorKind::Request;
            return end_running(pool, job.id, std::unexpected(make_error(kind, request.url, reason_of(code), job.detail.data())));
        }
        if (!t.redirect_hop) {
            HttpResponse response;
            response.head = t.head();
            response.body = std::move(t.body);
            // The body's room goes with it, down to what it holds.
            job.room.shrink_to(response.body.capacity());
            response.room = job.room.take();
            return end_running(pool, job.id, std::move(response));
        }

        // A redirect, resolved against this hop's URL at its head.
        auto next = std::move(t.next);
        if (job.redirects >= job.max_redirections) {
            return end_running(pool, job.id, std::unexpected(make_error(HttpErrorKind::Redirect, request.url, "too many redirects")));
        }
        if (!is_web_scheme(*next)) {
            return end_running(pool, job.id,
                               std::unexpected(make_error(HttpErrorKind::Redirect, request.url, "URL scheme is not allowed")));
        }
        if (request.allow_redirect && !request.allow_redirect(*next)) {
            auto error = make_error(HttpErrorKind::Redirect, *next, "redirect refused");
            error.redirect_refused = true;
            return end_running(pool, job.id, std::unexpected(std::move(error)));
        }
        ++job.redirects;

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
        if (auto failed = start_hop(pool, job)) end_running(pool, job.id, std::unexpected(std::move(*failed)));
    }

    void end_running(Pool& pool, std::uint64_t id, std::expected<HttpResponse, HttpClientError> result) {
        auto found = jobs_.find(id);
        if (found == jobs_.end()) return;
        std::unique_ptr<Job> job = std::move(found->second.second);
        jobs_.erase(found);
        --pool.running;
        {
            std::lock_guard lock(mutex_);
            --(job->on_dropped_slot ? dropped_running_ : running_);
        }
        pool.last_used = ++last_use_;
        if (job->handle && pool.idle.size() < pool.max_kept) pool.idle.push_back(std::move(job->handle));
        // A dropped client's connections serve nobody once its requests end.
        if (pool.dropped && pool.running == 0) close_connections(pool);
        end(std::move(job), std::move(result));
    }

    // Answers the request. The job goes first: its client may be the last
    // copy, whose pool then closes through the queue.
    static void end(std::unique_ptr<Job> job, std::expected<HttpResponse, HttpClientError> result) {
        HttpDone done = std::move(job->done);
        job.reset();
        try {
            done(std::move(result));
        } catch (...) {
            // The caller's receiver owns its errors; the transfer thread goes on.
        }
    }

    int epoll_ = -1;
    int wake_ = -1;

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Pool>> opened_;
    std::vector<std::uint32_t> closing_;
    std::vector<std::uint32_t> dropping_;
    std::size_t max_kept_ = config::limits::kHttpKeptConnections;
    std::size_t dropped_running_ = 0;
    std::size_t kept_ = 0;
    std::vector<std::pair<std::uint32_t, std::unique_ptr<Job>>> submitted_;
    std::vector<std::pair<std::uint64_t, base::Reservation>> resumed_;
    std::vector<std::pair<std::uint64_t, std::string>> refused_;
    std::uint32_t last_pool_ = 0;
    std::uint64_t last_job_ = 0;
    std::uint64_t last_use_ = 0;
    std::size_t max_running_ = kDefaultMaxTransfers;
    std::size_t running_ = 0;
    std::size_t queued_ = 0;

    // The transfer thread's own.
    std::unordered_map<std::uint32_t, std::unique_ptr<Pool>> pools_;
    std::unordered_map<std::uint64_t, std::pair<Pool*, std::unique_ptr<Job>>> jobs_;
};

}  // namespace

HttpClient::Inner::~Inner() { Engine::instance().close_pool(pool); }

const HttpClientConfig& HttpClient::config() const { return inner_->config; }

std::expected<HttpClient, HttpClientError> http_client_build(const HttpClientConfig& config) {
    global_init();
    auto pool = Engine::instance().open_pool(config);
    if (!pool) return std::unexpected(std::move(pool.error()));
    auto inner = std::make_shared<HttpClient::Inner>();
    inner->config = config;
    inner->pool = *pool;
    {
        std::lock_guard lock(test_ca_mutex());
        inner->ca_file = test_ca_file();
    }
    return HttpClient(std::move(inner));
}

void http_client_set_test_ca_file(std::filesystem::path pem_file) {
    std::lock_guard lock(test_ca_mutex());
    test_ca_file() = std::move(pem_file);
}

void http_set_max_transfers(std::size_t most) { Engine::instance().set_max_running(most); }

void http_set_max_kept_connections(std::size_t most) { Engine::instance().set_max_kept(most); }

void HttpClient::drop() const { Engine::instance().drop_pool(inner_->pool); }

HttpTransferCounts http_transfer_counts() { return Engine::instance().counts(); }

void HttpClient::send_async(HttpClientRequest request, HttpDone done) const {
    if (auto framing = find_framing_header(request.headers)) {
        done(std::unexpected(make_error(HttpErrorKind::Builder, request.url, framing_header_message(*framing))));
        return;
    }
    if (!is_web_scheme(request.url) || !request.url.host() || request.url.host()->empty()) {
        auto error = make_error(HttpErrorKind::Builder, request.url, "URL scheme is not allowed");
        if (is_web_scheme(request.url)) error.reason = "URL has no host";
        done(std::unexpected(std::move(error)));
        return;
    }
    auto job = std::make_unique<Job>();
    job->client = inner_;
    job->max_redirections = request.max_redirections.value_or(inner_->config.max_redirections);
    if (!request.max_body_bytes) request.max_body_bytes = inner_->config.max_body_bytes;
    if (!request.low_speed) request.low_speed = inner_->config.low_speed;
    if (request.timeout) job->deadline = deadline_after(*request.timeout);
    job->request = std::move(request);
    job->done = std::move(done);
    Engine::instance().submit(inner_->pool, std::move(job));
}

std::expected<HttpResponse, HttpClientError> HttpClient::send(HttpClientRequest request) const {
    std::promise<std::expected<HttpResponse, HttpClientError>> answered;
    auto answer = answered.get_future();
    send_async(std::move(request), [&answered](std::expected<HttpResponse, HttpClientError> result) {
        answered.set_value(std::move(result));
    });
    return answer.get();
}

}  // namespace zavik::core::services
