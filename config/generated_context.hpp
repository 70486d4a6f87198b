#pragma once

namespace zavik::config {
struct GeneratedContext {};
inline GeneratedContext generated_context() { return {}; }
}  // namespace zavik::config
