#include "core/endpoints/http.hpp"

#include <fcntl.h>

#include <asio/steady_timer.hpp>

#include <atomic>
#include <future>
#include <list>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/held_buffer.hpp"
#include "base/memory_budget.hpp"
#include "base/random.hpp"
#include "config/settings.hpp"
#include "core/application/async_runtime.hpp"
#include "core/endpoints/http_request.hpp"
#include "core/errors/core_error.hpp"
#include "core/paths/path_resolve.hpp"
#include "core/scope/bounded_file.hpp"
#include "core/scope/fs_scope.hpp"
#include "core/scope/http_scope.hpp"
#include "core/scope/access_scopes.hpp"
#include "core/scope/scoped_open.hpp"

namespace zavik::core::endpoints::http {
namespace {

std::uint32_t random_id() {
    thread_local std::mt19937 generator(static_cast<std::mt19937::result_type>(base::random_u64()));
    return std::uniform_int_distribution<std::uint32_t>()(generator);
}

ChainedError core_failure(CoreError error) { return core_error_to_chained_error(std::move(error)); }
ChainedError api_failure(const ApiError& error) { return ChainedError::from_error(error); }

// The client that a page's options describe, held to the module's bounds.
services::HttpClientConfig client_config(const ClientBuilder& options, const ClientLimits& limits) {
    services::HttpClientConfig config;
    config.max_body_bytes = limits.max_body_bytes;
    config.low_speed = limits.low_speed;
    config.max_in_flight = limits.max_in_flight;
    config.max_kept_connections = limits.max_kept_connections;
    config.read_ahead_bytes = limits.read_ahead_bytes;
    if (options.maxRedirections) config.max_redirections = *options.maxRedirections;
    if (options.connectTimeout) config.connect_timeout = wire_duration_to_nanoseconds(*options.connectTimeout);
    return config;
}

constexpr std::string_view kNoMemoryText = "out of memory while starting the request";
constexpr std::string_view kNoAnswerMemoryText = "out of memory while reading the response";

// Answers the call once, whatever throws on the way.
void answer_guarded(HttpCmdDone& done, std::move_only_function<std::expected<HeldValue, ChainedError>()> work) {
    std::expected<HeldValue, ChainedError> result = std::unexpected(ChainedError("the request could not be answered"));
    try {
        result = work();
    } catch (const std::bad_alloc&) {
        result = std::unexpected(ChainedError(std::string(kNoAnswerMemoryText)));
    } catch (const std::exception& error) {
        result = std::unexpected(ChainedError(error.what()));
    }
    done(std::move(result));
}

// What a request makes the client hold before it is sent, known before any
// of it is made: a form's encoding by its files' sizes (at most the body
// bound), or the text or bytes as the body. A JSON body's text is measured
// once it is written.
std::uint64_t planned_body_bytes(const HttpRequestBuilder& builder, const std::vector<FormFile>& files,
                                 std::optional<std::uint64_t> max_body_bytes) {
    if (!builder.body) return 0;
    const auto& value = builder.body->value;
    std::uint64_t bytes = 0;
    if (const auto* form = std::get_if<FormBody>(&value)) {
        bytes = form_body_size(*form, files).most;
    } else if (const auto* text = std::get_if<std::string>(&value)) {
        bytes = text->size();
    } else if (const auto* raw = std::get_if<std::vector<std::uint8_t>>(&value)) {
        bytes = raw->size();
    }
    return max_body_bytes ? std::min(bytes, *max_body_bytes) : bytes;
}

// The body's bytes that a request's record holds while it waits: a text
// or byte body, a JSON body's tree, a form's text fields and the bytes it
// gives for files (its files by path are not read until it has room).
std::uint64_t held_body_bytes(const HttpRequestBuilder& builder) {
    if (!builder.body) return 0;
    const auto& value = builder.body->value;
    std::uint64_t bytes = 0;
    if (const auto* form = std::get_if<FormBody>(&value)) {
        for (const auto& [name, part] : *form) {
            if (const auto* text = std::get_if<std::string>(&part.value)) {
                bytes += text->size();
            } else if (const auto* given = std::get_if<std::vector<std::uint8_t>>(&std::get<FileField>(part.value).file.value)) {
                bytes += given->size();
            }
        }
    } else if (const auto* json = std::get_if<base::Json>(&value)) {
        bytes = json_tree_bytes(*json);
    } else if (const auto* text = std::get_if<std::string>(&value)) {
        bytes = text->size();
    } else if (const auto* raw = std::get_if<std::vector<std::uint8_t>>(&value)) {
        bytes = raw->size();
    }
    return bytes;
}

using Clock = std::chrono::steady_clock;

// "Network Error: error sending request for url (URL): operation timed out",
// as a request whose time ran out on the wire is answered.
ChainedError timed_out(const base::Url& url) {
    services::HttpClientError error;
    error.kind = services::HttpErrorKind::Request;
    error.url = url.str();
    error.reason = "operation timed out";
    return api_failure(ApiError(ApiError::Network{base::BoxedError::from(error)}));
}

// Requests of the module waiting for room in the budget.
std::atomic<std::size_t> waiting_requests{0};

// A place among the requests that may wait for room: counted while it is
// held, and given back when it goes, whatever path the request takes.
class WaitPlace {
public:
    static std::optional<WaitPlace> take(std::size_t most) {
        if (waiting_requests.fetch_add(1) >= most) {
            waiting_requests.fetch_sub(1);
            return std::nullopt;
        }
        return WaitPlace();
    }
    WaitPlace(WaitPlace&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    WaitPlace& operator=(WaitPlace&&) = delete;
    ~WaitPlace() { give_back(); }
    void give_back() {
        if (std::exchange(held_, false)) waiting_requests.fetch_sub(1);
    }

private:
    WaitPlace() = default;
    bool held_ = true;
};


// A call's answer, given once: later answers are dropped.
class AnswerOnce {
public:
    explicit AnswerOnce(HttpCmdDone done) : done_(std::move(done)) {}
    void answer(std::expected<HeldValue, ChainedError> result) {
        if (answered_.exchange(true)) return;
        HttpCmdDone done = std::move(done_);
        done(std::move(result));
    }

private:
    HttpCmdDone done_;
    std::atomic<bool> answered_{false};
};

void http_cmd_run_command(Cmd cmd, const AccessScopes& scopes, const ModuleLimits& limits, HttpCmdDone done,
                          base::Share page_share);

Clock::time_point saturating_after(Clock::time_point from, std::chrono::nanoseconds span) {
    const auto most = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - from);
    if (span >= most) return Clock::time_point::max();
    return from + std::chrono::duration_cast<Clock::duration>(span);
}

struct Sending {
    HttpRequest request;
    std::vector<FormFile> files;
    services::HttpClient client;
    std::shared_ptr<const HttpAccessScope> scope;
    base::Share share;
    // When the request's own "timeout" ends, counted from its call.
    std::optional<Clock::time_point> deadline;
    // When its every wait for room ends, counted from its call.
    Clock::time_point room_deadline;
    std::uint64_t planned = 0;
    HttpCmdDone done;
    // The room of the body it holds while it waits (held_body_bytes),
    // handed on to the request's room once it has it.
    base::Reservation record = {};
};

// Opens the form's files again as their scope judged them, and takes room
// for what they have grown to since they were judged.
std::optional<ChainedError> reopen_form_files(Sending& sending, base::Reservation& room) {
    for (auto& file : sending.files) {
        if (file.fd.valid()) continue;
        auto fd = open_regular_judged(file.judged, O_RDONLY);
        if (!fd) return api_failure(ApiError(ApiError::Io{fd.error()}));
        auto opened = form_file_from(std::move(*fd), file.path);
        if (!opened) return api_failure(opened.error());
        opened->judged = std::move(file.judged);
        file = std::move(*opened);
    }
    const auto max_body_bytes = sending.client.config().max_body_bytes;
    if (const auto* form = std::get_if<FormBody>(&sending.request.options.body->value)) {
        if (auto fits = check_form_fits(*form, sending.files, max_body_bytes); !fits) return api_failure(fits.error());
    }
    const std::uint64_t planned = planned_body_bytes(sending.request.options, sending.files, max_body_bytes);
    if (planned > room.bytes()) {
        const base::Account account{&base::client_budget(), sending.share};
        if (auto grown = base::admit(room, planned - room.bytes(), account); !grown) {
            return ChainedError(std::move(grown.error()));
        }
    }
    return std::nullopt;
}

// The answer as the page reads it: a redirect the scope refused, the
// dropped client's error, a network error, or the response's value.
std::expected<HeldValue, ChainedError> answer_of(std::expected<services::HttpResponse, services::HttpClientError>& result,
                                                 ResponseType type, const std::optional<base::Url>& refused) {
    if (!result) {
        if (refused) return std::unexpected(core_failure(CoreError::UrlNotAllowed{*refused}));
        if (result.error().client_dropped) return std::unexpected(core_failure(CoreError::HttpClientNotInitialized{}));
        return std::unexpected(api_failure(ApiError(ApiError::Network{base::BoxedError::from(result.error())})));
    }
    auto data = http_response_read(Response{std::move(*result), type});
    if (!data) return std::unexpected(api_failure(data.error()));
    base::Reservation held = std::move(data->held);
    return HeldValue{response_data_to_reply(std::move(*data)), std::move(held)};
}

// Reading the answer (a JSON parse, a text decoding) is no work for the
// transfer thread: it goes to a task. The answer's state is made first, so
// that a task that cannot start still leaves the call to be answered here.
void read_answer_in_task(std::expected<services::HttpResponse, services::HttpClientError> result, ResponseType type,
                         std::shared_ptr<std::optional<base::Url>> refused, HttpCmdDone done) {
    struct Answering {
        std::expected<services::HttpResponse, services::HttpClientError> result;
        ResponseType type;
        std::shared_ptr<std::optional<base::Url>> refused;
        HttpCmdDone done;
    };
    std::shared_ptr<Answering> answering;
    try {
        answering = std::make_shared<Answering>(std::move(result), type, std::move(refused), std::move(done));
    } catch (...) {
        // Nothing was moved: the call is answered here.
        return done(std::unexpected(ChainedError(std::string(kNoAnswerMemoryText))));
    }
    bool started = false;
    try {
        started = start_task([answering] {
            answer_guarded(answering->done,
                           [&] { return answer_of(answering->result, answering->type, *answering->refused); });
        });
    } catch (...) {
    }
    if (!started) answering->done(std::unexpected(ChainedError(std::string(kNoAnswerMemoryText))));
}

// Encodes the request within its reserved room and hands it to the client.
void send_request_within(Sending& sending, base::Reservation& room) {
    room.absorb(std::move(sending.record));
    const base::Url url = sending.request.options.url;
    std::optional<std::chrono::nanoseconds> left;
    if (sending.deadline) {
        left = std::chrono::duration_cast<std::chrono::nanoseconds>(*sending.deadline - Clock::now());
        if (*left <= std::chrono::nanoseconds::zero()) return sending.done(std::unexpected(timed_out(url)));
    }
    if (!sending.files.empty()) {
        if (auto failed = reopen_form_files(sending, room)) return sending.done(std::unexpected(std::move(*failed)));
    }
    const ResponseType type = sending.request.options.responseType.value_or(ResponseType::Json);
    const bool json_body = sending.request.options.body && std::holds_alternative<base::Json>(sending.request.options.body->value);
    // Every redirect hop must stay inside the scope as the first URL did.
    auto refused = std::make_shared<std::optional<base::Url>>();
    services::HttpClientRequest hooks;
    hooks.allow_redirect = [scope = sending.scope, refused](const base::Url& next) {
        if (http_scope_is_allowed(*scope, next)) return true;
        *refused = next;
        return false;
    };
    auto encoded = encode_http_request(std::move(sending.request.options), std::move(hooks),
                                       sending.client.config().max_body_bytes, std::move(sending.files));
    if (!encoded) return sending.done(std::unexpected(api_failure(encoded.error())));
    // What is left of the timeout after the wait for room.
    if (left) encoded->timeout = *left;
    encoded->share = sending.share;
    encoded->room_deadline = sending.room_deadline;
    const std::uint64_t body_bytes = encoded->body ? encoded->body->capacity() : 0;
    if (json_body) {
        if (auto grown = base::admit(room, body_bytes, base::Account{&base::client_budget(), sending.share}); !grown) {
            return sending.done(std::unexpected(ChainedError(std::move(grown.error()))));
        }
    }
    if (!json_body && room.bytes() > body_bytes) room.shrink(room.bytes() - body_bytes);

    // The answer's state is made before anything moves into it, and the
    // client's callback holds only that: a callback that cannot be made
    // leaves the call to be answered here.
    struct Ending {
        base::Reservation room;
        ResponseType type;
        std::shared_ptr<std::optional<base::Url>> refused;
        HttpCmdDone done;
    };
    auto ending = std::make_shared<Ending>(std::move(room), type, std::move(refused), std::move(sending.done));
    services::HttpDone on_end;
    try {
        on_end = [ending](std::expected<services::HttpResponse, services::HttpClientError> result) {
            // The request's body is gone with its transfer.
            ending->room.release();
            read_answer_in_task(std::move(result), ending->type, std::move(ending->refused), std::move(ending->done));
        };
    } catch (...) {
        return ending->done(std::unexpected(ChainedError(std::string(kNoMemoryText))));
    }
    sending.client.send_async(std::move(*encoded), std::move(on_end));
}

void send_request(Sending sending, base::Reservation room) {
    // The answer is still ours to give while the client has not taken it.
    try {
        send_request_within(sending, room);
    } catch (const std::bad_alloc&) {
        if (sending.done) sending.done(std::unexpected(ChainedError(std::string(kNoMemoryText))));
    } catch (const std::exception& error) {
        if (sending.done) sending.done(std::unexpected(ChainedError(error.what())));
    }
}

// A request waiting for room: exactly one of its grant, its refusal, its
// deadline and its client's drop takes it, and its place among the waiting
// requests comes down with that (or with the Waiting, on a path that fails
// before). What the budget answers is kept here, made before the ask, so
// that recording it allocates nothing.
struct Waiting {
    explicit Waiting(WaitPlace held) : place(std::move(held)) {}

    std::mutex mutex;
    bool taken = false;
    std::uint64_t ticket = 0;
    std::optional<asio::steady_timer> timer;
    WaitPlace place;
    std::shared_ptr<Sending> held;
    // What the budget answered, for the task that goes on with it.
    std::optional<base::Reservation> granted;
    std::optional<std::string> refused;
    // Its entry among its client's waiting requests, while it is there.
    std::optional<std::list<struct ClientWait>::iterator> entry;

    bool take();
    std::uint64_t queued_ticket() {
        std::lock_guard lock(mutex);
        return ticket;
    }
};

// The requests waiting for room, with the client each was sent with, so
// that a client's drop ends its waiting requests at once.
struct ClientWait {
    std::uint32_t client = 0;
    std::weak_ptr<Waiting> waiting;
};
std::mutex client_waits_mutex;
std::list<ClientWait> client_waits;

bool Waiting::take() {
    {
        std::lock_guard lock(mutex);
        if (taken) return false;
        taken = true;
        if (timer) timer->cancel();
        place.give_back();
    }
    std::lock_guard lock(client_waits_mutex);
    if (entry) client_waits.erase(*std::exchange(entry, std::nullopt));
    return true;
}

// Every request of `client` waiting for room ends now, answered as a
// request sent with a dropped client is.
void end_waits_of(std::uint32_t client) noexcept {
    std::list<ClientWait> ended;
    {
        std::lock_guard lock(client_waits_mutex);
        for (auto it = client_waits.begin(); it != client_waits.end();) {
            auto next = std::next(it);
            if (it->client == client) {
                if (auto waiting = it->waiting.lock()) waiting->entry.reset();
                ended.splice(ended.end(), client_waits, it);
            }
            it = next;
        }
    }
    for (auto& wait : ended) {
        auto waiting = wait.waiting.lock();
        if (!waiting || !waiting->take()) continue;
        base::client_budget().withdraw(waiting->queued_ticket());
        try {
            waiting->held->done(std::unexpected(core_failure(CoreError::HttpClientNotInitialized{})));
        } catch (...) {
            // The call's handle answers for it as it goes.
        }
    }
}

// Goes on with what the budget answered, on a worker: the budget's thread
// only hands it on. A task that cannot start leaves the call answered here.
void go_on_in_task(const std::shared_ptr<Waiting>& waiting) noexcept {
    bool started = false;
    try {
        started = start_task([waiting] {
            if (waiting->granted) return send_request(std::move(*waiting->held), std::move(*waiting->granted));
            waiting->held->done(std::unexpected(ChainedError(std::move(*waiting->refused))));
        });
    } catch (...) {
    }
    if (started) return;
    waiting->granted.reset();
    try {
        waiting->held->done(std::unexpected(ChainedError(std::string(kNoMemoryText))));
    } catch (...) {
    }
}

// The request whose reserve_later call this thread is in: a grant made
// during the call runs on this thread, one made later is handed on.
thread_local const Waiting* asking = nullptr;

// A request whose room is not there now waits for it in the budget's
// queue, holding its record and nothing else: the body it holds is counted
// in the request's share first (one that finds no room is refused at once),
// and a form's files are opened again once it has room. It waits until the
// first of its own timeout and its deadline for room.
void queue_request(Sending sending, std::size_t max_queued) {
    auto& budget = base::client_budget();
    const std::uint64_t record = held_body_bytes(sending.request.options);
    auto record_room = base::admit_new(record, base::Account{&budget, sending.share});
    if (!record_room) return sending.done(std::unexpected(ChainedError(std::move(record_room.error()))));
    sending.record = std::move(*record_room);
    auto place = WaitPlace::take(max_queued);
    if (!place) return sending.done(std::unexpected(ChainedError(too_many_waiting_message(max_queued))));

    const std::uint64_t need = sending.planned - std::min(sending.planned, sending.record.bytes());
    const base::Url request_url = sending.request.options.url;
    const std::optional<Clock::time_point> timeout = sending.deadline;
    const Clock::time_point ends = std::min(sending.room_deadline, timeout.value_or(Clock::time_point::max()));
    const base::Share share = sending.share;
    std::shared_ptr<Waiting> waiting;
    std::shared_ptr<Sending> held;
    try {
        waiting = std::make_shared<Waiting>(std::move(*place));
        held = std::make_shared<Sending>(std::move(sending));
        // Made before the request is queued, so that a queued request
        // always has its end.
        if (ends != Clock::time_point::max()) {
            waiting->timer.emplace(task_runtime_io_context());
            waiting->timer->expires_at(ends);
        }
    } catch (...) {
        // Nothing is queued; the place comes down with `place` or `waiting`.
        auto& done = held ? held->done : sending.done;
        return done(std::unexpected(ChainedError(std::string(kNoMemoryText))));
    }

    // Among its client's waiting requests before it is queued, so that a
    // drop finds it; the entry is made before, and spliced in.
    waiting->held = held;
    try {
        std::list<ClientWait> entry;
        entry.push_back(ClientWait{held->request.client, waiting});
        std::lock_guard lock(client_waits_mutex);
        waiting->entry = entry.begin();
        client_waits.splice(client_waits.end(), entry);
    } catch (...) {
        if (waiting->take()) held->done(std::unexpected(ChainedError(std::string(kNoMemoryText))));
        return;
    }

    std::uint64_t ticket = 0;
    asking = waiting.get();
    try {
        ticket = budget.reserve_later(
            need,
            [waiting](base::Reservation room) {
                if (!waiting->take()) return;
                if (asking == waiting.get()) return send_request(std::move(*waiting->held), std::move(room));
                waiting->granted.emplace(std::move(room));
                go_on_in_task(waiting);
            },
            [waiting](std::string text) {
                if (!waiting->take()) return;
                waiting->refused.emplace(std::move(text));
                go_on_in_task(waiting);
            },
            share);
    } catch (...) {
        // The budget queues nothing that it fails to take in.
        asking = nullptr;
        if (waiting->take()) held->done(std::unexpected(ChainedError(std::string(kNoMemoryText))));
        return;
    }
    asking = nullptr;

    std::unique_lock lock(waiting->mutex);
    if (waiting->taken || !waiting->timer) return;
    waiting->ticket = ticket;
    try {
        // Each end with its own text: the request's timeout as on the wire,
        // its deadline for room as the budget's limit.
        waiting->timer->async_wait([waiting, held, request_url, timeout, need](const asio::error_code& error) {
            if (error || !waiting->take()) return;
            auto& budget = base::client_budget();
            budget.withdraw(waiting->queued_ticket());
            try {
                if (timeout && Clock::now() >= *timeout) return held->done(std::unexpected(timed_out(request_url)));
                held->done(std::unexpected(ChainedError(budget.exceeded_message(need))));
            } catch (...) {
                try {
                    held->done(std::unexpected(ChainedError(std::string(kNoMemoryText))));
                } catch (...) {
                }
            }
        });
    } catch (...) {
        // No end to wait for: the request leaves the queue now.
        lock.unlock();
        if (!waiting->take()) return;
        base::client_budget().withdraw(ticket);
        held->done(std::unexpected(ChainedError(std::string(kNoMemoryText))));
    }
}

void http_request_start(HttpRequest request, const AccessScopes& scopes, const ModuleLimits& limits, HttpCmdDone done,
                        base::Share page_share) {
    const Clock::time_point called = Clock::now();
    const base::Url& url = request.options.url;
    if (!http_scope_is_allowed(scopes.http, url)) return done(std::unexpected(core_failure(CoreError::UrlNotAllowed{url})));

    auto client = HttpClientTable::instance().find(request.client);
    if (!client) return done(std::unexpected(core_failure(CoreError::HttpClientNotInitialized{})));
    const auto max_body_bytes = client->config().max_body_bytes;
    std::optional<Clock::time_point> deadline;
    if (request.options.timeout) deadline = saturating_after(called, wire_duration_to_nanoseconds(*request.options.timeout));

    // Every file is judged before any is opened, then opened as the fs
    // module opens: what the scope judged, a regular file only, never
    // waited on; they are read by the fs module's reader too. Each is
    // closed once its size is known, and opened again as judged when the
    // request has room, so that a waiting request holds no descriptor.
    const auto paths = form_file_paths(request.options);
    std::vector<std::string> judged;
    for (const auto& path : paths) {
        auto form = new_traversal_free_path(path) ? fs_scope_judge(scopes.fs, path) : std::nullopt;
        if (!form) return done(std::unexpected(core_failure(CoreError::PathNotAllowed{path})));
        judged.push_back(std::move(*form));
    }
    std::vector<FormFile> files;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        auto fd = open_regular_judged(judged[i], O_RDONLY);
        if (!fd) return done(std::unexpected(api_failure(ApiError(ApiError::Io{fd.error()}))));
        auto file = form_file_from(std::move(*fd), paths[i]);
        if (!file) return done(std::unexpected(api_failure(file.error())));
        file->fd.reset();
        file->judged = std::move(judged[i]);
        files.push_back(std::move(*file));
    }
    // The fields share the body bound: a form that cannot fit is refused
    // by its files' sizes, before a byte of any is read.
    if (request.options.body) {
        if (const auto* form = std::get_if<FormBody>(&request.options.body->value)) {
            if (auto fits = check_form_fits(*form, files, max_body_bytes); !fits) {
                return done(std::unexpected(api_failure(fits.error())));
            }
        }
    }

    auto& budget = base::client_budget();
    const std::uint64_t planned = planned_body_bytes(request.options, files, max_body_bytes);
    // What the page's requests hold is the page's room.
    auto share = budget.make_share(limits.request_share_bytes, std::move(page_share));
    Sending sending{std::move(request), std::move(files), std::move(*client),
                    std::make_shared<const HttpAccessScope>(scopes.http), share, deadline,
                    saturating_after(called, limits.wait_limit), planned, std::move(done)};
    if (auto now = base::admit_new(planned, base::Account{&budget, share})) {
        return send_request(std::move(sending), std::move(*now));
    }
    queue_request(std::move(sending), limits.max_queued);
}

// Applies the deployment's bounds on transfers and kept connections of
// every client.
void apply_module_limits(const ModuleLimits& limits) {
    static std::atomic<std::size_t> applied{services::kDefaultMaxTransfers};
    if (applied.exchange(limits.max_transfers) != limits.max_transfers) services::http_set_max_transfers(limits.max_transfers);
    static std::atomic<std::size_t> kept{config::limits::kHttpKeptConnections};
    if (kept.exchange(limits.max_kept_connections) != limits.max_kept_connections) {
        services::http_set_max_kept_connections(limits.max_kept_connections);
    }
}

}  // namespace

struct HttpClientTable::Impl {
    struct Entry {
        services::HttpClient client;
        // The client's record in the budget while it is held.
        base::Reservation record;
    };
    mutable std::mutex mutex;
    std::unordered_map<std::uint32_t, Entry> clients;
};

HttpClientTable::HttpClientTable() : impl_(std::make_shared<Impl>()) {}

HttpClientTable& HttpClientTable::instance() {
    static HttpClientTable table;
    return table;
}

std::uint32_t HttpClientTable::insert(services::HttpClient client, base::Reservation record) {
    std::lock_guard lock(impl_->mutex);
    const std::uint32_t id = random_id();
    impl_->clients.insert_or_assign(id, Impl::Entry{std::move(client), std::move(record)});
    return id;
}

void HttpClientTable::remove(std::uint32_t id) {
    std::optional<Impl::Entry> dropped;
    {
        std::lock_guard lock(impl_->mutex);
        auto found = impl_->clients.find(id);
        if (found == impl_->clients.end()) return;
        dropped = std::move(found->second);
        impl_->clients.erase(found);
    }
    // Its requests end now: those waiting for room here, and those the
    // client has taken (queued or on the wire) on the transfer thread.
    end_waits_of(id);
    dropped->client.drop();
    // Released outside the lock: with the last copy, the transfer thread
    // closes the client's connections.
}

std::optional<services::HttpClient> HttpClientTable::find(std::uint32_t id) const {
    std::lock_guard lock(impl_->mutex);
    auto found = impl_->clients.find(id);
    if (found == impl_->clients.end()) return std::nullopt;
    return found->second.client;
}

std::size_t HttpClientTable::size() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->clients.size();
}

std::string too_many_waiting_message(std::size_t most) {
    return fmt::format("at most {} HTTP requests may wait for room in the client's memory budget at once", most);
}

std::size_t http_waiting_requests() { return waiting_requests.load(); }

ModuleLimits module_limits_from(const config::LimitsSettings& limits) {
    ModuleLimits out;
    out.max_transfers = limits.httpRequestsInFlight;
    out.max_kept_connections = limits.httpKeptConnections;
    out.max_queued = limits.httpQueuedRequests;
    out.wait_limit = std::chrono::milliseconds(limits.budgetWaitMillis);
    out.request_share_bytes = limits.httpRequestShareBytes;
    out.client.max_body_bytes = limits.httpMaxBodyBytes;
    out.client.max_in_flight = limits.httpClientInFlight;
    out.client.max_kept_connections = limits.httpClientKeptConnections;
    out.client.read_ahead_bytes = limits.httpReadAheadBytes;
    return out;
}

std::expected<services::HttpClient, ApiError> http_client_build(const ClientBuilder& options,
                                                                const ClientLimits& limits) {
    auto client = services::http_client_build(client_config(options, limits));
    if (!client) return std::unexpected(ApiError(ApiError::Network{base::BoxedError::from(client.error())}));
    return std::move(*client);
}

void http_cmd_start(Cmd cmd, const AccessScopes& scopes, const ModuleLimits& limits, HttpCmdDone done,
                    base::Share page_share) {
    // Answered once whatever throws on the way: the command's paths answer
    // through `once`, and what escapes them is answered here.
    std::shared_ptr<AnswerOnce> once;
    try {
        once = std::make_shared<AnswerOnce>(std::move(done));
        done = [once](std::expected<HeldValue, ChainedError> result) { once->answer(std::move(result)); };
    } catch (...) {
        if (once) return once->answer(std::unexpected(ChainedError(std::string(kNoMemoryText))));
        return done(std::unexpected(ChainedError(std::string(kNoMemoryText))));
    }
    try {
        http_cmd_run_command(std::move(cmd), scopes, limits, std::move(done), std::move(page_share));
    } catch (const std::bad_alloc&) {
        once->answer(std::unexpected(ChainedError(std::string(kNoMemoryText))));
    } catch (const std::exception& error) {
        once->answer(std::unexpected(ChainedError(error.what())));
    }
}

namespace {

void http_cmd_run_command(Cmd cmd, const AccessScopes& scopes, const ModuleLimits& limits, HttpCmdDone done,
                          base::Share page_share) {
    apply_module_limits(limits);
    std::visit(
        [&](auto& command) {
            using C = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<C, CreateClient>) {
                // Clients are not counted: their records are, in their
                // page's room until they are dropped.
                auto& budget = base::client_budget();
                constexpr std::uint64_t kRecord = config::limits::kHttpClientRecordBytes;
                auto record = base::admit_new(kRecord, base::Account{&budget, page_share});
                if (!record) return done(std::unexpected(ChainedError(std::move(record.error()))));
                auto client = http_client_build(command.options.value_or(ClientBuilder{}), limits.client);
                if (!client) return done(std::unexpected(api_failure(client.error())));
                done(HeldValue{base::Json(HttpClientTable::instance().insert(std::move(*client), std::move(*record))), {}});
            } else if constexpr (std::is_same_v<C, DropClient>) {
                HttpClientTable::instance().remove(command.client);
                done(HeldValue{base::Json(), {}});
            } else {
                http_request_start(std::move(command), scopes, limits, std::move(done), std::move(page_share));
            }
        },
        cmd);
}

}  // namespace

std::expected<HeldValue, ChainedError> http_cmd_run(Cmd cmd, const AccessScopes& scopes, const ModuleLimits& limits,
                                                    base::Share page_share) {
    std::promise<std::expected<HeldValue, ChainedError>> answered;
    auto answer = answered.get_future();
    http_cmd_start(std::move(cmd), scopes, limits,
                   [&answered](std::expected<HeldValue, ChainedError> result) { answered.set_value(std::move(result)); },
                   std::move(page_share));
    return answer.get();
}

}  // namespace zavik::core::endpoints::http
