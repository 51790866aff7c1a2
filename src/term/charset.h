#pragma once

#include <string>

namespace quorl::term {

// The character set the user's locale gives the terminal (LC_ALL, LC_CTYPE, LANG), as the C
// library names it: "UTF-8", "ANSI_X3.4-1968" for the C locale, "ISO-8859-1", ...
std::string locale_charset();

// Whether that character set is UTF-8. A terminal that is not would read the bytes of other
// characters as its own (0x80-0x9F as C1 controls), so the screen then writes only ASCII.
bool locale_is_utf8();

// The line shown at start on a terminal that is not UTF-8.
std::string not_utf8_notice(const std::string& charset);

}  // namespace quorl::term
