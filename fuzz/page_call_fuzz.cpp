// Arbitrary bytes through the page-call path: parse, then decode as every
// module's command on both routes, as a module call, and as the geometry and
// window records. Decoding must never crash, whatever the input, and our
// JSON reader must agree with the JSON library on every text. The reader of
// call messages (repeat marks, compact byte arrays) must give the same tree
// once its marks are gone, and the decoders the same outcome on both trees
// where the text repeats no key. The shortest script size of every tree
// (what a reply is refused by before it is written) is at most its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/decode_parse.hpp"
#include "base/script_json_size.hpp"
#include "config/window_config_decode.hpp"
#include "core/endpoints/module_message.hpp"
#include "runtime/size_position.hpp"

namespace ep = zavik::core::endpoints;

namespace {

// Equal values with equal kinds at every node (1, 1u and 1.0 differ).
bool same(const zavik::base::Json& a, const zavik::base::Json& b) {
    if (a.type() != b.type() || a.size() != b.size()) return false;
    if (a.is_object()) {
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
            if (i.key() != j.key() || !same(*i, *j)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same(a[i], b[i])) return false;
        }
        return true;
    }
    return a.dump() == b.dump();
}

// The library's reading of a text, its tree built as its own parser builds
// it (a repeated key keeps its first place and takes the last value), but
// with an index of each object's keys: the library's ordered objects find a
// key by passing every member, which costs a wide object the square of its
// width and holds a large input past the fuzzer's time limit.
class LibraryTree {
public:
    using Json = zavik::base::Json;

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
    bool string(Json::string_t& v) { return put(Json(std::move(v))); }
    bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(Json::string_t& k) {
        open_.back().key = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }

    Json root;

private:
    struct Open {
        Json value;
        std::unordered_map<std::string, std::size_t> index;
        std::string key;
    };
    bool open(Json value) {
        open_.push_back(Open{std::move(value), {}, {}});
        return true;
    }
    bool close() {
        Json done = std::move(open_.back().value);
        open_.pop_back();
        return put(std::move(done));
    }
    bool put(Json value) {
        if (open_.empty()) {
            root = std::move(value);
            return true;
        }
        Open& top = open_.back();
        if (top.value.is_array()) {
            top.value.get_ref<Json::array_t&>().push_back(std::move(value));
            return true;
        }
        auto& members = top.value.get_ref<Json::object_t&>();
        const auto [at, fresh] = top.index.try_emplace(top.key, members.size());
        if (fresh) {
            members.emplace_back(std::move(top.key), std::move(value));
        } else {
            (members.begin() + static_cast<std::ptrdiff_t>(at->second))->second = std::move(value);
        }
        return true;
    }
    std::vector<Open> open_;
};

void check_against_library(std::string_view text, const zavik::base::Decoded<zavik::base::Json>& parsed) {
    // The library's lexer ends the text at a raw NUL, which no JSON text
    // holds: ours refuses every such text (a raw NUL inside a string the
    // library refuses too).
    if (text.find('\0') != std::string_view::npos) {
        if (parsed) std::abort();
        return;
    }
    LibraryTree library;
    if (!zavik::base::Json::sax_parse(text.begin(), text.end(), &library)) {
        if (parsed) std::abort();  // we accepted what the library refuses
        return;
    }
    if (parsed ? !same(*parsed, library.root) : parsed.error().message != "recursion limit exceeded") std::abort();
}

bool has_marks(const zavik::base::Json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (zavik::base::marked_key(it.key()) || has_marks(it.value())) return true;
        }
    } else if (value.is_array()) {
        for (const auto& element : value) {
            if (has_marks(element)) return true;
        }
    }
    return false;
}

std::string outcome(const zavik::base::Decoded<ep::Module>& decoded) {
    return decoded ? std::string("<ok>") : decoded.error().message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = zavik::base::parse_json(text);
    check_against_library(text, parsed);
    auto call = zavik::base::parse_json_unique_keys(text, {});
    if (!parsed) {
        if (call) std::abort();  // the call reader refuses whatever the plain one does
        return 0;
    }
    const auto& value = *parsed;
    const bool comparable = call && !has_marks(*call);
    if (call && !same(zavik::base::without_repeat_marks(*call), value)) std::abort();

    for (std::size_t i = 0; i < ep::kModuleCount; ++i) {
        auto kind = static_cast<ep::ModuleKind>(i);
        const auto direct = outcome(ep::decode_module_message(kind, value));
        const auto held = outcome(ep::decode_module_message_buffered(kind, value));
        if (!call) continue;
        const auto call_direct = outcome(ep::decode_module_message(kind, *call));
        const auto call_held = outcome(ep::decode_module_message_buffered(kind, *call));
        if (comparable && (call_direct != direct || call_held != held)) std::abort();
    }
    const zavik::base::Json* trees[] = {&value, call ? &*call : nullptr};
    for (const auto* tree : trees) {
        if (tree == nullptr) continue;
        // What a reply is judged by before its script is written must never
        // be more than the script's text: an answer that fits is never refused.
        if (zavik::base::shortest_script_json_size(*tree) > zavik::base::to_script_json(*tree).size()) std::abort();
        (void)ep::decode_module_call_object(*tree);
        if (tree->is_object()) {
            // As the dispatcher sees a call: the page's keys, then "module".
            for (std::string_view module : {"Fs", "Window", "Http", "Nope"}) {
                auto arguments = *tree;
                (void)ep::decode_page_module_call(module, arguments);
            }
        }
        for (auto ctx : {zavik::base::DecodeContext::direct(), zavik::base::DecodeContext::held()}) {
            (void)zavik::config::decode_window_config(ctx, *tree);
            (void)zavik::runtime::deserialize_size(ctx, *tree);
            (void)zavik::runtime::deserialize_position(ctx, *tree);
        }
    }
    return 0;
}
