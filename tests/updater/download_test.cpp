// The package download against a loopback server: headers, redirects,
// status and length rules, the callbacks, and verification before anything
// is written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <vector>

#include "tests/core/http_test_servers.hpp"
#include "tests/updater/updater_app.hpp"
#include "tests/updater/updater_test_util.hpp"
#include "updater/download.hpp"

namespace {

using namespace zavik;
using namespace updatertest;
using ::testing::ElementsAre;

TEST(ContentLength, OnlyAPlainDecimalCounts) {
    struct Row {
        const char* value;
        std::optional<std::uint64_t> length;
    };
    const Row rows[] = {
        {"2048", 2048},  {"+2048", 2048}, {"0", 0},          {"18446744073709551615", UINT64_MAX},
        {"-1", {}},      {"+", {}},       {"-", {}},         {"12a", {}},
        {"", {}},        {"18446744073709551616", {}},       {"++1", {}},
        {"1\x01", {}},   {" 12", {}},
    };
    for (const auto& row : rows) EXPECT_EQ(updater::parse_content_length(row.value), row.length) << row.value;
    EXPECT_EQ(updater::status_with_reason(404), "404 Not Found");
    EXPECT_EQ(updater::status_with_reason(599), "599 <unknown status code>");
}

struct DownloadTest : ::testing::Test {
    LoopbackServer server;
    UpdaterApp app;
    SigningKey key = SigningKey::fixture();
    std::vector<std::optional<std::uint64_t>> chunks;
    std::size_t chunk_bytes = 0;
    int downloaded = 0;
    std::optional<core::ApplicationHandle> handle;

    void SetUp() override { app.context.settings.selfUpdate.verifyKey = key.public_key_text(); }

    updater::UpdateOffer offer(std::string path, std::string signature, updater::UpdateHeaders headers = {}) {
        if (!handle) handle.emplace(app.build());
        return updater::UpdateOffer{*handle,         "windows",
                                    "/opt",          true,
                                    "36.71.0",       std::nullopt,
                                    *base::Version::parse("36.70.7"), *base::Url::parse(server.url(path)),
                                    std::nullopt,    std::move(signature),
                                    false,           std::nullopt,
                                    std::move(headers)};
    }

    std::expected<void, core::UpdaterError> download(const updater::UpdateOffer& o) {
        return updater::download_and_install_update(
            o, app.context.settings.selfUpdate.verifyKey,
            [&](std::size_t length, std::optional<std::uint64_t> total) {
                chunks.push_back(total);
                chunk_bytes += length;
            },
            [&] { ++downloaded; });
    }
    std::string failure(const updater::UpdateOffer& o) {
        auto result = download(o);
        return result ? "<ok>" : result.error().message();
    }
};

TEST_F(DownloadTest, A404FailsWithTheNetworkTextAndNoCallback) {
    server.server().Get("/missing", [](const httplib::Request&, httplib::Response& r) {
        r.status = 404;
        r.set_content("nothing here", "text/plain");
    });
    EXPECT_EQ(failure(offer("/missing", "s")), "Network error: Download request failed with status: 404 Not Found");
    EXPECT_TRUE(chunks.empty());
    EXPECT_EQ(downloaded, 0);
}

TEST_F(DownloadTest, SendsOnlyItsOwnAcceptAndUserAgentAndFollowsFiveRedirects) {
    const Bytes payload = bytes("PK\x03\x04 not a zip");
    for (int i = 0; i < 6; ++i) {
        server.server().Get("/r" + std::to_string(i), [this, i](const httplib::Request&, httplib::Response& r) {
            r.set_redirect(server.url("/r" + std::to_string(i + 1)));
        });
    }
    server.server().Get("/r6", [&](const httplib::Request& request, httplib::Response& r) {
        server.record(request);
        r.set_content(std::string(payload.begin(), payload.end()), "application/octet-stream");
    });
    const updater::UpdateHeaders headers = {{"accept", "text/html"}, {"User-Agent", "page"}, {"X-Extra", "1"}};
    // Five hops from /r1 are followed; the package then fails only in its unpacking.
    auto five = failure(offer("/r1", key.sign(payload), headers));
    EXPECT_TRUE(five.starts_with("Zavik API error: ")) << five;
    EXPECT_EQ(downloaded, 1);
    const auto received = server.headers();
    ASSERT_EQ(received.size(), 1u);
    const auto& sent = received.front();
    EXPECT_EQ(sent.count("Accept"), 1u);
    EXPECT_EQ(sent.find("Accept")->second, "application/octet-stream");
    EXPECT_EQ(sent.count("User-Agent"), 1u);
    EXPECT_EQ(sent.find("User-Agent")->second, "zavik/updater");
    EXPECT_EQ(sent.find("X-Extra")->second, "1");
    // Six are too many: the send fails before any byte.
    downloaded = 0;
    auto six = failure(offer("/r0", key.sign(payload)));
    EXPECT_TRUE(six.starts_with("Zavik API error: Network Error: ")) << six;
    EXPECT_EQ(downloaded, 0);
}

TEST_F(DownloadTest, LengthsReachEveryChunkAndAnEmptyBodyIsVerifiedToo) {
    const std::string body(100000, 'x');
    server.server().Get("/sized", [&](const httplib::Request&, httplib::Response& r) {
        r.set_content(body, "application/octet-stream");
    });
    server.server().Get("/chunked", [&](const httplib::Request&, httplib::Response& r) {
        r.set_chunked_content_provider("application/octet-stream", [&](std::size_t, httplib::DataSink& sink) {
            sink.write(body.data(), body.size());
            sink.done();
            return true;
        });
    });
    server.server().Get("/empty", [](const httplib::Request&, httplib::Response& r) { r.status = 200; });

    EXPECT_TRUE(failure(offer("/sized", "bad")).starts_with("Signature decoding error: "));
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunk_bytes, body.size());
    for (const auto& total : chunks) EXPECT_EQ(total, body.size());
    EXPECT_EQ(downloaded, 1);

    chunks.clear();
    EXPECT_TRUE(failure(offer("/chunked", "bad")).starts_with("Signature decoding error: "));
    ASSERT_FALSE(chunks.empty());
    for (const auto& total : chunks) EXPECT_EQ(total, std::nullopt);

    chunks.clear();
    downloaded = 0;
    EXPECT_EQ(failure(offer("/empty", key.sign({}))), "invalid updater binary format");
    EXPECT_TRUE(chunks.empty());
    EXPECT_EQ(downloaded, 1);
}

TEST_F(DownloadTest, ABrokenBodyFailsWithoutTheDownloadedCall) {
    server.server().Get("/broken", [](const httplib::Request&, httplib::Response& r) {
        r.set_content_provider(1 << 20, "application/octet-stream", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset > 0) return false;
            std::string part(32768, 'p');
            sink.write(part.data(), part.size());
            return true;
        });
    });
    auto broken = failure(offer("/broken", "s"));
    EXPECT_TRUE(broken.starts_with("Zavik API error: Network Error: ")) << broken;
    EXPECT_FALSE(chunks.empty());
    EXPECT_EQ(downloaded, 0);
}

TEST_F(DownloadTest, NothingIsWrittenBeforeVerificationAndTheHostTargetStopsAfterIt) {
    const Bytes payload = bytes(std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 msi", 12));
    server.server().Get("/p", [&](const httplib::Request&, httplib::Response& r) {
        r.set_content(std::string(payload.begin(), payload.end()), "application/octet-stream");
    });
    const auto other = SigningKey::fresh();
    EXPECT_TRUE(failure(offer("/p", other.sign(payload))).starts_with("Verify signature error: "));
    EXPECT_TRUE(std::filesystem::is_empty(app.temp));
    EXPECT_EQ(app.exits, 0);

    handle.reset();
    app.options = updater::host_updater_options();
    app.options.install_host.temp_dir = app.temp;
    EXPECT_EQ(failure(offer("/p", key.sign(payload))),
              "Cannot run updater on this Linux package. Currently only an AppImage can be updated.");
    EXPECT_TRUE(std::filesystem::is_empty(app.temp));
}

TEST_F(DownloadTest, APackageAboveTheCapIsRefused) {
    app.options.max_package_bytes = 1000;
    server.server().Get("/big", [](const httplib::Request&, httplib::Response& r) {
        r.set_content(std::string(5000, 'b'), "application/octet-stream");
    });
    EXPECT_EQ(failure(offer("/big", "s")), "Network error: the update package is larger than 1000 bytes");
    EXPECT_EQ(downloaded, 0);
}

// Answers every request with a 200 whose head holds the given Content-Length
// line (none when unset) and the body, then closes the connection.
std::string raw_answer(std::optional<std::string> length, const std::string& body) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
    if (length) head += "Content-Length: " + *length + "\r\n";
    return head + "\r\n" + body;
}

TEST_F(DownloadTest, AContentLengthWithoutANumberIsNoLengthAndNoError) {
    const std::string body(3000, 'z');
    struct Row {
        std::optional<std::string> header;
        std::optional<std::uint64_t> reported;
    };
    const std::vector<Row> rows = {
        {"-1", std::nullopt}, {"", std::nullopt},      {"+", std::nullopt}, {"12a", std::nullopt},
        {"-", std::nullopt},  {std::nullopt, std::nullopt}, {"+3000", 3000},  {"3000", 3000},
    };
    for (const auto& row : rows) {
        const std::string label = row.header.value_or("<none>");
        httptest::RawServer raw([&](const std::string&) { return raw_answer(row.header, body); });
        chunks.clear();
        chunk_bytes = 0;
        downloaded = 0;
        auto o = offer("/", "bad");
        o.download_url = *base::Url::parse(raw.url("/p"));
        // The whole body is read, then verification refuses the signature.
        EXPECT_THAT(failure(o), ::testing::StartsWith("Signature decoding error: ")) << label;
        EXPECT_EQ(downloaded, 1) << label;
        EXPECT_EQ(chunk_bytes, body.size()) << label;
        for (const auto& total : chunks) EXPECT_EQ(total, row.reported) << label;
    }
}

TEST_F(DownloadTest, ABodyShorterThanItsAnnouncedLengthFails) {
    // The largest 64-bit length is beyond what the HTTP client holds itself,
    // which then reads to the connection's close.
    for (const char* announced : {"18446744073709551615", "9223372036854775808", "5000"}) {
        httptest::RawServer raw([&](const std::string&) { return raw_answer(announced, std::string(100, 'p')); });
        chunks.clear();
        downloaded = 0;
        auto o = offer("/", "bad");
        o.download_url = *base::Url::parse(raw.url("/p"));
        EXPECT_THAT(failure(o), ::testing::StartsWith("Zavik API error: Network Error: ")) << announced;
        EXPECT_EQ(downloaded, 0) << announced;
    }
}

TEST_F(DownloadTest, BytesPastTheAnnouncedLengthAreNotThePackage) {
    const Bytes payload = bytes(std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 msi", 12));
    httptest::RawServer raw([&](const std::string&) {
        return raw_answer(std::to_string(payload.size()), std::string(payload.begin(), payload.end()) + "trailing junk");
    });
    // The host's own target stops right after a verification that passed.
    app.options = updater::host_updater_options();
    app.options.install_host.temp_dir = app.temp;
    auto o = offer("/", key.sign(payload));
    o.download_url = *base::Url::parse(raw.url("/p"));
    EXPECT_EQ(failure(o), "Cannot run updater on this Linux package. Currently only an AppImage can be updated.");
    EXPECT_EQ(chunk_bytes, payload.size());
    EXPECT_EQ(downloaded, 1);
}

}  // namespace

// A download hook that throws (the progress callback, the package's growth)
// ends the download with its reason: nothing it throws reaches the
// transfer, and the downloaded callback never comes.
TEST_F(DownloadTest, AHookThatThrowsEndsTheDownloadWithItsReason) {
    server.server().Get("/package", [](const httplib::Request&, httplib::Response& r) {
        r.set_content(std::string(100000, 'x'), "application/octet-stream");
    });
    struct Row {
        const char* name;
        std::function<void()> progress;
        std::string text;
    };
    const std::vector<Row> rows = {
        {"a failure with its text", [] { throw std::runtime_error("the progress event broke"); },
         "Network error: the update download failed: the progress event broke"},
        {"out of memory", [] { throw std::bad_alloc(); },
         "Network error: out of memory while downloading the update package"},
        {"no exception type", [] { throw 7; }, "Network error: the update download failed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        int progressed = 0;
        int finished = 0;
        auto result = updater::download_and_install_update(
            offer("/package", "s"), app.context.settings.selfUpdate.verifyKey,
            [&](std::size_t, std::optional<std::uint64_t>) {
                ++progressed;
                row.progress();
            },
            [&] { ++finished; });
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), row.text);
        EXPECT_EQ(progressed, 1);
        EXPECT_EQ(finished, 0);
    }
}
