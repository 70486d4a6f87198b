/*
 * Turns operating-system error codes and the program's own failures into one error value that can
 * be branched on and printed. An errno goes through a switch to a kind and keeps its number and
 * the system's text, while other failures carry a kind and a message alone. Whether a number is
 * stored is what later selects between the two renderings in both the plain and the debug text.
 * Kind names come from a table indexed by the enum's value.
 */
#include "base/io_error.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "base/decode_error.hpp"

namespace zavik::base {

namespace {

// Entries stand in the order of IoErrorKind, since the enumerator's value is the index: NotFound
// is 0, Uncategorized is 40. A new kind needs its name at the same position here.
constexpr std::array<std::string_view, 41> kKindNames = {
    "NotFound",
    "PermissionDenied",
    "ConnectionRefused",
    "ConnectionReset",
    "HostUnreachable",
    "NetworkUnreachable",
    "ConnectionAborted",
    "NotConnected",
    "AddrInUse",
    "AddrNotAvailable",
    "NetworkDown",
    "BrokenPipe",
    "AlreadyExists",
    "WouldBlock",
    "NotADirectory",
    "IsADirectory",
    "DirectoryNotEmpty",
    "ReadOnlyFilesystem",
    "FilesystemLoop",
    "StaleNetworkFileHandle",
    "InvalidInput",
    "InvalidData",
    "TimedOut",
    "WriteZero",
    "StorageFull",
    "NotSeekable",
    "FilesystemQuotaExceeded",
    "FileTooLarge",
    "ResourceBusy",
    "ExecutableFileBusy",
    "Deadlock",
    "CrossesDevices",
    "TooManyLinks",
    "InvalidFilename",
    "ArgumentListTooLong",
    "Interrupted",
    "Unsupported",
    "UnexpectedEof",
    "OutOfMemory",
    "Other",
    "Uncategorized",
};
// Ties the table's length to the last enumerator, so Uncategorized must stay last. It compares the
// count only, not the order or the spelling.
static_assert(kKindNames.size() == static_cast<std::size_t>(IoErrorKind::Uncategorized) + 1);

}  // namespace

// The index is not checked, so `kind` must be one of the declared enumerators.
std::string_view io_error_kind_name(IoErrorKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

IoErrorKind io_error_kind_of_errno(int code) {
    switch (code) {
        case EPERM:
        case EACCES: return IoErrorKind::PermissionDenied;
        case ENOENT: return IoErrorKind::NotFound;
        case EINTR: return IoErrorKind::Interrupted;
        case E2BIG: return IoErrorKind::ArgumentListTooLong;
        // On Linux EWOULDBLOCK has the same value, so a case of its own would be a duplicate
        // label.
        case EAGAIN: return IoErrorKind::WouldBlock;
        case ENOMEM: return IoErrorKind::OutOfMemory;
        case EBUSY: return IoErrorKind::ResourceBusy;
        case EEXIST: return IoErrorKind::AlreadyExists;
        case EXDEV: return IoErrorKind::CrossesDevices;
        case ENOTDIR: return IoErrorKind::NotADirectory;
        case EISDIR: return IoErrorKind::IsADirectory;
        case EINVAL: return IoErrorKind::InvalidInput;
        case ETXTBSY: return IoErrorKind::ExecutableFileBusy;
        case EFBIG: return IoErrorKind::FileTooLarge;
        case ENOSPC: return IoErrorKind::StorageFull;
        case ESPIPE: return IoErrorKind::NotSeekable;
        case EROFS: return IoErrorKind::ReadOnlyFilesystem;
        case EMLINK: return IoErrorKind::TooManyLinks;
        case EPIPE: return IoErrorKind::BrokenPipe;
        case EDEADLK: return IoErrorKind::Deadlock;
        case ENAMETOOLONG: return IoErrorKind::InvalidFilename;
        case ENOSYS:
        case EOPNOTSUPP: return IoErrorKind::Unsupported;
        case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
        case ELOOP: return IoErrorKind::FilesystemLoop;
        case EADDRINUSE: return IoErrorKind::AddrInUse;
        case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
        case ENETDOWN: return IoErrorKind::NetworkDown;
        case ENETUNREACH: return IoErrorKind::NetworkUnreachable;
        case ECONNABORTED: return IoErrorKind::ConnectionAborted;
        case ECONNRESET: return IoErrorKind::ConnectionReset;
        case ENOTCONN: return IoErrorKind::NotConnected;
        case ETIMEDOUT: return IoErrorKind::TimedOut;
        case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
        case EHOSTUNREACH: return IoErrorKind::HostUnreachable;
        case ESTALE: return IoErrorKind::StaleNetworkFileHandle;
        case EDQUOT: return IoErrorKind::FilesystemQuotaExceeded;
        // The number is not lost here: from_errno stores it beside this kind, so EIO still shows
        // its code.
        default: return IoErrorKind::Uncategorized;
    }
}

// Leaves code_ empty, which makes message() and debug() use the forms without a number.
IoError::IoError(IoErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

IoError IoError::from_errno(int code) {
    IoError error;
    error.kind_ = io_error_kind_of_errno(code);
    error.code_ = code;
    // system_category's text comes from strerror_r: safe on any thread.
    error.message_ = std::system_category().message(code);
    return error;
}

IoError IoError::from_error_code(const std::error_code& code) {
    // On POSIX systems both categories number their errors by errno, so the value can go through
    // the same switch.
    if (code.category() == std::system_category() || code.category() == std::generic_category()) {
        return from_errno(code.value());
    }
    // The number would mean nothing outside its own category, so only the text is kept.
    return IoError(IoErrorKind::Other, code.message());
}

std::string IoError::message() const {
    // Tests whether a code is present, not its value, so a stored 0 is shown too. With EACCES on
    // Linux this gives "Permission denied (os error 13)".
    if (code_) return fmt::format("{} (os error {})", message_, *code_);
    return message_;
}

std::string IoError::debug() const {
    if (code_) {
        // Doubled braces are fmt's escape for literal ones. The quotes around the message come
        // from debug_quote, not from the format.
        return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *code_, io_error_kind_name(kind_),
                           debug_quote(message_));
    }
    return fmt::format("Custom {{ kind: {}, error: {} }}", io_error_kind_name(kind_), debug_quote(message_));
}

}  // namespace zavik::base
