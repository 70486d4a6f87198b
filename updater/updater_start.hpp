#pragma once
// When the self-updater checks and what follows: the prompting flow at
// start and on "zavik://update", or the event-driven flow in which pages
// are told of a release and ask for its installation.
#include <string>

#include "core/application/manager.hpp"
#include "updater/update_check.hpp"

namespace zavik::updater {

// Once, after the windows exist and before the loop runs. Disabled: nothing;
// with the prompt: one prompting check now and one per "zavik://update";
// without: the event-driven listener only. Either way one check runs at a
// time (CheckGate): a request while one runs (its prompt and installation
// included) is folded into one more check after it.
void start_updater(const core::ApplicationHandle& app);

// Each "zavik://update" asks for one check_and_notify, through the gate.
void listen_for_update_requests(const core::ApplicationHandle& app);

// The check of the settings' URLs (none: an empty list) against the package
// version, with the configured target.
UpdateCheck update_check_from_settings(const core::ApplicationHandle& app);

// The flows themselves; each runs to its end on the calling thread.
void check_with_prompt(core::ApplicationHandle app);
void check_and_notify(core::ApplicationHandle app);
void download_and_install_notifying(UpdateOffer offer);

// The question texts of the prompting flow.
std::string update_prompt_title(std::string_view package_name);
std::string update_prompt_message(std::string_view package_name, std::string_view version,
                                  std::string_view current_version, std::string_view notes);

}  // namespace zavik::updater
