#pragma once
// An I/O failure as the rest of the system sees it: a kind to branch on and a
// text to show. Failures of the operating system keep their code, so that the
// text reads like the system's own: "No such file or directory (os error 2)".
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zavik::base {

enum class IoErrorKind {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    HostUnreachable,
    NetworkUnreachable,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    NetworkDown,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    NotADirectory,
    IsADirectory,
    DirectoryNotEmpty,
    ReadOnlyFilesystem,
    FilesystemLoop,
    StaleNetworkFileHandle,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    StorageFull,
    NotSeekable,
    FilesystemQuotaExceeded,
    FileTooLarge,
    ResourceBusy,
    ExecutableFileBusy,
    Deadlock,
    CrossesDevices,
    TooManyLinks,
    InvalidFilename,
    ArgumentListTooLong,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    Other,
    Uncategorized,
};

// The kind's name as written in debug renderings ("NotFound").
std::string_view io_error_kind_name(IoErrorKind kind);
// The kind of an errno value; Uncategorized for codes without one.
IoErrorKind io_error_kind_of_errno(int code);

class IoError {
public:
    // A failure the program reports itself ("stream did not contain valid
    // UTF-8"): its text is the message alone, with no code.
    IoError(IoErrorKind kind, std::string message);

    static IoError from_errno(int code);
    // The current errno, read at once.
    static IoError last_os_error() { return from_errno(errno); }
    // Codes of the system or generic category keep their number; any other
    // category becomes a message-only error of kind Other.
    static IoError from_error_code(const std::error_code& code);

    IoErrorKind kind() const { return kind_; }
    std::optional<int> raw_os_error() const { return code_; }

    // The system's text for its code followed by " (os error N)", or the
    // message of a failure the program made.
    std::string message() const;
    // Os { code: 2, kind: NotFound, message: "No such file or directory" }
    // Custom { kind: InvalidData, error: "stream did not contain valid UTF-8" }
    std::string debug() const;

    bool operator==(const IoError&) const = default;

private:
    IoError() = default;
    IoErrorKind kind_ = IoErrorKind::Other;
    std::optional<int> code_;
    std::string message_;  // for an OS error: the system's text without the code
};

}  // namespace zavik::base
