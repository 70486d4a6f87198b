#pragma once
#include <string>

namespace zavik::base {

// A random (version 4) UUID from the OS random source, in its lower-case
// hyphenated text form. Fatal when the random source fails.
std::string uuid_v4();

}  // namespace zavik::base
