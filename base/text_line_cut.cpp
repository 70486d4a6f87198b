#include "base/text_line_cut.hpp"

#include <string>

namespace zavik::base {

// After the last whole UTF-8 character, or the last whole UTF-16 code unit
// that does not open a surrogate pair. Single-byte encodings cut anywhere;
// the other multi-byte ones are cut at the bound.
std::size_t resume_point(std::string_view piece, const std::optional<TextEncoding>& encoding) {
    const std::string name = encoding ? encoding->name() : "UTF-8";
    const std::size_t size = piece.size();
    if (name == "UTF-8") {
        // Back over at most three continuation bytes to the lead byte.
        std::size_t lead = size;
        for (std::size_t back = 1; back <= 4 && back <= size; ++back) {
            const auto byte = static_cast<unsigned char>(piece[size - back]);
            if ((byte & 0xC0) != 0x80) {
                lead = size - back;
                break;
            }
        }
        if (lead == size) return size;  // not UTF-8 there: the decoder reports it as it stands
        const auto byte = static_cast<unsigned char>(piece[lead]);
        const std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return size - lead < length ? lead : size;
    }
    if (name == "UTF-16LE" || name == "UTF-16BE") {
        std::size_t cut = size - size % 2;
        if (cut >= 2) {
            const auto high = static_cast<unsigned char>(piece[cut - (name == "UTF-16LE" ? 1 : 2)]);
            if (high >= 0xD8 && high <= 0xDB) cut -= 2;
        }
        return cut;
    }
    return size;
}

}  // namespace zavik::base
