/*
 * Works on path text alone: nothing here asks the file system, so links are not followed and ".."
 * is kept as written. Two scanners apply the same rules, path_components from the front and
 * last_component from the end, so a change to how parts are read has to go into both. path_text
 * and the ".." check walk the full list, while parent, file name, extension and pop start from
 * last_component. Parts and slices are views, so the text they came from must outlive them.
 */
#include "core/paths/path_resolve.hpp"

namespace zavik::core {

using Kind = PathComponent::Kind;

// "/a//./b" gives the root at 0..1, "a" at 1..2 and "b" at 6..7. The "." at 4 is dropped because a
// root comes before it.
std::vector<PathComponent> path_components(std::string_view path) {
    std::vector<PathComponent> out;
    std::size_t i = 0;
    const bool rooted = !path.empty() && path.front() == '/';
    if (rooted) {
        out.push_back({Kind::Root, path.substr(0, 1), 0, 1});
        i = 1;
    }
    bool first = true;
    while (i < path.size()) {
        if (path[i] == '/') {
            ++i;
            continue;
        }
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        std::string_view part = path.substr(i, end - i);
        if (part == ".") {
            if (first && !rooted) {
                out.push_back({Kind::CurDir, part, i, end});
            }
        } else if (part == "..") {
            out.push_back({Kind::ParentDir, part, i, end});
        } else {
            out.push_back({Kind::Normal, part, i, end});
        }
        first = false;
        i = end;
    }
    return out;
}

bool path_is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string path_append(std::string_view base, std::string_view tail) {
    if (path_is_absolute(tail)) {
        return std::string(tail);
    }
    std::string out;
    out.reserve(base.size() + 1 + tail.size());
    out.assign(base);
    path_push(out, tail);
    return out;
}

void path_push(std::string& base, std::string_view tail) {
    if (path_is_absolute(tail)) {
        base.assign(tail);
        return;
    }
    if (!base.empty() && base.back() != '/') {
        base.push_back('/');
    }
    base.append(tail);
}

namespace {

// A "." part counts only as the first part of a path without a root, which
// is a part that starts the text.
bool is_skipped_dot(std::string_view path, std::size_t begin, std::size_t end) {
    return begin != 0 && end - begin == 1 && path[begin] == '.';
}

// The last of path_components(path), found from the end of the text.
std::optional<PathComponent> last_component(std::string_view path) {
    std::size_t end = path.size();
    while (true) {
        while (end > 0 && path[end - 1] == '/') {
            --end;
        }
        if (end == 0) {
            if (path_is_absolute(path)) {
                return PathComponent{Kind::Root, path.substr(0, 1), 0, 1};
            }
            return std::nullopt;
        }
        // end is above 0 here, so end - 1 cannot wrap. For "a/b/./" the first round finds the "."
        // at 4..5 and skips it, and the second returns "b" at 2..3.
        std::size_t slash = path.rfind('/', end - 1);
        std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
        if (is_skipped_dot(path, begin, end)) {
            end = begin;
            continue;
        }
        std::string_view part = path.substr(begin, end - begin);
        Kind kind = part == "." ? Kind::CurDir : part == ".." ? Kind::ParentDir : Kind::Normal;
        return PathComponent{kind, part, begin, end};
    }
}

}  // namespace

std::optional<std::string_view> path_parent(std::string_view path) {
    auto last = last_component(path);
    if (!last || last->kind == Kind::Root) {
        return std::nullopt;
    }
    // The end of the part before the last one, or of the root.
    std::size_t end = last->begin;
    while (true) {
        while (end > 0 && path[end - 1] == '/') {
            --end;
        }
        if (end == 0) {
            // "/a" has the parent "/", and "a" has the empty path, which is a result and not the
            // same as none.
            return path.substr(0, path_is_absolute(path) ? 1 : 0);
        }
        // Drops an inner "." so that the parent of "/usr/./lib" is "/usr" and not "/usr/.". The
        // "/" before the dot must be there: the leading "." of "./a" stays as the parent, and ".."
        // is left whole.
        if (end >= 2 && path[end - 1] == '.' && path[end - 2] == '/') {
            end -= 1;
            continue;
        }
        return path.substr(0, end);
    }
}

std::optional<std::string_view> path_file_name(std::string_view path) {
    auto last = last_component(path);
    if (!last || last->kind != Kind::Normal) {
        return std::nullopt;
    }
    return last->text;
}

std::optional<std::string_view> path_extension(std::string_view path) {
    auto name = path_file_name(path);
    if (!name || *name == "..") {
        return std::nullopt;
    }
    auto dot = name->rfind('.');
    // A dot at 0 is a hidden file's name, so ".profile" has no extension. "a.tar.gz" gives "gz",
    // and "a." gives an empty extension rather than none.
    if (dot == std::string_view::npos || dot == 0) {
        return std::nullopt;
    }
    return name->substr(dot + 1);
}

void path_pop(std::string& path) {
    if (auto parent = path_parent(path)) {
        // The parent is a prefix of the same text, so cutting the length is enough and nothing is
        // copied.
        path.resize(parent->size());
    }
}

std::string path_text(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (const auto& part : path_components(path)) {
        if (part.kind == Kind::Root) {
            out.assign(1, '/');
            continue;
        }
        // A part never starts with "/", so path_push always appends here and cannot replace what
        // is already built.
        path_push(out, part.text);
    }
    return out;
}

std::expected<TraversalFreePath, std::string_view> new_traversal_free_path(std::filesystem::path path) {
    for (const auto& part : path_components(path.native())) {
        // Only a whole part counts: "a/../b" is refused, while "a..b" is an ordinary name and
        // passes.
        if (part.kind == Kind::ParentDir) {
            return std::unexpected(kTraversalRefusal);
        }
    }
    return TraversalFreePath(std::move(path));
}

}  // namespace zavik::core
