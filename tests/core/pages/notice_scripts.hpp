#pragma once
// Reads back what scripts of page notices tell a page: the calls answered
// by their error ids, the ranges of call numbers answered by the bridge,
// console lines, and the counts told in the refused and dropped lines.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "core/pages/page_notices.hpp"

namespace notices_test {

struct Told {
    // Error ids answered, and the text each got.
    std::set<std::uint64_t> answered;
    std::map<std::uint64_t, std::string> texts;
    // [first, last, text] of refused call numbers.
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> ranges;
    std::vector<std::string> console;
    // The counts of the "refused for want of room" lines, and the sum of
    // the dropped lines'.
    std::vector<std::uint64_t> refused_lines;
    std::uint64_t dropped = 0;

    std::uint64_t ranged() const {
        std::uint64_t n = 0;
        for (const auto& [first, last, text] : ranges) n += last - first + 1;
        return n;
    }
    bool in_range(std::uint64_t number) const {
        for (const auto& [first, last, text] : ranges) {
            if (first <= number && number <= last) return true;
        }
        return false;
    }

    static Told of(const std::vector<std::string>& scripts) {
        Told told;
        for (const auto& script : scripts) told.read(script);
        return told;
    }

    void read(std::string_view script) {
        constexpr std::string_view kCall = "      window[\"_";
        constexpr std::string_view kCallEnd = ")\n    } else {";
        const std::string refused_call = "window." + std::string(zavik::core::kRefusedCallsFunction) + " && window." +
                                         std::string(zavik::core::kRefusedCallsFunction) + "(";
        for (std::size_t at = script.find(kCall); at != std::string_view::npos; at = script.find(kCall, at + 1)) {
            const std::size_t digits = at + kCall.size();
            const std::size_t open = script.find("\"](", digits);
            const std::size_t close = script.find(kCallEnd, open);
            const std::uint64_t id = std::stoull(std::string(script.substr(digits, open - digits)));
            answered.insert(id);
            const auto argument = zavik::base::Json::parse(script.substr(open + 3, close - open - 3));
            if (argument.is_string()) texts[id] = argument.get<std::string>();
        }
        std::size_t begin = 0;
        while (begin <= script.size()) {
            std::size_t end = script.find('\n', begin);
            if (end == std::string_view::npos) end = script.size();
            const std::string_view line = script.substr(begin, end - begin);
            begin = end + 1;
            if (line.starts_with("console.error(") && line.ends_with(")")) {
                const std::string text =
                    zavik::base::Json::parse(line.substr(14, line.size() - 15)).get<std::string>();
                const std::uint64_t count = std::strtoull(text.c_str(), nullptr, 10);
                if (text == zavik::core::refused_calls_text(count)) {
                    refused_lines.push_back(count);
                } else if (text == zavik::core::dropped_notices_text(count)) {
                    dropped += count;
                } else {
                    console.push_back(text);
                }
            } else if (line.starts_with(refused_call) && line.ends_with(")")) {
                const auto list = zavik::base::Json::parse(
                    line.substr(refused_call.size(), line.size() - refused_call.size() - 1));
                for (const auto& range : list) {
                    ranges.emplace_back(range[0].get<std::uint64_t>(), range[1].get<std::uint64_t>(),
                                        range[2].get<std::string>());
                }
            }
        }
    }
};

}  // namespace notices_test
