/*
 * Decodes the path commands into the Cmd variant. The tag's index selects a record layout and a
 * callback that fills the struct. Commands that take just a path or just a list share the two
 * templates, while resolvePath and basename have their own callbacks because they carry a second,
 * optional field. The three entry points run the same code and differ only in the decode context.
 */
#include "core/endpoints/path_cmd.hpp"

#include "core/endpoints/cmd_fields.hpp"

namespace zavik::core::endpoints::path {
namespace {

using base::Field;
using base::Presence;
using base::RecordLayout;

// The switch in decode_path_cmd goes by position in this table, so names and cases have to move
// together.
constexpr std::string_view kNames[] = {"resolvePath", "resolve", "normalize", "join", "dirname", "extname", "basename", "isAbsolute"};
constexpr base::InternalTag kTag{"cmd", "internally tagged enum Cmd", kNames};

constexpr Field kPath[] = {{"path"}};
constexpr Field kPaths[] = {{"paths"}};
// A field's position is the index its callback receives: 0 is path, 1 is directory. The same holds
// for the basename fields below.
constexpr Field kResolvePath[] = {{"path"}, {"directory", Presence::optional}};
constexpr Field kBasename[] = {{"path"}, {"ext", Presence::optional}};

// Works for any record with a string member called path. The layout has a single field, so the
// callback can ignore the index. The expecting text names the variant for the decoder, which is
// why each call passes its own.
template <class Record>
Decoded<Cmd> path_only(const base::Tagged& t, std::string_view expecting) {
    RecordLayout layout{expecting, kPath};
    return decode_command_fields<Cmd, Record>(t, layout, [](Record& r, std::size_t, const Json& v, DecodeContext) {
        return assign(r.path, base::decode_string(v));
    });
}

// The counterpart for records with a paths member, which takes a list of strings; a failure in
// decoding the list is passed on through assign.
template <class Record>
Decoded<Cmd> paths_only(const base::Tagged& t, std::string_view expecting) {
    RecordLayout layout{expecting, kPaths};
    return decode_command_fields<Cmd, Record>(t, layout, [](Record& r, std::size_t, const Json& v, DecodeContext) {
        return assign(r.paths, base::decode_string_list(v));
    });
}

}  // namespace

Decoded<Cmd> decode_path_cmd(DecodeContext ctx, const Json& value) {
    auto tagged = base::decode_internally_tagged(ctx, value, kTag);
    if (!tagged) return base::fail(std::move(tagged.error()));
    const auto& t = *tagged;
    switch (t.index) {
        case 0: {
            RecordLayout layout{"struct variant Cmd::ResolvePath", kResolvePath};
            return decode_command_fields<Cmd, ResolvePath>(t, layout, [](ResolvePath& r, std::size_t i, const Json& v, DecodeContext) {
                if (i == 0) return assign(r.path, base::decode_string(v));
                // Index 1, the directory, is turned into its numeric code here, so the run never
                // sees the form the page sent.
                return assign(r.directory, decode_base_directory(v));
            });
        }
        case 1: return paths_only<Resolve>(t, "struct variant Cmd::Resolve");
        case 2: return path_only<Normalize>(t, "struct variant Cmd::Normalize");
        case 3: return paths_only<Join>(t, "struct variant Cmd::Join");
        case 4: return path_only<Dirname>(t, "struct variant Cmd::Dirname");
        case 5: return path_only<Extname>(t, "struct variant Cmd::Extname");
        case 6: {
            RecordLayout layout{"struct variant Cmd::Basename", kBasename};
            return decode_command_fields<Cmd, Basename>(t, layout, [](Basename& r, std::size_t i, const Json& v, DecodeContext) {
                if (i == 0) return assign(r.path, base::decode_string(v));
                return assign(r.ext, base::decode_string(v));
            });
        }
        // Index 7, isAbsolute, lands here; a name added to the table without a case would be
        // decoded as isAbsolute too.
        default: return path_only<IsAbsolute>(t, "struct variant Cmd::IsAbsolute");
    }
}

Decoded<Cmd> decode_path_cmd(const Json& value) { return decode_path_cmd(DecodeContext::direct(), value); }
Decoded<Cmd> decode_path_cmd_buffered(const Json& value) { return decode_path_cmd(DecodeContext::held(), value); }

}  // namespace zavik::core::endpoints::path
