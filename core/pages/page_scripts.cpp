/*
 * Builds the texts of the scripts a window is given for its page, by filling named slots in script
 * templates held in the program. The render functions gather their values in a ScriptSlots and
 * hand it, with one template, to render_template, which fills a slot either with data, as a
 * JSON.parse expression, or with script source as it stands. window_initialization_scripts ties
 * them together: it renders the smaller pieces first, pastes them into the main script and returns
 * the list in a fixed order. Nothing is kept between calls, and a slot that is malformed or has no
 * value ends in base::fatal.
 */
#include "core/pages/page_scripts.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/fatal.hpp"
#include "core/events/page_events.hpp"
#include "core/pages/script_sources.hpp"

namespace zavik::core {
namespace {

// Both prefixes must begin with two underscores, since render_template looks for slots only where
// it finds that pair.
constexpr std::string_view kTemplatePrefix = "__TEMPLATE_";
constexpr std::string_view kRawPrefix = "__RAW_";

// The underscore counts, so a slot's closing pair is taken in with its name.
bool is_slot_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The script files end with a line feed; the scripts themselves do not.
std::string_view without_final_newline(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

base::Json brownfield_pattern() { return base::Json{{"pattern", "brownfield"}}; }

// The text is read twice in the page, first as a single-quoted literal and then as JSON, so
// backslashes and single quotes get one more backslash here. The string it's becomes
// JSON.parse('"it\'s"'). Only these two characters are handled, so to_script_json must not leave
// raw line breaks in its text.
std::string json_parse_expression(const base::Json& value) {
    std::string json = base::to_script_json(value);
    std::string out = "JSON.parse('";
    out.reserve(json.size() + 16);
    for (char c : json) {
        if (c == '\\' || c == '\'') {
            out += '\\';
        }
        out += c;
    }
    out += "')";
    return out;
}

// Goes over the template once, from left to right. Filled-in values go straight to the output and
// are not searched again, so a value that itself holds slot-like text is left as it is.
std::string render_template(std::string_view script_template, const ScriptSlots& slots) {
    std::string out;
    out.reserve(script_template.size());
    std::size_t i = 0;
    while (i < script_template.size()) {
        std::size_t next = script_template.find("__", i);
        if (next == std::string_view::npos) {
            out.append(script_template.substr(i));
            break;
        }
        out.append(script_template.substr(i, next - i));
        std::string_view rest = script_template.substr(next);
        bool json_slot = rest.starts_with(kTemplatePrefix);
        bool raw_slot = !json_slot && rest.starts_with(kRawPrefix);
        // A slot may only start where an identifier starts.
        bool at_word_start = next == 0 || !is_slot_char(script_template[next - 1]);
        // Any other double underscore, as in window.__ZAVIK__, is plain text: the pair is copied
        // and the search goes on right behind it.
        if (!(json_slot || raw_slot) || !at_word_start) {
            out.append("__");
            i = next + 2;
            continue;
        }
        std::size_t prefix = json_slot ? kTemplatePrefix.size() : kRawPrefix.size();
        std::size_t end = prefix;
        // Takes the longest run of slot characters, so a slot must be followed by some other
        // character: __RAW_a__b is malformed, and two slots with nothing between them are read as
        // one with an unknown name.
        while (end < rest.size() && is_slot_char(rest[end])) {
            ++end;
        }
        std::string_view token = rest.substr(0, end);
        // The name needs at least one character: __RAW___ has 8, just the prefix of 6 and the
        // closing 2, and is refused. This also keeps the subtraction below from wrapping around.
        if (token.size() <= prefix + 2 || !token.ends_with("__")) {
            base::fatal(fmt::format("malformed script slot `{}`", token));
        }
        std::string_view name = token.substr(prefix, token.size() - prefix - 2);
        if (json_slot) {
            auto found = slots.json.find(name);
            // A missing value is fatal, while an empty one is allowed. The use of found below
            // relies on fatal not returning.
            if (found == slots.json.end()) {
                base::fatal(fmt::format("script slot `{}` has no value", token));
            }
            out += json_parse_expression(found->second);
        } else {
            auto found = slots.raw.find(name);
            if (found == slots.raw.end()) {
                base::fatal(fmt::format("script slot `{}` has no value", token));
            }
            // Pasted without escaping, so the value must already be script source.
            out += found->second;
        }
        i = next + token.size();
    }
    return out;
}

std::string invoke_initialization_script() { return std::string(without_final_newline(scripts::post_message_js)); }

std::string render_metadata_script(const std::vector<std::string>& window_labels, std::string_view current_label) {
    base::Json labels = base::Json::array();
    for (const auto& label : window_labels) {
        labels.push_back(label);
    }
    ScriptSlots slots;
    slots.json.emplace("windows", std::move(labels));
    slots.json.emplace("current_label", base::Json(std::string(current_label)));
    return render_template(without_final_newline(scripts::metadata_js), slots);
}

std::string render_pattern_script(const base::Json& pattern) {
    ScriptSlots slots;
    slots.json.emplace("pattern", pattern);
    return render_template(without_final_newline(scripts::pattern_js), slots);
}

std::string render_ipc_script(std::string_view invoke_key, std::uint64_t most) {
    // Past 2^53 a script number is no longer exact; no text is that long.
    constexpr std::uint64_t kExact = std::uint64_t{1} << 53;
    ScriptSlots slots;
    slots.json.emplace("invoke_key", base::Json(std::string(invoke_key)));
    // A limit of 2^64 - 1 reaches the page as 9007199254740992; one below 2^53 goes unchanged.
    slots.json.emplace("message_most", base::Json(std::min(most, kExact)));
    return render_template(without_final_newline(scripts::ipc_js), slots);
}

std::string render_core_script(std::string_view os_name, std::string_view protocol_scheme) {
    ScriptSlots slots;
    slots.json.emplace("os_name", base::Json(std::string(os_name)));
    slots.json.emplace("protocol_scheme", base::Json(std::string(protocol_scheme)));
    return render_template(without_final_newline(scripts::core_js), slots);
}

std::string render_event_initialization_script(std::string_view emit_function_name,
                                               std::string_view listeners_object_name) {
    ScriptSlots slots;
    slots.json.emplace("emit_function_name", base::Json(std::string(emit_function_name)));
    slots.json.emplace("listeners_object_name", base::Json(std::string(listeners_object_name)));
    return render_template(without_final_newline(scripts::event_init_js), slots);
}

// eventName and cb inside the passed texts are the parameters of the generated function, so the
// names must change together. The callback is registered when listen is called, not when it is
// defined.
std::string render_listen_function(std::string_view listeners_object_name) {
    return "function listen(eventName, cb) { " +
           listen_script(listeners_object_name, "eventName", 0, std::nullopt,
                         "window['_' + window.__ZAVIK__.transformCallback(cb) ]") +
           " }";
}

std::string_view api_bundle_script() { return without_final_newline(scripts::api_bundle_js); }

// Each slot gets an entry even when its text is empty, because render_template stops on a slot
// without one.
std::string render_main_init_script(const MainInitSlots& s) {
    ScriptSlots slots;
    slots.raw.emplace("pattern_script", s.pattern_script);
    slots.raw.emplace("ipc_script", s.ipc_script);
    slots.raw.emplace("bundle_script", s.bundle_script);
    slots.raw.emplace("listen_function", s.listen_function);
    slots.raw.emplace("core_script", s.core_script);
    slots.raw.emplace("event_initialization_script", s.event_initialization_script);
    slots.raw.emplace("freeze_prototype", s.freeze_prototype);
    slots.raw.emplace("hotkeys", s.hotkeys);
    return render_template(without_final_newline(scripts::init_js), slots);
}

std::vector<std::string> window_initialization_scripts(const PageScriptInputs& in) {
    std::vector<std::string> labels = in.window_labels;
    // The window's own label is added only if absent: a, b with own label c gives a, b, c, and a
    // label already there is not repeated.
    if (std::find(labels.begin(), labels.end(), in.label) == labels.end()) {
        labels.push_back(in.label);
    }

    MainInitSlots main;
    main.pattern_script = render_pattern_script(brownfield_pattern());
    main.ipc_script = render_ipc_script(in.invoke_key, in.max_page_message_bytes);
    // Without the global API the bundle text stays empty and its slot vanishes from the main
    // script.
    if (in.expose_global_api) {
        main.bundle_script = std::string(api_bundle_script());
    }
    main.listen_function = render_listen_function(in.listeners_object_name);
    main.core_script = render_core_script(in.os_name, in.plain_http_origin ? "http" : "https");
    main.event_initialization_script =
        render_event_initialization_script(in.emit_function_name, in.listeners_object_name);
    if (in.freeze_object_prototype) {
        main.freeze_prototype = "Object.freeze(Object.prototype)";
    }

    std::vector<std::string> scripts;
    scripts.reserve(3 + in.plugin_scripts.size());
    scripts.push_back(in.invoke_initialization_script);
    scripts.push_back(render_metadata_script(labels, in.label));
    scripts.push_back(render_main_init_script(main));
    for (const auto& plugin : in.plugin_scripts) {
        // The function around each plugin keeps its var and function declarations out of the
        // page's global scope.
        scripts.push_back("(function () { " + plugin + " })();");
    }
    return scripts;
}

}  // namespace zavik::core
