#pragma once
// The Windows installation of a verified update package: the work folder,
// the payload written or unpacked, the installer's command line, the
// elevated scheduled task, the launch and the process's end.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"
#include "config/settings.hpp"
#include "core/errors/updater_error.hpp"
#include "platform/os/program_launch.hpp"

namespace zavik::updater {

// What the installation needs of the machine. The system's by default;
// tests give their own folders, programs and exit.
struct InstallHost {
    std::filesystem::path temp_dir;
    std::function<std::optional<std::string>()> system_root;
    std::function<std::expected<std::filesystem::path, base::IoError>()> current_exe;
    std::function<std::expected<void, base::IoError>(std::string_view program, std::string_view parameters)> shell_open;
    std::function<std::expected<platform::os::ProgramOutcome, base::IoError>(std::string_view program,
                                                                             std::span<const std::string> args)>
        run_and_wait;
    // Ends the process at once, with no orderly shutdown; never returns in
    // the program.
    std::function<void(int status)> exit_process;
};

// The temporary folder, SYSTEMROOT, the captured executable, the launcher
// of platform/os and an immediate _exit.
InstallHost system_install_host();

// A file the installation wrote itself, removed again unless released.
class PayloadFile {
public:
    explicit PayloadFile(std::filesystem::path path) : path_(std::move(path)) {}
    PayloadFile(PayloadFile&& other) noexcept : path_(std::move(other.path_)), owned_(other.owned_) { other.owned_ = false; }
    PayloadFile& operator=(PayloadFile&& other) noexcept;
    ~PayloadFile();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    bool owned_ = true;
};

// ".tmp" + suffix in the folder, created new; a partly written file is
// removed again.
std::expected<PayloadFile, core::UpdaterError> write_payload_file(std::span<const std::uint8_t> payload,
                                                                  std::string_view suffix,
                                                                  const std::filesystem::path& folder);

// Answers only on failure in the program: once an installer is started the
// process ends with status 0 (success comes back only from a test's exit).
// The work folder is made private to the user and removed again when no
// installer was started.
std::expected<void, core::UpdaterError> install_windows_update(std::span<const std::uint8_t> payload,
                                                               bool with_elevated_task,
                                                               const config::SelfUpdateSettings& settings,
                                                               std::span<const std::string> launch_args,
                                                               const InstallHost& host);

}  // namespace zavik::updater
