#pragma once
// The os module's commands: internally tagged by "cmd", none with fields.
#include "base/decode.hpp"

namespace zavik::core::endpoints::os {

enum class Cmd { Platform, Version, OsType, Arch, Tempdir, Locale };

base::Decoded<Cmd> decode_os_cmd(const base::Json& value);
base::Decoded<Cmd> decode_os_cmd_buffered(const base::Json& value);
base::Decoded<Cmd> decode_os_cmd(base::DecodeContext ctx, const base::Json& value);

}  // namespace zavik::core::endpoints::os
