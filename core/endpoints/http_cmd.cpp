/*
 * Turns a JSON command into a typed Cmd or a decode error, checking headers, URLs, durations and
 * response types on the way. decode_http_cmd picks the variant by its tag and hands the fields to
 * a setter, which calls the decoder for that field's type; nested records repeat the pattern one
 * level down. Field tables and setters are tied by position: a setter gets the index of the field
 * in its table. Failures come back as the error side of Decoded, and no state is kept between
 * calls.
 */
#include "core/endpoints/http_cmd.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "base/text_hash.hpp"
#include "core/endpoints/cmd_fields.hpp"

namespace zavik::core::endpoints::http {
namespace {

using base::Field;
using base::Presence;
using base::RecordLayout;

// The position here is the index decode_http_cmd switches on, with httpRequest as its default
// case, so a new or moved name needs the switch changed with it.
constexpr std::string_view kNames[] = {"createClient", "dropClient", "httpRequest"};
constexpr base::InternalTag kTag{"cmd", "internally tagged enum Cmd", kNames};

constexpr Field kCreateClientFields[] = {{"options", Presence::optional}};
constexpr Field kDropClientFields[] = {{"client"}};
constexpr Field kHttpRequestFields[] = {{"client"}, {"options"}};
constexpr Field kClientBuilderFields[] = {{"maxRedirections", Presence::optional}, {"connectTimeout", Presence::optional}};
// The order is the one decode_http_request_builder switches on: 0 is method, and 6, responseType,
// lands in the default case. Moving an entry without its case would send a value to the wrong
// decoder.
constexpr Field kRequestFields[] = {{"method"},
                                    {"url"},
                                    {"query", Presence::optional},
                                    {"headers", Presence::optional},
                                    {"body", Presence::optional},
                                    {"timeout", Presence::optional},
                                    {"responseType", Presence::optional}};
constexpr Field kDurationFields[] = {{"secs"}, {"nanos"}};
constexpr Field kFileFieldFields[] = {{"file"}, {"mime", Presence::optional}, {"fileName", Presence::optional}};
constexpr RecordLayout kClientBuilderLayout{"struct ClientBuilder", kClientBuilderFields};
constexpr RecordLayout kRequestLayout{"struct HttpRequestBuilder", kRequestFields};
constexpr RecordLayout kDurationLayout{"struct Duration", kDurationFields};
constexpr RecordLayout kFileFieldLayout{"struct FileField", kFileFieldFields};

// A kind added at the end would fall into decode_body's default case and be read as bytes unless
// it gets a case of its own.
constexpr std::string_view kBodyKinds[] = {"Form", "Json", "Text", "Bytes"};
constexpr base::AdjacentTag kBodyTag{"type", "payload", "adjacently tagged enum Body", kBodyKinds};

bool is_token_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also matches the terminating zero of its list, so a zero byte has to be ruled out
    // first or it would count as a token character.
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (!is_token_char(c)) return false;
    }
    return true;
}

// Tab is the one control character let through; bytes from 0x80 up pass too, since the loop reads
// them as unsigned. An empty value is accepted, unlike an empty name.
bool valid_header_value(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

// One bad pair fails the whole map. Pairs arriving as Accept=a, X-Id=1, accept=b come out as
// accept=b, x-id=1.
Decoded<std::vector<std::pair<std::string, std::string>>> decode_headers(const Json& value) {
    auto pairs = base::decode_string_map(value);
    if (!pairs) return pairs;
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(pairs->size());
    // A name keeps the place where it first came and takes its last value.
    base::TextMap<std::size_t> place;
    place.reserve(pairs->size());
    for (auto& [name, text] : *pairs) {
        if (!valid_header_name(name) || !valid_header_value(text)) {
            return base::fail(base::custom_error(fmt::format("invalid header `{}` `{}`", name, text)));
        }
        // Lowered only after the check, so the error shows the name as it was given; ASCII is
        // enough because a token has no other letters.
        std::string lower = name;
        for (auto& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        // `lower` is copied into the map, which leaves it free to be moved into `out`; out.size()
        // is the index the new pair is about to take.
        auto [at, fresh] = place.try_emplace(lower, out.size());
        if (fresh) {
            out.emplace_back(std::move(lower), std::move(text));
        } else {
            out[at->second].second = std::move(text);
        }
    }
    return out;
}

Decoded<base::Url> decode_url(const Json& value) {
    auto text = base::decode_string(value);
    if (!text) return base::fail(std::move(text.error()));
    auto url = base::Url::parse(*text);
    if (!url) return base::fail(base::custom_error(std::string(base::url_error_text(url.error()))));
    return std::move(*url);
}

Decoded<FilePart> decode_file_part(const Json& value) {
    FilePart out;
    auto r = base::decode_untagged("FilePart", {
        [&](DecodeContext) -> Status { return assign(out.value, decode_path(value)); },
        [&](DecodeContext) -> Status { return assign(out.value, base::decode_byte_list(value)); },
    });
    if (!r) return base::fail(std::move(r.error()));
    return out;
}

// A plain string is a text field, never a path: a path counts as a file only under the "file" key
// of an object.
Decoded<FormPart> decode_form_part(const Json& value) {
    FormPart out;
    auto r = base::decode_untagged("FormPart", {
        [&](DecodeContext) -> Status { return assign(out.value, base::decode_string(value)); },
        [&](DecodeContext ctx) -> Status {
            // The file field is taken in its object form only.
            if (!value.is_object()) return base::fail(base::invalid_type_of(value, kFileFieldLayout.expecting));
            auto field = decode_fields<FileField>(ctx, value, kFileFieldLayout, [](FileField& f, std::size_t i, const Json& v, DecodeContext) -> Status {
                if (i == 0) return assign(f.file, decode_file_part(v));
                if (i == 1) return assign(f.mime, base::decode_string(v));
                return assign(f.fileName, base::decode_string(v));
            });
            return assign(out.value, std::move(field));
        },
    });
    if (!r) return base::fail(std::move(r.error()));
    return out;
}

Decoded<FormBody> decode_form_body(const Json& value) {
    FormBody out;
    auto r = base::decode_map(value, [&](const std::string& name, const Json& part) -> Status {
        auto p = decode_form_part(part);
        if (!p) return base::fail(std::move(p.error()));
        out.emplace_back(name, std::move(*p));
        return base::ok();
    });
    if (!r) return base::fail(std::move(r.error()));
    return out;
}

Decoded<ClientBuilder> decode_client_builder(DecodeContext ctx, const Json& value) {
    return decode_fields<ClientBuilder>(ctx, value, kClientBuilderLayout, [](ClientBuilder& b, std::size_t i, const Json& v, DecodeContext) -> Status {
        if (i == 0) return assign(b.maxRedirections, base::decode_u64(v));
        return assign(b.connectTimeout, decode_wire_duration(v));
    });
}

}  // namespace

// Takes a bare number as whole seconds, or an object of secs and nanos. An object with 1 s and
// 2500000000 ns becomes 3 s and 500000000 ns.
Decoded<WireDuration> decode_wire_duration(const Json& value) {
    WireDuration out;
    bool overflow = false;
    auto r = base::decode_untagged("WireDuration", {
        [&](DecodeContext) -> Status { return assign(out.secs, base::decode_u64(value)); },
        [&](DecodeContext ctx) -> Status {
            std::uint64_t secs = 0;
            std::uint32_t nanos = 0;
            auto rec = base::decode_record(ctx, value, kDurationLayout, [&](std::size_t i, const Json& v, DecodeContext) -> Status {
                if (i == 0) return assign(secs, base::decode_u64(v));
                return assign(nanos, base::decode_u32(v));
            });
            if (!rec) return rec;
            // A 32-bit count holds at most 4294967295 ns, so the carry is at most 4.
            std::uint64_t carry = nanos / 1'000'000'000u;
            // Compared by subtraction because secs + carry could wrap round. With secs at the
            // 64-bit maximum, 999999999 ns still fits (carry 0) and 1000000000 ns does not.
            if (secs > std::numeric_limits<std::uint64_t>::max() - carry) {
                // Reported as a match with the flag set, so that the specific overflow error is
                // made after decode_untagged returns instead of being passed to it as a failed
                // alternative.
                overflow = true;
                return base::ok();
            }
            out.secs = secs + carry;
            out.nanos = nanos % 1'000'000'000u;
            return base::ok();
        },
    });
    if (!r) return base::fail(std::move(r.error()));
    if (overflow) return base::fail(base::custom_error("overflow deserializing Duration"));
    return out;
}

Decoded<ResponseType> decode_response_type(const Json& value) {
    auto n = base::decode_u16(value);
    if (!n) return base::fail(std::move(n.error()));
    // The range has to match the enum's values, as the cast below checks nothing: 0 and 4 are
    // refused here.
    if (*n < 1 || *n > 3) return base::fail(base::invalid_value(std::to_string(*n), "one of: 1, 2, 3"));
    return static_cast<ResponseType>(*n);
}

Decoded<Body> decode_body(DecodeContext ctx, const Json& value) {
    Body out;
    auto r = base::decode_adjacently_tagged(ctx, value, kBodyTag, [&](std::size_t kind, const Json* payload, DecodeContext) -> Status {
        // A missing payload is an error for all four kinds, and the check must come before the
        // switch, whose cases dereference the pointer.
        if (payload == nullptr) return base::fail(base::missing_content(kBodyTag));
        switch (kind) {
            case 0: return assign(out.value, decode_form_body(*payload));
            case 1: out.value = base::without_repeat_marks(*payload); return base::ok();
            case 2: return assign(out.value, base::decode_string(*payload));
            default: return assign(out.value, base::decode_byte_list(*payload));
        }
    });
    if (!r) return base::fail(std::move(r.error()));
    return out;
}

// Only the body's decoder is given the context `c`; the others take the value alone.
Decoded<HttpRequestBuilder> decode_http_request_builder(DecodeContext ctx, const Json& value) {
    return decode_fields<HttpRequestBuilder>(ctx, value, kRequestLayout, [](HttpRequestBuilder& b, std::size_t i, const Json& v, DecodeContext c) -> Status {
        switch (i) {
            case 0: return assign(b.method, base::decode_string(v));
            case 1: return assign(b.url, decode_url(v));
            case 2: return assign(b.query, base::decode_string_map(v));
            case 3: return assign(b.headers, decode_headers(v));
            case 4: return assign(b.body, decode_body(c, v));
            case 5: return assign(b.timeout, decode_wire_duration(v));
            default: return assign(b.responseType, decode_response_type(v));
        }
    });
}

Decoded<Cmd> decode_http_cmd(DecodeContext ctx, const Json& value) {
    auto tagged = base::decode_internally_tagged(ctx, value, kTag);
    if (!tagged) return base::fail(std::move(tagged.error()));
    const auto& t = *tagged;
    switch (t.index) {
        case 0: {
            RecordLayout layout{"struct variant Cmd::CreateClient", kCreateClientFields};
            return decode_command_fields<Cmd, CreateClient>(t, layout, [](CreateClient& r, std::size_t, const Json& v, DecodeContext c) {
                return assign(r.options, decode_client_builder(c, v));
            });
        }
        case 1: {
            RecordLayout layout{"struct variant Cmd::DropClient", kDropClientFields};
            return decode_command_fields<Cmd, DropClient>(t, layout, [](DropClient& r, std::size_t, const Json& v, DecodeContext) {
                return assign(r.client, base::decode_u32(v));
            });
        }
        default: {
            RecordLayout layout{"struct variant Cmd::HttpRequest", kHttpRequestFields};
            return decode_command_fields<Cmd, HttpRequest>(t, layout, [](HttpRequest& r, std::size_t i, const Json& v, DecodeContext c) -> Status {
                if (i == 0) return assign(r.client, base::decode_u32(v));
                return assign(r.options, decode_http_request_builder(c, v));
            });
        }
    }
}

// Both short forms run the same decoder; the context they start with is handed down through the
// setters to the nested records and the body.
Decoded<Cmd> decode_http_cmd(const Json& value) { return decode_http_cmd(DecodeContext::direct(), value); }
Decoded<Cmd> decode_http_cmd_buffered(const Json& value) { return decode_http_cmd(DecodeContext::held(), value); }

}  // namespace zavik::core::endpoints::http
