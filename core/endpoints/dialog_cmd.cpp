/*
 * Turns a page's JSON request into the `Cmd` variant. The tag under "cmd" picks one of five
 * commands, and that command's decoder fills its record field by field, handing options, filters
 * and label pairs on to further decoders. The name and field tables are tied to the switches by
 * position alone, so a table and its switch have to change together. An error from a nested
 * decoder is passed up as the result of the whole request. The two one-argument entry points
 * differ only in the decode context they start from.
 */
#include "core/endpoints/dialog_cmd.hpp"

#include "core/endpoints/cmd_fields.hpp"

namespace zavik::core::endpoints::dialog {
namespace {

using base::Field;
using base::Presence;
using base::RecordLayout;

// The position of a name is the `t.index` that `decode_dialog_cmd` switches on: "messageDialog" is
// third and arrives as index 2. The last name falls to the `default` branch there, so a name
// appended here would be decoded as a ConfirmDialog until it gets a case of its own.
constexpr std::string_view kNames[] = {"openDialog", "saveDialog", "messageDialog", "askDialog", "confirmDialog"};
constexpr base::InternalTag kTag{"cmd", "internally tagged enum Cmd", kNames};

constexpr Field kOptions[] = {{"options"}};
// Fields marked optional pair with `std::optional` members of the record, and "message" is the one
// field here without a mark.
constexpr Field kMessageFields[] = {{"title", Presence::optional}, {"message"}, {"type", Presence::optional}, {"buttonLabel", Presence::optional}};
constexpr Field kAskFields[] = {{"title", Presence::optional}, {"message"}, {"type", Presence::optional}, {"buttonLabels", Presence::optional}};
constexpr Field kFilterFields[] = {{"name"}, {"extensions"}};
// The order is the `i` of `decode_open_options`: "defaultPath" is fifth, so it is case 4, and
// "recursive" is taken by `default`. The defaulted fields pair with members that already start as
// false or as an empty list.
constexpr Field kOpenFields[] = {{"title", Presence::optional},       {"filters", Presence::defaulted},
                                 {"multiple", Presence::defaulted},    {"directory", Presence::defaulted},
                                 {"defaultPath", Presence::optional}, {"recursive", Presence::defaulted}};
constexpr Field kSaveFields[] = {{"title", Presence::optional}, {"filters", Presence::defaulted}, {"defaultPath", Presence::optional}};
constexpr RecordLayout kFilterLayout{"struct DialogFilter", kFilterFields};
constexpr RecordLayout kOpenLayout{"struct OpenDialogOptions", kOpenFields};
constexpr RecordLayout kSaveLayout{"struct SaveDialogOptions", kSaveFields};

Decoded<std::vector<DialogFilter>> decode_filters(DecodeContext ctx, const Json& value) {
    std::vector<DialogFilter> out;
    // The callback hands an item's error back through `decode_list`, and the filters gathered up
    // to then are dropped with `out`; no partial list reaches the options.
    auto r = base::decode_list(value, [&](const Json& item) -> Status {
        auto f = decode_dialog_filter(ctx, item);
        if (!f) return base::fail(std::move(f.error()));
        out.push_back(std::move(*f));
        return base::ok();
    });
    if (!r) return base::fail(std::move(r.error()));
    return out;
}

Decoded<ButtonLabels> decode_button_labels(DecodeContext ctx, const Json& value) {
    ButtonLabels labels;
    // The position in the JSON array decides the role: ["Yes", "No"] gives `first` "Yes" and
    // `second` "No". The length of 2 is what lets every index other than 0 mean the second label.
    auto r = base::decode_tuple(ctx, value, 2, [&](std::size_t i, const Json& v) {
        return assign(i == 0 ? labels.first : labels.second, base::decode_string(v));
    });
    if (!r) return base::fail(std::move(r.error()));
    return labels;
}

Decoded<OpenDialogOptions> decode_open_options(DecodeContext ctx, const Json& value) {
    return decode_fields<OpenDialogOptions>(ctx, value, kOpenLayout, [](OpenDialogOptions& o, std::size_t i, const Json& v, DecodeContext c) -> Status {
        switch (i) {
            case 0: return assign(o.title, base::decode_string(v));
            // The filters are the one field that needs `c`, since they hold records of their own;
            // the others are single values decoded from `v`.
            case 1: return assign(o.filters, decode_filters(c, v));
            case 2: return assign(o.multiple, base::decode_bool(v));
            case 3: return assign(o.directory, base::decode_bool(v));
            case 4: return assign(o.defaultPath, decode_path(v));
            default: return assign(o.recursive, base::decode_bool(v));
        }
    });
}

Decoded<SaveDialogOptions> decode_save_options(DecodeContext ctx, const Json& value) {
    // The save table has no "multiple" or "directory", so "defaultPath" sits at index 2 here and
    // not at 4 as in the open options; the two switches are not interchangeable.
    return decode_fields<SaveDialogOptions>(ctx, value, kSaveLayout, [](SaveDialogOptions& o, std::size_t i, const Json& v, DecodeContext c) -> Status {
        switch (i) {
            case 0: return assign(o.title, base::decode_string(v));
            case 1: return assign(o.filters, decode_filters(c, v));
            default: return assign(o.defaultPath, decode_path(v));
        }
    });
}

// Serves both AskDialog and ConfirmDialog, which works because their members have the same names
// and types. `expecting` carries the one text that differs, the name of the variant being decoded.
template <class Record>
Decoded<Cmd> labelled_box(const base::Tagged& t, std::string_view expecting) {
    RecordLayout layout{expecting, kAskFields};
    return decode_command_fields<Cmd, Record>(t, layout, [](Record& r, std::size_t i, const Json& v, DecodeContext c) -> Status {
        switch (i) {
            case 0: return assign(r.title, base::decode_string(v));
            case 1: return assign(r.message, base::decode_string(v));
            case 2: return assign(r.type, decode_dialog_level(v));
            default: return assign(r.buttonLabels, decode_button_labels(c, v));
        }
    });
}

}  // namespace

Decoded<DialogLevel> decode_dialog_level(const Json& value) {
    auto text = base::decode_string(value);
    if (!text) return base::fail(std::move(text.error()));
    // The words compared below are in lower case, so "Warning" and "WARNING" match only because of
    // this step.
    auto lower = base::unicode_lower(*text);
    if (lower == "error") return DialogLevel::Error;
    if (lower == "warning") return DialogLevel::Warning;
    return DialogLevel::Info;
}

Decoded<DialogFilter> decode_dialog_filter(DecodeContext ctx, const Json& value) {
    return decode_fields<DialogFilter>(ctx, value, kFilterLayout, [](DialogFilter& f, std::size_t i, const Json& v, DecodeContext) -> Status {
        // With two fields in the layout, any index other than 0 is "extensions".
        if (i == 0) return assign(f.name, base::decode_string(v));
        return assign(f.extensions, base::decode_string_list(v));
    });
}

Decoded<Cmd> decode_dialog_cmd(DecodeContext ctx, const Json& value) {
    auto tagged = base::decode_internally_tagged(ctx, value, kTag);
    if (!tagged) return base::fail(std::move(tagged.error()));
    // A reference into `tagged`, which has to outlive the decoder chosen below.
    const auto& t = *tagged;
    switch (t.index) {
        case 0: {
            RecordLayout layout{"struct variant Cmd::OpenDialog", kOptions};
            // The index is left unnamed because `kOptions` has a single field, so each call is for
            // "options".
            return decode_command_fields<Cmd, OpenDialog>(t, layout, [](OpenDialog& r, std::size_t, const Json& v, DecodeContext c) {
                return assign(r.options, decode_open_options(c, v));
            });
        }
        case 1: {
            RecordLayout layout{"struct variant Cmd::SaveDialog", kOptions};
            return decode_command_fields<Cmd, SaveDialog>(t, layout, [](SaveDialog& r, std::size_t, const Json& v, DecodeContext c) {
                return assign(r.options, decode_save_options(c, v));
            });
        }
        case 2: {
            RecordLayout layout{"struct variant Cmd::MessageDialog", kMessageFields};
            return decode_command_fields<Cmd, MessageDialog>(t, layout, [](MessageDialog& r, std::size_t i, const Json& v, DecodeContext) -> Status {
                switch (i) {
                    case 0: return assign(r.title, base::decode_string(v));
                    case 1: return assign(r.message, base::decode_string(v));
                    case 2: return assign(r.type, decode_dialog_level(v));
                    default: return assign(r.buttonLabel, base::decode_string(v));
                }
            });
        }
        case 3: return labelled_box<AskDialog>(t, "struct variant Cmd::AskDialog");
        default: return labelled_box<ConfirmDialog>(t, "struct variant Cmd::ConfirmDialog");
    }
}

Decoded<Cmd> decode_dialog_cmd(const Json& value) { return decode_dialog_cmd(DecodeContext::direct(), value); }
Decoded<Cmd> decode_dialog_cmd_buffered(const Json& value) { return decode_dialog_cmd(DecodeContext::held(), value); }

}  // namespace zavik::core::endpoints::dialog
