/*
 * Holds one plain record per fs command, the variant that carries any of them, and the decoders
 * that build them from JSON. A decoded Cmd owns its paths and bytes, so it can be moved to
 * whatever runs it without the JSON it came from. Base directories are still codes and paths are
 * still unresolved at this stage. Equality is memberwise throughout.
 */
#pragma once
// The fs module's commands as pages send them: internally tagged by "cmd".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>
#include <vector>

#include "base/decode.hpp"

namespace zavik::core::endpoints::fs {

// The options of the file commands.
struct FileOperationOptions {
    std::uint16_t dir = 0;  // BaseDirectory code, 0 for none
    // Empty when no value was decoded for it, which stays distinct from an explicit false.
    std::optional<bool> append;
    bool operator==(const FileOperationOptions&) const = default;
};

// The options of readDir, createDir and removeDir.
struct DirOperationOptions {
    // Without a decoded value this is false, so a default-made record asks for no recursion.
    bool recursive = false;
    std::uint16_t dir = 0;
    bool operator==(const DirOperationOptions&) const = default;
};

struct ReadFile {
    std::filesystem::path path;
    // Empty options and default-made options are different values: a ReadFile with nullopt does
    // not equal one holding FileOperationOptions{}, though neither names a base directory.
    std::optional<FileOperationOptions> options;
    bool operator==(const ReadFile&) const = default;
};
struct ReadTextFile {
    std::filesystem::path path;
    std::optional<FileOperationOptions> options;
    bool operator==(const ReadTextFile&) const = default;
};
struct WriteFile {
    std::filesystem::path path;
    // Raw bytes, held whole in memory with the command; text has no separate form here.
    std::vector<std::uint8_t> contents;
    std::optional<FileOperationOptions> options;
    bool operator==(const WriteFile&) const = default;
};
struct ReadDir {
    std::filesystem::path path;
    std::optional<DirOperationOptions> options;
    bool operator==(const ReadDir&) const = default;
};
struct CopyFile {
    std::filesystem::path source;
    std::filesystem::path destination;
    // One set of options covers both paths, so a single "dir" code is all that a copy can carry.
    std::optional<FileOperationOptions> options;
    bool operator==(const CopyFile&) const = default;
};
struct CreateDir {
    std::filesystem::path path;
    std::optional<DirOperationOptions> options;
    bool operator==(const CreateDir&) const = default;
};
struct RemoveDir {
    std::filesystem::path path;
    std::optional<DirOperationOptions> options;
    bool operator==(const RemoveDir&) const = default;
};
struct RemoveFile {
    std::filesystem::path path;
    std::optional<FileOperationOptions> options;
    bool operator==(const RemoveFile&) const = default;
};
struct RenameFile {
    // The member names match the page's keys "oldPath" and "newPath".
    std::filesystem::path oldPath;
    std::filesystem::path newPath;
    std::optional<FileOperationOptions> options;
    bool operator==(const RenameFile&) const = default;
};
struct Exists {
    std::filesystem::path path;
    std::optional<FileOperationOptions> options;
    bool operator==(const Exists&) const = default;
};

// In index order.
using Cmd = std::variant<ReadFile, ReadTextFile, WriteFile, ReadDir, CopyFile, CreateDir, RemoveDir, RemoveFile, RenameFile, Exists>;

// Starts from the direct context; the buffered form below starts from the held one, and the third
// overload takes the caller's context.
base::Decoded<Cmd> decode_fs_cmd(const base::Json& value);
base::Decoded<Cmd> decode_fs_cmd_buffered(const base::Json& value);
base::Decoded<Cmd> decode_fs_cmd(base::DecodeContext ctx, const base::Json& value);

// Usable on their own as well as for the "options" field of a command.
base::Decoded<FileOperationOptions> decode_file_operation_options(base::DecodeContext ctx, const base::Json& value);
base::Decoded<DirOperationOptions> decode_dir_operation_options(base::DecodeContext ctx, const base::Json& value);

}  // namespace zavik::core::endpoints::fs
