#include "base/fatal.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <new>

namespace zavik::base {
namespace {

// Writes the pieces as one line, with no allocation and no stdio buffer.
void write_line(std::string_view first, std::string_view second = {}) noexcept {
    // stderr is unbuffered: nothing of ours waits in it.
    iovec pieces[3] = {
        {const_cast<char*>(first.data()), first.size()},
        {const_cast<char*>(second.data()), second.size()},
        {const_cast<char*>("\n"), 1},
    };
    [[maybe_unused]] auto written = ::writev(STDERR_FILENO, pieces, 3);
}

[[noreturn]] void end_process() noexcept {
    // No destructors or atexit handlers: the state that broke may be what they use.
    std::_Exit(kFatalExitStatus);
}

[[noreturn]] void on_terminate() noexcept {
    constexpr std::string_view kLead = "fatal error: the client cannot go on: ";
    // Held here, so that the text of what was thrown lives while it is written.
    const std::exception_ptr current = std::current_exception();
    if (!current) {
        write_line(kLead, "the runtime ended the process (std::terminate without an exception)");
        end_process();
    }
    try {
        std::rethrow_exception(current);
    } catch (const std::bad_alloc&) {
        write_line(kLead, "out of memory where a library leaves no way out");
    } catch (const std::exception& error) {
        write_line(kLead, error.what());
    } catch (...) {
        write_line(kLead, "an exception of an unknown type left a frame that cannot pass it on");
    }
    end_process();
}

}  // namespace

void fatal(std::string_view text) {
    write_line(text);
    end_process();
}

void fatal_startup(std::string_view error_debug) {
    write_line("error while running zavik application: ", error_debug);
    end_process();
}

void install_terminate_handler() { std::set_terminate(on_terminate); }

}  // namespace zavik::base
