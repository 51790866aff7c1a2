/*
 * Adds the number only for the two categories whose values are OS error codes; another library's
 * number would mislead there.
 */
#include "util/io_error.h"

#include <fmt/format.h>

namespace quorl {

std::string io_error_text(const boost::system::error_code& error) {
    if (error.category() == boost::system::system_category() ||
        error.category() == boost::system::generic_category()) {
        return fmt::format("{} (os error {})", error.message(), error.value());
    }
    return error.message();
}

}  // namespace quorl
