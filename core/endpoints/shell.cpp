#include "core/endpoints/shell.hpp"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include <fmt/format.h>

#include "base/fatal.hpp"
#include "base/memory_budget.hpp"
#include "base/thread_budget.hpp"
#include "core/application/async_runtime.hpp"
#include "core/pages/reply.hpp"
#include "core/endpoints/reply_json.hpp"
#include "core/endpoints/shell_child_store.hpp"
#include "core/services/child_output.hpp"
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

// The scripts of one child on their way to its page. Each delivery holds a
// share until the page has run it; a delivery that finds the shares taken
// waits, and with it the child's events and so the child.
struct ScriptsInFlight {
    std::mutex mutex;
    std::condition_variable released;
    std::size_t scripts = 0;
    std::size_t bytes = 0;
};

// Delivers the script, once there is room for it, again every 15 ms until
// the loop takes it.
// `room` is the script's room in the client's memory budget: given back
// once the page has run the script (or it is dropped on its way) and this
// call has let go of its own copy.
void deliver_in_turn(const ScriptDelivery& deliver, const ShellLimits& limits,
                     const std::shared_ptr<ScriptsInFlight>& flight, const std::string& script,
                     const std::shared_ptr<base::Reservation>& room) {
    const std::size_t size = script.size();
    for (;;) {
        try {
            // Made before the share is taken, so that every share taken has
            // its release: finished by the page, or dropped with the script.
            platform::toolkit::EvaluationDone done([flight, size, room] {
                std::lock_guard lock(flight->mutex);
                --flight->scripts;
                flight->bytes -= size;
                flight->released.notify_all();
            });
            {
                std::unique_lock lock(flight->mutex);
                flight->released.wait(lock, [&] {
                    return flight->scripts == 0 || (flight->scripts < limits.scripts_in_flight &&
                                                    flight->bytes + size <= limits.script_bytes_in_flight);
                });
                ++flight->scripts;
                flight->bytes += size;
            }
            if (deliver(script, std::move(done))) return;
        } catch (const std::bad_alloc&) {
            // Tried again like a refusal.
        }
        std::this_thread::sleep_for(kRedeliveryInterval);
    }
}

// The script of one event. Building it may fail for want of memory: the page
// then gets a short Error event in its place; a Terminated is built again
// until it can be, so the page always learns of the end.
std::optional<std::string> event_script(CallbackFn on_event, const services::CommandEvent& event) {
    const bool terminated = std::holds_alternative<services::CommandTerminated>(event);
    for (;;) {
        try {
            auto script = callback_script(on_event, serialize_command_event(event));
            if (!script) base::fatal("unable to serialize CommandEvent");
            return std::move(*script);
        } catch (const std::bad_alloc&) {
        }
        if (!terminated) {
            try {
                auto script = callback_script(on_event, serialize_command_event(services::CommandError{"out of memory"}));
                if (script) return std::move(*script);
            } catch (const std::bad_alloc&) {
            }
            return std::nullopt;
        }
        std::this_thread::sleep_for(kRedeliveryInterval);
    }
}

// Runs on a thread of the child's own: it waits for the child's events and
// for the page, never on a task worker.
// The most an event's script and the value it is built from hold while it
// is built: a byte of a line is at most six in the script ("\u0001").
std::uint64_t event_script_room(const services::CommandEvent& event) {
    const std::size_t text = std::visit(
        [](const auto& e) -> std::size_t {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, services::CommandStdout> || std::is_same_v<E, services::CommandStderr>) {
                return e.line.size();
            } else if constexpr (std::is_same_v<E, services::CommandError>) {
                return e.message.size();
            } else {
                return 0;
            }
        },
        event);
    return 7 * static_cast<std::uint64_t>(text) + 1024;
}

void forward_child_events(ScriptDelivery deliver, ShellLimits limits, services::EventReceiver events,
                          CallbackFn on_event, std::uint32_t pid, std::uint64_t serial, base::ThreadShare threads) {
    auto flight = std::make_shared<ScriptsInFlight>();
    while (auto event = events.receive()) {
        const bool terminated = std::holds_alternative<services::CommandTerminated>(*event);
        // Only this child's entry: its pid may belong to a newer child by now.
        if (terminated) shell_child_store().remove_own(pid, serial);
        // A script is built only once it has room in the budget: until
        // then this thread waits, and with it the child's events and the
        // child in its write. The end always goes.
        auto room = base::client_budget().reserve(event_script_room(*event));
        std::optional<std::string> script;
        if (room || terminated) {
            script = event_script(on_event, *event);
        } else {
            script = event_script(on_event, services::CommandError{room.error()});
        }
        event.reset();
        auto held = std::make_shared<base::Reservation>(room ? std::move(*room) : base::Reservation());
        if (script && held->bytes() > script->capacity()) held->shrink(held->bytes() - script->capacity());
        if (script) deliver_in_turn(deliver, limits, flight, *script, held);
    }
    threads.release();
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
    auto child = services::spawn_child(*command);
    if (!child) return std::unexpected(api_failure(child.error()));
    const std::uint32_t pid = child->handle.pid();
    const std::uint64_t serial = child->handle.serial();
    shell_child_store().insert(pid, child->handle);
    try {
        std::thread([deliver = context.deliver, limits = context.limits, events = std::move(child->events),
                     on_event = cmd.onEventFn, pid, serial, threads = std::move(threads)]() mutable {
            forward_child_events(std::move(deliver), limits, std::move(events), on_event, pid, serial,
                                 std::move(threads));
        }).detach();
    } catch (const std::system_error& e) {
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

std::expected<base::Json, ChainedError> run_and_collect(const services::ChildCommand& command,
                                                        const ShellLimits& limits) {
    try {
        auto output = services::run_child_to_end(command, limits.max_output_bytes);
        if (!output) return std::unexpected(api_failure(output.error()));
        // The texts are made beside the bytes: room for both while they are.
        if (auto texts = output->held.grow(output->stdout_bytes.size() + output->stderr_bytes.size()); !texts) {
            return std::unexpected(ChainedError(texts.error()));
        }
        auto answer = child_process_return_to_json(*output, command.encoding);
        *output = services::ChildRunOutput{};  // its bytes are text by now
        if (!answer) return answer;
        // The bound holds for what the output becomes, not only for its
        // bytes: a byte of a line may be six in the answer.
        const std::uint64_t built = script_string_size((*answer)["stdout"].get_ref<const std::string&>()) +
                                    script_string_size((*answer)["stderr"].get_ref<const std::string&>());
        if (built > limits.max_output_bytes) {
            return std::unexpected(ChainedError(answer_output_limit_message(built, limits.max_output_bytes)));
        }
        return answer;
    } catch (const std::bad_alloc&) {
        return std::unexpected(ChainedError("out of memory"));
    } catch (const std::exception& e) {
        return std::unexpected(ChainedError(e.what()));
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

std::expected<base::Json, ChainedError> child_process_return_to_json(const services::ChildRunOutput& output,
                                                                     const std::optional<base::TextEncoding>& encoding) {
    auto out = services::decode_child_output(output.stdout_bytes, encoding);
    if (!out) return std::unexpected(ChainedError(out.error().message()));
    auto err = services::decode_child_output(output.stderr_bytes, encoding);
    if (!err) return std::unexpected(ChainedError(err.error().message()));
    base::Json json = base::Json::object();
    json["code"] = output.status.code ? base::Json(*output.status.code) : base::Json();
    json["signal"] = output.status.signal ? base::Json(*output.status.signal) : base::Json();
    json["stdout"] = std::move(*out);
    json["stderr"] = std::move(*err);
    return json;
}

void shell_cmd_start(const Cmd& cmd, const ShellContext& context, ShellDone done) {
    if (const auto* run = std::get_if<ExecuteAndReturn>(&cmd)) {
        execute_and_return_detached(*run, context, std::move(done));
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
        return run_and_collect(*command, context.limits);
    }
    std::promise<std::expected<base::Json, ChainedError>> answer;
    auto future = answer.get_future();
    shell_cmd_start(cmd, context, [&answer](std::expected<base::Json, ChainedError> result) {
        answer.set_value(std::move(result));
    });
    return future.get();
}

void execute_and_return_detached(const ExecuteAndReturn& cmd, const ShellContext& context, ShellDone done) {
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
    auto answer = std::make_shared<ShellDone>(std::move(done));
    try {
        std::thread([command = std::move(*command), limits = context.limits, answer, threads = std::move(threads)]() mutable {
            (*answer)(run_and_collect(command, limits));
            threads.release();
        }).detach();
    } catch (const std::system_error& e) {
        (*answer)(std::unexpected(ChainedError(fmt::format("failed to spawn thread: {}", e.what()))));
    }
}

std::string answer_output_limit_message(std::uint64_t answer_bytes, std::uint64_t max_output_bytes) {
    return fmt::format("child output exceeds the limit of {} bytes as an answer: its texts hold {} bytes", max_output_bytes,
                       answer_bytes);
}

bool shell_child_is_stored(std::uint32_t pid) { return shell_child_store().contains(pid); }

}  // namespace zavik::core::endpoints::shell
