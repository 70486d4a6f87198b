#pragma once
// What a GUI test's process holds, read from /proc: for the checks that
// closing windows gives everything back.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <fmt/format.h>

// What the process holds now: its descendant processes (the web and network
// processes of its windows), descriptors and threads.
struct Holdings {
    int processes = 0;
    int descriptors = 0;
    int threads = 0;
};

// The process's descriptors, but for the files WebKit's memory-pressure
// monitor opens once per process when it first looks (the memory and
// cgroup files of /proc and /sys): they come whenever that happens, with
// the first windows or later, and are never a window's.
inline int descriptors_held() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            char target[512];
            const auto link = fmt::format("/proc/self/fd/{}", entry->d_name);
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            const std::string path = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
            const bool monitor = path == "/proc/meminfo" || path == "/proc/zoneinfo" ||
                                 path.starts_with("/sys/fs/cgroup/") ||
                                 (path.starts_with("/proc/") && path.ends_with("/cgroup"));
            count += !monitor;
        }
        closedir(dir);
    }
    return count;
}

inline int entries(const char* folder) {
    int count = 0;
    if (DIR* dir = opendir(folder)) {
        while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

inline Holdings holdings() {
    std::map<int, int> parents;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            int pid = std::atoi(entry->d_name);
            if (pid <= 0) continue;
            std::ifstream stat(fmt::format("/proc/{}/stat", pid));
            std::string line;
            std::getline(stat, line);
            auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 2));
            char state = 0;
            int ppid = 0;
            rest >> state >> ppid;
            if (state != 'Z') parents[pid] = ppid;
        }
        closedir(proc);
    }
    Holdings out;
    for (const auto& [pid, ppid] : parents) {
        for (int up = ppid; up > 1; up = parents.contains(up) ? parents[up] : 0) {
            if (up == getpid()) {
                ++out.processes;
                break;
            }
        }
    }
    out.descriptors = descriptors_held();
    out.threads = entries("/proc/self/task");
    return out;
}

