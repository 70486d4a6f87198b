/*
 * Holds the typed form of the dialog requests, one struct per command gathered in the `Cmd`
 * variant, and the decoders that build them from JSON. Optional members keep a value the page left
 * out apart from one it gave, so the choice of a fallback is left to the code that runs the
 * command. Each struct compares member by member.
 */
#pragma once
// The dialog module's commands: internally tagged by "cmd".
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/decode.hpp"
#include "core/services/dialog_level.hpp"

namespace zavik::core::endpoints::dialog {

using DialogLevel = services::DialogLevel;

struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions;
    bool operator==(const DialogFilter&) const = default;
};

struct OpenDialogOptions {
    std::optional<std::string> title;
    std::vector<DialogFilter> filters;
    bool multiple = false;
    bool directory = false;
    std::optional<std::filesystem::path> defaultPath;
    bool recursive = false;
    bool operator==(const OpenDialogOptions&) const = default;
};

struct SaveDialogOptions {
    std::optional<std::string> title;
    std::vector<DialogFilter> filters;
    std::optional<std::filesystem::path> defaultPath;
    bool operator==(const SaveDialogOptions&) const = default;
};

struct OpenDialog {
    OpenDialogOptions options;
    bool operator==(const OpenDialog&) const = default;
};
struct SaveDialog {
    SaveDialogOptions options;
    bool operator==(const SaveDialog&) const = default;
};
struct MessageDialog {
    std::optional<std::string> title;
    std::string message;
    // Empty when the page gave no type. An unknown word is decoded to Info instead, so the two
    // cases can still be told apart here.
    std::optional<DialogLevel> type;
    std::optional<std::string> buttonLabel;
    bool operator==(const MessageDialog&) const = default;
};
// The affirmative label, then the negative one.
using ButtonLabels = std::pair<std::string, std::string>;
// Has the same members as ConfirmDialog but stays a separate type, so the variant records which
// box was asked for. One decoder template fills both by member name, so a member renamed in one
// has to be renamed in the other.
struct AskDialog {
    std::optional<std::string> title;
    std::string message;
    std::optional<DialogLevel> type;
    std::optional<ButtonLabels> buttonLabels;
    bool operator==(const AskDialog&) const = default;
};
struct ConfirmDialog {
    std::optional<std::string> title;
    std::string message;
    std::optional<DialogLevel> type;
    std::optional<ButtonLabels> buttonLabels;
    bool operator==(const ConfirmDialog&) const = default;
};

using Cmd = std::variant<OpenDialog, SaveDialog, MessageDialog, AskDialog, ConfirmDialog>;

// Decodes with `DecodeContext::direct()`, and the buffered form below with
// `DecodeContext::held()`; both forward to the overload that takes the context.
base::Decoded<Cmd> decode_dialog_cmd(const base::Json& value);
base::Decoded<Cmd> decode_dialog_cmd_buffered(const base::Json& value);
base::Decoded<Cmd> decode_dialog_cmd(base::DecodeContext ctx, const base::Json& value);

// Lower-cased: "error", "warning", anything else Info. Only a non-string fails.
base::Decoded<DialogLevel> decode_dialog_level(const base::Json& value);
base::Decoded<DialogFilter> decode_dialog_filter(base::DecodeContext ctx, const base::Json& value);

}  // namespace zavik::core::endpoints::dialog
