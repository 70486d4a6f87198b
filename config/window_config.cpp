/*
 * Supplies the label, page and title that a default-constructed WindowConfig starts with.
 */
#include "config/window_config.hpp"

namespace zavik::config {

std::string default_window_label() { return "main"; }

WindowUrl default_window_url() { return WindowUrl{AppPath{"index.html"}}; }

std::string default_window_title() { return "Zavik App"; }

}  // namespace zavik::config
