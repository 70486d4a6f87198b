/*
 * Turns the raw bytes of an HTTP body into UTF-8 text. The encoding is chosen in one place for
 * every caller: a byte-order mark at the start of the body decides first, then the charset parsed
 * out of the content type, then UTF-8. Each decoding function strips the mark before it decodes.
 * Two of them hand back the body's own buffer when it is already well-formed UTF-8, and one of
 * these counts any newly made text in an account before keeping it.
 */
#include "core/endpoints/http_body_text.hpp"

#include "base/text_encoding.hpp"
#include "base/utf8.hpp"

namespace zavik::core::endpoints::http {
namespace {

// Space, ';', '=', '/' and '"' are not in the set, so a name or value that ran over a delimiter
// fails the token check.
bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    // Refusing empty text is what rejects "/html", "text/" and a parameter with no name.
    if (text.empty()) return false;
    for (char c : text) {
        if (!is_token_char(c)) return false;
    }
    return true;
}

std::string_view trim_spaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

// None means either no charset or a malformed value. One bad parameter discards the whole value,
// even after a good charset: "text/html; charset=utf-8; x" gives none because x has no '='.
std::optional<std::string> content_type_charset(std::string_view value) {
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b >= 0x7F) return std::nullopt;
    }
    // type "/" subtype, then parameters: name "=" (token | quoted-string).
    std::size_t i = 0;
    auto semicolon = value.find(';');
    std::string_view essence = trim_spaces(value.substr(0, semicolon));
    auto slash = essence.find('/');
    if (slash == std::string_view::npos || !is_token(essence.substr(0, slash)) || !is_token(essence.substr(slash + 1))) {
        return std::nullopt;
    }
    if (semicolon == std::string_view::npos) return std::nullopt;
    i = semicolon + 1;
    std::optional<std::string> charset;
    while (i < value.size()) {
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == ';')) ++i;
        // Reached after a trailing ';', which is accepted.
        if (i >= value.size()) break;
        auto eq = value.find('=', i);
        if (eq == std::string_view::npos) return std::nullopt;
        std::string_view name = value.substr(i, eq - i);
        // The name runs up to the next '=' wherever that is, so "x; charset=utf-8" read from x
        // yields the name "x; charset" and is refused here, as is a space before '='.
        if (!is_token(name)) return std::nullopt;
        i = eq + 1;
        std::string param;
        if (i < value.size() && value[i] == '"') {
            ++i;
            bool closed = false;
            while (i < value.size()) {
                char c = value[i++];
                // A backslash keeps the next byte literally, so an escaped quote does not close
                // the string. As the very last byte it is kept itself, and the value then fails as
                // unclosed.
                if (c == '\\' && i < value.size()) {
                    param += value[i++];
                } else if (c == '"') {
                    closed = true;
                    break;
                } else {
                    param += c;
                }
            }
            if (!closed) return std::nullopt;
        } else {
            std::size_t start = i;
            while (i < value.size() && value[i] != ';') ++i;
            param = std::string(trim_spaces(value.substr(start, i - start)));
            if (!is_token(param)) return std::nullopt;
        }
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        // Only a ';' may follow a value; text after a closing quote, as in "utf-8"x, is refused.
        if (i < value.size() && value[i] != ';') return std::nullopt;
        std::string lower_name(name);
        for (auto& c : lower_name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        // The first charset wins, but later parameters are still parsed and can still make the
        // value malformed.
        if (lower_name == "charset" && !charset) charset = std::move(param);
    }
    return charset;
}

namespace {

// The encoding the content type's charset names; none stands for UTF-8.
std::optional<base::TextEncoding> charset_encoding(std::optional<std::string_view> content_type) {
    if (!content_type) return std::nullopt;
    auto charset = content_type_charset(*content_type);
    return charset ? base::TextEncoding::for_label(*charset) : std::nullopt;
}

const base::TextEncoding& utf8_encoding() {
    static const base::TextEncoding utf8 = *base::TextEncoding::for_label("utf-8");
    return utf8;
}

// How a body is decoded: the encoding that wins, and the bytes of its
// byte-order mark.
struct BodyEncoding {
    base::TextEncoding encoding;
    // Zero when the charset or the default decided; otherwise the count of leading bytes the
    // caller must skip.
    std::size_t bom = 0;
};

BodyEncoding body_encoding(std::string_view body, std::optional<std::string_view> content_type) {
    // A byte-order mark wins over the charset.
    static const base::TextEncoding kMarked[] = {*base::TextEncoding::for_label("utf-8"),
                                                 *base::TextEncoding::for_label("utf-16le"),
                                                 *base::TextEncoding::for_label("utf-16be")};
    for (const auto& marked : kMarked) {
        if (body.starts_with(marked.bom())) return {marked, marked.bom().size()};
    }
    auto encoding = charset_encoding(content_type);
    return {encoding ? *encoding : utf8_encoding(), 0};
}

}  // namespace

std::string decode_body_text(std::string&& body, std::optional<std::string_view> content_type) {
    auto [encoding, bom] = body_encoding(body, content_type);
    if (encoding.name() != "UTF-8") return encoding.decode(std::string_view(body).substr(bom));
    // Well-formed UTF-8 keeps its buffer.
    std::string_view text = std::string_view(body).substr(bom);
    // The valid prefix covers the whole text only when no sequence is broken or cut short;
    // otherwise the decoder has to make a new string.
    if (base::utf8_valid_prefix(text) != text.size()) return encoding.decode(text);
    body.erase(0, bom);
    return std::move(body);
}

std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type) {
    auto [encoding, bom] = body_encoding(body, content_type);
    return encoding.decode(body.substr(bom));
}

// On the well-formed UTF-8 path the caller's body is moved from and the account is not used. On
// every other path, errors included, the body is left as it was.
std::expected<base::Held<std::string>, std::string> decode_body_text_held(std::string& body,
                                                                          std::optional<std::string_view> content_type,
                                                                          const base::Account& account) {
    auto [encoding, bom] = body_encoding(body, content_type);
    const std::string_view text = std::string_view(body).substr(bom);
    if (encoding.name() == "UTF-8" && base::utf8_valid_prefix(text) == text.size()) {
        body.erase(0, bom);
        return base::Held<std::string>{std::move(body), {}};
    }
    // Pieces small enough that what the decoder makes for one (its text
    // and its converter's units) stays a small block; the text itself is
    // counted before a byte of it is kept.
    constexpr std::size_t kPiece = 8 << 10;
    // Each call starts a fresh decoder at the first byte, so both passes below see the same
    // pieces: 20000 bytes go as 8192, 8192 and 3616, the last one flagged as final. The loop body
    // runs once even for empty text, so the decoder still gets its final call. An error from take
    // ends the pass.
    auto each_piece = [&](auto&& take) -> std::expected<void, std::string> {
        base::PieceDecoder decoder(encoding);
        std::size_t at = 0;
        do {
            const std::size_t n = std::min(kPiece, text.size() - at);
            if (auto taken = take(decoder.decode(text.substr(at, n), at + n == text.size())); !taken) return taken;
            at += n;
        } while (at < text.size());
        return {};
    };
    // The first pass only adds up the decoded size and drops each piece. The body is decoded twice
    // so that room for the full text is asked for once, before any of it is stored.
    std::uint64_t size = 0;
    (void)each_piece([&](const std::string& piece) -> std::expected<void, std::string> {
        size += piece.size();
        return {};
    });
    base::HeldBuffer out(account);
    // A refusal returns here with the account's own text, before the second pass starts.
    if (auto room = out.grow_to(static_cast<std::size_t>(size)); !room) return std::unexpected(std::move(room.error()));
    if (auto made = each_piece([&](const std::string& piece) { return out.append(piece); }); !made) {
        return std::unexpected(std::move(made.error()));
    }
    return out.release();
}

}  // namespace zavik::core::endpoints::http
