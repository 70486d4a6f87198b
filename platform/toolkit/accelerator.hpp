#pragma once
// Accelerator texts of global hotkeys: "+"-separated modifier names and one
// key name, case-insensitive ("Ctrl+Shift+K", "alt+F4", "CmdOrCtrl+Space").
// Both toolkit backends share this grammar and the 16-bit id derived from it.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zavik::platform::toolkit {

enum class Modifier : std::uint8_t { Shift = 1, Control = 2, Alt = 4, Super = 8 };

// Keys by their position on a US layout, as the hotkey layer names them.
enum class KeyCode : std::uint16_t {
    // KeyA .. KeyZ, Digit0 .. Digit9, F1 .. F24 are contiguous ranges.
    KeyA, KeyB, KeyC, KeyD, KeyE, KeyF, KeyG, KeyH, KeyI, KeyJ, KeyK, KeyL, KeyM,
    KeyN, KeyO, KeyP, KeyQ, KeyR, KeyS, KeyT, KeyU, KeyV, KeyW, KeyX, KeyY, KeyZ,
    Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
    F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
    Space, Enter, Tab, Escape, Backspace, Delete, Insert, Home, End, PageUp, PageDown,
    ArrowUp, ArrowDown, ArrowLeft, ArrowRight,
    Minus, Equal, Comma, Period, Slash, Backslash, Semicolon, Quote, Backquote, BracketLeft, BracketRight,
    PrintScreen, ScrollLock, Pause, CapsLock, NumLock,
    Numpad0, Numpad1, Numpad2, Numpad3, Numpad4, Numpad5, Numpad6, Numpad7, Numpad8, Numpad9,
    NumpadAdd, NumpadSubtract, NumpadMultiply, NumpadDivide, NumpadDecimal, NumpadEnter,
    AudioVolumeUp, AudioVolumeDown, AudioVolumeMute, MediaPlayPause, MediaStop, MediaTrackNext,
    MediaTrackPrevious,
};

struct Accelerator {
    std::uint8_t modifiers = 0;  // Modifier bits
    KeyCode key = KeyCode::KeyA;

    bool has(Modifier m) const { return (modifiers & static_cast<std::uint8_t>(m)) != 0; }
    // Equal modifiers and key give the same id, and different ones never do.
    std::uint16_t id() const { return static_cast<std::uint16_t>((modifiers << 12) | static_cast<std::uint16_t>(key)); }
    // The canonical text, "Ctrl+Shift+K".
    std::string describe() const;
    bool operator==(const Accelerator&) const = default;
};

struct AcceleratorParseError {
    std::string text;
    std::string message() const { return text; }
    std::string debug() const;
};

std::expected<Accelerator, AcceleratorParseError> parse_accelerator(std::string_view text);

// The key's canonical name ("K", "F4", "Space").
std::string_view key_name(KeyCode key);

}  // namespace zavik::platform::toolkit
