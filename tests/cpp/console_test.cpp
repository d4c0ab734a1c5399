#include "console/session.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "console_util.hpp"
#include "install/cache.hpp"
#include "protocol/ending.hpp"
#include "stdio_util.hpp"

using namespace halvo;
using namespace std::chrono_literals;
using console::Bytes;
using console::ConsoleClient;
using console::ConsoleClientBuilder;
using protocol::Failure;
using protocol::FailureResult;
using test::Log;
namespace call = protocol::message::call;
namespace msg = protocol::message;

namespace {

using Events = std::vector<std::string>;

// Broken channels print their chain with a "broken: " prefix; any other failure prints its text,
// so outcomes compare as plain strings.
template <class T>
std::string outcome(const FailureResult<T>& r) {
    if (r) return "ok";
    if (const auto* chain = r.error().broken_chain()) return "broken: " + chain->render();
    return r.error().text();
}

// Throws on failure, so a test that needs a booted console stops with the rendered chain.
ConsoleClient booted(ConsoleClientBuilder b) {
    auto c = test::await(std::move(b).build());
    if (!c) throw std::runtime_error(c.error().render());
    return std::move(c).value();
}

// Takes the console by value because close() consumes it; awaiting the returned task runs the
// whole shutdown.
void close(ConsoleClient c) {
    auto closing = std::move(c).close();
    test::await(std::move(closing));
}

// Yields "built" on success, so a case that unexpectedly boots fails its comparison.
std::string build_error(ConsoleClientBuilder b) {
    auto c = test::await(std::move(b).build());
    return c ? "built" : c.error().render();
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A console on the stand-in, its log in a folder of its own.
struct StandIn {
    // Must stay declared before log, because members are initialized in declaration order and log
    // is built from dir.
    test::TempDir dir;
    std::string log = dir / "log";
    // The rest is spliced in raw after a comma, so it must be valid JSON members. For example,
    // rest "\"on_quit\": \"ignore\"" gives {"log": "<path>", "on_quit": "ignore"}.
    std::string scenario(const std::string& rest = "") const {
        return R"({"log": ")" + log + "\"" + (rest.empty() ? "" : ", " + rest) + "}";
    }
    ConsoleClientBuilder builder(const std::string& rest = "") const {
        return ConsoleClient::builder().cmd(test::stand_in(scenario(rest)));
    }
    std::string text() const { return test::read_file(log); }
    bool holds(const std::string& s) const { return test::eventually_holds(log, s); }
    // A server let go without quit runs on until it reads the end of its
    // input, which one held up by its scenario would do after the test.
    void kill_server() const {
        // The pid is read from the first {"pid": entry in the log; std::stol stops at the first
        // character that is not a digit.
        const std::string t = text(), key = R"({"pid": )";
        auto at = t.find(key);
        // On failure this assertion returns from kill_server, and no process is killed.
        ASSERT_NE(at, std::string::npos) << t;
        ::kill(static_cast<pid_t>(std::stol(t.substr(at + key.size()))), SIGKILL);
    }
};

// The same host path may be mounted twice, and a blank in a path passes through unchanged.
TEST(ConsoleBoot, FactoryThenMountsInOrderThenInit) {
    auto log = std::make_shared<Log>();
    auto console = booted(test::scripted_builder(log)
                              .mount(test::tracked(log, "/host/a"), "/a")
                              .mount_readonly(test::tracked(log, "/host/with blank"), "/b")
                              .mount(test::tracked(log, "/host/a"), "/a/again"));
    EXPECT_EQ(log->events(), (Events{"factory", "named /host/a", "named /host/with blank", "named /host/a", "call init"}));
    // The first call the client saw must be init; std::get throws if it was another kind.
    auto init = std::get<call::InitCall>(log->calls().at(0).v);
    std::vector<std::string> specs;
    for (const auto& m : init.mounts) specs.push_back(m.text());
    // A read-only mount's spec gains a ":ro" suffix; the others are host URI, colon, guest path.
    EXPECT_EQ(specs, (std::vector<std::string>{"file:///host/a:/a", "file:///host/with blank:/b:ro",
                                               "file:///host/a:/a/again"}));
    // Guest paths come back in the order they were given, duplicates of the host included.
    EXPECT_EQ(console.mounts(), (std::vector<std::string_view>{"/a", "/b", "/a/again"}));
}

// Host paths must be absolute and UTF-8. Guest paths must be UTF-8, absolute and free of colons,
// and they are checked inside the full spec, which the message quotes.
TEST(ConsoleBoot, AMountThatCannotBeNamedReleasesEverythingBeforeTheClient) {
    struct Case {
        std::string mountpoint, at, error;
    };
    const Case cases[] = {
        {"relative/b", "/b", R"(a mount point that is not an absolute UTF-8 path cannot be named: "relative/b")"},
        {"", "/b", R"(a mount point that is not an absolute UTF-8 path cannot be named: "")"},
        {"/host/\xff", "/b", "a mount point that is not an absolute UTF-8 path cannot be named: \"/host/\xEF\xBF\xBD\""},
        {"/host/b", "/b\xfe", "a tree can only be mounted at a UTF-8 path: \"/b\xEF\xBF\xBD\""},
        {"/host/b", "b", R"(a guest path is absolute: "file:///host/b:b")"},
        {"/host/b", "", R"(a guest path is absolute: "file:///host/b:")"},
        {"/host/b", "/b:c", R"(a guest path cannot carry a colon: "file:///host/b:/b:c")"},
    };
    for (const auto& c : cases) {
        auto log = std::make_shared<Log>();
        // Only the middle mount is bad; the mount after it was created but never named, yet it
        // must still be released.
        EXPECT_EQ(build_error(test::scripted_builder(log)
                                  .mount(test::tracked(log, "/host/a"), "/a")
                                  .mount_readonly(test::tracked(log, c.mountpoint), c.at)
                                  .mount(test::tracked(log, "/host/c"), "/c")),
                  c.error);
        // The failing mount and the one after it, then the one taken, then
        // the client; no init and no quit.
        EXPECT_EQ(log->events(), (Events{"factory", "named /host/a", "named " + c.mountpoint, "release " + c.mountpoint,
                                         "release /host/c", "release /host/a", "client released"}))
            << c.error;
    }
}

TEST(ConsoleBoot, AFailedInitIsTheChainsCause) {
    struct Case {
        std::string name;
        FailureResult<msg::Response> answer;
        std::string failure;
    };
    // The call succeeded but returned an exec result, so boot turns it into a refusal with code
    // -32603.
    const Case cases[] = {
        {"refused", fail(Failure::refused(msg::Error::make(7, "no"))), "the console server refused: no (7)"},
        {"broken", fail(Failure::broken(Chain("gone"))), "the console channel broke: gone"},
        {"answered with another kind", msg::Response{call::ExecResp{}},
         "the console server refused: asked init and was answered a exec result (-32603)"},
    };
    for (const auto& c : cases) {
        auto log = std::make_shared<Log>();
        auto answer = [&](const msg::Call&) { return c.answer; };
        auto built = test::await(test::scripted_builder(log, answer).mount(test::tracked(log, "/host/a"), "/a").build());
        ASSERT_FALSE(built) << c.name;
        // find_failure digs the protocol failure out of the rendered chain, where it is the cause.
        const Failure* f = protocol::find_failure(built.error());
        ASSERT_NE(f, nullptr) << c.name;
        EXPECT_EQ(f->text(), c.failure);
        // Init was sent, so the tree and client are released, but no quit follows the failed init.
        EXPECT_EQ(log->events(), (Events{"factory", "named /host/a", "call init", "release /host/a", "client released"}))
            << c.name;
    }
}

// Start fails before any mount is named, so the tracked tree is only released.
TEST(ConsoleBoot, AServerThatCannotStartLooksAtNoMount) {
    struct Case {
        std::vector<std::string> cmd;
        std::string error;
    };
    const Case cases[] = {
        {{}, "a console server needs a program to run"},
        {{"/nonexistent/halvo-uvm", "x"},
         "starting the console server: /nonexistent/halvo-uvm: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto log = std::make_shared<Log>();
        EXPECT_EQ(build_error(ConsoleClient::builder().mount(test::tracked(log, "/host/a"), "/a").cmd(c.cmd)), c.error);
        EXPECT_EQ(log->events(), Events{"release /host/a"});
    }
}

TEST(ConsoleBoot, AMissingProgramSaysHowToGetIt) {
    // Only when nothing is there: a file exec cannot run is another matter.
    test::TempDir dir;
    const std::string there = dir / "there";
    { std::ofstream(there) << "#!/nonexistent/interpreter\n"; }
    ASSERT_EQ(::chmod(there.c_str(), 0755), 0);
    const std::string missing = dir / "missing";
    // The hint is added in parentheses after the path only when the program file itself is
    // missing.
    EXPECT_EQ(build_error(ConsoleClientBuilder(console::stdio_factory({missing}, "fetch it"))),
              "starting the console server: " + missing + " (fetch it): No such file or directory (os error 2)");
    EXPECT_EQ(build_error(ConsoleClientBuilder(console::stdio_factory({there}, "fetch it"))),
              "starting the console server: " + there + ": No such file or directory (os error 2)");
}

// The scenario holds its reply back for 10000 ms, so boot is still waiting on init when it is
// cancelled.
TEST(ConsoleBoot, ACancelledBootLetsGoOfTheTreesOffTheRuntime) {
    auto log = std::make_shared<Log>();
    test::TempDir folder;
    StandIn s;
    auto builder = s.builder(R"("rules": [{"index": 0, "actions": [{"delay_ms": 10000}]}])")
                       .mount(test::tracked(log, folder.path()), "/m");
    test::Task<ChainResult<ConsoleClient>> booting(std::move(builder).build());
    // Waits until init has reached the server, so the cancel lands in the middle of boot.
    EXPECT_TRUE(s.holds(R"("method": "init")"));
    booting.cancel();
    // Cancellation shows up as an asio::system_error thrown from get(), yet the tree below is
    // still released.
    EXPECT_THROW((void)booting.get(), asio::system_error);
    EXPECT_EQ(log->events_once(2), (Events{"named " + folder.path(), "release " + folder.path()}));
    // Nothing sends quit after the cancel, so the server would outlive the test without this kill.
    s.kill_server();
}

// The cache root's server, as a shim that logs its arguments and folder.
struct CachedProgram {
    // Plays the role of a cache root: home/bin/halvo-uvm is the program a default builder is
    // expected to run.
    test::TempDir home;
    std::string args = home / "args";
    // The script writes its argument count and working folder to args, then execs the Python
    // server from the source tree.
    CachedProgram() {
        std::filesystem::create_directories(home / "bin");
        const std::string program = home / "bin/halvo-uvm";
        std::ofstream(program) << "#!/bin/sh\necho \"$# $PWD\" > '" << args << "'\nexec '" << HALVO_PYTHON << "' '"
                               << HALVO_SOURCE_DIR << "/tests/uvm/halvo-uvm'\n";
        ::chmod(program.c_str(), 0755);
    }
};

// HALVO_HOME is set only while the builder is made and points elsewhere at build time, so a run of
// the cached program proves the root was read when the builder was made.
TEST(ConsoleBootEnv, TheDefaultServerIsTheCacheRootsAsItWasWhenTheBuilderWasMade) {
    CachedProgram cached;
    auto builder = [&] {
        test::EnvVar var("HALVO_HOME", cached.home.path().c_str());
        return ConsoleClient::builder();
    }();
    test::EnvVar moved("HALVO_HOME", "/nonexistent");
    close(booted(std::move(builder)));
    // "0 <cwd>" means the server got no arguments and started in the test's working folder.
    EXPECT_EQ(test::read_file(cached.args), "0 " + std::filesystem::current_path().string() + "\n");
}

// The builder is made before the folder changes; the recorded folder must be the one current at
// build.
TEST(ConsoleBootEnv, AnEmptyHalvoHomeIsTheWorkingFolderWhenTheServerStarts) {
    CachedProgram cached;
    test::EnvVar var("HALVO_HOME", "");
    auto builder = ConsoleClient::builder();
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(cached.home.path());
    auto built = test::await(std::move(builder).build());
    // The folder is restored before asserting, so a failed boot does not leave the process in the
    // temp folder.
    std::filesystem::current_path(before);
    ASSERT_TRUE(built) << built.error().render();
    close(std::move(built).value());
    EXPECT_EQ(test::read_file(cached.args), "0 " + cached.home.path() + "\n");
}

// Making the builder does not fail; the missing cache root surfaces only at build, as
// kNoCacheRoot.
TEST(ConsoleBootEnv, WithoutAnyCacheFolderTheBuildFails) {
    test::EnvVar halvo_home("HALVO_HOME", nullptr), home("HOME", nullptr);
    auto builder = ConsoleClient::builder();
    EXPECT_EQ(build_error(std::move(builder)), kNoCacheRoot);
}

// The params of the init frame the stand-in received, as it logs them.
std::string init_params(const StandIn& s) {
    // The tail closes params and opens an empty violations list; a frame the server flagged has a
    // non-empty list, so the tail is not found.
    const std::string text = s.text(), head = R"("method": "init", "params": )", tail = R"(}, "violations": [])";
    const auto at = text.find(head);
    if (at == std::string::npos) return "no init frame: " + text;
    const auto end = text.find(tail, at);
    if (end == std::string::npos) return "a violation: " + text.substr(at);
    return text.substr(at + head.size(), end - at - head.size());
}

TEST(ConsoleStandIn, TheInitDocumentHasTheWidthsAndKeysOfTheProtocol) {
    // The stand-in refuses any other integer width, key order or key set;
    // it answers init without booting, so any setting goes.
    const std::string answer = R"("rules": [{"index": 0, "actions": [{"reply": "as", "method": "init"}]}])";
    struct Case {
        std::function<ConsoleClientBuilder(ConsoleClientBuilder)> set;
        std::string params;
    };
    // A recipe image of version 1 with one run step, so the init document carries a nested recipe.
    const Recipe recipe{1, "alpine", {Step{Step::Run{"true"}}}};
    // Later ports() calls replace earlier ones, since only 8080 and 2222 appear. 4294967295 must
    // stay a plain number. The snapshot bytes go as an integer array. vcpus(0), gpu(true) and an
    // empty snapshot are still sent.
    const Case cases[] = {
        {[](ConsoleClientBuilder b) { return b; }, "{}"},
        {[](ConsoleClientBuilder b) { return std::move(b).network(true); }, "{}"},
        {[&](ConsoleClientBuilder b) {
             return std::move(b)
                 .image(ImageSource{ImageSource::Recipe{recipe}})
                 .snapshot({0, 1, 255})
                 .network(false)
                 .ports({{1, 2}})
                 .ports({{8080, 80}, {2222, 22}})
                 .vcpus(2)
                 .memory_mib(4294967295u)
                 .gpu(false)
                 .gpu_memory_mib(256)
                 .disk_gib(8)
                 .mount(std::make_unique<fs::mount::PathMount>("/tmp/with blank"), "/data")
                 .mount_readonly(std::make_unique<fs::mount::PathMount>("/tmp"), "/t");
         },
         R"({"image": {"type": "recipe", "recipe": {"v": 1, "base": "alpine", "steps": [{"run": "true"}]}}, )"
         R"("snapshot": [0, 1, 255], "network": false, "ports": ["8080:80", "2222:22"], "vcpus": 2, )"
         R"("memory_mib": 4294967295, "gpu": false, "gpu_memory_mib": 256, "disk_gib": 8, )"
         R"("mounts": ["file:///tmp/with blank:/data", "file:///tmp:/t:ro"]})"},
        {[](ConsoleClientBuilder b) { return std::move(b).snapshot({}).vcpus(0).gpu(true); },
         R"({"snapshot": [], "vcpus": 0, "gpu": true})"},
    };
    // A fresh server for each case, so its log holds exactly one init.
    for (const auto& c : cases) {
        StandIn s;
        close(booted(c.set(s.builder(answer))));
        EXPECT_EQ(init_params(s), c.params);
    }
}

template <class T>
int64_t refused_code(const FailureResult<T>& r) {
    return !r && r.error().refused_error() ? r.error().refused_error()->code : 0;
}

TEST(ConsoleStandIn, Operations) {
    test::TempDir host, ro;
    std::ofstream(host / "hello.txt") << "from the host";
    StandIn s;
    auto console = booted(s.builder()
                              .mount(std::make_unique<fs::mount::PathMount>(host.path()), "/data")
                              .mount_readonly(std::make_unique<fs::mount::PathMount>(ro.path()), "/ro"));

    // A non-zero exit is a successful exec: exit code 3 comes back with stdout and stderr kept
    // apart.
    auto ran = test::await(console.exec({"sh", "-c", "printf hi; printf oops >&2; exit 3"}, std::nullopt));
    ASSERT_TRUE(ran) << outcome(ran);
    EXPECT_EQ(*ran, (call::ExecResp{3, bytes("hi"), bytes("oops"), false}));
    // A 100 ms limit on a 5 s sleep is refused with -32000, and a missing program with -32001.
    EXPECT_EQ(refused_code(test::await(console.exec({"sleep", "5"}, 100))), -32000);
    EXPECT_EQ(refused_code(test::await(console.exec({"/nonexistent/program"}, std::nullopt))), -32001);

    auto size = test::await(console.write("/f", bytes("hello"), std::nullopt));
    ASSERT_TRUE(size) << outcome(size);
    EXPECT_EQ(*size, 5u);
    // Writing "J" at offset 0 overwrites in place: the size stays 5 and the file reads "Jello".
    size = test::await(console.write("/f", bytes("J"), 0));
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, 5u);
    auto got = test::await(console.read("/f", std::nullopt, std::nullopt));
    ASSERT_TRUE(got) << outcome(got);
    EXPECT_EQ(*got, (call::ReadResp{bytes("Jello"), 5}));
    // Offset 1 and length 2 give "el", while the reported size is still the whole file's 5.
    got = test::await(console.read("/f", 1, 2));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (call::ReadResp{bytes("el"), 5}));
    EXPECT_EQ(refused_code(test::await(console.read("/missing", std::nullopt, std::nullopt))), -32005);

    // The mounts: a host folder at its guest path, one of them read-only.
    got = test::await(console.read("/data/hello.txt", std::nullopt, std::nullopt));
    ASSERT_TRUE(got) << outcome(got);
    EXPECT_EQ(got->data, bytes("from the host"));
    // The guest write lands in the host folder mounted at /data.
    ASSERT_TRUE(test::await(console.write("/data/back.txt", bytes("from the console"), std::nullopt)));
    EXPECT_EQ(test::read_file(host / "back.txt"), "from the console");
    // The read-only mount refuses writes with -32007.
    EXPECT_EQ(refused_code(test::await(console.write("/ro/x", bytes("x"), std::nullopt))), -32007);

    EXPECT_EQ(outcome(test::await(console.start())), "ok");
    EXPECT_EQ(outcome(test::await(console.stop())), "ok");
    auto blob = test::await(console.snapshot());
    ASSERT_TRUE(blob) << outcome(blob);
    // The console is closed before the server log is checked for start and stop.
    close(std::move(console));
    EXPECT_TRUE(s.holds(R"("method": "start"})"));
    EXPECT_TRUE(s.holds(R"("method": "stop"})"));

    // A second console boots from the snapshot.
    StandIn t;
    // The second console gets only the snapshot, so finding "Jello" proves the guest state was
    // carried over.
    auto resumed = booted(t.builder().snapshot(*blob));
    got = test::await(resumed.read("/f", std::nullopt, std::nullopt));
    ASSERT_TRUE(got) << outcome(got);
    EXPECT_EQ(got->data, bytes("Jello"));
    close(std::move(resumed));
}

TEST(ConsoleClose, QuitThenTheClientThenTheTreesInOrderOffTheRuntime) {
    auto log = std::make_shared<Log>();
    auto console = booted(test::scripted_builder(log)
                              .mount(test::tracked(log, "/host/a"), "/a")
                              .mount(test::tracked(log, "/host/b"), "/b"));
    // Clears the boot events, so only what close causes is compared.
    log->clear();
    auto closing = std::move(console).close();
    // Taken at the call: what is left refuses everything.
    EXPECT_EQ(outcome(test::await(console.exec({"true"}, std::nullopt))), "broken: the session has ended");
    EXPECT_TRUE(console.mounts().empty());
    test::await(std::move(closing));
    EXPECT_EQ(log->events(), (Events{"notify quit", "client released", "release /host/a", "release /host/b"}));
}

TEST(ConsoleClose, ACancelledCloseStillLetsGoOfTheTreesOffTheRuntime) {
    auto log = std::make_shared<Log>();
    // The third scripted_builder argument changes how this client handles close, and the test
    // cancels after quit is logged.
    auto console = booted(test::scripted_builder(log, {}, true).mount(test::tracked(log, "/host/a"), "/a"));
    log->clear();
    test::Task<void> closing(std::move(console).close());
    EXPECT_EQ(log->events_once(1), Events{"notify quit"});
    closing.cancel();
    EXPECT_THROW(closing.get(), asio::system_error);
    // Even after the cancel, the client and then the tree are released.
    EXPECT_EQ(log->events_once(3), (Events{"notify quit", "client released", "release /host/a"}));
}

TEST(ConsoleClose, OnTheStandIn) {
    struct Case {
        std::string name, scenario;
        bool exits;  // the server logs its own end; a killed one cannot
    };
    const Case cases[] = {
        {"quits", "", true},
        {"already gone", R"("rules": [{"index": 0, "actions": [{"reply": "normal"}, {"exit": 0}]}])", true},
        {"ends badly on quit", R"("on_quit": [{"exit": 3}])", true},
    };
    for (const auto& c : cases) {
        test::TempDir folder;
        auto log = std::make_shared<Log>();
        StandIn s;
        auto console = booted(s.builder(c.scenario).mount(test::tracked(log, folder.path()), "/m"));
        close(std::move(console));
        EXPECT_EQ(log->events(), (Events{"named " + folder.path(), "release " + folder.path()})) << c.name;
        EXPECT_NE(s.text().find(R"("event": "exit")"), std::string::npos) << c.name;
    }
}

// Both the server's quit handling and its end-of-input handling are turned off, so only a kill
// ends it.
TEST(ConsoleClose, AServerThatIgnoresQuitIsKilledAfterTenSeconds) {
    auto log = std::make_shared<Log>();
    test::TempDir folder;
    StandIn s;
    auto console =
        booted(s.builder(R"("on_quit": "ignore", "on_eof": "ignore")").mount(test::tracked(log, folder.path()), "/m"));
    const auto start = std::chrono::steady_clock::now();
    close(std::move(console));
    // Nine seconds leaves slack below the ten-second wait before the kill.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
    EXPECT_EQ(log->events(), (Events{"named " + folder.path(), "release " + folder.path()}));
    EXPECT_NE(s.text().find(R"("event": "quit")"), std::string::npos);
    // A killed server cannot log its own exit.
    EXPECT_EQ(s.text().find(R"("event": "exit")"), std::string::npos);
}

// rt::io() starts the runtime, so hang_up can hand the shutdown to a detached task.
TEST(ConsoleHangUp, WithTheRuntimeUpADetachedTaskQuitsThenReleases) {
    auto log = std::make_shared<Log>();
    std::unique_ptr<protocol::Client> slot = std::make_unique<test::ScriptedClient>(log);
    std::vector<console::Tree> keep;
    keep.push_back({"/a", test::tracked(log, "/host/a")});
    keep.push_back({"/b", test::tracked(log, "/host/b")});
    (void)rt::io();
    protocol::hang_up(slot, std::move(keep));
    // Spent is left in the slot at once.
    EXPECT_EQ(outcome(test::await(slot->version())), "broken: the session has ended");
    EXPECT_EQ(log->events_once(4), (Events{"notify quit", "client released", "release /host/a", "release /host/b"}));
}

TEST(ConsoleHangUp, WithoutARuntimeEverythingGoesAtOnceWithoutQuit) {
    (void)rt::io();
    // A forked child has no runtime until it makes one.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Results are checked in the child and reported through its exit status, because assertions
    // there would not reach the parent's test.
    if (pid == 0) {
        auto log = std::make_shared<Log>();
        std::unique_ptr<protocol::Client> slot = std::make_unique<test::ScriptedClient>(log);
        std::vector<console::Tree> keep;
        keep.push_back({"/a", test::tracked(log, "/host/a")});
        keep.push_back({"/b", test::tracked(log, "/host/b")});
        const bool before = rt::started();
        protocol::hang_up(slot, std::move(keep));
        // Without a runtime, hang_up does not start one: it releases the client and the trees in
        // order without quit and leaves a protocol::Spent in the slot.
        const bool ok = !before && !rt::started() && dynamic_cast<protocol::Spent*>(slot.get()) &&
                        log->events() == Events{"client released", "release /host/a", "release /host/b"};
        ::_exit(ok ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    // Passes only if the child exited normally with status 0.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
}

// Dropping the console at the end of the braces must ask the server to quit and release its tree,
// with no call to close.
TEST(ConsoleHangUp, ADroppedConsoleAsksItsServerToQuitThenLetsGoOfItsMounts) {
    auto log = std::make_shared<Log>();
    test::TempDir folder;
    StandIn s;
    { auto console = booted(s.builder().mount(test::tracked(log, folder.path()), "/m")); }
    EXPECT_TRUE(s.holds(R"("event": "quit")"));
    EXPECT_EQ(log->events_once(2), (Events{"named " + folder.path(), "release " + folder.path()}));
}

}  // namespace
