/*
 * Unpacks a zip held in memory into a folder, using libarchive to walk the entries in order. Each
 * entry passes the checks on its name and type before anything is created for it, then becomes a
 * folder or is copied to a file block by block. A running total over all entries enforces the size
 * limit. The first fault ends the run with an ApiError, and what earlier entries wrote stays in
 * place, so clearing the folder is left to the caller.
 */
#include "updater/archive_extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace zavik::updater {
namespace {

using core::ApiError;

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

// Closes the descriptor on every way out of the scope, with -1 meaning none is open. A copy would
// close the same number twice, so keep it to one owner.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd != -1) ::close(fd);
    }
};

std::unexpected<ApiError> zip_error(archive* a) {
    // libarchive may have no text for a fault and then returns null, hence the fallback.
    const char* text = archive_error_string(a);
    return std::unexpected(ApiError(ApiError::Zip{base::BoxedError(text ? text : "damaged archive")}));
}

std::unexpected<ApiError> io_error(base::IoError error) { return std::unexpected(ApiError(ApiError::Io{std::move(error)})); }

std::unexpected<ApiError> refused(std::string_view name, std::string_view why) {
    return io_error(base::IoError(base::IoErrorKind::InvalidInput,
                                  fmt::format("the archive entry `{}` {}", name, why)));
}

// Steps over whole sequences. A length of 0 from the helper marks a malformed one, and an empty
// text passes.
bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = base::utf8_sequence_length(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

// Why the name may not be unpacked, or empty when it may.
std::string_view name_fault(std::string_view name) {
    if (name.empty()) return "has no name";
    if (name.find('\0') != std::string_view::npos) return "holds a NUL byte";
    if (name.find('\\') != std::string_view::npos) return "uses \"\\\" as a separator";
    if (name.front() == '/') return "is an absolute path";
    // A colon in second place is enough, so "C:escaped.exe" is refused although it has no slash.
    if (name.size() >= 2 && name[1] == ':') return "names a drive";
    std::size_t start = 0;
    // Compares whole components: "a/../../escaped.exe" fails at its second one, while "a..b"
    // passes. After the last component, start becomes size + 1 and ends the loop.
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        if (name.substr(start, end - start) == "..") return "would leave the work folder";
        start = end + 1;
    }
    return {};
}

}  // namespace

std::expected<void, ApiError> extract_update_archive(std::span<const std::uint8_t> zip,
                                                     const std::filesystem::path& folder, std::uint64_t max_bytes) {
    ArchivePtr reader(archive_read_new());
    if (!reader) return io_error(base::IoError(base::IoErrorKind::OutOfMemory, "out of memory"));
    archive_read_support_format_zip(reader.get());
    // The reader works on the caller's bytes, so they must stay valid until it is freed.
    if (archive_read_open_memory(reader.get(), zip.data(), zip.size()) != ARCHIVE_OK) return zip_error(reader.get());

    std::uint64_t written = 0;
    while (true) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(reader.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        // A warning still yields a usable entry, so only results worse than that stop the run.
        if (rc < ARCHIVE_WARN) return zip_error(reader.get());

        const char* raw = archive_entry_pathname(entry);
        std::string_view name = raw ? raw : "";
        // Tested before the other name checks, so a malformed name gets the Utf8 error and is not
        // quoted in a message.
        if (!valid_utf8(name)) {
            return std::unexpected(ApiError(ApiError::Utf8{base::BoxedError("invalid utf-8 sequence in an archive entry name")}));
        }
        if (auto fault = name_fault(name); !fault.empty()) return refused(name, fault);
        const auto type = archive_entry_filetype(entry);
        if (archive_entry_hardlink(entry) != nullptr || type == AE_IFLNK) return refused(name, "is a link");

        // Joining an absolute path would discard `folder`, so the right-hand side has to be
        // relative.
        const std::filesystem::path target = folder / std::filesystem::path(name).relative_path();
        std::error_code ec;
        // name.back() needs a non-empty name, which name_fault has already ensured.
        if (name.back() == '/' || type == AE_IFDIR) {
            std::filesystem::create_directories(target, ec);
            if (ec) return io_error(base::IoError::from_error_code(ec));
            continue;
        }
        if (type != AE_IFREG) return refused(name, "is not a plain file");
        // A zip need not list its folders, so the missing parents are made here.
        std::filesystem::create_directories(target.parent_path(), ec);
        if (ec) return io_error(base::IoError::from_error_code(ec));

        // No link can be in the way: the folder is new and links are refused.
        Fd out{::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)};
        // errno has to be read before another call can change it.
        if (out.fd == -1) return io_error(base::IoError::last_os_error());
        char buffer[64 * 1024];
        while (true) {
            la_ssize_t n = archive_read_data(reader.get(), buffer, sizeof buffer);
            if (n == 0) break;
            if (n < 0) return zip_error(reader.get());
            written += static_cast<std::uint64_t>(n);
            // Checked before the block is written: with a limit of 1024, a first block of 4096
            // bytes fails and leaves the new file empty.
            if (written > max_bytes) {
                return io_error(base::IoError(base::IoErrorKind::FileTooLarge,
                                              fmt::format("the package unpacks to more than {} bytes", max_bytes)));
            }
            // write() may take fewer bytes than offered, so the loop goes on from `done`. An
            // interrupted call is repeated from the same place.
            for (la_ssize_t done = 0; done < n;) {
                ssize_t w = ::write(out.fd, buffer + done, static_cast<std::size_t>(n - done));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    return io_error(base::IoError::last_os_error());
                }
                done += w;
            }
        }
    }
    return {};
}

}  // namespace zavik::updater
