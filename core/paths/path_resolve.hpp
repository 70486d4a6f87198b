#pragma once
// core/paths: the host's path rules and the base folders that page paths are resolved against. Uses errors.
//
// The host's path rules as every path operation of the fs, path and asset
// code follows them. On this host "/" is the only separator, "\" is part of a
// name, names are case-sensitive, and there are no drive or device prefixes:
// a path is an optional root followed by parts.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavik::core {

struct PathComponent {
    enum class Kind { Root, CurDir, ParentDir, Normal };
    Kind kind;
    std::string_view text;
    std::size_t begin = 0;  // offsets into the path text
    std::size_t end = 0;
};

// Empty parts and trailing separators are ignored; "." counts only as the
// first part of a path without a root.
std::vector<PathComponent> path_components(std::string_view path);

bool path_is_absolute(std::string_view path);
// `tail` onto `base`: an absolute tail replaces the base; otherwise a "/"
// goes between them unless the base is empty or already ends in one, so an
// empty tail adds a trailing "/".
std::string path_append(std::string_view base, std::string_view tail);
// path_append in place: the cost is the tail's, not the base's, so a path
// may be built part by part.
void path_push(std::string& base, std::string_view tail);
// The path without its last part, as a slice of the given text; none for a
// path without parts or one that is the root alone. Read from the end: the
// cost is that of the last part and the separators around it.
std::optional<std::string_view> path_parent(std::string_view path);
// The last part when it is a normal part.
std::optional<std::string_view> path_file_name(std::string_view path);
// The text after the file name's last "."; none without a "." or when the
// only "." starts the name.
std::optional<std::string_view> path_extension(std::string_view path);
// Replaces the path by its parent when it has one; as cheap as path_parent.
void path_pop(std::string& path);
// The path rebuilt from its parts: doubled and trailing separators and inner
// "." parts gone, ".." kept.
std::string path_text(std::string_view path);

inline constexpr std::string_view kTraversalRefusal =
    "cannot traverse directory, rewrite the path without the use of `../`";

// A path none of whose parts is "..". Only new_traversal_free_path makes one.
class TraversalFreePath {
public:
    const std::filesystem::path& path() const& { return path_; }
    std::filesystem::path into_path() && { return std::move(path_); }

private:
    explicit TraversalFreePath(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
    friend std::expected<TraversalFreePath, std::string_view> new_traversal_free_path(std::filesystem::path path);
};

// The path unchanged, or kTraversalRefusal at its first ".." part.
std::expected<TraversalFreePath, std::string_view> new_traversal_free_path(std::filesystem::path path);

}  // namespace zavik::core
