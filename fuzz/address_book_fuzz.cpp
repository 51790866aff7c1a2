// Fuzzes the address-book file parser: any input either parses or is refused with quorl::Error
// (never another exception, never a crash), and a book that parses writes itself back to text
// that parses to the same book, within the table sizes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "network/peers/address_book.h"
#include "util/error.h"

using namespace quorl::network;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        AddressBook book = AddressBook::parse(text);
        if (book.size() > (kNewBuckets + kTriedBuckets) * kBookBucketSize) std::abort();
        if (book.anchors().size() > kMaxAnchors) std::abort();
        const std::string written = book.serialize();
        AddressBook again = AddressBook::parse(written);
        if (again.serialize() != written) std::abort();
    } catch (const quorl::Error&) {
        // Damage is reported this way.
    }
    return 0;
}
