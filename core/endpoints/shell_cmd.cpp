/*
 * Turns a page's JSON into one typed shell command. The value of "cmd" is matched against a name
 * table, the resulting index picks a case, and that case walks the command's field table, with a
 * callback storing each field by its position. Arguments and stdin data have no tag of their own,
 * so their decoders are given one closure for each accepted JSON form. Errors travel back as
 * values, and no command is built from a partly decoded record.
 */
#include "core/endpoints/shell_cmd.hpp"

#include "core/endpoints/cmd_fields.hpp"

namespace zavik::core::endpoints::shell {
namespace {

using base::Field;
using base::Presence;
using base::RecordLayout;

// The position of a name is the case number in decode_shell_cmd, so the two must change together:
// "execute" is 1, and "open", at 4, is reached through the default case.
constexpr std::string_view kNames[] = {"executeAndReturn", "execute", "stdinWrite", "killChild", "open"};
constexpr base::InternalTag kTag{"cmd", "internally tagged enum Cmd", kNames};

// In these tables the position of a field is the index its decoding callback gets. Moving an entry
// without its case would send the value to another member.
constexpr Field kExecuteAndReturnFields[] = {{"program"}, {"args"}, {"options", Presence::defaulted}};
constexpr Field kExecuteFields[] = {{"program"}, {"args"}, {"onEventFn"}, {"options", Presence::defaulted}};
constexpr Field kStdinWriteFields[] = {{"pid"}, {"buffer"}};
constexpr Field kKillChildFields[] = {{"pid"}};
constexpr Field kOpenFields[] = {{"path"}, {"with", Presence::optional}};
constexpr Field kOptionFields[] = {
    {"sidecar", Presence::defaulted}, {"cwd", Presence::optional}, {"env", Presence::optional}, {"encoding", Presence::optional}};
constexpr RecordLayout kOptionsLayout{"struct CommandOptions", kOptionFields};

}  // namespace

Decoded<ExecuteArgs> decode_execute_args(const Json& value) {
    ExecuteArgs out;
    // Null stands for no arguments, a string for a single one and a list for several. Each closure
    // writes to the result only after its own decoding has succeeded, so a form that doesn't fit
    // leaves nothing behind for the next.
    auto r = base::decode_untagged("ExecuteArgs", {
        [&](DecodeContext) -> Status {
            if (!value.is_null()) return base::fail(base::invalid_type_of(value, "unit"));
            out.value = std::monostate{};
            return base::ok();
        },
        [&](DecodeContext) -> Status {
            auto s = base::decode_string(value);
            if (!s) return base::fail(std::move(s.error()));
            out.value = std::move(*s);
            return base::ok();
        },
        [&](DecodeContext) -> Status {
            auto l = base::decode_string_list(value);
            if (!l) return base::fail(std::move(l.error()));
            out.value = std::move(*l);
            return base::ok();
        },
    });
    if (!r) return base::fail(std::move(r.error()));
    return out;
}

Decoded<Buffer> decode_buffer(const Json& value) {
    Buffer out;
    // Text and byte lists stay apart in the variant: "hi" is kept as a string, [104, 105] as two
    // bytes.
    auto r = base::decode_untagged("Buffer", {
        [&](DecodeContext) -> Status {
            auto s = base::decode_string(value);
            if (!s) return base::fail(std::move(s.error()));
            out.value = std::move(*s);
            return base::ok();
        },
        [&](DecodeContext) -> Status {
            auto b = base::decode_byte_list(value);
            if (!b) return base::fail(std::move(b.error()));
            out.value = std::move(*b);
            return base::ok();
        },
    });
    if (!r) return base::fail(std::move(r.error()));
    return out;
}

// Indices follow kOptionFields, so 3, "encoding", falls to the default case. An optional field
// that is never handed to the callback stays nullopt.
Decoded<CommandOptions> decode_command_options(DecodeContext ctx, const Json& value) {
    return decode_fields<CommandOptions>(ctx, value, kOptionsLayout, [](CommandOptions& o, std::size_t i, const Json& v, DecodeContext) -> Status {
        switch (i) {
            case 0: return assign(o.sidecar, base::decode_bool(v));
            case 1: return assign(o.cwd, decode_path(v));
            case 2: return assign(o.env, base::decode_string_map(v));
            default: return assign(o.encoding, base::decode_string(v));
        }
    });
}

Decoded<Cmd> decode_shell_cmd(DecodeContext ctx, const Json& value) {
    // The tag is settled before any field is read. For {"cmd":"killChild","pid":42} the index is
    // 3, and case 3 then reads 42 as an unsigned 32-bit number into KillChild.
    auto tagged = base::decode_internally_tagged(ctx, value, kTag);
    if (!tagged) return base::fail(std::move(tagged.error()));
    const auto& t = *tagged;
    switch (t.index) {
        case 0: {
            RecordLayout layout{"struct variant Cmd::ExecuteAndReturn", kExecuteAndReturnFields};
            return decode_command_fields<Cmd, ExecuteAndReturn>(t, layout, [](ExecuteAndReturn& r, std::size_t i, const Json& v, DecodeContext c) -> Status {
                switch (i) {
                    case 0: return assign(r.program, base::decode_string(v));
                    case 1: return assign(r.args, decode_execute_args(v));
                    default: return assign(r.options, decode_command_options(c, v));
                }
            });
        }
        case 1: {
            RecordLayout layout{"struct variant Cmd::Execute", kExecuteFields};
            // The callback field sits at index 2 here, which moves the options to 3, while in
            // ExecuteAndReturn they are at 2.
            return decode_command_fields<Cmd, Execute>(t, layout, [](Execute& r, std::size_t i, const Json& v, DecodeContext c) -> Status {
                switch (i) {
                    case 0: return assign(r.program, base::decode_string(v));
                    case 1: return assign(r.args, decode_execute_args(v));
                    case 2: return assign(r.onEventFn, decode_callback_fn(v));
                    default: return assign(r.options, decode_command_options(c, v));
                }
            });
        }
        case 2: {
            RecordLayout layout{"struct variant Cmd::StdinWrite", kStdinWriteFields};
            return decode_command_fields<Cmd, StdinWrite>(t, layout, [](StdinWrite& r, std::size_t i, const Json& v, DecodeContext) -> Status {
                if (i == 0) return assign(r.pid, base::decode_u32(v));
                return assign(r.buffer, decode_buffer(v));
            });
        }
        case 3: {
            RecordLayout layout{"struct variant Cmd::KillChild", kKillChildFields};
            // The layout has a single field, so the index is not looked at.
            return decode_command_fields<Cmd, KillChild>(t, layout, [](KillChild& r, std::size_t, const Json& v, DecodeContext) {
                return assign(r.pid, base::decode_u32(v));
            });
        }
        default: {
            RecordLayout layout{"struct variant Cmd::Open", kOpenFields};
            return decode_command_fields<Cmd, Open>(t, layout, [](Open& r, std::size_t i, const Json& v, DecodeContext) -> Status {
                if (i == 0) return assign(r.path, base::decode_string(v));
                return assign(r.with, base::decode_string(v));
            });
        }
    }
}

// The two entry points differ only in the decode context, which is passed on down to the options
// of a command.
Decoded<Cmd> decode_shell_cmd(const Json& value) { return decode_shell_cmd(DecodeContext::direct(), value); }
Decoded<Cmd> decode_shell_cmd_buffered(const Json& value) { return decode_shell_cmd(DecodeContext::held(), value); }

}  // namespace zavik::core::endpoints::shell
