#pragma once

#include <cstddef>

#include "sockets.h"

namespace quen {

// A connected byte stream with deadlines: a plain TCP connection, or one
// wrapped in TLS. The control reader and the data receive take bytes through
// this one interface, so FTP speaks the same code whether TLS is on or off.
class ByteStream {
public:
    virtual ~ByteStream() = default;

    // Sends all of `size` bytes, waiting at most `timeoutMs` in total.
    virtual IoResult Send(const void* data, std::size_t size, int timeoutMs) = 0;
    // Receives whatever has arrived, at most `capacity` bytes, waiting at most
    // `timeoutMs`. kClosed when the peer has ended the stream.
    virtual IoResult Receive(void* buffer, std::size_t capacity, int timeoutMs,
                             std::size_t& received) = 0;
    // The connection underneath (for its peer's address, and to tell whether
    // it is still open).
    virtual const Socket& socket() const = 0;
    // Ends the stream and releases the connection.
    virtual void Close() = 0;
};

// A plain TCP connection.
class PlainStream : public ByteStream {
public:
    explicit PlainStream(Socket socket) : socket_(std::move(socket)) {}

    IoResult Send(const void* data, std::size_t size, int timeoutMs) override {
        if (!socket_.valid()) return IoResult::kClosed;
        return SendAll(socket_, data, size, timeoutMs);
    }
    IoResult Receive(void* buffer, std::size_t capacity, int timeoutMs,
                     std::size_t& received) override {
        received = 0;
        if (!socket_.valid()) return IoResult::kClosed;
        return ReceiveSome(socket_, buffer, capacity, timeoutMs, received);
    }
    const Socket& socket() const override { return socket_; }
    void Close() override { socket_.Close(); }

    // Hands the connection over (to be wrapped in TLS).
    Socket Release() { return std::move(socket_); }

private:
    Socket socket_;
};

}  // namespace quen
