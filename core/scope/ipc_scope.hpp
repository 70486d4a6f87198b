#pragma once
// The rules under which remote pages (pages outside the app URL) may use
// the bridge. Read on every call of a remote page; never changed after start.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.hpp"
#include "config/settings.hpp"

namespace zavik::core {

using config::RemoteAccessRule;

// A shared handle: copies see one list, behind one mutex.
class IpcScope {
public:
    explicit IpcScope(std::vector<RemoteAccessRule> rules);

    // The first rule that names the window and admits the page URL's domain
    // (and scheme, when the rule has one), as a copy; otherwise the text
    // with which the page's call is refused.
    std::expected<RemoteAccessRule, std::string> find_remote_access_rule(std::string_view window_label,
                                                                         const base::Url& page_url) const;

private:
    struct Rules;
    std::shared_ptr<Rules> rules_;
};

// The scope of the settings' remote IPC rules, in their order.
IpcScope ipc_scope_from_settings(const config::AppSettings& settings);

inline std::expected<RemoteAccessRule, std::string> find_remote_access_rule(const IpcScope& scope,
                                                                            std::string_view window_label,
                                                                            const base::Url& page_url) {
    return scope.find_remote_access_rule(window_label, page_url);
}

// Whether one entry of the list equals the name byte for byte.
bool ipc_scope_has_name(std::string_view name, const std::vector<std::string>& list);

}  // namespace zavik::core
