#include "core/endpoints/shell.hpp"

#include <algorithm>
#include <cstring>
#include <future>
#include <memory>
#include <new>
#include <thread>

#include <fmt/format.h>

#include "base/held_buffer.hpp"
#include "base/memory_budget.hpp"
#include "base/thread_budget.hpp"
#include "core/pages/reply.hpp"
#include "core/endpoints/child_events.hpp"
#include "core/endpoints/child_flight.hpp"
#include "core/endpoints/shell_child_store.hpp"
#include "base/text_encoding.hpp"
#include "core/services/child_output.hpp"
#include "core/services/child_room.hpp"
#include "core/errors/core_error.hpp"

namespace zavik::core::endpoints::shell {
namespace {

using services::ChildCommand;
using services::ChildHandle;

// Threads a child holds from the client's thread budget: its two readers,
// its waiter, its writer and its event forwarder; a run to the end has the
// one thread that polls its output and waits for it.
constexpr std::size_t kThreadsOfAChild = 5;
constexpr std::size_t kThreadsOfARun = 1;

ChainedError api_failure(const ApiError& error) { return ChainedError::from_error(error); }

// Variables that make an allowed program run code of the page's choosing:
// by loading it, or by looking up a program, a function or a module where
// the page points. Compared without regard to ASCII case, as Windows
// compares environment names.
constexpr std::string_view kCodeLoadingPrefixes[] = {
    "LD_",         // the dynamic loader: LD_PRELOAD, LD_LIBRARY_PATH, LD_AUDIT, ...
    "BASH_FUNC_",  // functions exported to bash, which shadow the commands a script calls
    "LUA_INIT", "LUA_PATH", "LUA_CPATH",  // with their versioned forms (LUA_INIT_5_4, ...)
    // git: nearly all of its variables name a command (GIT_SSH_COMMAND,
    // GIT_EXTERNAL_DIFF, ...), a configuration (GIT_CONFIG_COUNT and its
    // keys, GIT_CONFIG_GLOBAL, ...) or the repository whose configuration
    // and hooks it runs (GIT_DIR, GIT_WORK_TREE, ...); new ones come with
    // new releases, so the whole family is refused.
    "GIT_",
    // less's key files (LESSKEY, LESSKEYIN, LESSKEY_SYSTEM, LESSKEY_CONTENT,
    // ...), which may set its other variables; newer versions add more.
    "LESSKEY",
};
constexpr std::string_view kCodeLoadingNames[] = {
    // The C library's converter modules; programs and folders found by name
    // (PATHEXT and COMSPEC: the executable extensions and the command shell
    // of Windows).
    "GCONV_PATH", "PATH", "CDPATH", "PATHEXT", "COMSPEC",
    // Shells: start-up files, imported options and word splitting, prompts
    // and traces that expand commands, function and builtin lookup. HOME
    // holds the start-up files of zsh and the user modules of Python, Ruby
    // and Node.
    "BASH_ENV", "ENV", "ZDOTDIR", "HOME", "SHELLOPTS", "BASHOPTS", "IFS", "PS0", "PS1", "PS2", "PS4",
    "PROMPT_COMMAND", "MAILPATH", "FPATH", "BASH_LOADABLES_PATH",
    // Python: module and home folders, start-up file, an interactive prompt
    // after the script that reads the page's input, imported hooks.
    "PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP", "PYTHONUSERBASE", "PYTHONPLATLIBDIR", "PYTHONPYCACHEPREFIX",
    "PYTHONINSPECT", "PYTHONBREAKPOINT", "PYTHONWARNINGS",
    // Perl, Ruby, Node, Java, PHP, Tcl: options that load modules, module
    // paths, the shell they call.
    "PERL5OPT", "PERL5LIB", "PERLLIB", "PERL5DB", "PERL5SHELL",
    "RUBYOPT", "RUBYLIB", "RUBYPATH", "RUBYSHELL", "GEM_HOME", "GEM_PATH",
    "NODE_OPTIONS", "NODE_PATH", "NODE_REPL_EXTERNAL_MODULE",
    "JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS", "CLASSPATH",
    "PHPRC", "PHP_INI_SCAN_DIR", "TCLLIBPATH",
    // Plugins of the libraries that most programs here load.
    "OPENSSL_CONF", "OPENSSL_ENGINES", "OPENSSL_MODULES", "GIO_EXTRA_MODULES", "GIO_MODULE_DIR", "GTK_MODULES",
    "GTK3_MODULES", "GTK_PATH",
    // The pager, editor, browser and password prompt that programs start,
    // and the shell that less and more run commands with.
    "PAGER", "MANPAGER", "SYSTEMD_PAGER", "EDITOR", "VISUAL", "SYSTEMD_EDITOR", "SUDO_EDITOR", "BROWSER",
    "SSH_ASKPASS", "SUDO_ASKPASS", "SHELL",
    // less: its input filters, editor line, helper programs and its
    // options, whose "+" commands run at start; the folders it finds key
    // files in (the key files themselves are among the prefixes).
    "LESS", "MORE", "SYSTEMD_LESS", "LESSOPEN", "LESSCLOSE", "LESSEDIT", "LESSECHO", "LESSGLOBALTAGS", "INIT",
    "HOMEDRIVE", "HOMEPATH",
    // man's options (a pager among them) and its formatter's; make's
    // options and variables (SHELL= chooses what runs the recipes); the
    // configuration folders of gpg and curl and of Windows programs.
    "MANOPT", "MANROFFOPT", "MAKEFLAGS", "GNUPGHOME", "CURL_HOME", "USERPROFILE", "APPDATA",
    // The XDG configuration and data folders, where programs find their
    // settings, plugins and autostart entries, as HOME holds them.
    "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_HOME", "XDG_DATA_DIRS",
};

bool loads_code(std::string_view name) {
    std::string upper(name);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    for (auto prefix : kCodeLoadingPrefixes) {
        if (upper.starts_with(prefix)) return true;
    }
    return std::ranges::find(kCodeLoadingNames, upper) != std::end(kCodeLoadingNames);
}

std::expected<void, ChainedError> check_page_env(const std::vector<std::pair<std::string, std::string>>& env) {
    for (const auto& [name, value] : env) {
        if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
            return std::unexpected(ChainedError(fmt::format("invalid environment variable name: {}", name)));
        }
        if (loads_code(name)) {
            return std::unexpected(
                ChainedError(fmt::format("environment variable not allowed for a child process: {}", name)));
        }
    }
    return {};
}

// The program text without the extension of its last part: "a/tool.exe"
// gives "a/tool"; ".hidden" and ".." stay as they are.
std::string without_extension(const std::string& program) {
    auto slash = program.rfind('/');
    std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    std::string_view last = std::string_view(program).substr(start);
    if (last == "..") return program;
    auto dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return program;
    return program.substr(0, start + dot);
}

std::expected<std::optional<base::TextEncoding>, ChainedError> resolve_encoding(const CommandOptions& options) {
    if (!options.encoding) return std::optional<base::TextEncoding>{};
    auto encoding = base::TextEncoding::for_label(*options.encoding);
    if (!encoding) return std::unexpected(ChainedError(fmt::format("unknown encoding {}", *options.encoding)));
    return encoding;
}

std::vector<std::uint8_t> buffer_bytes(const Buffer& buffer) {
    if (const auto* text = std::get_if<std::string>(&buffer.value)) {
        return std::vector<std::uint8_t>(text->begin(), text->end());
    }
    return std::get<std::vector<std::uint8_t>>(buffer.value);
}

std::string child_threads_used_up() {
    return fmt::format("failed to spawn thread: the client's {} threads for child processes are in use",
                       base::client_threads().child_capacity());
}

std::expected<base::Json, ChainedError> execute(const Execute& cmd, const ShellContext& context) {
    auto command = build_scoped_command(context, cmd.program, cmd.args, cmd.options);
    if (!command) return std::unexpected(std::move(command.error()));
    // Taken before the child runs, kept until its events are all forwarded.
    if (!base::client_threads().try_take_child(kThreadsOfAChild)) return std::unexpected(ChainedError(child_threads_used_up()));
    base::ThreadShare threads(base::client_threads(), kThreadsOfAChild);
    // The child's own share, inside its page's: what its readers hold
    // counts in both.
    auto child = services::spawn_child(
        *command, base::client_budget().make_share(context.limits.child_share_bytes, context.page_share),
        context.limits.wait_limit);
    if (!child) return std::unexpected(api_failure(child.error()));
    const std::uint32_t pid = child->handle.pid();
    const std::uint64_t serial = child->handle.serial();
    shell_child_store().insert(pid, child->handle);
    try {
        auto flight = std::make_shared<Flight>(context.deliver, context.limits);
        std::thread([flight = std::move(flight), page_share = context.page_share, events = std::move(child->events),
                     on_event = cmd.onEventFn, pid, serial, threads = std::move(threads)]() mutable {
            forward_child_events(std::move(flight), std::move(page_share), std::move(events), on_event, pid, serial,
                                 std::move(threads));
        }).detach();
    } catch (const std::exception& e) {
        // Nobody would take its events: the child goes.
        if (auto handle = shell_child_store().take(pid)) (void)ChildHandle::kill(std::move(*handle));
        return std::unexpected(ChainedError(fmt::format("failed to spawn thread: {}", e.what())));
    }
    return base::Json(pid);
}

void stdin_write(const StdinWrite& cmd, ShellDone done) {
    auto handle = shell_child_store().find(cmd.pid);
    if (!handle) {
        done(base::Json());
        return;
    }
    // Written by the child's writer thread: a child that does not read holds
    // up only this call, never a worker, "killChild" or the store.
    handle->write_stdin_async(buffer_bytes(cmd.buffer),
                              [done = std::move(done)](std::expected<void, ApiError> written) mutable {
                                  if (!written) {
                                      done(std::unexpected(api_failure(written.error())));
                                  } else {
                                      done(base::Json());
                                  }
                              });
}

std::expected<base::Json, ChainedError> kill_child(const KillChild& cmd) {
    auto handle = shell_child_store().take(cmd.pid);
    if (!handle) return base::Json();
    if (auto killed = ChildHandle::kill(std::move(*handle)); !killed) {
        return std::unexpected(api_failure(killed.error()));
    }
    return base::Json();
}

std::expected<base::Json, ChainedError> open(const Open& cmd, const ShellContext& context) {
    std::optional<OpenWithProgram> program;
    if (cmd.with) {
        auto named = program_from_name(*cmd.with);
        if (!named) return std::unexpected(api_failure(named.error()));
        program = *named;
    }
    if (auto opened = shell_scope_open(context.scope, cmd.path, program); !opened) {
        ApiError error(ApiError::Shell{fmt::format("failed to open: {}", opened.error().message())});
        return std::unexpected(api_failure(error));
    }
    return base::Json();
}

// The bytes a text takes inside a string literal of an answer's script,
// with the escapes the script writer makes: a control byte is six
// ("\u0001").
std::uint64_t script_string_size(std::string_view text) {
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
            size += 2;
        } else if (c < 0x20) {
            size += 6;
        } else if (c == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            size += 6;  // U+2028 and U+2029
            i += 2;
        } else {
            size += 1;
        }
    }
    return size;
}

// The text of one output, its room kept in `held`: without an encoding the
// bytes themselves once they are checked; with one, decoded in pieces into
// a text that grows in steps reserved first, the bytes given back after.
constexpr std::size_t kDecodePieceBytes = std::size_t{1} << 20;

std::expected<std::string, ChainedError> output_text(std::string bytes, const std::optional<base::TextEncoding>& encoding,
                                                     base::Reservation& held, services::RoomDeadline& deadline) {
    if (!encoding) {
        if (auto checked = base::check_utf8(bytes); !checked) return std::unexpected(ChainedError(checked.error().message()));
        return bytes;
    }
    std::string_view rest(bytes);
    const auto mark = encoding->bom();
    if (!mark.empty() && rest.starts_with(mark)) rest.remove_prefix(mark.size());
    const std::uint64_t bound = services::decoded_size_bound(rest.size(), true);
    const base::Account account{held.budget(), held.share()};
    base::PieceDecoder decoder(*encoding);
    base::HeldBuffer text(account);
    do {
        const std::string_view piece = rest.substr(0, kDecodePieceBytes);
        rest.remove_prefix(piece.size());
        // The piece's text is held beside the text for a moment.
        const std::uint64_t most = services::decoded_size_bound(piece.size(), true);
        if (auto room = services::add_room_by(held, most, deadline); !room) return std::unexpected(ChainedError(room.error()));
        std::string decoded = decoder.decode(piece, rest.empty());
        auto added = services::grow_buffer_by(text, decoded.size(), bound, deadline);
        if (added) {
            if (!decoded.empty()) std::memcpy(text.spare().data(), decoded.data(), decoded.size());
            text.commit(decoded.size());
        }
        decoded = std::string();
        held.shrink(most);
        if (!added) return std::unexpected(ChainedError(added.error()));
    } while (!rest.empty());
    // The bytes are text now: their room goes back with them, and the
    // text's comes in.
    const std::size_t capacity = bytes.capacity() > std::string().capacity() ? bytes.capacity() : 0;
    bytes = std::string();
    held.shrink(capacity);
    auto made = text.release();
    held.absorb(std::move(made.room));
    return std::move(made.value);
}

std::expected<HeldValue, ChainedError> run_and_collect(const services::ChildCommand& command,
                                                       const ShellLimits& limits, const base::Share& page_share) {
    try {
        // One deadline for every wait of the call, from its first: its
        // outputs' growth and their texts.
        services::RoomDeadline deadline(limits.wait_limit);
        auto output = services::run_child_to_end(command, limits.max_output_bytes, page_share, &deadline);
        if (!output) return std::unexpected(api_failure(output.error()));
        auto answer = child_process_return_to_json(std::move(*output), command.encoding, &deadline);
        if (!answer) return answer;
        // The bound holds for what the output becomes, not only for its
        // bytes: a byte of a line may be six in the answer.
        const std::uint64_t built = script_string_size(answer->value["stdout"].get_ref<const std::string&>()) +
                                    script_string_size(answer->value["stderr"].get_ref<const std::string&>());
        if (built > limits.max_output_bytes) {
            return std::unexpected(ChainedError(answer_output_limit_message(built, limits.max_output_bytes)));
        }
        return answer;
    } catch (const std::bad_alloc&) {
        return std::unexpected(ChainedError("out of memory"));
    } catch (const std::exception& e) {
        return std::unexpected(ChainedError(e.what()));
    } catch (...) {
        return std::unexpected(ChainedError("out of memory"));
    }
}

}  // namespace

std::expected<services::ChildCommand, ChainedError> build_scoped_command(const ShellContext& context,
                                                                         const std::string& program,
                                                                         const ExecuteArgs& args,
                                                                         const CommandOptions& options) {
    std::optional<ChildCommand> command;
    if (options.sidecar) {
        std::optional<std::string_view> matched;
        if (const auto& list = context.settings.bundle.externalBin) {
            const std::string stem = without_extension(program);
            for (const auto& entry : *list) {
                if (entry == program || entry == stem) {
                    matched = entry;
                    break;
                }
            }
        }
        if (!matched) {
            return std::unexpected(core_error_to_chained_error(CoreError::SidecarNotAllowed{program}));
        }
        auto prepared = scope_prepare_command(context.scope, program, args, matched);
        if (!prepared) return std::unexpected(shell_scope_error_to_chained_error(prepared.error()));
        command = std::move(*prepared);
    } else {
        auto prepared = scope_prepare_command(context.scope, program, args, std::nullopt);
        // The page never learns which rule refused it.
        if (!prepared) return std::unexpected(core_error_to_chained_error(CoreError::ProgramNotAllowed{program}));
        command = std::move(*prepared);
    }
    if (options.cwd) command->current_dir = *options.cwd;
    if (options.env) {
        if (auto checked = check_page_env(*options.env); !checked) return std::unexpected(checked.error());
        command->env = *options.env;
    } else {
        command->env_clear = true;
    }
    auto encoding = resolve_encoding(options);
    if (!encoding) return std::unexpected(std::move(encoding.error()));
    command->encoding = *encoding;
    return std::move(*command);
}

std::expected<HeldValue, ChainedError> child_process_return_to_json(services::ChildRunOutput output,
                                                                    const std::optional<base::TextEncoding>& encoding,
                                                                    services::RoomDeadline* deadline) {
    services::RoomDeadline each_wait;
    services::RoomDeadline& until = deadline ? *deadline : each_wait;
    base::Reservation held = std::move(output.held);
    auto out = output_text(std::move(output.stdout_bytes), encoding, held, until);
    if (!out) return std::unexpected(std::move(out.error()));
    auto err = output_text(std::move(output.stderr_bytes), encoding, held, until);
    if (!err) return std::unexpected(std::move(err.error()));
    base::Json json = base::Json::object();
    json["code"] = output.status.code ? base::Json(*output.status.code) : base::Json();
    json["signal"] = output.status.signal ? base::Json(*output.status.signal) : base::Json();
    json["stdout"] = std::move(*out);
    json["stderr"] = std::move(*err);
    return HeldValue{std::move(json), std::move(held)};
}

ShellLimits shell_limits(const config::LimitsSettings& limits) {
    ShellLimits shell;
    shell.scripts_in_flight = limits.childScriptsInFlight;
    shell.script_bytes_in_flight = static_cast<std::size_t>(limits.childScriptBytesInFlight);
    shell.max_output_bytes = limits.runOutputBytes;
    shell.child_share_bytes = limits.childShareBytes;
    shell.wait_limit = std::chrono::milliseconds(limits.budgetWaitMillis);
    return shell;
}

namespace {

// Out of line: g++ 12 misreads a Json moved out of an expected inlined here.
[[gnu::noinline]] std::expected<HeldValue, ChainedError> without_room(std::expected<base::Json, ChainedError> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return HeldValue{std::move(*result), base::Reservation()};
}

}  // namespace

void shell_cmd_start_held(const Cmd& cmd, const ShellContext& context, HeldShellDone done) {
    if (const auto* run = std::get_if<ExecuteAndReturn>(&cmd)) {
        execute_and_return_held(*run, context, std::move(done));
        return;
    }
    shell_cmd_start(cmd, context, [done = std::move(done)](std::expected<base::Json, ChainedError> result) mutable {
        // The other commands' answers hold no room of their own.
        done(without_room(std::move(result)));
    });
}

namespace {

// A held answer for a caller that takes the value alone.
HeldShellDone dropping_room(ShellDone done) {
    return [done = std::move(done)](std::expected<HeldValue, ChainedError> result) mutable {
        if (!result) {
            done(std::unexpected(std::move(result.error())));
        } else {
            done(std::move(result->value));
        }
    };
}

}  // namespace

void shell_cmd_start(const Cmd& cmd, const ShellContext& context, ShellDone done) {
    if (const auto* run = std::get_if<ExecuteAndReturn>(&cmd)) {
        execute_and_return_held(*run, context, dropping_room(std::move(done)));
        return;
    }
    if (const auto* write = std::get_if<StdinWrite>(&cmd)) {
        stdin_write(*write, std::move(done));
        return;
    }
    done(std::visit(
        [&](const auto& c) -> std::expected<base::Json, ChainedError> {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, Execute>) return execute(c, context);
            if constexpr (std::is_same_v<C, KillChild>) return kill_child(c);
            if constexpr (std::is_same_v<C, Open>) return open(c, context);
            return std::unexpected(ChainedError("unreachable"));
        },
        cmd));
}

std::expected<base::Json, ChainedError> shell_cmd_run(const Cmd& cmd, const ShellContext& context) {
    if (const auto* run = std::get_if<ExecuteAndReturn>(&cmd)) {
        auto command = build_scoped_command(context, run->program, run->args, run->options);
        if (!command) return std::unexpected(std::move(command.error()));
        auto answer = run_and_collect(*command, context.limits, context.page_share);
        if (!answer) return std::unexpected(std::move(answer.error()));
        return std::move(answer->value);
    }
    std::promise<std::expected<base::Json, ChainedError>> answer;
    auto future = answer.get_future();
    shell_cmd_start(cmd, context, [&answer](std::expected<base::Json, ChainedError> result) {
        answer.set_value(std::move(result));
    });
    return future.get();
}

void execute_and_return_detached(const ExecuteAndReturn& cmd, const ShellContext& context, ShellDone done) {
    execute_and_return_held(cmd, context, dropping_room(std::move(done)));
}

void execute_and_return_held(const ExecuteAndReturn& cmd, const ShellContext& context, HeldShellDone done) {
    auto command = build_scoped_command(context, cmd.program, cmd.args, cmd.options);
    if (!command) {
        done(std::unexpected(std::move(command.error())));
        return;
    }
    if (!base::client_threads().try_take_child(kThreadsOfARun)) {
        done(std::unexpected(ChainedError(child_threads_used_up())));
        return;
    }
    base::ThreadShare threads(base::client_threads(), kThreadsOfARun);
    // Shared, so that the call is answered here when no thread can start.
    auto answer = std::make_shared<HeldShellDone>(std::move(done));
    try {
        std::thread([command = std::move(*command), limits = context.limits, page_share = context.page_share, answer,
                     threads = std::move(threads)]() mutable noexcept {
            // The thread's top: the call is answered once whatever fails.
            bool handed = false;
            try {
                auto result = run_and_collect(command, limits, page_share);
                // The thread's share goes back before the answer travels on.
                threads.release();
                handed = true;
                (*answer)(std::move(result));
            } catch (...) {
                threads.release();
                try {
                    if (!handed) (*answer)(std::unexpected(ChainedError(std::string(base::kOutOfMemoryText))));
                } catch (...) {
                    // Its reply's handle answers for the call as it goes.
                }
            }
        }).detach();
    } catch (const std::system_error& e) {
        (*answer)(std::unexpected(ChainedError(fmt::format("failed to spawn thread: {}", e.what()))));
    } catch (...) {
        (*answer)(std::unexpected(ChainedError(std::string(base::kOutOfMemoryText))));
    }
}

std::string answer_output_limit_message(std::uint64_t answer_bytes, std::uint64_t max_output_bytes) {
    return fmt::format("child output exceeds the limit of {} bytes as an answer: its texts hold {} bytes", max_output_bytes,
                       answer_bytes);
}

bool shell_child_is_stored(std::uint32_t pid) { return shell_child_store().contains(pid); }

}  // namespace zavik::core::endpoints::shell
