/*
 * Parses a text into a URL held as one serialised string with offsets, and derives the parts, the
 * origin, relative references and a replaced fragment from it. Url::parse cleans the input,
 * run_parser walks it byte by byte into a UrlRecord, resolving against the base's record, and
 * UrlBuilder::build writes the record out and notes where the parts lie. The accessors cut views
 * from the string by those offsets, so they rely on the exact layout that build gives.
 * UrlBuilder::record_of goes the other way, which lets a base or an edited URL use the same
 * record.
 */
#include "base/url.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "base/fatal.hpp"
#include "base/url_host.hpp"
#include "base/url_percent.hpp"

namespace zavik::base {

std::string_view url_error_text(UrlError error) {
    switch (error) {
    case UrlError::EmptyHost: return "empty host";
    case UrlError::IdnaError: return "invalid international domain name";
    case UrlError::InvalidPort: return "invalid port number";
    case UrlError::InvalidIpv4Address: return "invalid IPv4 address";
    case UrlError::InvalidIpv6Address: return "invalid IPv6 address";
    case UrlError::InvalidDomainCharacter: return "invalid domain character";
    case UrlError::RelativeUrlWithoutBase: return "relative URL without a base";
    case UrlError::RelativeUrlWithCannotBeABaseBase: return "relative URL with a cannot-be-a-base base";
    case UrlError::Overflow: return "URLs more than 4 GB are not supported";
    }
    fatal("unknown UrlError value");
}

namespace {

// The answer also decides which schemes have an origin and, together with "file", which are
// special, so a scheme added here changes how slashes, hosts and queries are parsed as well.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
    return default_port(scheme).has_value() || scheme == "file";
}

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Compares the segment in its encoded form: "%2e" and "%2E" count as a dot, so "." and ".."
// segments are resolved even when written with escapes.
bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
    return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
           equals_ignoring_case(s, "%2e%2e");
}

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

// The letter must end the text or be followed by a delimiter: "C:/x" and "C|" qualify, while "C:x"
// is an ordinary segment.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

}  // namespace

// The parsed components, before serialisation into a Url.
struct UrlRecord {
    std::string scheme;
    std::string username;
    std::string password;
    std::optional<std::string> host;  // serialised
    std::optional<std::uint16_t> port;
    bool opaque_path = false;
    std::string opaque;               // the path when opaque_path
    std::vector<std::string> path;    // the segments otherwise
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool special() const { return is_special_scheme(scheme); }

    void shorten_path() {
        if (scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
        if (!path.empty()) path.pop_back();
    }
};

struct UrlBuilder {
    // Splits a finished URL back into a record. The parts are copied in their encoded form, so
    // building the record again gives the same text; they must not be encoded a second time.
    static UrlRecord record_of(const Url& url) {
        UrlRecord r;
        r.scheme = std::string(url.scheme());
        r.username = std::string(url.username());
        r.password = std::string(url.password());
        if (auto host = url.host()) r.host = std::string(*host);
        r.port = url.port_;
        r.opaque_path = url.opaque_path_;
        std::string_view path = url.path();
        if (r.opaque_path) {
            r.opaque = std::string(path);
        } else {
            // A serialised list path is "/" followed by its segments joined by "/".
            while (!path.empty()) {
                path.remove_prefix(1);
                std::size_t slash = path.find('/');
                r.path.emplace_back(path.substr(0, slash));
                if (slash == std::string_view::npos) break;
                path.remove_prefix(slash);
            }
        }
        if (auto query = url.query()) r.query = std::string(*query);
        if (auto fragment = url.fragment()) r.fragment = std::string(*fragment);
        return r;
    }

    static std::expected<Url, UrlError> build(const UrlRecord& r) {
        Url url;
        std::string& h = url.href_;
        h = r.scheme;
        url.scheme_end_ = static_cast<std::uint32_t>(h.size());
        h += ':';
        url.has_host_ = r.host.has_value();
        if (r.host) {
            h += "//";
            if (!r.username.empty() || !r.password.empty()) {
                h += r.username;
                url.username_end_ = static_cast<std::uint32_t>(h.size());
                if (!r.password.empty()) {
                    h += ':';
                    h += r.password;
                }
                h += '@';
            } else {
                url.username_end_ = static_cast<std::uint32_t>(h.size());
            }
            url.host_start_ = static_cast<std::uint32_t>(h.size());
            h += *r.host;
            url.host_end_ = static_cast<std::uint32_t>(h.size());
            if (r.port) h += fmt::format(":{}", *r.port);
        } else {
            url.username_end_ = url.host_start_ = url.host_end_ = static_cast<std::uint32_t>(h.size());
            // Keeps a path that begins with "//" from reading as an authority.
            if (!r.opaque_path && r.path.size() > 1 && r.path[0].empty()) h += "/.";
        }
        url.port_ = r.port;
        // Taken after any "/." written above, so path() and record_of do not see that prefix and
        // building again adds it afresh.
        url.path_start_ = static_cast<std::uint32_t>(h.size());
        url.opaque_path_ = r.opaque_path;
        if (r.opaque_path) {
            h += r.opaque;
        } else {
            for (const auto& segment : r.path) {
                h += '/';
                h += segment;
            }
        }
        if (r.query) {
            url.query_start_ = static_cast<std::uint32_t>(h.size());
            h += '?';
            h += *r.query;
        }
        if (r.fragment) {
            url.fragment_start_ = static_cast<std::uint32_t>(h.size());
            h += '#';
            h += *r.fragment;
        }
        // The offsets were narrowed to 32 bits on the way and hold only if the finished text fits;
        // none exceeds the final size, so one test covers them. The input check in parse is not
        // enough, because encoding and the base can make the text longer.
        if (h.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(UrlError::Overflow);
        return url;
    }
};

namespace {

// What the parser expects at the current byte. Some states consume nothing: they pick a successor
// and step the pointer back so that it reads the same byte.
enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
    SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
    PathStart, Path, OpaquePath, Query, Fragment,
};

// No byte has this value as long as bytes are widened through unsigned char, as the loop does:
// 0xFF taken as a signed char would also be -1.
constexpr int kEof = -1;

// Leading and trailing C0 controls and spaces go; tabs and newlines go
// everywhere; invalid UTF-8 becomes U+FFFD as in a decoded text.
std::string preprocess(std::string_view input) {
    std::size_t begin = 0, end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    std::string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i)
        if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') out += input[i];
    return utf8_sanitize(out);
}

// Runs the state machine of the WHATWG URL Standard over the cleaned input and returns the record
// or the first error. Each turn reads one byte at `pointer`, or kEof past the end; a state that
// steps back before the loop's increment hands the same byte to its successor. `buffer` gathers
// the part being read and must be cleared before another part starts, unless it is left for the
// next state on purpose. `base` may be null and is tested before any state that relies on it is
// entered.
std::expected<UrlRecord, UrlError> run_parser(std::string_view input, const UrlRecord* base) {
    UrlRecord url;
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const auto fail = [](UrlError e) { return std::unexpected(e); };

    // The pointer may step one before the start ("decrease pointer by 1").
    std::ptrdiff_t pointer = 0;
    const auto size = static_cast<std::ptrdiff_t>(input.size());
    auto remaining = [&]() {
        return pointer + 1 < size ? input.substr(static_cast<std::size_t>(pointer + 1)) : std::string_view{};
    };
    for (;; ++pointer) {
        int c = pointer >= 0 && pointer < size ? static_cast<unsigned char>(input[static_cast<std::size_t>(pointer)])
                                               : kEof;
        switch (state) {
        case State::SchemeStart:
            if (is_ascii_alpha(c)) {
                buffer += ascii_lower(static_cast<char>(c));
                state = State::Scheme;
            } else {
                state = State::NoScheme;
                --pointer;
            }
            break;
        case State::Scheme:
            if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
                buffer += ascii_lower(static_cast<char>(c));
            } else if (c == ':') {
                url.scheme = std::move(buffer);
                buffer.clear();
                // Tested first because "file" is special too: the branches below would send it to
                // the authority states, where a special URL without a host fails.
                if (url.scheme == "file") {
                    state = State::File;
                } else if (url.special() && base && base->scheme == url.scheme) {
                    state = State::SpecialRelativeOrAuthority;
                } else if (url.special()) {
                    state = State::SpecialAuthoritySlashes;
                } else if (remaining().starts_with('/')) {
                    // The "/" seen ahead is consumed here, so PathOrAuthority looks at the byte
                    // after it: a second "/" opens an authority, and anything else belongs to a
                    // path.
                    state = State::PathOrAuthority;
                    ++pointer;
                } else {
                    url.opaque_path = true;
                    state = State::OpaquePath;
                }
            } else {
                // Not a scheme after all, as in "images/a.png" or an input that ends before a ":".
                // Reading starts over from the first byte, since -1 becomes 0 at the loop's
                // increment, and the letters gathered so far must be dropped.
                buffer.clear();
                state = State::NoScheme;
                pointer = -1;
            }
            break;
        case State::NoScheme:
            if (!base) return fail(UrlError::RelativeUrlWithoutBase);
            // A base with an opaque path, such as "mailto:x", accepts only a reference that starts
            // with "#"; its path and query are kept and the fragment is new.
            if (base->opaque_path && c != '#') return fail(UrlError::RelativeUrlWithCannotBeABaseBase);
            if (base->opaque_path) {
                url.scheme = base->scheme;
                url.opaque_path = true;
                url.opaque = base->opaque;
                url.query = base->query;
                url.fragment = "";
                state = State::Fragment;
            } else {
                state = base->scheme != "file" ? State::Relative : State::File;
                --pointer;
            }
            break;
        case State::SpecialRelativeOrAuthority:
            if (c == '/' && remaining().starts_with('/')) {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++pointer;
            } else {
                state = State::Relative;
                --pointer;
            }
            break;
        case State::PathOrAuthority:
            if (c == '/') {
                state = State::Authority;
            } else {
                state = State::Path;
                --pointer;
            }
            break;
        case State::Relative:
            url.scheme = base->scheme;
            if (c == '/' || (url.special() && c == '\\')) {
                state = State::RelativeSlash;
            } else {
                url.username = base->username;
                url.password = base->password;
                url.host = base->host;
                url.port = base->port;
                url.path = base->path;
                url.query = base->query;
                if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    url.query.reset();
                    url.shorten_path();
                    state = State::Path;
                    --pointer;
                }
            }
            break;
        case State::RelativeSlash:
            if (url.special() && (c == '/' || c == '\\')) {
                state = State::SpecialAuthorityIgnoreSlashes;
            } else if (c == '/') {
                state = State::Authority;
            } else {
                url.username = base->username;
                url.password = base->password;
                url.host = base->host;
                url.port = base->port;
                state = State::Path;
                --pointer;
            }
            break;
        case State::SpecialAuthoritySlashes:
            state = State::SpecialAuthorityIgnoreSlashes;
            if (c == '/' && remaining().starts_with('/'))
                ++pointer;
            else
                --pointer;
            break;
        case State::SpecialAuthorityIgnoreSlashes:
            if (c != '/' && c != '\\') {
                state = State::Authority;
                --pointer;
            }
            break;
        case State::Authority:
            if (c == '@') {
                // An "@" shows that the text before it belongs to the credentials. A second one
                // means the first did too, so it is put back in encoded form: in "a@b@h" the
                // buffer "b" becomes "%40b" and follows "a" in the username.
                if (at_sign_seen) buffer.insert(0, "%40");
                at_sign_seen = true;
                for (std::size_t i = 0; i < buffer.size(); ++i) {
                    // Only the first ":" separates username and password. The flag outlives this
                    // buffer, so everything after that colon goes to the password, even when
                    // another "@" brings a further piece.
                    if (buffer[i] == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    percent_encode_append(password_token_seen ? url.password : url.username,
                                          std::string_view(buffer).substr(i, 1), PercentEncodeSet::Userinfo);
                }
                buffer.clear();
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
                if (at_sign_seen && buffer.empty()) return fail(UrlError::EmptyHost);
                pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                state = State::Host;
            } else {
                buffer += static_cast<char>(c);
            }
            break;
        case State::Host:
            // A ":" inside brackets belongs to an IPv6 address: in "[::1]:80" only the last one
            // starts the port.
            if (c == ':' && !inside_brackets) {
                if (buffer.empty()) return fail(UrlError::EmptyHost);
                auto host = parse_url_host(buffer, !url.special());
                if (!host) return fail(host.error());
                url.host = std::move(*host);
                buffer.clear();
                state = State::Port;
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
                --pointer;
                if (url.special() && buffer.empty()) return fail(UrlError::EmptyHost);
                auto host = parse_url_host(buffer, !url.special());
                if (!host) return fail(host.error());
                url.host = std::move(*host);
                buffer.clear();
                state = State::PathStart;
            } else {
                if (c == '[') inside_brackets = true;
                if (c == ']') inside_brackets = false;
                buffer += static_cast<char>(c);
            }
            break;
        case State::Port:
            if (is_ascii_digit(c)) {
                buffer += static_cast<char>(c);
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
                if (!buffer.empty()) {
                    // Leading zeros are allowed, so skip them before the range check.
                    std::string_view digits = buffer;
                    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
                    // A number too large for unsigned makes from_chars report an error, and
                    // smaller ones above 65535 fail in the comparison; "00080" has been cut to
                    // "80" by now and passes.
                    unsigned value = 0;
                    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
                    if (ec != std::errc{} || end != digits.data() + digits.size() || value > 65535)
                        return fail(UrlError::InvalidPort);
                    auto port = static_cast<std::uint16_t>(value);
                    if (default_port(url.scheme) == port)
                        url.port.reset();
                    else
                        url.port = port;
                    buffer.clear();
                }
                state = State::PathStart;
                --pointer;
            } else {
                return fail(UrlError::InvalidPort);
            }
            break;
        case State::File:
            url.scheme = "file";
            url.host = "";
            if (c == '/' || c == '\\') {
                state = State::FileSlash;
            } else if (base && base->scheme == "file") {
                url.host = base->host;
                url.path = base->path;
                url.query = base->query;
                if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    url.query.reset();
                    // A reference that brings its own drive letter replaces the base's whole path;
                    // otherwise only what shorten_path removes is lost.
                    if (!starts_with_windows_drive_letter(input.substr(static_cast<std::size_t>(pointer))))
                        url.shorten_path();
                    else
                        url.path.clear();
                    state = State::Path;
                    --pointer;
                }
            } else {
                state = State::Path;
                --pointer;
            }
            break;
        case State::FileSlash:
            if (c == '/' || c == '\\') {
                state = State::FileHost;
            } else {
                if (base && base->scheme == "file") {
                    url.host = base->host;
                    if (!starts_with_windows_drive_letter(input.substr(static_cast<std::size_t>(pointer))) &&
                        !base->path.empty() && is_normalized_windows_drive_letter(base->path[0]))
                        url.path.push_back(base->path[0]);
                }
                state = State::Path;
                --pointer;
            }
            break;
        case State::FileHost:
            if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                --pointer;
                if (is_windows_drive_letter(buffer)) {
                    // The drive letter stays in the buffer and becomes the first path segment.
                    state = State::Path;
                } else if (buffer.empty()) {
                    url.host = "";
                    state = State::PathStart;
                } else {
                    auto host = parse_url_host(buffer, false);
                    if (!host) return fail(host.error());
                    url.host = *host == "localhost" ? std::string() : std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;
        case State::PathStart:
            if (url.special()) {
                state = State::Path;
                if (c != '/' && c != '\\') --pointer;
            } else if (c == '?') {
                url.query = "";
                state = State::Query;
            } else if (c == '#') {
                url.fragment = "";
                state = State::Fragment;
            } else if (c != kEof) {
                state = State::Path;
                if (c != '/') --pointer;
            }
            break;
        case State::Path:
            if (c == kEof || c == '/' || (url.special() && c == '\\') || c == '?' || c == '#') {
                bool slash = c == '/' || (url.special() && c == '\\');
                // A dot segment that ends the path leaves an empty segment behind, which keeps the
                // trailing slash: "/a/b/.." and "/a/." both give "/a/". Before a slash nothing is
                // added, so "/a/../c" gives "/c".
                if (is_double_dot_segment(buffer)) {
                    url.shorten_path();
                    if (!slash) url.path.emplace_back();
                } else if (is_single_dot_segment(buffer) && !slash) {
                    url.path.emplace_back();
                } else if (!is_single_dot_segment(buffer)) {
                    // Turns "C|" into "C:", the only form that shorten_path and the checks on a
                    // base's drive recognise.
                    if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
                    url.path.push_back(buffer);
                }
                buffer.clear();
                if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                }
            } else {
                char ch = static_cast<char>(c);
                percent_encode_append(buffer, std::string_view(&ch, 1), PercentEncodeSet::Path);
            }
            break;
        case State::OpaquePath:
            if (c == '?') {
                url.query = "";
                state = State::Query;
            } else if (c == '#') {
                url.fragment = "";
                state = State::Fragment;
            } else if (c != kEof) {
                char ch = static_cast<char>(c);
                percent_encode_append(url.opaque, std::string_view(&ch, 1), PercentEncodeSet::C0Control);
            }
            break;
        case State::Query:
            if (c == kEof || c == '#') {
                // Each transition into Query or Fragment sets the matching optional to "" first; a
                // new one must do the same, since both states write through it.
                percent_encode_append(*url.query, buffer,
                                      url.special() ? PercentEncodeSet::SpecialQuery : PercentEncodeSet::Query);
                buffer.clear();
                if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;
        case State::Fragment:
            if (c != kEof) {
                char ch = static_cast<char>(c);
                percent_encode_append(*url.fragment, std::string_view(&ch, 1), PercentEncodeSet::Fragment);
            }
            break;
        }
        if (c == kEof && pointer >= size) break;
    }
    return url;
}

}  // namespace

std::expected<Url, UrlError> Url::parse(std::string_view input, const Url* base) {
    if (input.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(UrlError::Overflow);
    std::optional<UrlRecord> base_record;
    if (base) base_record = UrlBuilder::record_of(*base);
    auto record = run_parser(preprocess(input), base_record ? &*base_record : nullptr);
    if (!record) return std::unexpected(record.error());
    return UrlBuilder::build(*record);
}

std::string_view Url::scheme() const { return std::string_view(href_).substr(0, scheme_end_); }

std::string_view Url::username() const {
    if (!has_host_) return {};
    std::uint32_t start = scheme_end_ + 3;
    return std::string_view(href_).substr(start, username_end_ - start);
}

// With credentials, the byte at username_end_ is ":" before a password and "@" without one.
// Without credentials username_end_ equals host_start_, so the comparison stops before a byte of
// the host is examined. The end leaves out the "@" just before the host.
std::string_view Url::password() const {
    if (!has_host_ || username_end_ >= host_start_ || href_[username_end_] != ':') return {};
    return std::string_view(href_).substr(username_end_ + 1, host_start_ - 1 - (username_end_ + 1));
}

std::optional<std::string_view> Url::host() const {
    if (!has_host_) return std::nullopt;
    return std::string_view(href_).substr(host_start_, host_end_ - host_start_);
}

std::optional<std::string_view> Url::host_name() const {
    auto h = host();
    if (h && h->size() >= 2 && h->front() == '[') return h->substr(1, h->size() - 2);
    return h;
}

std::optional<std::uint16_t> Url::port() const { return port_; }

std::optional<std::uint16_t> Url::port_or_known_default() const {
    return port_ ? port_ : default_port(scheme());
}

std::string_view Url::path() const {
    std::size_t end = query_start_ ? *query_start_ : fragment_start_ ? *fragment_start_ : href_.size();
    return std::string_view(href_).substr(path_start_, end - path_start_);
}

std::optional<std::string_view> Url::query() const {
    if (!query_start_) return std::nullopt;
    std::size_t end = fragment_start_ ? *fragment_start_ : href_.size();
    return std::string_view(href_).substr(*query_start_ + 1, end - *query_start_ - 1);
}

std::optional<std::string_view> Url::fragment() const {
    if (!fragment_start_) return std::nullopt;
    return std::string_view(href_).substr(*fragment_start_ + 1);
}

bool Url::is_special() const { return is_special_scheme(scheme()); }

// Scheme, host and any port that is not the default, for schemes that have a default port; "null"
// for the rest, file included. Credentials are left out.
std::string Url::origin() const {
    std::string_view s = scheme();
    if (s == "blob") {
        // A blob URL carries the origin of the document that made it.
        auto inner = Url::parse(path());
        // Accepting only http and https also limits the recursion to one level, since neither
        // scheme enters the blob branch again.
        if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
        return "null";
    }
    if (!default_port(s)) return "null";
    std::string out = fmt::format("{}://{}", s, host().value_or(""));
    if (port_) out += fmt::format(":{}", *port_);
    return out;
}

bool Url::can_make_relative(const Url& target) const {
    return !cannot_be_a_base() && scheme() == target.scheme() && host() == target.host() && port() == target.port();
}

namespace {

std::vector<std::string_view> path_segments(std::string_view path) {
    std::vector<std::string_view> segments;
    if (path.empty()) return segments;
    path.remove_prefix(1);
    for (;;) {
        std::size_t slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

}  // namespace

std::optional<std::string> Url::make_relative(const Url& target) const {
    if (!can_make_relative(target)) return std::nullopt;
    // A target with an opaque path has no relative form; its own text resolves to it.
    if (target.cannot_be_a_base()) return target.str();
    auto from = path_segments(path());
    auto to = path_segments(target.path());
    // Only a reference with the authority gives an empty path (non-special schemes).
    if (to.empty() && target.has_host_) return target.href_.substr(target.scheme_end_ + 1);
    // The last segment of the base is its "file"; only its folders count.
    std::size_t from_dirs = from.empty() ? 0 : from.size() - 1;
    // The target's last segment is kept out of the match too, so its name is written even when
    // both paths are equal: "/a/b" to "/a/b" gives "b", whereas an empty reference would take over
    // the base's query.
    std::size_t to_dirs = to.empty() ? 0 : to.size() - 1;
    std::size_t common = 0;
    while (common < from_dirs && common < to_dirs && from[common] == to[common]) ++common;

    std::string relative;
    bool drive_root = scheme() == "file" && common == 0 && from_dirs > 0 &&
                      is_normalized_windows_drive_letter(from[0]);
    if (drive_root) {
        // ".." never climbs above a drive letter and a path from the root
        // keeps the base's drive, so only a reference with the host leaves it.
        relative = fmt::format("//{}{}", target.host().value_or(""), target.path());
    } else {
        for (std::size_t i = common; i < from_dirs; ++i) relative += "../";
        std::string rest;
        for (std::size_t i = common; i < to.size(); ++i) {
            if (i > common) rest += '/';
            rest += to[i];
        }
        // A rest that starts with "/" or whose first segment has a ":" would
        // read as an absolute path or a scheme; "./" keeps it relative.
        std::string_view first = std::string_view(rest).substr(0, rest.find('/'));
        // A "../" in front already has this effect. An empty rest needs the prefix as well: from
        // "/a/b" to "/a/" the result "./" names the folder, while an empty reference would resolve
        // to "/a/b".
        if (relative.empty() && (rest.empty() || rest.front() == '/' || first.find(':') != std::string_view::npos))
            relative = "./";
        relative += rest;
    }
    // Without a target query nothing need be written: the reference has a path by now, and
    // resolving such a reference discards the base's query.
    if (auto q = target.query()) relative += fmt::format("?{}", *q);
    if (auto f = target.fragment()) relative += fmt::format("#{}", *f);
    return relative;
}

// Leaves this URL unchanged and serialises an edited record. None removes the fragment together
// with its "#", while an empty text leaves a bare "#".
Url Url::with_fragment(std::optional<std::string_view> fragment) const {
    UrlRecord record = UrlBuilder::record_of(*this);
    record.fragment.reset();
    if (fragment) {
        std::string encoded;
        // The text is not trimmed or stripped of tabs and newlines as in parse, and it is taken
        // without its "#": a leading "#" would become part of the fragment.
        percent_encode_append(encoded, utf8_sanitize(*fragment), PercentEncodeSet::Fragment);
        record.fragment = std::move(encoded);
    }
    auto built = UrlBuilder::build(record);
    // Overflow is the only error that build returns, so a failure here can only mean the size.
    if (!built) fatal("URL grew past 4 GB while its fragment was replaced");
    return std::move(*built);
}

}  // namespace zavik::base
