#pragma once
// The os module's run: host facts, the temporary folder and the locale.
#include <expected>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "core/endpoints/os_cmd.hpp"
#include "core/errors/chained_error.hpp"

namespace zavik::core::endpoints::os {

std::expected<base::Json, ChainedError> os_cmd_run(Cmd cmd);

// A canonical path as it is shown: an extended-length drive path
// ("\\?\C:\...") loses its prefix when the short form means the same thing
// (plain names only, none reserved or invalid, at most 260 UTF-16 units);
// every other path is returned unchanged.
std::string display_canonical_path(std::string_view canonical);

}  // namespace zavik::core::endpoints::os
