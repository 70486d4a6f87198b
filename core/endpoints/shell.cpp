#include "core/endpoints/shell.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/fatal.hpp"
#include "core/application/async_runtime.hpp"
#include "core/pages/reply.hpp"
#include "core/endpoints/reply_json.hpp"
#include "core/services/child_output.hpp"
#include "core/errors/core_error.hpp"

namespace zavik::core::endpoints::shell {
namespace {

using services::ChildCommand;
using services::ChildHandle;

// The children that "execute" started, by pid, until their Terminated event
// is forwarded or "killChild" removes them.
struct ShellChildStore {
    std::mutex mutex;
    std::map<std::uint32_t, ChildHandle> children;
};

ShellChildStore& shell_child_store() {
    static ShellChildStore* store = new ShellChildStore();  // never dropped
    return *store;
}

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

// Delivers the script again every 15 ms until the loop takes it.
void retry_eval_until_delivered(const ShellContext& context, const std::string& script) {
    while (!context.deliver(script)) std::this_thread::sleep_for(kRedeliveryInterval);
}

void forward_child_events(ShellContext context, services::EventReceiver events, CallbackFn on_event,
                          std::uint32_t pid) {
    while (auto event = events.receive()) {
        if (std::holds_alternative<services::CommandTerminated>(*event)) {
            auto& store = shell_child_store();
            std::lock_guard lock(store.mutex);
            store.children.erase(pid);
        }
        auto script = callback_script(on_event, serialize_command_event(*event));
        if (!script) base::fatal("unable to serialize CommandEvent");
        retry_eval_until_delivered(context, *script);
    }
}

std::expected<base::Json, ChainedError> execute(const Execute& cmd, const ShellContext& context) {
    auto command = build_scoped_command(context, cmd.program, cmd.args, cmd.options);
    if (!command) return std::unexpected(std::move(command.error()));
    auto child = services::spawn_child(*command);
    if (!child) return std::unexpected(api_failure(child.error()));
    const std::uint32_t pid = child->handle.pid();
    {
        auto& store = shell_child_store();
        std::lock_guard lock(store.mutex);
        store.children.insert_or_assign(pid, child->handle);
    }
    // The scope is stored for the whole run; the copy of the context keeps
    // only a reference to it.
    start_task([context, events = std::move(child->events), on_event = cmd.onEventFn, pid]() mutable {
        forward_child_events(std::move(context), std::move(events), on_event, pid);
    });
    return base::Json(pid);
}

std::expected<base::Json, ChainedError> stdin_write(const StdinWrite& cmd) {
    std::optional<ChildHandle> handle;
    {
        auto& store = shell_child_store();
        std::lock_guard lock(store.mutex);
        auto found = store.children.find(cmd.pid);
        if (found != store.children.end()) handle = found->second;
    }
    // Written outside the lock: a child that does not read holds up only
    // this call, never "killChild" or the other users of the store.
    if (!handle) return base::Json();
    auto bytes = buffer_bytes(cmd.buffer);
    if (auto written = handle->write_stdin(bytes); !written) return std::unexpected(api_failure(written.error()));
    return base::Json();
}

std::expected<base::Json, ChainedError> kill_child(const KillChild& cmd) {
    auto& store = shell_child_store();
    std::lock_guard lock(store.mutex);
    auto node = store.children.extract(cmd.pid);
    if (node.empty()) return base::Json();
    if (auto killed = ChildHandle::kill(std::move(node.mapped())); !killed) {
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

std::expected<base::Json, ChainedError> execute_and_return(const ExecuteAndReturn& cmd, const ShellContext& context) {
    auto command = build_scoped_command(context, cmd.program, cmd.args, cmd.options);
    if (!command) return std::unexpected(std::move(command.error()));
    auto output = services::run_child_to_end(*command);
    if (!output) return std::unexpected(api_failure(output.error()));
    return child_process_return_to_json(*output, command->encoding);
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

std::expected<base::Json, ChainedError> shell_cmd_run(const Cmd& cmd, const ShellContext& context) {
    return std::visit(
        [&](const auto& c) -> std::expected<base::Json, ChainedError> {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, ExecuteAndReturn>) return execute_and_return(c, context);
            if constexpr (std::is_same_v<C, Execute>) return execute(c, context);
            if constexpr (std::is_same_v<C, StdinWrite>) return stdin_write(c);
            if constexpr (std::is_same_v<C, KillChild>) return kill_child(c);
            if constexpr (std::is_same_v<C, Open>) return open(c, context);
        },
        cmd);
}

void execute_and_return_detached(const ExecuteAndReturn& cmd, const ShellContext& context,
                                 std::move_only_function<void(std::expected<base::Json, ChainedError>)> done) {
    auto command = build_scoped_command(context, cmd.program, cmd.args, cmd.options);
    if (!command) {
        done(std::unexpected(std::move(command.error())));
        return;
    }
    try {
        std::thread([command = std::move(*command), done = std::move(done)]() mutable {
            auto output = services::run_child_to_end(command);
            if (!output) {
                done(std::unexpected(api_failure(output.error())));
                return;
            }
            done(child_process_return_to_json(*output, command.encoding));
        }).detach();
    } catch (const std::system_error&) {
        base::fatal("failed to spawn thread");
    }
}

bool shell_child_is_stored(std::uint32_t pid) {
    auto& store = shell_child_store();
    std::lock_guard lock(store.mutex);
    return store.children.contains(pid);
}

}  // namespace zavik::core::endpoints::shell
