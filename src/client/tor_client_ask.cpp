/*
 * Each asking helper packs its arguments and the sending half of a new one-shot channel into a
 * request, queues it and suspends until the other half yields the reply. The helpers differ in a
 * `make` lambda that builds their request; one shared template sends, waits and turns failures
 * into exceptions. ask_shutdown carries no channel, so it returns at once with the result of the
 * send.
 */
#include "client/tor_client_ask.h"

#include <boost/asio/this_coro.hpp>
#include <utility>

namespace quorl::client {

namespace asio = boost::asio;

namespace {

// Sends the request made by `make(reply_sender)` and awaits its reply.
template <class T, class Make>
asio::awaitable<T> ask(TorClientSender tor, Make& make) {
    auto [reply_sender, reply_receiver] = make_oneshot<Reply<T>>(co_await asio::this_coro::executor);
    // `make` moves its captured arguments into the request, so it can be called just once per ask
    // and a failed send is not retried.
    if (!tor.send(make(std::move(reply_sender)))) throw Error::text(kTaskShutDown);
    auto reply = co_await reply_receiver.receive();
    // Empty when the reply sender was destroyed unused, as for requests still queued when the task
    // ends.
    if (!reply) throw Error::text(kTaskDroppedRequest);
    if (auto* failure = std::get_if<Error>(&*reply)) throw *failure;
    co_return std::get<T>(std::move(*reply));
}

}  // namespace

asio::awaitable<std::vector<std::string>> ask_discover(TorClientSender tor, std::optional<std::string> address,
                                                       std::function<void(const std::string& line)> progress) {
    // Capturing by reference is sound because this coroutine's frame, which holds the parameters,
    // outlives the awaited ask.
    auto make = [&](auto reply) {
        return TorClientRequest(Discover{std::move(address), std::move(reply), std::move(progress)});
    };
    co_return co_await ask<std::vector<std::string>>(tor, make);
}

asio::awaitable<std::vector<data::ScrambledMessage>> ask_sync(TorClientSender tor,
                                                              std::optional<std::string> address,
                                                              std::optional<std::int32_t> since_timestamp,
                                                              std::optional<std::uint32_t> limit) {
    auto make = [&](auto reply) {
        return TorClientRequest(Sync{std::move(address), since_timestamp, limit, std::move(reply)});
    };
    co_return co_await ask<std::vector<data::ScrambledMessage>>(tor, make);
}

asio::awaitable<SubmitReply> ask_submit(TorClientSender tor, data::Message message, std::uint8_t extra_pow_bits) {
    auto make = [&](auto reply) {
        return TorClientRequest(Submit{std::move(message), std::move(reply), extra_pow_bits});
    };
    co_return co_await ask<SubmitReply>(tor, make);
}

asio::awaitable<std::vector<api::TorPeerInfo>> ask_get_peers(TorClientSender tor, std::string address) {
    auto make = [&](auto reply) { return TorClientRequest(GetPeers{std::move(address), std::move(reply)}); };
    co_return co_await ask<std::vector<api::TorPeerInfo>>(tor, make);
}

bool ask_shutdown(const TorClientSender& tor) { return tor.send(TorClientRequest(Shutdown{})); }

}  // namespace quorl::client
