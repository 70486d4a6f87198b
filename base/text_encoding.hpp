#pragma once
// Text encodings named by their WHATWG labels, decoded to UTF-8 with U+FFFD
// for every malformed sequence, and the strict UTF-8 check with its error
// texts.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zavik::base {

// One encoding of the WHATWG Encoding Standard, by its canonical name
// ("UTF-8", "UTF-16LE", "windows-1252", ...).
class TextEncoding {
public:
    // The label trimmed of ASCII whitespace and compared without ASCII case;
    // none for a label the standard does not define.
    static std::optional<TextEncoding> for_label(std::string_view label);

    const std::string& name() const { return name_; }
    // The byte-order mark of this very encoding (UTF-8, UTF-16LE, UTF-16BE),
    // empty for the others.
    std::string_view bom() const;
    // Decodes the bytes, each malformed sequence as U+FFFD. Never fails.
    std::string decode(std::string_view bytes) const;
    // Drops a leading byte-order mark of this encoding, then decodes.
    std::string decode_without_bom(std::string_view bytes) const;

    bool operator==(const TextEncoding&) const = default;

private:
    explicit TextEncoding(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

// Decodes a text that comes in pieces into the text `decode` gives for the
// pieces joined, wherever they were cut: the decoder's state and the bytes
// of an unfinished character go on to the next piece.
class PieceDecoder {
public:
    explicit PieceDecoder(TextEncoding encoding);
    ~PieceDecoder();
    PieceDecoder(const PieceDecoder&) = delete;
    PieceDecoder& operator=(const PieceDecoder&) = delete;

    // `last` ends the text: what was left over is decoded (as U+FFFD when
    // unfinished) and the next piece begins a new text.
    std::string decode(std::string_view piece, bool last);
    // Forgets the text in progress.
    void reset();

private:
    struct Converter;
    struct ConverterDeleter {
        void operator()(Converter* c) const;
    };
    TextEncoding encoding_;
    std::unique_ptr<Converter, ConverterDeleter> converter_;
    std::string carried_;
    bool replaced_ = false;
};

// Where strict UTF-8 decoding stopped: the bytes up to `valid_up_to` are
// well-formed; `error_len` is the length of the bad sequence, or none when
// the input ends inside a sequence.
struct Utf8Error {
    std::size_t valid_up_to = 0;
    std::optional<std::size_t> error_len;
    // "invalid utf-8 sequence of {n} bytes from index {i}" or
    // "incomplete utf-8 byte sequence from index {i}"
    std::string message() const;
    std::string debug() const;
    bool operator==(const Utf8Error&) const = default;
};

std::expected<void, Utf8Error> check_utf8(std::string_view bytes);

}  // namespace zavik::base
