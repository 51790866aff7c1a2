#include "term/charset.h"

#include <langinfo.h>
#include <locale.h>

#include <fmt/format.h>

namespace quorl::term {

std::string locale_charset() {
    // A locale object of our own: the process locale stays "C" for everything else.
    locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0)) return "ANSI_X3.4-1968";  // an unknown locale is the C locale
    std::string charset = nl_langinfo_l(CODESET, locale);
    freelocale(locale);
    return charset;
}

bool locale_is_utf8() {
    const std::string charset = locale_charset();
    return charset == "UTF-8" || charset == "utf8";
}

std::string not_utf8_notice(const std::string& charset) {
    return fmt::format(
        "The terminal's character set is {}, not UTF-8: characters other than ASCII are shown as '?'. "
        "Run with a UTF-8 locale (for example LANG=C.UTF-8) to see them.",
        charset);
}

}  // namespace quorl::term
