// The update check against a loopback update server: endpoint order, how
// each answer is judged, the templated request URL and the version rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace
