// What opening a file in the form the scope judged costs next to opening the
// page's path again, for a file 8 folders below a granted folder: the open
// alone (path, the kernel's link-free resolution, the part-by-part walk),
// then check plus open, then a whole readFile call.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/generated_context.hpp"
#include "config/platform.hpp"
#include "config/settings.hpp"
#include "core/endpoints/fs.hpp"
#include "core/scope/fs_scope.hpp"
#include "core/scope/scoped_open.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace zavik::core;

struct Tree {
    stdfs::path root;
    std::string file;
    FsAccessScope scope;
    Tree() {
        std::string pattern = (stdfs::temp_directory_path() / "zavik-fs-walk-XXXXXX").native();
        root = stdfs::canonical(::mkdtemp(pattern.data()));
        stdfs::path deep = root;
        for (int i = 1; i <= 8; ++i) {
            deep /= "level" + std::to_string(i);
        }
        stdfs::create_directories(deep);
        file = (deep / "notes.txt").native();
        std::ofstream(file) << "prescription";
        (void)grant_directory(scope, root, true);
    }
    ~Tree() {
        std::error_code ec;
        stdfs::remove_all(root, ec);
    }
};

Tree& tree() {
    static Tree t;
    return t;
}

void BM_OpenPath(benchmark::State& state) {
    const auto& t = tree();
    for (auto _ : state) {
        int fd = ::open(t.file.c_str(), O_RDONLY | O_CLOEXEC);
        benchmark::DoNotOptimize(fd);
        ::close(fd);
    }
}

void BM_OpenJudged(benchmark::State& state) {
    const auto& t = tree();
    for (auto _ : state) {
        auto fd = open_judged(t.file, O_RDONLY);
        benchmark::DoNotOptimize(fd);
    }
}

void BM_OpenJudgedByParts(benchmark::State& state) {
    const auto& t = tree();
    for (auto _ : state) {
        auto fd = open_judged_by_parts(t.file, O_RDONLY);
        benchmark::DoNotOptimize(fd);
    }
}

// The sequence before: check, then open the path again.
void BM_CheckThenOpenPath(benchmark::State& state) {
    auto& t = tree();
    for (auto _ : state) {
        bool allowed = fs_scope_check(t.scope, t.file);
        int fd = ::open(t.file.c_str(), O_RDONLY | O_CLOEXEC);
        benchmark::DoNotOptimize(allowed);
        ::close(fd);
    }
}

// The sequence now: judge, then open what was judged.
void BM_JudgeThenOpenJudged(benchmark::State& state) {
    auto& t = tree();
    for (auto _ : state) {
        auto judged = fs_scope_judge(t.scope, t.file);
        auto fd = open_judged(*judged, O_RDONLY | O_NONBLOCK);
        benchmark::DoNotOptimize(fd);
    }
}

void BM_ReadFileCall(benchmark::State& state) {
    auto& t = tree();
    zavik::config::AppSettings settings;
    zavik::config::AppPackageInfo package;
    zavik::config::LaunchEnv env;
    PathEnv path_env{settings, package, env};
    for (auto _ : state) {
        auto r = endpoints::fs::fs_cmd_run(endpoints::fs::ReadFile{t.file, std::nullopt}, path_env, t.scope);
        benchmark::DoNotOptimize(r);
    }
}

BENCHMARK(BM_OpenPath);
BENCHMARK(BM_OpenJudged);
BENCHMARK(BM_OpenJudgedByParts);
BENCHMARK(BM_CheckThenOpenPath);
BENCHMARK(BM_JudgeThenOpenJudged);
BENCHMARK(BM_ReadFileCall);

}  // namespace

BENCHMARK_MAIN();
