#include "qzvWebSocket_Extension_Base.h"

#include <algorithm>

#include "qzvBase_Exceptions.h"
#include "qzvBase_Helpers.h"
#include "qzvWebSocket_MessageBudget.h"
#include "qzvWebSocket_Messages.h"

namespace qzv {

namespace {

constexpr size_t kStep = 65536;  // output grows in steps of this size
constexpr char kTail[] = {'\x00', '\x00', '\xFF', '\xFF'};

[[noreturn]] void ZLibFailed(int code) {
  throw EqzvZLibError(FormatMessage(msg::kExtZLibError, std::to_string(code)));
}

}  // namespace

void CheckWindowBits(int value) {
  if (value < 8 || value > 15) {
    throw Exception(FormatMessage(msg::kExtInvalidWindowBits, std::to_string(value)));
  }
}

// ---------------------------------------------------------------------------------------------

TqzvDeflater::TqzvDeflater(int level, int windowBits, int memLevel) {
  const int rc = deflateInit2(&FStream, level, Z_DEFLATED, -std::clamp(windowBits, 9, 15),
                              std::clamp(memLevel, 1, 9), Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) ZLibFailed(rc);
}

TqzvDeflater::~TqzvDeflater() {
  deflateEnd(&FStream);
}

void TqzvDeflater::Compress(std::string& data, bool resetAfter) {
  if (data.empty()) {
    // The single empty stored block. Every message ends on a sync flush, so the stream is at a
    // block boundary and stays in step with the peer's; zlib itself would write nothing when
    // nothing came since the last flush, and an empty payload is read wrongly by some peers.
    data.assign(1, '\0');
    if (resetAfter) deflateReset(&FStream);
    return;
  }
  FOut.clear();
  FStream.next_in = reinterpret_cast<Bytef*>(data.data());
  FStream.avail_in = static_cast<uInt>(data.size());
  size_t used = 0;
  for (;;) {
    if (FOut.size() - used < 64) FOut.resize(used + std::max(kStep, data.size() / 2 + 64));
    FStream.next_out = reinterpret_cast<Bytef*>(FOut.data() + used);
    FStream.avail_out = static_cast<uInt>(FOut.size() - used);
    const int rc = deflate(&FStream, Z_SYNC_FLUSH);
    used = FOut.size() - FStream.avail_out;
    if (rc != Z_OK && rc != Z_BUF_ERROR) ZLibFailed(rc);
    // Done when all input is taken and the flush fitted (room was left over).
    if (FStream.avail_in == 0 && FStream.avail_out > 0) break;
  }
  FOut.resize(used);
  if (FOut.size() >= 4 && std::equal(FOut.end() - 4, FOut.end(), kTail))
    FOut.resize(FOut.size() - 4);
  if (resetAfter) deflateReset(&FStream);
  data.swap(FOut);
}

// ---------------------------------------------------------------------------------------------

TqzvInflater::TqzvInflater() {
  // The largest window reads what any smaller window wrote.
  const int rc = inflateInit2(&FStream, -15);
  if (rc != Z_OK) ZLibFailed(rc);
}

TqzvInflater::~TqzvInflater() {
  inflateEnd(&FStream);
}

void TqzvInflater::Decompress(std::string& data, uint64_t maxSize, bool resetAfter) {
  // An empty payload carries no block at all: it is the empty message, and the stream's state
  // must not change (four lone tail octets would open a stored block that never ends).
  if (data.empty()) return;
  data.append(kTail, sizeof kTail);
  FOut.clear();
  FStream.next_in = reinterpret_cast<Bytef*>(data.data());
  FStream.avail_in = static_cast<uInt>(data.size());
  size_t used = 0;
  for (;;) {
    if (FOut.size() == used) {
      if (used > maxSize) throw EqzvInflateTooBig(msg::kWSMessageTooBig);
      // Grow by at most the limit's remainder plus one octet, so a bomb stops right there.
      const uint64_t room = maxSize - used + 1;
      const size_t next =
          used + static_cast<size_t>(std::min<uint64_t>(std::max(kStep, used), room));
      // A budget shared by many connections (TqzvWSInflateAccount) takes the buffer's size
      // before the buffer grows (a string at least doubles its capacity when it grows).
      const size_t capacity = FOut.capacity();
      if (!TqzvWSInflateAccount::Hold(next > capacity ? std::max(next, 2 * capacity) : capacity))
        throw EqzvInflateTooBig(msg::kWSMessageTooBig);
      FOut.resize(next);
      if (!TqzvWSInflateAccount::Hold(FOut.capacity()))
        throw EqzvInflateTooBig(msg::kWSMessageTooBig);
    }
    FStream.next_out = reinterpret_cast<Bytef*>(FOut.data() + used);
    FStream.avail_out = static_cast<uInt>(FOut.size() - used);
    const int rc = inflate(&FStream, Z_SYNC_FLUSH);
    used = FOut.size() - FStream.avail_out;
    if (used > maxSize) throw EqzvInflateTooBig(msg::kWSMessageTooBig);
    if (rc == Z_STREAM_END) {
      // The peer ended its stream (a final block): the next message starts a new one, which
      // may still refer back into this one's window.
      Bytef window[32768];
      uInt length = sizeof window;
      const bool keep = !resetAfter && inflateGetDictionary(&FStream, window, &length) == Z_OK;
      inflateReset(&FStream);
      if (keep && length > 0) inflateSetDictionary(&FStream, window, length);
      break;
    }
    if (rc == Z_BUF_ERROR || (rc == Z_OK && FStream.avail_in == 0 && FStream.avail_out > 0)) {
      if (FStream.avail_in != 0 && FStream.avail_out > 0) ZLibFailed(rc);
      if (FStream.avail_in == 0 && FStream.avail_out > 0) break;
      continue;
    }
    if (rc != Z_OK) ZLibFailed(rc);
  }
  FOut.resize(used);
  if (resetAfter) inflateReset(&FStream);
  data.swap(FOut);
  // FOut now holds the compressed input: kept for the next message only when it is small.
  if (FOut.capacity() > 4 * kStep) std::string().swap(FOut);
}

}  // namespace qzv
