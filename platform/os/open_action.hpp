#pragma once
// Opening a path or URL with the system: the default handler, or a named
// program. The target always travels as one argument, never as shell text.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/io_error.hpp"

namespace zavik::platform::os {

class OpenAction {
public:
    virtual ~OpenAction() = default;
    virtual std::expected<void, base::IoError> open_default(const std::string& target) = 0;
    // `program` is the launch name; `args` come before the target.
    virtual std::expected<void, base::IoError> open_with(const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         const std::string& target) = 0;
};

// GIO's default-application launch, and named programs started with the
// client's environment and reaped in the background.
std::shared_ptr<OpenAction> system_open_action();

// Records every request and answers with the error it is given, if any.
class FakeOpenAction final : public OpenAction {
public:
    struct Request {
        std::string program;  // empty for the default handler
        std::vector<std::string> args;
        std::string target;
        bool operator==(const Request&) const = default;
    };
    std::expected<void, base::IoError> open_default(const std::string& target) override;
    std::expected<void, base::IoError> open_with(const std::string& program, const std::vector<std::string>& args,
                                                 const std::string& target) override;
    std::vector<Request> requests;
    std::optional<base::IoError> failure;
};

}  // namespace zavik::platform::os
