/*
 * Builds and runs a console session. ConsoleClientBuilder gathers a server Factory, pending mounts
 * and init settings. build snapshots the environment and hands everything to
 * ConsoleClient::create, which starts the server, names each mount as a MountSpec, sends init and,
 * on success, owns the client together with the trees. Every failure along the way lets go of the
 * mounts on the blocking pool before the client is dropped. Operations are Exchanges run on the
 * client, relay passes a foreign frame through relay::answer, and close puts a Spent client in
 * place before quitting and releasing.
 */
#include "console/session.hpp"

#include <iterator>

#include "console/relay.hpp"
#include "install/cache.hpp"
#include "protocol/ending.hpp"
#include "protocol/stdio/server.hpp"
#include "base/pathx.hpp"
#include "base/quote.hpp"
#include "base/utf8.hpp"

namespace halvo::console {

using protocol::Client;
using protocol::FailureResult;
using protocol::PoolHeld;
using protocol::release_on_pool;

namespace {
// The role given to start_server, whose two texts describe this server in its failures.
constexpr protocol::stdio::ServerRole kServer{"a console server needs a program to run", "starting the console server"};

// A read whose answer came too long for a frame says how a large file is read.
FailureResult<call::ReadResp> read_answer(FailureResult<protocol::message::Response> answer) {
    // Only a broken failure whose last link says the frame was too long to accept is rewritten.
    // Success, refusals and any other broken chain come back as they are.
    auto read = protocol::expect<call::ReadResp>(std::move(answer));
    const Chain* chain = read ? nullptr : read.error().broken_chain();
    if (!chain || !protocol::frame::too_long_to_accept(chain->links().back().text)) return read;
    const auto& links = chain->links();
    // The last link gets the hint. The other links are then re-added, each with its own cause,
    // from the one before the last back to the first.
    Chain hinted(links.back().text + "; a large file is read in pieces with `offset` and `len`");
    for (auto link = std::next(links.rbegin()); link != links.rend(); ++link) hinted.add_context(link->text, link->cause);
    return fail(protocol::Failure::broken(std::move(hinted)));
}
}  // namespace

ClientResult Factory::operator()(platform::Env env) && {
    // The implementation is moved out before it runs, so the factory holds nothing afterwards and
    // runs at most once.
    auto run = std::move(run_);
    return run->run(std::move(env));
}

Factory stdio_factory(std::vector<std::string> argv, std::string_view if_missing) {
    // mutable lets argv be moved into start_server, which fits a factory that runs once.
    // if_missing is a view, so its text must outlive the factory.
    return [argv = std::move(argv), if_missing](platform::Env env) mutable -> ClientResult {
        return protocol::stdio::start_server(std::move(argv), std::move(env), kServer, if_missing);
    };
}

ChainResult<call::MountSpec> named(const Mounted& m) {
    std::string mountpoint = m.mount->mountpoint();
    if (!pathx::is_absolute(mountpoint) || !utf8::valid(mountpoint))
        return fail(Chain("a mount point that is not an absolute UTF-8 path cannot be named: " + quoted(mountpoint)));
    if (!utf8::valid(m.at)) return fail(Chain("a tree can only be mounted at a UTF-8 path: " + quoted(m.at)));
    auto spec = call::MountSpec::make("file://" + mountpoint, m.at);
    // MountSpec::make's error is flattened into a one-link Chain, so each failure stays one
    // message.
    if (!spec) return fail(Chain(spec.error().text()));
    spec->readonly = m.readonly;
    return std::move(spec).value();
}

namespace {

Factory default_factory() {
    auto root = cache_root();
    // A missing cache root is not an error here. The returned factory fails with kNoCacheRoot when
    // build calls it, so constructing a builder never fails.
    if (!root) return [](platform::Env) -> ClientResult { return fail(Chain(std::string(kNoCacheRoot))); };
    // The server program under the root is the only argv element, and kInstallHint is what a
    // missing program reports.
    return stdio_factory({server_program(std::move(*root))}, kInstallHint);
}

}  // namespace

ConsoleClientBuilder::ConsoleClientBuilder() : ConsoleClientBuilder(default_factory()) {}

ConsoleClientBuilder::ConsoleClientBuilder(Factory factory) : factory_(std::move(factory)) {}

ConsoleClientBuilder ConsoleClientBuilder::cmd(std::vector<std::string> argv) && {
    // cmd replaces the whole factory, including the default one, and gives no if_missing hint.
    factory_ = stdio_factory(std::move(argv));
    return std::move(*this);
}

ConsoleClientBuilder ConsoleClientBuilder::mount(std::unique_ptr<fs::mount::Mount> mount, std::string at) && {
    // Mounts keep the order they were added in, which is the order create names them and mounts()
    // reports them.
    mounts_.push_back(Mounted{std::move(at), std::move(mount), false});
    return std::move(*this);
}

ConsoleClientBuilder ConsoleClientBuilder::mount_readonly(std::unique_ptr<fs::mount::Mount> mount, std::string at) && {
    mounts_.push_back(Mounted{std::move(at), std::move(mount), true});
    return std::move(*this);
}

// The rest only fill in the init call.
#define HALVO_SETTING(name, type)                                          \
    ConsoleClientBuilder ConsoleClientBuilder::name(type value) && {      \
        init_.name = std::move(value);                                     \
        return std::move(*this);                                           \
    }
// Each line expands to a && setter that moves its value into the init_ field of the same name.
HALVO_SETTING(image, ImageSource)
HALVO_SETTING(snapshot, Bytes)
HALVO_SETTING(network, bool)
HALVO_SETTING(ports, std::vector<call::Port>)
HALVO_SETTING(vcpus, uint8_t)
HALVO_SETTING(memory_mib, uint32_t)
HALVO_SETTING(gpu, bool)
HALVO_SETTING(gpu_memory_mib, uint32_t)
HALVO_SETTING(disk_gib, uint32_t)
#undef HALVO_SETTING

asio::awaitable<ChainResult<ConsoleClient>> ConsoleClientBuilder::build() && {
    // build is not itself a coroutine, so environ_snapshot runs at the call, on the caller's
    // thread, before create's body is ever resumed.
    return ConsoleClient::create(std::move(*this), platform::environ_snapshot());
}

asio::awaitable<ChainResult<ConsoleClient>> ConsoleClient::create(ConsoleClientBuilder builder, platform::Env env) {
    // The factory is consumed before anything is awaited. The server is started, or has failed, by
    // the time mounts are looked at.
    auto started = std::move(builder.factory_)(std::move(env));
    std::vector<Mounted> mounts = std::move(builder.mounts_);
    if (!started) {
        // No client exists yet, so only the mounts are released, on the pool, before the start
        // error is returned.
        co_await release_on_pool(std::move(mounts));
        co_return fail(std::move(started).error());
    }
    std::unique_ptr<Client> client = std::move(started).value();

    // A cancelled boot lets go of the trees on the pool too.
    std::vector<call::MountSpec> specs;
    PoolHeld trees(std::vector<Tree>{});
    // Both vectors get one slot per mount, since a successful loop fills each with exactly that
    // many.
    specs.reserve(mounts.size());
    trees->reserve(mounts.size());
    for (auto it = mounts.begin(); it != mounts.end(); ++it) {
        // A mount is named before it is moved into trees, so a mount that fails is still in mounts
        // and goes with the rest.
        auto spec = named(*it);
        if (!spec) {
            // This mount and those not yet taken, then those taken, then the
            // client: its pipes close, and no quit is sent.
            std::vector<Mounted> rest(std::make_move_iterator(it), std::make_move_iterator(mounts.end()));
            auto taken = trees.take();
            co_await release_on_pool(std::move(rest), std::move(taken));
            specs.clear();
            // The client goes last, after the trees have been released and awaited.
            client.reset();
            co_return fail(std::move(spec).error());
        }
        specs.push_back(std::move(spec).value());
        trees->push_back(Tree{std::move(it->at), std::move(it->mount)});
    }

    call::InitCall init = std::move(builder.init_);
    // The named specs replace whatever mounts init_ held, in the builder's order.
    init.mounts = std::move(specs);
    auto booted = co_await client->init(std::move(init));
    if (!booted) {
        auto taken = trees.take();
        co_await release_on_pool(std::move(taken));
        client.reset();
        // chain_of makes the init Failure into a Chain, as create promises.
        co_return fail(protocol::chain_of(booted.error()));
    }
    // On success the trees leave the PoolHeld and move into the console together with the client.
    co_return ConsoleClient(trees.take(), std::move(client));
}

ConsoleClient& ConsoleClient::operator=(ConsoleClient&& o) noexcept {
    if (this != &o) {
        // This console's own client and trees are hung up first, as the destructor would do,
        // before o's are taken over.
        protocol::hang_up(client_, std::move(trees_));
        trees_ = std::move(o.trees_);
        client_ = std::move(o.client_);
    }
    return *this;
}

ConsoleClient::~ConsoleClient() { protocol::hang_up(client_, std::move(trees_)); }

protocol::Exchange<call::ExecResp> ConsoleClient::exec_exchange(std::vector<std::string> cmd,
                                                                 std::optional<uint64_t> timeout_ms) {
    return protocol::exchange::of<call::ExecResp>(protocol::message::Call{call::ExecCall{std::move(cmd), timeout_ms}});
}

protocol::Exchange<call::ReadResp> ConsoleClient::read_exchange(std::string path, std::optional<uint64_t> offset,
                                                                std::optional<uint64_t> len) {
    // read decodes through read_answer, so an answer too long for a frame comes back with the
    // offset and len hint.
    return {protocol::message::Call{call::ReadCall{std::move(path), offset, len}}, &read_answer};
}

protocol::Exchange<uint64_t> ConsoleClient::write_exchange(std::string path, Bytes data,
                                                           std::optional<uint64_t> offset) {
    // Only the size field of the write's answer is kept.
    return protocol::exchange::of<call::WriteResp, &call::WriteResp::size>(
        protocol::message::Call{call::WriteCall{std::move(path), std::move(data), offset}});
}

protocol::Exchange<Bytes> ConsoleClient::snapshot_exchange() {
    return protocol::exchange::of<call::SnapshotResp, &call::SnapshotResp::blob>(
        protocol::message::Call{call::SnapshotCall{}});
}

ConsoleClient::Outcome<call::ExecResp> ConsoleClient::exec(std::vector<std::string> cmd,
                                                           std::optional<uint64_t> timeout_ms) {
    // Each operation is its own Exchange run on the client, so callers of client() and these
    // methods decode answers alike.
    return client_->run(exec_exchange(std::move(cmd), timeout_ms));
}

ConsoleClient::Outcome<call::ReadResp> ConsoleClient::read(std::string path, std::optional<uint64_t> offset,
                                                           std::optional<uint64_t> len) {
    return client_->run(read_exchange(std::move(path), offset, len));
}

ConsoleClient::Outcome<uint64_t> ConsoleClient::write(std::string path, Bytes data, std::optional<uint64_t> offset) {
    return client_->run(write_exchange(std::move(path), std::move(data), offset));
}

ConsoleClient::Outcome<Bytes> ConsoleClient::snapshot() { return client_->run(snapshot_exchange()); }

ConsoleClient::Outcome<void> ConsoleClient::start() { return client_->start(); }

ConsoleClient::Outcome<void> ConsoleClient::stop() { return client_->stop(); }

ConsoleClient::Outcome<std::string> ConsoleClient::relay(std::string frame) {
    // The relayed frame goes through this console's own client and channel.
    return relay::answer(*client_, std::move(frame));
}

asio::awaitable<void> ConsoleClient::close() && {
    // Spent stays behind, so the emptied console refuses calls and hangs up nothing.
    auto client = std::exchange(client_, std::make_unique<protocol::Spent>());
    return protocol::quit_then_release(std::move(client), std::move(trees_));
}

std::vector<std::string_view> ConsoleClient::mounts() const {
    std::vector<std::string_view> out;
    // The views point into trees_ and stay valid only while this console keeps its trees
    // unchanged.
    out.reserve(trees_.size());
    for (const auto& t : trees_) out.push_back(t.at);
    return out;
}

}  // namespace halvo::console
