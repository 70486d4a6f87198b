#pragma once
// Fixtures of the fs, path and asset tests: a temporary folder that is
// removed afterwards, environment variables set for one test, and the
// application values that path resolution reads.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/generated_context.hpp"
#include "config/platform.hpp"
#include "config/settings.hpp"
#include "core/paths/base_directory.hpp"

namespace fstest {

namespace stdfs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string pattern = (stdfs::temp_directory_path() / "zavik-fs-XXXXXX").native();
        char* made = ::mkdtemp(pattern.data());
        EXPECT_NE(made, nullptr);
        // Canonical, so that expectations can compare with resolved paths.
        path_ = stdfs::canonical(pattern);
    }
    ~TempDir() {
        std::error_code ec;
        stdfs::permissions(path_, stdfs::perms::owner_all, stdfs::perm_options::add, ec);
        stdfs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const stdfs::path& path() const { return path_; }
    std::string str(std::string_view rel = "") const {
        return rel.empty() ? path_.native() : (path_ / std::string(rel)).native();
    }

private:
    stdfs::path path_;
};

// Sets (or, with nullopt, unsets) variables for the guard's lifetime.
class EnvGuard {
public:
    void set(const char* name, std::optional<std::string> value) {
        const char* old = ::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvGuard() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline void write_file(const stdfs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_file(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The application values path resolution reads, with a bundle identifier.
struct App {
    zavik::config::AppSettings settings;
    zavik::config::AppPackageInfo package;
    zavik::config::LaunchEnv env;
    App() { settings.bundle.appId = "com.vemra.test"; }
    zavik::core::PathEnv path_env() const { return {settings, package, env}; }
};

// A home folder with the XDG variables pointing into it.
struct Home {
    TempDir dir;
    EnvGuard env;
    Home() {
        env.set("HOME", dir.str());
        env.set("XDG_CONFIG_HOME", dir.str("config"));
        env.set("XDG_DATA_HOME", dir.str("data"));
        env.set("XDG_CACHE_HOME", dir.str("cache"));
        env.set("XDG_RUNTIME_DIR", dir.str("run"));
        stdfs::create_directories(dir.path() / "config");
    }
};

}  // namespace fstest
