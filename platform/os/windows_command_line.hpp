#pragma once
// The Windows command-line rules, as pure text handling: how one argument is
// protected when arguments are joined into one parameter text, and how a
// parameter text falls apart into the argument vector a program receives.
#include <string>
#include <string_view>
#include <vector>

namespace zavik::platform::os {

// The argument unchanged when it is not empty and holds no blank, tab,
// line feed, vertical tab or double quote; otherwise between double quotes,
// with the backslashes before a quote and at the end doubled and every quote
// escaped, so that splitting gives the argument back.
std::string quote_windows_arg(std::string_view argument);

// The arguments of a parameter text (the program's name is not part of it):
// blanks and tabs separate outside quotes; 2n backslashes before a quote
// give n and the quote opens or closes; 2n+1 give n and a literal quote; a
// doubled quote inside quotes gives one literal quote.
std::vector<std::string> split_windows_command_line(std::string_view parameters);

}  // namespace zavik::platform::os
