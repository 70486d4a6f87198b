/*
 * Runs the path commands by visiting the decoded variant with Runner, which has one overload per
 * command. Resolve, normalize and join all end in normalize_text, which works on the text alone
 * and follows no symbolic links; the wrappers differ in what they do with empty results and
 * trailing separators. Apart from resolvePath, which uses the environment passed in, only resolve
 * depends on process state: the current directory. Replies either refuse text that is not UTF-8 or
 * sanitize it first, depending on the command.
 */
#include "core/endpoints/path.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include "base/io_error.hpp"
#include "base/url_percent.hpp"
#include "core/endpoints/reply_json.hpp"
#include "core/paths/path_resolve.hpp"

namespace zavik::core::endpoints::path {

namespace {

using Kind = PathComponent::Kind;

// Sanitizing leaves valid text unchanged, so any difference means the input was not valid UTF-8.
bool is_utf8(std::string_view text) { return base::utf8_sanitize(text) == text; }

// A path answer: refused when it is not UTF-8, as every path reply is.
std::expected<base::Json, ChainedError> path_answer(std::string text) {
    return into_reply_json_path(std::filesystem::path(std::move(text)));
}

std::unexpected<ChainedError> path_error(std::string_view message) {
    return std::unexpected(api_error_to_chained_error(ApiError(ApiError::Path{std::string(message)})));
}

bool ends_in_separator(std::string_view text) { return !text.empty() && text.back() == '/'; }

// Holds the environment by reference, so it must not outlive the call that creates it. A new
// alternative in Cmd does not compile until it has an overload here.
struct Runner {
    const PathEnv& env;

    std::expected<base::Json, ChainedError> operator()(const ResolvePath& c) const {
        auto resolved = resolve_base_path(env.settings, env.package, env.env, c.path, c.directory);
        if (!resolved) {
            return std::unexpected(ChainedError::from_error(resolved.error()));
        }
        return into_reply_json_path(*resolved);
    }
    std::expected<base::Json, ChainedError> operator()(const Resolve& c) const {
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        if (ec) {
            return std::unexpected(ChainedError::from_error(base::IoError::from_error_code(ec)));
        }
        // Starts from the current directory, then applies the entries in order, so relative
        // entries build on what came before them.
        std::string built = cwd.native();
        for (const auto& entry : c.paths) {
            path_push(built, entry);
        }
        // Without drive prefixes the append rule and the text rule build
        // the same path, so resolve shares normalize's walk.
        return path_answer(normalize_text(built));
    }
    std::expected<base::Json, ChainedError> operator()(const Normalize& c) const {
        // Bytes that are not UTF-8 are replaced here, where resolve and dirname would answer with
        // an error.
        return into_reply_json_string(base::utf8_sanitize(normalize_path(c.path)));
    }
    std::expected<base::Json, ChainedError> operator()(const Join& c) const {
        return into_reply_json_string(base::utf8_sanitize(join_paths(c.paths)));
    }
    std::expected<base::Json, ChainedError> operator()(const Dirname& c) const {
        auto parent = path_parent(c.path);
        if (!parent) {
            return path_error("Couldn't get the parent directory");
        }
        return path_answer(std::string(*parent));
    }
    std::expected<base::Json, ChainedError> operator()(const Extname& c) const {
        auto ext = path_extension(c.path);
        // A missing extension and one that is not UTF-8 give the same error.
        if (!ext || !is_utf8(*ext)) {
            return path_error("Couldn't get the extension of the file");
        }
        return into_reply_json_string(*ext);
    }
    std::expected<base::Json, ChainedError> operator()(const Basename& c) const {
        auto name = path_file_name(c.path);
        if (!name) {
            return path_error("Couldn't get the basename");
        }
        std::string_view result = *name;
        // The suffix is compared as plain text, dot included: "a.txt" with ".txt" gives "a", with
        // "txt" it gives "a.". If it does not match, the name is returned whole.
        if (c.ext && result.ends_with(*c.ext)) {
            result.remove_suffix(c.ext->size());
        }
        return path_answer(std::string(result));
    }
    std::expected<base::Json, ChainedError> operator()(const IsAbsolute& c) const {
        return base::Json(path_is_absolute(c.path));
    }
};

}  // namespace

// For "/a/b/../c" the output grows to "/a" and "/a/b" with starts 1 and 2; ".." cuts it back to
// size 2, "/a", and "c" makes it "/a/c". A path that cancels out, such as "a/..", gives an empty
// string, which callers have to handle.
std::string normalize_text(std::string_view path) {
    // The output holds the parts kept so far, and `starts` its size before
    // each of them: ".." cuts the last one off without reading the output
    // again, so every part costs its own length once.
    std::string out;
    out.reserve(path.size());
    std::vector<std::size_t> starts;
    for (const auto& part : path_components(path)) {
        switch (part.kind) {
            case Kind::Root: out.push_back('/'); break;
            case Kind::CurDir: break;
            case Kind::ParentDir:
                // Above the root or the start there is nothing to remove.
                if (!starts.empty()) {
                    out.resize(starts.back());
                    starts.pop_back();
                }
                break;
            case Kind::Normal:
                // Recorded before the separator is added, so that a later cut removes the
                // separator along with the part.
                starts.push_back(out.size());
                // No separator is added at the very start, which keeps relative paths relative,
                // nor after the root, which already ends in one.
                if (!out.empty() && !ends_in_separator(out)) {
                    out.push_back('/');
                }
                out.append(part.text);
                break;
        }
    }
    return out;
}

std::string normalize_path(std::string_view path) {
    std::string n = normalize_text(path);
    // normalize_text reduces both ".." and "." to nothing, so these two exact inputs are given
    // back as they came. Others that cancel out, like "a/..", stay empty.
    if (n.empty() && path == "..") {
        return "..";
    }
    if (n.empty() && path == ".") {
        return ".";
    }
    if (path.empty()) {
        return "";
    }
    // The walk drops a trailing separator, so it is put back here: "a/./b/" gives "a/b/".
    if (ends_in_separator(path)) {
        return n + "/";
    }
    return n;
}

// Puts a separator after each entry that lacks one and lets normalize_text tidy the result: "a",
// "b/" and "../c" become "a/b/../c/" and then "a/c". An empty list, or entries that cancel out,
// gives ".".
std::string join_paths(const std::vector<std::string>& paths) {
    std::string joined;
    std::size_t size = 0;
    for (const auto& entry : paths) {
        // One extra byte per entry covers the separator it may get, so the string does not have to
        // grow while joining.
        size += entry.size() + 1;
    }
    joined.reserve(size);
    for (const auto& entry : paths) {
        joined += entry;
        if (!ends_in_separator(entry)) {
            joined.push_back('/');
        }
    }
    std::string n = normalize_text(joined);
    return n.empty() ? std::string(".") : n;
}

std::expected<base::Json, ChainedError> path_cmd_run(const Cmd& cmd, const PathEnv& env) {
    return std::visit(Runner{env}, cmd);
}

}  // namespace zavik::core::endpoints::path
