#pragma once

#include <stdexcept>
#include <string>

namespace quorl {

// A failure passed up to the role or task that ends. A text error carries one of the
// system's own messages; a system error carries an OS, SQLite, TLS, TOML or JSON message.
class Error : public std::runtime_error {
public:
    enum class Kind { Text, System };

    static Error text(std::string message) { return Error(Kind::Text, std::move(message)); }
    static Error system(std::string message) { return Error(Kind::System, std::move(message)); }

    Kind kind() const noexcept { return kind_; }
    std::string message() const { return what(); }

    // How the error is shown after "Error: ": text errors in double quotes, system errors as is.
    std::string diagnostic() const;

private:
    Error(Kind kind, std::string message) : std::runtime_error(std::move(message)), kind_(kind) {}
    Kind kind_;
};

// Double-quoted rendering with backslash escapes for quotes, backslashes and control characters.
std::string quoted(std::string_view text);

}  // namespace quorl
