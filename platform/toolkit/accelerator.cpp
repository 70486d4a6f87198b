#include "platform/toolkit/accelerator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>

#include "base/decode_error.hpp"

namespace zavik::platform::toolkit {

namespace {

struct Named {
    std::string_view name;
    KeyCode key;
};

// Canonical names first: key_name() answers the first entry of a key.
constexpr Named kKeys[] = {
    {"Space", KeyCode::Space},           {"Enter", KeyCode::Enter},
    {"Return", KeyCode::Enter},          {"Tab", KeyCode::Tab},
    {"Escape", KeyCode::Escape},         {"Esc", KeyCode::Escape},
    {"Backspace", KeyCode::Backspace},   {"Delete", KeyCode::Delete},
    {"Del", KeyCode::Delete},            {"Insert", KeyCode::Insert},
    {"Home", KeyCode::Home},             {"End", KeyCode::End},
    {"PageUp", KeyCode::PageUp},         {"PageDown", KeyCode::PageDown},
    {"Up", KeyCode::ArrowUp},            {"ArrowUp", KeyCode::ArrowUp},
    {"Down", KeyCode::ArrowDown},        {"ArrowDown", KeyCode::ArrowDown},
    {"Left", KeyCode::ArrowLeft},        {"ArrowLeft", KeyCode::ArrowLeft},
    {"Right", KeyCode::ArrowRight},      {"ArrowRight", KeyCode::ArrowRight},
    {"-", KeyCode::Minus},               {"Minus", KeyCode::Minus},
    {"=", KeyCode::Equal},               {"Equal", KeyCode::Equal},
    {",", KeyCode::Comma},               {"Comma", KeyCode::Comma},
    {".", KeyCode::Period},              {"Period", KeyCode::Period},
    {"/", KeyCode::Slash},               {"Slash", KeyCode::Slash},
    {"\\", KeyCode::Backslash},          {"Backslash", KeyCode::Backslash},
    {";", KeyCode::Semicolon},           {"Semicolon", KeyCode::Semicolon},
    {"'", KeyCode::Quote},               {"Quote", KeyCode::Quote},
    {"`", KeyCode::Backquote},           {"Backquote", KeyCode::Backquote},
    {"[", KeyCode::BracketLeft},         {"BracketLeft", KeyCode::BracketLeft},
    {"]", KeyCode::BracketRight},        {"BracketRight", KeyCode::BracketRight},
    {"PrintScreen", KeyCode::PrintScreen}, {"ScrollLock", KeyCode::ScrollLock},
    {"Pause", KeyCode::Pause},           {"CapsLock", KeyCode::CapsLock},
    {"NumLock", KeyCode::NumLock},       {"NumpadAdd", KeyCode::NumpadAdd},
    {"NumpadSubtract", KeyCode::NumpadSubtract}, {"NumpadMultiply", KeyCode::NumpadMultiply},
    {"NumpadDivide", KeyCode::NumpadDivide}, {"NumpadDecimal", KeyCode::NumpadDecimal},
    {"NumpadEnter", KeyCode::NumpadEnter}, {"VolumeUp", KeyCode::AudioVolumeUp},
    {"AudioVolumeUp", KeyCode::AudioVolumeUp}, {"VolumeDown", KeyCode::AudioVolumeDown},
    {"AudioVolumeDown", KeyCode::AudioVolumeDown}, {"VolumeMute", KeyCode::AudioVolumeMute},
    {"AudioVolumeMute", KeyCode::AudioVolumeMute}, {"MediaPlayPause", KeyCode::MediaPlayPause},
    {"MediaStop", KeyCode::MediaStop},   {"MediaTrackNext", KeyCode::MediaTrackNext},
    {"MediaTrackPrevious", KeyCode::MediaTrackPrevious},
};

struct NamedModifier {
    std::string_view name;
    Modifier modifier;
};

constexpr NamedModifier kModifiers[] = {
    {"shift", Modifier::Shift},       {"ctrl", Modifier::Control},     {"control", Modifier::Control},
    {"cmdorctrl", Modifier::Control}, {"commandorcontrol", Modifier::Control},
    {"cmdorcontrol", Modifier::Control}, {"commandorctrl", Modifier::Control},
    {"alt", Modifier::Alt},           {"option", Modifier::Alt},       {"super", Modifier::Super},
    {"cmd", Modifier::Super},         {"command", Modifier::Super},
};

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

std::optional<unsigned> number_after(std::string_view text, std::string_view prefix) {
    if (text.size() <= prefix.size() || !iequals(text.substr(0, prefix.size()), prefix)) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char c : text.substr(prefix.size())) {
        if (!std::isdigit(static_cast<unsigned char>(c)) || value > 100) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

KeyCode offset(KeyCode first, unsigned n) {
    return static_cast<KeyCode>(static_cast<std::uint16_t>(first) + n);
}

std::optional<KeyCode> parse_key(std::string_view token) {
    if (token.size() == 1 && std::isalpha(static_cast<unsigned char>(token[0]))) {
        return offset(KeyCode::KeyA, static_cast<unsigned>(std::toupper(static_cast<unsigned char>(token[0])) - 'A'));
    }
    if (token.size() == 1 && std::isdigit(static_cast<unsigned char>(token[0]))) {
        return offset(KeyCode::Digit0, static_cast<unsigned>(token[0] - '0'));
    }
    // Code names: "KeyK", "Digit1", "Numpad7", "F11".
    if (token.size() == 4 && iequals(token.substr(0, 3), "key") && std::isalpha(static_cast<unsigned char>(token[3]))) {
        return parse_key(token.substr(3));
    }
    if (token.size() == 6 && iequals(token.substr(0, 5), "digit") && std::isdigit(static_cast<unsigned char>(token[5]))) {
        return parse_key(token.substr(5));
    }
    if (auto n = number_after(token, "numpad"); n && *n <= 9 && token.size() == 7) {
        return offset(KeyCode::Numpad0, *n);
    }
    if (auto n = number_after(token, "f"); n && *n >= 1 && *n <= 24 && token.size() <= 3) {
        return offset(KeyCode::F1, *n - 1);
    }
    for (const auto& named : kKeys) {
        if (iequals(named.name, token)) {
            return named.key;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string_view key_name(KeyCode key) {
    static const auto names = [] {
        std::array<std::string, 256> out{};
        for (unsigned i = 0; i < 26; ++i) out[static_cast<unsigned>(KeyCode::KeyA) + i] = std::string(1, char('A' + i));
        for (unsigned i = 0; i < 10; ++i) {
            out[static_cast<unsigned>(KeyCode::Digit0) + i] = std::string(1, char('0' + i));
            out[static_cast<unsigned>(KeyCode::Numpad0) + i] = fmt::format("Numpad{}", i);
        }
        for (unsigned i = 0; i < 24; ++i) out[static_cast<unsigned>(KeyCode::F1) + i] = fmt::format("F{}", i + 1);
        for (auto it = std::rbegin(kKeys); it != std::rend(kKeys); ++it) {
            out[static_cast<unsigned>(it->key)] = std::string(it->name);
        }
        return out;
    }();
    return names[static_cast<unsigned>(key)];
}

std::string Accelerator::describe() const {
    std::string out;
    for (auto [modifier, name] : {std::pair{Modifier::Control, "Ctrl"}, std::pair{Modifier::Alt, "Alt"},
                                  std::pair{Modifier::Shift, "Shift"}, std::pair{Modifier::Super, "Super"}}) {
        if (has(modifier)) {
            out += name;
            out += '+';
        }
    }
    out += key_name(key);
    return out;
}

std::string AcceleratorParseError::debug() const { return "AcceleratorParseError(" + base::debug_quote(text) + ")"; }

std::expected<Accelerator, AcceleratorParseError> parse_accelerator(std::string_view text) {
    auto fail = [](std::string message) { return std::unexpected(AcceleratorParseError{std::move(message)}); };
    // Tokens that are each fine but do not make one accelerator: the whole
    // text is named, since no single token is at fault.
    auto misshapen = [&] { return fail(fmt::format("Unexpected accelerator string format: \"{}\"", text)); };
    Accelerator accelerator;
    std::optional<KeyCode> key;
    std::string_view rest = text;
    // "+" only separates: an empty token ("Ctrl++", "Ctrl+") is refused.
    while (true) {
        auto plus = rest.find('+');
        auto token = trim(rest.substr(0, plus));
        if (token.empty()) {
            return fail("Unexpected empty token while parsing accelerator");
        }
        if (key) {
            return misshapen();
        }
        bool is_modifier = false;
        for (const auto& named : kModifiers) {
            if (iequals(named.name, token)) {
                accelerator.modifiers |= static_cast<std::uint8_t>(named.modifier);
                is_modifier = true;
                break;
            }
        }
        if (!is_modifier) {
            auto parsed = parse_key(token);
            if (!parsed) {
                return fail(fmt::format("Couldn't identify \"{}\" as a modifier or a key", token));
            }
            key = *parsed;
        }
        if (plus == std::string_view::npos) {
            break;
        }
        rest = rest.substr(plus + 1);
    }
    if (!key) {
        return misshapen();
    }
    accelerator.key = *key;
    return accelerator;
}

}  // namespace zavik::platform::toolkit
