/*
 * Turns one relayed frame into an answer on the owning console's client. decode parses the bytes
 * into a Message, and plan decides what the message asks for without sending anything. answer
 * carries the plan out on the client, and answered puts the client's outcome under the relayed id
 * before encode serializes it. A relayed response is a broken channel, an init request gets an
 * error answer made here, quit is swallowed, other notifications are passed on and other requests
 * are forwarded. reason renders a failure for the relaying side.
 */
#include "console/relay.hpp"

namespace halvo::console::relay {

using msg::Message;
using protocol::Failure;

namespace {
Failure broken(std::string text) { return Failure::broken(Chain(std::move(text))); }
}  // namespace

FailureResult<Message> decode(const Blob& bytes) {
    auto m = Message::read_sharing(bytes);
    if (!m) return fail(broken("reading a relayed message: " + m.error().display()));
    return std::move(m).value();
}

FailureResult<std::string> encode(const Message& m) {
    auto bytes = m.write();
    if (!bytes) return fail(broken("serializing a relayed message: " + bytes.error().display()));
    return std::move(bytes).value();
}

FailureResult<Plan> plan(Message m) {
    // A response from the relaying side is a broken channel rather than a refusal, since no
    // request of this console's is waiting on it.
    if (auto* r = std::get_if<Message::Response>(&m.v))
        return fail(broken("a relayed frame answered request " + std::to_string(r->id) +
                           "; only the owning console answers"));
    if (auto* n = std::get_if<msg::Notification>(&m.v)) {
        // Swallowed so that the relaying side cannot end the owning console's server.
        if (*n == msg::Notification::Quit) return Plan(Swallow{});
        return Plan(*n);
    }
    auto& req = std::get<Message::Request>(m.v);
    // Init is never forwarded: the answer is an invalid-request error response made here, under
    // the relayed id.
    if (std::holds_alternative<msg::call::InitCall>(req.call.v)) {
        auto refused = msg::Error::make(msg::kInvalidRequest, "the session was announced by the console that owns it");
        return Plan(Message{Message::Response{req.id, msg::Response{std::move(refused)}}});
    }
    return Plan(Forward{req.id, std::move(req.call)});
}

FailureResult<Message> answered(uint64_t id, FailureResult<msg::Response> outcome) {
    if (outcome) return Message{Message::Response{id, std::move(outcome).value()}};
    // A refusal that carries an error record becomes an ordinary error response under the relayed
    // id. Any other failure stays a failure of the frame.
    if (const auto* e = outcome.error().refused_error()) return Message{Message::Response{id, msg::Response{*e}}};
    return fail(std::move(outcome).error());
}

asio::awaitable<FailureResult<std::string>> answer(protocol::Client& client, std::string frame) {
    HALVO_CO_TRY(Message m, decode(Blob(std::move(frame))));
    HALVO_CO_TRY(Plan p, plan(std::move(m)));
    if (auto* made = std::get_if<Message>(&p)) co_return encode(*made);
    if (auto* n = std::get_if<msg::Notification>(&p)) {
        HALVO_CO_CHECK(co_await client.notify(*n));
    } else if (auto* f = std::get_if<Forward>(&p)) {
        auto outcome = co_await client.call(std::move(f->call));
        HALVO_CO_TRY(Message response, answered(f->id, std::move(outcome)));
        co_return encode(response);
    }
    // Reached after a notification has been passed on, and for Swallow. The empty string is the
    // reply that answers nothing.
    co_return std::string();
}

std::string reason(const Failure& f) {
    if (const auto* chain = f.broken_chain()) return chain->render();
    return f.text();
}

}  // namespace halvo::console::relay
