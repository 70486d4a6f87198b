// The update check against a loopback update server: endpoint order, how
// each answer is judged, the templated request URL, the version rule, and
// the bounds on an answer that never ends, stalls or inflates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <string_view>

#include "tests/updater/updater_app.hpp"
#include "tests/updater/updater_test_util.hpp"
#include "updater/update_check.hpp"

namespace {

using namespace zavik;
using namespace updatertest;
using ::testing::ElementsAre;

base::Version version(const char* text) { return *base::Version::parse(text); }

constexpr const char* kManifest =
    R"({"version":"v36.71.0","notes":"n","platforms":{"windows-x86_64":{"url":"https://h/w.msi","signature":"s"},)"
    R"("linux-x86_64":{"url":"https://h/l.tgz","signature":"sl"}}})";

struct CheckTest : ::testing::Test {
    LoopbackServer server;
    UpdaterApp app;

    void serve(const std::string& path, int status, std::string body) {
        server.server().Get(path, [this, status, body](const httplib::Request& request, httplib::Response& response) {
            server.record(request);
            response.status = status;
            if (!body.empty()) response.set_content(body, "application/json");
        });
    }

    std::expected<updater::UpdateOffer, core::UpdaterError> check(std::vector<std::string> urls,
                                                                 const char* current = "36.70.7") {
        if (!handle_) handle_.emplace(app.build());
        auto request = updater::new_update_check(*handle_);
        request.urls = std::move(urls);
        request.current_version = version(current);
        return updater::fetch_update_offer(std::move(request));
    }
    std::string failure(std::vector<std::string> urls) {
        auto offer = check(std::move(urls));
        return offer ? "<offer>" : offer.error().message();
    }

    std::optional<core::ApplicationHandle> handle_;
};

TEST(UpdateUrl, TemplatingAndVersionEscaping) {
    struct Row {
        const char* url;
        const char* version;
        const char* expected;
    };
    const Row rows[] = {
        {"https://h/update/{{target}}/{{arch}}/{{current_version}}", "36.70.7", "https://h/update/windows/x86_64/36.70.7"},
        {"https://h/update/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d/%7B%7Bcurrent_version%7D%7D", "36.70.7",
         "https://h/update/windows/x86_64/36.70.7"},
        {"https://h/{{arch}}-{{arch}}?v={{current_version}}", "1.0.0+abc", "https://h/x86_64-x86_64?v=1.0.0%2Babc"},
        {"https://h/{{ target }}/{{target}", "2.0.0-rc.1+build.5", "https://h/{{ target }}/{{target}"},
        {"https://h/{{current_version}}", "2.0.0-rc.1+build.5", "https://h/2.0.0-rc.1%2Bbuild.5"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(updater::template_update_url(row.url, version(row.version), "windows", "x86_64"), row.expected);
    }
}

TEST_F(CheckTest, ASettingsUrlIsRequestedWithItsPlaceholdersFilled) {
    serve(R"(/update/.*)", 200, kManifest);
    // The settings keep parsed URLs, whose path holds the braces encoded.
    auto configured = base::Url::parse(server.url("/update/{{target}}/{{arch}}/{{current_version}}"));
    ASSERT_TRUE(configured);
    app.options = updater::host_updater_options();
    auto offer = check({configured->str()});
    ASSERT_TRUE(offer) << offer.error().message();
    EXPECT_THAT(server.paths(), ElementsAre("/update/linux/" + updater::host_updater_options().arch + "/36.70.7"));
    // Each request names what it wants and who asks.
    auto headers = server.headers().front();
    EXPECT_EQ(headers.count("Accept"), 1u);
    EXPECT_EQ(headers.find("Accept")->second, "application/json");
    EXPECT_EQ(headers.find("User-Agent")->second, "zavik/updater");
    EXPECT_TRUE(offer->should_update);
    EXPECT_EQ(offer->version, "36.71.0");
    EXPECT_EQ(offer->target, "linux");
    EXPECT_EQ(offer->signature, "sl");
    EXPECT_TRUE(offer->headers.empty());
    EXPECT_EQ(offer->extract_path, config::current_exe()->parent_path());
}

TEST_F(CheckTest, EndpointsAreTriedInOrderAndEachAnswerIsJudged) {
    serve("/500", 500, "");
    serve("/204", 204, "");
    serve("/not-json", 200, "<html>");
    serve("/no-signature", 200, R"({"version":"1.0.0","url":"https://h/a"})");
    serve("/windows-only", 200, R"({"version":"1.0.0","platforms":{"windows":{"url":"https://h/a","signature":"s"}}})");
    serve("/good", 200, kManifest);
    const auto down = unreachable_url("/down");

    EXPECT_EQ(check({server.url("/500"), server.url("/good")})->download_url.str(), "https://h/w.msi");
    EXPECT_EQ(failure({server.url("/no-signature"), down}),
              "JSON error: the `signature` field was not set on the updater response");
    EXPECT_EQ(failure({down, unreachable_url("/down2")}), "Could not fetch a valid release JSON from the remote");
    EXPECT_EQ(failure({server.url("/500")}), "Could not fetch a valid release JSON from the remote");
    // A later valid manifest clears an earlier decode failure.
    EXPECT_TRUE(check({server.url("/no-signature"), server.url("/good")}));
    EXPECT_EQ(failure({server.url("/windows-only")}),
              "the platform `windows-x86_64` was not found on the response `platforms` object");
    EXPECT_EQ(failure({}), "Unable to prepare the updater: Unable to check update, `url` is required.");

    const auto before = server.paths().size();
    EXPECT_EQ(failure({server.url("/204"), server.url("/good")}), "No updates available");
    auto not_json = failure({server.url("/not-json"), server.url("/good")});
    EXPECT_TRUE(not_json.starts_with("Zavik API error: ")) << not_json;
    // Neither went on to the second endpoint.
    const auto paths = server.paths();
    EXPECT_THAT(std::vector(paths.begin() + static_cast<std::ptrdiff_t>(before), paths.end()),
                ElementsAre("/204", "/not-json"));

    auto bad_url = failure({"not a url {{target}}"});
    EXPECT_TRUE(bad_url.starts_with("Zavik API error: ")) << bad_url;
}

TEST_F(CheckTest, ShouldUpdateOnlyForAGreaterVersionBuildMetadataIncluded) {
    std::string manifest_version;
    server.server().Get("/m", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"version":")" + manifest_version + R"(","url":"https://h/a","signature":"s"})",
                             "application/json");
    });
    struct Row {
        const char* manifest;
        const char* current;
        bool should_update;
    };
    const Row rows[] = {
        {"v36.71.0", "36.70.7", true},     {"36.70.7", "36.70.7", false},
        {"36.70.7-beta.1", "36.70.7", false}, {"36.70.7", "36.70.7-beta.1", true},
        {"1.0.0+2", "1.0.0+1", true},      {"1.0.0+1", "1.0.0+2", false},
        {"36.70.6", "36.70.7", false},     {"vvv2.0.0", "1.9.9", true},
    };
    for (const auto& row : rows) {
        manifest_version = row.manifest;
        auto offer = check({server.url("/m")}, row.current);
        ASSERT_TRUE(offer) << row.manifest << ": " << offer.error().message();
        EXPECT_EQ(offer->should_update, row.should_update) << row.manifest << " vs " << row.current;
        EXPECT_FALSE(offer->version.starts_with('v'));
    }
}

// gzip of `size` zero bytes: a few KiB that inflate to `size`.
std::string gzip_of_zeros(std::size_t size) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    const std::string zeros(1 << 20, '\0');
    std::string out;
    std::array<char, 1 << 16> buffer{};
    for (std::size_t left = size; left > 0 || z.avail_in > 0;) {
        if (z.avail_in == 0) {
            const std::size_t take = std::min(left, zeros.size());
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
            z.avail_in = static_cast<uInt>(take);
            left -= take;
        }
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer.data());
            z.avail_out = static_cast<uInt>(buffer.size());
            deflate(&z, flush);
            out.append(buffer.data(), buffer.size() - z.avail_out);
        } while (z.avail_out == 0);
        if (flush == Z_FINISH) break;
    }
    deflateEnd(&z);
    return out;
}

// Held by the hostile handlers themselves: the server's threads may still
// run them while the fixture is being destroyed.
struct HostileState {
    std::atomic<std::uint64_t> streamed{0};
    std::mutex mutex;
    std::condition_variable release;
    bool released = false;
    std::atomic<bool> server_gave_up{false};

    // Holds a stalled answer until the test ends (or a long while passes).
    void stall() {
        std::unique_lock lock(mutex);
        if (!release.wait_for(lock, std::chrono::seconds(30), [&] { return released; })) server_gave_up = true;
    }
    void end() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        release.notify_all();
    }
};

// The attack: any page raises "zavik://update" as often as it likes, and the
// endpoint (or whoever answers in its place) streams a manifest without end,
// inflates a small body into a huge one, or stalls. Each must end the check
// with the network error and hold no more than the cap.
struct HostileEndpointTest : CheckTest {
    std::shared_ptr<HostileState> state = std::make_shared<HostileState>();

    void TearDown() override { state->end(); }

    void SetUp() override {
        serve("/good", 200, kManifest);
        LoopbackServer* recorder = &server;
        // An endless body: far beyond the cap, then it gives up so that a
        // client without a cap fails the test instead of hanging it.
        server.server().Get("/endless", [recorder, state = state](const httplib::Request& request, httplib::Response& r) {
            recorder->record(request);
            r.set_chunked_content_provider("application/json", [state](std::size_t, httplib::DataSink& sink) {
                static const std::string piece = "[" + std::string(65535, ' ');
                if (state->streamed >= (std::uint64_t{256} << 20)) {
                    sink.done();
                    return true;
                }
                if (!sink.write(piece.data(), piece.size())) return false;
                state->streamed += piece.size();
                return true;
            });
        });
        // Made before any request, so that its making never looks like a stall.
        static const std::string bomb = gzip_of_zeros(std::size_t{64} << 20);
        server.server().Get("/bomb", [recorder](const httplib::Request& request, httplib::Response& r) {
            recorder->record(request);
            r.set_header("Content-Encoding", "gzip");
            r.set_content(bomb, "application/octet-stream");
        });
        server.server().Get("/stall-body", [recorder, state = state](const httplib::Request& request, httplib::Response& r) {
            recorder->record(request);
            r.set_chunked_content_provider("application/json", [state](std::size_t offset, httplib::DataSink& sink) {
                if (offset == 0) {
                    sink.write("{\"version\"", 10);
                    return true;
                }
                state->stall();
                return false;
            });
        });
        server.server().Get("/stall-head", [recorder, state = state](const httplib::Request& request, httplib::Response& r) {
            recorder->record(request);
            state->stall();
            r.set_content(kManifest, "application/json");
        });
        app.options.low_speed_seconds = 2;
    }
};

TEST_F(HostileEndpointTest, AnEndlessManifestStopsAtTheCapAndEndsTheCheck) {
    auto endless = failure({server.url("/endless"), server.url("/good")});
    EXPECT_TRUE(endless.starts_with("Zavik API error: Network Error: ")) << endless;
    // What was sent beyond the cap sat in the sockets' buffers.
    EXPECT_LT(state->streamed.load(), updater::kMaxManifestBytes + (std::uint64_t{32} << 20));
    EXPECT_THAT(server.paths(), ElementsAre("/endless"));
}

TEST_F(HostileEndpointTest, ACompressedBombIsCappedAfterDecoding) {
    auto bomb = failure({server.url("/bomb"), server.url("/good")});
    EXPECT_TRUE(bomb.starts_with("Zavik API error: Network Error: ")) << bomb;
    const auto headers = server.headers();
    ASSERT_FALSE(headers.empty());
    const auto accepted = headers.front().find("Accept-Encoding");
    if (accepted != headers.front().end() && accepted->second.find("gzip") != std::string::npos) {
        // The client inflated the body: the cap, not the JSON reader, ended it.
        EXPECT_THAT(bomb, ::testing::HasSubstr("request or response body error")) << bomb;
    }
    EXPECT_THAT(server.paths(), ElementsAre("/bomb"));
}

TEST_F(HostileEndpointTest, AStalledAnswerIsGivenUp) {
    // Stalled in the body: the body broke, so the check ends there.
    auto body = failure({server.url("/stall-body"), server.url("/good")});
    EXPECT_TRUE(body.starts_with("Zavik API error: Network Error: ")) << body;
    EXPECT_FALSE(state->server_gave_up);
    // Stalled before its head: the endpoint is unreachable, the next answers.
    auto offer = check({server.url("/stall-head"), server.url("/good")});
    ASSERT_TRUE(offer) << offer.error().message();
    EXPECT_EQ(offer->download_url.str(), "https://h/w.msi");
    EXPECT_FALSE(state->server_gave_up);
    EXPECT_THAT(server.paths(), ElementsAre("/stall-body", "/stall-head", "/good"));
}

// Whether a raw endpoint's writer had to stop at its own bound: the client
// kept reading what it should have given up. Held by the handlers.
struct WriterBounds {
    std::atomic<int> reached{0};
    std::atomic<std::uint64_t> written{0};
};

// Writes `text` a byte every quarter second until it is written, the client
// goes, or ten seconds pass; a quarter second is 4 bytes a second, above the
// low-speed bound.
void drip(int fd, std::string_view text, WriterBounds& bounds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (char c : text) {
        if (std::chrono::steady_clock::now() >= until) {
            ++bounds.reached;
            return;
        }
        if (!send_all(fd, std::string_view(&c, 1))) return;
        ++bounds.written;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

// Writes `piece` over and over until the client goes or 256 MiB are out.
void flood(int fd, std::string_view piece, WriterBounds& bounds) {
    while (bounds.written < (std::uint64_t{256} << 20)) {
        if (!send_all(fd, piece)) return;
        bounds.written += piece.size();
    }
    ++bounds.reached;
}

std::string answer_200(std::string_view body) {
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                       body.size(), body);
}

// Redirects whose bodies never end (or end only at the speed the endpoint
// likes), and manifests dripped just above the low-speed bound, before and
// after their heads.
struct RawEndpointTest : CheckTest {
    std::shared_ptr<WriterBounds> bounds = std::make_shared<WriterBounds>();
    RawEndpoint endpoint{[bounds = bounds](int fd, const std::string& path) {
        static const std::string chunk = fmt::format("10000\r\n{}\r\n", std::string(0x10000, 'x'));
        static const std::string filler(0x10000, 'x');
        if (path == "/good") {
            send_all(fd, answer_200(kManifest));
        } else if (path == "/redirect-chunked") {
            if (send_all(fd, "HTTP/1.1 302 Found\r\nLocation: /good\r\nTransfer-Encoding: chunked\r\n\r\n")) {
                flood(fd, chunk, *bounds);
            }
        } else if (path == "/redirect-length") {
            if (send_all(fd, "HTTP/1.1 301 Moved Permanently\r\nLocation: /good\r\nContent-Length: 1099511627776\r\n\r\n")) {
                flood(fd, filler, *bounds);
            }
        } else if (path == "/redirect-drip") {
            if (send_all(fd, "HTTP/1.1 307 Temporary Redirect\r\nLocation: /good\r\nContent-Length: 100000\r\n\r\n")) {
                drip(fd, filler, *bounds);
            }
        } else if (path == "/drip-head") {
            drip(fd, answer_200(kManifest), *bounds);
        } else if (path == "/drip-body") {
            const std::string whole = answer_200(kManifest);
            const std::size_t head = whole.find("\r\n\r\n") + 4;
            if (send_all(fd, std::string_view(whole).substr(0, head))) drip(fd, std::string_view(whole).substr(head), *bounds);
        }
    }};

    void SetUp() override { app.options.low_speed_seconds = 2; }
};

TEST_F(RawEndpointTest, ARedirectsBodyIsNotRead) {
    for (const char* path : {"/redirect-chunked", "/redirect-length", "/redirect-drip"}) {
        SCOPED_TRACE(path);
        bounds->reached = 0;
        bounds->written = 0;
        const auto before = endpoint.paths().size();
        auto offer = check({endpoint.url(path)});
        EXPECT_EQ(bounds->reached, 0);
        EXPECT_TRUE(offer) << offer.error().message();
        if (offer) {
            EXPECT_EQ(offer->download_url.str(), "https://h/w.msi");
        }
        // What was written sat in the sockets' buffers.
        EXPECT_LT(bounds->written.load(), std::uint64_t{32} << 20);
        const auto paths = endpoint.paths();
        EXPECT_THAT(std::vector(paths.begin() + static_cast<std::ptrdiff_t>(before), paths.end()),
                    ElementsAre(path, "/good"));
    }
}

TEST_F(RawEndpointTest, EachEndpointHasADeadline) {
    app.options.endpoint_deadline = std::chrono::seconds(1);
    // Dripped before its head: the endpoint counts as unreachable, the next answers.
    auto offer = check({endpoint.url("/drip-head"), endpoint.url("/good")});
    ASSERT_TRUE(offer) << offer.error().message();
    EXPECT_EQ(offer->download_url.str(), "https://h/w.msi");
    EXPECT_EQ(bounds->reached, 0);
    EXPECT_THAT(endpoint.paths(), ElementsAre("/drip-head", "/good"));

    // Dripped in its body: the body broke, so the check ends there.
    auto body = failure({endpoint.url("/drip-body"), endpoint.url("/good")});
    EXPECT_TRUE(body.starts_with("Zavik API error: Network Error: ")) << body;
    EXPECT_THAT(body, ::testing::HasSubstr("operation timed out"));
    EXPECT_EQ(bounds->reached, 0);
    EXPECT_THAT(endpoint.paths(), ElementsAre("/drip-head", "/good", "/drip-body"));
}

TEST_F(CheckTest, ABodyThatBreaksEndsTheCheckButAFailedStatusMovesOn) {
    auto cut = [](int status) {
        return [status](const httplib::Request&, httplib::Response& r) {
            r.status = status;
            r.set_content_provider(1000, "application/json", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (offset > 0) return false;
                sink.write("{\"version\":", 11);
                return true;
            });
        };
    };
    server.server().Get("/cut", cut(200));
    server.server().Get("/cut-500", cut(500));
    serve("/good", 200, kManifest);

    auto broken = failure({server.url("/cut"), server.url("/good")});
    EXPECT_TRUE(broken.starts_with("Zavik API error: Network Error: ")) << broken;
    EXPECT_THAT(server.paths(), ElementsAre());  // /good was never asked
    // A failed status is judged by its head alone.
    auto offer = check({server.url("/cut-500"), server.url("/good")});
    ASSERT_TRUE(offer) << offer.error().message();
    EXPECT_THAT(server.paths(), ElementsAre("/good"));
}

TEST_F(CheckTest, AClientThatCannotBeBuiltEndsTheCheck) {
    std::vector<std::string> asked;
    app.options.send = [&](updater::UpdateHttpRequest request)
        -> std::expected<updater::UpdateHttpResponse, updater::UpdateHttpFailure> {
        asked.push_back(request.url.str());
        return std::unexpected(updater::UpdateHttpFailure{
            updater::UpdateHttpStage::client,
            core::ApiError(core::ApiError::Network{base::BoxedError("builder error")})});
    };
    EXPECT_EQ(failure({"http://127.0.0.1:1/a", "http://127.0.0.1:1/b"}), "Zavik API error: Network Error: builder error");
    EXPECT_THAT(asked, ElementsAre("http://127.0.0.1:1/a"));
}

}  // namespace
