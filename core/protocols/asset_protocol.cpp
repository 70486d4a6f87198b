/*
 * Turns a request for an "asset" URL into a response whose body is a list of pieces, most of them
 * spans of a file that is still open. A request goes through serve_asset_request, which finds the
 * path, asks the scope, opens and types the file, and then answers with the whole file or hands
 * over to serve_ranges. into_scheme_response then wraps the body in a reader that pulls the bytes
 * on demand. The probe and the body pieces share one AssetFile, so the descriptor outlives the
 * request for as long as a body still needs it.
 */
#include "core/protocols/asset_protocol.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "base/url.hpp"
#include "base/url_percent.hpp"
#include "config/mime_kind.hpp"
#include "core/paths/path_resolve.hpp"
#include "core/scope/scoped_open.hpp"

namespace zavik::core {

namespace {

using base::IoError;
using runtime::SchemeResponseBuilder;

// Both the most that is read to type a file and the size from which a body is streamed. The second
// test is strict: a file of exactly 8192 bytes is read in full for typing, yet still served from
// the descriptor.
constexpr std::uint64_t kProbeBytes = 8192;

std::unexpected<base::BoxedError> fail(const IoError& error) {
    return std::unexpected(base::BoxedError::from(error));
}

AssetResponse forbidden() {
    AssetResponse response;
    response.head.status = 403;
    return response;
}

// The head of a builder, or the first header it refused.
std::expected<SchemeResponseBuilder::Head, base::BoxedError> head_of(SchemeResponseBuilder builder) {
    // A refused header stays in the builder's state, so callers can chain header calls and check
    // for failure once, here.
    if (auto* error = std::get_if<runtime::RuntimeError>(&builder.state)) {
        return std::unexpected(base::BoxedError::from(*error));
    }
    return std::get<SchemeResponseBuilder::Head>(std::move(builder.state));
}

// Range values are read only when they are visible ASCII or tabs; anything
// else is ignored and the whole file served.
bool usable_range_value(std::string_view value) {
    return std::ranges::all_of(value, [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

std::string asset_path_of(const base::Url& url) {
    std::string_view text = url.str();
    text = text.substr(0, text.find_first_of("?#"));
    if (!text.starts_with(kAssetPrefix)) {
        return {};
    }
    text.remove_prefix(kAssetPrefix.size());
    return base::utf8_sanitize(base::percent_decode(text));
}

// Expects a builder that already carries the file's content type. One span is answered as a plain
// 206 with "content-range"; several become a multipart body in which each part names its own type
// and range.
std::expected<AssetResponse, base::BoxedError> serve_ranges(SchemeResponseBuilder builder, std::string_view value,
                                                            const AssetProbe& probe) {
    builder = runtime::response_builder_header(std::move(builder), "accept-ranges", "bytes");
    auto parsed = parse_range_header(value, probe.length);
    // A malformed header and one that lies wholly past the end get the same 416; the parser's two
    // errors are not told apart.
    if (!parsed) {
        return range_not_satisfiable(probe.length);
    }
    auto spans = byte_ranges_to_pairs(*parsed);
    // Counted before any part is built, so an overlong list costs no more than its parsing.
    if (spans.size() > kMaxRangeParts) {
        return range_not_satisfiable(probe.length);
    }
    AssetResponse response;
    if (spans.size() == 1) {
        ByteSpan s = spans.front();
        if (s.first >= probe.length || s.last >= probe.length || s.last < s.first) {
            return range_not_satisfiable(probe.length);
        }
        // A long span is shortened, not refused. For "bytes=0-" on a file of 5000000 bytes, last
        // goes from 4999999 to 1023999, count is 1024000 and the header reads "bytes
        // 0-1023999/5000000"; the page can ask for the rest from there. The limit is compared with
        // the distance, so adding it to first cannot wrap.
        s.last = s.first + std::min(s.last - s.first, kMaxSpanBytes - 1);
        std::uint64_t count = s.last - s.first + 1;
        builder = runtime::response_builder_header(std::move(builder), "content-range",
                                                   fmt::format("bytes {}-{}/{}", s.first, s.last, probe.length));
        builder = runtime::response_builder_header(std::move(builder), "content-length", std::to_string(count));
        builder.set_status(206);
        auto head = head_of(std::move(builder));
        if (!head) {
            return std::unexpected(head.error());
        }
        response.head = std::move(*head);
        response.body.push_file(probe.file, s.first, count);
        return response;
    }

    auto kept = clamp_byte_ranges(spans, probe.length);
    std::string boundary = new_multipart_boundary();
    // The leading line break ends the data of the part before, so the file bytes need no
    // terminator of their own.
    std::string separator = fmt::format("\r\n--{}\r\n", boundary);
    for (const auto& s : kept) {
        response.body.push_text(separator);
        response.body.push_text(fmt::format("content-type: {}\r\ncontent-range: bytes {}-{}/{}\r\n\r\n", probe.mime_type,
                                            s.first, s.last, probe.length));
        response.body.push_file(probe.file, s.first, s.last - s.first + 1);
    }
    response.body.push_text(fmt::format("\r\n--{}--\r\n", boundary));
    // The webview reads a body's length only from the headers, so the
    // multipart answer names it too.
    builder = runtime::response_builder_header(std::move(builder), "content-length", std::to_string(response.body.size()));
    builder.set_status(206);
    auto head = head_of(std::move(builder));
    if (!head) {
        return std::unexpected(head.error());
    }
    // The file's own type now stands in each part, so the head's entry is overwritten in place to
    // name the boundary. The match is on the lowercase name that serve_asset_request sets;
    // renaming it there would leave the wrong type here.
    for (auto& [name, header_value] : head->headers) {
        if (name == "content-type") {
            header_value = "multipart/byteranges; boundary=" + boundary;
        }
    }
    response.head = std::move(*head);
    return response;
}

}  // namespace

std::expected<std::shared_ptr<AssetFile>, IoError> AssetFile::open(std::string_view judged) {
    // Non-blocking, so that opening a pipe cannot stall the thread; only
    // regular files are served.
    auto fd = open_judged(judged, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    if (auto regular = require_regular_file(fd->get()); !regular) {
        return std::unexpected(regular.error());
    }
    // Size and kind are asked of the open descriptor, not of the path, so they describe the very
    // file that will be read even if the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) {
        return std::unexpected(IoError::last_os_error());
    }
    // From here the AssetFile owns the descriptor and its destructor closes it. The private
    // constructor rules out make_shared.
    return std::shared_ptr<AssetFile>(new AssetFile(fd->release(), static_cast<std::uint64_t>(st.st_size)));
}

AssetFile::~AssetFile() { ::close(fd_); }

// Reads at an explicit offset and leaves the descriptor's own position alone, so pieces sharing
// the file cannot disturb each other. It may return fewer bytes than asked; an interrupted call is
// repeated.
std::expected<std::size_t, IoError> AssetFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    for (;;) {
        ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return std::unexpected(IoError::last_os_error());
        }
    }
}

void AssetBody::push_bytes(std::vector<std::uint8_t> bytes) {
    size_ += bytes.size();
    Piece piece;
    // The length must be taken before the move below empties the vector.
    piece.length = bytes.size();
    piece.bytes = std::move(bytes);
    pieces_.push_back(std::move(piece));
}

void AssetBody::push_text(std::string_view text) { push_bytes(std::vector<std::uint8_t>(text.begin(), text.end())); }

// Reads and checks nothing: the caller must give a span inside the file, because size() counts it
// at once and read() fails if the file ends sooner.
void AssetBody::push_file(std::shared_ptr<const AssetFile> file, std::uint64_t offset, std::uint64_t length) {
    size_ += length;
    pieces_.push_back(Piece{{}, std::move(file), offset, length});
}

// index_ and done_ form a cursor that only moves forward. One call serves at most one piece, so a
// short count is normal and callers must go on until 0.
std::expected<std::size_t, IoError> AssetBody::read(std::span<std::uint8_t> out) {
    // A loop, so that empty pieces are passed over too; otherwise one would return 0 and look like
    // the end of the body.
    while (index_ < pieces_.size() && done_ == pieces_[index_].length) {
        ++index_;
        done_ = 0;
    }
    if (index_ == pieces_.size() || out.empty()) {
        return 0;
    }
    const Piece& piece = pieces_[index_];
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), piece.length - done_));
    std::size_t got = 0;
    if (piece.file) {
        auto n = piece.file->read_at(piece.offset + done_, out.first(want));
        if (!n) {
            return std::unexpected(n.error());
        }
        // The file ends inside the piece. Returning 0 would pass for a regular end, short of the
        // announced content length.
        if (*n == 0) {
            return std::unexpected(IoError(base::IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
        }
        got = *n;
    } else {
        std::copy_n(piece.bytes.begin() + static_cast<std::ptrdiff_t>(done_), want, out.begin());
        got = want;
    }
    // Advances by what was read, not by what was wanted, since a file read may fall short.
    done_ += got;
    return got;
}

// Needs a body that nothing has been read from, because the buffer is sized for all its bytes
// while read() continues from the cursor.
std::expected<std::vector<std::uint8_t>, IoError> AssetBody::read_all() {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size_));
    std::size_t filled = 0;
    while (filled < out.size()) {
        auto n = read(std::span(out).subspan(filled));
        if (!n) {
            return std::unexpected(n.error());
        }
        filled += *n;
    }
    return out;
}

// Only the judged form is opened; path serves for typing alone.
std::expected<AssetProbe, IoError> asset_open_and_probe(std::string_view judged, const std::string& path) {
    auto file = AssetFile::open(judged);
    if (!file) {
        return std::unexpected(file.error());
    }
    AssetProbe probe;
    probe.length = (*file)->length();
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(probe.length, kProbeBytes)));
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        auto n = (*file)->read_at(filled, std::span(buffer).subspan(filled));
        if (!n) {
            return std::unexpected(n.error());
        }
        // The file shrank after its length was taken; what was read so far is kept.
        if (*n == 0) {
            break;
        }
        filled += *n;
    }
    buffer.resize(filled);
    // Typing must come before the buffer is moved into the probe. A file of 300 bytes is kept
    // whole, while one of 20000 is typed by its first 8192 and the buffer dropped.
    probe.mime_type = config::mime_for_content_html(buffer, path);
    if (probe.length < kProbeBytes) {
        probe.probe = std::move(buffer);
    }
    probe.file = std::move(*file);
    return probe;
}

AssetResponse range_not_satisfiable(std::uint64_t length) {
    AssetResponse response;
    response.head.status = 416;
    // The form without a range tells the client the real size, so it can ask again.
    response.head.headers.emplace_back("content-range", fmt::format("bytes */{}", length));
    return response;
}

std::expected<AssetResponse, base::BoxedError> serve_asset_request(const runtime::SchemeRequest& request,
                                                                   const FsAccessScope& scope,
                                                                   std::string_view window_origin) {
    auto url = base::Url::parse(request.uri);
    if (!url) {
        return std::unexpected(base::BoxedError(std::string(base::url_error_text(url.error()))));
    }
    std::string path = asset_path_of(*url);
    // Works on the decoded path, so "..%2Fx" is caught as well, and comes before the scope is
    // asked.
    for (const auto& part : path_components(path)) {
        if (part.kind == PathComponent::Kind::ParentDir) {
            return forbidden();
        }
    }
    auto judged = fs_scope_judge(scope, path);
    if (!judged) {
        return forbidden();
    }
    // Set on the builder that serve_ranges takes over, so whole files and partial answers both
    // carry it.
    auto builder = runtime::response_builder_header(runtime::new_response_builder(), "Access-Control-Allow-Origin",
                                                    window_origin);
    auto probe = asset_open_and_probe(*judged, path);
    if (!probe) {
        return fail(probe.error());
    }
    builder = runtime::response_builder_header(std::move(builder), "content-type", probe->mime_type);
    auto range = request.header("range");
    if (range && usable_range_value(*range)) {
        return serve_ranges(std::move(builder), *range, *probe);
    }
    AssetResponse response;
    // A small file is answered from the bytes already read, without touching the file again. The
    // content length below comes from the body, so it matches them even if the file shrank during
    // the probe.
    if (probe->probe) {
        response.body.push_bytes(std::move(*probe->probe));
    } else {
        response.body.push_file(probe->file, 0, probe->length);
    }
    builder = runtime::response_builder_header(std::move(builder), "content-length", std::to_string(response.body.size()));
    auto head = head_of(std::move(builder));
    if (!head) {
        return std::unexpected(head.error());
    }
    response.head = std::move(*head);
    return response;
}

runtime::SchemeResponse into_scheme_response(AssetResponse response) {
    runtime::SchemeResponse out;
    out.status = response.head.status;
    out.version = response.head.version;
    out.headers = std::move(response.head.headers);
    out.mimetype = std::move(response.head.mimetype);
    // The length is read before the body is moved away. An empty body leaves the stream unset.
    if (std::uint64_t length = response.body.size(); length > 0) {
        // Shared, because the webview's reader must be copyable; only one
        // reader ever pulls from it.
        auto body = std::make_shared<AssetBody>(std::move(response.body));
        out.stream = runtime::SchemeBodyStream{
            [body](std::span<std::uint8_t> into) -> std::expected<std::size_t, std::string> {
                auto n = body->read(into);
                if (!n) {
                    return std::unexpected(n.error().message());
                }
                return *n;
            },
            length};
    }
    return out;
}

// The handler owns its scope and origin, so it can outlive the caller.
runtime::SchemeHandler asset_scheme_handler(FsAccessScope scope, std::string window_origin) {
    return [scope = std::move(scope), origin = std::move(window_origin)](
               const runtime::SchemeRequest& request) -> std::expected<runtime::SchemeResponse, base::BoxedError> {
        auto response = serve_asset_request(request, scope, origin);
        if (!response) {
            return std::unexpected(response.error());
        }
        return into_scheme_response(std::move(*response));
    };
}

}  // namespace zavik::core
