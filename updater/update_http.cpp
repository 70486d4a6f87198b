#include "updater/update_http.hpp"

#include <algorithm>

namespace zavik::updater {
namespace {

bool same_name(std::string_view a, std::string_view b) {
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
    remove_header(headers, name);
    headers.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string_view> find_header(const UpdateHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

}  // namespace zavik::updater
