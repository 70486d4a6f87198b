/*
 * Turns a refusal of the shell scope into its name, its readable message and its debug form, and
 * defines the Sidecar members that need CoreError as a complete type. Both text functions visit
 * the variant with one lambda per alternative. For Sidecar they call the same function of the
 * nested CoreError, which may lead back here; the chain ends because an error can only wrap one
 * that was already made.
 */
#include "core/errors/shell_scope_error.hpp"

#include <fmt/format.h>

#include <array>

#include "base/decode_error.hpp"
#include "core/errors/core_error.hpp"

namespace zavik::core {

namespace {

// Joins the lambdas into one visitor whose overloads are picked by the alternative's type. No
// lambda here is a catch-all, so a new alternative does not compile until both visits handle it.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Indexed by the variant's index, so the order must follow Value: index 3 is MissingVar in both.
// The assertion below compares only the counts; the order is kept by hand.
constexpr std::array<std::string_view, 7> kNames = {
    "BadSidecarFlag", "Sidecar", "NotFound", "MissingVar", "Validation", "InvalidInput", "Io",
};
static_assert(kNames.size() == std::variant_size_v<ShellScopeError::Value>);

}  // namespace

ShellScopeError::Sidecar::Sidecar(CoreError error) : error_(std::make_shared<const CoreError>(std::move(error))) {}

// Compares the errors, not the pointers: two Sidecars made separately from equal errors are equal.
bool ShellScopeError::Sidecar::operator==(const Sidecar& other) const { return *error_ == *other.error_; }

std::string_view ShellScopeError::name() const { return kNames[value_.index()]; }

std::string ShellScopeError::message() const {
    using S = ShellScopeError;
    return std::visit(
        Overloaded{
            [](const S::BadSidecarFlag&) {
                // Spelled as std::string because std::visit needs the same return type from all
                // the lambdas.
                return std::string("The scoped command was called with the improper sidecar flag set");
            },
            [](const S::Sidecar& v) {
                return "The scoped sidecar command was validated, but failed to create the path to the command: " +
                       v.error().message();
            },
            [](const S::NotFound& v) { return fmt::format("Scoped command {} not found", v.command); },
            [](const S::MissingVar& v) {
                return fmt::format(
                    "Scoped command argument at position {} must match regex validation {} but it was not found",
                    v.position, v.validation);
            },
            [](const S::Validation& v) {
                return fmt::format("Scoped command argument at position {} was found, but failed regex validation {}",
                                   v.index, v.validation);
            },
            [](const S::InvalidInput& v) {
                return fmt::format("Scoped command {} received arguments in an unexpected format", v.command);
            },
            [](const S::Io& v) { return "Scoped shell IO error: " + v.error.message(); },
        },
        value_);
}

std::string ShellScopeError::debug() const {
    using S = ShellScopeError;
    return std::visit(
        Overloaded{
            [](const S::BadSidecarFlag&) { return std::string("BadSidecarFlag"); },
            [](const S::Sidecar& v) { return "Sidecar(" + v.error().debug() + ")"; },
            [](const S::NotFound& v) { return "NotFound(" + base::debug_quote(v.command) + ")"; },
            [](const S::MissingVar& v) {
                return fmt::format("MissingVar({}, {})", v.position, base::debug_quote(v.validation));
            },
            [](const S::Validation& v) {
                // Doubled braces are fmt's escape for one literal brace.
                return fmt::format("Validation {{ index: {}, validation: {} }}", v.index,
                                   base::debug_quote(v.validation));
            },
            [](const S::InvalidInput& v) { return "InvalidInput(" + base::debug_quote(v.command) + ")"; },
            [](const S::Io& v) { return "Io(" + v.error.debug() + ")"; },
        },
        value_);
}

}  // namespace zavik::core
