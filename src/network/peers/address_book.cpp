/*
 * Remembers addresses of other nodes in two hashed tables, a new table for those not promoted yet
 * and a tried table for those that answered, and picks from them on request. entries_ holds the
 * records, the table cells and hosts_ refer to them by address, and collisions_ lists reached
 * addresses waiting for an occupied tried cell, so a change to one must keep the others in step.
 * add feeds the new table, mark_good promotes, and mark_failed counts failures and drops or
 * replaces entries. One mutex guards this state, and the _locked helpers expect it held.
 */
#include "network/peers/address_book.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <set>
#include <fmt/format.h>

#include "data/sha3.h"
#include "network/peers/network_group.h"
#include "util/error.h"
#include "util/socket_address.h"

namespace quorl::network {

namespace {

constexpr std::string_view kHeader = "quorl-address-book 1";

data::ByteView bytes_of(std::string_view text) {
    return data::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::string hex(const AddressBook::Key& key) {
    std::string out;
    for (auto b : key) out += fmt::format("{:02x}", b);
    return out;
}

std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

template <class T>
T number(std::string_view text, std::size_t line_number) {
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first foreign character without an error, so the end check is what
    // rejects input such as 12x.
    if (error != std::errc() || end != text.data() + text.size()) {
        throw Error::system(fmt::format("line {}: bad number '{}'", line_number, text));
    }
    return value;
}

// The port is dropped and the address unmapped, so a host has one key in hosts_ whichever port or
// form it was named with.
boost::asio::ip::address host_of(const AddressBook::Endpoint& addr) { return unmapped_address(addr.address()); }

std::set<boost::asio::ip::address> hosts_in(const std::set<AddressBook::Endpoint>& endpoints) {
    std::set<boost::asio::ip::address> out;
    for (const auto& e : endpoints) out.insert(host_of(e));
    return out;
}

AddressBook::Endpoint endpoint_of(std::string_view text, std::size_t line_number) {
    auto parsed = parse_socket_address(text);
    if (!parsed.endpoint) throw Error::system(fmt::format("line {}: bad address '{}'", line_number, text));
    return *parsed.endpoint;
}

}  // namespace

AddressBook::AddressBook(Key key)
    : key_(key), new_table_(kNewBuckets * kBookBucketSize), tried_table_(kTriedBuckets * kBookBucketSize) {}

AddressBook AddressBook::fresh() {
    // The key decides which cells addresses fall into, so each new book gets a random one; if the
    // generator fails, an error is raised and no book is made.
    Key key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) throw Error::system("random generator failed");
    return AddressBook(key);
}

AddressBook::AddressBook(const AddressBook& other) : key_(other.key_) {
    std::lock_guard lock(other.mutex_);
    last_node_success_ = other.last_node_success_;
    entries_ = other.entries_;
    hosts_ = other.hosts_;
    collisions_ = other.collisions_;
    new_table_ = other.new_table_;
    tried_table_ = other.tried_table_;
    anchors_ = other.anchors_;
    dirty_ = other.dirty_;
}

// The copy is made under the other book's lock and this lock is taken afterwards, so the two are
// never held together and two books assigned to each other at once cannot deadlock.
AddressBook& AddressBook::operator=(const AddressBook& other) {
    if (this == &other) return *this;
    AddressBook copy(other);
    std::scoped_lock lock(mutex_);
    key_ = copy.key_;
    last_node_success_ = copy.last_node_success_;
    entries_ = std::move(copy.entries_);
    hosts_ = std::move(copy.hosts_);
    collisions_ = std::move(copy.collisions_);
    new_table_ = std::move(copy.new_table_);
    tried_table_ = std::move(copy.tried_table_);
    anchors_ = std::move(copy.anchors_);
    dirty_ = copy.dirty_;
    return *this;
}

std::uint64_t AddressBook::hash(std::initializer_list<std::string_view> pieces) const {
    std::string joined;
    // The zero byte after each piece keeps the boundaries: the pieces ab, c and a, bc would
    // otherwise join to the same text.
    for (auto piece : pieces) {
        joined += piece;
        joined += '\0';
    }
    data::Bytes32 digest =
        data::sha3_256({data::label_bytes("quorl_address_book_v1"), data::ByteView(key_), bytes_of(joined)});
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | digest[static_cast<std::size_t>(i)];
    return value;
}

// The result depends only on the key, the address and the source group, so the same report leads
// to the same cell each time. A cell's index in the flat table is bucket times bucket size plus
// position: with 10 cells a bucket, bucket 3 and position 4 would give cell 34.
AddressBook::Slot AddressBook::new_slot(const Endpoint& addr, const std::string& source_group) const {
    const std::string group = network_group(addr.address());
    const std::string text = format_socket_address(addr);
    // A source group reaches only kNewBucketsPerSourceGroup buckets, whatever it names.
    const std::uint64_t spread = hash({"spread", group, source_group}) % kNewBucketsPerSourceGroup;
    const std::size_t bucket = hash({"new", source_group, std::to_string(spread)}) % kNewBuckets;
    const std::size_t position = hash({"position", "new", std::to_string(bucket), text}) % kBookBucketSize;
    return {bucket, position};
}

AddressBook::Slot AddressBook::tried_slot(const Endpoint& addr) const {
    const std::string group = network_group(addr.address());
    const std::string text = format_socket_address(addr);
    // The spread comes from the address itself, so the addresses of one group fall into at most
    // kTriedBucketsPerGroup buckets. The source group plays no part here.
    const std::uint64_t spread = hash({"spread", text}) % kTriedBucketsPerGroup;
    const std::size_t bucket = hash({"tried", group, std::to_string(spread)}) % kTriedBuckets;
    const std::size_t position = hash({"position", "tried", std::to_string(bucket), text}) % kBookBucketSize;
    return {bucket, position};
}

void AddressBook::forget_locked(const Endpoint& which) {
    // A copy: `which` may refer into a table cell or the host index that this clears.
    const Endpoint addr = which;
    auto it = entries_.find(addr);
    if (it == entries_.end()) return;
    auto& table = it->second.entry.tried ? tried_table_ : new_table_;
    auto& cell = table[it->second.slot.bucket * kBookBucketSize + it->second.slot.position];
    if (cell == addr) cell.reset();
    erase_locked(addr);
}

// Drops the record, the host index and any collision that names the address on either side, but
// leaves the table cell alone: the caller has to clear that itself.
void AddressBook::erase_locked(const Endpoint& which) {
    const Endpoint addr = which;
    entries_.erase(addr);
    auto host = hosts_.find(host_of(addr));
    if (host != hosts_.end() && host->second == addr) hosts_.erase(host);
    std::erase_if(collisions_, [&](const auto& c) { return c.first == addr || c.second == addr; });
    dirty_ = true;
}

// Moves the addresses waiting on this occupant into the tried table. They are collected first
// because the loop erases from collisions_, and so does the erase_locked call that removes the
// occupant.
void AddressBook::resolve_collisions_locked(const Endpoint& occupant) {
    std::vector<Endpoint> waiting;
    for (const auto& [newcomer, held_by] : collisions_) {
        if (held_by == occupant) waiting.push_back(newcomer);
    }
    for (const auto& newcomer : waiting) {
        collisions_.erase(newcomer);
        auto found = entries_.find(newcomer);
        if (found == entries_.end() || found->second.entry.tried) continue;
        Entry moved = found->second.entry;
        forget_locked(newcomer);
        place_tried_locked(std::move(moved));
    }
}

// Returns false, with the book unchanged, when the cell is held by an entry without failures. The
// address must not be in the book already, and its host must have no other entry, because hosts_
// is simply overwritten here.
bool AddressBook::place_new_locked(Entry entry) {
    entry.tried = false;
    const Slot slot = new_slot(entry.addr, entry.source_group);
    auto& cell = new_table_[slot.bucket * kBookBucketSize + slot.position];
    if (cell) {
        // An entry that works keeps its place; one that last failed gives it up.
        auto occupant = entries_.find(*cell);
        if (occupant != entries_.end() && occupant->second.entry.failures == 0) return false;
        forget_locked(*cell);
    }
    cell = entry.addr;
    hosts_[host_of(entry.addr)] = entry.addr;
    // The right side of the assignment is evaluated first, so the key is read from a moved-from
    // entry; that works because moving an endpoint copies it.
    entries_[entry.addr] = Stored{std::move(entry), slot};
    dirty_ = true;
    return true;
}

// Takes the cell in any case, unlike place_new_locked; whether the occupant should lose it is for
// the callers to decide. The address must have left the new table by then, or its old cell would
// keep naming it.
void AddressBook::place_tried_locked(Entry entry) {
    entry.tried = true;
    const Slot slot = tried_slot(entry.addr);
    auto& cell = tried_table_[slot.bucket * kBookBucketSize + slot.position];
    if (cell && *cell != entry.addr) {
        // The older tried entry goes back to the new table, or is dropped when that is taken.
        auto occupant = entries_.find(*cell);
        Entry demoted;
        bool demote = occupant != entries_.end();
        if (demote) demoted = occupant->second.entry;
        const Endpoint displaced = *cell;
        cell.reset();
        // The order matters: erasing after place_new_locked would delete the demoted entry's fresh
        // record, as both use the same key. The copies are needed because the record and the
        // cell's value are gone by then.
        erase_locked(displaced);
        if (demote) place_new_locked(std::move(demoted));
    }
    cell = entry.addr;
    hosts_[host_of(entry.addr)] = entry.addr;
    entries_[entry.addr] = Stored{std::move(entry), slot};
    dirty_ = true;
}

// Stores an address heard from source and returns true only when it got a cell. An address already
// in the book is refused whatever its state, so a repeated report cannot move it or reset its
// failures.
bool AddressBook::add(const Endpoint& addr, const Endpoint& source) {
    std::lock_guard lock(mutex_);
    if (entries_.count(addr) != 0) return false;
    auto host = hosts_.find(host_of(addr));
    if (host != hosts_.end()) {
        // Another port of a known host waits until the known one fails: a host that names itself
        // on many ports still holds one entry.
        if (entries_.at(host->second).entry.failures == 0) return false;
        forget_locked(host->second);
    }
    Entry entry;
    entry.addr = addr;
    entry.source_group = network_group(source.address());
    return place_new_locked(std::move(entry));
}

// Records that addr answered at time now. A tried entry is refreshed in place; another one moves
// to the tried table if its cell is free or the occupant has failures, and otherwise waits in
// collisions_.
void AddressBook::mark_good(const Endpoint& addr, std::int64_t now) {
    std::lock_guard lock(mutex_);
    last_node_success_ = std::max(last_node_success_, now);
    // The port that answered is the host's entry from now on.
    auto host = hosts_.find(host_of(addr));
    if (host != hosts_.end() && host->second != addr) forget_locked(host->second);
    Entry entry;
    auto it = entries_.find(addr);
    if (it != entries_.end()) {
        entry = it->second.entry;
    } else {
        entry.addr = addr;
        entry.source_group = network_group(addr.address());
    }
    entry.failures = 0;
    entry.last_success = now;
    entry.last_try = now;
    if (entry.tried) {
        it->second.entry = entry;
        // A tested occupant that answered keeps its slot.
        std::erase_if(collisions_, [&](const auto& c) { return c.second == addr; });
        dirty_ = true;
        return;
    }
    // Test before evict: a working tried entry is not displaced by a newcomer that merely
    // answered once; the newcomer waits in the new table until the occupant fails a test.
    const Slot slot = tried_slot(addr);
    const auto& cell = tried_table_[slot.bucket * kBookBucketSize + slot.position];
    if (cell && *cell != addr) {
        auto occupant = entries_.find(*cell);
        if (occupant != entries_.end() && occupant->second.entry.failures == 0) {
            const Endpoint held_by = *cell;
            if (it != entries_.end()) {
                it->second.entry = entry;
                dirty_ = true;
            } else if (!place_new_locked(entry)) {
                // Without a cell in the new table the address is not stored, and a collision
                // naming it would have no entry to move later.
                return;
            }
            // At the cap no further pair is added, but an address already waiting may still have
            // its occupant updated. One left out stays in the new table and gets another chance at
            // its next mark_good.
            if (collisions_.size() < kMaxTriedCollisions || collisions_.count(addr) != 0) collisions_[addr] = held_by;
            return;
        }
    }
    if (it != entries_.end()) forget_locked(addr);
    place_tried_locked(std::move(entry));
}

// Returns true when the address is no longer in the book afterwards, be it for too many failures
// or because it lost its tried cell and found no place in the new table.
bool AddressBook::mark_failed(const Endpoint& addr, std::int64_t now) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(addr);
    if (it == entries_.end()) return false;
    Entry& entry = it->second.entry;
    // A node that has reached nobody since its last attempt here may be the one cut off: the
    // attempt says nothing about this address.
    const bool node_was_reachable = last_node_success_ > 0 && last_node_success_ >= entry.last_try;
    // Set after the test above, which needs the time of the previous attempt. With the node's last
    // success at 100, a failure after a try at 90 counts; if that failure came at 105, the next
    // one at 110 does not, because 100 is before 105.
    entry.last_try = now;
    dirty_ = true;
    if (!node_was_reachable) return false;
    ++entry.failures;
    // Decided now because resolve_collisions_locked may demote or drop this entry, after which the
    // reference no longer names a stored record. That call in turn has to precede forget_locked,
    // which would drop the waiting pairs.
    const bool too_many = entry.failures >= (entry.tried ? kMaxTriedFailures : kMaxNewFailures);
    // A tested occupant that failed gives its slot to the reached address waiting for it.
    resolve_collisions_locked(addr);
    if (too_many) forget_locked(addr);
    return entries_.count(addr) == 0;
}

// Names a tried entry that a reached address is waiting for, or nothing. The outcome of trying it
// goes to mark_good, which cancels the wait, or to mark_failed, which hands over the cell if the
// failure counts.
std::optional<AddressBook::Endpoint> AddressBook::occupant_to_test() const {
    std::lock_guard lock(mutex_);
    for (const auto& [newcomer, occupant] : collisions_) {
        auto held = entries_.find(occupant);
        if (held != entries_.end() && held->second.entry.tried) return occupant;
    }
    return std::nullopt;
}

std::optional<AddressBook::Endpoint> AddressBook::pick_locked(const std::vector<const Entry*>& eligible,
                                                              std::mt19937_64& random) const {
    if (eligible.empty()) return std::nullopt;
    // A network group first, uniformly, then an entry in it: a host or network that holds many
    // entries is picked no more often than one that holds a single entry.
    std::map<std::string, std::vector<const Entry*>> by_group;
    // With 99 entries in one group and 1 in another, the lone entry is drawn half the time and
    // each of the 99 about once in 198 draws.
    for (const Entry* e : eligible) by_group[network_group(e->addr.address())].push_back(e);
    std::vector<const std::vector<const Entry*>*> groups;
    for (const auto& [group, members] : by_group) groups.push_back(&members);
    std::uniform_int_distribution<std::size_t> group_index(0, groups.size() - 1);
    auto any = [&]() {
        const auto& members = *groups[group_index(random)];
        return members[std::uniform_int_distribution<std::size_t>(0, members.size() - 1)(random)];
    };
    // An entry that failed k times in a row is taken with chance 2/3 to the k.
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    for (int attempt = 0; attempt < 64; ++attempt) {
        const Entry* e = any();
        // Three failures give 8/27, about 0.30; the exponent stops growing at kMaxTriedFailures.
        const double keep = std::pow(2.0 / 3.0, static_cast<double>(std::min(e->failures, kMaxTriedFailures)));
        if (chance(random) < keep) return e->addr;
    }
    // After 64 rejected draws the next one is taken unweighted, so a non-empty list always gives
    // an address, even when all its entries have failed often.
    return any()->addr;
}

std::optional<AddressBook::Endpoint> AddressBook::select(const std::set<std::string>& avoid_groups,
                                                         const std::set<Endpoint>& exclude,
                                                         std::mt19937_64& random, bool tried_only) const {
    const auto excluded = hosts_in(exclude);
    std::lock_guard lock(mutex_);
    std::vector<const Entry*> tried;
    std::vector<const Entry*> fresh;
    for (const auto& [addr, stored] : entries_) {
        if (excluded.count(host_of(addr)) != 0 || avoid_groups.count(network_group(addr.address())) != 0) continue;
        if (stored.entry.tried) {
            tried.push_back(&stored.entry);
        } else if (!tried_only) {
            fresh.push_back(&stored.entry);
        }
    }
    // Half the time from each table, when both have candidates.
    const bool from_tried = !tried.empty() && (fresh.empty() || std::bernoulli_distribution(0.5)(random));
    // With no candidates from_tried is false, and the empty fresh list makes pick_locked return
    // nothing. The collected pointers refer into entries_, so the lock must be held through the
    // pick.
    return pick_locked(from_tried ? tried : fresh, random);
}

std::optional<AddressBook::Endpoint> AddressBook::select_new(const std::set<Endpoint>& exclude,
                                                             std::mt19937_64& random) const {
    const auto excluded = hosts_in(exclude);
    std::lock_guard lock(mutex_);
    std::vector<const Entry*> fresh;
    for (const auto& [addr, stored] : entries_) {
        if (!stored.entry.tried && excluded.count(host_of(addr)) == 0) fresh.push_back(&stored.entry);
    }
    return pick_locked(fresh, random);
}

std::vector<AddressBook::Endpoint> AddressBook::sample(std::size_t count, const std::set<Endpoint>& exclude,
                                                       std::mt19937_64& random) const {
    std::vector<Endpoint> out;
    const auto excluded = hosts_in(exclude);
    {
        std::lock_guard lock(mutex_);
        for (const auto& [addr, stored] : entries_) {
            if (stored.entry.failures == 0 && excluded.count(host_of(addr)) == 0) out.push_back(addr);
        }
    }
    // Shuffled before the cut, so the result is a random subset and not the lowest addresses in
    // map order. The lock is already released here, so it does not guard random against use by
    // another thread.
    std::shuffle(out.begin(), out.end(), random);
    if (out.size() > count) out.resize(count);
    return out;
}

void AddressBook::forget(const Endpoint& addr) {
    const Endpoint plain(unmapped_address(addr.address()), addr.port());
    // to_v4 throws for a real IPv6 address, hence the fallback to a default IPv4 one. For an IPv4
    // host the list covers both the plain and the mapped form, since an entry may be stored under
    // either.
    const Endpoint mapped(boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped,
                                                           plain.address().is_v4() ? plain.address().to_v4()
                                                                                   : boost::asio::ip::address_v4()),
                          addr.port());
    std::lock_guard lock(mutex_);
    for (const auto& a : {addr, plain, mapped}) forget_locked(a);
    const auto before = anchors_.size();
    std::erase_if(anchors_, [&](const Endpoint& a) { return a == addr || a == plain || a == mapped; });
    if (anchors_.size() != before) dirty_ = true;
}

void AddressBook::set_anchors(std::vector<Endpoint> anchors) {
    if (anchors.size() > kMaxAnchors) anchors.resize(kMaxAnchors);
    std::lock_guard lock(mutex_);
    if (anchors != anchors_) dirty_ = true;
    anchors_ = std::move(anchors);
}

std::vector<AddressBook::Endpoint> AddressBook::anchors() const {
    std::lock_guard lock(mutex_);
    return anchors_;
}

std::size_t AddressBook::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::size_t AddressBook::new_count() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return !e.second.entry.tried; }));
}

std::size_t AddressBook::tried_count() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return e.second.entry.tried; }));
}

std::optional<AddressBook::Entry> AddressBook::find(const Endpoint& addr) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(addr);
    if (it == entries_.end()) return std::nullopt;
    return it->second.entry;
}

std::vector<AddressBook::Entry> AddressBook::entries() const {
    std::lock_guard lock(mutex_);
    std::vector<Entry> out;
    for (const auto& [addr, stored] : entries_) out.push_back(stored.entry);
    return out;
}

AddressBook::Key AddressBook::key() const { return key_; }

bool AddressBook::dirty() const {
    std::lock_guard lock(mutex_);
    return dirty_;
}

void AddressBook::clear_dirty() {
    std::lock_guard lock(mutex_);
    dirty_ = false;
}

// Writes a header, the key, the anchors and one line per entry, each ended by the newline that
// parse insists on. Slots are not written: parse computes them again, and the saved key makes them
// come out the same. Pending collisions are not kept.
std::string AddressBook::serialize() const {
    std::lock_guard lock(mutex_);
    std::string out = fmt::format("{}\nkey {}\n", kHeader, hex(key_));
    for (const auto& a : anchors_) out += fmt::format("anchor {}\n", format_socket_address(a));
    for (const auto& [addr, stored] : entries_) {
        const Entry& e = stored.entry;
        out += fmt::format("entry {} {} {} {} {} {}\n", format_socket_address(addr), e.source_group, e.tried ? 1 : 0,
                           e.failures, e.last_success, e.last_try);
    }
    return out;
}

// Rebuilds a book from serialize's text. Malformed lines throw and give no book, while well-formed
// entries with values out of range are skipped and noted in left_out when the caller passes one.
AddressBook AddressBook::parse(std::string_view text, std::vector<std::string>* left_out) {
    const std::int64_t latest = std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch() + kBookClockSlack)
                                    .count();
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) throw Error::system("the last line is cut short");
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (lines.size() < 2 || lines[0] != kHeader) throw Error::system("not an address book");
    auto key_words = split_words(lines[1]);
    if (key_words.size() != 2 || key_words[0] != "key" || key_words[1].size() != 64) {
        throw Error::system("line 2: bad key");
    }
    Key key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        auto byte = key_words[1].substr(2 * i, 2);
        auto [end, error] = std::from_chars(byte.data(), byte.data() + 2, key[i], 16);
        // A pair such as 1g parses as 1 and stops early, which the end check catches.
        if (error != std::errc() || end != byte.data() + 2) throw Error::system("line 2: bad key");
    }
    AddressBook book(key);
    std::vector<Endpoint> anchors;
    const std::size_t limit = kNewBuckets * kBookBucketSize + kTriedBuckets * kBookBucketSize;
    std::size_t entry_lines = 0;
    struct Parsed {
        Entry entry;
        std::size_t line;
    };
    std::vector<Parsed> tried_entries;
    std::vector<Parsed> new_entries;
    std::set<Endpoint> listed;
    for (std::size_t i = 2; i < lines.size(); ++i) {
        const std::size_t n = i + 1;
        auto words = split_words(lines[i]);
        if (words.size() == 2 && words[0] == "anchor") {
            if (anchors.size() >= kMaxAnchors) throw Error::system(fmt::format("line {}: too many anchors", n));
            anchors.push_back(endpoint_of(words[1], n));
            continue;
        }
        if (words.size() != 7 || words[0] != "entry") throw Error::system(fmt::format("line {}: not an entry", n));
        // Damaged entries count too, so the limit bounds the lines examined, not just the entries
        // kept.
        if (++entry_lines > limit) throw Error::system(fmt::format("line {}: more entries than the book holds", n));
        Entry e;
        e.addr = endpoint_of(words[1], n);
        if (words[2].size() > 64) throw Error::system(fmt::format("line {}: bad source group", n));
        e.source_group = std::string(words[2]);
        const auto tried = number<int>(words[3], n);
        if (tried != 0 && tried != 1) throw Error::system(fmt::format("line {}: bad table", n));
        e.failures = number<std::uint32_t>(words[4], n);
        e.last_success = number<std::int64_t>(words[5], n);
        e.last_try = number<std::int64_t>(words[6], n);
        // A value no book of ours writes is reported and its entry left out, not obeyed.
        std::optional<std::string> damaged;
        if (e.failures >= (tried == 1 ? kMaxTriedFailures : kMaxNewFailures)) {
            damaged = fmt::format("line {}: failures {} out of range", n, e.failures);
        } else if (e.last_success < 0 || e.last_success > latest || e.last_try < 0 || e.last_try > latest) {
            damaged = fmt::format("line {}: time out of range", n);
        } else if (tried == 1 && e.last_success == 0) {
            damaged = fmt::format("line {}: tried but never reached", n);
        }
        if (damaged) {
            if (left_out) left_out->push_back(std::move(*damaged));
            continue;
        }
        if (!listed.insert(e.addr).second) throw Error::system(fmt::format("line {}: address listed twice", n));
        (tried == 1 ? tried_entries : new_entries).push_back(Parsed{std::move(e), n});
    }
    // Tried entries first, so that a host listed on several ports (a book of an older version)
    // keeps the port that was reached.
    {
        std::lock_guard lock(book.mutex_);
        for (auto* list : {&tried_entries, &new_entries}) {
            for (auto& [e, n] : *list) {
                if (book.hosts_.count(host_of(e.addr)) != 0) {
                    if (left_out) left_out->push_back(fmt::format("line {}: another port of a host listed already", n));
                    continue;
                }
                // The node's last success is not saved on its own; the newest last_success
                // restores it. Left at zero, it would keep mark_failed from counting any failure
                // until the node reached someone again.
                book.last_node_success_ = std::max(book.last_node_success_, e.last_success);
                if (list == &tried_entries) {
                    book.place_tried_locked(std::move(e));
                } else {
                    book.place_new_locked(std::move(e));
                }
            }
        }
    }
    book.anchors_ = std::move(anchors);
    // Placing entries set the flag, and loading alone is no change to save.
    book.dirty_ = false;
    return book;
}

}  // namespace quorl::network
