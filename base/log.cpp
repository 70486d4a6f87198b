#include "base/log.hpp"

#include <cstdio>
#include <string>

namespace zavik::base {

void log(LogLevel level, std::string_view target, std::string_view text) {
    static constexpr const char* kNames[] = {"ERROR", "WARN", "INFO", "DEBUG"};
    std::string line = "[";
    line += kNames[static_cast<int>(level)];
    line += ' ';
    line += target;
    line += "] ";
    line += text;
    line += '\n';
    // One write per record, so lines from several threads do not interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace zavik::base
