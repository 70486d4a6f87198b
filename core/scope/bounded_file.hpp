#pragma once
// Reading a regular file whole, bounded: by a most of bytes that the caller
// gives (an answer, a request body), and by the client's memory budget, from
// which the bytes are reserved before they are read. The fs module and the
// request forms read their files through here.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/held_buffer.hpp"
#include "base/io_error.hpp"
#include "base/memory_budget.hpp"
#include "core/scope/unique_fd.hpp"

namespace zavik::core {

// Opens a judged path (open_judged) without blocking, so that a FIFO never
// holds the caller, and refuses anything but a regular file.
std::expected<UniqueFd, base::IoError> open_regular_judged(std::string_view judged, int flags, mode_t mode = 0);

struct FileReadBound {
    // The most bytes the file may hold; a larger one, by its size or by what
    // it gave while it was read, fails with `too_large(bytes)` before more
    // is held.
    std::uint64_t most = 0;
    std::function<base::IoError(std::uint64_t bytes)> too_large;
    // How the file is named in the out-of-memory text; empty: "the file".
    std::string shown;
    // Where the bytes are reserved; null: the client's budget. A file that
    // finds no room fails at once with the budget's text (an OutOfMemory
    // error), so no caller waits here holding a thread.
    base::MemoryBudget* budget = nullptr;
    // The share of the budget the bytes are held in (a page's), if any.
    base::Share share;
};

// Reads the open regular file from its current offset to its end, into a
// held buffer: its capacity (the file's size) is admitted in the bound's
// account before it is made, and so is every growth of a file that grows
// while it is read. The room goes on with the bytes. The file is checked to
// be a regular one; its descriptor may carry O_NONBLOCK.
std::expected<base::Held<std::string>, base::IoError> read_bounded_text_file(int fd, const FileReadBound& bound);
// The same bytes as a byte array's vector: copied once out of the buffer,
// the copy's room admitted beside the buffer's before it is made, and the
// buffer's given back once it is gone.
std::expected<base::Held<std::vector<std::uint8_t>>, base::IoError> read_bounded_file(int fd,
                                                                                     const FileReadBound& bound);

}  // namespace zavik::core
