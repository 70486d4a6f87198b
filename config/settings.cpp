/*
 * Gives plain read access to settings that are stored as variants: a form that does not hold the
 * asked-for value answers with null, an empty list or false.
 */
#include "config/settings.hpp"

namespace zavik::config {

const base::Url* AppUrl::external() const {
    const auto* e = std::get_if<ExternalUrl>(&value);
    return e ? &e->url : nullptr;
}

const std::filesystem::path* WebviewRuntime::fixed_runtime_path() const {
    const auto* f = std::get_if<FixedRuntime>(&value);
    return f ? &f->path : nullptr;
}

const std::vector<std::filesystem::path>& FsScopeSettings::allowed() const {
    if (const auto* paths = std::get_if<Paths>(&value)) return paths->paths;
    // Paths and Rules are the only alternatives, so once Paths is ruled out this get finds Rules.
    return std::get<Rules>(value).allow;
}

const std::vector<std::filesystem::path>& FsScopeSettings::denied() const {
    // Static because the caller receives a reference, which must outlive this call.
    static const std::vector<std::filesystem::path> none;
    if (const auto* rules = std::get_if<Rules>(&value)) return rules->deny;
    return none;
}

bool FsScopeSettings::require_literal_leading_dot() const {
    const auto* rules = std::get_if<Rules>(&value);
    return rules != nullptr && rules->requireLiteralLeadingDot.value_or(false);
}

std::string_view installer_switch(InstallerUiMode mode) {
    switch (mode) {
        case InstallerUiMode::withPrompts: return "/qb+";
        case InstallerUiMode::silent: return "/quiet";
        case InstallerUiMode::progressOnly: return "/passive";
    }
    // Reached only by a value outside the three enumerators, which gets the progressOnly switch.
    return "/passive";
}

}  // namespace zavik::config
