#include "base/decode_parse.hpp"

#include <algorithm>
#include <vector>

namespace zavik::base {
namespace {

DecodeError syntax_error(std::string_view text, const Json::parse_error& e) {
    DecodeError error{e.what()};
    // nlohmann reports the byte just past the offending one.
    std::size_t end = std::min<std::size_t>(e.byte > 0 ? e.byte - 1 : 0, text.size());
    error.line = 1;
    error.column = 1;
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++error.line;
            error.column = 1;
        } else {
            ++error.column;
        }
    }
    return error;
}

// True when arrays and objects nest deeper than the limit. A scan of the
// text, strings skipped, is far cheaper than a callback on every value.
bool nests_too_deep(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > kMaxJsonDepth) return true;
                break;
            case ']':
            case '}': --depth; break;
            default: break;
        }
    }
    return false;
}

DecodeError too_deep() { return custom_error("recursion limit exceeded"); }

}  // namespace

Decoded<Json> parse_json(std::string_view text) {
    if (nests_too_deep(text)) return fail(too_deep());
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::parse_error& e) {
        return fail(syntax_error(text, e));
    } catch (const Json::exception& e) {
        return fail(DecodeError{e.what()});
    }
}

Decoded<Json> parse_json_unique_keys(std::string_view text, std::span<const std::string_view> unique_keys) {
    if (nests_too_deep(text)) return fail(too_deep());
    std::vector<bool> seen(unique_keys.size(), false);
    std::optional<std::string> repeated;
    auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
        // depth 1 is inside the top-level object.
        if (event == Json::parse_event_t::key && depth == 1 && !repeated && parsed.is_string()) {
            const auto& key = parsed.get_ref<const std::string&>();
            for (std::size_t i = 0; i < unique_keys.size(); ++i) {
                if (unique_keys[i] == key) {
                    if (seen[i]) repeated = key;
                    seen[i] = true;
                }
            }
        }
        return true;
    };
    try {
        Json value = Json::parse(text.begin(), text.end(), callback);
        if (repeated) return fail(duplicate_field(*repeated));
        return value;
    } catch (const Json::parse_error& e) {
        return fail(syntax_error(text, e));
    } catch (const Json::exception& e) {
        return fail(DecodeError{e.what()});
    }
}

}  // namespace zavik::base
