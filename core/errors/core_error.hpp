/*
 * Gives a failure of the core one closed type: a variant whose alternatives are small structs
 * holding the data that belongs to them. A value starts as one alternative, converts to CoreError,
 * and is then examined through is, get_if or value, or turned into text through message, debug and
 * name. ApiError, SetupError, ShellScopeError and UpdaterError are wrapped by value, so a failure
 * keeps its structure while it passes upwards. ShellScopeError can hold a CoreError again; that
 * loop is broken on its side, by a shared pointer.
 */
#pragma once
// core/errors: the error enums of the core, the modules, the shell scope and the updater, and the chained error of
// commands. The ground floor: uses no other folder of core/.
//
// The core's failures. Nested errors nest their texts:
// "failed to execute API: user cancelled the dialog".
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/boxed_error.hpp"
#include "base/decode_error.hpp"
#include "base/io_error.hpp"
#include "base/random.hpp"
#include "base/url.hpp"
#include "core/errors/api_error.hpp"
#include "core/errors/shell_scope_error.hpp"
#include "core/errors/setup_error.hpp"
#include "core/errors/updater_error.hpp"
#include "runtime/runtime_error.hpp"

namespace zavik::core {

class CoreError {
public:
    struct Runtime {
        runtime::RuntimeError error;
        bool operator==(const Runtime&) const = default;
    };
    struct CreateWindow {
        bool operator==(const CreateWindow&) const = default;
    };
    struct WindowLabelAlreadyExists {
        std::string label;
        bool operator==(const WindowLabelAlreadyExists&) const = default;
    };
    struct WebviewNotFound {
        bool operator==(const WebviewNotFound&) const = default;
    };
    struct FailedToSendMessage {
        bool operator==(const FailedToSendMessage&) const = default;
    };
    struct AssetNotFound {
        std::string path;
        bool operator==(const AssetNotFound&) const = default;
    };
    struct Json {
        base::DecodeError error;
        bool operator==(const Json&) const = default;
    };
    // The decode error is optional, so this alternative can also be made without one. Test it
    // before reading it.
    struct UnknownApi {
        std::optional<base::DecodeError> error;
        bool operator==(const UnknownApi&) const = default;
    };
    struct FailedToExecuteApi {
        ApiError error;
        bool operator==(const FailedToExecuteApi&) const = default;
    };
    // Also carries the refusals of the memory budget, with the kind OutOfMemory; is_room_refusal
    // recognises them by that kind, not by their text.
    struct Io {
        base::IoError error;
        bool operator==(const Io&) const = default;
    };
    struct Base64Decode {
        base::BoxedError error;  // the base64 decoder's failure
        bool operator==(const Base64Decode&) const = default;
    };
    // Same payload type as Io but a kind of its own: is<Io>() is false here, and code that looks
    // only for Io passes it by.
    struct InvalidIcon {
        base::IoError error;
        bool operator==(const InvalidIcon&) const = default;
    };
    struct HttpClientNotInitialized {
        bool operator==(const HttpClientNotInitialized&) const = default;
    };
    struct ApiNotAllowlisted {
        std::string entry;
        bool operator==(const ApiNotAllowlisted&) const = default;
    };
    // The first two fields are both strings, so swapping them in a braced initialiser still
    // compiles. The command comes first, then its argument.
    struct InvalidArgs {
        std::string command;
        std::string argument;
        base::DecodeError error;
        bool operator==(const InvalidArgs&) const = default;
    };
    struct Setup {
        SetupError error;
        bool operator==(const Setup&) const = default;
    };
    struct ZavikUpdater {
        UpdaterError error;
        bool operator==(const ZavikUpdater&) const = default;
    };
    struct PluginInitialization {
        std::string plugin;
        std::string message;
        bool operator==(const PluginInitialization&) const = default;
    };
    struct InvalidUrl {
        base::UrlError error;
        bool operator==(const InvalidUrl&) const = default;
    };
    struct JoinError {
        base::BoxedError error;  // the task runtime's text for a failed task
        bool operator==(const JoinError&) const = default;
    };
    struct PathNotAllowed {
        std::filesystem::path path;
        bool operator==(const PathNotAllowed&) const = default;
    };
    struct NotificationNotAllowed {
        bool operator==(const NotificationNotAllowed&) const = default;
    };
    struct UrlNotAllowed {
        base::Url url;
        bool operator==(const UrlNotAllowed&) const = default;
    };
    struct SidecarNotAllowed {
        std::filesystem::path path;
        bool operator==(const SidecarNotAllowed&) const = default;
    };
    // Held by value, which is why ShellScopeError must be a complete type before this line. The
    // opposite direction, ShellScopeError::Sidecar, needs only the forward declaration of
    // CoreError.
    struct SidecarNotFound {
        ShellScopeError error;
        bool operator==(const SidecarNotFound&) const = default;
    };
    struct ProgramNotAllowed {
        std::filesystem::path path;
        bool operator==(const ProgramNotAllowed&) const = default;
    };
    struct InvalidWindowUrl {
        std::string message;
        bool operator==(const InvalidWindowUrl&) const = default;
    };
    struct GlobPattern {
        base::BoxedError error;  // the glob matcher's pattern failure
        bool operator==(const GlobPattern&) const = default;
    };
    struct InvalidWindowHandle {
        bool operator==(const InvalidWindowHandle&) const = default;
    };
    // Equality looks at the code alone, so two errors with the same code are equal whatever else
    // RandomError holds. The comparison of CoreError goes through this operator.
    struct Csprng {
        base::RandomError error;
        bool operator==(const Csprng& other) const { return error.code == other.error.code; }
    };
    struct InvokeKey {
        bool operator==(const InvokeKey&) const = default;
    };

    using Value = std::variant<Runtime, CreateWindow, WindowLabelAlreadyExists, WebviewNotFound,
                               FailedToSendMessage, AssetNotFound, Json, UnknownApi, FailedToExecuteApi, Io,
                               Base64Decode, InvalidIcon, HttpClientNotInitialized, ApiNotAllowlisted, InvalidArgs,
                               Setup, ZavikUpdater, PluginInitialization, InvalidUrl, JoinError, PathNotAllowed,
                               NotificationNotAllowed, UrlNotAllowed, SidecarNotAllowed, SidecarNotFound,
                               ProgramNotAllowed, InvalidWindowUrl, GlobPattern, InvalidWindowHandle, Csprng,
                               InvokeKey>;

    // Not explicit, so a function that returns CoreError can return an alternative directly. An
    // rvalue is moved into the variant, an lvalue is copied.
    template <base::VariantAlternative<Value> T>
    CoreError(T&& value) : value_(std::forward<T>(value)) {}

    const Value& value() const { return value_; }
    template <class T>
    bool is() const { return std::holds_alternative<T>(value_); }
    // Null when another alternative is held. The pointer leads into this object, so it must not
    // outlive it or be kept across an assignment to it.
    template <class T>
    const T* get_if() const { return std::get_if<T>(&value_); }

    std::string message() const;
    // The variant's name, its fields' debug forms in parentheses:
    // InvalidArgs("readFile", "path", Error("missing field `path`", line: 0, column: 0))
    std::string debug() const;
    std::string_view name() const;
    std::optional<base::BoxedError> cause() const;

    // Equal means the same alternative with equal fields. Io and InvalidIcon around the same
    // IoError therefore differ, because the variant compares which alternative is held before it
    // compares the contents.
    bool operator==(const CoreError&) const = default;

private:
    Value value_;
};

inline std::string core_error_message(const CoreError& error) { return error.message(); }

// A JSON failure met by the core: UnknownApi when its text names an unknown
// variant (a call for a module or command that is not built in), Json
// otherwise.
CoreError core_error_from_json_error(base::DecodeError error);

}  // namespace zavik::core
