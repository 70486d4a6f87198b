/*
 * Turns the bytes of an update package into a running installer and then ends the process. The
 * payload is sniffed first: an archive is unpacked into a private work folder and searched for an
 * installer, other kinds are written there as one file. Executables are opened directly; an MSI
 * may first be handed to an elevated scheduled task, with msiexec as the fallback. Ownership
 * decides the cleanup: the work folder and a written payload remove themselves on failure, and
 * survive a launch because the folder is kept and the real exit runs no destructors.
 */
#include "updater/windows_install.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "config/platform.hpp"
#include "updater/archive_extract.hpp"
#include "updater/installer_command.hpp"
#include "updater/payload_kind.hpp"

namespace zavik::updater {
namespace {

using core::UpdaterError;

std::unexpected<UpdaterError> io(base::IoError error) { return std::unexpected(UpdaterError(UpdaterError::Io{std::move(error)})); }

std::unexpected<UpdaterError> invalid_format() { return std::unexpected(UpdaterError(UpdaterError::InvalidUpdaterFormat{})); }

// The work folder goes with every way out but a started installer.
class WorkFolder {
public:
    explicit WorkFolder(std::filesystem::path path) : path_(std::move(path)) {}
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    ~WorkFolder() {
        // After keep() the folder stays, since the started installer still reads from it.
        // Otherwise removal is best effort: an error is dropped, as a destructor has no way to
        // report it.
        if (keep_) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    void keep() { keep_ = true; }

private:
    std::filesystem::path path_;
    bool keep_ = false;
};

std::expected<std::filesystem::path, UpdaterError> make_work_folder(const std::filesystem::path& temp_dir) {
    // mkdtemp replaces the six X's in place, so it needs a writable string, and that same string
    // then holds the real name, such as ".tmpAb12Cd" in the temporary folder.
    std::string pattern = (temp_dir / ".tmpXXXXXX").native();
    // mkdtemp makes the folder with mode 0700.
    if (::mkdtemp(pattern.data()) == nullptr) return io(base::IoError::last_os_error());
    return std::filesystem::path(pattern);
}

// The file to launch. `written` is set only for a payload written directly and then owns that
// file; for an unpacked archive it stays empty and the work folder alone does the cleanup.
struct Installer {
    PayloadKind kind = PayloadKind::executable;
    std::filesystem::path path;
    std::optional<PayloadFile> written;
};

// Looks only at the top level of the folder and takes the first match. Directory order is
// unspecified, so a package holding several installers has no guaranteed choice.
std::expected<Installer, UpdaterError> find_unpacked_installer(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return io(base::IoError::from_error_code(ec));
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return io(base::IoError::from_error_code(ec));
        const auto& path = it->path();
        const std::string extension = path.extension().string();
        if ((extension == ".exe" || extension == ".msi") && it->is_regular_file(ec)) {
            const auto kind = extension == ".msi" ? PayloadKind::msi : PayloadKind::executable;
            // Unpacked files are written without the execute bit; the chosen
            // installer gets it, as a payload written on its own does.
            if (kind == PayloadKind::executable) {
                std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::replace, ec);
                if (ec) return io(base::IoError::from_error_code(ec));
            }
            return Installer{kind, path, std::nullopt};
        }
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops before its
    // own check sees the error. This test keeps a read failure from being reported as a package
    // without an installer.
    if (ec) return io(base::IoError::from_error_code(ec));
    return invalid_format();
}

// `skipped` is no error: the caller goes on to msiexec with whatever path the installer then has.
enum class TaskOutcome { skipped, ran };

// The MSI's path afterwards; `ran` only when the task ran to a zero exit.
std::expected<TaskOutcome, UpdaterError> try_elevated_task(Installer& msi, const std::filesystem::path& work_folder,
                                                           const InstallHost& host) {
    auto exe = host.current_exe ? host.current_exe() : config::current_exe();
    if (!exe) return TaskOutcome::skipped;
    const std::string file_name = exe->filename().string();
    if (file_name.empty()) return TaskOutcome::skipped;
    const std::string task = elevated_task_name(file_name);
    auto schtasks = system32_program(host.system_root ? host.system_root() : std::nullopt, "schtasks.exe");
    if (!schtasks) return TaskOutcome::skipped;

    // Asks whether the task exists before anything is moved, so a machine without it keeps the MSI
    // in the work folder and falls back to msiexec.
    const std::vector<std::string> query{"/QUERY", "/TN", task};
    auto queried = host.run_and_wait(*schtasks, query);
    if (!queried || queried->exit_code != 0) return TaskOutcome::skipped;

    // The task gets no path on its command line, so the MSI goes to a fixed name beside the work
    // folder: for app.exe and work folder /tmp/.tmpAb12Cd that is /tmp/app.msi.
    const std::filesystem::path moved =
        work_folder.parent_path() / std::filesystem::path(file_name).replace_extension("msi");
    std::error_code ec;
    std::filesystem::rename(msi.path, moved, ec);
    if (ec) {
        return io(base::IoError(base::IoError::from_error_code(ec).kind(),
                                fmt::format("Unable to move update MSI: {}", base::IoError::from_error_code(ec).message())));
    }
    // Needed for the fallback too: if the task exits with a nonzero status, msiexec is given this
    // path, as the old one no longer exists.
    msi.path = moved;
    msi.written.reset();  // the moved MSI stays for the task

    const std::vector<std::string> run{"/RUN", "/TN", task};
    auto ran = host.run_and_wait(*schtasks, run);
    if (!ran) {
        return io(base::IoError(ran.error().kind(), fmt::format("failed to start updater task: {}", ran.error().message())));
    }
    return ran->exit_code == 0 ? TaskOutcome::ran : TaskOutcome::skipped;
}

}  // namespace

PayloadFile::~PayloadFile() {
    if (!owned_) return;
    std::error_code ec;
    std::filesystem::remove(path_, ec);
}

// Deletes the file it held before taking over the other's, and disowns the source so that one
// object at most removes a given file.
PayloadFile& PayloadFile::operator=(PayloadFile&& other) noexcept {
    if (this != &other) {
        if (owned_) {
            std::error_code ec;
            std::filesystem::remove(path_, ec);
        }
        path_ = std::move(other.path_);
        owned_ = other.owned_;
        other.owned_ = false;
    }
    return *this;
}

std::expected<PayloadFile, UpdaterError> write_payload_file(std::span<const std::uint8_t> payload,
                                                            std::string_view suffix,
                                                            const std::filesystem::path& folder) {
    std::filesystem::path path = folder / fmt::format(".tmp{}", suffix);
    // O_EXCL makes an existing name an error, so no file is overwritten or reused. Mode 0700 gives
    // the owner the execute bit that a directly launched installer needs.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd == -1) return io(base::IoError::last_os_error());
    // Created only after open succeeded: from here each early return removes the partial file,
    // while a failed open must not delete a file that was already there.
    PayloadFile file(path);
    std::size_t done = 0;
    while (done < payload.size()) {
        // A write may take fewer bytes than asked: if 4 of 10 are accepted, the next call starts
        // at offset 4 with 6 left.
        ssize_t w = ::write(fd, payload.data() + done, payload.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            // Read before close, which can overwrite errno.
            auto error = base::IoError::last_os_error();
            ::close(fd);
            return io(std::move(error));
        }
        done += static_cast<std::size_t>(w);
    }
    // close can report a delayed write error, so a failure here also counts as an incomplete file.
    if (::close(fd) != 0) return io(base::IoError::last_os_error());
    return file;
}

std::expected<void, UpdaterError> install_windows_update(std::span<const std::uint8_t> payload, bool with_elevated_task,
                                                         const config::SelfUpdateSettings& settings,
                                                         std::span<const std::string> launch_args,
                                                         const InstallHost& host) {
    auto folder_path = make_work_folder(host.temp_dir);
    if (!folder_path) return std::unexpected(std::move(folder_path.error()));
    // Declared before `installer`, so on a failed return the payload file is removed first and its
    // folder after it.
    WorkFolder work(std::move(*folder_path));

    auto kind = sniff_payload(payload);
    if (!kind) return invalid_format();
    Installer installer;
    if (*kind == PayloadKind::zip) {
        if (auto unpacked = extract_update_archive(payload, work.path()); !unpacked) {
            return std::unexpected(UpdaterError(UpdaterError::ZavikApi{std::move(unpacked.error())}));
        }
        auto found = find_unpacked_installer(work.path());
        if (!found) return std::unexpected(std::move(found.error()));
        installer = std::move(*found);
    } else {
        auto file = write_payload_file(payload, *kind == PayloadKind::msi ? ".msi" : ".exe", work.path());
        if (!file) return std::unexpected(std::move(file.error()));
        installer.kind = *kind;
        installer.path = file->path();
        installer.written.emplace(std::move(*file));
    }

    std::string program;
    std::string parameters;
    if (installer.kind == PayloadKind::executable) {
        program = installer.path.string();
        parameters = exe_installer_parameters(settings.installMode, launch_args, settings.installerArgs);
    } else {
        // Only an MSI can go through the task; an executable is always opened directly. An error
        // from the attempt ends the installation, while a skipped task falls through to msiexec.
        if (with_elevated_task) {
            auto task = try_elevated_task(installer, work.path(), host);
            if (!task) return std::unexpected(std::move(task.error()));
            if (*task == TaskOutcome::ran) {
                work.keep();
                host.exit_process(0);
                return {};
            }
        }
        auto msiexec = system32_program(host.system_root ? host.system_root() : std::nullopt, "msiexec.exe");
        // A missing path is an error here, although it only skipped the scheduled task, because an
        // MSI has no further way to be installed.
        if (!msiexec) {
            return io(base::IoError(base::IoErrorKind::NotFound,
                                    "SYSTEMROOT is not set, so msiexec.exe cannot be found"));
        }
        program = *msiexec;
        parameters = msiexec_parameters(settings.installMode, quote_msi_path(installer.path.string()), launch_args,
                                        settings.installerArgs);
    }

    if (auto opened = host.shell_open(program, parameters); !opened) return io(std::move(opened.error()));
    // Reached only after a successful launch, so a failed one still removes the folder. It must
    // come before the exit call for hosts whose exit returns, where the destructors do run.
    work.keep();
    host.exit_process(0);
    return {};
}

InstallHost system_install_host() {
    InstallHost host;
    std::error_code ec;
    host.temp_dir = std::filesystem::temp_directory_path(ec);
    if (ec) host.temp_dir = "/tmp";
    host.system_root = []() -> std::optional<std::string> {
        const char* value = std::getenv("SYSTEMROOT");
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
    host.current_exe = [] { return config::current_exe(); };
    host.shell_open = platform::os::shell_open_program;
    host.run_and_wait = platform::os::run_program_and_wait;
    // _Exit runs neither destructors nor atexit handlers. That is what leaves the written payload
    // in place for the installer, as its PayloadFile would otherwise delete it.
    host.exit_process = [](int status) { std::_Exit(status); };
    return host;
}

}  // namespace zavik::updater
