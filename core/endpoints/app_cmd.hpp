#pragma once
// The app module's commands: internally tagged by "cmd", none with fields.
#include "base/decode.hpp"

namespace zavik::core::endpoints::app {

enum class Cmd { GetAppVersion, GetAppName, GetZavikVersion, Show, Hide };

base::Decoded<Cmd> decode_app_cmd(const base::Json& value);
base::Decoded<Cmd> decode_app_cmd_buffered(const base::Json& value);
base::Decoded<Cmd> decode_app_cmd(base::DecodeContext ctx, const base::Json& value);

}  // namespace zavik::core::endpoints::app
