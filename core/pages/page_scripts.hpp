#pragma once
// core/pages: what every page is given: the injected scripts and their templates (scripts/), the per-run invoke key,
// the answers to its calls. Uses errors, events.
//
// The scripts injected into every page, rendered from the templates in
// core/pages/scripts/, and the order in which a window receives them.
//
// Templates carry named slots: "__TEMPLATE_name__" becomes a JSON.parse call
// over the value's JSON text, "__RAW_name__" the text itself. One left-to-right
// pass fills every slot, so a value is never scanned for further slots.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace zavik::core {

// The OS name that the page scripts receive. The Windows webview is the only
// one that serves custom schemes under "<scheme>.localhost"; on this platform
// pages see "<scheme>://localhost".
inline constexpr std::string_view kPageOsName = "linux";

// The one bridge pattern of this program.
base::Json brownfield_pattern();

// The value of a slot: JSON for "__TEMPLATE_" slots, raw text for "__RAW_".
struct ScriptSlots {
    std::map<std::string, base::Json, std::less<>> json;
    std::map<std::string, std::string, std::less<>> raw;
};

// Fills every slot of the template. A slot that the values do not name is a
// fault of our own templates: fatal.
std::string render_template(std::string_view script_template, const ScriptSlots& slots);

// "JSON.parse('...')" over the value's JSON text, backslashes and single
// quotes escaped.
std::string json_parse_expression(const base::Json& value);

// Script 1: defines __ZAVIK_POST_MESSAGE__ (Map values are posted as objects).
std::string invoke_initialization_script();

// Script 2: __ZAVIK_METADATA__ with the window list and the current window.
std::string render_metadata_script(const std::vector<std::string>& window_labels, std::string_view current_label);

std::string render_pattern_script(const base::Json& pattern);
// Defines __ZAVIK_IPC__, which adds the invoke key and the call's number to
// every message and refuses one whose text passes `most` bytes before it is
// posted, and __ZAVIK_REFUSED__, which answers refused calls by their
// numbers.
std::string render_ipc_script(std::string_view invoke_key, std::uint64_t most = UINT64_MAX);
// protocol_scheme: "https", or "http" with plainHttpOrigin.
std::string render_core_script(std::string_view os_name, std::string_view protocol_scheme);
// The page's emit function, named by the event system.
std::string render_event_initialization_script(std::string_view emit_function_name,
                                               std::string_view listeners_object_name);
// "function listen(eventName, cb) { <listen script> }".
std::string render_listen_function(std::string_view listeners_object_name);
// The page API object with its namespaces.
std::string_view api_bundle_script();

struct MainInitSlots {
    std::string pattern_script;
    std::string ipc_script;
    std::string bundle_script;
    std::string listen_function;
    std::string core_script;
    std::string event_initialization_script;
    std::string freeze_prototype;
    std::string hotkeys;
};

// Script 3: one immediately invoked function over the pieces, ending with
// the page-load notice.
std::string render_main_init_script(const MainInitSlots& slots);

// What decides the scripts of one window.
struct PageScriptInputs {
    std::string invoke_initialization_script;
    std::string invoke_key;
    std::string label;
    // The windows that exist or are created together; the window's own label
    // is added when missing.
    std::vector<std::string> window_labels;
    std::string emit_function_name;
    std::string listeners_object_name;
    bool expose_global_api = false;
    bool freeze_object_prototype = false;
    bool plain_http_origin = false;
    std::string os_name = std::string(kPageOsName);
    // The longest message the page may post (the window request's).
    std::uint64_t max_page_message_bytes = UINT64_MAX;
    // Each plugin's initialization script, unwrapped, in plugin-store order.
    std::vector<std::string> plugin_scripts;
};

// The initialization scripts of one window, in injection order: the invoke
// initialization script, the metadata script, the main initialization script,
// then each plugin script wrapped in its own function.
std::vector<std::string> window_initialization_scripts(const PageScriptInputs& inputs);

}  // namespace zavik::core
