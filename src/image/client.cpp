/*
 * Starts or adopts an image server process and wraps it as an ImageClient once a version call has
 * answered. The starters take a snapshot of the environment on the calling thread and hand it to
 * the start coroutine, which runs only when awaited. Each operation is built as an Exchange that
 * pairs the call with the part of the reply that becomes the result. The member operations run
 * that exchange on the owned protocol client.
 */
#include "image/client.hpp"

#include "install/cache.hpp"
#include "platform/process.hpp"
#include "protocol/ending.hpp"
#include "protocol/stdio/server.hpp"

namespace halvo::inline image {

using protocol::Failure;
using protocol::FailureResult;
namespace call = protocol::message::call;

namespace {

constexpr protocol::stdio::ServerRole kServer{"an image server needs a program to run", "starting the image server"};

// Wraps a failure already known in the same awaitable type, so try_new can fail without starting
// anything.
ImageClient::Outcome<ImageClient> failed(Failure f) { co_return fail(std::move(f)); }

// Started when first awaited, in the environment taken at the call.
ImageClient::Outcome<ImageClient> start(std::vector<std::string> cmd, platform::Env env,
                                        std::string_view if_missing = {}) {
    auto client = protocol::stdio::start_server(std::move(cmd), std::move(env), kServer, if_missing);
    // Only a failure to start is wrapped as Broken here.
    if (!client) co_return fail(Failure::broken(std::move(client).error()));
    co_return co_await ImageClient::try_from_client(std::move(client).value());
}

// The server's record says nothing a caller needs.
void nothing(call::RemoveImageResp&&) {}

}  // namespace

ImageClient::Outcome<ImageClient> ImageClient::try_from_client(std::unique_ptr<protocol::Client> client) {
    // The version probe has to succeed before the client is wrapped into an ImageClient.
    HALVO_CO_CHECK(co_await client->version());
    co_return ImageClient(std::move(client));
}

ImageClient::Outcome<ImageClient> ImageClient::try_from_cmd(std::vector<std::string> cmd) {
    // getenv on a runtime thread would race with os.environ writes.
    return start(std::move(cmd), platform::environ_snapshot());
}

ImageClient::Outcome<ImageClient> ImageClient::try_new() {
    // One snapshot serves both the cache root lookup and the started server, so both see the same
    // environment.
    platform::Env env = platform::environ_snapshot();
    auto root = cache_root(env);
    // Without a cache root there is no program to start; the failure still arrives through the
    // awaitable.
    if (!root) return failed(Failure::broken(Chain(std::string(kNoCacheRoot))));
    return start({server_program(std::move(*root))}, std::move(env), kInstallHint);
}

ImageClient& ImageClient::operator=(ImageClient&& o) noexcept {
    // The self-assignment check keeps hang_up from ending the very client that is being kept;
    // otherwise the old server is hung up before the new one is taken over.
    if (this != &o) {
        protocol::hang_up(client_);
        client_ = std::move(o.client_);
    }
    return *this;
}

ImageClient::~ImageClient() { protocol::hang_up(client_); }

protocol::Exchange<std::string> ImageClient::version_exchange() {
    // The member pointer picks the version field of the reply as the result.
    return protocol::exchange::of<call::VersionResp, &call::VersionResp::version>(protocol::msg::Call{call::VersionCall{}});
}

protocol::Exchange<ImageClient::BuildResult> ImageClient::build_exchange(Recipe recipe,
                                                                         std::optional<std::string> reference) {
    return protocol::exchange::of<BuildResult>(
        protocol::msg::Call{call::BuildImageCall{std::move(recipe), std::move(reference)}});
}

protocol::Exchange<std::vector<ImageEntry>> ImageClient::list_exchange() {
    // Only the images field of the reply is returned.
    return protocol::exchange::of<ImageEntries, &ImageEntries::images>(protocol::msg::Call{call::ListImagesCall{}});
}

protocol::Exchange<void> ImageClient::remove_exchange(ImageSource source) {
    // With nothing as the extractor, the reply is read and then dropped, giving void.
    return protocol::exchange::of<call::RemoveImageResp, &nothing>(
        protocol::msg::Call{call::RemoveImageCall{std::move(source)}});
}

ImageClient::Outcome<std::string> ImageClient::version() { return client_->run(version_exchange()); }

ImageClient::Outcome<ImageClient::BuildResult> ImageClient::build(Recipe recipe, std::optional<std::string> reference) {
    return client_->run(build_exchange(std::move(recipe), std::move(reference)));
}

ImageClient::Outcome<std::vector<ImageEntry>> ImageClient::list() { return client_->run(list_exchange()); }

ImageClient::Outcome<void> ImageClient::remove(ImageSource source) {
    return client_->run(remove_exchange(std::move(source)));
}

}  // namespace halvo::image
