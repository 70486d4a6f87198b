#pragma once
// MIME typing of the content we serve to pages (app scheme assets and files of
// the asset protocol): leading-byte sniffing first, then a small extension
// table, then a fallback.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zavik::config {

// The types the extension table can yield; the order is the kind's number.
enum class MimeKind : std::uint8_t {
    Css,          // text/css
    Csv,          // text/csv
    Html,         // text/html
    Ico,          // image/vnd.microsoft.icon
    Js,           // text/javascript
    Json,         // application/json
    Jsonld,       // application/ld+json
    Mp4,          // video/mp4
    OctetStream,  // application/octet-stream
    Rtf,          // application/rtf
    Svg,          // image/svg+xml
    Txt,          // text/plain
};

std::string_view mime_kind_text(MimeKind kind);

// The extension table alone: the piece after the last "." (the whole name when
// there is none), compared case-sensitively.
MimeKind mime_from_extension(std::string_view name, MimeKind fallback);

// Sniffing, unless the name ends in ".svg"; a sniffed "text/plain" or no
// match leaves the decision to the extension table. Only the end of `name`
// matters.
std::string mime_for_content(std::span<const std::uint8_t> content, std::string_view name, MimeKind fallback);

// The form both callers use: fallback "text/html".
std::string mime_for_content_html(std::span<const std::uint8_t> content, std::string_view name);

// The MIME text of the first file-type signature matching the leading bytes.
// Plain text, JavaScript, CSS and JSON have no signature and give nothing.
std::optional<std::string_view> sniff_content_type(std::span<const std::uint8_t> content);

}  // namespace zavik::config
