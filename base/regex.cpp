#include "base/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

namespace zavik::base {
namespace {

std::string pcre2_message(int code) {
    PCRE2_UCHAR buffer[256];
    int n = pcre2_get_error_message(code, buffer, sizeof buffer);
    if (n < 0) return "unknown regular expression error";
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct MatchContextDeleter {
    void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};

}  // namespace

struct Regex::Code {
    pcre2_code* code = nullptr;
    ~Code() { pcre2_code_free(code); }
};

std::expected<Regex, RegexError> Regex::compile(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // MATCH_INVALID_UTF: subjects from pages may hold any bytes; they must
    // not make matching fail or misbehave.
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    if (code == nullptr) return std::unexpected(RegexError{pcre2_message(error), offset});
    auto holder = std::make_shared<Code>();
    holder->code = code;
    return Regex(std::move(holder), std::string(pattern));
}

std::expected<bool, RegexError> Regex::run(std::string_view subject, std::uint32_t options) const {
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
        pcre2_match_data_create_from_pattern(code_->code, nullptr));
    std::unique_ptr<pcre2_match_context, MatchContextDeleter> context(pcre2_match_context_create(nullptr));
    if (!data || !context) return std::unexpected(RegexError{"out of memory while matching"});
    pcre2_set_match_limit(context.get(), match_limit_);
    int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, options,
                         data.get(), context.get());
    if (rc >= 0) return true;
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    return std::unexpected(RegexError{pcre2_message(rc)});
}

std::expected<bool, RegexError> Regex::is_match(std::string_view subject) const { return run(subject, 0); }

std::expected<bool, RegexError> Regex::is_full_match(std::string_view subject) const {
    return run(subject, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

}  // namespace zavik::base
