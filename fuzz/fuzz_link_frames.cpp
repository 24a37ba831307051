// Feeds arbitrary bytes to the link library's TCP receive path. The target
// is the peer of a real loopback connection: it takes the link's request
// frame, answers with the input's bytes and closes its side, while the link
// collects the reply into a buffer of exactly the capacity it announces, so
// the address sanitizer reports any write beyond. The link must end with a
// status of its own or with the payload of the first reply frame that
// carries the request's sequence number, placed from offset 2 on. The frame
// functions also read the same bytes as a stream of frames.
//
// Input: u16 capacity of the reply buffer (at least 2), then the bytes that
// the peer sends.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame.h"
#include "olmix/olmixlink.h"

namespace {

namespace frame = olmixlink::frame;

[[noreturn]] void fail(const char* what, unsigned got = 0) {
    std::fprintf(stderr, "link receive path: %s (%u)\n", what, got);
    std::abort();
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) { return get16(p) | (static_cast<uint32_t>(get16(p + 2)) << 16); }

// A listening socket on the loopback, for the life of the process.
struct Peer {
    int listener = -1;
    std::string address;

    Peer() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            fail("no loopback listener");
        }
        address = "tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        OlmixLinkSetTimeout(500);
    }
};

void read_exactly(int fd, uint8_t* out, size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, out, n, 0);
        if (r <= 0) fail("the link's request frame did not arrive");
        out += r;
        n -= static_cast<size_t>(r);
    }
}

void send_all(int fd, const uint8_t* bytes, size_t n) {
    while (n > 0) {
        const ssize_t r = ::send(fd, bytes, n, MSG_NOSIGNAL);
        if (r <= 0) return;  // the link may have given up on a malformed stream
        bytes += r;
        n -= static_cast<size_t>(r);
    }
}

// The payload of the first reply frame with `sequence` among the whole,
// well-framed frames at the start of `stream`; false if none comes first.
bool first_reply(const uint8_t* stream, size_t n, uint32_t sequence, std::vector<uint8_t>& payload) {
    size_t at = 0;
    while (n - at >= frame::kHeaderSize) {
        const uint8_t* f = stream + at;
        if (f[0] != 'O' || f[1] != 'X' || f[2] != frame::kReply || f[3] != 0) return false;
        const size_t length = get16(f + 8);
        if (n - at - frame::kHeaderSize < length) return false;
        if (get32(f + 4) == sequence) {
            payload.assign(f + frame::kHeaderSize, f + frame::kHeaderSize + length);
            return true;
        }
        at += frame::kHeaderSize + length;
    }
    return false;
}

// The frame functions on the bytes as a stream.
void parse_stream(const uint8_t* data, size_t size) {
    size_t at = 0;
    frame::Header h{};
    while (frame::parse_header(data + at, size - at, h) == frame::Parse::Ok) {
        const size_t whole = frame::kHeaderSize + h.payloadLength;
        if (size - at < whole) break;
        (void)frame::reply_payload_well_formed(data + at + frame::kHeaderSize, h.payloadLength);
        (void)frame::describe_frame(data + at, whole, "");
        at += whole;
    }
    (void)frame::describe_frame(data, size, "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Peer peer;
    if (size < 2) return 0;
    const uint16_t capacity = std::max<uint16_t>(get16(data), 2);
    const uint8_t* stream = data + 2;
    const size_t streamSize = size - 2;
    parse_stream(stream, streamSize);

    LinkHandle link = 0;
    if (OlmixLinkOpen(peer.address.c_str(), &link) != 0) fail("cannot open the link");
    const int fd = ::accept(peer.listener, nullptr, nullptr);
    if (fd < 0) fail("no connection");

    // A fixed read of 20 bytes, the link's first request: sequence 1.
    const uint8_t request[20] = {0, 0, 20, 0, 0x38, 6, 1, 1, 22, 1, 0, 10, 0, 3, 0, 0xFF, 1, 0, 0, 0};
    if (const uint16_t s = LinkSend(link, request)) fail("send failed", s);
    uint8_t requestFrame[frame::kHeaderSize + sizeof request];
    read_exactly(fd, requestFrame, sizeof requestFrame);
    const uint32_t sequence = get32(requestFrame + 4);
    send_all(fd, stream, streamSize);
    ::shutdown(fd, SHUT_WR);

    std::unique_ptr<uint8_t[]> reply(new uint8_t[capacity]);
    std::memset(reply.get(), 0xA5, capacity);
    reply[0] = static_cast<uint8_t>(capacity);
    reply[1] = static_cast<uint8_t>(capacity >> 8);
    uint16_t status = OLMIX_LINK_PENDING;
    for (int poll = 0; poll < 1000 && status == OLMIX_LINK_PENDING; ++poll) {
        status = LinkReceive(link, reply.get(), 0x68);
    }

    // Abortive close once the link is done reading: no connection lingers.
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
    OlmixLinkClose(link);

    if (get16(reply.get()) != capacity) fail("capacity field overwritten", get16(reply.get()));
    std::vector<uint8_t> payload;
    const bool answered = first_reply(stream, streamSize, sequence, payload);
    switch (status) {
        case OLMIX_LINK_OK:
            if (!answered) fail("reply placed where no reply frame carried the request's number");
            if (2 + payload.size() > capacity) fail("reply placed beyond the capacity");
            if (std::memcmp(reply.get() + 2, payload.data(), payload.size()) != 0) fail("reply bytes differ");
            if (!frame::reply_payload_well_formed(payload.data(), payload.size())) fail("malformed reply placed");
            break;
        case OLMIX_LINK_CLOSED:
        case OLMIX_LINK_MALFORMED_FRAME:
        case OLMIX_LINK_REPLY_TOO_LARGE:
        case OLMIX_LINK_TIMEOUT:
            for (size_t k = 2; k < capacity; ++k) {
                if (reply[k] != 0xA5) fail("reply buffer written by a failed receive", static_cast<unsigned>(k));
            }
            break;
        default:
            fail("unexpected status", status);
    }
    return 0;
}
