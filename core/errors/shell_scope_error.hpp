#pragma once
// Why the shell access scope refused a command or an open target.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/boxed_error.hpp"
#include "base/io_error.hpp"

namespace zavik::core {

class CoreError;

class ShellScopeError {
public:
    struct BadSidecarFlag {
        bool operator==(const BadSidecarFlag&) const = default;
    };
    // A CoreError can itself hold a ShellScopeError, so this one is held
    // behind a pointer; it is never changed after it was made.
    class Sidecar {
    public:
        explicit Sidecar(CoreError error);
        const CoreError& error() const { return *error_; }
        bool operator==(const Sidecar& other) const;

    private:
        std::shared_ptr<const CoreError> error_;
    };
    struct NotFound {
        std::string command;
        bool operator==(const NotFound&) const = default;
    };
    struct MissingVar {
        std::size_t position = 0;
        std::string validation;  // the pattern text
        bool operator==(const MissingVar&) const = default;
    };
    struct Validation {
        std::size_t index = 0;
        std::string validation;  // the pattern text
        bool operator==(const Validation&) const = default;
    };
    struct InvalidInput {
        std::string command;
        bool operator==(const InvalidInput&) const = default;
    };
    struct Io {
        base::IoError error;
        bool operator==(const Io&) const = default;
    };

    using Value = std::variant<BadSidecarFlag, Sidecar, NotFound, MissingVar, Validation, InvalidInput, Io>;

    template <base::VariantAlternative<Value> T>
    ShellScopeError(T&& value) : value_(std::forward<T>(value)) {}

    const Value& value() const { return value_; }
    template <class T>
    bool is() const { return std::holds_alternative<T>(value_); }
    template <class T>
    const T* get_if() const { return std::get_if<T>(&value_); }

    std::string message() const;
    // Variant names; Validation shows its fields by name:
    // Validation { index: 0, validation: "^x$" }
    std::string debug() const;
    std::string_view name() const;

    bool operator==(const ShellScopeError&) const = default;

private:
    Value value_;
};

inline std::string shell_scope_error_display(const ShellScopeError& error) { return error.message(); }

}  // namespace zavik::core
