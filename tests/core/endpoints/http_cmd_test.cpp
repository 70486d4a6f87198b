/*
 * Checks how the JSON text of an http command becomes a typed `http::Cmd`, and which error text
 * answers input that does not fit. `decode_as` covers accepted input, whose variant is unpacked
 * with `std::get`, which throws when another alternative was decoded. `check_rows` covers tables
 * that pair an input with its expected text, or with `kOk`. Nothing is sent here, so a client
 * number such as 7 need not belong to an existing client.
 */
#include "tests/core/cmd_test_util.hpp"

using namespace cmdtest;
namespace http = zavik::core::endpoints::http;

TEST(HttpCmd, Decodes) {
    // An absent `options` and an explicit null must decode to the same value, a `CreateClient`
    // with nothing set.
    EXPECT_EQ(decode_as<http::Cmd>(ModuleKind::Http, R"({"cmd":"createClient"})"), http::Cmd(http::CreateClient{}));
    EXPECT_EQ(decode_as<http::Cmd>(ModuleKind::Http, R"({"cmd":"createClient","options":null})"), http::Cmd(http::CreateClient{}));
    // The positional form: the command's name, then an array of its fields, where `options` is
    // itself an array in field order.
    auto c = std::get<http::CreateClient>(decode_as<http::Cmd>(ModuleKind::Http, R"(["createClient",[0,[5,1500000000]]])"));
    // Zero has to survive as a set value, since a client made with it follows no redirects.
    EXPECT_EQ(c.options->maxRedirections, 0u);
    // Nanoseconds past one second carry over: 5 s and 1500000000 ns become 6 s and 500000000 ns.
    EXPECT_EQ(c.options->connectTimeout, (http::WireDuration{6, 500000000}));

    // The body's `payload` comes before its `type` here, so decoding cannot rely on knowing the
    // type when it meets the payload.
    auto r = std::get<http::HttpRequest>(decode_as<http::Cmd>(ModuleKind::Http,
        R"({"cmd":"httpRequest","client":7,"options":{"method":"post","url":"HTTPS://Example.com","query":{"a":"b c"},
            "headers":{"Content-Type":"text/plain","X-A":"1"},"body":{"payload":{"f":"v","g":{"file":[104,105]}},"type":"Form"},
            "timeout":{"secs":5,"nanos":0},"responseType":3}})"));
    EXPECT_EQ(r.client, 7u);
    // The method keeps the page's spelling at this stage; decoding does not upper-case it.
    EXPECT_EQ(r.options.method, "post");
    // The URL is held parsed, which lower-cases scheme and host and gives an empty path its slash.
    EXPECT_EQ(r.options.url.str(), "https://example.com/");
    // Only the names are lower-cased; the values and the order stay as given.
    EXPECT_EQ(r.options.headers, (std::vector<std::pair<std::string, std::string>>{{"content-type", "text/plain"}, {"x-a", "1"}}));
    const auto& form = std::get<http::FormBody>(r.options.body->value);
    // Stops the test before the indexing below could run past the end. Fields keep the order of
    // the payload, `f` and then `g`.
    ASSERT_EQ(form.size(), 2u);
    EXPECT_EQ(std::get<std::string>(form[0].second.value), "v");
    // A `file` given as an array of numbers holds the bytes themselves; a path would be a string.
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(std::get<http::FileField>(form[1].second.value).file.value), (std::vector<std::uint8_t>{104, 105}));
    EXPECT_EQ(r.options.timeout, (http::WireDuration{5, 0}));
    EXPECT_EQ(r.options.responseType, http::ResponseType::Binary);

    // The command may also be given by index, 2 being `httpRequest`. The seven options are then
    // read by position: method, url, query, headers, body, timeout, responseType. The body is
    // likewise a pair of type and payload.
    auto j = std::get<http::HttpRequest>(decode_as<http::Cmd>(ModuleKind::Http,
        R"({"cmd":2,"client":1,"options":["GET","http://a/",null,null,["Json",{"k":[1]}],5,null]})"));
    EXPECT_EQ(std::get<Json>(j.options.body->value), Json::parse(R"({"k":[1]})"));
    // A bare number is a timeout in whole seconds.
    EXPECT_EQ(j.options.timeout, (http::WireDuration{5, 0}));
}

TEST(HttpCmd, Failures) {
    // Several rows sit right at a limit: 4294967296 is one past the largest u32, and 256 one past
    // u8. In the Duration row the seconds are already the largest u64, so the one second carried
    // from 1000000000 ns overflows. `["createClient"]` counts as length 0 because the name is not
    // a field; unlike the keyed form, the positional one may not omit `options`.
    check_rows(ModuleKind::Http, {
        {R"({"cmd":3})", "invalid value: integer `3`, expected variant index 0 <= i < 3", "invalid type: integer `3`, expected variant identifier"},
        {R"({"cmd":"dropClient"})", "missing field `client`"},
        {R"({"cmd":"dropClient","client":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"cmd":"httpRequest","client":1})", "missing field `options`"},
        {R"({"cmd":"httpRequest","client":1,"options":{"url":"http://a"}})", "missing field `method`"},
        {R"({"cmd":"httpRequest","client":1,"options":{"method":"GET","url":"nope"}})", "relative URL without a base"},
        {R"({"cmd":"httpRequest","client":1,"options":{"method":"GET","url":"http://a","headers":{"a b":"1"}}})", "invalid header `a b` `1`"},
        {R"({"cmd":"httpRequest","client":1,"options":{"method":"GET","url":"http://a","headers":{"a":"x\ny"}}})", "invalid header `a` `x\ny`"},
        {R"({"cmd":"httpRequest","client":1,"options":{"method":"GET","url":"http://a","responseType":0}})", "invalid value: 0, expected one of: 1, 2, 3"},
        {R"({"cmd":"httpRequest","client":1,"options":{"method":"GET","url":"http://a","responseType":4}})", "invalid value: 4, expected one of: 1, 2, 3"},
        {R"({"cmd":"httpRequest","client":1,"options":{"method":"GET","url":"http://a","timeout":-5}})", "data did not match any variant of untagged enum WireDuration"},
        {R"({"cmd":"httpRequest","client":1,"options":{"method":"GET","url":"http://a","timeout":"5"}})", "data did not match any variant of untagged enum WireDuration"},
        {R"({"cmd":"httpRequest","client":1,"options":{"method":"GET","url":"http://a","timeout":[18446744073709551615,1000000000]}})", "overflow deserializing Duration"},
        {R"({"cmd":"httpRequest","client":1,"options":{"method":"GET","url":"http://a","body":{"type":"Text"}}})", "missing field `payload`"},
        {R"({"cmd":"httpRequest","client":1,"options":{"method":"GET","url":"http://a","body":{"payload":"x"}}})", "missing field `type`"},
        {R"({"cmd":"httpRequest","client":1,"options":{"method":"GET","url":"http://a","body":{"type":"Xml","payload":"x"}}})",
         "unknown variant `Xml`, expected one of `Form`, `Json`, `Text`, `Bytes`"},
        {R"({"cmd":"httpRequest","client":1,"options":{"method":"GET","url":"http://a","body":{"type":"Form","payload":{"f":5}}}})",
         "data did not match any variant of untagged enum FormPart"},
        {R"({"cmd":"httpRequest","client":1,"options":{"method":"GET","url":"http://a","body":{"type":"Form","payload":{"f":null}}}})",
         "data did not match any variant of untagged enum FormPart"},
        {R"({"cmd":"httpRequest","client":1,"options":{"method":"GET","url":"http://a","body":{"type":"Form","payload":{"f":{"file":5}}}}})",
         "data did not match any variant of untagged enum FormPart"},
        {R"({"cmd":"httpRequest","client":1,"options":{"method":"GET","url":"http://a","body":{"type":"Form","payload":{"f":[1,2]}}}})",
         "data did not match any variant of untagged enum FormPart"},
        {R"({"cmd":"httpRequest","client":1,"options":{"method":"GET","url":"http://a","body":{"type":"Bytes","payload":[256]}}})",
         "invalid value: integer `256`, expected u8"},
        {R"({"cmd":"httpRequest","client":1,"options":["GET"]})", "invalid length 1, expected struct HttpRequestBuilder with 7 elements"},
        {R"(["createClient"])", "invalid length 0, expected struct variant Cmd::CreateClient with 1 element"},
    });
}

// Records refuse a repeated key; maps (query, headers) and a JSON body keep
// the last value.
TEST(HttpCmd, RepeatedKeys) {
    // The repeated `url` and `client` carry values that would not decode either, yet the duplicate
    // is what gets reported, so the key is judged before its second value.
    check_rows(ModuleKind::Http, {
        {R"({"cmd":"httpRequest","client":1,"options":{"method":"GET","method":"POST","url":"http://a/"}})", "duplicate field `method`"},
        {R"({"cmd":"httpRequest","client":1,"options":{"method":"GET","url":"http://a/","body":{"type":"Text","payload":"a","payload":"b"}}})", "duplicate field `payload`"},
        {R"({"cmd":"httpRequest","client":1,"options":{"method":"GET","url":"http://a/","body":{"type":"Text","type":"Json","payload":"a"}}})", "duplicate field `type`"},
        {R"({"cmd":"createClient","options":{"maxRedirections":1,"maxRedirections":2}})", "duplicate field `maxRedirections`"},
        {R"({"cmd":"httpRequest","client":1,"options":{"method":"GET","url":"http://a/","url":"not a url"}})", "duplicate field `url`"},
        {R"({"cmd":"dropClient","client":1,"client":"x"})", "duplicate field `client`"},
        {R"({"cmd":"httpRequest","client":1,"options":{"method":"GET","url":"http://a/","query":{"a":"1","a":"2"}}})", kOk},
    });
    // Header names in either case are one header: where the name first came,
    // with the value given last.
    auto h = std::get<http::HttpRequest>(decode_as<http::Cmd>(ModuleKind::Http,
        R"({"cmd":"httpRequest","client":1,"options":{"method":"GET","url":"http://a/",
            "headers":{"X-A":"1","b":"2","x-a":"3","B":"4","c":"5"}}})"));
    // Traced: `x-a` takes the first place with 1, `b` the second with 2; then 3 and 4 overwrite
    // them in place, and `c` is appended.
    EXPECT_EQ(h.options.headers, (std::vector<std::pair<std::string, std::string>>{{"x-a", "3"}, {"b", "4"}, {"c", "5"}}));
    auto r = std::get<http::HttpRequest>(decode_as<http::Cmd>(ModuleKind::Http,
        R"({"cmd":"httpRequest","client":1,"options":{"method":"GET","url":"http://a/","body":{"type":"Json","payload":{"k":1,"k":2}}}})"));
    // The next line dereferences the optional body, so its absence must end the test here.
    ASSERT_TRUE(r.options.body);
    // Comparing the dumped text shows that just one `k` is left, as well as which value won.
    EXPECT_EQ(std::get<Json>(r.options.body->value).dump(), R"({"k":2})");
}
