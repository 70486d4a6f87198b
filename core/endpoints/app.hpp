#pragma once
// The app module's run: the package's name and version, the framework's
// version, and show/hide, which change nothing on this platform.
#include <expected>

#include "base/json.hpp"
#include "config/generated_context.hpp"
#include "core/endpoints/app_cmd.hpp"
#include "core/errors/chained_error.hpp"

namespace zavik::core::endpoints::app {

std::expected<base::Json, ChainedError> app_cmd_run(Cmd cmd, const config::AppPackageInfo& package);

}  // namespace zavik::core::endpoints::app
