#pragma once

#include <boost/system/error_code.hpp>
#include <string>

namespace quorl {

// The text of an I/O error as the system shows it: OS errors carry their number
// ("Connection refused (os error 111)"); other categories show their own message.
std::string io_error_text(const boost::system::error_code& error);

// The error text of an operation that ran past its deadline.
inline constexpr const char* kDeadlineElapsed = "deadline has elapsed";

}  // namespace quorl
