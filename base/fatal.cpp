#include "base/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zavik::base {

void fatal(std::string_view text) {
    std::string line(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // No destructors or atexit handlers: the state that broke may be what they use.
    std::_Exit(kFatalExitStatus);
}

void fatal_startup(std::string_view error_debug) {
    std::string text = "error while running zavik application: ";
    text += error_debug;
    fatal(text);
}

}  // namespace zavik::base
