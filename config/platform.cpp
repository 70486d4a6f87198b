#include "config/platform.hpp"

#include <atomic>
#include <fstream>
#include <iterator>

#include "base/decode_error.hpp"
#include "base/fatal.hpp"
#include "config/starting_binary.hpp"

namespace zavik::config {
namespace {

// The arguments as the process received them, copied before main: the
// toolkit's start-up may later remove its own options from argv.
struct CapturedArguments {
    std::vector<std::string> raw;
    std::atomic<bool> done = false;
};

CapturedArguments& captured_arguments() {
    static CapturedArguments captured;
    return captured;
}

void capture_arguments(int argc, char** argv, char**) {
    CapturedArguments& c = captured_arguments();
    if (argv == nullptr) return;
    for (int i = 0; i < argc && argv[i] != nullptr; ++i) c.raw.emplace_back(argv[i]);
    c.done.store(true, std::memory_order_release);
}

[[gnu::used, gnu::section(".init_array")]] void (*const kArgumentsEntry)(int, char**, char**) = &capture_arguments;

// Where the initializer got no arguments: the kernel's copy.
std::vector<std::string> arguments_from_proc() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        out.emplace_back(all, start, end - start);
        start = end + 1;
    }
    return out;
}

}  // namespace

std::expected<std::filesystem::path, IoError> current_exe() {
    const auto& captured = starting_executable();
    if (captured) return *captured;
    // A fresh error each time; the stored one stays for the next caller.
    return std::unexpected(IoError(captured.error().kind(), captured.error().message()));
}

std::expected<std::filesystem::path, IoError> resources_folder() {
    auto exe = current_exe();
    if (!exe) return std::unexpected(std::move(exe.error()));
    if (!exe->has_parent_path()) base::fatal("failed to get exe directory");
    return exe->parent_path();
}

LaunchEnv launch_args() {
    const CapturedArguments& c = captured_arguments();
    const bool captured = c.done.load(std::memory_order_acquire);
    std::vector<std::string> from_proc;
    if (!captured) from_proc = arguments_from_proc();
    const std::vector<std::string>& raw = captured ? c.raw : from_proc;
    LaunchEnv env;
    for (std::size_t i = 1; i < raw.size(); ++i) env.args.push_back(base::lossy_utf8(raw[i]));
    return env;
}

}  // namespace zavik::config
