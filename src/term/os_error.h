#pragma once

#include <string>

namespace quorl::term {

// Throws quorl::Error (system) with the text of OS error `error`, as "<message> (os error N)".
[[noreturn]] void throw_os_error(int error);

// The text of OS error `error`, in the same form.
std::string os_error_text(int error);

}  // namespace quorl::term
