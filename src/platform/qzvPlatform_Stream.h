// A byte-stream layer under the I/O handler. Layers stack: a TCP socket at the bottom, then
// optionally a proxy tunnel (which speaks over the socket before handing it on), then
// optionally a TLS session (which reads and writes records over the layer below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace qzv::platform {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Sends every byte of data or throws (EIdClosedSocket when this side closed the stream,
  // EIdSocketError for an operating-system failure). REQUIRES: one writer at a time.
  virtual void Send(std::span<const uint8_t> data) = 0;

  // Send for the stream's reader: while the stream cannot take more, readable() is called each
  // time input has arrived (it takes it without waiting), so the reader goes on reading while
  // its own write waits; once it returns false it is not called again. The default sends as
  // Send does, without reading.
  virtual void SendReading(std::span<const uint8_t> data, const std::function<bool()>& readable) {
    (void)readable;
    Send(data);
  }

  // Waits at most timeoutMs (-1: no limit, 0: do not wait) until bytes can be read, then
  // appends up to max bytes to out and returns how many it appended; returns 0 when the time
  // ran out. Throws EIdConnClosedGracefully when the peer closed the stream cleanly, and
  // EIdSocketError / EIdClosedSocket on failure. REQUIRES: one reader at a time.
  virtual size_t Receive(std::string& out, size_t max, int timeoutMs) = 0;

  // Like Receive, into max octets of room at dst. For a reader that knows where the bytes
  // belong (the rest of a large message): a layer that can read straight into the caller's
  // memory overrides it, so the bytes are copied once; the default goes through Receive.
  virtual size_t ReceiveInto(uint8_t* dst, size_t max, int timeoutMs);

  // True while bytes already received by this layer wait to be read (e.g. a decrypted TLS
  // record that was only partly returned), so a reader must not block on the socket.
  virtual bool HasPending() const { return false; }

  // Closes the stream (and the layers below). Safe to call more than once and from another
  // thread than the reader's: a blocked Receive returns by throwing EIdClosedSocket.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;

  // The operating-system socket of the bottom layer, or -1.
  virtual int Handle() const = 0;
};

using ByteStreamPtr = std::unique_ptr<ByteStream>;

}  // namespace qzv::platform
