/*
 * Tells a package's kind from its leading bytes alone. The zip, executable and compound file marks
 * start with different bytes, so the order of the tests does not change the answer.
 */
#include "updater/payload_kind.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace zavik::updater {
namespace {

bool begins_with(std::span<const std::uint8_t> payload, std::string_view magic) {
    // The size test must come first: it keeps std::equal from reading past the end of a short or
    // empty payload.
    return payload.size() >= magic.size() &&
           std::equal(magic.begin(), magic.end(), payload.begin(),
                      [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

using namespace std::string_view_literals;
constexpr std::array kZipMagics = {"PK\x03\x04"sv, "PK\x05\x06"sv, "PK\x07\x08"sv, "PK00PK\x03\x04"sv};
constexpr std::string_view kCompoundFile = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv;

}  // namespace

std::optional<PayloadKind> sniff_payload(std::span<const std::uint8_t> payload) {
    for (auto magic : kZipMagics) {
        if (begins_with(payload, magic)) return PayloadKind::zip;
    }
    if (begins_with(payload, "MZ")) return PayloadKind::executable;
    if (begins_with(payload, kCompoundFile)) return PayloadKind::msi;
    return std::nullopt;
}

}  // namespace zavik::updater
