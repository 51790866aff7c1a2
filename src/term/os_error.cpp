/*
 * Turns an OS error number into text or a thrown system Error, both with the same wording.
 */
#include "term/os_error.h"

#include <boost/system/error_code.hpp>

#include "util/error.h"
#include "util/io_error.h"

namespace quorl::term {

std::string os_error_text(int error) {
    return io_error_text(boost::system::error_code(error, boost::system::system_category()));
}

void throw_os_error(int error) {
    throw Error::system(os_error_text(error));
}

}  // namespace quorl::term
