/*
 * Answers an app command at once from the package data or a built-in constant; no path here
 * returns an error, and show and hide answer null.
 */
#include "core/endpoints/app.hpp"

#include "config/framework_version.hpp"

namespace zavik::core::endpoints::app {

std::expected<base::Json, ChainedError> app_cmd_run(Cmd cmd, const config::AppPackageInfo& package) {
    switch (cmd) {
        case Cmd::GetAppVersion: return base::Json(package.version.to_string());
        case Cmd::GetAppName: return base::Json(package.name);
        case Cmd::GetZavikVersion: return base::Json(std::string(config::kZavikVersion));
        case Cmd::Show:
        case Cmd::Hide: return base::Json();
    }
    // Reached only by a value outside the enumerators.
    return base::Json();
}

}  // namespace zavik::core::endpoints::app
