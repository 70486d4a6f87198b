#include "core/paths/path_resolve.hpp"

namespace zavik::core {

using Kind = PathComponent::Kind;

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
    std::string out(base);
    if (!out.empty() && out.back() != '/') {
        out.push_back('/');
    }
    out.append(tail);
    return out;
}

std::optional<std::string_view> path_parent(std::string_view path) {
    auto parts = path_components(path);
    if (parts.empty() || parts.back().kind == Kind::Root) {
        return std::nullopt;
    }
    parts.pop_back();
    if (parts.empty()) {
        return path.substr(0, 0);
    }
    return path.substr(0, parts.back().end);
}

std::optional<std::string_view> path_file_name(std::string_view path) {
    auto parts = path_components(path);
    if (parts.empty() || parts.back().kind != Kind::Normal) {
        return std::nullopt;
    }
    return parts.back().text;
}

std::optional<std::string_view> path_extension(std::string_view path) {
    auto name = path_file_name(path);
    if (!name || *name == "..") {
        return std::nullopt;
    }
    auto dot = name->rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return std::nullopt;
    }
    return name->substr(dot + 1);
}

void path_pop(std::string& path) {
    if (auto parent = path_parent(path)) {
        path.resize(parent->size());
    }
}

std::string path_text(std::string_view path) {
    std::string out;
    for (const auto& part : path_components(path)) {
        if (part.kind == Kind::Root) {
            out.assign(1, '/');
            continue;
        }
        out = path_append(out, part.text);
    }
    return out;
}

std::expected<TraversalFreePath, std::string_view> new_traversal_free_path(std::filesystem::path path) {
    for (const auto& part : path_components(path.native())) {
        if (part.kind == Kind::ParentDir) {
            return std::unexpected(kTraversalRefusal);
        }
    }
    return TraversalFreePath(std::move(path));
}

}  // namespace zavik::core
