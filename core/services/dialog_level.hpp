#pragma once
// The icon level of a message box.
namespace zavik::core::services {

enum class DialogLevel { Info = 0, Warning = 1, Error = 2 };

}  // namespace zavik::core::services
