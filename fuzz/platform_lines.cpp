// The I/O handler's line readers (ReadLn, Capture of a header block) over outside input, fed in
// chunks whose size the input chooses, ending in a clean close by the peer. Input layout:
// byte 0: chunk size (1 + b % 64); byte 1: bound of the header block (16 * (1 + b % 64));
// the rest: the bytes the peer sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "qzvBase_Exceptions.h"
#include "qzvPlatform_IOHandler.h"

namespace {

// Hands out the input in fixed chunks without waiting, then reports the peer's clean close.
class FeedStream : public qzv::platform::ByteStream {
 public:
  FeedStream(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  void Send(std::span<const uint8_t>) override {}
  size_t Receive(std::string& out, size_t max, int) override {
    if (pos_ >= data_.size()) throw qzv::EIdConnClosedGracefully("Connection Closed Gracefully.");
    size_t n = std::min({max, chunk_, data_.size() - pos_});
    out.append(data_, pos_, n);
    pos_ += n;
    return n;
  }
  void Close() override { open_ = false; }
  bool IsOpen() const override { return open_; }
  int Handle() const override { return -1; }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
  bool open_ = true;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t chunk = 1 + data[0] % 64;
  const size_t bound = 16 * (1 + data[1] % 64);
  const std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);

  // A header block: every line without its line end, all within the bound.
  {
    qzv::platform::IOHandler io;
    io.Open(std::make_unique<FeedStream>(body, chunk), nullptr);
    std::vector<std::string> lines;
    try {
      io.Capture(lines, bound, -1);
    } catch (const qzv::Exception&) {
    }
    size_t total = 0;
    for (const auto& l : lines) {
      if (l.find('\n') != std::string::npos) std::abort();
      total += l.size() + 2;
    }
    if (total > bound) std::abort();
  }
  // Line after line until the input ends: the lines and the line ends give back the input.
  {
    qzv::platform::IOHandler io;
    io.Open(std::make_unique<FeedStream>(body, chunk), nullptr);
    std::string joined;
    try {
      for (;;) joined += io.ReadLn(-1, body.size() + 1) + "\n";
    } catch (const qzv::Exception&) {
    }
    std::string rest;
    io.ReadBufferedBytes(rest, SIZE_MAX);
    joined += rest;
    // CR LF line ends come back as LF: compare with the CR before each LF removed.
    std::string expect;
    for (size_t i = 0; i < body.size(); ++i) {
      if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
      expect += body[i];
    }
    if (joined != expect) std::abort();
  }
  return 0;
}
