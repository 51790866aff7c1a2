#include "network/peers/address_book.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "network/peers/address_book_file.h"
#include "network/peers/network_group.h"
#include "util/error.h"
#include "util/socket_address.h"

namespace quorl::network {
namespace {

using Endpoint = boost::asio::ip::tcp::endpoint;

Endpoint at(const std::string& text) { return *parse_socket_address(text).endpoint; }

// Address number n spread over many /16 groups: 10.(n/256%256).(n%256).1-ish, public-looking.
Endpoint spread(std::uint32_t n) {
    return Endpoint(boost::asio::ip::address_v4(0x0B000000u + (n << 8) + 1), 7337);
}

AddressBook::Key key_of(std::uint8_t b) {
    AddressBook::Key key{};
    key.fill(b);
    return key;
}

TEST(AddressBook, OneSourceNetworkFillsAtMostItsShare) {
    AddressBook book(key_of(1));
    const Endpoint liar = at("203.0.113.9:7337");
    for (std::uint32_t n = 0; n < 5000; ++n) book.add(spread(n), liar);
    const std::size_t from_one = book.size();
    EXPECT_LE(from_one, kNewBucketsPerSourceGroup * kBookBucketSize);
    EXPECT_GT(from_one, kBookBucketSize);  // it does get a real share

    // More addresses from another host of the same /16 land in the same share.
    for (std::uint32_t n = 5000; n < 10000; ++n) book.add(spread(n), at("203.0.7.7:7337"));
    EXPECT_LE(book.size(), kNewBucketsPerSourceGroup * kBookBucketSize);

    // Honest sources from other networks still find room beside the flood.
    std::size_t honest = 0;
    for (std::uint32_t s = 0; s < 64; ++s) {
        const Endpoint source(boost::asio::ip::address_v4(0xC6000000u + (s << 16) + 1), 7337);
        honest += book.add(Endpoint(boost::asio::ip::address_v4(0x60000000u + (s << 16) + 5), 7337), source);
    }
    EXPECT_GE(honest, 48u);
    EXPECT_LE(book.size(), kNewBuckets * kBookBucketSize);
}

// A failed attempt at `addr` at time t while the node reaches another address just before it.
bool fail_while_online(AddressBook& book, const Endpoint& addr, std::int64_t& t) {
    book.mark_good(at("203.0.113.200:7337"), ++t);
    return book.mark_failed(addr, ++t);
}

TEST(AddressBook, FailuresForgetAndASuccessForgives) {
    AddressBook book(key_of(2));
    const Endpoint a = at("198.51.100.1:7337");
    const Endpoint b = at("198.51.100.2:7337");
    const Endpoint source = at("192.0.2.1:7337");
    ASSERT_TRUE(book.add(a, source));
    ASSERT_TRUE(book.add(b, source));
    EXPECT_FALSE(book.add(a, source));  // known already

    std::int64_t t = 100;
    for (std::uint32_t i = 1; i < kMaxNewFailures; ++i) EXPECT_FALSE(fail_while_online(book, a, t));
    EXPECT_EQ(book.find(a)->failures, kMaxNewFailures - 1);
    EXPECT_TRUE(fail_while_online(book, a, t));
    EXPECT_FALSE(book.find(a));

    // Once reached, an address is tried and takes more failures; a success resets them.
    book.mark_good(b, ++t);
    EXPECT_TRUE(book.find(b)->tried);
    for (std::uint32_t i = 1; i < kMaxTriedFailures; ++i) EXPECT_FALSE(fail_while_online(book, b, t));
    book.mark_good(b, 400);
    EXPECT_EQ(book.find(b)->failures, 0u);
    EXPECT_EQ(book.find(b)->last_success, 400);
    t = 400;
    for (std::uint32_t i = 1; i < kMaxTriedFailures; ++i) EXPECT_FALSE(fail_while_online(book, b, t));
    EXPECT_TRUE(fail_while_online(book, b, t));
    EXPECT_EQ(book.size(), 1u);  // the witness only
}

// The node's own outage: failures count only when the node reached someone since its last
// attempt at that address. Steps: "g" a success elsewhere, "f" a failure here; the failures
// counted after the run.
TEST(AddressBook, FailuresDuringTheNodesOwnOutageDoNotCount) {
    struct Case {
        const char* steps;
        std::uint32_t counted;
    };
    const std::vector<Case> cases = {
        {"fff", 0},          // never reached anyone: maybe offline from the start
        {"gfff", 1},         // online once, then cut off: one failure, not three
        {"gfgf", 2},         // two real failures
        {"gfff" "gf", 2},    // back online: counting resumes
        {"gfgffffff", 2},    // a long outage after two real failures costs nothing more
    };
    const Endpoint here = at("198.51.100.7:7337");
    const Endpoint elsewhere = at("203.0.113.8:7337");
    for (const auto& c : cases) {
        AddressBook book(key_of(4));
        ASSERT_TRUE(book.add(here, at("192.0.2.1:7337")));
        std::int64_t t = 1000;
        for (const char* step = c.steps; *step; ++step) {
            if (*step == 'g') {
                book.mark_good(elsewhere, ++t);
            } else {
                book.mark_failed(here, ++t);
            }
        }
        ASSERT_TRUE(book.find(here)) << c.steps;
        EXPECT_EQ(book.find(here)->failures, c.counted) << c.steps;
    }
}

TEST(AddressBook, SelectionAvoidsGroupsInUseWhileAnotherIsLeft) {
    AddressBook book(key_of(3));
    const Endpoint source = at("192.0.2.1:7337");
    const Endpoint near1 = at("198.51.1.1:7337");
    const Endpoint near2 = at("198.51.2.2:7337");  // same /16 as near1
    const Endpoint far = at("203.0.113.3:7337");
    for (const auto& a : {near1, near2, far}) book.add(a, source);
    std::mt19937_64 random(7);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(book.select({network_group(near1.address())}, {}, random), far);
        auto pick = book.select({}, {far}, random);
        ASSERT_TRUE(pick);
        EXPECT_NE(*pick, far);
    }
    EXPECT_FALSE(book.select({}, {near1, near2, far}, random));
    book.mark_good(far, 1);
    for (int i = 0; i < 20; ++i) EXPECT_NE(book.select_new({}, random), far);  // feelers test the untried
    // Block-relay links come from reached addresses only, whatever others named.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(book.select({}, {}, random, true), far);
    EXPECT_FALSE(book.select({}, {far}, random, true));
    EXPECT_FALSE(book.select({network_group(far.address())}, {}, random, true));
}

// Picks go to network groups uniformly, whatever number of entries each holds.
TEST(AddressBook, PicksAreUniformOverGroupsNotEntries) {
    struct Case {
        std::uint32_t crowd;   // entries of the crowded group 198.51/16
        std::uint32_t others;  // further groups holding one entry each
    };
    for (const Case c : {Case{200, 4}, Case{50, 1}, Case{1, 9}}) {
        AddressBook book(key_of(5));
        std::set<Endpoint> crowd;
        for (std::uint32_t n = 0; n < c.crowd; ++n) {
            const Endpoint a(boost::asio::ip::address_v4(0xC6330000u + n + 1), 7337);
            // Told by many sources, so that the crowd is not cut by one source's share.
            if (book.add(a, Endpoint(boost::asio::ip::address_v4(0x0B000000u + (n << 16) + 1), 7337))) crowd.insert(a);
        }
        std::uint32_t others = 0;  // a slot taken by the crowd leaves one out
        for (std::uint32_t g = 0; g < c.others; ++g) {
            const Endpoint source(boost::asio::ip::address_v4(0xC0000000u + ((g + 1) << 16) + 1), 7337);
            others += book.add(Endpoint(boost::asio::ip::address_v4(0x60000000u + (g << 16) + 5), 7337), source);
        }
        ASSERT_GT(others, 0u);
        std::mt19937_64 random(11);
        constexpr int kPicks = 4000;
        int to_crowd = 0;
        for (int i = 0; i < kPicks; ++i) to_crowd += crowd.count(*book.select({}, {}, random)) != 0;
        const double expected = 1.0 / (1 + others);
        EXPECT_NEAR(static_cast<double>(to_crowd) / kPicks, expected, 0.05) << c.crowd << " in one group";
    }
}

// One entry per host: steps on ports of 198.51.100.1 ("a" heard of, "g" answered, "f" failed
// while the node reaches others), and the port the book holds for that host afterwards.
TEST(AddressBook, OneEntryPerHost) {
    struct Case {
        std::vector<std::pair<char, std::uint16_t>> steps;
        std::optional<std::uint16_t> held;
        bool tried;
    };
    const std::vector<Case> cases = {
        {{{'a', 1}, {'a', 2}, {'a', 3}}, 1, false},             // the known port still works
        {{{'a', 1}, {'f', 1}, {'a', 2}}, 2, false},             // it failed: the next port replaces it
        {{{'a', 1}, {'g', 2}}, 2, true},                        // another port answered
        {{{'g', 1}, {'a', 2}, {'a', 3}}, 1, true},              // a reached port is not displaced by talk
        {{{'g', 1}, {'f', 1}, {'a', 2}}, 2, false},             // ... until it fails
        {{{'a', 1}, {'f', 1}, {'f', 1}, {'f', 1}}, std::nullopt, false},  // forgotten as before
    };
    const auto host = boost::asio::ip::make_address("198.51.100.1");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        AddressBook book(key_of(6));
        std::int64_t t = 100;
        for (const auto& [step, port] : c.steps) {
            const Endpoint addr(host, port);
            if (step == 'a') book.add(addr, Endpoint(boost::asio::ip::address_v4(0x0B000000u + (static_cast<std::uint32_t>(t) << 16)), 7337));
            if (step == 'g') book.mark_good(addr, ++t);
            if (step == 'f') fail_while_online(book, addr, t);
            ++t;
        }
        std::vector<AddressBook::Entry> of_host;
        for (const auto& e : book.entries()) {
            if (e.addr.address() == host) of_host.push_back(e);
        }
        ASSERT_LE(of_host.size(), 1u) << "case " << i;
        ASSERT_EQ(of_host.empty() ? std::nullopt : std::optional<std::uint16_t>(of_host[0].addr.port()), c.held)
            << "case " << i;
        if (c.held) {
            EXPECT_EQ(of_host[0].tried, c.tried) << "case " << i;
        }
    }
}

// A host naming itself on 500 ports, plain and IPv4-mapped, through many sources, holds one
// entry; the honest hosts named beside it keep theirs.
TEST(AddressBook, AHostOnManyPortsHoldsOneEntry) {
    AddressBook book(key_of(7));
    for (std::uint16_t port = 1000; port < 1500; ++port) {
        const Endpoint source(boost::asio::ip::address_v4(0x0B000000u + (std::uint32_t{port} << 16) + 1), 7337);
        book.add(at("203.0.113.66:" + std::to_string(port)), source);
        book.add(at("[::ffff:203.0.113.66]:" + std::to_string(port + 500)), source);
    }
    std::size_t honest = 0;
    for (std::uint32_t n = 0; n < 20; ++n) honest += book.add(spread(n), at("192.0.2.1:7337")) ? 1 : 0;
    EXPECT_GT(honest, 10u);
    std::size_t of_host = 0;
    for (const auto& e : book.entries()) {
        if (unmapped_address(e.addr.address()) == boost::asio::ip::make_address("203.0.113.66")) ++of_host;
    }
    EXPECT_EQ(of_host, 1u);
    EXPECT_EQ(book.size(), 1 + honest);
}

// Two hosts of one /16 whose tried slots collide under `key`: the first is `a`.
std::pair<Endpoint, Endpoint> colliding_pair(const AddressBook::Key& key) {
    const Endpoint a = at("198.51.0.1:7337");
    for (std::uint32_t n = 2; n < 60000; ++n) {
        AddressBook book(key);
        book.mark_good(a, 1);
        const Endpoint b(boost::asio::ip::address_v4(0xC6330000u + n), 7337);
        book.mark_good(b, 2);
        if (!book.find(b)->tried) return {a, b};
    }
    ADD_FAILURE() << "no collision found";
    return {a, a};
}

// Test before evict: `b` answers while its tried slot is held by `a`; then the steps ("ga"
// a answers, "fa" a fails, "gb" b answers). Whether each ends tried, and whom a feeler tests.
TEST(AddressBook, ATriedEntryIsDisplacedOnlyOnceTestedAndFailed) {
    struct Case {
        const char* steps;
        bool a_tried;
        bool b_tried;
        bool a_to_test;
    };
    const std::vector<Case> cases = {
        {"gb", true, false, true},      // b waits; a is to be tested
        {"gb ga", true, false, false},  // a answered the test: it stays, b stays new
        {"gb fa", false, true, false},  // a failed the test: b takes the slot, a goes back to new
        {"fa gb", false, true, false},  // a had failed already: b takes the slot at once
        {"gb gb", true, false, true},   // b answering again does not force its way in
    };
    const auto key = key_of(8);
    const auto [a, b] = colliding_pair(key);
    for (const auto& c : cases) {
        AddressBook book(key);
        book.mark_good(a, 10);
        ASSERT_TRUE(book.add(b, at("192.0.2.1:7337")));
        std::int64_t t = 10;
        const std::string steps = c.steps;
        for (std::size_t i = 0; i + 1 < steps.size(); i += 3) {
            const Endpoint& who = steps[i + 1] == 'a' ? a : b;
            if (steps[i] == 'g') book.mark_good(who, ++t);
            if (steps[i] == 'f') book.mark_failed(who, ++t);
        }
        ASSERT_TRUE(book.find(a)) << c.steps;
        ASSERT_TRUE(book.find(b)) << c.steps;
        EXPECT_EQ(book.find(a)->tried, c.a_tried) << c.steps;
        EXPECT_EQ(book.find(b)->tried, c.b_tried) << c.steps;
        EXPECT_EQ(book.occupant_to_test() == a, c.a_to_test) << c.steps;
        EXPECT_EQ(book.tried_count(), 1u) << c.steps;
    }
}

class AddressBookFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("quorl-book-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        path = (dir / "address_book.txt").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string slurp() const {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::filesystem::path dir;
    std::string path;
};

TEST_F(AddressBookFile, TheBookSurvivesARestart) {
    auto first = load_address_book(path);
    EXPECT_FALSE(first.damage);
    EXPECT_EQ(first.book.size(), 0u);
    AddressBook& book = first.book;
    const Endpoint source = at("192.0.2.1:7337");
    book.add(at("198.51.100.1:7337"), source);
    book.add(at("[2001:db8::1]:7337"), source);
    book.add(at("203.0.113.3:9000"), source);
    book.mark_good(at("203.0.113.3:9000"), 1700000000);
    book.mark_failed(at("198.51.100.1:7337"), 1700000001);
    book.set_anchors({at("203.0.113.3:9000")});
    save_address_book(path, book);

    auto again = load_address_book(path);
    EXPECT_FALSE(again.damage);
    EXPECT_EQ(again.book.key(), book.key());
    EXPECT_EQ(again.book.anchors(), book.anchors());
    EXPECT_EQ(again.book.serialize(), book.serialize());
    EXPECT_TRUE(again.book.find(at("203.0.113.3:9000"))->tried);
    EXPECT_EQ(again.book.find(at("198.51.100.1:7337"))->failures, 1u);
}

TEST_F(AddressBookFile, ADamagedFileIsReportedOnceAndReplaced) {
    AddressBook good = AddressBook::fresh();
    good.add(at("198.51.100.1:7337"), at("192.0.2.1:7337"));
    const std::string whole = good.serialize();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "not an address book"},
        {"garbage\n", "not an address book"},
        {whole.substr(0, whole.size() - 3), "cut short"},
        {whole + "entry 1.2.3.4:5 1.2 7 0 0 0\n", "bad table"},
        {whole + "entry 1.2.3.4 1.2 0 0 0 0\n", "bad address"},
        {whole + "entry 198.51.100.1:7337 192.0 0 0 0 0\n", "listed twice"},
        {whole + "anchor nowhere\n", "bad address"},
        {whole + "entry 1.2.3.4:5 1.2 0 99999999999999999999 0 0\n", "bad number"},
        {std::string(kMaxAddressBookFileBytes + 1, 'x'), "larger than"},
    };
    for (const auto& [text, reason] : cases) {
        std::ofstream(path, std::ios::trunc) << text;
        auto loaded = load_address_book(path);
        ASSERT_TRUE(loaded.damage) << text;
        EXPECT_NE(loaded.damage->find(reason), std::string::npos) << *loaded.damage;
        EXPECT_EQ(loaded.book.size(), 0u);
        // Replaced by the fresh book: the next start reads it without complaint.
        EXPECT_EQ(slurp(), loaded.book.serialize());
        EXPECT_FALSE(load_address_book(path).damage);
    }
}

// Values out of range are reported and their entry left out; the rest of the book is kept.
TEST_F(AddressBookFile, ValuesOutOfRangeAreReportedNotObeyed) {
    AddressBook good = AddressBook::fresh();
    good.add(at("198.51.100.1:7337"), at("192.0.2.1:7337"));
    const std::string whole = good.serialize();
    const std::string far_future = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                      std::chrono::system_clock::now().time_since_epoch() +
                                                      kBookClockSlack + std::chrono::hours(1))
                                                      .count());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"entry 1.2.3.4:5 1.2 0 4000000000 0 0", "line 4: failures 4000000000 out of range"},
        {"entry 1.2.3.4:5 1.2 1 6 1700000000 1700000000", "line 4: failures 6 out of range"},
        {"entry 1.2.3.4:5 1.2 0 3 0 0", "line 4: failures 3 out of range"},
        {"entry 1.2.3.4:5 1.2 0 0 -5 0", "line 4: time out of range"},
        {"entry 1.2.3.4:5 1.2 0 0 0 " + far_future, "line 4: time out of range"},
        {"entry 1.2.3.4:5 1.2 1 0 0 0", "line 4: tried but never reached"},
    };
    for (const auto& [line, reason] : cases) {
        std::ofstream(path, std::ios::trunc) << whole << line << "\n";
        auto loaded = load_address_book(path);
        EXPECT_FALSE(loaded.damage) << line;
        EXPECT_EQ(loaded.left_out, std::vector<std::string>{reason}) << line;
        EXPECT_EQ(loaded.book.size(), 1u) << line;
        EXPECT_TRUE(loaded.book.find(at("198.51.100.1:7337"))) << line;
        EXPECT_FALSE(loaded.book.find(at("1.2.3.4:5"))) << line;
    }
}

// The file is replaced whole: no temporary is left beside it.
TEST_F(AddressBookFile, SavingLeavesOnlyTheBook) {
    AddressBook book = AddressBook::fresh();
    book.add(at("198.51.100.1:7337"), at("192.0.2.1:7337"));
    save_address_book(path, book);
    save_address_book(path, book);
    EXPECT_EQ(slurp(), book.serialize());
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));
}

}  // namespace
}  // namespace quorl::network
