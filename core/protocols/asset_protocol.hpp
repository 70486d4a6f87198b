#pragma once
// core/protocols: the URI schemes served to pages: the app scheme, the asset scheme and its byte ranges.
// Uses errors, paths, pages, scope.
//
// The "asset" URI scheme: serves files that the asset protocol's scope
// allows, whole or by byte ranges.
//
// Bodies are streamed: an answer names the bytes it will send (in-memory
// pieces and spans of the open file) instead of holding them, and its
// content length is the exact number of bytes the stream yields. A file that
// shrinks while it is served ends the stream with an error rather than
// sending fewer bytes than announced.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/boxed_error.hpp"
#include "base/io_error.hpp"
#include "core/protocols/byte_range.hpp"
#include "core/scope/fs_scope.hpp"
#include "runtime/scheme_bridge.hpp"

namespace zavik::core {

// The scheme's local pseudo-host: URLs read "asset://localhost/<path>".
inline constexpr std::string_view kAssetPrefix = "asset://localhost/";

// A read-only file shared by the body pieces that read from it; closed with
// the last of them.
class AssetFile {
public:
    // `judged` is the form in which the scope allowed the file
    // (fs_scope_judge); it is opened without following any link.
    static std::expected<std::shared_ptr<AssetFile>, base::IoError> open(std::string_view judged);
    AssetFile(const AssetFile&) = delete;
    AssetFile& operator=(const AssetFile&) = delete;
    ~AssetFile();

    // Up to out.size() bytes at `offset`; 0 at the end of the file.
    std::expected<std::size_t, base::IoError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
    std::uint64_t length() const { return length_; }

private:
    AssetFile(int fd, std::uint64_t length) : fd_(fd), length_(length) {}
    int fd_;
    std::uint64_t length_;
};

class AssetBody {
public:
    void push_bytes(std::vector<std::uint8_t> bytes);
    void push_text(std::string_view text);
    void push_file(std::shared_ptr<const AssetFile> file, std::uint64_t offset, std::uint64_t length);

    // The number of bytes the body yields.
    std::uint64_t size() const { return size_; }
    // The next bytes into `out`; 0 at the end.
    std::expected<std::size_t, base::IoError> read(std::span<std::uint8_t> out);
    std::expected<std::vector<std::uint8_t>, base::IoError> read_all();

private:
    struct Piece {
        std::vector<std::uint8_t> bytes;
        std::shared_ptr<const AssetFile> file;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };
    std::vector<Piece> pieces_;
    std::size_t index_ = 0;
    std::uint64_t done_ = 0;  // bytes of the current piece already read
    std::uint64_t size_ = 0;
};

struct AssetResponse {
    runtime::SchemeResponseBuilder::Head head;
    AssetBody body;
};

struct AssetProbe {
    std::shared_ptr<const AssetFile> file;
    std::uint64_t length = 0;
    std::string mime_type;
    // The whole file, for a file shorter than 8192 bytes.
    std::optional<std::vector<std::uint8_t>> probe;
};

// Opens a regular file (anything else fails, so that a folder or a pipe is
// never served) in the form the scope judged, and types it by up to 8192
// leading bytes and the path the page asked for.
std::expected<AssetProbe, base::IoError> asset_open_and_probe(std::string_view judged, const std::string& path);

AssetResponse range_not_satisfiable(std::uint64_t length);

// Answers one request: 403 for a path with a ".." part or one the scope
// refuses, else the file (200) or its ranges (206, 416). A failure means the
// page gets no answer.
std::expected<AssetResponse, base::BoxedError> serve_asset_request(const runtime::SchemeRequest& request,
                                                                   const FsAccessScope& scope,
                                                                   std::string_view window_origin);

// The answer in the scheme bridge's form. A non-empty body goes as a stream
// that the webview reads as it sends, so memory stays flat for any file size.
runtime::SchemeResponse into_scheme_response(AssetResponse response);

// A window's handler of the scheme: it shares the scope's tables, so later
// grants apply to the next request.
runtime::SchemeHandler asset_scheme_handler(FsAccessScope scope, std::string window_origin);

}  // namespace zavik::core
