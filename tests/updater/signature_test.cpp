// Packages are trusted only with a signature of the built-in key: both
// signature algorithms verify, and every kind of tampering is caught.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/updater/updater_test_util.hpp"
#include "updater/signature.hpp"

namespace {

using namespace zavik;
using namespace updatertest;
using core::UpdaterError;

// Reads the key from the source tree's config directory at run time. Extraction with >> stops at
// whitespace, so a trailing newline never becomes part of the key; if the file cannot be opened
// the result is an empty string and the verifying tests fail.
std::string shipped_key() {
    std::ifstream in(std::filesystem::path(ZAVIK_SOURCE_DIR) / "config" / "verify-key.txt");
    std::string key;
    in >> key;
    return key;
}

// Ties the fixture's secret to the key in the config file: replacing one without the other fails
// here first.
TEST(UpdateSignature, TheFixturePairMatchesTheBuiltInKeyAndBothAlgorithmsVerify) {
    const auto key = SigningKey::fixture();
    const Bytes payload = bytes("MZ installer bytes");
    // The flag picks the signature algorithm; payload and key stay the same, so a failure points
    // at the algorithm named in the message.
    for (bool prehashed : {true, false}) {
        auto verified = updater::verify_update_signature(payload, key.sign(payload, prehashed), shipped_key());
        ASSERT_TRUE(verified) << prehashed << ": " << verified.error().message();
        // The result carries a bool besides the error, so having no error is not enough and the
        // value is checked too.
        EXPECT_TRUE(*verified);
    }
    // An empty package is verified like any other.
    EXPECT_TRUE(updater::verify_update_signature({}, key.sign({}), shipped_key()));
}

TEST(UpdateSignature, TamperingIsRefused) {
    const auto key = SigningKey::fixture();
    const Bytes payload = bytes("PK\x03\x04 the package");
    const std::string good = key.sign(payload);

    Bytes flipped = payload;
    // Flips the lowest bit of one byte, turning the t of "the" from 0x74 into 0x75. The length
    // stays the same, so only the content can give it away.
    flipped[5] ^= 0x01;
    const auto other = SigningKey::fresh();
    // The same key id as the built-in key, but another secret.
    auto impostor = SigningKey::fresh();
    // With the ids equal, a comparison of key ids cannot refuse this signature; the cryptographic
    // check has to.
    impostor.key_id = key.key_id;

    // The trusted comment changed after signing.
    std::string sig_text(reinterpret_cast<const char*>(unb64(good).data()), unb64(good).size());
    std::string changed_comment = sig_text;
    // Both strings are 10 characters long, so nothing else in the text moves. The package
    // signature itself stays good, and the refusal must come from the check over the comment.
    changed_comment.replace(changed_comment.find("timestamp:"), 10, "timestamp=");

    struct Row {
        const char* name;
        std::string signature;
        std::string key;
        // A view, not a copy: `payload` and `flipped` must outlive the rows.
        std::span<const std::uint8_t> payload;
        // Tells the failing stage apart. Bad base64, in the signature or in the key, is a decoding
        // error; text that decodes but is malformed or does not match is a verify error.
        std::string prefix;
    };
    const std::vector<Row> rows = {
        {"flipped byte", good, shipped_key(), flipped, "Verify signature error: "},
        {"another key", other.sign(payload), shipped_key(), payload, "Verify signature error: "},
        {"same id, another key", impostor.sign(payload), shipped_key(), payload, "Verify signature error: "},
        {"legacy over other bytes", key.sign(flipped, false), shipped_key(), payload, "Verify signature error: "},
        {"trusted comment changed", b64(changed_comment), shipped_key(), payload, "Verify signature error: "},
        {"not a signature file", b64("hello"), shipped_key(), payload, "Verify signature error: "},
        {"signature not base64", "not base64!", shipped_key(), payload, "Signature decoding error: "},
        {"signature without padding", good.substr(0, good.size() - 1), shipped_key(), payload,
         "Signature decoding error: "},
        {"key not base64", good, "%%%", payload, "Signature decoding error: "},
        {"key file malformed", good, b64("untrusted comment: x\nRWQ=\n"), payload, "Verify signature error: "},
    };
    for (const auto& row : rows) {
        auto verified = updater::verify_update_signature(row.payload, row.signature, row.key);
        ASSERT_FALSE(verified) << row.name;
        EXPECT_TRUE(verified.error().message().starts_with(row.prefix)) << row.name << ": " << verified.error().message();
    }
}

TEST(UpdateSignature, DecodedBytesThatAreNotUtf8NameTheInput) {
    // The explicit length 3 keeps the zero byte, at which a plain C string would end. The byte
    // 0xff cannot occur in UTF-8.
    const std::string input = b64(std::string("\xff\xfe\x00", 3));
    auto decoded = updater::decode_base64_text(input);
    ASSERT_FALSE(decoded);
    // The error carries the base64 input as it was given, not the undecodable bytes.
    EXPECT_EQ(decoded.error(), UpdaterError(UpdaterError::SignatureUtf8{input}));
    EXPECT_TRUE(decoded.error().message().starts_with("The signature " + input + " could not be decoded"));
    // Valid text comes back unchanged, line break included.
    EXPECT_EQ(updater::decode_base64_text(b64("two\nlines")), "two\nlines");
}

}  // namespace
