#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "network/peers/address_book.h"

namespace quorl::network {

// Where a node keeps its address book.
inline constexpr std::string_view kAddressBookPath = "~/.quorl/address_book.txt";
// A larger file is taken as damaged: the book's own form stays far below it.
inline constexpr std::size_t kMaxAddressBookFileBytes = 1024 * 1024;

struct LoadedAddressBook {
    AddressBook book;
    // Why the file on disk could not be used; it has then been replaced by the empty book.
    std::optional<std::string> damage;
    // Entries left out for values out of range, with the reason.
    std::vector<std::string> left_out;
};

// Reads the book at `path` (blocking). A missing file gives a fresh, empty book; a damaged one
// gives a fresh book too, written over the damaged file, with the reason in `damage`.
// File-system errors other than damage are thrown.
LoadedAddressBook load_address_book(const std::string& path);

// Writes the book to `path` through a temporary file, synced, and a rename, so that a crash or
// a power cut leaves the old or the new file whole (blocking). Throws file-system errors.
void save_address_book(const std::string& path, const AddressBook& book);

}  // namespace quorl::network
