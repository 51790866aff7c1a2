#pragma once

// The node's packet intake task on a thread of its own, over a given database and peer table,
// and fake links whose queued frames a test can read back.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "data/database.h"
#include "network/relay/intake.h"
#include "network/links/outgoing_queue.h"
#include "network/links/peer_table.h"
#include "support/run_async.h"

namespace quorl::testing {

class RunningIntake {
public:
    RunningIntake(std::shared_ptr<data::Database> database, std::shared_ptr<network::PeerTable> peers,
                  std::uint8_t peer_min_pow_bits = 0, network::IntakeShared shared = {})
        : database_(database), guard_(boost::asio::make_work_guard(io_)) {
        auto [sender, receiver] = make_queue<network::NodeEvent>(io_.get_executor());
        sender_ = std::move(sender);
        boost::asio::co_spawn(io_,
                              network::run_intake(std::move(receiver), std::move(peers), std::move(database),
                                                  peer_min_pow_bits, std::move(shared)),
                              boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~RunningIntake() {
        // Copies of the sender may live on in handlers: stop rather than wait for the close.
        io_.stop();
        thread_.join();
        database_->wait_idle();
    }
    RunningIntake(const RunningIntake&) = delete;
    RunningIntake& operator=(const RunningIntake&) = delete;

    const QueueSender<network::NodeEvent>& sender() const { return sender_; }

    network::IntakeResult submit(data::ScrambledMessage packet, network::IntakeSource source,
                                 std::uint64_t origin_link = 0) const {
        return run_async(network::submit_to_intake(sender_, std::move(packet), source, origin_link));
    }

    // What /submit calls in a node.
    std::function<boost::asio::awaitable<network::IntakeResult>(data::ScrambledMessage)> submit_handler() const {
        return [sender = sender_](data::ScrambledMessage packet) {
            return network::submit_to_intake(sender, std::move(packet), network::IntakeSource::Submit);
        };
    }

private:
    std::shared_ptr<data::Database> database_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    QueueSender<network::NodeEvent> sender_;
    std::thread thread_;
};

// A link registered in a peer table without a socket: what is queued for it can be read back.
class FakeLink {
public:
    FakeLink(network::PeerTable& table, std::uint64_t id, std::uint16_t port)
        : table_(table), id_(id), addr_(boost::asio::ip::make_address("127.0.0.1"), port) {
        auto pair = network::make_outgoing_queue(io_.get_executor());
        receiver_ = std::move(pair.receiver);
        sender_ = pair.sender;
        network::PeerEntry entry;
        entry.addr = addr_;
        entry.sender = std::move(pair.sender);
        entry.kind = network::LinkKind::Accepted;
        entry.link_id = id;
        entry.persistent = true;
        table.insert(std::move(entry));
    }
    // The table's copy of the sender lives on this link's io_context: it leaves with the link.
    ~FakeLink() { table_.remove(addr_, id_); }
    FakeLink(const FakeLink&) = delete;
    FakeLink& operator=(const FakeLink&) = delete;

    std::uint64_t id() const { return id_; }

    // The frames queued since the last call: a marker is queued behind them and read up to.
    std::vector<std::string> take_frames() {
        static const std::string kMarker = "end of frames";
        sender_.push(std::make_shared<const std::string>(kMarker));
        std::vector<std::string> frames;
        for (;;) {
            auto frame = run_async(receiver_.next());
            if (!frame || **frame == kMarker) return frames;
            frames.emplace_back(**frame);
        }
    }

private:
    network::PeerTable& table_;
    boost::asio::io_context io_;
    std::uint64_t id_;
    network::SocketAddress addr_;
    network::LinkSender sender_;
    network::LinkReceiver receiver_;
};

}  // namespace quorl::testing
