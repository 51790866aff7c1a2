#pragma once

#include "util/format_chars.h"

namespace quorl::term {

using quorl::is_format_char;
using quorl::kFormatCharRanges;

}  // namespace quorl::term
