/*
 * Splits a byte stream into frame bodies and turns messages into frames. Bytes enter through
 * space() and commit(), landing either in an 8 KiB staging buffer or, for the rest of a large
 * body, in the body itself. next() moves staged bytes into the four-byte head, then into the body,
 * and hands out a Body once the body is full. reset_frame() clears only per-frame state, so staged
 * bytes that belong to the next frame stay in place.
 */
#include "protocol/frame/frame.hpp"

#include <algorithm>
#include <cstring>

namespace halvo::protocol::frame {
namespace {

constexpr std::string_view kTooLongStart = "a frame of ", kToAccept = "to accept";

std::string too_long(std::size_t n, std::string_view verb) {
    return std::string(kTooLongStart) + std::to_string(n) + " bytes is more than the " + std::to_string(kMaxFrame) +
           " this protocol agrees " + std::string(verb);
}

IoError mid_way() { return IoError(ErrorKind::UnexpectedEof, "a frame ended mid-way"); }

}  // namespace

// With a stretch placed at 100, size 50, in a 300-byte body: pos 20 gives body bytes 20..99, pos
// 120 gives room bytes 20..49, and pos 150 gives body bytes 150..299.
std::span<char> FrameDecoder::target(std::size_t pos) {
    if (apart_) {
        const Placed& a = *apart_;
        if (pos < a.at) return {body_.get() + pos, a.at - pos};
        if (pos < a.at + a.size) return {a.room.data + (pos - a.at), a.at + a.size - pos};
    }
    return {body_.get() + pos, body_size_ - pos};
}

std::span<char> FrameDecoder::space() {
    // Any staged bytes not yet taken are dropped here, which is why space() may only follow
    // NeedMore.
    begin_ = end_ = 0;
    // A large body skips the staging buffer, once its first bytes, which
    // say where its binaries are, came through it.
    direct_ = body_ && body_len_ > 0 && body_size_ - body_len_ >= buf_.size();
    // For example, a 100000-byte body with 8192 bytes already in takes the next read straight at
    // byte 8192; the edge of a room may cut that span short.
    if (direct_) return target(body_len_);
    return {buf_.data(), buf_.size()};
}

void FrameDecoder::commit(std::size_t n) {
    if (direct_)
        body_len_ += n;
    else
        end_ += n;
}

void FrameDecoder::reset_frame() {
    head_len_ = 0;
    refused_ = to_drop_ = 0;
    body_.reset();
    body_size_ = body_len_ = 0;
    apart_.reset();
}

// The staged bytes are the body's first ones, not yet copied.
void FrameDecoder::place_apart(BinarySink& sink) {
    const std::string_view head(buf_.data() + begin_, end_ - begin_);
    auto found = bson::find_large_binary(head, body_size_, bson::kLargeBinary);
    if (!found) return;
    auto room = sink.room(found->size);
    if (!room) return;
    apart_ = Placed{found->at, found->size, std::move(*room)};
}

FrameDecoder::Step FrameDecoder::next(BinarySink* sink) {
    while (head_len_ < 4) {
        if (begin_ == end_) {
            if (!ended_) return NeedMore{};
            // At the stream's end, no head bytes means a clean stop between frames, while some
            // head bytes mean a frame was cut short.
            bool clean = head_len_ == 0;
            reset_frame();
            if (clean) return Ended{};
            return mid_way();
        }
        std::size_t take = std::min(4 - head_len_, end_ - begin_);
        std::memcpy(head_.data() + head_len_, buf_.data() + begin_, take);
        begin_ += take;
        head_len_ += take;
    }
    if (!body_ && !refused_) {
        // Big-endian: the head bytes 00 00 01 00 give 256.
        uint32_t n = (uint32_t{head_[0]} << 24) | (uint32_t{head_[1]} << 16) | (uint32_t{head_[2]} << 8) |
                     uint32_t{head_[3]};
        if (n > kMaxFrame) {
            // Over the limit, no body buffer is made; the frame's bytes are counted off and
            // dropped instead.
            refused_ = to_drop_ = n;
        } else if (n == 0) {
            reset_frame();
            return IoError(ErrorKind::InvalidData, "a frame of no bytes cannot be a message");
        } else {
            // A binary's place in the body stays untouched when it has a room
            // of its own, so its pages are never even made.
            body_ = std::make_shared_for_overwrite<char[]>(n);
            body_size_ = n;
        }
    }
    if (refused_) {
        const std::size_t n = std::min(to_drop_, end_ - begin_);
        begin_ += n;
        to_drop_ -= n;
        // Cut short by the stream's end, it is still refused for its length.
        if (to_drop_ > 0 && !ended_) return NeedMore{};
        const std::size_t refused = refused_;
        reset_frame();
        return IoError(ErrorKind::InvalidData, too_long(refused, kToAccept));
    }
    // A room is sought only before any body byte is copied, using the body's first staged bytes,
    // and only for bodies of at least kLargeBinary bytes.
    if (sink && body_len_ == 0 && begin_ < end_ && body_size_ >= bson::kLargeBinary) place_apart(*sink);
    while (body_len_ < body_size_) {
        if (begin_ == end_) {
            if (!ended_) return NeedMore{};
            reset_frame();
            return mid_way();
        }
        const std::span<char> to = target(body_len_);
        const std::size_t n = std::min(to.size(), end_ - begin_);
        std::memcpy(to.data(), buf_.data() + begin_, n);
        begin_ += n;
        body_len_ += n;
    }
    // The body buffer and, when present, the room's owner move into the Body, so reset_frame
    // leaves them to the caller.
    const std::string_view bytes(body_.get(), body_size_);
    Body done{Blob(std::move(body_), bytes), std::nullopt};
    if (apart_) {
        Placed& a = *apart_;
        done.apart = bson::Apart{a.at, Blob(std::move(a.room.owner), std::string_view(a.room.data, a.size))};
    }
    reset_frame();
    return done;
}

bool too_long_to_accept(std::string_view text) {
    // The text around the length, which is one digit in the text made here.
    return text.starts_with(kTooLongStart) && text.ends_with(too_long(0, kToAccept).substr(kTooLongStart.size() + 1));
}

IoResult<message::Message> decode(const Body& body) {
    auto m = message::Message::read_sharing(body.bytes, body.apart ? &*body.apart : nullptr);
    if (!m) return fail(IoError(ErrorKind::InvalidData, "reading a message: " + m.error().display()));
    return std::move(m).value();
}

IoResult<Frame> encode(const message::Message& m) {
    auto body = m.write_gathered();
    if (!body) return fail(IoError(ErrorKind::InvalidData, "serializing a message: " + body.error().display()));
    // The size is checked before the cast to 32 bits, so the length written into the head cannot
    // wrap.
    if (body->size() > kMaxFrame) return fail(IoError(ErrorKind::InvalidData, too_long(body->size(), "to send")));
    const auto n = static_cast<uint32_t>(body->size());
    return Frame{{static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                  static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)},
                 std::move(body).value()};
}

}  // namespace halvo::protocol::frame
