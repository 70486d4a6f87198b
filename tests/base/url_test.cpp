/*
 * Checks the URL parser in two ways: against the answers of a Node script for a long table of
 * inputs, and against expectations written into the tests. For the first, the rows become one JSON
 * array in a temporary file, the script reads it as standard input in a single run, and its
 * answers are matched to the rows by index. That test is skipped where `node` is not found; the
 * others need no outside program. The fixed tests cover what the comparison leaves out, such as
 * error reasons, relative references, bytes that are not UTF-8 and form encoding.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/url.hpp"

using namespace zavik::base;

namespace {

// One row of the comparison. An unset base means the input is parsed alone; an empty string would
// be different, as it would be parsed as a base and fail.
struct OracleCase {
    std::string input;
    std::optional<std::string> base;
};

// Absolute inputs, then inputs relative to a base. Every row is compared field
// by field with Node's URL, which follows the URL Standard.
std::vector<OracleCase> oracle_cases() {
    std::vector<OracleCase> cases;
    // Some literals are cut in two because a hex escape takes in every hex digit after it: in
    // "\x9F" "e.de" the "e" would otherwise join the escape. The rows are C strings, so a raw NUL
    // would end one early; the NUL row uses %00 instead.
    auto absolute = {
        // What window URLs rely on.
        "https://h", "c:/pages/start.html", "host:8080", "about:blank", "https://", "HTTPS://Example.COM/Path",
        "index.html", "/index.html", "", "mailto:someone@example.com", "data:text/plain,hi there",
        // IPv4.
        "http://0x7f.1/", "http://127.1/", "http://4294967295/", "http://4294967296/", "http://127.0.0.1./",
        "http://0300.0250.01.01/", "http://1.2.3.4.5/", "http://1.2.3.256/", "http://256.1.1.1/",
        "http://0x/", "http://09/", "http://1.2.3.09/", "http://foo.09/", "http://1.2.3.4.x/", "http://x.0x1/",
        "http://999999999999999999999/", "http://1.0x100/", "http://%30%78%37%66.1/",
        // IPv6.
        "http://[::1]/", "http://[2001:db8::1]:8080/", "http://[2001:0db8:0:0:1:0:0:1]/", "http://[0:0:1:0:0:0:0:0]/",
        "http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:0:2:0:0:3]/", "http://[::ffff:1.2.3.4]/", "http://[::]/",
        "http://[1:2:3:4:5:6:7:8]/", "http://[1::2::3]/", "http://[1:2:3:4:5:6:7:8:9]/", "http://[::ffff:1.2.3]/",
        "http://[::ffff:1.2.3.04]/", "http://[::1/", "http://[g::1]/", "http://[:1]/", "http://[1:]/",
        "http://[::1.2.3.4.5]/", "http://[1:2:3:4:5:6:7:1.2.3.4]/", "foo://[::1]/x",
        // Ports.
        "https://h:443/", "http://h:80/", "http://h:443/", "ws://h:80/", "wss://h:443/", "ftp://h:21/",
        "http://h:65535/", "http://h:65536/", "http://h:/", "http://h:0080/", "http://h:8a/", "http://h:-1/",
        "foo://h:99999/", "foo://h:80/", "http://h:99999999999999999999/",
        // Percent-escapes.
        "http://h/a%20b/%zz/c d/\xC3\xA9", "http://h/?q=a b&c=%zz'\"<>", "foo://h/?q='x'", "http://h/#f g`<>\"%zz",
        "http://%41.com/", "http://a%zz.com/", "http://a%2fb.com/", "http://h/{}^|`", "http://ex%00ample/",
        "http://a b/", "http://a<b/", "http://a^b/", "http://a%25b/",
        // Dot segments and backslashes.
        "http://h/a/./b/../c", "http://h/a/%2e/b/%2E%2e/c", "http://h/a/b/..", "http://h/a/b/.", "http://h/../../x",
        "http://h/a/..%2f", "http://h/.../x", "http://h\\a\\..\\b", "http:\\\\h\\p", "foo://h/a\\b/../c",
        "http:h/p", "http:/h/p", "http:///h/p",
        // File URLs.
        "file:///C:/a/../../b", "file:///c|/x", "file://localhost/etc/x", "file://host/share/x", "file:c:\\x\\y",
        "file:/x", "file:x", "FILE:///X", "file://C:/x", "file:///C:/..", "file:///C:", "file://[::1]/x",
        // Non-special schemes.
        "foo://Host.Example/P/a?Q#F", "foo://h%41/", "foo://a b/", "foo:/a/../b", "foo:a/b", "foo:/.//p",
        "foo://", "foo:///x", "foo:////x", "web+app:x y", "sc://\xC3\xB1/", "javascript:alert(1)",
        "foo://h/a\t b", "urn:isbn:0451450523", "a1+-.:x", "1a:x",
        // Userinfo.
        "http://user:pa:ss@h/", "http://us er@h/", "http://@h/", "http://a@b@h/", "http://:p@h/", "http://u:@h/",
        "http://@/", "http://u@/", "http://u@:80/", "foo://u:p@h/", "http://%41:%zz@h/", "http://a^b[]:c^|@h/", "http://a^b[]:c^|@h/",
        // Whitespace.
        "  https://h/a  ", "\x01https://h\x1F", "ht\ttp://h/\na\rb", "https://h/a b c", "https://h /",
        // Hosts via IDNA.
        "https://stra\xC3\x9F" "e.de/", "https://BÜCHER.example/", "https://xn--nxasmq6b.com/", "https://xn--zz.com/",
        "https://\xC3\xBF\xCE\xB1\xC3\x9F.test/", "https://example\xEF\xBC\x8E" "com/", "https://\xE6\x97\xA5\xE6\x9C\xAC\xE3\x80\x82jp/",
        "https://\xEF\xBC\xA5\xEF\xBC\xB8.com/", "https://a..b/", "https://a_b.com/", "https://-x.com/",
        "https://xn--bcher-kva.example/", "https://%C3%BC.com/", "https://%C2%AD/",
        // Other origins.
        "blob:https://a.example/uuid", "blob:foo://a/x", "ftp://h:2121/",
        // Assorted corners.
        "sc:a b ?q", "sc:a b #f", "sc:a\x01b", "foo://1.2.3.4/", "foo://0x7f.1/", "http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/",
        "http://[::1]:/", "http://h:80", "http://0..0x300/", "http://[::1]x/", "http://h\xC2\xA0x/", "sc://%/",
        "http://::@c@d:2", "WS://H:81", "http://h/#\xC3\xA9 \xF0\x9F\x98\x80", "http://h/\xE2\x82\xAC?\xE2\x82\xAC",
        "file://localhost", "file:///C|/", "file:/C|/x", "file:C|/x", "file:..", "file:///./C:/x", "file://h:80/x",
        "nonspecial:/..//p", "nonspecial:/a/..//p", "http://h/a/%2e%2", "http://[0::0:0]/", "http://[1:0::]/",
    };
    // No base here, so parse_case takes its one-argument path.
    for (const char* input : absolute) cases.push_back({input, std::nullopt});

    // Each pair is the input, then its base. The base "index.html" is not absolute and fails by
    // itself, so that row checks that a bad base fails the whole parse.
    const std::pair<const char*, const char*> relative[] = {
        {"?q", "http://h/a/b?x#y"}, {"#f", "http://h/a/b?x#y"}, {"//other/x", "http://h/a/b"},
        {"../a", "http://h/x/y/z"}, {"/abs", "http://h/x/y?q"}, {"", "http://h/a/b?x#y"}, {"..", "http://h/a/b/c"},
        {".", "http://h/a/b"}, {"c", "http://h/a/b/"}, {"../../../../x", "http://h/a/b"}, {"\\x", "http://h/a/b"},
        {"\\\\other\\x", "http://h/a/b"}, {"https:x", "https://h/a/b"}, {"http:x", "https://h/a/b"},
        {"?", "http://h/a?b"}, {"#", "http://h/a#b"}, {"//", "http://h/a"}, {"///x", "http://h/a"},
        {"x", "foo://h/a/b"}, {"../x", "foo:/a/b"}, {"x", "about:blank"}, {"#f", "about:blank"},
        {"#f", "mailto:a@b"}, {"?q", "about:blank"}, {"x", "file:///C:/a/b"}, {"/x", "file:///C:/a/b"},
        {"../../x", "file:///C:/a/b"}, {"D:/x", "file:///C:/a"}, {"//h/x", "file:///C:/a"},
        {"?q", "file:///a/b"}, {"x", "file://host/a/b"}, {"c:x", "http://h/a"}, {"x", "index.html"},
        {"a%2e/%2E%2E/b", "http://h/p/"}, {" ../x ", "http://h/a/b"}, {"http://u@h2/", "http://h/"},
        {"x", "http://u:p@h:8080/a/b?q"}, {"file:x", "file:///C:/a/b"}, {"/C:/x", "file:///D:/a"},
        {"C|", "file:///D:/a"}, {"//h2/x", "foo://h/a"}, {"?q", "foo:/a"}, {"..", "file:///C:/"},
        {"//", "file:///C:/a"}, {"x", "http://[::1]:81/a"}, {"HTTP://H2", "http://h/a"},
    };
    for (const auto& [input, base] : relative) cases.push_back({input, std::string(base)});
    return cases;
}

// Looks for an executable `node` in each directory of PATH, in order. An unset PATH counts as not
// found, and empty entries are skipped.
bool node_on_path() {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string_view rest = path;
    while (!rest.empty()) {
        // With "/a:/b" the first pass finds the colon at 2 and tries "/a"; the second finds none,
        // and substr with npos takes all of "/b".
        auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        if (!dir.empty() && ::access((dir + "/node").c_str(), X_OK) == 0) return true;
        // The last entry has no colon. Without this break, npos + 1 would wrap to 0, nothing would
        // be removed and the loop would never end.
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

// Quotes text as one word for a POSIX shell, which expands nothing between single quotes. A single
// quote cannot stand inside them, so each one closes the quoting, adds an escaped quote and opens
// it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs the oracle once over every case and returns its answers in order.
nlohmann::json run_oracle(const std::vector<OracleCase>& cases) {
    // Made an array from the start, so that an empty list of cases would still be sent as [] and
    // not as null.
    nlohmann::json request = nlohmann::json::array();
    // A missing base is sent as JSON null, so the "base" key is present in every request.
    for (const auto& c : cases)
        request.push_back({{"input", c.input}, {"base", c.base ? nlohmann::json(*c.base) : nlohmann::json()}});
    // The process id keeps test processes that run at the same time from writing to each other's
    // file.
    auto input_file = std::filesystem::temp_directory_path() / fmt::format("url_oracle_{}.json", ::getpid());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the script reads the file. dump() throws on a string that is not UTF-8, so every row must be
    // valid UTF-8; broken bytes have their own test further down.
    std::ofstream(input_file) << request.dump();
    // ZAVIK_FIXTURES must be a string literal, as it is joined to the script's path at compile
    // time. Both paths are quoted because popen hands the command to a shell.
    std::string command = fmt::format("node {} < {}", shell_quote(ZAVIK_FIXTURES "/url/oracle.js"),
                                      shell_quote(input_file.string()));
    std::string output;
    // If the pipe cannot be opened, or the script prints nothing, the output stays empty and the
    // parse below turns that into a value that is no array.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
        ::pclose(pipe);
    }
    // Done only after pclose, which waits for the child to end, so the file is there as long as
    // the script may read it.
    std::filesystem::remove(input_file);
    // With exceptions turned off, text that is not JSON gives a discarded value; the caller's
    // is_array check then fails with a clear message.
    return nlohmann::json::parse(output, nullptr, false);
}

// Parses one row as the oracle does. A base that fails gives its own error as the result, and the
// input is then not looked at.
std::expected<Url, UrlError> parse_case(const OracleCase& c) {
    if (!c.base) return Url::parse(c.input);
    auto base = Url::parse(*c.base);
    if (!base) return base;
    return Url::parse(c.input, &*base);
}

}  // namespace

TEST(Url, AgreesWithNodeOnEveryRow) {
    // Must come before run_oracle, so that a machine without Node reports a skip and not a
    // failure.
    if (!node_on_path()) GTEST_SKIP() << "`node` is not on PATH; the URL oracle cannot run";
    auto cases = oracle_cases();
    auto answers = run_oracle(cases);
    ASSERT_TRUE(answers.is_array()) << "the oracle script gave no JSON array";
    // Answers carry no name of their own and are matched by position, so a missing one would shift
    // all the rows after it.
    ASSERT_EQ(answers.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& expected = answers[i];
        // Names the row in any failure below; the debug format shows control characters as
        // escapes.
        SCOPED_TRACE(fmt::format("input {:?} base {:?}", cases[i].input, cases[i].base.value_or("(none)")));
        auto url = parse_case(cases[i]);
        // For a refused input only the refusal is compared, not the reason;
        // FailuresNameTheirReason covers the reasons.
        if (expected.contains("failure")) {
            // The streamed text is evaluated only when the check fails, which is when the URL does
            // hold a value.
            EXPECT_FALSE(url.has_value()) << "parsed as " << url->str();
            continue;
        }
        ASSERT_TRUE(url.has_value()) << "failed with " << url_error_text(url.error()) << ", node gives "
                                     << expected["href"].get<std::string>();
        // Node gives an empty string for a part that is absent, so an unset host or port is turned
        // into one before comparing.
        std::string host(url->host().value_or(""));
        std::string port = url->port() ? std::to_string(*url->port()) : "";
        auto prefixed = [](char mark, std::optional<std::string_view> part) {
            return part && !part->empty() ? mark + std::string(*part) : std::string();
        };
        EXPECT_EQ(url->str(), expected["href"]);
        EXPECT_EQ(std::string(url->scheme()) + ":", expected["protocol"]);
        EXPECT_EQ(url->username(), expected["username"]);
        EXPECT_EQ(url->password(), expected["password"]);
        // Node's host includes the port when there is one, while its hostname never does.
        EXPECT_EQ(port.empty() ? host : host + ":" + port, expected["host"]);
        EXPECT_EQ(host, expected["hostname"]);
        EXPECT_EQ(port, expected["port"]);
        EXPECT_EQ(url->path(), expected["pathname"]);
        EXPECT_EQ(prefixed('?', url->query()), expected["search"]);
        EXPECT_EQ(prefixed('#', url->fragment()), expected["hash"]);
        EXPECT_EQ(url->origin(), expected["origin"]);
    }
}

namespace {

// Parses text that a test expects to be valid. A failure is recorded but the test goes on with
// about:blank, since gtest's fatal assertions cannot be used in a function that returns a value.
Url must_parse(std::string_view text) {
    auto url = Url::parse(text);
    if (!url) ADD_FAILURE() << "cannot parse " << text << ": " << url_error_text(url.error());
    return url.value_or(*Url::parse("about:blank"));
}

}  // namespace

TEST(Url, FailuresNameTheirReason) {
    // Several rows sit just past a limit: port 65536 is one above the largest, 65535, and
    // 4294967296 is 2^32, one above the largest IPv4 address. The address 1.2.3.4.5 has one part
    // too many.
    const std::pair<const char*, UrlError> cases[] = {
        {"https://", UrlError::EmptyHost},
        {"http://u@/", UrlError::EmptyHost},
        {"http://:80/", UrlError::EmptyHost},
        {"http://h:65536/", UrlError::InvalidPort},
        {"http://h:8a/", UrlError::InvalidPort},
        {"http://4294967296/", UrlError::InvalidIpv4Address},
        {"http://1.2.3.4.5/", UrlError::InvalidIpv4Address},
        {"http://[1::2::3]/", UrlError::InvalidIpv6Address},
        {"http://[::1/", UrlError::InvalidIpv6Address},
        {"http://a<b/", UrlError::InvalidDomainCharacter},
        {"foo://a b/", UrlError::InvalidDomainCharacter},
        {"https://xn--zz.com/", UrlError::IdnaError},
        {"index.html", UrlError::RelativeUrlWithoutBase},
        {"", UrlError::RelativeUrlWithoutBase},
    };
    for (const auto& [input, error] : cases) {
        auto url = Url::parse(input);
        // Fatal, because error() may only be read when there is no value.
        ASSERT_FALSE(url.has_value()) << input;
        EXPECT_EQ(url.error(), error) << input;
    }
    // about:blank has an opaque path with no segments to resolve "x" against. The error differs
    // from the one for having no base at all.
    auto blank = must_parse("about:blank");
    auto joined = blank.join("x");
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error(), UrlError::RelativeUrlWithCannotBeABaseBase);
    EXPECT_EQ(url_error_text(UrlError::RelativeUrlWithCannotBeABaseBase), "relative URL with a cannot-be-a-base base");
    EXPECT_EQ(url_error_text(UrlError::Overflow), "URLs more than 4 GB are not supported");
}

TEST(Url, AccessorsSplitTheSerialisation) {
    // One input that has every part. Scheme and IPv6 digits come out in lower case, while the
    // escape in the username stays as written.
    auto url = must_parse("HTTPS://us%20er:pw@[2001:DB8::1]:8443/a/b?x=1#frag");
    EXPECT_EQ(url.str(), "https://us%20er:pw@[2001:db8::1]:8443/a/b?x=1#frag");
    EXPECT_EQ(url.scheme(), "https");
    EXPECT_EQ(url.username(), "us%20er");
    EXPECT_EQ(url.password(), "pw");
    // host() keeps the brackets of an IPv6 address, as the serialisation needs them; host_name()
    // gives the bare address.
    EXPECT_EQ(url.host(), "[2001:db8::1]");
    EXPECT_EQ(url.host_name(), "2001:db8::1");
    EXPECT_EQ(url.port(), 8443);
    EXPECT_EQ(url.path(), "/a/b");
    EXPECT_EQ(url.query(), "x=1");
    EXPECT_EQ(url.fragment(), "frag");
    EXPECT_TRUE(url.is_special());
    EXPECT_FALSE(url.cannot_be_a_base());

    // The default port is not stored, so port() is unset while port_or_known_default() fills in
    // 443. An absent query is unset and a bare "?" gives an empty one. The scheme foo has no known
    // default, so it gives neither.
    auto plain = must_parse("https://h/");
    EXPECT_EQ(plain.port(), std::nullopt);
    EXPECT_EQ(plain.port_or_known_default(), 443);
    EXPECT_EQ(plain.query(), std::nullopt);
    EXPECT_EQ(must_parse("https://h/?").query(), "");
    EXPECT_EQ(must_parse("foo://h/").port_or_known_default(), std::nullopt);

    // Without a slash after the scheme the rest is an opaque path, so "a@b" is not split into
    // userinfo and host. The query is still cut off at the "?".
    auto mail = must_parse("mailto:a@b?subject=x");
    EXPECT_TRUE(mail.cannot_be_a_base());
    EXPECT_EQ(mail.host(), std::nullopt);
    EXPECT_EQ(mail.path(), "a@b");
    EXPECT_EQ(mail.query(), "subject=x");

    // A base's parts survive the round trip through its serialisation.
    auto base = must_parse("foo:/.//p/q?z");
    EXPECT_EQ(base.path(), "//p/q");
    EXPECT_EQ(base.join("r")->str(), "foo:/.//p/r");
}

// Node 20 drops the root here ("foo:/a/../.." gives "foo:", which then reads
// back as an opaque path); the URL Standard keeps an empty last segment.
TEST(Url, DotSegmentsKeepTheRootOfNonSpecialPaths) {
    // In "foo:/a/../.." the first ".." removes a and the second finds nothing to remove, which
    // leaves one empty segment and so "/". The escaped form %2e%2E counts as ".." too.
    const std::pair<const char*, const char*> cases[] = {
        {"foo:/a/../..", "foo:/"}, {"foo://h/..", "foo://h/"}, {"foo://h/a/%2e%2E", "foo://h/"}};
    for (const auto& [input, href] : cases) {
        auto url = must_parse(input);
        EXPECT_EQ(url.str(), href) << input;
        // Parsing the result again must change nothing, or a URL would alter when stored and read
        // back.
        EXPECT_EQ(must_parse(url.str()).str(), href) << input;
    }
    EXPECT_EQ(must_parse("foo://h/x").join("..")->str(), "foo://h/");
}

// Input is treated as text: bytes that are not UTF-8 stand for U+FFFD.
TEST(Url, InvalidUtf8BecomesTheReplacementCharacter) {
    // One U+FFFD per maximal invalid subpart: a cut-off sequence gives one,
    // an encoded surrogate three.
    EXPECT_EQ(must_parse("http://h/\xFF\xE2\x82x?\xC3#\xED\xA0\x80").str(),
              "http://h/%EF%BF%BD%EF%BF%BDx?%EF%BF%BD#%EF%BF%BD%EF%BF%BD%EF%BF%BD");
    // C0 can never start a sequence and AF is a continuation byte with no start, so each gives a
    // replacement character of its own.
    EXPECT_EQ(must_parse("foo:\xC0\xAF").str(), "foo:%EF%BF%BD%EF%BF%BD");
    // U+FFFD is not allowed in a domain, so here the broken byte makes the parse fail instead of
    // being escaped. The %FF form is decoded first and ends the same way.
    EXPECT_FALSE(Url::parse("http://a\xFF/").has_value());
    EXPECT_FALSE(Url::parse("http://a%FF/").has_value());
}

TEST(Url, WithFragmentReplacesOrRemoves) {
    auto url = must_parse("https://h/p?q#old");
    // An unset fragment removes the "#" as well, while an empty string leaves a fragment that is
    // present but empty. New text is escaped, so a space becomes %20.
    EXPECT_EQ(url.with_fragment(std::nullopt).str(), "https://h/p?q");
    EXPECT_EQ(url.with_fragment("new part").str(), "https://h/p?q#new%20part");
    EXPECT_EQ(url.with_fragment("").fragment(), "");
    EXPECT_EQ(must_parse("about:blank").with_fragment("x").str(), "about:blank#x");
}

TEST(Url, OriginOfEachKind) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://Example.com:443/a", "https://example.com"},
        {"http://h:8080/", "http://h:8080"},
        {"ws://[::1]:81/", "ws://[::1]:81"},
        {"ftp://u:p@h/", "ftp://h"},
        {"blob:https://a.example:444/id", "https://a.example:444"},
        {"blob:foo://a/", "null"},
        {"file:///etc/x", "null"},
        {"about:blank", "null"},
        {"zavik://localhost/index.html", "null"},
    };
    for (const auto& [input, origin] : cases) EXPECT_EQ(must_parse(input).origin(), origin) << input;
}

TEST(Url, MakeRelativeAgainstTheAppUrl) {
    // An unset relative means that no reference can lead from base to target, as when scheme, host
    // or port differ. Some answers need a guard: "c:d" alone would read as a scheme, so it becomes
    // "./c:d", and "/c" would start at the root, so the path a//c becomes ".//c". Between drives
    // the answer is "///D:/x", because ".." does not climb above a drive letter.
    struct Case {
        const char* base;
        const char* target;
        std::optional<std::string> relative;
    } cases[] = {
        {"https://h/", "https://h/a/b?q#f", "a/b?q#f"},
        {"https://h/a/b", "https://h/a/c", "c"},
        {"https://h/a/b", "https://h/a/b", "b"},
        {"https://h/a/b/", "https://h/a/b/c", "c"},
        {"https://h/a/b/c", "https://h/x", "../../x"},
        {"https://h/a/b/", "https://h/a/", "../"},
        {"https://h/a/b", "https://h/a/", "./"},
        {"https://h/a/b", "https://h/a//c", ".//c"},
        {"https://h/a/b", "https://h/a/c:d", "./c:d"},
        {"https://h/a?x", "https://h/a", "a"},
        {"https://u:p@h/a", "https://h/b", "b"},
        {"https://h:443/a", "https://h/b", "b"},
        {"file:///C:/a/b", "file:///D:/x", "///D:/x"},
        {"file:///C:/a/b", "file:///x", "///x"},
        {"file:///a/b", "file:///C:/x", "../C:/x"},
        {"file:///C:/a/b", "file:///C:/x", "../x"},
        {"zavik://localhost/", "zavik://localhost/index.html", "index.html"},
        {"foo://h/a/b", "foo://h?q", "//h?q"},
        {"https://h/", "http://h/", std::nullopt},
        {"https://h/", "https://h:8443/", std::nullopt},
        {"https://h/", "https://g/", std::nullopt},
        {"about:blank", "about:blank", std::nullopt},
    };
    for (const auto& c : cases) {
        auto base = must_parse(c.base);
        auto target = must_parse(c.target);
        // The yes-or-no question must give the same verdict as make_relative itself.
        EXPECT_EQ(base.can_make_relative(target), c.relative.has_value()) << c.base << " -> " << c.target;
        auto relative = base.make_relative(target);
        EXPECT_EQ(relative, c.relative) << c.base << " -> " << c.target;
        // The reference must lead back to the target (userinfo aside).
        if (relative && base.username() == target.username()) {
            auto resolved = base.join(*relative);
            ASSERT_TRUE(resolved.has_value()) << *relative;
            EXPECT_EQ(resolved->str(), target.str()) << c.base << " + " << *relative;
        }
    }
}

TEST(Url, PercentDecodeAndComponentEncode) {
    // An escape without two hex digits stays as it is, and "+" is not a space here, unlike in form
    // decoding. %FF gives the raw byte with no UTF-8 check. The NUL row passes its length, since a
    // C string would end at once.
    const std::pair<const char*, std::string> decode[] = {
        {"%41%62c", "Abc"}, {"%zz%4", "%zz%4"}, {"%", "%"}, {"a%2Fb%2fc", "a/b/c"},
        {"%00x", std::string("\0x", 2)}, {"%C3%A9", "\xC3\xA9"}, {"%FF", "\xFF"}, {"+", "+"},
    };
    for (const auto& [input, output] : decode) EXPECT_EQ(percent_decode(input), output) << input;
    EXPECT_EQ(percent_encode_component("aZ09-._~ /?#%\xC3\xA9"), "aZ09-._~%20%2F%3F%23%25%C3%A9");
    // Works byte by byte, so even FF, which is not UTF-8, survives both directions.
    EXPECT_EQ(percent_decode(percent_encode_component("x y/\xFFz")), "x y/\xFFz");
}

TEST(Url, FormUrlencodedRoundTrip) {
    // Names and values that hold the separators themselves. "=" and "&" in a name must be escaped,
    // or "k=v&w" would decode as two pairs. A space becomes "+", so a real plus becomes %2B, and
    // "~" is escaped here though percent_encode_component keeps it.
    std::vector<std::pair<std::string, std::string>> pairs = {
        {"a b", "c+d"}, {"x", ""}, {"\xC3\xA9", "*-._!~'()"}, {"k=v&w", "%"}};
    std::string encoded = form_urlencode(pairs);
    EXPECT_EQ(encoded, "a+b=c%2Bd&x=&%C3%A9=*-._%21%7E%27%28%29&k%3Dv%26w=%25");
    EXPECT_EQ(form_urldecode(encoded), pairs);

    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // The empty piece in "&&" is dropped, "b" has an empty value and "=2" an empty name. Only the
    // first "=" splits, so c gets "x=y".
    EXPECT_EQ(form_urldecode("a=1&&b&=2&c=x=y&d=%zz+%41"),
              (Pairs{{"a", "1"}, {"b", ""}, {"", "2"}, {"c", "x=y"}, {"d", "%zz A"}}));
    // Empty text gives no pairs at all, not one pair of empty strings.
    EXPECT_EQ(form_urldecode(""), Pairs{});
    // Bytes that are not UTF-8 decode to U+FFFD instead of passing through.
    EXPECT_EQ(form_urldecode("v=%FF"), (Pairs{{"v", "\xEF\xBF\xBD"}}));
}
