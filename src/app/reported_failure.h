#pragma once

#include <stdexcept>
#include <string>

namespace quorl::app {

// A failure whose message the role already printed: the process exits with status 1 without
// printing it again.
class ReportedFailure : public std::runtime_error {
public:
    explicit ReportedFailure(std::string message) : std::runtime_error(std::move(message)) {}
};

}  // namespace quorl::app
