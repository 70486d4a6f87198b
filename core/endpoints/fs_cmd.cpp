/*
 * Turns a page's JSON value into one fs command. The tag under "cmd" is looked up in a name table,
 * and its index picks the record type, the field layout and the options decoder. A per-field
 * callback then fills the record by the field's position in the layout, so the order of each field
 * table and the index tests in its callback must change together. Paths go through
 * decode_traversal_free_path here, before a command exists at all; base directory and scope are
 * not looked at.
 */
#include "core/endpoints/fs_cmd.hpp"

#include "core/endpoints/cmd_fields.hpp"

namespace zavik::core::endpoints::fs {
namespace {

using base::Field;
using base::Presence;
using base::RecordLayout;

// The position of a name is the index that decode_fs_cmd switches on, and it follows the
// alternatives of Cmd. "readDir" is at 3, so it reaches case 3 and becomes a ReadDir. A name added
// in the middle shifts every case after it.
constexpr std::string_view kNames[] = {"readFile",   "readTextFile", "writeFile",  "readDir",    "copyFile",
                                       "createDir",  "removeDir",    "removeFile", "renameFile", "exists"};
constexpr base::InternalTag kTag{"cmd", "internally tagged enum Cmd", kNames};

// In all four tables "options" comes last, so the callbacks test the indexes before it and let the
// final return take the options.
constexpr Field kPathOptions[] = {{"path"}, {"options", Presence::optional}};
constexpr Field kWriteFields[] = {{"path"}, {"contents"}, {"options", Presence::optional}};
constexpr Field kCopyFields[] = {{"source"}, {"destination"}, {"options", Presence::optional}};
constexpr Field kRenameFields[] = {{"oldPath"}, {"newPath"}, {"options", Presence::optional}};

// The two option tables place "dir" differently: index 0 here, index 1 for the directory options.
// Their decoders can't share a callback.
constexpr Field kFileOptionFields[] = {{"dir", Presence::optional}, {"append", Presence::optional}};
constexpr Field kDirOptionFields[] = {{"recursive", Presence::defaulted}, {"dir", Presence::optional}};
constexpr RecordLayout kFileOptionsLayout{"struct FileOperationOptions", kFileOptionFields};
constexpr RecordLayout kDirOptionsLayout{"struct DirOperationOptions", kDirOptionFields};

// A command of `path` and `options`.
template <class Record, class Options>
Decoded<Cmd> path_command(const base::Tagged& t, std::string_view expecting,
                          Decoded<Options> (*options)(DecodeContext, const Json&)) {
    // The layout is built per call because the expecting text differs by command while the fields
    // stay the same.
    RecordLayout layout{expecting, kPathOptions};
    return decode_command_fields<Cmd, Record>(t, layout, [&](Record& r, std::size_t i, const Json& v, DecodeContext ctx) -> Status {
        if (i == 0) return assign(r.path, decode_traversal_free_path(v));
        // The decode context is passed down, so nested options are decoded in the same mode,
        // direct or held, as the command around them.
        return assign(r.options, options(ctx, v));
    });
}

// A command of two paths and file options.
template <class Record>
Decoded<Cmd> two_path_command(const base::Tagged& t, std::string_view expecting, std::span<const Field> fields,
                              std::filesystem::path Record::*first, std::filesystem::path Record::*second) {
    // The member pointers say which path of the record takes field 0 and which takes field 1;
    // swapping them would swap source and destination without a compile error, as both are paths.
    RecordLayout layout{expecting, fields};
    return decode_command_fields<Cmd, Record>(t, layout, [&](Record& r, std::size_t i, const Json& v, DecodeContext ctx) -> Status {
        if (i == 0) return assign(r.*first, decode_traversal_free_path(v));
        if (i == 1) return assign(r.*second, decode_traversal_free_path(v));
        return assign(r.options, decode_file_operation_options(ctx, v));
    });
}

}  // namespace

// Also called for the "options" of a command, from the callbacks above and from the writeFile
// case. Both fields are plain values, so the callback has no use for its context.
Decoded<FileOperationOptions> decode_file_operation_options(DecodeContext ctx, const Json& value) {
    return decode_fields<FileOperationOptions>(ctx, value, kFileOptionsLayout,
                                               [](FileOperationOptions& o, std::size_t i, const Json& v, DecodeContext) -> Status {
                                                   if (i == 0) return assign(o.dir, decode_base_directory(v));
                                                   return assign(o.append, base::decode_bool(v));
                                               });
}

Decoded<DirOperationOptions> decode_dir_operation_options(DecodeContext ctx, const Json& value) {
    return decode_fields<DirOperationOptions>(ctx, value, kDirOptionsLayout,
                                              [](DirOperationOptions& o, std::size_t i, const Json& v, DecodeContext) -> Status {
                                                  // Index 0 is "recursive" and index 1 is "dir", the
                                                  // order of kDirOptionFields.
                                                  if (i == 0) return assign(o.recursive, base::decode_bool(v));
                                                  return assign(o.dir, decode_base_directory(v));
                                              });
}

Decoded<Cmd> decode_fs_cmd(DecodeContext ctx, const Json& value) {
    auto tagged = base::decode_internally_tagged(ctx, value, kTag);
    // An error from reading the tag is passed on as it is, before any command field is decoded.
    if (!tagged) return base::fail(std::move(tagged.error()));
    const auto& t = *tagged;
    switch (t.index) {
        case 0: return path_command<ReadFile>(t, "struct variant Cmd::ReadFile", &decode_file_operation_options);
        case 1: return path_command<ReadTextFile>(t, "struct variant Cmd::ReadTextFile", &decode_file_operation_options);
        case 2: {
            RecordLayout layout{"struct variant Cmd::WriteFile", kWriteFields};
            return decode_command_fields<Cmd, WriteFile>(t, layout, [](WriteFile& r, std::size_t i, const Json& v, DecodeContext c) -> Status {
                if (i == 0) return assign(r.path, decode_traversal_free_path(v));
                // The contents arrive as a JSON list of bytes, the one field in the module that is
                // neither a path nor options, so this command has its own callback.
                if (i == 1) return assign(r.contents, base::decode_byte_list(v));
                return assign(r.options, decode_file_operation_options(c, v));
            });
        }
        case 3: return path_command<ReadDir>(t, "struct variant Cmd::ReadDir", &decode_dir_operation_options);
        case 4: return two_path_command<CopyFile>(t, "struct variant Cmd::CopyFile", kCopyFields, &CopyFile::source, &CopyFile::destination);
        case 5: return path_command<CreateDir>(t, "struct variant Cmd::CreateDir", &decode_dir_operation_options);
        case 6: return path_command<RemoveDir>(t, "struct variant Cmd::RemoveDir", &decode_dir_operation_options);
        case 7: return path_command<RemoveFile>(t, "struct variant Cmd::RemoveFile", &decode_file_operation_options);
        case 8: return two_path_command<RenameFile>(t, "struct variant Cmd::RenameFile", kRenameFields, &RenameFile::oldPath, &RenameFile::newPath);
        // Index 9, "exists". A name appended to kNames without its own case would be decoded as
        // Exists too.
        default: return path_command<Exists>(t, "struct variant Cmd::Exists", &decode_file_operation_options);
    }
}

// The two entry points differ only in the context they start from, which then reaches every nested
// decoder.
Decoded<Cmd> decode_fs_cmd(const Json& value) { return decode_fs_cmd(DecodeContext::direct(), value); }
Decoded<Cmd> decode_fs_cmd_buffered(const Json& value) { return decode_fs_cmd(DecodeContext::held(), value); }

}  // namespace zavik::core::endpoints::fs
