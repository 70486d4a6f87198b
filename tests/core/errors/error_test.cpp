/*
 * Checks what a user or a log sees of an error: its message, its debug form and its chain of
 * causes. The first four tests walk tables with a row for each variant and build nested errors
 * from a few shared constants, so one wrapped value can be followed through several outer types.
 * The later tests cover errors inside errors, the sorting of JSON decode errors into two CoreError
 * variants, and the two ways into ChainedError, one keeping only the message and one keeping the
 * causes too. The constants are read-only, so the tests do not depend on each other's order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "core/errors/api_error.hpp"
#include "core/errors/chained_error.hpp"
#include "core/errors/core_error.hpp"
#include "core/errors/shell_scope_error.hpp"
#include "core/errors/setup_error.hpp"
#include "core/errors/updater_error.hpp"
#include "runtime/runtime_error.hpp"

using namespace zavik::core;
using zavik::base::BoxedError;
using zavik::base::DecodeError;
using zavik::base::IoError;
using zavik::base::IoErrorKind;
using zavik::base::Json;
using zavik::base::Url;
using zavik::base::UrlError;
using zavik::runtime::RuntimeError;

namespace {

// Built from a fixed errno value rather than a real failed file operation, so the tests need no
// file system and get the same error each run.
const IoError kNotFound = IoError::from_errno(ENOENT);
// The wording comes from strerror because it differs between C libraries, while the code is
// written out as 2, the value of ENOENT. The text is put together here by hand, not taken from
// kNotFound, so that the comparison checks IoError's own formatting as well.
const std::string kNotFoundText = std::string(std::strerror(ENOENT)) + " (os error 2)";
// The debug form carries the bare system wording, without the "(os error 2)" suffix of the
// message, since the code has a field of its own. Outer variants are expected to embed this string
// unchanged, for example as Io(Os { code: 2, ... }).
const std::string kNotFoundDebug =
    std::string("Os { code: 2, kind: NotFound, message: \"") + std::strerror(ENOENT) + "\" }";
// The HTTP client's error: its text holds its reason, which is its cause too.
const BoxedError kClientError("error sending request: connection refused", "Request",
                              BoxedError("connection refused", "Refused"));
// No position is given here, so the debug forms below expect "line: 0, column: 0". The message
// form leaves the position out altogether.
const DecodeError kMissingPath{"missing field `path`"};

// An error value's own cause chain, rendered the way a page would see it.
template <class E>
std::optional<std::string> cause_chain(const E& error) {
    // Starts at the cause, not at the error, so the error's own message is not part of the result.
    // No cause gives nullopt, which a table row writes as {}. ChainedError then follows the
    // cause's own causes and joins them with ": ", so a cause of kClientError gives "error sending
    // request: connection refused: connection refused".
    auto cause = error.cause();
    if (!cause) return std::nullopt;
    return ChainedError(*cause).render();
}

// Takes only text that parses. The googletest ASSERT macros return without a value and so cannot
// be used in a function returning Url; EXPECT_TRUE records the failure together with the text and
// then carries on.
Url url(std::string_view text) {
    auto parsed = Url::parse(text);
    EXPECT_TRUE(parsed) << text;
    return *parsed;
}

}  // namespace

// Each row is compared in four ways: the message method, the free function, the debug form and the
// rendered causes. Whether a variant has a cause cannot be told from its text: Io and InvalidIcon
// both wrap kNotFound, yet only Io exposes it as a cause.
TEST(CoreError, EveryVariantHasItsTextDebugFormAndCause) {
    // A row lists its values in the order of these fields, starting with the variant, which
    // converts to the error type.
    struct Case {
        CoreError error;
        // The full text with any prefix the variant adds. Some variants add none: JoinError shows
        // just the text of the error it wraps.
        std::string message;
        // Variant name with its payload in parentheses, strings quoted and escaped. A BoxedError
        // contributes its second constructor argument here, and its first to the message.
        std::string debug;
        // The causes as one rendered string, not only the first of them. An empty value means that
        // the error must report no cause at all, which differs from a cause with empty text.
        std::optional<std::string> cause;
    } cases[] = {
        {CoreError::Runtime{RuntimeError::FailedToReceiveMessage{}},
         "runtime error: failed to receive message from webview", "Runtime(FailedToReceiveMessage)",
         "failed to receive message from webview"},
        {CoreError::CreateWindow{}, "failed to create window", "CreateWindow", {}},
        {CoreError::WindowLabelAlreadyExists{"main"}, "a window with label `main` already exists",
         "WindowLabelAlreadyExists(\"main\")", {}},
        {CoreError::WebviewNotFound{}, "webview not found: invalid label or it was closed", "WebviewNotFound", {}},
        {CoreError::FailedToSendMessage{}, "failed to send message to the webview", "FailedToSendMessage", {}},
        {CoreError::AssetNotFound{"index.html"}, "asset not found: index.html", "AssetNotFound(\"index.html\")", {}},
        {CoreError::Json{kMissingPath}, "JSON error: missing field `path`",
         "Json(Error(\"missing field `path`\", line: 0, column: 0))", {}},
        {CoreError::UnknownApi{}, "unknown API: None", "UnknownApi(None)", {}},
        {CoreError::FailedToExecuteApi{ApiError::DialogCancelled{}}, "failed to execute API: user cancelled the dialog",
         "FailedToExecuteApi(DialogCancelled)", "user cancelled the dialog"},
        {CoreError::Io{kNotFound}, kNotFoundText, "Io(" + kNotFoundDebug + ")", kNotFoundText},
        {CoreError::Base64Decode{BoxedError("Invalid byte 33, offset 0.", "InvalidByte(0, 33)")},
         "Failed to decode base64 string: Invalid byte 33, offset 0.", "Base64Decode(InvalidByte(0, 33))",
         "Invalid byte 33, offset 0."},
        {CoreError::InvalidIcon{kNotFound}, "invalid icon: " + kNotFoundText, "InvalidIcon(" + kNotFoundDebug + ")", {}},
        {CoreError::HttpClientNotInitialized{}, "http client dropped or not initialized", "HttpClientNotInitialized", {}},
        {CoreError::ApiNotAllowlisted{"window > setTitle"}, "'window > setTitle' not in the allowlist",
         "ApiNotAllowlisted(\"window > setTitle\")", {}},
        {CoreError::InvalidArgs{"readFile", "path", kMissingPath},
         "invalid args `path` for command `readFile`: missing field `path`",
         "InvalidArgs(\"readFile\", \"path\", Error(\"missing field `path`\", line: 0, column: 0))", {}},
        {CoreError::Setup{SetupError(BoxedError("database locked", "Locked"))},
         "error encountered during setup hook: database locked", "Setup(SetupError(Locked))", {}},
        {CoreError::ZavikUpdater{UpdaterError::UpToDate{}}, "Updater: No updates available", "ZavikUpdater(UpToDate)",
         "No updates available"},
        {CoreError::PluginInitialization{"store", "no file"}, "failed to initialize plugin `store`: no file",
         "PluginInitialization(\"store\", \"no file\")", {}},
        {CoreError::InvalidUrl{UrlError::RelativeUrlWithoutBase}, "invalid url: relative URL without a base",
         "InvalidUrl(RelativeUrlWithoutBase)", {}},
        {CoreError::JoinError{BoxedError("task 7 was cancelled", "JoinError::Cancelled(Id(7))")},
         "task 7 was cancelled", "JoinError(JoinError::Cancelled(Id(7)))", {}},
        {CoreError::PathNotAllowed{"/etc/passwd"}, "path not allowed on the configured scope: /etc/passwd",
         "PathNotAllowed(\"/etc/passwd\")", {}},
        {CoreError::NotificationNotAllowed{}, "sending notification was not allowed by the user",
         "NotificationNotAllowed", {}},
        {CoreError::UrlNotAllowed{url("https://example.com/a?b=1")},
         "url not allowed on the configured scope: https://example.com/a?b=1",
         "UrlNotAllowed(\"https://example.com/a?b=1\")", {}},
        {CoreError::SidecarNotAllowed{"bin/tool"},
         "sidecar not configured under `zavik.conf.json > zavik > bundle > externalBin`: bin/tool",
         "SidecarNotAllowed(\"bin/tool\")", {}},
        {CoreError::SidecarNotFound{ShellScopeError::NotFound{"tool"}},
         "sidecar configuration found, but unable to create a path to it: Scoped command tool not found",
         "SidecarNotFound(NotFound(\"tool\"))", "Scoped command tool not found"},
        {CoreError::ProgramNotAllowed{"/bin/sh"}, "program not allowed on the configured shell scope: /bin/sh",
         "ProgramNotAllowed(\"/bin/sh\")", {}},
        {CoreError::InvalidWindowUrl{"not a url"}, "invalid window url: not a url", "InvalidWindowUrl(\"not a url\")",
         {}},
        {CoreError::GlobPattern{BoxedError("Pattern syntax error near position 2: invalid range pattern", "Glob")},
         "invalid glob pattern: Pattern syntax error near position 2: invalid range pattern", "GlobPattern(Glob)",
         "Pattern syntax error near position 2: invalid range pattern"},
        {CoreError::InvalidWindowHandle{},
         "the native window handle is of an unexpected kind for the current platform", "InvalidWindowHandle", {}},
        {CoreError::Csprng{zavik::base::RandomError{EIO}},
         std::string("unable to generate random bytes from the operating system: ") + std::strerror(EIO),
         std::string("Csprng(RandomError { code: 5, message: \"") + std::strerror(EIO) + "\" })",
         std::strerror(EIO)},
        {CoreError::InvokeKey{}, "bad __ZAVIK_INVOKE_KEY__ value received in ipc message", "InvokeKey", {}},
    };
    // Adding an alternative to CoreError::Value stops the build here until the table gets a row
    // for it. Only the counts are compared, so a new row has to be for the new alternative and
    // must not repeat an old one.
    static_assert(std::size(cases) == std::variant_size_v<CoreError::Value>);
    // Failures use EXPECT, so one wrong row does not hide the rows after it.
    for (const auto& c : cases) {
        // The debug form is streamed because it names the variant, which tells which row failed.
        EXPECT_EQ(c.error.message(), c.message) << c.debug;
        // The free function must agree with the method, since callers may use either to get the
        // text.
        EXPECT_EQ(core_error_message(c.error), c.message);
        EXPECT_EQ(c.error.debug(), c.debug);
        // Compares two optionals, so a cause that appears where the row has none fails just as a
        // missing or differently worded one does.
        EXPECT_EQ(cause_chain(c.error), c.cause) << c.debug;
    }
}

// The cause column matters most here, as variants that merely wrap another error differ in what
// they expose. Network and Ignore give the wrapped error itself as the cause. Zip shows the
// wrapped text as its message and gives that error's own cause, so its row expects only the
// not-found text. Io and PathIo expose none, unlike CoreError::Io.
TEST(ApiError, EveryVariantHasItsTextDebugFormAndCause) {
    struct Case {
        ApiError error;
        std::string message;
        std::string debug;
        // Where the wrapped error has a cause of its own, that text belongs in this column as
        // well, joined by ": ".
        std::optional<std::string> cause;
    } cases[] = {
        {ApiError::Command{"no such child"}, "Command Error: no such child", "Command(\"no such child\")", {}},
        {ApiError::Path{"no parent"}, "Path Error: no parent", "Path(\"no parent\")", {}},
        {ApiError::PathPrefix{}, "Path Error: prefix not found", "PathPrefix(StripPrefixError(()))",
         "prefix not found"},
        {ApiError::Dialog{"no window"}, "Dialog Error: no window", "Dialog(\"no window\")", {}},
        {ApiError::DialogCancelled{}, "user cancelled the dialog", "DialogCancelled", {}},
        // The client's error is both the inner text and the cause, so a
        // ChainedError of it shows the client text twice.
        {ApiError::Network{kClientError}, "Network Error: error sending request: connection refused", "Network(Request)",
         "error sending request: connection refused: connection refused"},
        {ApiError::HttpMethod{}, "invalid HTTP method", "HttpMethod(MethodError)", {}},
        {ApiError::HttpHeaderValue{}, "failed to parse header value", "HttpHeaderValue(HeaderValueError)", {}},
        {ApiError::HttpHeader{}, "invalid HTTP header name", "HttpHeader(HeaderNameError)", {}},
        {ApiError::Utf8{BoxedError("invalid utf-8 sequence of 1 bytes from index 0", "Utf8Error")},
         "invalid utf-8 sequence of 1 bytes from index 0", "Utf8(Utf8Error)", {}},
        {ApiError::InvalidHttpForm{}, "http form must be an object", "InvalidHttpForm", {}},
        {ApiError::Semver{BoxedError("unexpected end of input", "Semver")}, "unexpected end of input",
         "Semver(Semver)", {}},
        {ApiError::Json{kMissingPath}, "missing field `path`",
         "Json(Error(\"missing field `path`\", line: 0, column: 0))", {}},
        {ApiError::Io{kNotFound}, kNotFoundText, "Io(" + kNotFoundDebug + ")", {}},
        {ApiError::PathIo{kNotFound, "/tmp/gone"}, kNotFoundText + ", path /tmp/gone",
         "PathIo(" + kNotFoundDebug + ", \"/tmp/gone\")", {}},
        {ApiError::Ignore{BoxedError("loop detected", "Loop")}, "failed to walkdir: loop detected", "Ignore(Loop)",
         "loop detected"},
        {ApiError::Zip{BoxedError("truncated archive", "Io", BoxedError::from(kNotFound))}, "truncated archive",
         "Zip(Io)", kNotFoundText},
        {ApiError::Extract{"no installer"}, "Failed to extract: no installer", "Extract(\"no installer\")", {}},
        {ApiError::Notification{BoxedError("no daemon", "NoDaemon")}, "no daemon", "Notification(NoDaemon)", {}},
        {ApiError::Url{UrlError::EmptyHost}, "empty host", "Url(EmptyHost)", {}},
        {ApiError::FailedToDetectPlatform{"no os"}, "failed to detect platform: no os",
         "FailedToDetectPlatform(\"no os\")", {}},
        {ApiError::Shell{"failed to open"}, "shell error: failed to open", "Shell(\"failed to open\")", {}},
        {ApiError::UnknownProgramName{"Edge"}, "unknown program name: Edge", "UnknownProgramName(\"Edge\")", {}},
        {ApiError::Http{BoxedError("invalid header", "Header")}, "invalid header", "Http(Header)", {}},
    };
    // Ties the table to ApiError::Value, so that a new alternative needs a row before this
    // compiles.
    static_assert(std::size(cases) == std::variant_size_v<ApiError::Value>);
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message) << c.debug;
        EXPECT_EQ(c.error.debug(), c.debug);
        // Reads the cause from the error itself. The conversion to ChainedError that keeps the
        // message alone is tested further down and would give no causes for these same values.
        EXPECT_EQ(cause_chain(c.error), c.cause) << c.debug;
    }
}

// Compares text and debug form only; the rows have no cause column. Prefixes add up as errors are
// wrapped: ZavikApi puts "Zavik API error: " before the ApiError's text, which already begins with
// "Network Error: ". The Io variant puts the inner text in backticks instead of adding a prefix.
TEST(UpdaterError, EveryVariantHasItsTextAndDebugForm) {
    struct Case {
        // Variants may hold a string, a boxed error, an ApiError or a JSON value.
        // InvalidResponseType prints its JSON in compact form, {"major":1}, in both the message
        // and the debug form.
        UpdaterError error;
        std::string message;
        std::string debug;
    } cases[] = {
        {UpdaterError::Io{kNotFound}, "`" + kNotFoundText + "`", "Io(" + kNotFoundDebug + ")"},
        {UpdaterError::Semver{BoxedError("unexpected character", "Semver")},
         "Unable to compare version: unexpected character", "Semver(Semver)"},
        {UpdaterError::Json{DecodeError{"missing field `version`"}}, "JSON error: missing field `version`",
         "Json(Error(\"missing field `version`\", line: 0, column: 0))"},
        {UpdaterError::Minisign{BoxedError("Signature verification failed", "Verify")},
         "Verify signature error: Signature verification failed", "Minisign(Verify)"},
        {UpdaterError::Base64{BoxedError("Invalid padding", "InvalidPadding")},
         "Signature decoding error: Invalid padding", "Base64(InvalidPadding)"},
        {UpdaterError::SignatureUtf8{"abc"},
         "The signature abc could not be decoded, please check if it is a valid base64 string. The signature must be "
         "the contents of the `.sig` file generated by the Zavik bundler, as a string.",
         "SignatureUtf8(\"abc\")"},
        {UpdaterError::ZavikApi{ApiError::Network{kClientError}},
         "Zavik API error: Network Error: error sending request: connection refused",
         "ZavikApi(Network(Request))"},
        {UpdaterError::Network{"Download request failed with status: 404 Not Found"},
         "Network error: Download request failed with status: 404 Not Found",
         "Network(\"Download request failed with status: 404 Not Found\")"},
        {UpdaterError::ReleaseNotFound{}, "Could not fetch a valid release JSON from the remote", "ReleaseNotFound"},
        {UpdaterError::Builder{"Unable to check update, `url` is required."},
         "Unable to prepare the updater: Unable to check update, `url` is required.",
         "Builder(\"Unable to check update, `url` is required.\")"},
        {UpdaterError::Extract{"bad zip"}, "Unable to extract the new version: bad zip", "Extract(\"bad zip\")"},
        {UpdaterError::UnsupportedLinuxPackage{},
         "Cannot run updater on this Linux package. Currently only an AppImage can be updated.",
         "UnsupportedLinuxPackage"},
        {UpdaterError::UnsupportedOs{}, "unsupported OS, expected one of `linux`, `darwin` or `windows`.",
         "UnsupportedOs"},
        {UpdaterError::UnsupportedArch{},
         "Unsupported application architecture, expected one of `x86`, `x86_64`, `arm` or `aarch64`.",
         "UnsupportedArch"},
        {UpdaterError::InvalidUpdaterFormat{}, "invalid updater binary format", "InvalidUpdaterFormat"},
        {UpdaterError::TargetNotFound{"windows-x86_64"},
         "the platform `windows-x86_64` was not found on the response `platforms` object",
         "TargetNotFound(\"windows-x86_64\")"},
        {UpdaterError::UpToDate{}, "No updates available", "UpToDate"},
        {UpdaterError::InvalidResponseType{"version", "string", Json::parse(R"({"major":1})")},
         R"(the updater response field `version` type is invalid, expected string but found {"major":1})",
         R"(InvalidResponseType("version", "string", {"major":1}))"},
        {UpdaterError::Http{BoxedError("invalid uri", "Uri")}, "invalid uri", "Http(Uri)"},
        {UpdaterError::InvalidHeaderValue{}, "failed to parse header value", "InvalidHeaderValue(HeaderValueError)"},
    };
    // Ties the table to UpdaterError::Value, so that a new alternative needs a row before this
    // compiles.
    static_assert(std::size(cases) == std::variant_size_v<UpdaterError::Value>);
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message) << c.debug;
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

// The two regex variants show where message and debug form part. The pattern ^\w+$ appears
// unchanged in the message, but its backslash is doubled in the debug form. Validation also prints
// named fields in braces, where MissingVar prints its values by position.
TEST(ShellScopeError, EveryVariantHasItsTextAndDebugForm) {
    struct Case {
        // This type can hold a CoreError, through Sidecar, and CoreError can hold this type,
        // through SidecarNotFound. A change to the text of either one can therefore show up in the
        // other's tests.
        ShellScopeError error;
        std::string message;
        std::string debug;
    } cases[] = {
        {ShellScopeError::BadSidecarFlag{}, "The scoped command was called with the improper sidecar flag set",
         "BadSidecarFlag"},
        {ShellScopeError::Sidecar{CoreError::Io{kNotFound}},
         "The scoped sidecar command was validated, but failed to create the path to the command: " + kNotFoundText,
         "Sidecar(Io(" + kNotFoundDebug + "))"},
        {ShellScopeError::NotFound{"ls"}, "Scoped command ls not found", "NotFound(\"ls\")"},
        {ShellScopeError::MissingVar{1, "^[0-9]+$"},
         "Scoped command argument at position 1 must match regex validation ^[0-9]+$ but it was not found",
         "MissingVar(1, \"^[0-9]+$\")"},
        {ShellScopeError::Validation{0, "^\\w+$"},
         "Scoped command argument at position 0 was found, but failed regex validation ^\\w+$",
         "Validation { index: 0, validation: \"^\\\\w+$\" }"},
        {ShellScopeError::InvalidInput{"ls"}, "Scoped command ls received arguments in an unexpected format",
         "InvalidInput(\"ls\")"},
        {ShellScopeError::Io{kNotFound}, "Scoped shell IO error: " + kNotFoundText, "Io(" + kNotFoundDebug + ")"},
    };
    // Ties the table to ShellScopeError::Value, so that a new alternative needs a row before this
    // compiles.
    static_assert(std::size(cases) == std::variant_size_v<ShellScopeError::Value>);
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message) << c.debug;
        // The free display function must give the same text as the method.
        EXPECT_EQ(shell_scope_error_display(c.error), c.message);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

// Follows errors three levels deep. Each level adds its own prefix, if it has one, and leaves the
// inner text as it is.
TEST(CoreError, NestedErrorsNestTheirTexts) {
    // The nesting runs from CoreError to ShellScopeError and back to CoreError, whose Io variant
    // adds no prefix. The message is therefore two prefixes followed by the plain system text.
    CoreError sidecar = CoreError::SidecarNotFound{ShellScopeError::Sidecar{CoreError::Io{kNotFound}}};
    EXPECT_EQ(sidecar.message(),
              "sidecar configuration found, but unable to create a path to it: The scoped sidecar command was "
              "validated, but failed to create the path to the command: " +
                  kNotFoundText);
    // The debug form has one pair of parentheses per level, with the innermost error's form in the
    // middle.
    EXPECT_EQ(sidecar.debug(), "SidecarNotFound(Sidecar(Io(" + kNotFoundDebug + ")))");

    // ApiError::Url adds no prefix, so only two of the three wrappers show in the message:
    // "Updater: " and "Zavik API error: ", then "invalid port number". The debug form below still
    // names all three.
    CoreError updater = CoreError::ZavikUpdater{UpdaterError::ZavikApi{ApiError::Url{UrlError::InvalidPort}}};
    EXPECT_EQ(updater.message(), "Updater: Zavik API error: invalid port number");
    EXPECT_EQ(updater.debug(), "ZavikUpdater(ZavikApi(Url(InvalidPort)))");
}

// A decode error turned into UnknownApi is shown in debug form even inside the message. Quotes,
// backslashes, newlines and tabs are therefore escaped there, and the position is printed as well.
// Without a decode error the variant shows None, as in the CoreError table.
TEST(CoreError, UnknownApiPlaceholderShowsTheJsonErrorWithPositionAndEscapes) {
    struct Case {
        // Holds the text, then line and column. The row ending in 3, 17 proves that the position
        // is passed on; the other rows leave it at zero.
        DecodeError error;
        std::string message;
    } cases[] = {
        {DecodeError{"unknown variant `Foo`, expected one of `App`, `Fs`"},
         "unknown API: Some(Error(\"unknown variant `Foo`, expected one of `App`, `Fs`\", line: 0, column: 0))"},
        {DecodeError{"unknown variant `a\"b\\c`, expected `x`", 3, 17},
         "unknown API: Some(Error(\"unknown variant `a\\\"b\\\\c`, expected `x`\", line: 3, column: 17))"},
        {DecodeError{"unknown variant `\n\t`, expected `x`"},
         "unknown API: Some(Error(\"unknown variant `\\n\\t`, expected `x`\", line: 0, column: 0))"},
    };
    for (const auto& c : cases) {
        CoreError e = core_error_from_json_error(c.error);
        // Stops the test if the variant is wrong, since the text checks below make sense only for
        // UnknownApi.
        ASSERT_TRUE(e.is<CoreError::UnknownApi>()) << c.message;
        EXPECT_EQ(e.message(), c.message);
        // Cuts the 13 characters of "unknown API: " off the expected message, leaving
        // "Some(Error(...))". The debug form must hold that same part inside UnknownApi( and ).
        EXPECT_EQ(e.debug(), "UnknownApi(" + c.message.substr(std::strlen("unknown API: ")) + ")");
    }
}

// The choice between UnknownApi and Json rests on the error's text alone, as DecodeError is given
// nothing else here. A change to the decoder's wording would thus change the variant without any
// compile error.
TEST(CoreError, FromJsonErrorMatchesUnknownVariantExactly) {
    struct Case {
        // The rows vary case, spacing and place in the text. Two spaces between the words are
        // enough to miss, and "unknown field" must not count as "unknown variant".
        const char* text;
        bool unknown_api;
    } cases[] = {
        {"unknown variant `x`, expected `y`", true},
        {"data did not match: unknown variant `x`", true},  // anywhere in the text
        {"Unknown variant `x`, expected `y`", false},       // case-sensitive
        {"unknown  variant `x`", false},
        {"unknown field `x`, expected `y`", false},
        {"missing field `cmd`", false},
    };
    for (const auto& c : cases) {
        CoreError e = core_error_from_json_error(DecodeError{c.text});
        EXPECT_EQ(e.is<CoreError::UnknownApi>(), c.unknown_api) << c.text;
        // Text that does not match must become Json, not some third variant.
        if (!c.unknown_api) {
            // Must hold before get_if is dereferenced below, because asking for a variant that is
            // not held yields no usable pointer.
            ASSERT_TRUE(e.is<CoreError::Json>()) << c.text;
            // The message gets the prefix, while the stored error keeps the text exactly as it
            // came in.
            EXPECT_EQ(e.message(), std::string("JSON error: ") + c.text);
            EXPECT_EQ(e.get_if<CoreError::Json>()->error.message, c.text);
        }
    }
}

// SetupError adds nothing to the message of the error it wraps. The words about the setup hook
// come from CoreError::Setup, so wrapping it there does not say them twice.
TEST(SetupError, ShowsTheWrappedErrorsText) {
    // Built through from, which takes a concrete error such as IoError; the table row for
    // CoreError::Setup passes a BoxedError to the constructor instead.
    SetupError setup = SetupError::from(kNotFound);
    EXPECT_EQ(setup.message(), kNotFoundText);
    // The debug form, unlike the message, does name the wrapper.
    EXPECT_EQ(setup.debug(), "SetupError(" + kNotFoundDebug + ")");
    EXPECT_EQ(CoreError(CoreError::Setup{setup}).message(), "error encountered during setup hook: " + kNotFoundText);
}

// Many errors already quote their inner error in their message. The conversion functions therefore
// keep the message and drop the causes, so that the inner text is shown once. Use from_error when
// the separate causes are needed, and accept the repeated text.
TEST(ChainedError, MessageOnlyConversionsKeepNoCause) {
    CoreError runtime = CoreError::Runtime{RuntimeError::FailedToSendMessage{}};
    // The source error is still used further down, so it is passed without being moved.
    ChainedError converted = core_error_to_chained_error(runtime);
    EXPECT_TRUE(converted.causes().empty());
    EXPECT_EQ(converted.render(), "runtime error: failed to send message to the webview");
    // Wrapped whole the same error would repeat its inner text.
    EXPECT_EQ(ChainedError::from_error(runtime).render(),
              "runtime error: failed to send message to the webview: failed to send message to the webview");

    // One or more rows for each conversion function. Several start from errors that do have a
    // cause, such as Network or UpToDate inside ZavikUpdater, and show that it is dropped.
    struct Case {
        ChainedError chained;
        std::string rendered;
    } cases[] = {
        {api_error_to_chained_error(ApiError::Network{kClientError}),
         "Network Error: error sending request: connection refused"},
        {api_error_to_chained_error(ApiError::Path{"no parent"}), "Path Error: no parent"},
        {shell_scope_error_to_chained_error(ShellScopeError::Io{kNotFound}), "Scoped shell IO error: " + kNotFoundText},
        {core_error_to_chained_error(CoreError::FailedToExecuteApi{ApiError::DialogCancelled{}}),
         "failed to execute API: user cancelled the dialog"},
        {core_error_to_chained_error(CoreError::ZavikUpdater{UpdaterError::UpToDate{}}),
         "Updater: No updates available"},
        {runtime_error_to_chained_error(RuntimeError::Clipboard{BoxedError("ClipboardError: busy")}),
         "ClipboardError: busy"},
        {runtime_error_to_chained_error(RuntimeError::GlobalShortcut{BoxedError("unknown key")}), "unknown key"},
    };
    // With no causes there is nothing for render to append, so render and message must be the same
    // string.
    for (const auto& c : cases) {
        EXPECT_TRUE(c.chained.causes().empty()) << c.rendered;
        EXPECT_EQ(c.chained.render(), c.rendered);
        EXPECT_EQ(c.chained.message(), c.rendered);
    }
}

// A context becomes the new message and pushes the old one down among the causes. Message returns
// just the outermost text, while render joins the whole chain from the outside in.
TEST(ChainedError, ContextChainsRenderOutermostFirst) {
    // Made from a string, so the chain starts with one text and no causes.
    ChainedError base(core_error_message(CoreError::WebviewNotFound{}));
    EXPECT_EQ(base.render(), "webview not found: invalid label or it was closed");

    // Called on a named value, so it must work on a copy; base is rendered again at the end to
    // prove that.
    ChainedError once = base.with_context("manage");
    EXPECT_EQ(once.render(), "manage: webview not found: invalid label or it was closed");
    // Gives up the contents of once, which must not be read after this line.
    ChainedError twice = std::move(once).with_context("window");
    // Only the newest context, without "manage" or the original text.
    EXPECT_EQ(twice.message(), "window");
    EXPECT_EQ(twice.render(), "window: manage: webview not found: invalid label or it was closed");
    // The value it was made from is unchanged.
    EXPECT_EQ(base.render(), "webview not found: invalid label or it was closed");
}

// How often a text repeats depends on whether the error exposes a cause. ApiError::Io has none, so
// only the context and its message appear. ApiError::Network exposes the client error, which has a
// cause too, so its text is followed by two more.
TEST(ChainedError, WrappedWholeAnErrorKeepsItsCauses) {
    // The fs module's form: a context over an I/O failure shows the I/O text once.
    EXPECT_EQ(ChainedError::with_context(ApiError(ApiError::Io{kNotFound}), "path: /tmp/gone").render(),
              "path: /tmp/gone: " + kNotFoundText);
    // The client error is the inner text and the first cause.
    EXPECT_EQ(ChainedError::from_error(ApiError(ApiError::Network{kClientError})).render(),
              "Network Error: error sending request: connection refused: error sending request: connection refused: "
              "connection refused");
    // Causes of causes follow in order.
    ChainedError nested = ChainedError::from_error(CoreError(CoreError::FailedToExecuteApi{ApiError::Network{kClientError}}));
    // The message is one string that already quotes the inner texts; it comes from the outer error
    // alone and holds no part added from causes.
    EXPECT_EQ(nested.message(), "failed to execute API: Network Error: error sending request: connection refused");
    // One entry per step down: the ApiError, then the client error, then the reason for it. The
    // outer error is not in the list, as it is the message. Since each entry is a full message,
    // the client's text is found in both the first and the second.
    EXPECT_EQ(nested.causes(), (std::vector<std::string>{"Network Error: error sending request: connection refused",
                                                         "error sending request: connection refused",
                                                         "connection refused"}));
}
