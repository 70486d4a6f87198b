/*
 * Serves real files from a temporary directory through the asset protocol and compares status,
 * header order and body bytes. Most tests build a URL with url_of and call Fixture::get, which
 * passes a request and the fixture's scope to serve_asset_request and reads the whole body. Others
 * hold the response themselves, so that they can shrink the file between the answer and the read.
 * The handler tests go through asset_scheme_handler instead and use drain to collect either a
 * plain body or a stream.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/url.hpp"
#include "core/protocols/asset_protocol.hpp"
#include "tests/core/fs_test_util.hpp"

using namespace zavik::core;
using zavik::runtime::HeaderMap;
using zavik::runtime::SchemeRequest;
namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kOrigin = "zavik://localhost";

// Produces repeatable content in which a slice taken from the wrong offset is likely to differ.
// Steps of 7 walk through all 26 letters before repeating, and i / 251 shifts the sequence by one
// letter every 251 bytes: index 251 gives (1757 + 1) % 26 = 16, 'q', where the plain sequence
// would give 'p'.
std::string pattern_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    }
    return s;
}

// Encodes the whole path as a single component after the prefix, so characters such as '?', '#' or
// NUL in a file name stay part of the path and are not read as URL syntax.
std::string url_of(std::string_view path) { return std::string(kAssetPrefix) + zavik::base::percent_encode_component(path); }

struct Answer {
    std::uint16_t status = 0;
    HeaderMap headers;
    std::string body;
    std::uint64_t announced = 0;  // what the body said it would yield
};

// A granted folder "media" beside an ungranted "private" one that holds a key file. The
// initializer of dir reads root, so root has to stay declared before it. The scope is a member,
// which lets a test add grants later and pass the same scope to a handler.
struct Fixture {
    fstest::TempDir root;
    FsAccessScope scope;
    std::string dir = root.str("media");
    Fixture() {
        stdfs::create_directories(dir);
        stdfs::create_directories(root.path() / "private");
        fstest::write_file(root.path() / "private/key.txt", "k");
        EXPECT_TRUE(grant_directory(scope, dir, true));
    }
    std::string file(std::string_view name, std::string_view content) const {
        std::string p = dir + "/" + std::string(name);
        fstest::write_file(p, content);
        return p;
    }
    // An empty optional means the protocol gave no answer, which differs from an answer with an
    // error status such as 403 or 416. A read error on the body is recorded as a test failure and
    // leaves the body empty.
    std::optional<Answer> get(const std::string& uri, std::optional<std::string> range = std::nullopt,
                              std::string method = "GET") const {
        SchemeRequest request{std::move(method), uri, {}, {}};
        // Without a range no header is added at all; a range given as an empty string still adds
        // the header, and the two are answered differently.
        if (range) {
            request.headers.emplace_back("range", *range);
        }
        auto r = serve_asset_request(request, scope, kOrigin);
        if (!r) {
            return std::nullopt;
        }
        Answer a{r->head.status, r->head.headers, {}, r->body.size()};
        auto bytes = r->body.read_all();
        EXPECT_TRUE(bytes);
        if (bytes) {
            a.body.assign(bytes->begin(), bytes->end());
        }
        return a;
    }
};

// What the webview receives of a handler's answer.
std::string drain(zavik::runtime::SchemeResponse& response) {
    // A response without a stream carries its bytes in body; otherwise the stream alone decides
    // the result.
    if (!response.stream) {
        return std::string(response.body.begin(), response.body.end());
    }
    std::string out(response.stream->length, '\0');
    std::size_t filled = 0;
    while (filled < out.size()) {
        // Asks for at most 8192 bytes and never more than is left, so the last read cannot write
        // past the end of out. A length of 10000 is asked for as 8192 and then 1808 if each read
        // fills its span.
        auto n = response.stream->read(std::span(reinterpret_cast<std::uint8_t*>(out.data()) + filled,
                                                 std::min<std::size_t>(8192, out.size() - filled)));
        // The end of the stream before the announced length counts as a failure too. The returned
        // text tells how far it got, and makes the comparison with the expected body fail with a
        // readable message.
        if (!n || *n == 0) {
            return "<stream failed after " + std::to_string(filled) + ">";
        }
        filled += *n;
    }
    return out;
}

// Returns the first match and compares names exactly, so the lowercase form is required. The
// placeholder keeps a missing header apart from one that is present with an empty value.
std::string header(const Answer& a, std::string_view name) {
    for (const auto& [k, v] : a.headers) {
        if (k == name) return v;
    }
    return "<absent>";
}

// Keeps the order and any duplicates, so comparing with a list also fails on an extra, repeated or
// moved header.
std::vector<std::string> names(const Answer& a) {
    std::vector<std::string> out;
    for (const auto& [k, v] : a.headers) out.push_back(k);
    return out;
}

}  // namespace

TEST(AssetProtocol, ServesWholeFilesWithTheirLength) {
    Fixture f;
    // Covers an empty file, a single byte, both sides of the 8191/8192 edge and a file that takes
    // many 8192-byte pieces.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{8191}, std::size_t{8192}, std::size_t{300000}}) {
        std::string content = pattern_bytes(size);
        std::string path = f.file("f" + std::to_string(size) + ".bin", content);
        auto a = f.get(url_of(path));
        ASSERT_TRUE(a) << size;
        EXPECT_EQ(a->status, 200);
        EXPECT_EQ(names(*a), (std::vector<std::string>{"access-control-allow-origin", "content-type", "content-length"}));
        EXPECT_EQ(header(*a, "access-control-allow-origin"), kOrigin);
        EXPECT_EQ(header(*a, "content-length"), std::to_string(size));
        EXPECT_EQ(a->body, content) << size;
    }
    // Query and fragment play no part, nor does the method.
    std::string path = f.file("page.html", "<html>hi</html>");
    auto plain = f.get(url_of(path));
    auto decorated = f.get(url_of(path) + "?v=2#top", std::nullopt, "POST");
    ASSERT_TRUE(plain && decorated);
    EXPECT_EQ(plain->body, decorated->body);
    EXPECT_EQ(header(*plain, "content-type"), "text/html");
    // A name with dots is just a name.
    for (const char* name : {"a..b", "..."}) {
        auto a = f.get(url_of(f.file(name, "x")));
        ASSERT_TRUE(a) << name;
        EXPECT_EQ(a->status, 200);
    }
}

TEST(AssetProtocol, RefusesParentPartsAndUngrantedPaths) {
    Fixture f;
    f.file("a.txt", "a");
    const std::string secret = f.root.str("private/key.txt");
    // Every entry must end in 403, whichever way it leaves the grant. The NUL is appended as
    // std::string(1, '\0') because a NUL inside a plain literal would end the string there and the
    // path would be the valid a.txt.
    std::vector<std::string> refused = {
        url_of(secret),                                           // never granted
        url_of(f.dir + "/../private/key.txt"),                    // ".." once decoded
        std::string(kAssetPrefix) + f.dir.substr(1) + "/%2E%2E%2Fprivate%2Fkey.txt",
        url_of(f.dir + "/a.txt" + std::string(1, '\0')),          // NUL
        url_of(f.root.str("MEDIA") + "/a.txt"),                  // case: another folder on this host
        "https://example.com/" + url_of(f.dir + "/a.txt"),        // not the asset prefix: empty path
    };
    // The link itself lies in the granted folder and only its target is outside, so a check of the
    // path's text alone would let it through.
    stdfs::create_directory_symlink(f.root.path() / "private", f.dir + "/inside");
    refused.push_back(url_of(f.dir + "/inside/key.txt"));        // a link out of the grant
    for (const auto& uri : refused) {
        auto a = f.get(uri);
        ASSERT_TRUE(a) << zavik::base::percent_encode_component(uri);  // NUL-safe
        EXPECT_EQ(a->status, 403) << uri;
        // A refusal carries nothing but its status, not even the allow-origin header that served
        // files have.
        EXPECT_TRUE(a->headers.empty()) << uri;
        EXPECT_TRUE(a->body.empty()) << uri;
    }
    // No answer at all: not a URL, a granted file that is missing, a folder, a pipe.
    ::mkfifo((f.dir + "/pipe").c_str(), 0600);
    stdfs::create_directories(f.dir + "/folder");
    for (const auto& uri : {std::string("not a url"), url_of(f.dir + "/missing.txt"), url_of(f.dir + "/folder"),
                            url_of(f.dir + "/pipe")}) {
        EXPECT_FALSE(f.get(uri)) << uri;
    }
    // A grant made after the handler was made applies to its next request.
    auto handler = asset_scheme_handler(f.scope, std::string(kOrigin));
    // The same handler and the same request are used before and after the grant. The handler
    // therefore has to consult the live scope each time: a copy of the grants taken when it was
    // made, or a remembered refusal, would keep the answer at 403.
    SchemeRequest request{"GET", url_of(secret), {}, {}};
    EXPECT_EQ(handler(request)->status, 403);
    ASSERT_TRUE(grant_file(f.scope, secret));
    auto served = handler(request);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(drain(*served), "k");
}

// The file is opened in the form the scope judged, so links inside the grant
// keep working, and the type still comes from the name the page asked for.
TEST(AssetProtocol, LinksInsideTheGrantAreServed) {
    Fixture f;
    f.file("real.bin", "plain words");
    stdfs::create_directories(f.dir + "/sub");
    stdfs::create_symlink(f.dir + "/real.bin", f.dir + "/sub/notes.txt");
    stdfs::create_directory_symlink(f.dir + "/sub", f.dir + "/alias");
    for (const auto& path : {f.dir + "/sub/notes.txt", f.dir + "/alias/notes.txt"}) {
        auto a = f.get(url_of(path));
        ASSERT_TRUE(a) << path;
        EXPECT_EQ(a->status, 200);
        EXPECT_EQ(a->body, "plain words");
        // Index 1 relies on content-type following the allow-origin header. The target is named
        // real.bin, so text/plain can only come from the requested name notes.txt.
        EXPECT_EQ(a->headers[1], (std::pair<std::string, std::string>{"content-type", "text/plain"})) << path;
    }
}

TEST(AssetProtocol, SingleRanges) {
    Fixture f;
    // Larger than the 1024000 bytes that one range may yield, so the open-ended first case shows
    // the cut: bytes 0 to 1023999. The suffix case starts at 5000000 - 100 = 4999900, and the last
    // case is cut at the file's end, leaving 4999000 to 4999999, 1000 bytes.
    const std::string big = pattern_bytes(5000000);
    const std::string uri = url_of(f.file("big.mp4", big));
    struct Case {
        const char* range;
        const char* content_range;
        std::uint64_t first;
        std::uint64_t count;
    } cases[] = {
        {"bytes=0-", "bytes 0-1023999/5000000", 0, 1024000},
        {"bytes=100-199", "bytes 100-199/5000000", 100, 100},
        {"bytes=-100", "bytes 4999900-4999999/5000000", 4999900, 100},
        {"bytes=0-0", "bytes 0-0/5000000", 0, 1},
        {"bytes=4999000-9999999", "bytes 4999000-4999999/5000000", 4999000, 1000},
    };
    for (const auto& c : cases) {
        auto a = f.get(uri, c.range);
        ASSERT_TRUE(a) << c.range;
        EXPECT_EQ(a->status, 206) << c.range;
        EXPECT_EQ(names(*a), (std::vector<std::string>{"access-control-allow-origin", "content-type", "accept-ranges",
                                                        "content-range", "content-length"}));
        EXPECT_EQ(header(*a, "content-range"), c.content_range);
        // The length is that of the slice sent; the full size appears only after the slash in
        // content-range.
        EXPECT_EQ(header(*a, "content-length"), std::to_string(c.count));
        EXPECT_EQ(header(*a, "accept-ranges"), "bytes");
        EXPECT_EQ(a->body, big.substr(c.first, c.count)) << c.range;
    }
}

TEST(AssetProtocol, UnsatisfiableAndIgnoredRanges) {
    Fixture f;
    const std::string uri = url_of(f.file("k.bin", pattern_bytes(1000)));
    const std::string empty = url_of(f.file("empty.bin", ""));
    std::string many = "bytes=0-0";
    // Starts at 1 and includes kMaxRangeParts, so together with the leading 0-0 the header has one
    // part more than the limit. The parts are distinct single bytes, which leaves their number as
    // the reason for the refusal.
    for (std::size_t i = 1; i <= kMaxRangeParts; ++i) {
        many += "," + std::to_string(i) + "-" + std::to_string(i);
    }
    for (const auto& [u, range, length] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {uri, "bytes=2000-", "1000"},
             {uri, "items=0-10", "1000"},
             {uri, "bytes=9-1", "1000"},
             {uri, "bytes=99999999999999999999999-", "1000"},
             {uri, many, "1000"},
             {empty, "bytes=0-", "0"}}) {
        auto a = f.get(u, range);
        ASSERT_TRUE(a) << range;
        EXPECT_EQ(a->status, 416) << range;
        EXPECT_EQ(a->headers, (HeaderMap{{"content-range", "bytes */" + length}})) << range;
        EXPECT_TRUE(a->body.empty());
    }
    // A value with a byte outside visible ASCII is ignored: the whole file.
    auto a = f.get(uri, std::string("bytes=0-9\x01"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body.size(), 1000u);
}

TEST(AssetProtocol, MultipartRanges) {
    Fixture f;
    const std::string content = pattern_bytes(100);
    const std::string uri = url_of(f.file("m.txt", content));
    // The ranges are out of order and two of them overlap in bytes 5 to 9. They must come back in
    // the order asked, neither sorted nor merged.
    auto a = f.get(uri, "bytes=20-29,0-9,5-14");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 206);
    EXPECT_EQ(names(*a), (std::vector<std::string>{"access-control-allow-origin", "content-type", "accept-ranges",
                                                    "content-length"}));
    std::string type = header(*a, "content-type");
    ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary="));
    // The boundary differs for each response, so the expected body can only be built after reading
    // it from the header.
    std::string boundary = type.substr(std::string("multipart/byteranges; boundary=").size());
    std::string expected;
    for (auto [first, last] : {std::pair{20, 29}, std::pair{0, 9}, std::pair{5, 14}}) {
        // Each part, the first included, starts with a line break before its delimiter. The ends
        // are inclusive, hence last - first + 1: 20 to 29 is 10 bytes.
        expected += "\r\n--" + boundary + "\r\ncontent-type: text/plain\r\ncontent-range: bytes " + std::to_string(first) +
                    "-" + std::to_string(last) + "/100\r\n\r\n" + content.substr(first, last - first + 1);
    }
    expected += "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(a->body, expected);
    // Here the length counts delimiters and part headers as well as the file's bytes.
    EXPECT_EQ(header(*a, "content-length"), std::to_string(a->body.size()));

    auto b = f.get(uri, "bytes=20-29,0-9,5-14");
    EXPECT_NE(header(*b, "content-type"), type);  // a fresh boundary each time

    // An empty value, or ranges all outside: the closing delimiter alone.
    auto none = f.get(uri, "");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 206);
    std::string none_boundary = header(*none, "content-type").substr(std::string("multipart/byteranges; boundary=").size());
    EXPECT_EQ(none->body, "\r\n--" + none_boundary + "--\r\n");
}

TEST(AssetProtocol, TheLengthAlwaysEqualsTheBytesSent) {
    Fixture f;
    std::string path = f.file("shrinks.bin", pattern_bytes(100000));
    SchemeRequest request{"GET", url_of(path), {{"range", "bytes=50000-59999"}}, {}};
    // The response is made first, while the file still has 100000 bytes, so its size of 10000 is
    // settled before the file changes.
    auto r = serve_asset_request(request, f.scope, kOrigin);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.size(), 10000u);
    // The file shrinks while it is being served: the stream fails instead of
    // sending fewer bytes than it announced.
    ASSERT_EQ(::truncate(path.c_str(), 55000), 0);
    auto body = r->body.read_all();
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message(), "failed to fill whole buffer");

    // Streaming in small reads yields exactly the announced bytes.
    const std::string content = pattern_bytes(30000);
    std::string whole = f.file("whole.bin", content);
    auto w = serve_asset_request(SchemeRequest{"GET", url_of(whole), {}, {}}, f.scope, kOrigin);
    ASSERT_TRUE(w);
    std::string got;
    std::uint8_t chunk[8192];
    for (;;) {
        // A read has three outcomes: an error, zero at the end of the body, or a count of bytes
        // that may be smaller than the chunk.
        auto n = w->body.read(chunk);
        ASSERT_TRUE(n);
        if (*n == 0) break;
        got.append(reinterpret_cast<char*>(chunk), *n);
    }
    EXPECT_EQ(got, content);
    // size() still gives the full announced length after the body has been read; it is not a count
    // of what remains.
    EXPECT_EQ(w->body.size(), got.size());
}

TEST(AssetProtocol, TheHandlerStreamsBodiesOfTheAnnouncedLength) {
    Fixture f;
    const std::string content = pattern_bytes(3000000);
    const std::string path = f.file("large.bin", content);
    f.file("empty.bin", "");
    auto handler = asset_scheme_handler(f.scope, std::string(kOrigin));
    struct Case {
        std::string uri;
        std::optional<std::string> range;
        std::uint16_t status;
        std::string body;  // what the page receives
    };
    // The second case starts 10 bytes before the end of 3000000. The empty file, the 416 and the
    // 403 all expect an empty body, which the loop also takes to mean that there must be no
    // stream.
    const std::vector<Case> cases = {
        {url_of(path), std::nullopt, 200, content},
        {url_of(path), "bytes=2999990-", 206, content.substr(2999990)},
        {url_of(f.dir + "/empty.bin"), std::nullopt, 200, ""},
        {url_of(path), "bytes=9999999-", 416, ""},
        {url_of(f.root.str("private/key.txt")), std::nullopt, 403, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri + " " + c.range.value_or("-"));
        SchemeRequest request{"GET", c.uri, {}, {}};
        if (c.range) {
            request.headers.emplace_back("range", *c.range);
        }
        auto r = handler(request);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_TRUE(r->body.empty());  // never held whole
        // A stream is present exactly when there are bytes to send, so a 200 for an empty file
        // comes without one.
        EXPECT_EQ(r->stream.has_value(), !c.body.empty());
        if (r->stream) {
            std::string length = "<absent>";
            for (const auto& [k, v] : r->headers) {
                if (k == "content-length") length = v;
            }
            // The header and the stream's own length are separate values; the page is told one and
            // drain trusts the other, so they must agree.
            EXPECT_EQ(length, std::to_string(r->stream->length));
        }
        EXPECT_EQ(drain(*r), c.body);
    }
    // A file that shrinks under a streamed answer fails the stream with the
    // read's error, so the page's load fails rather than coming up short.
    auto r = handler(SchemeRequest{"GET", url_of(path), {}, {}});
    // The stream has to exist before the truncation, otherwise the handler would simply announce
    // the smaller size.
    ASSERT_TRUE(r && r->stream);
    ASSERT_EQ(::truncate(path.c_str(), 100000), 0);
    std::vector<std::uint8_t> chunk(65536);
    std::uint64_t total = 0;
    std::expected<std::size_t, std::string> n = 0;
    // The assignment yields the expected itself, so the loop stops on an error as well as on zero.
    // The assertion after it tells the two apart: ending on zero would leave a value in n and
    // fail.
    while ((n = r->stream->read(chunk)) && *n > 0) {
        total += *n;
    }
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), "failed to fill whole buffer");
    // All bytes that remain in the file are handed over before the error, not dropped with it.
    // Only the sum is checked, since single reads may be shorter than the 65536-byte chunk.
    EXPECT_EQ(total, 100000u);
}
