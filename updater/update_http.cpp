/*
 * Edits and searches header lists by name without regard to ASCII case, and reads Content-Length
 * values strictly, giving no number rather than a partial one.
 */
#include "updater/update_http.hpp"

#include <algorithm>
#include <charconv>

namespace zavik::updater {
namespace {

bool same_name(std::string_view a, std::string_view b) {
    // The size test comes first because std::equal gets no end for `b` and would read past a
    // shorter one.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace

void remove_header(UpdateHeaders& headers, std::string_view name) {
    std::erase_if(headers, [&](const auto& entry) { return same_name(entry.first, name); });
}

void set_header(UpdateHeaders& headers, std::string_view name, std::string value) {
    // `name` must not view an entry of this list: the removal would destroy its text before it is
    // copied below.
    remove_header(headers, name);
    headers.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string_view> find_header(const UpdateHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        // The result views the stored value and holds only while the list is unchanged.
        if (same_name(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        if (!(byte == '\t' || (byte >= 0x20 && byte <= 0x7E))) return std::nullopt;
    }
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty() || value.front() < '0' || value.front() > '9') return std::nullopt;
    std::uint64_t number = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    // from_chars stops quietly at the first non-digit, so "12a" is caught by the end test, and
    // 18446744073709551616 by the range error.
    if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
    return number;
}

}  // namespace zavik::updater
