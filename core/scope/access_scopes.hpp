#pragma once
// The access scopes, stored in ManagedState as one record at start: what the
// modules, the asset scheme and dropped files are judged by.
#include "core/scope/fs_scope.hpp"
#include "core/scope/http_scope.hpp"
#include "core/scope/ipc_scope.hpp"
#include "core/scope/shell_scope.hpp"

namespace zavik::core {

// The HTTP scope joins it once its module provides it.
struct AccessScopes {
    IpcScope ipc;
    FsAccessScope fs;
    FsAccessScope asset_protocol;
    HttpAccessScope http;
    ShellAccessScope shell;
};

}  // namespace zavik::core
