/*
 * Resolves the running executable's path before main, through an .init_array entry, and keeps the
 * outcome in one process-wide cell. A failed look-up is stored just like a path, so readers
 * receive the error instead of a new attempt.
 */
#include "config/starting_binary.hpp"

#include <atomic>
#include <optional>

#include "base/fatal.hpp"

namespace zavik::config {
namespace {

struct Captured {
    std::optional<std::expected<std::filesystem::path, IoError>> result;
    std::atomic<bool> done = false;
};

// A function-local static, so that the cell exists whichever initializer
// runs first.
Captured& cell() {
    static Captured captured;
    return captured;
}

std::expected<std::filesystem::path, IoError> resolve() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(IoError::from_error_code(ec));
    // canonical needs an existing target, so an executable already deleted at this point gives an
    // error, not a stale path.
    std::filesystem::path canonical = std::filesystem::canonical(exe, ec);
    if (ec) return std::unexpected(IoError::from_error_code(ec));
    return canonical;
}

void capture_at_start(int, char**, char**) { capture_starting_executable(); }

// Runs with the C runtime's initializers, before main and before any thread.
[[gnu::used, gnu::section(".init_array")]] void (*const kCaptureEntry)(int, char**, char**) = &capture_at_start;

}  // namespace

void capture_starting_executable() {
    Captured& c = cell();
    // Keeps the first result, so references already handed out stay valid.
    if (c.done.load(std::memory_order_acquire)) return;
    c.result = resolve();
    // Set last: a reader whose acquire load sees true also sees the finished result.
    c.done.store(true, std::memory_order_release);
}

const std::expected<std::filesystem::path, IoError>& starting_executable() {
    Captured& c = cell();
    if (!c.done.load(std::memory_order_acquire)) base::fatal("the starting executable was read before it was captured");
    return *c.result;
}

}  // namespace zavik::config
