#include "core/endpoints/http.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "../http_test_servers.hpp"
#include "base/memory_budget.hpp"
#include "core/application/async_runtime.hpp"
#include "core/endpoints/http_body_text.hpp"
#include "core/endpoints/http_request.hpp"
#include "core/scope/http_scope.hpp"
#include "core/scope/access_scopes.hpp"

namespace zavik::core::endpoints::http {
namespace {

using base::Json;
using httptest::Loopback;
using httptest::RawServer;
using httptest::SilentServer;
using httptest::thread_count;

// The http module as a page reaches it: wire JSON in, the answer or the
// page's error text out.
struct Module {
    AccessScopes scopes{IpcScope({}), FsAccessScope(), FsAccessScope(), HttpAccessScope()};

    explicit Module(std::initializer_list<std::string> allowed = {}) {
        std::vector<base::Url> urls;
        for (const auto& url : allowed) urls.push_back(*base::Url::parse(url));
        scopes.http = http_scope_from_allowlist(urls);
    }
    // The clients go with the test, and their kept-alive connections with
    // them: a loopback server then stops at once instead of after waiting
    // out its keep-alive time on an idle connection.
    ~Module() {
        for (auto id : created) call({{"cmd", "dropClient"}, {"client", id}});
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    std::string call(const Json& message) {
        auto cmd = decode_http_cmd_buffered(message);
        if (!cmd) return "decode: " + cmd.error().message;
        auto result = http_cmd_run(std::move(*cmd), scopes, limits, page_share);
        // As the page reads it: a byte answer is its array of numbers.
        return result ? base::to_script_json(result->value) : "error: " + result.error().render();
    }
    // The answer as a value, for answers too wide to read back from text.
    Json answer_value(std::uint32_t client, Json options) {
        auto cmd = decode_http_cmd_buffered({{"cmd", "httpRequest"}, {"client", client}, {"options", std::move(options)}});
        if (!cmd) {
            ADD_FAILURE() << cmd.error().message;
            return nullptr;
        }
        auto result = http_cmd_run(std::move(*cmd), scopes);
        if (!result) {
            ADD_FAILURE() << result.error().render();
            return nullptr;
        }
        return std::move(result->value);
    }
    std::uint32_t create(Json options = nullptr) {
        auto answer = Json::parse(call({{"cmd", "createClient"}, {"options", options}}));
        created.push_back(answer.get<std::uint32_t>());
        return created.back();
    }
    std::string request(std::uint32_t client, Json options) {
        return call({{"cmd", "httpRequest"}, {"client", client}, {"options", std::move(options)}});
    }
    Json answer(std::uint32_t client, Json options) {
        std::string text = request(client, std::move(options));
        if (text.starts_with("error") || text.starts_with("decode")) {
            ADD_FAILURE() << text;
            return nullptr;
        }
        return Json::parse(text);
    }

    // A client held to other limits than a page's own, as the page's
    // createClient would make it.
    std::uint32_t create_limited(ClientLimits limits, ClientBuilder options = {}) {
        auto client = http_client_build(options, limits);
        EXPECT_TRUE(client);
        created.push_back(HttpClientTable::instance().insert(std::move(*client)));
        return created.back();
    }

    std::vector<std::uint32_t> created;
    ModuleLimits limits;
    // The page whose calls these are (none: the whole budget).
    base::Share page_share;
};

std::string body_of(const std::string& raw) { return raw.substr(raw.find("\r\n\r\n") + 4); }

// The names of a raw request's header lines, in lower case and in order.
std::vector<std::string> header_names(const std::string& raw) {
    std::vector<std::string> names;
    const std::size_t end = raw.find("\r\n\r\n");
    for (std::size_t at = raw.find("\r\n"); at < end; at = raw.find("\r\n", at + 2)) {
        std::string name = raw.substr(at + 2, raw.find(':', at) - at - 2);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        names.push_back(std::move(name));
    }
    return names;
}

// Answers with the path that was asked for, so that an answer meant for
// another request shows. Unless kept alive, the client is told to close, so
// the server need not wait for it.
std::string echo_path(const std::string& raw, bool keep_alive = false) {
    const std::size_t start = raw.find(' ') + 1;
    const std::string path = raw.substr(start, raw.find(' ', start) - start);
    return "HTTP/1.1 200 OK\r\n" + std::string(keep_alive ? "" : "Connection: close\r\n") +
           "Content-Length: " + std::to_string(path.size()) + "\r\n\r\n" + path;
}

// An object of many members, filled without the search that `object[key]`
// makes over the members so far.
Json wide_object(const std::vector<std::pair<std::string, std::string>>& members) {
    Json object = Json::object();
    auto& list = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
    for (const auto& [key, value] : members) list.emplace_back(key, value);
    return object;
}

// A short distinct header name for each number (a permutation, so that
// the order in which names come is not their sorted order).
std::string short_name(std::size_t i) {
    constexpr std::string_view kDigits = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::size_t n = (i * 7919) % (36 * 36 * 36);
    std::string name = "h";
    for (int k = 0; k < 3; ++k, n /= 36) name += kDigits[n % 36];
    return name;
}

std::string refused_header(std::string_view name) {
    return "error: header `" + std::string(name) + "` cannot be set: it frames or routes the request";
}

TEST(HttpModule, ClientsAreCreatedUsedAndDropped) {
    RawServer raw([](const std::string&) { return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"; });
    Module module({raw.url("/*")});
    for (const char* options : {"null", "{}", "[null, null]"}) {
        auto created = Json::parse(module.call(Json::parse(std::string(R"({"cmd":"createClient","options":)") +
                                                           options + "}")));
        EXPECT_TRUE(created.is_number_unsigned()) << options;
        if (created.is_number_unsigned()) module.created.push_back(created.get<std::uint32_t>());
    }
    const auto plain = Json::parse(module.call({{"cmd", "createClient"}}));
    ASSERT_TRUE(plain.is_number_unsigned());
    module.created.push_back(plain.get<std::uint32_t>());

    const auto id = module.create();
    EXPECT_EQ(module.answer(id, {{"method", "GET"}, {"url", raw.url("/a")}})["status"], 200);
    EXPECT_EQ(module.call({{"cmd", "dropClient"}, {"client", id}}), "null");
    EXPECT_EQ(module.call({{"cmd", "dropClient"}, {"client", id}}), "null");
    EXPECT_EQ(module.request(id, {{"method", "GET"}, {"url", raw.url("/a")}}),
              "error: http client dropped or not initialized");
    EXPECT_EQ(raw.requests().size(), 1u);
}

TEST(HttpModule, TheScopeIsCheckedFirst) {
    Module empty;
    const auto id = empty.create();
    EXPECT_EQ(empty.request(id, {{"method", "GET"}, {"url", "https://example.com/x"}}),
              "error: url not allowed on the configured scope: https://example.com/x");
    // Even for a client that does not exist.
    EXPECT_EQ(empty.request(7, {{"method", "GET"}, {"url", "https://example.com/x"}}),
              "error: url not allowed on the configured scope: https://example.com/x");

    // A scope that names a file URL still reaches no file.
    Module files({"file:///*"});
    // The client's error reads kind, URL and reason, and is the first cause.
    const std::string builder = "builder error for url (file:///etc/hostname): URL scheme is not allowed";
    EXPECT_EQ(files.request(files.create(), {{"method", "GET"}, {"url", "file:///etc/hostname"}}),
              "error: Network Error: " + builder + ": " + builder + ": URL scheme is not allowed");
}

TEST(HttpModule, EncodesMethodQueryHeadersAndBodies) {
    RawServer raw([](const std::string&) { return "HTTP/1.1 204 No Content\r\n\r\n"; });
    Module module({raw.url("/*")});
    const auto id = module.create();
    struct Case {
        Json options;
        const char* request_line;
        std::vector<const char*> header_lines;
        const char* body;
    };
    const Case cases[] = {
        {{{"method", "post"}, {"url", raw.url("/p")}}, "POST /p HTTP/1.1", {}, ""},
        {{{"method", "m-search"}, {"url", raw.url("/p")}}, "M-SEARCH /p HTTP/1.1", {}, ""},
        {{{"method", "GET"}, {"url", raw.url("/q?a=1")}, {"query", {{"b", "x y"}}}},
         "GET /q?a=1&b=x+y HTTP/1.1",
         {},
         ""},
        {{{"method", "PUT"},
          {"url", raw.url("/j")},
          {"headers", {{"Content-Type", "application/vnd.test+json"}}},
          {"body", {{"type", "Json"}, {"payload", {{"k", {1, "two"}}}}}}},
         "PUT /j HTTP/1.1",
         {"content-type: application/vnd.test+json\r\n"},
         R"({"k":[1,"two"]})"},
        {{{"method", "POST"},
          {"url", raw.url("/f")},
          {"body",
           {{"type", "Form"},
            {"payload", Json::parse(R"({"name":"a b","file":{"file":[104,105],"mime":"x/y","fileName":"n"}})")}}}},
         "POST /f HTTP/1.1",
         {"content-type: application/x-www-form-urlencoded\r\n"},
         "name=a+b&file=%5B104%2C105%5D"},
        {{{"method", "POST"}, {"url", raw.url("/t")}, {"body", Json::array({"Text", "plain"})}}, "POST /t HTTP/1.1", {}, "plain"},
        {{{"method", "POST"}, {"url", raw.url("/b")}, {"body", {{"type", "Bytes"}, {"payload", {0, 255}}}}},
         "POST /b HTTP/1.1",
         {},
         "\x00\xff"},
    };
    std::size_t sent = 0;
    for (const auto& c : cases) {
        Json options = c.options;
        options["responseType"] = 2;  // a 204 has no JSON body
        auto answer = module.answer(id, options);
        EXPECT_EQ(answer["status"], 204) << c.options.dump();
        auto requests = raw.requests();
        ASSERT_EQ(requests.size(), ++sent);
        const std::string& got = requests.back();
        EXPECT_TRUE(got.starts_with(std::string(c.request_line) + "\r\n")) << got;
        for (const char* line : c.header_lines) EXPECT_NE(got.find(line), std::string::npos) << line << " in " << got;
        std::size_t content_types = 0;
        for (std::size_t at = got.find("content-type:"); at != std::string::npos; at = got.find("content-type:", at + 1)) {
            ++content_types;
        }
        EXPECT_LE(content_types, 1u) << got;
        std::string body(c.body);
        if (std::string_view(c.request_line).starts_with("POST /b")) body = std::string("\x00\xff", 2);
        EXPECT_EQ(body_of(got), body) << got;
    }

    // A method with a space in it goes nowhere.
    EXPECT_EQ(module.request(id, {{"method", "GET X"}, {"url", raw.url("/p")}}), "error: invalid HTTP method");
    EXPECT_EQ(raw.requests().size(), sent);
}

TEST(HttpModule, FormFilesAreCheckedBeforeAnythingIsSent) {
    RawServer raw([](const std::string&) { return "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"; });
    Module module({raw.url("/*")});
    const auto id = module.create();
    auto dir = std::filesystem::temp_directory_path() / ("zavik-http-form-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "granted");
    std::ofstream(dir / "granted" / "hi.txt") << "hi";
    std::ofstream(dir / "secret.txt") << "secret";
    ASSERT_TRUE(grant_directory(module.scopes.fs, dir / "granted", true));

    auto form = [&](const std::string& path) {
        return Json{{"method", "POST"},
                    {"url", raw.url("/f")},
                    {"responseType", 2},  // the answer has no JSON body
                    {"body", {{"type", "Form"}, {"payload", {{"a", "1"}, {"doc", {{"file", path}}}}}}}};
    };
    const std::string sneaky = (dir / "granted" / ".." / "secret.txt").string();
    EXPECT_EQ(module.request(id, form(sneaky)), "error: path not allowed on the configured scope: " + sneaky);
    const std::string outside = (dir / "secret.txt").string();
    EXPECT_EQ(module.request(id, form(outside)), "error: path not allowed on the configured scope: " + outside);
    EXPECT_TRUE(raw.requests().empty());

    module.answer(id, form((dir / "granted" / "hi.txt").string()));
    ASSERT_EQ(raw.requests().size(), 1u);
    EXPECT_EQ(body_of(raw.requests()[0]), "a=1&doc=%5B104%2C105%5D");

    // A granted path that cannot be read answers its I/O error.
    EXPECT_EQ(module.request(id, form((dir / "granted" / "gone.txt").string())),
              "error: No such file or directory (os error 2)");
    std::filesystem::remove_all(dir);
}

TEST(HttpModule, ReadsResponsesByType) {
    Loopback server;
    server.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content(R"({"error":"none here"})", "application/json");
    });
    server.server().Get("/html", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<p>not json</p>", "text/html");
    });
    server.server().Get("/cookies", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Set-Cookie", "a=1");
        res.set_header("Set-Cookie", "b=2");
        res.set_content("", "text/plain");
    });
    server.server().Get("/utf16", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string("\xFF\xFEh\0i\0", 6), "text/plain; charset=iso-8859-2");
    });
    server.server().Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("\x80 caf\xE9", "text/plain; charset=\"latin1\"");
    });
    server.server().Get("/bytes", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string("\x00\x01\xff", 3), "application/octet-stream");
    });
    server.start();
    Module module({server.url("/*")});
    const auto id = module.create();
    auto get = [&](const char* path, int type) {
        return Json{{"method", "GET"}, {"url", server.url(path)}, {"responseType", type}};
    };

    auto missing = module.answer(id, get("/missing", 1));
    EXPECT_EQ(missing["status"], 404);
    EXPECT_EQ(missing["url"], server.url("/missing"));
    EXPECT_EQ(missing["data"], Json::parse(R"({"error":"none here"})"));
    EXPECT_EQ(missing["headers"]["content-type"], "application/json");

    auto html = module.request(id, get("/html", 1));
    EXPECT_TRUE(html.starts_with("error: Network Error: error decoding response body: ")) << html;

    auto cookies = module.answer(id, get("/cookies", 2));
    EXPECT_EQ(cookies["headers"]["set-cookie"], "b=2");
    EXPECT_EQ(cookies["rawHeaders"]["set-cookie"], Json::parse(R"(["a=1","b=2"])"));
    EXPECT_EQ(cookies["data"], "");

    EXPECT_EQ(module.answer(id, get("/utf16", 2))["data"], "hi");
    EXPECT_EQ(module.answer(id, get("/latin1", 2))["data"], "\xE2\x82\xAC caf\xC3\xA9");
    EXPECT_EQ(module.answer(id, get("/bytes", 3))["data"], Json::parse("[0,1,255]"));
    EXPECT_EQ(module.answer(id, get("/bytes", 3)).size(), 5u);
}

// A binary answer of every byte value (256), of single bytes of one, two
// and three digits, and of none (257) reaches the page as the numbers of its
// bytes, held as one compact byte array rather than a JSON value per byte.
TEST(HttpModule, BinaryAnswersGiveEveryByteAsItsNumber) {
    Loopback server;
    server.server().Get(R"(/b/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        const int n = std::stoi(req.matches[1]);
        std::string body;
        if (n == 256) {
            for (int b = 0; b < 256; ++b) body += static_cast<char>(b);
        } else if (n < 256) {
            body = std::string(1, static_cast<char>(n));
        }
        res.set_content(body, "application/octet-stream");
    });
    server.start();
    Module module({server.url("/*")});
    const auto id = module.create();
    for (int n : {256, 0, 9, 10, 99, 100, 255, 257}) {
        std::string expected = "[";
        if (n == 256) {
            for (int b = 0; b < 256; ++b) expected += (b ? "," : "") + std::to_string(b);
        } else if (n < 256) {
            expected += std::to_string(n);
        }
        expected += "]";
        const Json options = {{"method", "GET"}, {"url", server.url("/b/" + std::to_string(n))}, {"responseType", 3}};
        const std::string text = module.request(id, options);
        const std::string data = "\"data\":" + expected + "}";
        ASSERT_TRUE(text.ends_with(data)) << n << ": " << text;
        Json answer = module.answer_value(id, options);
        EXPECT_EQ(answer["data"].is_binary(), n != 257) << n;
    }
}

TEST(HttpModule, ResponseHeadersMustBeUtf8) {
    RawServer raw([](const std::string&) { return "HTTP/1.1 200 OK\r\nX-Bad: ab\xff\r\nContent-Length: 0\r\n\r\n"; });
    Module module({raw.url("/*")});
    EXPECT_EQ(module.request(module.create(), {{"method", "GET"}, {"url", raw.url("/")}, {"responseType", 2}}),
              "error: invalid utf-8 sequence of 1 bytes from index 2");
}

TEST(HttpModule, RedirectsStayInsideTheScope) {
    Loopback outside;
    outside.server().Get("/loot", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
    outside.start();
    Loopback inside;
    inside.server().Get("/away", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", outside.url("/loot"));
    });
    inside.server().Get("/home", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "/landed");
    });
    inside.server().Get("/landed", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    inside.start();
    Module module({inside.url("/*")});
    const auto id = module.create();

    EXPECT_EQ(module.request(id, {{"method", "GET"}, {"url", inside.url("/away")}}),
              "error: url not allowed on the configured scope: " + outside.url("/loot"));
    auto landed = module.answer(id, {{"method", "GET"}, {"url", inside.url("/home")}, {"responseType", 2}});
    EXPECT_EQ(landed["url"], inside.url("/landed"));
    EXPECT_EQ(landed["data"], "ok");

    const auto stay = module.create(Json{{"maxRedirections", 0}});
    auto redirect = module.answer(stay, {{"method", "GET"}, {"url", inside.url("/away")}, {"responseType", 2}});
    EXPECT_EQ(redirect["status"], 302);
    EXPECT_EQ(redirect["headers"]["location"], outside.url("/loot"));
}

TEST(HttpModule, TimeoutsAndConnectFailuresAreNetworkErrors) {
    Loopback server;
    server.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        res.set_content("late", "text/plain");
    });
    server.start();
    Module module({server.url("/*"), "http://127.0.0.1:1/"});
    const auto id = module.create(Json{{"connectTimeout", {{"secs", 2}, {"nanos", 0}}}});
    const std::string timed_out = "error sending request for url (" + server.url("/slow") + "): operation timed out";
    EXPECT_EQ(module.request(id, {{"method", "GET"}, {"url", server.url("/slow")}, {"timeout", {0, 200000000}}}),
              "error: Network Error: " + timed_out + ": " + timed_out + ": operation timed out");

    const std::string refused = "error sending request for url (http://127.0.0.1:1/): could not connect to the server";
    EXPECT_EQ(module.request(id, {{"method", "GET"}, {"url", "http://127.0.0.1:1/"}}),
              "error: Network Error: " + refused + ": " + refused + ": could not connect to the server");
}

TEST(HttpModule, TimeoutsOfAnySizeSaturate) {
    RawServer raw([](const std::string& request) { return echo_path(request); });
    Module module({raw.url("/*")});
    const Json timeouts[] = {
        Json(9'300'000'000ull),
        Json(18446744073709551615ull),
        Json::array({18446744073709551615ull, 999999999}),
        Json{{"secs", 9223372036ull}, {"nanos", 854775808}},
    };
    for (const auto& timeout : timeouts) {
        const auto id = module.create(Json{{"connectTimeout", timeout}});
        auto answer = module.answer(id, {{"method", "GET"}, {"url", raw.url("/t")}, {"timeout", timeout}, {"responseType", 2}});
        EXPECT_EQ(answer["data"], "/t") << timeout.dump();
    }
}

// The page's text of a body past the bound, in the module's network error form.
std::string too_long(const std::string& url, std::uint64_t cap) {
    const std::string error =
        fmt::format("request or response body error for url ({}): response body exceeds the limit of {} bytes", url, cap);
    return fmt::format("error: Network Error: {}: {}: response body exceeds the limit of {} bytes", error, error, cap);
}

TEST(HttpModule, APagesClientRefusesABodyPastTheDefaultBound) {
    // Announced just past 256 MiB: refused at the head, so the few bytes
    // that follow never count as a cut body; announced at it, the body is
    // read and found cut.
    RawServer raw([](const std::string& request) {
        const bool past = request.starts_with("GET /past ");
        return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\nabc", (std::uint64_t{256} << 20) + past);
    });
    Module module({raw.url("/*")});
    const auto id = module.create();
    for (int type : {1, 2, 3}) {
        EXPECT_EQ(module.request(id, {{"method", "GET"}, {"url", raw.url("/past")}, {"responseType", type}}),
                  too_long(raw.url("/past"), 268435456))
            << type;
        const std::string cut = "request or response body error for url (" + raw.url("/at") + "): unexpected end of body";
        EXPECT_EQ(module.request(id, {{"method", "GET"}, {"url", raw.url("/at")}, {"responseType", type}}),
                  "error: Network Error: " + cut + ": " + cut + ": unexpected end of body")
            << type;
    }
}

TEST(HttpModule, EveryKindOfAnswerIsHeldToTheBound) {
    constexpr std::size_t kCap = 1000;
    // A JSON text of exactly n bytes, so that every response type reads it.
    auto json_of = [](std::size_t n) { return "\"" + std::string(n - 2, 'j') + "\""; };
    Loopback server;
    server.server().Get("/at", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(json_of(kCap), "application/json");
    });
    server.server().Get("/over", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(json_of(kCap + 1), "application/json");
    });
    server.server().Get("/endless", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/json", [](std::size_t offset, httplib::DataSink& sink) {
            const std::string piece = offset == 0 ? "\"" : std::string(4096, 'e');
            return sink.write(piece.data(), piece.size());
        });
    });
    server.server().Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "/at");
        res.set_content(json_of(kCap + 1), "application/json");
    });
    server.start();
    Module module({server.url("/*")});
    const auto id = module.create_limited({.max_body_bytes = kCap});
    const auto no_hops = module.create_limited({.max_body_bytes = kCap}, ClientBuilder{.maxRedirections = 0});

    for (int type : {1, 2, 3}) {
        auto get = [&](const char* path) {
            return Json{{"method", "GET"}, {"url", server.url(path)}, {"responseType", type}};
        };
        auto at = module.answer(id, get("/at"));
        const Json expected[] = {std::string(kCap - 2, 'j'), json_of(kCap)};
        if (type == 3) {
            EXPECT_EQ(at["data"].size(), kCap);
        } else {
            EXPECT_EQ(at["data"], expected[type - 1]) << type;
        }
        EXPECT_EQ(module.request(id, get("/over")), too_long(server.url("/over"), kCap)) << type;
        EXPECT_EQ(module.request(id, get("/endless")), too_long(server.url("/endless"), kCap)) << type;
        // A followed redirect's body is not read; one that is the answer is held to the bound.
        EXPECT_EQ(module.answer(id, get("/moved"))["url"], server.url("/at")) << type;
        EXPECT_EQ(module.request(no_hops, get("/moved")), too_long(server.url("/moved"), kCap)) << type;
    }
}

TEST(HttpModule, TheClientAddsOnlyAcceptAndWhatTheProtocolNeeds) {
    // "hi" gzip-compressed: an answer that the client must not undo.
    static const unsigned char gzip_hi[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xcb,
                                            0xc8, 0x04, 0x00, 0xac, 0x2a, 0x93, 0xd8, 0x02, 0x00, 0x00, 0x00};
    const std::string compressed(reinterpret_cast<const char*>(gzip_hi), sizeof gzip_hi);
    RawServer raw([&](const std::string&) {
        return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 22\r\n\r\n" + compressed;
    });
    Module module({raw.url("/*")});
    const auto id = module.create();

    auto answer = module.answer(id, {{"method", "GET"}, {"url", raw.url("/g")}, {"responseType", 3}});
    EXPECT_EQ(answer["headers"]["content-encoding"], "gzip");
    EXPECT_EQ(answer["headers"]["content-length"], "22");
    Json bytes = Json::array();
    for (unsigned char c : compressed) bytes.push_back(c);
    EXPECT_EQ(answer["data"], bytes);

    module.answer(id, {{"method", "POST"},
                       {"url", raw.url("/j")},
                       {"body", {{"type", "Json"}, {"payload", {1}}}},
                       {"responseType", 3}});
    module.answer(id, {{"method", "GET"}, {"url", raw.url("/a")}, {"headers", {{"Accept", "text/html"}}}, {"responseType", 3}});
    const auto requests = raw.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(header_names(requests[0]), (std::vector<std::string>{"host", "accept"})) << requests[0];
    EXPECT_EQ(header_names(requests[1]), (std::vector<std::string>{"host", "accept", "content-type", "content-length"}))
        << requests[1];
    EXPECT_EQ(header_names(requests[2]), (std::vector<std::string>{"host", "accept"})) << requests[2];
    EXPECT_NE(requests[2].find("\r\naccept: text/html\r\n"), std::string::npos) << requests[2];
}

TEST(HttpModule, ASmuggledRequestNeverReachesTheServer) {
    // A server of persistent connections: a body sent past the length that
    // the head announces would be read as the next request.
    RawServer raw([](const std::string& request) { return echo_path(request, true); }, /*keep_alive=*/true);
    Module module({raw.url("/*")});
    const auto id = module.create();
    const Json smuggling{{"method", "POST"},
                         {"url", raw.url("/first")},
                         {"headers", {{"Content-Length", "0"}}},
                         {"body", {{"type", "Text"}, {"payload", "GET /smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}}},
                         {"responseType", 2}};
    EXPECT_EQ(module.request(id, smuggling), refused_header("content-length"));
    auto next = module.answer(id, {{"method", "GET"}, {"url", raw.url("/second")}, {"responseType", 2}});
    EXPECT_EQ(next["data"], "/second");
    const auto requests = raw.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].starts_with("GET /second HTTP/1.1\r\n")) << requests[0];
}

TEST(HttpModule, AWideRequestGoesOutWithEveryHeaderInOrder) {
    RawServer raw([](const std::string& request) { return echo_path(request); });
    Module module({raw.url("/*")});
    const auto id = module.create();
    constexpr std::size_t kCount = 32 * 1024;
    std::vector<std::pair<std::string, std::string>> headers;
    headers.emplace_back("X-Twice", "first");
    for (std::size_t i = 0; i < kCount; ++i) headers.emplace_back(fmt::format("X-H{}", i), std::to_string(i));
    // The same name in another case: one header, where it first came, with
    // the value given last.
    headers.emplace_back("x-TWICE", "last");

    Json options{{"method", "GET"}, {"url", raw.url("/wide")}, {"headers", wide_object(headers)}, {"responseType", 2}};
    EXPECT_EQ(module.answer_value(id, options)["data"], "/wide");
    ASSERT_EQ(raw.requests().size(), 1u);
    const std::string sent = raw.requests()[0];
    std::vector<std::string> expected{"host", "accept", "x-twice"};
    for (std::size_t i = 0; i < kCount; ++i) expected.push_back(fmt::format("x-h{}", i));
    EXPECT_EQ(header_names(sent), expected);
    EXPECT_NE(sent.find("\r\nx-twice: last\r\n"), std::string::npos);
    EXPECT_NE(sent.find(fmt::format("\r\nx-h{}: {}\r\n", kCount - 1, kCount - 1)), std::string::npos);

    // A header that frames the request refuses it wherever it comes.
    headers.emplace_back("Content-Length", "0");
    options["headers"] = wide_object(headers);
    EXPECT_EQ(module.request(id, options), refused_header("content-length"));
    EXPECT_EQ(raw.requests().size(), 1u);
}

TEST(HttpModule, AWideAnswerGivesThePageEveryHeaderInOrder) {
    // Each name twice, the second round after all of the first; short lines
    // keep the whole head within what libcurl takes from a server.
    constexpr std::size_t kNames = 16 * 1024;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n";
    for (int round = 1; round <= 2; ++round) {
        for (std::size_t i = 0; i < kNames; ++i) head += short_name(i) + ":" + std::to_string(round) + "\r\n";
    }
    head += "\r\n";
    RawServer raw([&](const std::string&) { return head; });
    Module module({raw.url("/*")});
    auto answer = module.answer_value(module.create(), {{"method", "GET"}, {"url", raw.url("/")}, {"responseType", 2}});

    const Json& headers = answer["headers"];
    const Json& raw_headers = answer["rawHeaders"];
    ASSERT_EQ(headers.size(), kNames + 2);
    ASSERT_EQ(raw_headers.size(), kNames + 2);
    auto name = headers.begin();
    auto values = raw_headers.begin();
    for (const char* first : {"content-length", "connection"}) {
        EXPECT_EQ(name.key(), first);
        EXPECT_EQ(values.key(), first);
        ++name;
        ++values;
    }
    const Json both = Json::array({"1", "2"});
    for (std::size_t i = 0; i < kNames; ++i, ++name, ++values) {
        ASSERT_EQ(name.key(), short_name(i)) << i;
        EXPECT_EQ(name.value(), "2") << i;
        ASSERT_EQ(values.key(), short_name(i)) << i;
        EXPECT_EQ(values.value(), both) << i;
    }
}

TEST(HttpRequestBuilder, HeadersSetInCodeFollowTheHeaderRules) {
    struct Case {
        const char* name;
        const char* value;
        const char* failure;  // none: set
    };
    const Case cases[] = {
        {"X-Token", "a\tb", nullptr},
        {"X-Other", "1", nullptr},
        {"x-token", "again", nullptr},
        {"bad name", "1", "invalid HTTP header name"},
        {"", "1", "invalid HTTP header name"},
        {"x-line", "a\r\nhost: b", "failed to parse header value"},
        {"x-del", "a\x7f", "failed to parse header value"},
    };
    auto builder = new_http_request_builder("GET", "http://a/");
    ASSERT_TRUE(builder);
    for (const auto& c : cases) {
        auto set = set_request_header(*builder, c.name, c.value);
        if (!c.failure) {
            EXPECT_TRUE(set) << c.name;
            continue;
        }
        ASSERT_FALSE(set) << c.name;
        EXPECT_TRUE(set.error().is<ApiError::Http>()) << c.name;
        EXPECT_EQ(ChainedError::from_error(set.error()).render(), c.failure) << c.name;
    }
    // A name set again goes last.
    EXPECT_EQ(builder->headers, (std::vector<std::pair<std::string, std::string>>{{"x-other", "1"}, {"x-token", "again"}}));
}

TEST(HttpRequestBuilder, TheRequestsOwnHeadersReplaceEveryValueOfTheirName) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Headers put in place whole may repeat a name; setting it drops them all.
    auto builder = new_http_request_builder("POST", "http://a/");
    ASSERT_TRUE(builder);
    builder->headers = Pairs{{"x-a", "1"}, {"content-type", "text/plain"}, {"x-b", "2"}, {"x-a", "3"}};
    HttpRequestBuilder copy = *builder;
    ASSERT_TRUE(set_request_header(copy, "X-B", "4"));
    EXPECT_EQ(copy.headers, (Pairs{{"x-a", "1"}, {"content-type", "text/plain"}, {"x-a", "3"}, {"x-b", "4"}}));
    ASSERT_TRUE(set_request_header(copy, "x-a", "5"));
    EXPECT_EQ(copy.headers, (Pairs{{"content-type", "text/plain"}, {"x-b", "4"}, {"x-a", "5"}}));
    EXPECT_EQ(builder->headers->size(), 4u);

    // Sent, a repeated name goes out once, with its last value where that
    // came, and the page's content type takes the place of the body's.
    builder->body.emplace().value.emplace<Json>(Json{{"k", 1}});
    auto request = encode_http_request(*builder);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->headers, (Pairs{{"content-type", "text/plain"}, {"x-b", "2"}, {"x-a", "3"}}));
    builder->headers = Pairs{{"x-c", "1"}};
    request = encode_http_request(*builder);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->headers, (Pairs{{"content-type", "application/json"}, {"x-c", "1"}}));
}

TEST(HttpModule, HeadersThatFrameOrRouteTheRequestAreRefused) {
    RawServer raw([](const std::string& request) { return echo_path(request); });
    Module module({raw.url("/*")});
    const auto id = module.create();
    const std::pair<std::string, std::string> refused[] = {
        {"Host", "elsewhere.example"},
        {"content-length", "1"},
        {"transfer-encoding", "chunked"},
        {"connection", "close"},
        {"keep-alive", "timeout=5"},
        {"proxy-connection", "keep-alive"},
        {"te", "trailers"},
        {"trailer", "x-after"},
        {"upgrade", "h2c"},
        {"http2-settings", "AAMAAABkAARAAAAAAAIAAAAA"},
        {"expect", "100-continue"},
    };
    for (const auto& [name, value] : refused) {
        Json options{{"method", "POST"},
                     {"url", raw.url("/p")},
                     {"headers", {{"x-before", "1"}, {name, value}}},
                     {"body", {{"type", "Text"}, {"payload", "x"}}},
                     {"responseType", 2}};
        std::string lower = name;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(module.request(id, options), refused_header(lower)) << name;
    }
    EXPECT_TRUE(raw.requests().empty());

    // What frames nothing goes out as the page wrote it, the fields that a
    // browser keeps to itself included.
    const std::pair<std::string, std::string> allowed[] = {
        {"cookie", "a=1"},         {"user-agent", "page/1"},     {"origin", "https://page.example"},
        {"referer", "https://r/"}, {"accept-encoding", "gzip"},  {"x-forwarded-host", "f.example"},
        {"date", "Tue, 15 Nov 1994 08:12:31 GMT"},
    };
    Json headers = Json::object();
    for (const auto& [name, value] : allowed) headers[name] = value;
    EXPECT_EQ(module.answer(id, {{"method", "GET"}, {"url", raw.url("/ok")}, {"headers", headers}, {"responseType", 2}})["data"],
              "/ok");
    ASSERT_EQ(raw.requests().size(), 1u);
    const std::string sent = raw.requests()[0];
    for (const auto& [name, value] : allowed) {
        EXPECT_NE(sent.find("\r\n" + name + ": " + value + "\r\n"), std::string::npos) << name << " in " << sent;
    }
    EXPECT_NE(sent.find("\r\nHost: 127.0.0.1:" + std::to_string(raw.port()) + "\r\n"), std::string::npos) << sent;
}

}  // namespace
// A form's file given by path is opened as the fs module opens files:
// what the scope judged, a regular file only, so a FIFO or a device in the
// scope is refused at once; its size is judged against the body bound
// before it is read, and the whole body too, before anything is sent.
TEST(HttpModule, FormFilesAreRegularFilesHeldToTheBodyBound) {
    RawServer raw([](const std::string&) { return "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"; });
    Module module({raw.url("/*")});
    const auto id = module.create();
    constexpr std::uint64_t kCap = 1000;
    const auto small = module.create_limited(ClientLimits{.max_body_bytes = kCap});
    auto dir = std::filesystem::temp_directory_path() / ("zavik-http-fifo-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(grant_directory(module.scopes.fs, dir, true));
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    const std::string huge = (dir / "huge.bin").string();
    {
        std::ofstream(huge).close();
        std::filesystem::resize_file(huge, std::uint64_t{100} << 20);  // 400 MiB and more on the wire
    }
    // By their sizes both may fit (4 * 248 + 3 = 995); encoded, "doc=" and
    // "%5B97%2C97...%5D" is 4 + 248 * 2 + 247 * 3 + 6 = 1247 bytes, and
    // "doc=%5B1%2C1...%5D" 4 + 248 + 247 * 3 + 6 = 999.
    std::ofstream(dir / "wide.bin") << std::string(248, 'a');
    std::ofstream(dir / "tight.bin") << std::string(248, '\x01');
    // 16 MiB and more on the wire, so that 16 of it fill the 256 MiB bound.
    const std::string four = (dir / "four.bin").string();
    {
        std::ofstream(four).close();
        std::filesystem::resize_file(four, std::uint64_t{4} << 20);
    }
    Json many = Json::object();
    for (int i = 0; i < 32; ++i) many[fmt::format("f{:02}", i)] = {{"file", four}};
    std::ofstream(dir / "half.bin") << std::string(124, '\x01');

    auto form = [&](const std::string& path, Json more = Json::object()) {
        Json payload = {{"doc", {{"file", path}}}};
        for (auto& [k, v] : more.items()) payload[k] = v;
        return Json{{"method", "POST"}, {"url", raw.url("/f")}, {"responseType", 2}, {"body", {{"type", "Form"}, {"payload", payload}}}};
    };
    const std::string too_large_body = "error: request body exceeds the limit of 1000 bytes";
    struct Case {
        std::uint32_t client;
        Json options;
        std::string answer;  // empty: sent
    };
    const std::vector<Case> cases = {
        {id, form((dir / "pipe").string()), "error: Invalid argument (os error 22)"},
        {id, form(dir.string()), "error: Is a directory (os error 21)"},
        {id, form(huge),
         fmt::format("error: the file {} is too large for a request body: 104857600 bytes, and a body holds at most "
                     "268435456 bytes (each byte is sent as at least 4)",
                     huge)},
        {small, form((dir / "tight.bin").string()), ""},
        {small, form((dir / "wide.bin").string()), too_large_body},
        {small, form((dir / "tight.bin").string(), {{"more", "x"}}), too_large_body},
        // The fields share the bound: each file fits alone, not together.
        {id, form(four, many), "error: request body exceeds the limit of 268435456 bytes"},
        {small, form((dir / "half.bin").string(), {{"again", {{"file", (dir / "half.bin").string()}}}}), too_large_body},
        {small,
         {{"method", "POST"}, {"url", raw.url("/t")}, {"responseType", 2}, {"body", {{"type", "Text"}, {"payload", std::string(1001, 't')}}}},
         too_large_body},
        {small,
         {{"method", "POST"}, {"url", raw.url("/t")}, {"responseType", 2}, {"body", {{"type", "Text"}, {"payload", std::string(1000, 't')}}}},
         ""},
    };
    std::size_t sent = 0;
    // The clients' records are all that is held between requests.
    const std::uint64_t records = base::client_budget().reserved();
    for (const auto& c : cases) {
        auto answer = std::async(std::launch::async, [&] { return module.request(c.client, c.options); });
        if (answer.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
            int writer = ::open((dir / "pipe").c_str(), O_WRONLY | O_NONBLOCK);
            answer.wait();
            if (writer >= 0) ::close(writer);
            ADD_FAILURE() << c.options.dump() << " blocked";
            continue;
        }
        const std::string text = answer.get();
        // A form refused by its files' sizes reserved nothing for them.
        if (!c.answer.empty()) {
            EXPECT_EQ(base::client_budget().reserved(), records) << c.options.dump().substr(0, 200);
        }
        if (c.answer.empty()) {
            EXPECT_FALSE(text.starts_with("error")) << text;
            ++sent;
        } else {
            EXPECT_EQ(text, c.answer) << c.options.dump().substr(0, 200);
        }
        EXPECT_EQ(raw.requests().size(), sent) << c.options.dump().substr(0, 200);
    }
    std::filesystem::remove_all(dir);
}

// A redirect that is the answer reaches the page with its body, also when
// its Location cannot be followed: a JSON answer decodes as any answer.
TEST(HttpModule, ARedirectThatIsTheAnswerKeepsItsBody) {
    RawServer raw([](const std::string& request) {
        const std::string location = request.starts_with("GET /bad ") ? "http://[" : "/elsewhere";
        return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"moved\":1}";
    });
    Module module({raw.url("/*")});
    const auto follows = module.create();
    const auto stays = module.create(Json{{"maxRedirections", 0}});
    for (const auto& [client, path] : {std::pair{follows, "/bad"}, std::pair{stays, "/bad"}, std::pair{stays, "/good"}}) {
        auto answer = module.answer(client, {{"method", "GET"}, {"url", raw.url(path)}});
        EXPECT_EQ(answer["status"], 302) << path;
        EXPECT_EQ(answer["data"], (Json{{"moved", 1}})) << path;
    }
}

// Trailers without end end at their bound, with the page's network error.
TEST(HttpModule, EndlessTrailersEndWithTheirText) {
    RawServer raw([](const std::string&) {
        std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n2\r\nok\r\n0\r\n";
        for (int i = 0; i < 100000; ++i) answer += fmt::format("x-t{}: v\r\n", i);
        return answer + "\r\n";
    });
    Module module({raw.url("/*")});
    const auto id = module.create();
    const std::string error = fmt::format(
        "request or response body error for url ({}): response trailers exceed the limit of 65536 bytes", raw.url("/t"));
    EXPECT_EQ(module.request(id, {{"method", "GET"}, {"url", raw.url("/t")}, {"responseType", 2}}),
              fmt::format("error: Network Error: {}: {}: response trailers exceed the limit of 65536 bytes", error, error));
}

namespace {

template <class F>
bool eventually(F condition, std::chrono::seconds within = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// 600 requests that their server never answers: the bounds of each client
// and of all of them hold, the rest wait in queues, no worker or thread is
// held for any, and any other call runs meanwhile.
TEST(HttpModule, StalledRequestsHoldNoWorker) {
    SilentServer silent;
    Module module({silent.url("/*")});
    std::vector<std::uint32_t> clients;
    for (int i = 0; i < 10; ++i) clients.push_back(module.create());
    // The runtime's own workers are there before the count is taken.
    std::promise<void> warm;
    start_task([&] { warm.set_value(); });
    warm.get_future().wait();
    const std::size_t threads = thread_count();

    std::atomic<int> answered{0};
    std::atomic<int> timed_out{0};
    for (int i = 0; i < 600; ++i) {
        auto cmd = decode_http_cmd_buffered({{"cmd", "httpRequest"},
                                             {"client", clients[static_cast<std::size_t>(i) % clients.size()]},
                                             {"options", {{"method", "GET"}, {"url", silent.url("/stall")}, {"timeout", 3}}}});
        ASSERT_TRUE(cmd);
        http_cmd_start(std::move(*cmd), module.scopes, module.limits, [&](std::expected<HeldValue, ChainedError> result) {
            if (!result && result.error().render().ends_with("operation timed out")) ++timed_out;
            ++answered;
        });
    }
    // 16 a client, 128 in all.
    EXPECT_TRUE(eventually([] {
        const auto counts = services::http_transfer_counts();
        return counts.running == 128 && counts.queued == 472;
    })) << services::http_transfer_counts().running << " running";
    std::promise<int> other;
    start_task([&] { other.set_value(answered.load()); });
    auto other_call = other.get_future();
    ASSERT_EQ(other_call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(other_call.get(), 0);
    EXPECT_LE(thread_count(), threads + 1);

    EXPECT_TRUE(eventually([&] { return answered == 600; })) << answered;
    EXPECT_EQ(timed_out, 600);
}

// A form's file given by path is read only as its scope opened it: the
// request encoding opens no path of its own.
TEST(HttpRequestBuilder, FormFilesByPathAreNeverOpenedByTheEncoding) {
    auto path = std::filesystem::temp_directory_path() / ("zavik-http-unopened-" + std::to_string(::getpid()));
    std::ofstream(path) << "hi";
    auto builder = new_http_request_builder("POST", "http://127.0.0.1:1/f");
    ASSERT_TRUE(builder);
    FileField field;
    field.file.value = path;
    builder->body = Body{FormBody{{"doc", FormPart{field}}}};
    auto request = encode_http_request(*builder);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().message(), fmt::format("the file {} was not opened for the request", path.string()));
    std::filesystem::remove(path);
}

}  // namespace

}  // namespace zavik::core::endpoints::http

namespace zavik::core::endpoints::http {
namespace {

// Descriptors of this process now.
std::size_t descriptor_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// The budget held full by others for the length of a test.
struct FullBudget {
    base::MemoryBudget& budget = base::client_budget();
    const std::uint64_t capacity = budget.capacity();
    std::optional<base::Reservation> others;
    explicit FullBudget(std::uint64_t bytes) {
        budget.set_capacity(bytes);
        others = budget.try_reserve(bytes - std::min(bytes, budget.reserved()));
    }
    ~FullBudget() {
        others.reset();
        budget.set_capacity(capacity);
    }
};

// What an answer's value holds is what its room says, for every response
// type: the body's room becomes the value's, and a JSON tree's room was
// taken, by its text's bound, before it was built.
TEST(HttpModuleHeld, AnAnswersRoomIsWhatItsValueHolds) {
    struct Case {
        std::string name;
        int type;
        std::string body;
        std::string content_type = {};
    };
    std::string zeros = "[0";
    for (int i = 0; i < 200000; ++i) zeros += ",0";
    zeros += "]";
    // Texts that are not their bodies' bytes, made beside them.
    std::string legacy(300000, '\0');
    for (std::size_t i = 0; i < legacy.size(); ++i) legacy[i] = static_cast<char>(0x80 + i % 0x80);
    std::string broken(300000, 't');
    for (std::size_t i = 0; i < broken.size(); i += 5) broken[i] = '\xE9';
    std::string members = "{";
    for (int i = 0; i < 5000; ++i) members += fmt::format("{}\"a rather long key number {}\":\"\\u00e9 value {}\"", i ? "," : "", i, std::string(40, 'v'));
    members += "}";
    const std::vector<Case> cases = {
        {"zeros", 1, zeros},
        {"members", 1, members},
        {"nested", 1, "[[[[1,2,[3]],{\"k\":[true,null,\"" + std::string(100, 's') + "\"]}]]]"},
        {"text", 2, legacy, "text/plain; charset=windows-1252"},
        {"broken-text", 2, broken},
        {"binary", 3, std::string(300000, 'b')},
    };
    std::map<std::string, const Case*> by_path;
    for (const auto& c : cases) by_path["/" + c.name] = &c;
    RawServer raw([&](const std::string& request) {
        const std::size_t start = request.find(' ') + 1;
        auto found = by_path.find(request.substr(start, request.find(' ', start) - start));
        if (found == by_path.end()) return std::string("HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
        const Case& c = *found->second;
        const std::string type = c.content_type.empty() ? "" : "Content-Type: " + c.content_type + "\r\n";
        return "HTTP/1.1 200 OK\r\nConnection: close\r\n" + type + "Content-Length: " + std::to_string(c.body.size()) +
               "\r\n\r\n" + c.body;
    });
    Module module({raw.url("/*")});
    const auto id = module.create();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cmd = decode_http_cmd_buffered({{"cmd", "httpRequest"},
                                             {"client", id},
                                             {"options", {{"method", "GET"}, {"url", raw.url("/" + c.name)}, {"responseType", c.type}}}});
        ASSERT_TRUE(cmd);
        auto answer = http_cmd_run(std::move(*cmd), module.scopes, module.limits);
        ASSERT_TRUE(answer) << answer.error().render();
        const Json& data = answer->value["data"];
        std::uint64_t holds = 0;
        if (c.type == 1) {
            holds = json_tree_bytes(data);
            EXPECT_GE(json_tree_bound(c.body), holds);
            // Each value is one slot at least.
            if (c.name == "zeros") {
                EXPECT_GE(holds, 200001 * sizeof(Json));
            }
        } else if (c.type == 2) {
            const auto& text = data.get_ref<const std::string&>();
            holds = text.capacity();
            EXPECT_EQ(text, decode_body_text(std::string_view(c.body), c.content_type));
            EXPECT_GT(text.size(), c.body.size());
        } else {
            holds = data.get_binary().capacity();
            EXPECT_EQ(data.get_binary().size(), c.body.size());
        }
        EXPECT_EQ(answer->held.bytes(), holds);
    }
}

// A JSON answer whose tree cannot fit in its request's share is refused
// with the budget's text before its tree is built.
TEST(HttpModuleHeld, ATreeThatCannotFitIsNotBuilt) {
    std::string zeros = "[0";
    for (int i = 0; i < 100000; ++i) zeros += ",0";
    zeros += "]";
    RawServer raw([&](const std::string&) {
        return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(zeros.size()) + "\r\n\r\n" + zeros;
    });
    Module module({raw.url("/*")});
    const auto id = module.create();
    // Room for the body, not for its tree beside what others hold.
    FullBudget full(4 << 20);
    full.others->shrink(2 << 20);
    const std::string answer = module.request(id, {{"method", "GET"}, {"url", raw.url("/z")}});
    EXPECT_NE(answer.find("the client's memory budget of"), std::string::npos) << answer;
    EXPECT_NE(answer.find(fmt::format("has no room for {} more bytes", json_tree_bound(zeros))), std::string::npos) << answer;
}

// Requests waiting for room: their number is bounded, each holds no
// descriptor, and a request's timeout counts while it waits. Each wait is
// ended by one thing only (room, its own timeout, the budget's wait limit),
// so that what ends it, not the order of timers, is judged.
TEST(HttpModuleHeld, RequestsWaitingForRoomAreBoundedAndTimeOut) {
    auto dir = std::filesystem::temp_directory_path() / ("zavik-http-queued-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "f";
    std::ofstream(file) << std::string(1000, 'f');
    SilentServer silent;
    RawServer raw([](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n[]"); });
    Module module({silent.url("/*"), raw.url("/*")});
    ASSERT_TRUE(grant_directory(module.scopes.fs, dir, true));
    module.limits.max_queued = 20;
    const auto id = module.create();
    const std::size_t before = http_waiting_requests();
    const std::uint64_t reserved = base::client_budget().reserved();

    std::atomic<int> answered{0};
    std::map<std::string, std::string> refusals;  // by the request's name
    std::mutex refusals_mutex;
    auto send = [&](const std::string& name, Json options) {
        auto cmd = decode_http_cmd_buffered({{"cmd", "httpRequest"}, {"client", id}, {"options", std::move(options)}});
        ASSERT_TRUE(cmd);
        http_cmd_start(std::move(*cmd), module.scopes, module.limits, [&, name](std::expected<HeldValue, ChainedError> result) {
            if (!result) {
                std::lock_guard lock(refusals_mutex);
                refusals[name] = result.error().render();
            }
            ++answered;
        });
    };
    auto refusal = [&](const std::string& name) {
        std::lock_guard lock(refusals_mutex);
        return refusals.contains(name) ? refusals[name] : std::string("<none>");
    };
    const Json form = {{"type", "Form"}, {"payload", {{"doc", {{"file", file.string()}}}}}};
    {
        // No wait limit and no timeouts: the queue stays full until room comes.
        FullBudget full(4 << 20);
        // The first one sets up the module's timers; the others add nothing.
        send("form0", {{"method", "POST"}, {"url", raw.url("/form")}, {"body", form}});
        const std::size_t descriptors = descriptor_count();
        for (int i = 1; i < 20; ++i) send(fmt::format("form{}", i), {{"method", "POST"}, {"url", raw.url("/form")}, {"body", form}});
        EXPECT_EQ(http_waiting_requests(), before + 20);
        EXPECT_EQ(descriptor_count(), descriptors);
        // Past the bound: refused at once.
        send("over", {{"method", "POST"}, {"url", raw.url("/over")}, {"body", form}});
        EXPECT_EQ(answered, 1);
        EXPECT_EQ(refusal("over"), "at most 20 HTTP requests may wait for room in the client's memory budget at once");
        full.others.reset();
        ASSERT_TRUE(eventually([&] { return answered == 21; }));
        EXPECT_EQ(refusals.size(), 1u) << refusal("form0");
        EXPECT_EQ(http_waiting_requests(), before);
        // Their answers' room is back, so that nothing can grant the next ones.
        ASSERT_TRUE(eventually([&] { return base::client_budget().reserved() <= reserved; }));
    }
    {
        FullBudget full(4 << 20);
        // Ended by its timeout alone, as a request whose time ends on the wire is answered.
        send("late", {{"method", "POST"}, {"url", silent.url("/late")}, {"body", form}, {"timeout", {{"secs", 0}, {"nanos", 200000000}}}});
        // Ended by the budget's wait limit alone.
        full.budget.set_wait_limit(std::chrono::milliseconds(100));
        send("limited", {{"method", "POST"}, {"url", silent.url("/limited")}, {"body", form}});
        full.budget.set_wait_limit(std::nullopt);
        ASSERT_TRUE(eventually([&] { return answered == 23; }));
        EXPECT_TRUE(refusal("late").starts_with(fmt::format(
            "Network Error: error sending request for url ({}): operation timed out", silent.url("/late"))))
            << refusal("late");
        EXPECT_TRUE(refusal("late").ends_with("operation timed out"));
        EXPECT_NE(refusal("limited").find("the client's memory budget of 4194304 bytes has no room for"), std::string::npos)
            << refusal("limited");
        EXPECT_EQ(http_waiting_requests(), before);
    }
    std::filesystem::remove_all(dir);
}

// Clients made, used and dropped over and over, each with a request to a
// server that never answers (and no timeout) on the wire, in its client's
// queue, or waiting for room in the budget: every request is answered once,
// with the dropped client's error, when its client is dropped, and the
// descriptors and the budget's books come back.
TEST(HttpModuleHeld, DroppingAClientAnswersEachOfItsRequestsAtOnce) {
    SilentServer silent;
    Module module({silent.url("/*")});
    module.limits.client.max_in_flight = 1;
    std::promise<void> warm;
    start_task([&] { warm.set_value(); });
    warm.get_future().wait();
    services::http_transfer_counts();
    auto& budget = base::client_budget();
    const auto dir = std::filesystem::temp_directory_path() / ("zavik-http-drop-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string form_file = (dir / "f").native();
    std::ofstream(form_file) << std::string(1000, 'f');
    ASSERT_TRUE(grant_directory(module.scopes.fs, dir, true));
    struct Answers {
        std::mutex mutex;
        std::vector<int> count;
        std::vector<std::string> wrong;
    };
    auto answers = std::make_shared<Answers>();
    auto start = [&](std::uint32_t client, Json options) {
        auto cmd = decode_http_cmd_buffered({{"cmd", "httpRequest"}, {"client", client}, {"options", std::move(options)}});
        ASSERT_TRUE(cmd);
        std::size_t index = 0;
        {
            std::lock_guard lock(answers->mutex);
            index = answers->count.size();
            answers->count.push_back(0);
        }
        http_cmd_start(std::move(*cmd), module.scopes, module.limits,
                       [answers, index](std::expected<HeldValue, ChainedError> result) {
                           std::lock_guard lock(answers->mutex);
                           ++answers->count[index];
                           const std::string text = result ? "answered" : result.error().render();
                           if (text != "http client dropped or not initialized") answers->wrong.push_back(text);
                       });
    };
    // One cycle first, so that what is made once (the runtime's timer
    // driver) is there before the counting.
    std::uint64_t reserved = 0;
    std::size_t descriptors = 0;
    constexpr int kCycles = 200;
    for (int i = -1; i < kCycles; ++i) {
        if (i == 0) {
            ASSERT_TRUE(eventually([&] {
                std::lock_guard lock(answers->mutex);
                return std::count(answers->count.begin(), answers->count.end(), 0) == 0;
            }));
            ASSERT_TRUE(eventually([] { return services::http_transfer_counts().running == 0; }));
            std::lock_guard lock(answers->mutex);
            answers->count.clear();
            reserved = budget.reserved();
            descriptors = descriptor_count();
        }
        const auto id = Json::parse(module.call({{"cmd", "createClient"}})).get<std::uint32_t>();
        // One on the wire, one in its client's queue.
        start(id, {{"method", "GET"}, {"url", silent.url("/stall")}});
        start(id, {{"method", "GET"}, {"url", silent.url("/queued")}});
        if (i % 20 == 0 || i < 0) {
            // One waiting in the budget's queue: its form file needs room
            // that others hold.
            FullBudget full(budget.reserved() + (4 << 10));
            start(id, {{"method", "POST"}, {"url", silent.url("/form")}, {"body", {{"type", "Form"}, {"payload", {{"doc", {{"file", form_file}}}}}}}});
            EXPECT_TRUE(eventually([&] { return http_waiting_requests() == 1; }));
            module.call({{"cmd", "dropClient"}, {"client", id}});
            EXPECT_EQ(http_waiting_requests(), 0u);
        } else {
            module.call({{"cmd", "dropClient"}, {"client", id}});
        }
    }
    const std::size_t expected = kCycles * 2 + kCycles / 20;
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(answers->mutex);
        return answers->count.size() == expected && std::count(answers->count.begin(), answers->count.end(), 0) == 0;
    }));
    EXPECT_TRUE(eventually([] {
        const auto counts = services::http_transfer_counts();
        return counts.running == 0 && counts.queued == 0;
    }));
    EXPECT_TRUE(eventually([&] { return descriptor_count() <= descriptors; })) << descriptor_count() << " " << descriptors;
    EXPECT_TRUE(eventually([&] { return budget.reserved() <= reserved; })) << budget.reserved() << " " << reserved;
    std::lock_guard lock(answers->mutex);
    EXPECT_EQ(std::count(answers->count.begin(), answers->count.end(), 1), static_cast<std::ptrdiff_t>(expected));
    EXPECT_TRUE(answers->wrong.empty()) << answers->wrong.size() << " wrong, the first: " << answers->wrong.front();
    std::filesystem::remove_all(dir);
}

// Every wait for room ends once, counted from the call: with the budget
// full, 40 GETs on one client (16 on the wire, their answers paused for
// room, the rest in the client's queue) are all answered with the budget's
// text by their one deadline. The budget's own wait limit is left unset
// here, so nothing else could end their waits.
TEST(HttpModuleHeld, EveryWaitForRoomEndsAtTheRequestsOneDeadline) {
    Loopback server;
    // One request a connection, so that no server thread waits on a
    // connection that the client keeps.
    server.server().set_keep_alive_max_count(1);
    server.server().Get("/body", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(64 << 10, 'b'), "text/plain");
    });
    server.start();
    Module module({server.url("/*")});
    module.limits.wait_limit = std::chrono::milliseconds(300);
    const auto id = module.create();
    FullBudget full(4 << 20);
    struct Answers {
        std::mutex mutex;
        std::vector<std::string> texts;
    };
    // Shared: answers that come after a failed wait still have their place.
    auto answers = std::make_shared<Answers>();
    constexpr std::size_t kRequests = 40;
    for (std::size_t i = 0; i < kRequests; ++i) {
        auto cmd = decode_http_cmd_buffered(
            {{"cmd", "httpRequest"}, {"client", id}, {"options", {{"method", "GET"}, {"url", server.url("/body")}, {"responseType", 2}}}});
        ASSERT_TRUE(cmd);
        http_cmd_start(std::move(*cmd), module.scopes, module.limits, [answers](std::expected<HeldValue, ChainedError> result) {
            std::lock_guard lock(answers->mutex);
            answers->texts.push_back(result ? "answered" : result.error().render());
        });
    }
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(answers->mutex);
        return answers->texts.size() == kRequests;
    }, std::chrono::seconds(60)));
    std::lock_guard lock(answers->mutex);
    EXPECT_EQ(answers->texts.size(), kRequests);
    for (const auto& text : answers->texts) {
        EXPECT_NE(text.find("the client's memory budget of 4194304 bytes has no room for"), std::string::npos) << text;
    }
}

// A request that waits for room holds its record counted in its share: a
// body of text or bytes that finds no room is refused at once with the
// budget's text and is never queued, and a form waits with the bytes of
// its fields reserved until its wait ends.
TEST(HttpModuleHeld, AWaitingRequestsRecordIsCounted) {
    auto dir = std::filesystem::temp_directory_path() / ("zavik-http-record-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "f";
    std::ofstream(file) << std::string(1 << 20, 'f');
    SilentServer silent;
    Module module({silent.url("/*")});
    ASSERT_TRUE(grant_directory(module.scopes.fs, dir, true));
    module.limits.wait_limit = std::chrono::milliseconds(200);
    const auto id = module.create();
    FullBudget full(8 << 20);
    // Room for 512 KiB, not for any of the bodies below.
    full.others->shrink(512 << 10);
    constexpr std::size_t kBody = 768 << 10;
    constexpr std::size_t kField = 256 << 10;
    struct Case {
        std::string name;
        Json body;
        bool waits;
    };
    const std::vector<Case> cases = {
        {"text", {{"type", "Text"}, {"payload", std::string(kBody, 't')}}, false},
        {"bytes", {{"type", "Bytes"}, {"payload", Json(std::vector<int>(kBody, 7))}}, false},
        {"form", {{"type", "Form"}, {"payload", {{"note", std::string(kField, 'n')}, {"doc", {{"file", file.string()}}}}}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t waiting = http_waiting_requests();
        const std::uint64_t reserved = full.budget.reserved();
        auto answer = std::make_shared<std::promise<std::string>>();
        auto cmd = decode_http_cmd_buffered(
            {{"cmd", "httpRequest"}, {"client", id}, {"options", {{"method", "POST"}, {"url", silent.url("/r")}, {"body", c.body}}}});
        ASSERT_TRUE(cmd);
        http_cmd_start(std::move(*cmd), module.scopes, module.limits, [answer](std::expected<HeldValue, ChainedError> result) {
            answer->set_value(result ? "answered" : result.error().render());
        });
        auto answered = answer->get_future();
        if (c.waits) {
            EXPECT_EQ(http_waiting_requests(), waiting + 1);
            EXPECT_GE(full.budget.reserved(), reserved + kField);
        } else {
            ASSERT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::ready);
            EXPECT_EQ(http_waiting_requests(), waiting);
        }
        ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_NE(answered.get().find("the client's memory budget of 8388608 bytes has no room for"), std::string::npos);
        EXPECT_TRUE(eventually([&] { return http_waiting_requests() == waiting && full.budget.reserved() == reserved; }));
    }
    std::filesystem::remove_all(dir);
}

// A page's clients hold its room: each client's record is in the page's
// share until the client is dropped, so a page past its share is refused
// createClient with the budget's text while another page is not.
TEST(HttpModuleHeld, AClientsRecordIsHeldInItsPagesShare) {
    constexpr std::uint64_t kRecord = config::limits::kHttpClientRecordBytes;
    auto& budget = base::client_budget();
    Module page;
    page.page_share = budget.make_share(3 * kRecord + kRecord / 2);
    Module other;
    other.page_share = budget.make_share(kRecord);
    const std::uint64_t reserved = budget.reserved();
    for (int i = 0; i < 3; ++i) page.create();
    EXPECT_EQ(page.page_share->reserved(), 3 * kRecord);
    EXPECT_EQ(page.call({{"cmd", "createClient"}}), "error: " + budget.exceeded_message(kRecord));
    EXPECT_EQ(page.page_share->reserved(), 3 * kRecord);
    other.create();
    EXPECT_EQ(other.page_share->reserved(), kRecord);
    EXPECT_EQ(budget.reserved(), reserved + 4 * kRecord);
    // Dropping a client gives its page the room back.
    page.call({{"cmd", "dropClient"}, {"client", page.created.back()}});
    page.created.pop_back();
    EXPECT_EQ(page.page_share->reserved(), 2 * kRecord);
    page.create();
    EXPECT_EQ(page.page_share->reserved(), 3 * kRecord);
    for (auto id : page.created) page.call({{"cmd", "dropClient"}, {"client", id}});
    page.created.clear();
    EXPECT_EQ(page.page_share->reserved(), 0u);
    EXPECT_EQ(budget.reserved(), reserved + kRecord);
}

// What a page's requests hold is its room: a request's share lies inside
// its page's, so an answer counts in the page's share while the page holds
// it, and one larger than what the page has left is refused with the
// budget's text although its own share and the budget have room for it.
TEST(HttpModuleHeld, ARequestsShareLiesInsideItsPages) {
    constexpr std::uint64_t kRecord = config::limits::kHttpClientRecordBytes;
    constexpr std::size_t kSmall = 256 << 10;
    constexpr std::size_t kLarge = 8 << 20;
    RawServer raw([](const std::string& request) {
        const std::size_t size = request.starts_with("GET /large ") ? kLarge : kSmall;
        return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
               std::string(size, 'b');
    });
    auto& budget = base::client_budget();
    Module page({raw.url("/*")});
    // Room for a client, the small answer and what is read ahead of it.
    page.page_share = budget.make_share(kRecord + (4 << 20));
    page.limits.wait_limit = std::chrono::milliseconds(200);
    ASSERT_GT(page.limits.request_share_bytes, kLarge);
    const auto id = page.create();
    {
        auto cmd = decode_http_cmd_buffered(
            {{"cmd", "httpRequest"}, {"client", id}, {"options", {{"method", "GET"}, {"url", raw.url("/small")}, {"responseType", 3}}}});
        ASSERT_TRUE(cmd);
        auto answer = http_cmd_run(std::move(*cmd), page.scopes, page.limits, page.page_share);
        ASSERT_TRUE(answer) << answer.error().render();
        EXPECT_EQ(answer->value["data"].get_binary().size(), kSmall);
        EXPECT_EQ(page.page_share->reserved(), kRecord + answer->held.bytes());
        EXPECT_GE(answer->held.bytes(), kSmall);
    }
    EXPECT_EQ(page.page_share->reserved(), kRecord);
    const std::string refused = page.request(id, {{"method", "GET"}, {"url", raw.url("/large")}, {"responseType", 3}});
    EXPECT_NE(refused.find(fmt::format("the client's memory budget of {} bytes has no room for", budget.capacity())),
              std::string::npos)
        << refused.substr(0, 300);
    EXPECT_TRUE(eventually([&] { return page.page_share->reserved() == kRecord; }));
}

}  // namespace
}  // namespace zavik::core::endpoints::http
