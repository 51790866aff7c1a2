/*
 * Turns the book file into an AddressBook and a book back into file text. Loading ends with a
 * fresh book for no file, the parsed book, or a fresh book written over a damaged file.
 */
#include "network/peers/address_book_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>

#include "util/error.h"
#include "util/file_io.h"

namespace quorl::network {

LoadedAddressBook load_address_book(const std::string& path) {
    if (!path_exists(path)) return LoadedAddressBook{AddressBook::fresh(), std::nullopt, {}};
    std::string text = read_file(path);
    std::optional<std::string> damage;
    if (text.size() > kMaxAddressBookFileBytes) {
        damage = fmt::format("larger than {} bytes", kMaxAddressBookFileBytes);
    } else {
        // Only an Error from parse counts as damage; any other exception leaves the function
        // before the save below, so the file stays untouched.
        try {
            std::vector<std::string> left_out;
            AddressBook book = AddressBook::parse(text, &left_out);
            return LoadedAddressBook{std::move(book), std::nullopt, std::move(left_out)};
        } catch (const Error& e) {
            damage = e.message();
        }
    }
    LoadedAddressBook loaded{AddressBook::fresh(), std::move(damage), {}};
    save_address_book(path, loaded.book);
    return loaded;
}

void save_address_book(const std::string& path, const AddressBook& book) {
    replace_file_durably(path, book.serialize(), 0600);
}

}  // namespace quorl::network
