#pragma once
// The report line of the GUI tests: one "CHECK name ok|FAIL detail" line per
// check (ctest fails the test on a FAIL line), and the count of failures for
// the exit status. Checks may come from any thread.
#include <atomic>
#include <cstdio>
#include <string>

inline std::atomic<int> g_failures{0};

inline void check(const std::string& name, bool ok, const std::string& detail = "") {
    std::printf("CHECK %s %s%s%s\n", name.c_str(), ok ? "ok" : "FAIL", detail.empty() ? "" : " ", detail.c_str());
    std::fflush(stdout);
    if (!ok) {
        ++g_failures;
    }
}
