#pragma once
// The resident size of a process, as /proc reports it, for the memory rows
// of the benchmarks.
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace zavik::bench {

// VmRSS of `pid` (0: this process) in KiB; 0 when it cannot be read.
inline long resident_kib(pid_t pid = 0) {
    std::ifstream status(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

}  // namespace zavik::bench
