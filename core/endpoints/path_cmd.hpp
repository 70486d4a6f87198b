/*
 * Defines one struct per path command, and Cmd to carry whichever was decoded. Several structs
 * have the same members and differ only in type, which is what selects the operation when the
 * variant is visited. Paths are held as the strings the page sent; nothing is normalized or
 * checked against the file system at this stage.
 */
#pragma once
// The path module's commands: internally tagged by "cmd".
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/decode.hpp"

namespace zavik::core::endpoints::path {

struct ResolvePath {
    std::string path;
    std::uint16_t directory = 0;  // BaseDirectory code, 0 for none
    bool operator==(const ResolvePath&) const = default;
};
// Entries are applied in order, starting from the current directory.
struct Resolve {
    std::vector<std::string> paths;
    bool operator==(const Resolve&) const = default;
};
struct Normalize {
    std::string path;
    bool operator==(const Normalize&) const = default;
};
struct Join {
    std::vector<std::string> paths;
    bool operator==(const Join&) const = default;
};
struct Dirname {
    std::string path;
    bool operator==(const Dirname&) const = default;
};
struct Extname {
    std::string path;
    bool operator==(const Extname&) const = default;
};
struct Basename {
    std::string path;
    // Unset leaves the file name whole; otherwise this text, dot included, is cut from its end if
    // it matches.
    std::optional<std::string> ext;
    bool operator==(const Basename&) const = default;
};
struct IsAbsolute {
    std::string path;
    bool operator==(const IsAbsolute&) const = default;
};

using Cmd = std::variant<ResolvePath, Resolve, Normalize, Join, Dirname, Extname, Basename, IsAbsolute>;

base::Decoded<Cmd> decode_path_cmd(const base::Json& value);
base::Decoded<Cmd> decode_path_cmd_buffered(const base::Json& value);
base::Decoded<Cmd> decode_path_cmd(base::DecodeContext ctx, const base::Json& value);

}  // namespace zavik::core::endpoints::path
