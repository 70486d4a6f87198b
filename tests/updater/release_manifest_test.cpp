// The release manifest in both wire forms, with the texts of every refusal.
#include <gtest/gtest.h>

#include "updater/release_manifest.hpp"

namespace {

using namespace zavik;
using base::Json;

// Stands for a successful decode in the rows. None of the expected refusal texts equals it, so a
// refusal cannot pass for a success.
constexpr const char* kOk = "<ok>";

// Folds the decoder's result into one string, so accepted and refused inputs can share a single
// expected column. The rows hold well-formed JSON, which leaves every refusal to the decoder.
std::string outcome(const char* json) {
    auto decoded = updater::decode_release_manifest(Json::parse(json));
    return decoded ? kOk : decoded.error().message;
}

TEST(ReleaseManifest, DecodesOrRefusesWithTheReadersTexts) {
    struct Row {
        const char* json;
        // Either kOk, the exact refusal text, or nullptr where the input must be refused but the
        // wording is not pinned.
        const char* expected;
    };
    // The rows cover the object form and the positional array form. An array may leave out its
    // last element: six or seven elements decode, five give "invalid length 5" and eight are too
    // many. `name` is another spelling of `version`, so giving both counts as a duplicate even
    // when the values agree. A null `platforms` counts as absent, which makes the top-level `url`
    // required again.
    const Row rows[] = {
        {R"({"version":"1.0.0","url":"https://h/p.msi","signature":"s"})", kOk},
        {R"({"name":"v1.0.0","url":"https://h/p.msi","signature":"s"})", kOk},
        {R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"https://h/a","signature":"s"}}})", kOk},
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":["https://h/a","s",true]}})", kOk},
        {R"(["1.0.0",null,null,null,"https://h/a","s"])", kOk},
        {R"(["1.0.0","notes","2024-03-05T08:07:06Z",null,"https://h/a","s",false])", kOk},
        {R"({"version":"1.0.0","name":"1.0.0","url":"https://h/a","signature":"s"})", "duplicate field `version`"},
        {R"({"url":"https://h/a","signature":"s"})", "missing field `version`"},
        {R"({"version":"1.0.0","url":"https://h/a"})", "the `signature` field was not set on the updater response"},
        {R"({"version":"1.0.0","signature":"s","platforms":null})", "the `url` field was not set on the updater response"},
        {R"({"version":"1.0.0","platforms":{"w":{"signature":"s"}}})", "missing field `url`"},
        {R"({"version":"1.0.0","platforms":{"w":{"url":"https://h/a"}}})", "missing field `signature`"},
        {R"({"version":"1.0.0","notes":5,"url":"https://h/a","signature":"s"})",
         "invalid type: integer `5`, expected a string"},
        {R"({"version":"1.0.0","with_elevated_task":null,"url":"https://h/a","signature":"s"})",
         "invalid type: null, expected a boolean"},
        {R"({"version":"1.0.0","with_elevated_task":"yes","url":"https://h/a","signature":"s"})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"version":"1.0.0","platforms":[],"url":"https://h/a","signature":"s"})",
         "invalid type: sequence, expected a map"},
        {R"({"version":"1.0.0","pub_date":"2024-03-05","url":"https://h/a","signature":"s"})", nullptr},
        {R"(["1.0.0",null,null,null,"https://h/a"])",
         "invalid length 5, expected struct InnerRemoteRelease with 7 elements"},
        {R"(["1.0.0",null,null,null,"https://h/a","s",false,1])", "invalid length 8, expected fewer elements in array"},
        {R"({"version":"1.0.0","platforms":{"w":["https://h/a"]}})",
         "invalid length 1, expected struct ReleaseManifestPlatform with 3 elements"},
        {R"({"version":"V1.0.0","url":"https://h/a","signature":"s"})", nullptr},
        {R"({"version":"1.0.0","url":"/relative","signature":"s"})", "relative URL without a base"},
        {R"("1.0.0")", "invalid type: string \"1.0.0\", expected struct InnerRemoteRelease"},
    };
    for (const auto& row : rows) {
        std::string got = outcome(row.json);
        // The null check must come first, because comparing a std::string with a null char pointer
        // is undefined.
        if (row.expected) {
            EXPECT_EQ(got, row.expected) << row.json;
        } else {
            EXPECT_NE(got, kOk) << row.json;
        }
    }
    // The date row above only proves a refusal. This pins the start of its text, which names the
    // field; the date is refused because it has no time or offset.
    EXPECT_TRUE(outcome(R"({"version":"1.0.0","pub_date":"2024-03-05","url":"https://h/a","signature":"s"})")
                    .starts_with("invalid value for `pub_date`: "));
}

TEST(ReleaseManifest, FieldsAndTheEntryForAKey) {
    // The top-level url and signature stand beside `platforms` on purpose, to show which of them
    // the lookups use. In the raw string the backslashes reach the JSON parser, which turns them
    // into a newline and quotes.
    auto manifest = updater::decode_release_manifest(Json::parse(R"({
        "version": "vv36.71.0+build.5", "notes": "line\n\"quoted\"", "pub_date": "2023-11-20T14:30:00.250+02:00",
        "url": "https://ignored/top", "signature": "top",
        "platforms": {"windows-x86_64": {"url": "https://h/w.msi", "signature": "sw", "with_elevated_task": true},
                      "windows": {"url": "https://h/x", "signature": "sx"}}})"));
    ASSERT_TRUE(manifest) << manifest.error().message;
    // Both leading v's are dropped, while the build metadata after the plus stays.
    EXPECT_EQ(manifest->version.to_string(), "36.71.0+build.5");
    EXPECT_EQ(manifest->notes, "line\n\"quoted\"");
    ASSERT_TRUE(manifest->pub_date);
    // The fraction .250 is a quarter of a second, 250,000,000 nanoseconds.
    EXPECT_EQ(manifest->pub_date->nanosecond, 250'000'000u);
    // The offset +02:00 is 2 * 3600 = 7200 seconds, kept beside the time.
    EXPECT_EQ(manifest->pub_date->offset_seconds, 7200);
    // The platform's own entry wins over the top-level values, for the URL as for the signature
    // below.
    EXPECT_EQ(updater::offer_download_url(*manifest, "windows-x86_64")->str(), "https://h/w.msi");
    EXPECT_EQ(updater::offer_signature(*manifest, "windows-x86_64"), "sw");
    EXPECT_EQ(updater::offer_elevated_task(*manifest, "windows-x86_64"), true);
    // Keys match by exact case. With a capital W the lookup fails; it falls back neither to the
    // `windows` entry nor to the top-level url.
    auto missing = updater::offer_download_url(*manifest, "Windows-x86_64");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "the platform `Windows-x86_64` was not found on the response `platforms` object");

    // The single-target form serves every key.
    auto single = updater::decode_release_manifest(
        Json::parse(R"({"version":"1.0.0","url":"https://h/s","signature":"s","with_elevated_task":true})"));
    ASSERT_TRUE(single);
    EXPECT_EQ(updater::offer_download_url(*single, "anything")->str(), "https://h/s");
    // A key unlike the one above, since without `platforms` the key plays no part in the answer.
    EXPECT_EQ(updater::offer_elevated_task(*single, "x"), true);
}

}  // namespace
