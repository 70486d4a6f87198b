#include "core/services/http_engine.hpp"

#include <fmt/format.h>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <new>
#include <thread>

#include "base/fatal.hpp"

namespace zavik::core::services::http_detail {
namespace {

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

long clamp_ms(std::chrono::nanoseconds duration) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    if (ms < 1) return 1;
    if (ms > std::numeric_limits<long>::max()) return std::numeric_limits<long>::max();
    return static_cast<long>(ms);
}

}  // namespace

Engine& Engine::instance() {
    static Engine* engine = new Engine();
    return *engine;
}

std::expected<std::uint32_t, HttpClientError> Engine::open_pool(const HttpClientConfig& config) {
    auto pool = std::make_unique<Pool>();
    pool->engine = this;
    pool->max_in_flight = std::max<std::size_t>(config.max_in_flight, 1);
    pool->max_kept = std::max<std::size_t>(config.max_kept_connections, 1);
    Pools one;
    std::lock_guard lock(mutex_);
    opened_.reserve(opened_.size() + 1);
    pool->id = ++last_pool_;
    const std::uint32_t id = pool->id;
    one.emplace(id, std::move(pool));
    opened_.push_back(one.extract(id));
    return id;
}

void Engine::drop_pool(std::uint32_t id) {
    {
        std::lock_guard lock(mutex_);
        dropping_.push_back(id);
    }
    wake();
}

void Engine::set_max_kept(std::size_t most) {
    table_.set_max_kept(most);
    wake();
}

void Engine::close_pool(std::uint32_t id) {
    {
        std::lock_guard lock(mutex_);
        closing_.push_back(id);
    }
    wake();
}

void Engine::submit(std::uint32_t pool, std::unique_ptr<Job> job) {
    try {
        std::lock_guard lock(mutex_);
        job->id = ++last_job_;
        submitted_.emplace_back(pool, std::move(job));
    } catch (...) {
        // Not handed over: answered here.
        if (!job) return;
        auto error = make_error(HttpErrorKind::Request, job->request.url, "out of memory");
        end(std::move(job), std::unexpected(std::move(error)));
        return;
    }
    table_.add_queued();
    wake();
}

void Engine::resume(std::uint64_t job, base::Reservation room) {
    {
        std::lock_guard lock(mutex_);
        resumed_.emplace_back(job, std::move(room));
    }
    wake();
}

void Engine::refuse(std::uint64_t job, std::string text) {
    {
        std::lock_guard lock(mutex_);
        refused_.emplace_back(job, std::move(text));
    }
    wake();
}

void Engine::set_max_running(std::size_t most) {
    table_.set_max_running(most);
    wake();
}

HttpTransferCounts Engine::counts() const { return table_.counts(); }

Engine::Engine() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || wake_ < 0) base::fatal("the HTTP transfer thread could not start its event set");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeKey;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
    std::thread([this] { run(); }).detach();
}

void Engine::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
}

int Engine::on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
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

int Engine::on_timer(CURLM*, long timeout_ms, void* user) {
    auto& pool = *static_cast<Pool*>(user);
    if (timeout_ms < 0) {
        pool.timer.reset();
    } else {
        pool.timer = Clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
}

void Engine::run() {
    for (;;) {
        // The thread outlives a failed allocation: the step that failed is
        // left as it stood and the loop goes on with the next turn.
        try {
            turn();
        } catch (const std::bad_alloc&) {
        }
    }
}

void Engine::turn() {
    std::array<epoll_event, 64> events{};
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
        Pool* pool = table_.find(static_cast<std::uint32_t>(key >> 32));
        if (!pool || !pool->multi) continue;
        const std::uint32_t flags = events[static_cast<std::size_t>(i)].events;
        int mask = 0;
        if (flags & EPOLLIN) mask |= CURL_CSELECT_IN;
        if (flags & EPOLLOUT) mask |= CURL_CSELECT_OUT;
        if (flags & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
        int running = 0;
        curl_multi_socket_action(pool->multi.get(), static_cast<curl_socket_t>(key & 0xffffffffu), mask, &running);
        finish_done(*pool);
    }
    const auto now = Clock::now();
    for (auto& [id, pool] : table_.pools()) {
        if (pool->timer && *pool->timer <= now && pool->multi) {
            pool->timer.reset();
            int running = 0;
            curl_multi_socket_action(pool->multi.get(), CURL_SOCKET_TIMEOUT, 0, &running);
            finish_done(*pool);
        }
    }
    expire_waiting(now);
}

void Engine::take_handed_over() {
    std::vector<PoolNode> opened;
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
    for (auto& pool : opened) table_.insert(std::move(pool));
    for (auto& [id, job] : submitted) {
        Pool* pool = table_.find(id);
        if (!pool) {
            table_.remove_queued();
            auto gone = make_error(HttpErrorKind::Request, job->request.url, "the client is gone");
            end(std::move(job), std::unexpected(std::move(gone)));
            continue;
        }
        pool->waiting.push_back(std::move(job));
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
        Pool* pool = table_.find(id);
        if (!pool || pool->dropped) continue;
        pool->dropped = true;
        // Its requests on the wire move to the slots of dropped clients,
        // leaving theirs to the live ones; past the dropped clients' bound
        // they keep their live slots until a dropped one is free, so that
        // the bound holds and each still runs to its end.
        for (auto& [job_id, entry] : jobs_) {
            if (entry.first != pool || entry.second->on_dropped_slot) continue;
            entry.second->awaiting_dropped_slot = true;
            ++awaiting_dropped_;
        }
        move_to_dropped_slots();
        if (pool->running == 0) table_.close_connections(*pool);
    }
    for (std::uint32_t id : closing) table_.erase(id);
    table_.keep_within_bound();
}

bool Engine::open_connections(Pool& pool) {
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

void Engine::start_waiting() {
    // A bound set higher frees dropped slots: moved requests take them first.
    move_to_dropped_slots();
    bool started = true;
    while (started) {
        started = false;
        for (auto& [id, pool] : table_.pools()) {
            if (pool->waiting.empty() || pool->running >= pool->max_in_flight) continue;
            if (!table_.take_slot(*pool)) continue;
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
    table_.keep_within_bound();
}

int Engine::next_timeout_ms() const {
    std::optional<Clock::time_point> first;
    auto take = [&first](Clock::time_point at) { first = first ? std::min(*first, at) : at; };
    for (const auto& [id, pool] : table_.pools()) {
        if (pool->timer) take(*pool->timer);
        for (const auto& job : pool->waiting) {
            if (job->deadline) take(*job->deadline);
        }
    }
    for (const auto& [id, entry] : jobs_) {
        const BodyRoom& room = entry.second->room;
        if (room.waiting && room.deadline) take(*room.deadline);
    }
    if (!first) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*first - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

void Engine::expire_waiting(Clock::time_point now) {
    for (auto& [id, pool] : table_.pools()) {
        for (auto it = pool->waiting.begin(); it != pool->waiting.end();) {
            if ((*it)->deadline && *(*it)->deadline <= now) {
                auto job = std::move(*it);
                it = pool->waiting.erase(it);
                table_.remove_queued();
                const base::Url url = job->request.url;
                end(std::move(job), std::unexpected(make_error(HttpErrorKind::Request, url, "operation timed out")));
            } else {
                ++it;
            }
        }
    }
    // Refused as the budget refuses at its wait limit; a grant or refusal
    // already on its way here wins. Taken first: a refusal ends the job.
    std::vector<std::uint64_t> expired;
    for (const auto& [id, entry] : jobs_) {
        const BodyRoom& room = entry.second->room;
        if (room.waiting && room.deadline && *room.deadline <= now) expired.push_back(id);
    }
    auto& budget = base::client_budget();
    for (std::uint64_t id : expired) {
        auto found = jobs_.find(id);
        if (found == jobs_.end()) continue;
        Job& job = *found->second.second;
        if (!budget.withdraw(job.room.ticket)) continue;
        job.room.refused = budget.exceeded_message(job.room.asked);
        job.room.waiting = false;
        unpause(*found->second.first, job);
    }
}

std::optional<HttpClientError> Engine::start_hop(Pool& pool, Job& job) {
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
    job.room.deadline = request.room_deadline;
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

void Engine::unpause(Pool& pool, Job& job) {
    const CURLcode code = curl_easy_pause(job.handle.get(), CURLPAUSE_CONT);
    if (code != CURLE_OK && pool.multi) {
        curl_multi_remove_handle(pool.multi.get(), job.handle.get());
        hop_done(pool, job, code);
    }
    finish_done(pool);
}

void Engine::finish_done(Pool& pool) {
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

void Engine::hop_done(Pool& pool, Job& job, CURLcode code) {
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

void Engine::move_to_dropped_slots() {
    for (auto it = jobs_.begin(); awaiting_dropped_ > 0 && it != jobs_.end(); ++it) {
        Job& job = *it->second.second;
        if (!job.awaiting_dropped_slot) continue;
        if (!table_.move_to_dropped_slot()) return;
        job.awaiting_dropped_slot = false;
        job.on_dropped_slot = true;
        --awaiting_dropped_;
    }
}

void Engine::end_running(Pool& pool, std::uint64_t id, std::expected<HttpResponse, HttpClientError> result) {
    auto found = jobs_.find(id);
    if (found == jobs_.end()) return;
    std::unique_ptr<Job> job = std::move(found->second.second);
    jobs_.erase(found);
    --pool.running;
    table_.give_slot(job->on_dropped_slot);
    if (job->awaiting_dropped_slot) --awaiting_dropped_;
    if (job->on_dropped_slot) move_to_dropped_slots();
    table_.touch(pool);
    if (job->handle && pool.idle.size() < pool.max_kept) pool.idle.push_back(std::move(job->handle));
    // A dropped client's connections serve nobody once its requests end.
    if (pool.dropped && pool.running == 0) table_.close_connections(pool);
    end(std::move(job), std::move(result));
}

void Engine::end(std::unique_ptr<Job> job, std::expected<HttpResponse, HttpClientError> result) {
    HttpDone done = std::move(job->done);
    job.reset();
    try {
        done(std::move(result));
    } catch (...) {
        // The caller's receiver owns its errors; the transfer thread goes on.
    }
}

}  // namespace zavik::core::services::http_detail
