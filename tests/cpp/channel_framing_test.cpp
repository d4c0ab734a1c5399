/*
 * Tests the framed channel over pipes and a socket pair, where each frame is a four-byte
 * big-endian length followed by a message body. The read tests trace how FrameReader reports end
 * of stream, torn frames, zero-length frames and frames over kMaxFrame, both awaited on the
 * runtime and polled on the test thread. The write tests check that FrameWriter sends whole
 * frames, refuses oversized ones before any byte, and keeps lent pieces of gathered frames until
 * answered() finds the pipe empty. The remaining tests show that cancelled reads and writes, and a
 * forked child dropping its copies, leave the stream intact.
 */
#include "protocol/stdio/channel.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "bson_peer.hpp"
#include "stdio_util.hpp"

using namespace halvo;
using namespace halvo::protocol;
using namespace halvo::protocol::stdio;
using namespace std::chrono_literals;
using message::Message;
namespace call = message::call;

namespace {

// Throws rather than using ASSERT, so it can serve helpers that return a value.
platform::Pipe pipe_or_die() {
    auto p = platform::make_pipe();
    if (!p) throw std::runtime_error(p.error().text());
    return std::move(p).value();
}

// Nothing reads yet when this is called, so the bytes must fit in the pipe's buffer, or the write
// blocks.
void put(const platform::Fd& fd, const std::string& bytes) {
    ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

std::string body_of(const Message& m) { return m.write().value(); }

// A 300-byte body gives the prefix 00 00 01 2C, as WriteIsBigEndianAndWhole expects.
std::string frame_of(const std::string& body) {
    const auto n = static_cast<uint32_t>(body.size());
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + body;
}

Message version_request(uint64_t id) { return Message{Message::Request{id, message::Call{call::VersionCall{}}}}; }

// What one read gave: "none", the message's debug form, or the error's kind and text.
std::string outcome(IoResult<std::optional<Message>> r) {
    if (!r) return std::string(kind_text(r.error().kind)) + ": " + r.error().text();
    if (!*r) return "none";
    return (*r)->debug();
}

// Reads until the stream ends, at most `reads` times.
std::vector<std::string> read_all(const std::string& input, std::size_t reads) {
    auto p = pipe_or_die();
    put(p.write, input);
    // Closing the write end before reading makes the reader see end of stream after the input, so
    // every case ends.
    p.write.reset();
    channel::FrameReader reader(std::move(p.read));
    std::vector<std::string> out;
    // A failed read does not stop the loop; only the count in `want` limits how many reads an
    // error case gets.
    for (std::size_t i = 0; i < reads; ++i) {
        out.push_back(outcome(test::await(channel::read(reader))));
        if (out.back() == "none") break;
    }
    return out;
}

TEST(ChannelFraming, ReadTable) {
    const std::string v0 = body_of(version_request(0));
    const std::string v1 = body_of(version_request(1));
    const std::string d0 = version_request(0).debug(), d1 = version_request(1).debug();
    const std::string eof = "unexpected end of file: a frame ended mid-way";
    std::string inner_off = v0;
    // Raising the first byte of the body's own length makes the document claim more than the frame
    // carries.
    inner_off[0] = char(inner_off[0] + 1);  // the document says one byte more than the frame holds

    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> want;
    };
    // The hex lengths are traced as follows. 04000001 is 67108865, one past the 67108864 limit.
    // 00000100 announces 256 bytes, more than v0 supplies. 00000010 announces 16 bytes with no
    // body after it. The torn frame keeps 9 bytes: its 4 length bytes and 5 of v1's body.
    const Case cases[] = {
        {"empty stream", "", {"none"}},
        {"one length byte", std::string("\0", 1), {eof}},
        {"three length bytes", std::string("\0\0\1", 3), {eof}},
        {"zero length", std::string("\0\0\0\0", 4) + v0, {"invalid data: a frame of no bytes cannot be a message"}},
        {"one over the limit",
         peer::hex_bytes("04000001") + v0,
         {"invalid data: a frame of 67108865 bytes is more than the 67108864 this protocol agrees to accept"}},
        {"length beyond the stream", peer::hex_bytes("00000100") + v0, {eof}},
        {"no body at all", peer::hex_bytes("00000010"), {eof}},
        {"two frames back to back", frame_of(v0) + frame_of(v1), {d0, d1, "none"}},
        {"then a torn frame", frame_of(v0) + frame_of(v1).substr(0, 9), {d0, eof}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_all(c.input, c.want.size()), c.want) << c.name;
    }

    // The decoder's own text follows the prefix; its wording is the codec's.
    auto bad = read_all(frame_of(inner_off), 1);
    ASSERT_EQ(bad.size(), 1u);
    // rfind with position 0 tests only whether the text starts with the prefix.
    EXPECT_EQ(bad[0].rfind("invalid data: reading a message: BSON error", 0), 0u) << bad[0];
}

// Reads until the stream ends, at most `reads` times, on the runtime or,
// polling, on this thread.
std::vector<std::string> read_to_end(channel::FrameReader& reader, bool polled, std::size_t reads) {
    std::vector<std::string> out;
    while (out.size() < reads && (out.empty() || out.back() != "none")) {
        if (!polled) {
            out.push_back(outcome(test::await(channel::read(reader))));
            continue;
        }
        // Index 1 of the poll result holds a finished read. Otherwise the reader needs more bytes,
        // and the loop blocks in poll, with no timeout, until the descriptor is readable.
        auto got = reader.poll();
        if (auto* r = std::get_if<1>(&got)) {
            out.push_back(outcome(std::move(*r)));
        } else {
            pollfd p{reader.fd(), POLLIN, 0};
            ::poll(&p, 1, -1);
        }
    }
    return out;
}

TEST(ChannelFraming, AFrameOverTheLimitIsReadThroughAndTheNextOneAnswers) {
    // Written in pieces as the reader drops it: neither side holds it whole.
    const std::size_t over = std::size_t{channel::kMaxFrame} + 89;
    const std::string v0 = body_of(version_request(0));
    const std::string refused =
        "invalid data: a frame of 67108953 bytes is more than the 67108864 this protocol agrees to accept";
    for (bool polled : {false, true}) {
        auto p = pipe_or_die();
        // Three rounds, each an oversized frame sent in 1 MiB pieces followed by one valid frame.
        // No side ever holds an oversized frame whole.
        std::thread writer([fd = std::move(p.write), &v0, over] {
            const std::string piece(1 << 20, 'z');
            // Stops at the first write the reader's end refuses.
            auto out = [&](const std::string& bytes) {
                return ::write(fd.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
            };
            for (int round = 0; round < 3; ++round) {
                if (!out(peer::hex_bytes("04000059"))) return;
                for (std::size_t left = over; left > 0;) {
                    const std::size_t n = std::min(left, piece.size());
                    if (!out(piece.substr(0, n))) return;
                    left -= n;
                }
                if (!out(frame_of(v0))) return;
            }
        });
        auto reader = std::make_optional<channel::FrameReader>(std::move(p.read));
        // Seven reads: a refusal and an answer for each of the three rounds, then the end of
        // stream.
        const auto got = read_to_end(*reader, polled, 7);
        reader.reset();  // a writer still at it fails rather than waits
        writer.join();
        const std::string d0 = version_request(0).debug();
        EXPECT_EQ(got, (std::vector<std::string>{refused, d0, refused, d0, refused, d0, "none"})) << polled;
    }
}

TEST(ChannelFraming, WriteIsBigEndianAndWhole) {
    // An exec call padded until its document is exactly 300 bytes long.
    call::ExecCall exec{{"echo", ""}, std::nullopt};
    Message m{Message::Request{0, message::Call{exec}}};
    while (body_of(m).size() < 300) {
        std::get<call::ExecCall>(std::get<Message::Request>(m.v).call.v).cmd[1] += 'x';
    }
    ASSERT_EQ(body_of(m).size(), 300u);

    auto p = pipe_or_die();
    channel::FrameWriter writer(std::move(p.write));
    ASSERT_TRUE(test::await(channel::write(writer, m)));
    // The read below receives everything in one call because the 512-byte buffer exceeds the
    // frame.
    writer.discard();
    char buf[512];
    ssize_t n = ::read(p.read.get(), buf, sizeof buf);
    // 304 is the 4-byte length plus the 300-byte body.
    ASSERT_EQ(n, 304);
    EXPECT_EQ(std::string(buf, 4), peer::hex_bytes("0000012C"));
    EXPECT_EQ(std::string(buf + 4, 300), body_of(m));
    // A discarded writer drops frames without failing.
    EXPECT_TRUE(test::await(channel::write(writer, m)));
}

TEST(ChannelFraming, OversizedWriteFailsBeforeAnyByte) {
    // kMaxFrame bytes of data plus the path and the document's own overhead push the body past the
    // limit, which the next assertion confirms.
    call::WriteCall big{"/f", codec::Bytes(channel::kMaxFrame, 7), std::nullopt};
    Message m{Message::Request{0, message::Call{big}}};
    const std::size_t size = body_of(m).size();
    ASSERT_GT(size, channel::kMaxFrame);

    auto p = pipe_or_die();
    channel::FrameWriter writer(std::move(p.write));
    auto r = test::await(channel::write(writer, m));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
    EXPECT_EQ(r.error().text(), "a frame of " + std::to_string(size) +
                                    " bytes is more than the 67108864 this protocol agrees to send");
    writer.discard();
    char c;
    // Read returns 0 because discard() closed the only writing end; a frame written in part would
    // show up here as bytes.
    EXPECT_EQ(::read(p.read.get(), &c, 1), 0) << "the pipe must stay empty";
}

// A response with large binaries at two places, so its frame has pieces
// between copied parts.
Message gathered_response() {
    std::vector<uint8_t> out(200'000), err(bson::kLargeBinary);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7);
    for (std::size_t i = 0; i < err.size(); ++i) err[i] = static_cast<uint8_t>(i * 13 + 1);
    return Message{Message::Response{
        7, message::Response{call::ExecResp{3, codec::Bytes(std::move(out)), codec::Bytes(std::move(err)), true}}}};
}

// Everything that arrives at `fd` until its writing end is closed.
std::string drained(int fd) {
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    return got;
}

TEST(ChannelFraming, GatheredFrameIsTheWholeFrameByteForByte) {
    // On a pipe the pieces are lent to it; on a socket they are copied.
    struct C {
        const char* what;
        platform::Fd read, write;
    };
    std::vector<C> cases;
    auto p = pipe_or_die();
    cases.push_back({"pipe", std::move(p.read), std::move(p.write)});
    int sv[2];
    // A stream socket pair is the second case, where pieces are copied rather than lent.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    cases.push_back({"socket", platform::Fd(sv[0]), platform::Fd(sv[1])});
    const Message m = gathered_response();
    for (auto& c : cases) {
        std::string got;
        // Draining runs on a thread because the frame is larger than a default pipe buffer, so the
        // write would block without a reader.
        std::thread drain([&got, fd = c.read.get()] { got = drained(fd); });
        channel::FrameWriter writer(std::move(c.write));
        EXPECT_TRUE(test::await(channel::write(writer, m))) << c.what;
        // Closing the writing end lets the drain thread see end of file and finish.
        writer.discard();
        drain.join();
        EXPECT_EQ(got, frame_of(body_of(m))) << c.what;
    }
}

TEST(ChannelFraming, LentPiecesAreKeptUntilAnAnswerFindsThePipeEmpty) {
    // Pipes that hold the whole frame, so each write ends with no reader.
    auto p = pipe_or_die();
    // 1 MiB lets the whole frame fit in the pipe, so write() returns while nothing has been read.
    platform::grow_pipe(p.write.get(), 1 << 20);
    channel::FrameWriter writer(std::move(p.write));
    {
        const Message m = gathered_response();
        ASSERT_TRUE(test::await(channel::write(writer, m)));
    }  // the message is gone; the pipe still reads from its pieces
    // The pipe still holds all of the frame here, so both lent pieces are kept: one for each large
    // binary of gathered_response.
    writer.answered();
    auto kept = writer.take_lent();
    EXPECT_EQ(kept.size(), 2u) << "an answer while the pipe still holds the frame lets go of nothing";

    std::string got;
    std::thread drain([&got, fd = p.read.get()] { got = drained(fd); });
    // Discarding closes the writing end after the lent pieces were taken back, yet the drained
    // bytes must still equal the whole frame.
    writer.discard();
    drain.join();
    EXPECT_EQ(got, frame_of(body_of(gathered_response())));

    auto q = pipe_or_die();
    platform::grow_pipe(q.write.get(), 1 << 20);
    channel::FrameWriter drained_writer(std::move(q.write));
    ASSERT_TRUE(test::await(channel::write(drained_writer, gathered_response())));
    // Exactly the frame's size, body plus 4 length bytes, so the pipe is empty when answered()
    // runs.
    std::string rest(gathered_response().write()->size() + 4, '\0');
    std::size_t at = 0;
    while (at < rest.size()) {
        ssize_t n = ::read(q.read.get(), rest.data() + at, rest.size() - at);
        ASSERT_GT(n, 0);
        at += static_cast<std::size_t>(n);
    }
    drained_writer.answered();
    EXPECT_TRUE(drained_writer.take_lent().empty()) << "an answer with the pipe empty lets go";
}

TEST(ChannelFraming, LargeFrameRoundTrip) {
    // Bigger than the pipe and the read buffer: the body is read past the buffer.
    std::vector<uint8_t> data(3 << 20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
    call::WriteCall big{"/f", codec::Bytes(std::move(data)), std::nullopt};
    Message m{Message::Request{5, message::Call{big}}};

    auto p = pipe_or_die();
    channel::FrameReader reader(std::move(p.read));
    channel::FrameWriter writer(std::move(p.write));
    // The read is started first, because the write blocks until someone drains the pipe.
    test::Task<IoResult<std::optional<Message>>> reading(channel::read(reader));
    ASSERT_TRUE(test::await(channel::write(writer, m)));
    auto got = reading.get();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, m);
}

TEST(ChannelFraming, CancelledReadKeepsItsPartialFrame) {
    // The cut points are 2 and 9. The first piece holds two of the four length bytes; the second
    // holds the other two plus five body bytes.
    const std::string f = frame_of(body_of(version_request(3))) + frame_of(body_of(version_request(4)));
    auto p = pipe_or_die();
    channel::FrameReader reader(std::move(p.read));
    // Cancelled once with two length bytes in, once with part of the body in;
    // the third read finishes the frame from where they stood.
    put(p.write, f.substr(0, 2));
    test::Task<IoResult<std::optional<Message>>> first(channel::read(reader));
    EXPECT_FALSE(first.ready_within(100ms));
    first.cancel();
    // Cancellation surfaces from get() as asio::system_error. The bytes already taken stay in the
    // reader.
    EXPECT_THROW(first.get(), asio::system_error);

    put(p.write, f.substr(2, 7));
    test::Task<IoResult<std::optional<Message>>> second(channel::read(reader));
    EXPECT_FALSE(second.ready_within(100ms));
    second.cancel();
    EXPECT_THROW(second.get(), asio::system_error);

    put(p.write, f.substr(9));
    p.write.reset();
    EXPECT_EQ(outcome(test::await(channel::read(reader))), version_request(3).debug());
    EXPECT_EQ(outcome(test::await(channel::read(reader))), version_request(4).debug());
    EXPECT_EQ(outcome(test::await(channel::read(reader))), "none");
}

}  // namespace

namespace {

TEST(ChannelFraming, AForkedChildLettingGoOfItsCopiesLeavesItsParentsChannelWorking) {
    // Far more than the pipe holds: both ends wait on the runtime's reactor.
    call::WriteCall big{"/f", codec::Bytes(1 << 20, 9), std::nullopt};
    Message m{Message::Request{0, message::Call{big}}};
    auto p = pipe_or_die();
    channel::FrameReader reader(std::move(p.read));
    channel::FrameWriter writer(std::move(p.write));
    // A read in flight as the fork happens.
    test::Task<IoResult<std::optional<Message>>> reading(channel::read(reader));
    EXPECT_FALSE(reading.ready_within(100ms));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child takes the reader and writer by move and destroys them, discarding the writer on
    // the way. std::_Exit then skips atexit handlers and static destructors, so nothing touches
    // the parent's runtime.
    if (pid == 0) {
        {
            channel::FrameReader r = std::move(reader);
            channel::FrameWriter w = std::move(writer);
            w.discard();
        }
        std::_Exit(0);
    }
    int st = 0;
    // The child must end normally with status 0, which shows that releasing its copies did not
    // crash.
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    // After the child has exited, the parent's write and its in-flight read must still complete
    // with the whole message.
    test::Task<IoResult<void>> writing(channel::write(writer, m));
    ASSERT_TRUE(writing.ready_within(10s));
    EXPECT_TRUE(writing.get());
    ASSERT_TRUE(reading.ready_within(10s));
    auto got = reading.get();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, m);
}

TEST(ChannelFraming, CancelledWriteStillSendsTheWholeFrame) {
    // Far more than the pipe holds, so the write waits for the reader.
    call::WriteCall big{"/f", codec::Bytes(1 << 20, 9), std::nullopt};
    Message m{Message::Request{0, message::Call{big}}};
    auto p = pipe_or_die();
    channel::FrameWriter writer(std::move(p.write));
    test::Task<IoResult<void>> writing(channel::write(writer, m));
    EXPECT_FALSE(writing.ready_within(100ms));
    // Cancelling does not end the write: 100ms later it is still pending, because it keeps going
    // until the whole frame is out.
    writing.cancel();
    EXPECT_FALSE(writing.ready_within(100ms));

    channel::FrameReader reader(std::move(p.read));
    auto got = test::await(channel::read(reader));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, m);
    // The cancelled write still reports success once the reader has taken every byte.
    EXPECT_TRUE(writing.get());
}

}  // namespace
