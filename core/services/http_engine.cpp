/*
 * Runs the transfers of all clients on one detached thread around an epoll set. Other threads put
 * work on lists under the engine's mutex and write to an eventfd; a turn takes those lists, starts
 * waiting requests, sleeps until a socket, a timer or a wake-up is due, and then drives libcurl's
 * multi handles. A request is a Job whose list node moves by splice from submitted_ to its pool's
 * waiting list and on to running_. start_hop and hop_done repeat for each redirect followed, until
 * end_running answers it; a request that never started is answered by end directly.
 */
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

// Rounds up to whole milliseconds, between 1 and the largest long: 1.2 ms becomes 2, and zero or
// less becomes 1. A plain 0 would not do, since libcurl reads it as its default and not as a very
// short timeout.
long clamp_ms(std::chrono::nanoseconds duration) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    if (ms < 1) return 1;
    if (ms > std::numeric_limits<long>::max()) return std::numeric_limits<long>::max();
    return static_cast<long>(ms);
}

}  // namespace

// The last resort of the other error makers. It leaves the url unset, because copying it could
// need the memory that has just run out.
HttpClientError out_of_memory_error(HttpErrorKind kind) noexcept {
    // A reason this short lives inside the string: nothing is allocated.
    HttpClientError error;
    error.kind = kind;
    error.reason.emplace("out of memory");
    return error;
}

HttpClientError error_or_out_of_memory(HttpErrorKind kind, const base::Url& url, std::string_view reason) noexcept {
    try {
        return make_error(kind, url, std::string(reason));
    } catch (...) {
        return out_of_memory_error(kind);
    }
}

namespace {

// The error of a request whose client was dropped.
HttpClientError dropped_error(const base::Url& url) noexcept {
    // The flag is set after the text is made, so it is there even when the text fell back to "out
    // of memory". Tell a dropped client by the flag, not by the reason.
    HttpClientError error = error_or_out_of_memory(HttpErrorKind::Request, url, "the client was dropped");
    error.client_dropped = true;
    return error;
}

}  // namespace

Engine& Engine::instance() {
    // Never deleted: the detached thread goes on using the engine, and a destructor run at process
    // exit would take it away from under that thread.
    static Engine* engine = new Engine();
    return *engine;
}

std::expected<std::uint32_t, HttpClientError> Engine::open_pool(const HttpClientConfig& config) {
    auto pool = std::make_unique<Pool>();
    pool->engine = this;
    pool->max_in_flight = std::max<std::size_t>(config.max_in_flight, 1);
    pool->max_kept = std::max<std::size_t>(config.max_kept_connections, 1);
    pool->idle.reserve(pool->max_kept);
    Pools one;
    std::lock_guard lock(mutex_);
    // Grown before the node is made, so that the push_back below has its room and cannot throw.
    opened_.reserve(opened_.size() + 1);
    pool->id = ++last_pool_;
    const std::uint32_t id = pool->id;
    one.emplace(id, std::move(pool));
    // No wake-up is needed: an idle pool gives the thread nothing to do, and the first request
    // submitted to it wakes the thread.
    opened_.push_back(one.extract(id));
    return id;
}

// The caller brings the list node that holds the id, so handing it over is a splice, which
// allocates nothing and can run where an exception must not leave.
void Engine::drop_pool(std::list<std::uint32_t>& note) noexcept {
    {
        std::lock_guard lock(mutex_);
        dropping_.splice(dropping_.end(), note);
    }
    wake();
}

void Engine::close_pool(std::list<std::uint32_t>& note) noexcept {
    {
        std::lock_guard lock(mutex_);
        closing_.splice(closing_.end(), note);
    }
    wake();
}

void Engine::set_max_kept(std::size_t most) {
    table_.set_max_kept(most);
    wake();
}

void Engine::submit(JobList node) noexcept {
    if (node.empty()) return;
    {
        std::lock_guard lock(mutex_);
        // Numbered under the lock, so no two jobs share an id. The budget's answers name their job
        // by it, as the job may have ended by the time they arrive.
        node.front()->id = ++last_job_;
        submitted_.splice(submitted_.end(), node);
    }
    table_.add_queued();
    wake();
}

void Engine::answer_room(RoomAnswers& node) noexcept {
    {
        std::lock_guard lock(mutex_);
        answered_.splice(answered_.end(), node);
    }
    wake();
}

void Engine::set_max_running(std::size_t most) {
    table_.set_max_running(most);
    // A raised bound opens slots that no ending request gives back, so the queues have to be
    // looked at again now.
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
    // Started last, when both descriptors are in place, because run uses them from its first turn.
    std::thread([this] { run(); }).detach();
}

void Engine::wake() noexcept {
    const std::uint64_t one = 1;
    // Wake-ups add up in the eventfd's counter and one read clears them together, so ten calls
    // during a turn cost one extra turn. A write refused because the counter is full loses
    // nothing: the thread is due to wake anyway.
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
    // The pool's id goes in the upper half and the socket in the lower: pool 3 with socket 17
    // gives 0x0000000300000011. turn splits it again and looks the pool up by id, so no pointer to
    // a pool waits inside the epoll set.
    event.data.u64 = (std::uint64_t{pool.id} << 32) | static_cast<std::uint32_t>(socket);
    // libcurl calls this both for a new socket and for a changed interest. Changing is tried
    // first, and ENOENT tells that the set does not have the socket yet.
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
        // A multi has one timer, so a new time replaces the last. It is only noted here, because
        // libcurl must not be entered again from its own callback; turn acts on it. A timeout of 0
        // is due at once and makes the next wait return without sleeping.
        pool.timer = Clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
}

void Engine::run() {
    for (;;) {
        // Every step that ends a request answers it whatever fails; what
        // else a failed allocation stops (a wait's timeout, a start) is done
        // again next turn.
        try {
            turn();
        } catch (...) {
        }
    }
}

void Engine::turn() {
    std::array<epoll_event, 64> events{};
    // The lists are taken before the wait, and whatever is handed over later leaves the eventfd
    // readable, so epoll_wait returns at once and no wake-up is lost. The timeout is worked out
    // after the starts, so that it counts the timers they set.
    take_handed_over();
    start_waiting();
    const int timeout = next_timeout_ms();
    // A wait cut short by a signal returns -1: the loop below is skipped, and the timers and
    // deadlines are still looked at. Events past the 64 that fit are reported by the next wait.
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
        // epoll reports errors and hang-ups without being asked for them. They are passed on so
        // that libcurl notices the broken connection.
        if (flags & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
        int running = 0;
        curl_multi_socket_action(pool->multi.get(), static_cast<curl_socket_t>(key & 0xffffffffu), mask, &running);
        finish_done(*pool);
    }
    const auto now = Clock::now();
    // Requests that end in this loop do not take pools out of the table; take_handed_over does
    // that, so the iterator holds.
    for (auto& [id, pool] : table_.pools()) {
        if (pool->timer && *pool->timer <= now && pool->multi) {
            // Cleared before the call, since libcurl may set its next time through on_timer during
            // it. Clearing afterwards would lose that time and the transfer could stall.
            pool->timer.reset();
            int running = 0;
            curl_multi_socket_action(pool->multi.get(), CURL_SOCKET_TIMEOUT, 0, &running);
            finish_done(*pool);
        }
    }
    expire_waiting(now);
}

void Engine::take_handed_over() {
    // Swapped and spliced out whole: nothing here allocates, and each
    // request taken ends or moves on by a splice.
    std::vector<PoolNode> opened;
    std::list<std::uint32_t> closing;
    std::list<std::uint32_t> dropping;
    JobList submitted;
    RoomAnswers answers;
    {
        // The lock covers the swaps alone. Answering a request runs its `done`, which may send
        // another request and so need this same lock.
        std::lock_guard lock(mutex_);
        opened.swap(opened_);
        closing.splice(closing.end(), closing_);
        dropping.splice(dropping.end(), dropping_);
        submitted.splice(submitted.end(), submitted_);
        answers.splice(answers.end(), answered_);
    }
    // Pools go in before the requests that name them: a client opened and used between two turns
    // has both on these lists, and its request would otherwise find no pool.
    for (auto& pool : opened) table_.insert(std::move(pool));
    while (!submitted.empty()) {
        Job& job = *submitted.front();
        Pool* pool = table_.find(job.pool);
        if (pool && !pool->dropped) {
            pool->waiting.splice(pool->waiting.end(), submitted, submitted.begin());
            continue;
        }
        table_.remove_queued();
        // The error is made while the job still exists, because end frees the job, and its URL
        // with it, before it calls `done`.
        auto error = pool ? dropped_error(job.request.url)
                          : error_or_out_of_memory(HttpErrorKind::Request, job.request.url, "the client is gone");
        auto owned = std::move(submitted.front());
        submitted.pop_front();
        end(std::move(owned), std::unexpected(std::move(error)));
    }
    for (RoomAnswer& answer : answers) {
        Job* job = find_running(answer.job);
        if (!job) continue;  // ended meanwhile; the bytes go back
        Pool* pool = table_.find(job->pool);
        if (!pool) continue;
        if (answer.granted) {
            job->room.granted(std::move(*answer.granted));
        } else if (answer.refused) {
            // The write callback, called again, ends the transfer with it.
            job->room.refused = std::move(*answer.refused);
        }
        // Cleared before the transfer resumes: the write callback may run inside that call, and it
        // must find the answer and not a wait still going on.
        job->room.waiting = false;
        unpause(*pool, *job);
    }
    for (std::uint32_t id : dropping) {
        Pool* pool = table_.find(id);
        if (!pool || pool->dropped) continue;
        // Stays set for as long as the pool is in the table. A `done` that sends again with the
        // dropped client has its request ended in the next turn.
        pool->dropped = true;
        end_dropped(*pool);
    }
    // Erased last, as the steps above still look pools up by id.
    for (std::uint32_t id : closing) table_.erase(id);
    // Also applies a bound just set by set_max_kept, whose wake-up led to this turn.
    table_.keep_within_bound();
}

void Engine::end_dropped(Pool& pool) noexcept {
    while (!pool.waiting.empty()) {
        auto job = std::move(pool.waiting.front());
        pool.waiting.pop_front();
        table_.remove_queued();
        auto error = dropped_error(job->request.url);
        end(std::move(job), std::unexpected(std::move(error)));
    }
    for (auto it = running_.begin(); it != running_.end();) {
        Job& job = **it;
        ++it;  // the job's node leaves the list as it ends
        if (job.pool != pool.id) continue;
        // The handle comes off the multi first, because end_running may put it among the idle ones
        // for another request or free it, and neither may happen while it is still added.
        if (pool.multi && job.handle) curl_multi_remove_handle(pool.multi.get(), job.handle.get());
        end_running(pool, job, std::unexpected(dropped_error(job.request.url)));
    }
    // Needed for a pool that had nothing on the wire. Otherwise end_running has closed the
    // connections with the last request, and this finds nothing left to close.
    table_.close_connections(pool);
}

bool Engine::open_connections(Pool& pool) {
    if (pool.multi) return true;
    MultiHandle multi(curl_multi_init());
    if (!multi) return false;
    curl_multi_setopt(multi.get(), CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    // The callbacks get this pointer for as long as the multi lives. The pool is on the heap, so
    // its address stays the same when its map node moves into the table.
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
    bool started = true;
    while (started) {
        started = false;
        // A round starts at most one request of each pool, so a long queue cannot take the free
        // slots ahead of the others: with three slots and queues of 5, 1 and 1, each pool starts
        // one. Rounds go on until one starts nothing.
        for (auto& [id, pool] : table_.pools()) {
            if (pool->waiting.empty() || pool->running >= pool->max_in_flight) continue;
            // Asked for last, once the pool is known to have a request that may start: a slot
            // taken is counted at once, and end_running is what gives it back.
            if (!table_.take_slot()) continue;
            Job& job = *pool->waiting.front();
            // A splice moves the node itself, so `job` and the iterator job.where stay valid.
            running_.splice(running_.end(), pool->waiting, pool->waiting.begin());
            ++pool->running;
            pool->peak = std::max(pool->peak, pool->running);
            if (!open_connections(*pool)) {
                end_running(*pool, job,
                            std::unexpected(error_or_out_of_memory(HttpErrorKind::Builder, job.request.url,
                                                                   "could not create a transfer handle")));
            } else {
                start_or_end(*pool, job);
            }
            // Set after a failed start too: that request gave its slot back, and another may use
            // it in the next round.
            started = true;
        }
    }
    table_.keep_within_bound();
}

void Engine::start_or_end(Pool& pool, Job& job) noexcept {
    std::optional<HttpClientError> failed;
    try {
        failed = start_hop(pool, job);
    } catch (...) {
        failed = out_of_memory_error(HttpErrorKind::Request);
    }
    // start_hop adds the handle to the multi as its last step, so after a failure there is nothing
    // to take off before the request ends.
    if (failed) end_running(pool, job, std::unexpected(std::move(*failed)));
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
    // The deadline of a running request is not looked at here: start_hop gave it to libcurl as a
    // timeout, which comes back through the pool's timer.
    for (const auto& job : running_) {
        const BodyRoom& room = job->room;
        if (room.waiting && room.deadline) take(*room.deadline);
    }
    if (!first) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*first - Clock::now()).count();
    // Rounded up, so that 0.3 ms left waits 1 ms and does not spin on 0 until the time has come. A
    // time already past gives 0, and a far one is cut to 60 seconds, after which the next turn
    // works it out again.
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

void Engine::expire_waiting(Clock::time_point now) {
    for (auto& [id, pool] : table_.pools()) {
        for (auto it = pool->waiting.begin(); it != pool->waiting.end();) {
            if ((*it)->deadline && *(*it)->deadline <= now) {
                auto job = std::move(*it);
                it = pool->waiting.erase(it);
                table_.remove_queued();
                auto error = error_or_out_of_memory(HttpErrorKind::Request, job->request.url, "operation timed out");
                end(std::move(job), std::unexpected(std::move(error)));
            } else {
                ++it;
            }
        }
    }
    // Refused as the budget refuses at its wait limit; a grant or refusal
    // already on its way here wins. Marked first, then taken one at a
    // time: a refusal ends its job, and may end others of its client.
    for (auto& job : running_) {
        const BodyRoom& room = job->room;
        job->room.expired = room.waiting && room.deadline && *room.deadline <= now;
    }
    auto& budget = base::client_budget();
    for (;;) {
        auto due = std::find_if(running_.begin(), running_.end(), [](const auto& job) { return job->room.expired; });
        if (due == running_.end()) return;
        Job& job = **due;
        // Cleared before the withdrawal, or a job whose answer is already on its way would be
        // found again by the search without end.
        job.room.expired = false;
        Pool* pool = table_.find(job.pool);
        if (!pool || !budget.withdraw(job.room.ticket)) continue;
        try {
            job.room.refused = budget.exceeded_message(job.room.asked);
        } catch (...) {
            job.room.refused.emplace("out of memory");
        }
        job.room.waiting = false;
        unpause(*pool, job);
    }
}

// Sets up the job's current request on its handle and adds it to the pool's multi, for the first
// hop and for each redirect followed. Nothing returned means that the transfer is under way; an
// error or an exception leaves the handle off the multi, and start_or_end ends the request.
std::optional<HttpClientError> Engine::start_hop(Pool& pool, Job& job) {
    HttpClientRequest& request = job.request;
    // After a redirect the job still has its handle. A first hop takes an idle one of its pool, or
    // makes one when there is none.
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
    // A reused handle still has the options of its last hop. Several below are set only when the
    // request needs them, such as a body, a timeout or HEAD, and would carry over without this.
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
    // The budget may answer when the job has already ended, so its callbacks carry this id for
    // find_running and no pointer to the job.
    const std::uint64_t id = job.id;
    job.room.ask_later = [this, id, &room = job.room](std::uint64_t bytes) {
        // The answer's node is made before the ask: the budget's callbacks
        // only fill it in and hand it over.
        auto node = std::make_shared<RoomAnswers>(1);
        node->front().job = id;
        room.ticket = base::client_budget().grow_later(
            room.held, bytes,
            [this, node](base::Reservation granted) {
                node->front().granted.emplace(std::move(granted));
                answer_room(*node);
            },
            [this, node](std::string text) {
                node->front().refused.emplace(std::move(text));
                answer_room(*node);
            },
            room.share);
    };

    job.url_text = request.url.str();
    // finish_done gets nothing but the handle from libcurl, and finds the job again through this
    // pointer.
    curl_easy_setopt(curl, CURLOPT_PRIVATE, &job);
    curl_easy_setopt(curl, CURLOPT_URL, job.url_text.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which does not work in a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // HTTP/2 is offered over TLS only; a plain http URL is spoken to in HTTP/1.1.
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 requires the certificate to name the host. The peer check alone would accept a valid
    // certificate issued for another one.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    const auto& ca_file = job.client->ca_file;
    if (!ca_file.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
        // The default directory is cleared too, or certificates found there could be trusted
        // beside those of the file.
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    // Keeps a proxy's answer to CONNECT away from on_header, which would otherwise be handed its
    // header lines as well as the server's.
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
        // A hop gets what is left of the whole request's time: with a bound of 10 seconds and 4
        // spent in the queue and on earlier hops, 6000 ms. Nothing left has to fail here, as
        // clamp_ms would turn it into 1 ms.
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
        // POSTFIELDS below makes libcurl send a POST, so a GET with a body has to be named here as
        // well. A GET without one is libcurl's default.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
        // The size is given because the bytes may include zeros. libcurl does not copy the body,
        // so request.body must stay as it is until the hop is done.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    }

    // libcurl uses this list without copying it, so the job keeps it for the whole hop. The list
    // of an earlier hop can go now, since the reset took it off the handle.
    job.headers = SlistBuilder{};
    auto append = [&job](const std::string& line) { job.headers.append(line); };
    if (!find_header(request.headers, "accept")) append("accept: */*");
    // libcurl would add its own defaults for these; the request's own win.
    if (request.body && !find_header(request.headers, "content-type")) append("content-type:");
    // A name with nothing after its colon removes libcurl's own header. With this one left in, a
    // large body could be held back until the server answers 100 or a wait runs out.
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

// Resuming can run the write callback inside curl_easy_pause, and the request may end before this
// returns, so callers must not use the job afterwards.
void Engine::unpause(Pool& pool, Job& job) noexcept {
    const CURLcode code = curl_easy_pause(job.handle.get(), CURLPAUSE_CONT);
    if (code != CURLE_OK && pool.multi) {
        curl_multi_remove_handle(pool.multi.get(), job.handle.get());
        hop_done(pool, job, code);
    }
    finish_done(pool);
}

void Engine::finish_done(Pool& pool) noexcept {
    int left = 0;
    // A request's end may close the pool's connections: the multi is
    // asked again each time.
    while (pool.multi) {
        CURLMsg* message = curl_multi_info_read(pool.multi.get(), &left);
        if (!message) break;
        if (message->msg != CURLMSG_DONE) continue;
        CURL* curl = message->easy_handle;
        // Copied out first: the message does not survive the removal of its handle. The removal
        // has to come before hop_done, which may add the same handle again for a redirect.
        const CURLcode code = message->data.result;
        Job* job = nullptr;
        curl_easy_getinfo(curl, CURLINFO_PRIVATE, &job);
        curl_multi_remove_handle(pool.multi.get(), curl);
        if (job) hop_done(pool, *job, code);
    }
}

void Engine::hop_done(Pool& pool, Job& job, CURLcode code) noexcept {
    // The hop is off the multi: whatever fails from here, the request ends.
    const HttpErrorKind kind = job.t.head_done ? HttpErrorKind::Body : HttpErrorKind::Request;
    try {
        // Ending the job or starting its next hop is the last step on each path in there, and
        // neither throws. An exception therefore means that the job is still in running_, and it
        // is ended here once.
        hop_done_or_throw(pool, job, code);
    } catch (const std::exception& error) {
        // A hook of the request (the redirect's) or an allocation failed.
        const bool memory = dynamic_cast<const std::bad_alloc*>(&error) != nullptr;
        end_running(pool, job,
                    std::unexpected(memory ? out_of_memory_error(kind)
                                           : error_or_out_of_memory(kind, job.request.url, error.what())));
    } catch (...) {
        end_running(pool, job, std::unexpected(error_or_out_of_memory(kind, job.request.url, "the transfer's callback failed")));
    }
}

void Engine::hop_done_or_throw(Pool& pool, Job& job, CURLcode code) {
    Transfer& t = job.t;
    HttpClientRequest& request = job.request;
    // Looked at before libcurl's code: a callback that stops a transfer leaves the real reason
    // here, while the code tells only that the transfer was cut off.
    if (t.stop) return end_running(pool, job, std::unexpected(std::move(*t.stop)));
    if (t.failed) return end_running(pool, job, std::unexpected(out_of_memory_error(*t.failed)));
    // A transfer stopped on purpose at its head comes back with an error code too, and that is no
    // failure: a redirect about to be followed has no use for its body.
    if (code != CURLE_OK && !t.ended_at_head) {
        HttpErrorKind kind = t.head_done ? HttpErrorKind::Body : HttpErrorKind::Request;
        return end_running(pool, job, std::unexpected(make_error(kind, request.url, reason_of(code), job.detail.data())));
    }
    if (!t.redirect_hop) {
        HttpResponse response;
        response.head = t.head();
        response.body = std::move(t.body);
        // The body's room goes with it, down to what it holds.
        job.room.shrink_to(response.body.capacity());
        response.room = job.room.take();
        return end_running(pool, job, std::move(response));
    }

    // A redirect, resolved against this hop's URL at its head.
    auto next = std::move(t.next);
    // With a limit of 10, the tenth redirect finds 9 followed and goes on, and the eleventh finds
    // 10 and fails.
    if (job.redirects >= job.max_redirections) {
        return end_running(pool, job, std::unexpected(make_error(HttpErrorKind::Redirect, request.url, "too many redirects")));
    }
    if (!is_web_scheme(*next)) {
        return end_running(pool, job,
                           std::unexpected(make_error(HttpErrorKind::Redirect, request.url, "URL scheme is not allowed")));
    }
    // Asked after the limit and the scheme, so the hook sees only hops that would otherwise be
    // followed. The error names the refused URL, where the two above name the one that redirected.
    if (request.allow_redirect && !request.allow_redirect(*next)) {
        auto error = make_error(HttpErrorKind::Redirect, *next, "redirect refused");
        error.redirect_refused = true;
        return end_running(pool, job, std::unexpected(std::move(error)));
    }
    ++job.redirects;

    // 303 turns any method but HEAD into GET, while 301 and 302 do so for POST alone: a PUT
    // answered with 302 is sent again as a PUT with its body. Other codes, such as 307, keep
    // method and body.
    const bool to_get = t.status == 303 ? request.method != "HEAD"
                                        : (t.status == 301 || t.status == 302) && request.method == "POST";
    if (to_get) {
        request.method = "GET";
        request.body.reset();
        erase_headers(request.headers, {"content-type", "content-length", "transfer-encoding", "content-encoding"});
    }
    if (next->origin() != request.url.origin()) {
        // Erased from the request itself, so a later hop back to the first origin goes without
        // them too.
        erase_headers(request.headers, {"authorization", "cookie", "proxy-authorization", "www-authenticate"});
    }
    // Replaced after the comparison, which needs the old origin. The next hop's Location is
    // resolved against this new URL.
    request.url = std::move(*next);
    // The next hop keeps the job's slot, handle and deadline, so a redirect does not wait in the
    // queue again.
    start_or_end(pool, job);
}

Job* Engine::find_running(std::uint64_t id) {
    for (auto& job : running_) {
        if (job->id == id) return job.get();
    }
    return nullptr;
}

// Takes the job off the wire and answers it. The job must be in running_ with its handle off the
// multi, and it is freed here, so references to it end with this call.
void Engine::end_running(Pool& pool, Job& job, std::expected<HttpResponse, HttpClientError> result) noexcept {
    JobList ended;
    ended.splice(ended.end(), running_, job.where);
    std::unique_ptr<Job> owned = std::move(ended.front());
    --pool.running;
    table_.give_slot();
    table_.touch(pool);
    // Within the capacity made with the pool: no allocation.
    if (owned->handle && pool.idle.size() < pool.max_kept && pool.idle.size() < pool.idle.capacity()) {
        // Its options still point into the job that is ending, so it must be reset before it is
        // used again, as start_hop does. A handle that is not kept is freed with the job.
        pool.idle.push_back(std::move(owned->handle));
    }
    // A dropped client's connections serve nobody once its requests end.
    if (pool.dropped && pool.running == 0) table_.close_connections(pool);
    // Answered last, when the slot and the pool's count are already given back, so `done` finds
    // the counts without this request.
    end(std::move(owned), std::move(result));
}

void Engine::end(std::unique_ptr<Job> job, std::expected<HttpResponse, HttpClientError> result) noexcept {
    HttpDone done = std::move(job->done);
    // The job goes before the answer is given, and with it its hooks and its hold on the client.
    // What the receiver needs has been moved into `result`, and `done` was taken out just above.
    job.reset();
    try {
        done(std::move(result));
    } catch (...) {
        // The caller's receiver owns its errors; the transfer thread goes on.
    }
}

}  // namespace zavik::core::services::http_detail
