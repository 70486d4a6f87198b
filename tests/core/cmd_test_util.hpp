#pragma once
// Table helpers for the command decoder tests: each row decodes one module
// message on both routes and names the text each route must give.
#include <gtest/gtest.h>

#include <string>

#include "base/decode_parse.hpp"
#include "core/endpoints/module_message.hpp"

namespace cmdtest {

using zavik::base::Json;
using zavik::core::endpoints::Module;
using zavik::core::endpoints::ModuleKind;

inline constexpr const char* kOk = "<ok>";

struct Row {
    const char* json;
    const char* held;            // the buffered route, the one page calls take
    const char* direct = nullptr;  // nullptr: as on the buffered route
};

inline std::string outcome(const zavik::base::Decoded<Module>& d) { return d ? std::string(kOk) : d.error().message; }

// Parsed as a page call's message is, so that repeated keys stay visible.
inline Json parse_message(const char* json) {
    // Inside a call, as a page sends it: there the message is a nested object.
    auto parsed = zavik::base::parse_json_unique_keys(std::string(R"({"message":)") + json + "}", {});
    EXPECT_TRUE(parsed) << json;
    return parsed ? std::move((*parsed)["message"]) : Json();
}

inline void check_rows(ModuleKind kind, std::initializer_list<Row> rows) {
    for (const auto& row : rows) {
        Json value = parse_message(row.json);
        EXPECT_EQ(outcome(zavik::core::endpoints::decode_module_message_buffered(kind, value)), row.held) << "held: " << row.json;
        EXPECT_EQ(outcome(zavik::core::endpoints::decode_module_message(kind, value)), row.direct ? row.direct : row.held)
            << "direct: " << row.json;
    }
}

template <class Cmd>
Cmd decode_as(ModuleKind kind, const char* json) {
    auto d = zavik::core::endpoints::decode_module_message_buffered(kind, parse_message(json));
    EXPECT_TRUE(d) << json << ": " << (d ? "" : d.error().message);
    if (!d) return Cmd{};
    return std::get<Cmd>(*d);
}

}  // namespace cmdtest
