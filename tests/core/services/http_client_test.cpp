/*
 * Runs the HTTP client against servers on this host and checks both what goes out on the wire and
 * what comes back. Requests go through a blocking send or through send_async, whose callback gets
 * the response or the error. Loopback serves ordinary routes, RawServer replies with fixed bytes
 * and keeps the requests it got, and SilentServer leaves requests unanswered. The transfer bound,
 * the memory budget, the test CA file and the proxy variable belong to the whole process, so a
 * test that changes one puts it back at its end, and tests that count transfers or reserved bytes
 * depend on nothing else running meanwhile.
 */
#include "core/services/http_client.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <span>
#include <stdexcept>
#include <sstream>
#include <thread>

#include "../http_test_servers.hpp"
#include "base/memory_budget.hpp"

namespace zavik::core::services {
namespace {

using httptest::Loopback;
using httptest::RawServer;
using httptest::SilentServer;
using httptest::thread_count;

// A temporary from this lives to the end of its full expression, which covers a blocking
// `client().send(...)`. Tests that use send_async hold a named client until the callbacks have
// run, since dropping a client ends its requests.
HttpClient client(HttpClientConfig config = {}) {
    auto built = http_client_build(config);
    EXPECT_TRUE(built);
    return std::move(*built);
}

// The URL has to parse, because the result is dereferenced unchecked. The method stays at its
// default, GET.
HttpClientRequest get(const std::string& url) {
    HttpClientRequest request;
    request.url = *base::Url::parse(url);
    return request;
}

std::string header(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (key == name) return value;
    }
    return "<none>";
}

// Established connections whose far end is `port` on this host, as the
// kernel lists them: the client's side of each connection to a server.
std::size_t connections_to(int port) {
    // The first line holds the column titles and is dropped. This table lists IPv4 sockets only;
    // the kernel keeps IPv6 ones in a separate table.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    std::size_t n = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const auto colon = remote.find(':');
        // State 01 is an established connection, and the port after the colon is hexadecimal: 1F90
        // is 8080. The server's end of the same connection has the port in its local column, so
        // matching the remote one counts each connection once.
        if (state == "01" && colon != std::string::npos && std::stoi(remote.substr(colon + 1), nullptr, 16) == port) ++n;
    }
    return n;
}

// Whether `condition` holds within a few seconds (it is looked at again
// every few milliseconds).
template <class F>
bool eventually(F condition, std::chrono::seconds within = std::chrono::seconds(10)) {
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look, so that a condition that came true during the final sleep still counts.
    return condition();
}

// The error's text holds its reason, which is its cause too.
std::string rendered(const HttpClientError& error) {
    // Tests that compare an error's text through this function also check that reason and cause
    // agree, both in being present and in their text.
    auto cause = error.cause();
    EXPECT_EQ(cause.has_value(), error.reason.has_value());
    if (cause) {
        EXPECT_EQ(cause->message(), *error.reason);
        EXPECT_TRUE(error.message().ends_with(": " + *error.reason)) << error.message();
    }
    return error.message();
}

TEST(HttpClient, SendsTheRequestAndReadsHeadHeadersAndBody) {
    Loopback server;
    // The handler writes these on the server's thread. They are read only after send has returned,
    // and by then the handler has finished and its answer has arrived.
    std::string seen_accept, seen_method, seen_body, seen_type;
    server.server().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
        seen_accept = req.get_header_value("Accept");
        seen_type = req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "<none>";
        seen_method = req.method;
        seen_body = req.body;
        res.status = 201;
        res.set_header("X-Mixed-Case", "v");
        res.set_content("made", "text/plain");
    });
    server.start();

    auto request = get(server.url("/echo"));
    request.method = "POST";
    // The explicit length keeps the NUL byte and what follows it; built from the literal alone,
    // the string would end after "a". The check on seen_body then shows that the body is sent by
    // length.
    request.body = std::string("a\0b", 3);
    auto response = client().send(std::move(request));
    // GoogleTest evaluates the streamed text only when the assertion fails, so error() is not
    // reached on a successful response. The same pattern is used throughout.
    ASSERT_TRUE(response) << rendered(response.error());
    EXPECT_EQ(response->head.status, 201);
    EXPECT_EQ(response->head.url.str(), server.url("/echo"));
    EXPECT_EQ(header(response->head.headers, "x-mixed-case"), "v");
    EXPECT_EQ(response->body, "made");
    EXPECT_EQ(seen_method, "POST");
    EXPECT_EQ(seen_accept, "*/*");
    EXPECT_EQ(seen_body, std::string("a\0b", 3));
    // libcurl's own form content type never slips in.
    EXPECT_EQ(seen_type, "<none>");
}

TEST(HttpClient, RequestHeadersReplaceTheDefaultsAndExtensionMethodsGoOutAsGiven) {
    // The raw server keeps the request text as it arrived, which lets the test check the request
    // line and the exact spelling of headers.
    RawServer raw([](const std::string&) { return "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n"; });

    auto request = get(raw.url("/m"));
    request.method = "PURGE-ALL";
    request.headers = {{"accept", "text/html"}, {"x-empty", ""}};
    ASSERT_TRUE(client().send(std::move(request)));
    auto sent = raw.requests().at(0);
    EXPECT_TRUE(sent.starts_with("PURGE-ALL /m HTTP/1.1\r\n")) << sent;
    EXPECT_NE(sent.find("accept: text/html\r\n"), std::string::npos) << sent;
    // The default accept value must be gone, not sent beside the one given.
    EXPECT_EQ(sent.find("*/*"), std::string::npos) << sent;
    // In a libcurl header list "x-empty:" with nothing after it removes a header instead of
    // sending it empty, so an empty value needs its own handling to arrive at all.
    EXPECT_NE(sent.find("x-empty:"), std::string::npos) << sent;
}

TEST(HttpClient, SendsAWideHeaderListWholeAndInOrder) {
    RawServer raw([](const std::string&) { return "HTTP/1.1 200 OK\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"; });
    // With 32768 headers the list runs to hundreds of kilobytes, far more than one small write. A
    // lost, merged or reordered line shows up in the comparison of the whole text.
    constexpr std::size_t kCount = 32 * 1024;
    auto request = get(raw.url("/w"));
    // The request sets no accept header, so the default one is expected, ahead of the request's
    // own.
    std::string expected = "accept: */*\r\n";
    for (std::size_t i = 0; i < kCount; ++i) {
        // Every tenth a repeat of the one before, every seventh empty.
        std::string name = fmt::format("x-h{}", i % 10 == 9 ? i - 1 : i);
        std::string value = i % 7 == 0 ? "" : std::to_string(i);
        // The line for i = 8 is "x-h8: 8", for i = 9 it is "x-h8: 9", a repeat of the name, and
        // for i = 7 it is "x-h7:" without a trailing space.
        expected += name + ":" + (value.empty() ? "" : " " + value) + "\r\n";
        request.headers.emplace_back(std::move(name), std::move(value));
    }
    ASSERT_TRUE(client().send(std::move(request)));
    const std::string sent = raw.requests().at(0);
    const std::size_t first = sent.find("\r\naccept:");
    ASSERT_NE(first, std::string::npos) << sent.substr(0, 200);
    // The offset skips the line break in front of accept. From there to the end everything must
    // match, including the blank line that closes the head.
    EXPECT_EQ(sent.substr(first + 2), expected + "\r\n");
}

TEST(HttpClient, RefusesHeadersThatFrameOrRouteTheRequest) {
    RawServer raw([](const std::string&) { return "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n"; });
    // The names come in mixed case to show that the check ignores case, and the error gives them
    // in lower case. Each stands second in the list, behind a harmless header.
    for (const char* name : {"Content-Length", "host", "TRANSFER-ENCODING", "connection", "upgrade", "expect"}) {
        auto request = get(raw.url("/f"));
        request.method = "POST";
        // If a content-length of 0 went out with this body, a server would end the request at the
        // head and read the body as another request on the same connection.
        request.body = "GET /smuggled HTTP/1.1\r\n\r\n";
        request.headers = {{"x-a", "1"}, {name, "0"}};
        auto refused = client().send(std::move(request));
        ASSERT_FALSE(refused) << name;
        std::string lower(name);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(rendered(refused.error()), "builder error for url (" + raw.url("/f") + "): header `" + lower +
                                                 "` cannot be set: it frames or routes the request");
    }
    // The refusal comes before anything is sent, so the server has seen no request from any of the
    // rounds.
    EXPECT_TRUE(raw.requests().empty());
}

TEST(HttpClient, KeepsRepeatedResponseHeadersInOrder) {
    RawServer raw([](const std::string&) {
        return "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nContent-Length: 2\r\nset-cookie: b=2\r\n\r\nok";
    });
    auto response = client().send(get(raw.url("/")));
    ASSERT_TRUE(response);
    HttpHeaders cookies;
    for (const auto& h : response->head.headers) {
        if (h.first == "set-cookie") cookies.push_back(h);
    }
    // Names are lower-cased, but repeats are neither merged nor reordered, even with another
    // header between them.
    EXPECT_EQ(cookies, (HttpHeaders{{"set-cookie", "a=1"}, {"set-cookie", "b=2"}}));
}

// A server whose /hop/N redirects to /hop/N-1 and whose /hop/0 answers.
void add_hops(Loopback& server, int status = 302) {
    // The Location is only a path, so the client has to resolve it against the current URL. A
    // request for /hop/N needs N redirects to reach the page that answers.
    server.server().Get(R"(/hop/(\d+))", [status](const httplib::Request& req, httplib::Response& res) {
        int n = std::stoi(req.matches[1]);
        if (n == 0) {
            res.set_content("landed", "text/plain");
            return;
        }
        res.status = status;
        res.set_header("Location", "/hop/" + std::to_string(n - 1));
    });
}

TEST(HttpClient, FollowsRedirectsUpToTheLimit) {
    Loopback server;
    add_hops(server);
    server.start();

    // The default limit is ten redirects. /hop/10 uses exactly ten; /hop/11 has used ten when it
    // reaches /hop/1, whose own redirect is the eleventh. The error names /hop/1, the page that
    // asked for it.
    auto ten = client().send(get(server.url("/hop/10")));
    ASSERT_TRUE(ten) << rendered(ten.error());
    EXPECT_EQ(ten->head.status, 200);
    EXPECT_EQ(ten->head.url.str(), server.url("/hop/0"));
    EXPECT_EQ(ten->body, "landed");

    auto eleven = client().send(get(server.url("/hop/11")));
    ASSERT_FALSE(eleven);
    EXPECT_EQ(rendered(eleven.error()),
              "error following redirect for url (" + server.url("/hop/1") + "): too many redirects");

    // A limit of zero means redirects are not followed, and the 302 itself is the answer. With any
    // other limit, going past it is an error, as the limit of two shows with three redirects to
    // follow.
    auto none = client({.max_redirections = 0}).send(get(server.url("/hop/3")));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->head.status, 302);
    EXPECT_EQ(header(none->head.headers, "location"), "/hop/2");

    auto two = client({.max_redirections = 2}).send(get(server.url("/hop/3")));
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().kind, HttpErrorKind::Redirect);
}

TEST(HttpClient, AsksTheRedirectHookAtEveryHop) {
    Loopback server;
    add_hops(server);
    server.start();
    std::vector<std::string> asked;
    auto request = get(server.url("/hop/3"));
    // The hook sees each target before it is requested. /hop/2 is allowed and fetched, then /hop/1
    // is refused, and the error carries the refused target, unlike the limit's error, which names
    // the page that redirected.
    request.allow_redirect = [&](const base::Url& next) {
        asked.push_back(next.str());
        return next.path() != "/hop/1";
    };
    auto response = client().send(std::move(request));
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().redirect_refused);
    EXPECT_EQ(response.error().url, server.url("/hop/1"));
    EXPECT_EQ(asked, (std::vector<std::string>{server.url("/hop/2"), server.url("/hop/1")}));
}

TEST(HttpClient, RedirectsChangeMethodAndDropCredentialsAcrossOrigins) {
    Loopback target;
    std::vector<std::string> seen;
    // No route is registered on this server, so each request ends as a 404 and reaches this
    // handler, which notes what arrived and turns the status into 200.
    target.server().set_error_handler([&](const httplib::Request& req, httplib::Response& res) {
        seen.push_back(req.method + " " + req.path + " auth=" + req.get_header_value("Authorization") +
                       " cookie=" + req.get_header_value("Cookie") + " proxy=" +
                       req.get_header_value("Proxy-Authorization") + " x=" + req.get_header_value("X-Keep") +
                       " body=" + req.body);
        res.status = 200;
    });
    target.start();
    Loopback origin;
    // The path picks both the status and the target: /302/other answers 302 and points to the
    // other server. That server has another port, which makes it another origin.
    origin.server().Post(R"(/(\d+)/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1]);
        res.set_header("Location", req.matches[2].str() == "same" ? "/end" : target.url("/end"));
    });
    origin.server().set_error_handler([&](const httplib::Request& req, httplib::Response& res) {
        seen.push_back("origin " + req.method + " " + req.path + " auth=" + req.get_header_value("Authorization") +
                       " body=" + req.body);
        res.status = 200;
    });
    origin.start();

    auto send = [&](int status, const char* where) {
        auto request = get(origin.url(fmt::format("/{}/{}", status, where)));
        request.method = "POST";
        request.body = "data";
        request.headers = {{"authorization", "Bearer t"},
                           {"cookie", "c=1"},
                           {"proxy-authorization", "p"},
                           {"x-keep", "k"},
                           {"content-type", "text/plain"}};
        auto response = client().send(std::move(request));
        ASSERT_TRUE(response) << rendered(response.error());
    };
    // The order matters, as `seen` is compared as a list. 302 and 303 turn the POST into a GET
    // without a body, while 307 and 308 keep both. Crossing to the other origin drops
    // authorization, cookie and proxy-authorization but keeps x-keep; on the same origin
    // authorization stays.
    send(302, "other");
    send(307, "other");
    send(303, "same");
    send(308, "same");
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "GET /end auth= cookie= proxy= x=k body=",
                        "POST /end auth= cookie= proxy= x=k body=data",
                        "origin GET /end auth=Bearer t body=",
                        "origin POST /end auth=Bearer t body=data",
                    }));
}

TEST(HttpClient, OnlyHttpAndHttpsAreSpoken) {
    auto file = client().send(get("file:///etc/passwd"));
    ASSERT_FALSE(file);
    // A scheme given by the caller fails while the request is being built. One that comes from a
    // redirect fails as a redirect error, below, and names the URL that sent the redirect.
    EXPECT_EQ(rendered(file.error()), "builder error for url (file:///etc/passwd): URL scheme is not allowed");

    RawServer raw([](const std::string&) {
        return "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n";
    });
    auto hop = client().send(get(raw.url("/")));
    ASSERT_FALSE(hop);
    EXPECT_EQ(rendered(hop.error()), "error following redirect for url (" + raw.url("/") + "): URL scheme is not allowed");
}

TEST(HttpClient, TimeoutBoundsTheWholeRequest) {
    Loopback server;
    server.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        res.set_content("late", "text/plain");
    });
    server.start();
    auto request = get(server.url("/slow"));
    // The time runs out at 200 ms while the handler sleeps for 1500, so no head has arrived and
    // the error is one of sending. A body that stalls after its head gives a Body error instead.
    request.timeout = std::chrono::milliseconds(200);
    auto response = client().send(std::move(request));
    ASSERT_FALSE(response);
    EXPECT_EQ(rendered(response.error()), "error sending request for url (" + server.url("/slow") + "): operation timed out");
}

TEST(HttpClient, MalformedAndCutAnswersFail) {
    struct Case {
        const char* answer;
        HttpErrorKind kind;
        // Null where only the kind of the error is checked.
        const char* reason;
    };
    // The kind depends on how far the answer got. A failure before a complete head is a Request
    // error; after it, a Body error. The cut bodies bring 10 of 100 announced bytes, and 3 of a
    // chunk's 5.
    const Case cases[] = {
        {"garbage\r\n\r\n", HttpErrorKind::Request, nullptr},
        {"HTTP/1.1 abc\r\n\r\n", HttpErrorKind::Request, nullptr},
        {"", HttpErrorKind::Request, "connection closed before message completed"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b", HttpErrorKind::Body, "unexpected end of body"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", HttpErrorKind::Body, nullptr},
    };
    for (const auto& c : cases) {
        RawServer raw([&](const std::string&) { return std::string(c.answer); });
        auto response = client().send(get(raw.url("/")));
        ASSERT_FALSE(response) << c.answer;
        EXPECT_EQ(response.error().kind, c.kind) << c.answer;
        if (c.reason) {
            EXPECT_EQ(response.error().reason, c.reason) << c.answer;
        }
    }
}

TEST(HttpClient, DecodesChunkedBodiesAndPassesCompressedOnesAsSent) {
    Loopback server;
    const std::string text(20000, 'z');
    server.server().Get("/gzip", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(text, "text/plain");
    });
    server.server().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
        // The offset is the number of bytes sent so far: the calls at 0, 1000 and 2000 write a
        // thousand of 'a', 'b' and 'c', and the call at 3000 ends the body.
        res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
            if (offset < 3000) {
                std::string piece(1000, static_cast<char>('a' + offset / 1000));
                sink.write(piece.data(), piece.size());
            } else {
                sink.done();
            }
            return true;
        });
    });
    server.start();

    RawServer gz([&](const std::string&) {
        // "hi" gzip-compressed, sent by hand so that the encoding is certain.
        static const unsigned char bytes[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xcb,
                                              0xc8, 0x04, 0x00, 0xac, 0x2a, 0x93, 0xd8, 0x02, 0x00, 0x00, 0x00};
        return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 22\r\n\r\n" +
               std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
    });
    auto raw = client().send(get(gz.url("/")));
    ASSERT_TRUE(raw) << rendered(raw.error());
    // Still the 22 bytes that were sent: the body is not decompressed, so content-encoding and
    // content-length go on describing it correctly.
    EXPECT_EQ(raw->body.size(), 22u);
    EXPECT_TRUE(raw->body.starts_with("\x1f\x8b"));
    EXPECT_EQ(header(raw->head.headers, "content-encoding"), "gzip");
    EXPECT_EQ(header(raw->head.headers, "content-length"), "22");
    // Nothing asked for an encoding, and one asked for is not undone.
    EXPECT_EQ(gz.requests().at(0).find("ccept-Encoding"), std::string::npos) << gz.requests().at(0);
    auto asked = get(gz.url("/"));
    asked.headers = {{"accept-encoding", "gzip"}};
    auto still = client().send(std::move(asked));
    ASSERT_TRUE(still);
    EXPECT_EQ(still->body, raw->body);

    auto big = client().send(get(server.url("/gzip")));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->body, text);

    auto chunked = client().send(get(server.url("/chunked")));
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->body, std::string(1000, 'a') + std::string(1000, 'b') + std::string(1000, 'c'));
}

TEST(HttpClient, StreamsChunksAndEnforcesTheSizeCap) {
    Loopback server;
    server.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(300000, 'x'), "application/octet-stream");
        res.set_header("Content-Encoding", "identity");
    });
    server.start();

    std::size_t streamed = 0;
    std::uint16_t head_status = 0;
    auto request = get(server.url("/big"));
    request.headers = {{"accept-encoding", "identity"}};
    // Returning true lets the transfer go on; returning false ends it as a failure, as the last
    // request of this test shows.
    request.on_head = [&](const HttpResponseHead& head) {
        head_status = head.status;
        return true;
    };
    // With a chunk hook the body goes to the hook piece by piece, and response->body stays empty.
    request.on_chunk = [&](std::span<const std::uint8_t> chunk) {
        streamed += chunk.size();
        return true;
    };
    auto response = client().send(std::move(request));
    ASSERT_TRUE(response);
    EXPECT_EQ(head_status, 200);
    EXPECT_EQ(streamed, 300000u);
    EXPECT_TRUE(response->body.empty());

    auto capped = get(server.url("/big"));
    // The bound is set on this request alone; the client it is sent on has the default
    // configuration.
    capped.max_body_bytes = 1000;
    auto refused = client().send(std::move(capped));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpErrorKind::Body);

    auto stopped = get(server.url("/big"));
    stopped.on_head = [](const HttpResponseHead&) { return false; };
    EXPECT_FALSE(client().send(std::move(stopped)));
}

TEST(HttpClient, TheBodyBoundHoldsAtItsLastByte) {
    constexpr std::uint64_t kCap = 1000;
    const std::string limit = "response body exceeds the limit of 1000 bytes";
    // Pieces of 300 bytes do not divide the bound evenly: 1001 bytes go out as 300, 300, 300 and
    // 101, so the bound is crossed inside the last chunk and not at the start of a new one.
    auto chunked = [](std::size_t size) {
        std::string body;
        for (std::size_t sent = 0; sent < size; sent += 300) {
            const std::size_t piece = std::min<std::size_t>(300, size - sent);
            body += fmt::format("{:x}\r\n{}\r\n", piece, std::string(piece, 'c'));
        }
        return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + body + "0\r\n\r\n";
    };
    // The announced length and the bytes sent are separate, so a case can announce too much and
    // send only a little.
    auto sized = [](std::size_t announced, std::size_t size) {
        return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", announced,
                           std::string(size, 's'));
    };
    // With neither a length nor chunks the body runs until the connection closes, so its size is
    // known only by counting.
    auto until_close = [](std::size_t size) {
        return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(size, 'u');
    };
    struct Case {
        const char* name;
        std::string answer;
        const char* method = "GET";
        std::uint64_t max_redirections = 10;
        // The client's bound is 1000 here; the row that sets 1001 gets a body of 1001 bytes
        // through, so the request's own bound can also be the larger one.
        std::optional<std::uint64_t> request_cap;  // replaces the client's
        std::optional<std::size_t> body_size;       // none: fails at the bound
    };
    const Case cases[] = {
        {"length at the bound", sized(kCap, kCap), "GET", 10, {}, kCap},
        // Five bytes come, but the head alone fails it: not a cut body.
        {"length past the bound", sized(kCap + 1, 5), "GET", 10, {}, {}},
        {"length far past the bound", sized(std::size_t{1} << 40, 5), "GET", 10, {}, {}},
        {"chunked at the bound", chunked(kCap), "GET", 10, {}, kCap},
        {"chunked past the bound", chunked(kCap + 1), "GET", 10, {}, {}},
        {"to the close at the bound", until_close(kCap), "GET", 10, {}, kCap},
        {"to the close past the bound", until_close(kCap + 1), "GET", 10, {}, {}},
        {"the request's own bound", chunked(kCap + 1), "GET", 10, kCap + 1, kCap + 1},
        {"a HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n", "HEAD", 10, {}, 0},
        {"a 304 has no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n", "GET", 10,
         {}, 0},
        {"a redirect that is the answer, announced",
         "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 5000\r\n\r\n", "GET", 0, {}, {}},
        {"a redirect that is the answer, to the close",
         "HTTP/1.1 302 Found\r\nLocation: /x\r\nConnection: close\r\n\r\n" + std::string(kCap + 1, 'r'), "GET", 0, {}, {}},
    };
    // One client serves all the rows, so a failed transfer must not disturb the ones after it.
    HttpClient capped = client({.max_body_bytes = kCap});
    for (const auto& c : cases) {
        RawServer raw([&](const std::string&) { return c.answer; });
        auto request = get(raw.url("/"));
        request.method = c.method;
        request.max_redirections = c.max_redirections;
        request.max_body_bytes = c.request_cap;
        auto response = capped.send(std::move(request));
        if (c.body_size) {
            ASSERT_TRUE(response) << c.name << ": " << rendered(response.error());
            EXPECT_EQ(response->body.size(), *c.body_size) << c.name;
            continue;
        }
        ASSERT_FALSE(response) << c.name;
        // The text is the same whether the announced length or the counted bytes went past the
        // bound.
        EXPECT_EQ(rendered(response.error()), "request or response body error for url (" + raw.url("/") + "): " + limit)
            << c.name;
    }

    // A followed redirect's body is never read, however long it says it is.
    RawServer hops([](const std::string& request) {
        if (request.starts_with("GET /end ")) {
            return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        }
        // The announced 99999999 bytes are never sent. A client that held a followed redirect to
        // its bound, or waited for its body, would fail here before reaching /end.
        return std::string("HTTP/1.1 302 Found\r\nLocation: /end\r\nContent-Length: 99999999\r\n\r\n");
    });
    auto landed = capped.send(get(hops.url("/start")));
    ASSERT_TRUE(landed) << rendered(landed.error());
    EXPECT_EQ(landed->body, "ok");
}

TEST(HttpClient, AnEndlessBodyEndsAtTheBound) {
    Loopback server;
    std::atomic<std::uint64_t> written{0};
    server.server().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [&](std::size_t, httplib::DataSink& sink) {
            static const std::string piece(64 * 1024, 'e');
            // The body has no end of its own: the provider goes on until a write fails because the
            // client has closed the connection.
            if (!sink.write(piece.data(), piece.size())) return false;
            written += piece.size();
            return true;
        });
    });
    server.start();
    constexpr std::uint64_t kCap = 4 << 20;
    // The bound is checked both for a body the client holds and for one handed to a chunk hook.
    for (bool streamed : {false, true}) {
        std::uint64_t handed = 0;
        auto request = get(server.url("/endless"));
        if (streamed) {
            request.on_chunk = [&](std::span<const std::uint8_t> chunk) {
                handed += chunk.size();
                return true;
            };
        }
        auto response = client({.max_body_bytes = kCap}).send(std::move(request));
        ASSERT_FALSE(response) << streamed;
        EXPECT_EQ(response.error().kind, HttpErrorKind::Body);
        EXPECT_EQ(response.error().reason, body_limit_message(kCap));
        // No bytes past the bound reach the hook. In the first round there is no hook and `handed`
        // stays 0.
        EXPECT_LE(handed, kCap);
    }
}

TEST(HttpClient, TheClientsLowSpeedRuleEndsAStalledBody) {
    Loopback server;
    std::atomic<bool> quit{false};
    server.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
        // The provider returns true without writing, which keeps the response open while no body
        // byte arrives.
        res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
            // The head, then nothing until the test is over.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (quit) sink.done();
            return true;
        });
    });
    server.start();
    // The rule ends a transfer that stays below one byte a second for one second. The request sets
    // no timeout of its own.
    auto response = client({.low_speed = HttpLowSpeed{1, std::chrono::seconds(1)}}).send(get(server.url("/stall")));
    // This has to come before the assertions: a failed one returns at once, and the provider would
    // go on looping while the server is being taken down.
    quit = true;
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::Body);
    EXPECT_EQ(response.error().reason, "operation timed out");
}

TEST(HttpClient, ReusesOneClientAcrossThreads) {
    Loopback server;
    server.server().Get("/n", [](const httplib::Request&, httplib::Response& res) { res.set_content("n", "text/plain"); });
    server.start();
    HttpClient shared = client();
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 10; ++j) {
                // Eight threads make ten blocking sends each on the same client object, so 80
                // answers must come back whole.
                if (auto r = shared.send(get(server.url("/n"))); r && r->body == "n") ++ok;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 80);
}

TEST(HttpClient, HttpsTrustsOnlyTheTestCa) {
    httptest::TestCa ca;
    Loopback trusted(ca.server_cert, ca.server_key);
    trusted.server().Get("/s", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
    trusted.start();
    Loopback stranger(ca.stranger_cert, ca.stranger_key);
    stranger.server().Get("/s", [](const httplib::Request&, httplib::Response& res) { res.set_content("no", "text/plain"); });
    stranger.start();

    // Without the hook the system's store knows neither.
    auto untrusted = client().send(get(trusted.url("/s", "https")));
    ASSERT_FALSE(untrusted);

    // The CA file is read when a client is built. It is set for with_ca only and cleared at once,
    // so with_ca keeps trusting this CA while clients built later do not.
    http_client_set_test_ca_file(ca.ca_cert);
    HttpClient with_ca = client();
    http_client_set_test_ca_file({});
    auto ok = with_ca.send(get(trusted.url("/s", "https")));
    ASSERT_TRUE(ok) << rendered(ok.error());
    EXPECT_EQ(ok->body, "secure");

    // The client that accepts the test CA must still refuse a certificate from elsewhere, which
    // shows that checking is on and not merely skipped in tests.
    auto refused = with_ca.send(get(stranger.url("/s", "https")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpErrorKind::Request);
    EXPECT_EQ(refused.error().reason, "invalid peer certificate");
}

TEST(HttpClient, UsesTheProxyFromTheEnvironment) {
    RawServer proxy([](const std::string&) { return "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied"; });
    ::setenv("http_proxy", proxy.url("").c_str(), 1);
    // The .invalid domain is reserved and never resolves, so an answer can only have come through
    // the proxy. The client is also built while the variable is set, and the variable is removed
    // before any assertion can return.
    auto response = client().send(get("http://upstream.invalid/page?q=1"));
    ::unsetenv("http_proxy");
    ASSERT_TRUE(response) << rendered(response.error());
    EXPECT_EQ(response->body, "proxied");
    auto sent = proxy.requests().at(0);
    // A request to a proxy carries the full URL in its first line, not just the path.
    EXPECT_TRUE(sent.starts_with("GET http://upstream.invalid/page?q=1 HTTP/1.1\r\n")) << sent;
}

}  // namespace
// Trailers are held to a small bound on every client: under it a chunked
// answer reads as usual, past it the transfer ends with its text, whether
// the trailers are many short lines or the bound's worth in a few.
TEST(HttpClient, TrailersEndAtTheirBound) {
    // Each trailer line takes line_bytes in all, its line break included. line_bytes has to cover
    // the name, the separator and those two bytes, or the unsigned subtraction wraps round.
    auto with_trailers = [](std::size_t lines, std::size_t line_bytes) {
        std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n2\r\nok\r\n0\r\n";
        for (std::size_t i = 0; i < lines; ++i) {
            std::string line = fmt::format("x-t{}: ", i);
            line += std::string(line_bytes - line.size() - 2, 'v');
            answer += line + "\r\n";
        }
        return answer + "\r\n";
    };
    struct Case {
        std::string name;
        std::string answer;
        HttpClientConfig config;
        bool ends = false;
    };
    // The two middle cases enclose the default bound: 63 lines of 1024 bytes are 64512 and pass,
    // 65 are 66560 and fail. The short lines add up to 3200000 bytes, and the last case sends 120
    // bytes against a bound of 100.
    const Case cases[] = {
        {"a few trailers", with_trailers(3, 40), {}, false},
        {"under the bound", with_trailers(63, 1024), {}, false},
        {"a line past the bound", with_trailers(65, 1024), {}, true},
        {"many short lines", with_trailers(200000, 16), {}, true},
        {"a bound of the client's own", with_trailers(3, 40), {.max_trailer_bytes = 100}, true},
    };
    for (const auto& c : cases) {
        RawServer raw([&](const std::string&) { return c.answer; });
        auto response = client(c.config).send(get(raw.url("/t")));
        if (!c.ends) {
            ASSERT_TRUE(response) << c.name << ": " << rendered(response.error());
            EXPECT_EQ(response->body, "ok") << c.name;
            continue;
        }
        ASSERT_FALSE(response) << c.name;
        // The number in the message is taken from the case's own configuration, so rows with an
        // empty one check that the default is reported.
        EXPECT_EQ(rendered(response.error()),
                  fmt::format("request or response body error for url ({}): response trailers exceed the limit of {} bytes",
                              raw.url("/t"), c.config.max_trailer_bytes))
            << c.name;
    }
}

// A redirect that is the answer keeps its body, whether no redirect is
// followed or its Location cannot be resolved to a URL.
TEST(HttpClient, ARedirectThatIsTheAnswerKeepsItsBody) {
    // The first location is valid and is left alone only because redirects are turned off for it
    // below. The other two do not parse as URLs, so the default limit stays in force and the 302
    // is still returned.
    for (const std::string location : {"/next", "http://[", "http://exa mple.com/"}) {
        RawServer raw([&](const std::string&) {
            return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 12\r\n\r\n{\"moved\":1}\n";
        });
        auto request = get(raw.url("/r"));
        if (location == "/next") request.max_redirections = 0;
        auto response = client().send(std::move(request));
        ASSERT_TRUE(response) << location << ": " << rendered(response.error());
        EXPECT_EQ(response->head.status, 302) << location;
        EXPECT_EQ(response->body, "{\"moved\":1}\n") << location;
        // Exactly one request shows that the client did not try the location.
        EXPECT_EQ(raw.requests().size(), 1u) << location;
    }
}

// Requests that their server never answers wait on the one transfer
// thread: past a client's bound and the bound of all clients they queue,
// no thread is started for any, and a queued request still ends when its
// time is up.
TEST(HttpClient, StalledRequestsQueuePastTheBoundsAndHoldNoThread) {
    SilentServer silent;
    // Two clients with 4 each could run 8 transfers, so the bound of 6 for all of them is the one
    // that takes hold: of 40 requests 6 run and 34 wait.
    http_set_max_transfers(6);
    HttpClientConfig config;
    config.max_in_flight = 4;
    auto first = client(config);
    auto second = client(config);
    // Counted before the first send, so that threads started for the requests would show in the
    // later comparison.
    const std::size_t threads = thread_count();
    std::mutex mutex;
    std::vector<std::string> reasons;
    for (int i = 0; i < 40; ++i) {
        auto request = get(silent.url("/" + std::to_string(i)));
        // The two seconds count from the send, not from leaving the queue. Six at a time, 40
        // requests would otherwise need seven rounds, about 14 seconds, which is more than the ten
        // that eventually() waits.
        request.timeout = std::chrono::seconds(2);
        (i % 2 ? first : second).send_async(std::move(request), [&](std::expected<HttpResponse, HttpClientError> result) {
            // The callbacks run on another thread than the test, so `reasons` is touched only
            // under the lock.
            std::lock_guard lock(mutex);
            reasons.push_back(result ? "answered" : result.error().reason.value_or("?"));
        });
    }
    EXPECT_TRUE(eventually([] {
        const auto counts = http_transfer_counts();
        return counts.running == 6 && counts.queued == 34;
    })) << http_transfer_counts().running << " running, " << http_transfer_counts().queued << " queued";
    // The transfer thread, if this test started it.
    EXPECT_LE(thread_count(), threads + 1);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return reasons.size() == 40;
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(std::count(reasons.begin(), reasons.end(), "operation timed out"), 40);
    // The bound holds for the whole process, so the default goes back for the tests that follow.
    http_set_max_transfers(kDefaultMaxTransfers);
}

// Connections beyond the kept bound close as their requests end, and the
// rest close with the client.
TEST(HttpClient, AClientKeepsItsBoundOfConnectionsAndClosesThemWhenDropped) {
    Loopback server;
    std::atomic<int> inside{0};
    server.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        // Every request arrives before any is answered, each on its own
        // connection.
        ++inside;
        // Each handler waits, for at most about five seconds, until all six are inside. An early
        // answer would let its connection be used again, and fewer than six would be opened.
        for (int i = 0; i < 500 && inside < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        res.set_content("ok", "text/plain");
    });
    server.start();
    HttpClientConfig config;
    config.max_kept_connections = 2;
    // The optional lets the test destroy the client midway and watch its connections close.
    std::optional<HttpClient> kept = client(config);
    std::atomic<int> answered{0};
    for (int i = 0; i < 6; ++i) {
        kept->send_async(get(server.url("/slow")), [&](std::expected<HttpResponse, HttpClientError> result) {
            EXPECT_TRUE(result && result->body == "ok");
            ++answered;
        });
    }
    ASSERT_TRUE(eventually([&] { return answered == 6; }));
    EXPECT_EQ(inside, 6);
    // Of the six connections two are kept and four close. Closing goes on after the answers are
    // in, so the count is polled.
    EXPECT_TRUE(eventually([&] { return connections_to(server.port()) == 2; })) << connections_to(server.port());
    kept.reset();
    EXPECT_TRUE(eventually([&] { return connections_to(server.port()) == 0; })) << connections_to(server.port());
}

// A body the client holds stands on the client's memory budget: reserved
// as it grows, waiting (the transfer paused) while others hold the room,
// and refused when it is larger than the budget, even alone.
TEST(HttpClient, HeldBodiesStandOnTheMemoryBudget) {
    auto& budget = base::client_budget();
    // The budget is shared by the whole process; its capacity is kept here and put back in the
    // last line.
    const std::uint64_t capacity = budget.capacity();
    constexpr std::uint64_t kCapacity = 8 << 20;
    budget.set_capacity(kCapacity);
    Loopback server;
    server.server().Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(std::string(std::stoul(req.matches[1]), 'b'), "application/octet-stream");
    });
    server.start();
    auto held = [](const HttpResponse& response) { return response.room.bytes(); };
    // The checks compare against what was reserved before, so bytes that something else holds do
    // not upset them.
    const std::uint64_t before = budget.reserved();
    auto web = client();
    {
        auto alone = web.send(get(server.url("/bytes/4194304")));
        ASSERT_TRUE(alone) << rendered(alone.error());
        EXPECT_EQ(alone->body.size(), 4u << 20);
        // The reservation covers what the string has allocated, which can be more than the bytes
        // it holds.
        EXPECT_GE(held(*alone), alone->body.capacity());
        EXPECT_EQ(budget.reserved(), before + held(*alone));
    }
    // The room travels with the response, so it goes back when the response is destroyed at the
    // end of the block.
    EXPECT_EQ(budget.reserved(), before);
    {
        // Larger than the whole budget: refused, even alone.
        auto larger = web.send(get(server.url("/bytes/12582912")));
        ASSERT_FALSE(larger);
        // 12 MiB can never fit in 8 MiB, so the request is refused at once; waiting for others to
        // release room would not help.
        EXPECT_THAT(rendered(larger.error()), ::testing::HasSubstr("the client's memory budget of 8388608 bytes has no room for"));
    }
    EXPECT_EQ(budget.reserved(), before);

    budget.reset_peak();
    // With 6 of 8 MiB taken, 2 are left, so a 4 MiB body has to wait for room.
    auto others = budget.try_reserve(6 << 20);
    ASSERT_TRUE(others);
    std::promise<std::expected<HttpResponse, HttpClientError>> waited;
    web.send_async(get(server.url("/bytes/4194304")),
                   [&](std::expected<HttpResponse, HttpClientError> result) { waited.set_value(std::move(result)); });
    EXPECT_TRUE(eventually([&] { return budget.queued() == 1; }));
    auto answer = waited.get_future();
    // A wait of zero only looks: the request must still be open, neither answered nor refused,
    // while its ask is queued.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    others->release();
    auto body = answer.get();
    ASSERT_TRUE(body) << rendered(body.error());
    // Comparing the whole content shows that no byte was lost or doubled across the pause.
    EXPECT_EQ(body->body, std::string(4 << 20, 'b'));
    EXPECT_LE(budget.peak(), kCapacity);

    budget.set_capacity(capacity);
}

// Bodies that grow together past the budget: paused transfers that each
// wait for room only the others could give back are refused one by one,
// so every request is answered and the last ones get their whole bodies.
TEST(HttpClient, TransfersWaitingOnEachOtherForRoomAreRefusedNotStalled) {
    auto& budget = base::client_budget();
    const std::uint64_t capacity = budget.capacity();
    // Room for one body as it doubles, not for all of them.
    constexpr std::uint64_t kCapacity = 12 << 20;
    constexpr std::size_t kBody = 5 << 20;
    constexpr std::size_t kPiece = 64 << 10;
    budget.set_capacity(kCapacity);
    Loopback server;
    server.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
        // The body goes out as 80 pieces of 64 KiB with a short sleep before each, so the four
        // transfers overlap and grow side by side. Together they come to 20 MiB against a budget
        // of 12.
        res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= kBody) {
                sink.done();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const std::string piece(kPiece, 'p');
            return sink.write(piece.data(), piece.size());
        });
    });
    server.start();
    const std::uint64_t before = budget.reserved();
    budget.reset_peak();
    auto web = client();
    constexpr int kRequests = 4;
    // Each answer is looked at and dropped as it comes, as the module does,
    // so that its bytes go back.
    std::vector<std::promise<std::string>> answers(kRequests);
    for (auto& answer : answers) {
        web.send_async(get(server.url("/slow")), [&answer](std::expected<HttpResponse, HttpClientError> result) {
            // Only a short text leaves the callback. The response is destroyed with the callback's
            // argument, which returns its room to the transfers that still wait. The promises
            // themselves stay put, as the vector got its full size at the start.
            answer.set_value(result ? fmt::format("{} bytes", result->body.size()) : rendered(result.error()));
        });
    }
    int whole = 0;
    int refused = 0;
    for (auto& answer : answers) {
        auto future = answer.get_future();
        // The long limit turns a stall into a failed test instead of one that never ends.
        ASSERT_EQ(future.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        const std::string result = future.get();
        if (result == fmt::format("{} bytes", kBody)) {
            ++whole;
        } else {
            EXPECT_NE(result.find(fmt::format("the client's memory budget of {} bytes has no room for", kCapacity)),
                      std::string::npos)
                << result;
            ++refused;
        }
    }
    // Refusing all of them would also avoid the stall, so at least one body must arrive whole.
    EXPECT_GE(whole, 1);
    EXPECT_EQ(whole + refused, kRequests);
    // The last answer's bytes go back once its callback has returned.
    EXPECT_TRUE(eventually([&] { return budget.reserved() == before; }));
    budget.set_capacity(capacity);
}

// Descriptors this process holds now.
std::size_t descriptor_count() {
    std::size_t n = 0;
    // Listing the directory opens a descriptor that is counted too. It adds the same to each
    // count, so comparing two of them still works.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A client dropped with requests on the wire and in its queue: each ends at
// once, answered once with the dropped client's error, and their slots,
// connections and descriptors come back; one sent afterwards ends so too.
TEST(HttpClient, DroppingAClientEndsEveryRequestItSentAtOnce) {
    SilentServer silent;
    http_transfer_counts();  // the transfer thread and its descriptors are there first
    const std::size_t descriptors = descriptor_count();
    HttpClientConfig config;
    config.max_in_flight = 4;
    std::optional<HttpClient> web = client(config);
    constexpr int kRequests = 13;  // 4 on the wire, 8 in its queue, 1 after the drop
    std::mutex mutex;
    std::vector<int> answers(kRequests, 0);
    std::vector<std::string> wrong;
    auto send = [&](int i) {
        web->send_async(get(silent.url("/" + std::to_string(i))), [&, i](std::expected<HttpResponse, HttpClientError> result) {
            std::lock_guard lock(mutex);
            // A count for each request, not a flag, so that a second answer to the same request
            // shows.
            ++answers[static_cast<std::size_t>(i)];
            if (result || !result.error().client_dropped) wrong.push_back(result ? "answered" : result.error().message());
        });
    };
    for (int i = 0; i < kRequests - 1; ++i) send(i);
    // The drop has to find both kinds of request, so the test waits until 4 are running and the
    // other 8 of the 12 are queued.
    ASSERT_TRUE(eventually([] {
        const auto counts = http_transfer_counts();
        return counts.running == 4 && counts.queued == 8;
    }));
    // drop() ends the requests while the object stays usable, which makes the thirteenth send
    // possible; it must end with the same error.
    web->drop();
    send(kRequests - 1);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return std::count(answers.begin(), answers.end(), 0) == 0;
    }));
    EXPECT_TRUE(eventually([] {
        const auto counts = http_transfer_counts();
        return counts.running == 0 && counts.queued == 0;
    }));
    // Its connections went with the drop, before its last copy.
    EXPECT_TRUE(eventually([&] { return descriptor_count() <= descriptors; })) << descriptor_count() << " " << descriptors;
    web.reset();
    std::lock_guard lock(mutex);
    // The wait above only asked for at least one answer each. This asks for exactly one, after the
    // client is gone.
    EXPECT_EQ(std::count(answers.begin(), answers.end(), 1), kRequests);
    EXPECT_TRUE(wrong.empty()) << wrong.front();
}

// A request's hook that throws inside one of libcurl's callbacks (or in a
// redirect's) stops that transfer: the request is answered once with the
// reason, its slot and room come back, and the client goes on.
TEST(HttpClient, AHookThatThrowsEndsItsRequestWithTheReason) {
    Loopback server;
    server.server().Get("/body", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(64 << 10, 'b'), "text/plain");
    });
    server.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/body"); });
    server.start();
    struct Row {
        std::string name;
        std::string path;
        // Puts a single throwing hook into the request, so each row tests one place where the
        // client calls out.
        std::function<void(HttpClientRequest&)> hook;
        std::string reason;
    };
    // An exception must not unwind through libcurl's C frames, so it has to be caught inside the
    // callback. Its what() becomes the reason, except that bad_alloc reads "out of memory" and a
    // thrown value that is no exception type gets a general text.
    const std::vector<Row> rows = {
        {"the head's hook", "/body",
         [](HttpClientRequest& r) { r.on_head = [](const HttpResponseHead&) -> bool { throw std::runtime_error("head hook broke"); }; },
         "head hook broke"},
        {"a chunk's hook out of memory", "/body",
         [](HttpClientRequest& r) { r.on_chunk = [](std::span<const std::uint8_t>) -> bool { throw std::bad_alloc(); }; },
         "out of memory"},
        {"a chunk's hook throwing no exception type", "/body",
         [](HttpClientRequest& r) { r.on_chunk = [](std::span<const std::uint8_t>) -> bool { throw 7; }; },
         "the transfer's callback failed"},
        {"the redirect's hook", "/moved",
         [](HttpClientRequest& r) { r.allow_redirect = [](const base::Url&) -> bool { throw std::runtime_error("hop hook broke"); }; },
         "hop hook broke"},
    };
    auto& budget = base::client_budget();
    const std::uint64_t before = budget.reserved();
    auto web = client();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto request = get(server.url(row.path));
        row.hook(request);
        std::atomic<int> answered{0};
        std::promise<std::expected<HttpResponse, HttpClientError>> result;
        web.send_async(std::move(request), [&](std::expected<HttpResponse, HttpClientError> r) {
            // A promise can be set only once, so a second answer is counted but not stored. The
            // count is checked at the end of the round, after another request has gone through.
            if (++answered == 1) result.set_value(std::move(r));
        });
        auto got = result.get_future().get();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().reason.value_or("?"), row.reason) << got.error().message();
        // The callback may run before the slot is given back, so the count is polled.
        EXPECT_TRUE(eventually([] { return http_transfer_counts().running == 0; }));
        EXPECT_EQ(budget.reserved(), before);
        // An ordinary request on the same client shows that the failed transfer left nothing
        // behind that spoils the next one.
        auto plain = web.send(get(server.url("/body")));
        ASSERT_TRUE(plain) << rendered(plain.error());
        EXPECT_EQ(plain->body.size(), 64u << 10);
        EXPECT_EQ(answered, 1);
    }
}

}  // namespace zavik::core::services
