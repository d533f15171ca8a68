#include "qzvPlatform_IOHandler.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include "qzvBase_Exceptions.h"
#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Messages.h"

namespace qzv::platform {

namespace {
// One receive takes at most this much (the socket's own receive buffer is about this size);
// one CheckForDataOnSource at most kReceiveCap.
constexpr size_t kReceiveChunk = 64 * 1024;
constexpr size_t kReceiveCap = 1024 * 1024;
// One ReceiveDirect at most this much: the room it makes before the bytes arrive stays small
// when fewer come.
constexpr size_t kDirectCap = 256 * 1024;
// The reader's own write stops taking input once this much waits in the input buffer.
constexpr size_t kReceiveWhileSending = 8 * 1024 * 1024;
using Clock = std::chrono::steady_clock;
}  // namespace

// --- Intercept ---------------------------------------------------------------------------

void Intercept::ConnectChain() {
  Connected();
  if (next_) next_->ConnectChain();
}
void Intercept::DisconnectChain() {
  Disconnected();
  if (next_) next_->DisconnectChain();
}
void Intercept::ReceiveChain(std::string_view data) {
  Received(data);
  if (next_) next_->ReceiveChain(data);
}
void Intercept::SendChain(std::string_view data) {
  Sending(data);
  if (next_) next_->SendChain(data);
}

// --- IOHandler ---------------------------------------------------------------------------

IOHandler::IOHandler() = default;

IOHandler::~IOHandler() {
  std::shared_ptr<ByteStream> s;
  {
    std::lock_guard lock(streamLock_);
    s = std::move(stream_);
  }
  if (s) s->Close();
}

std::shared_ptr<ByteStream> IOHandler::Stream() const {
  std::lock_guard lock(streamLock_);
  return stream_;
}

void IOHandler::Open(ByteStreamPtr stream, TcpSocket* binding) {
  if (opened_.load()) Close();  // the earlier connection goes down first, and says so
  std::shared_ptr<ByteStream> old;
  {
    std::lock_guard lock(streamLock_);
    old = std::move(stream_);
    stream_ = std::move(stream);
    binding_ = binding;
  }
  if (old) old->Close();
  ClearInputBuffer();
  WriteBufferClear();
  pendingError_ = nullptr;
  closedGracefully_ = false;
  opened_ = true;
  reportedDown_ = false;
  if (Intercept* i = intercept_.load()) i->ConnectChain();
}

void IOHandler::ReportDisconnected() {
  if (reportedDown_.exchange(true)) return;
  if (Intercept* i = intercept_.load()) i->DisconnectChain();
  if (OnStatus) OnStatus(TIdStatus::hsDisconnected);
}

void IOHandler::Close() {
  const bool wasOpen = opened_.exchange(false);
  if (auto s = Stream()) s->Close();
  if (wasOpen) ReportDisconnected();
}

void IOHandler::Shutdown() {
  std::shared_ptr<ByteStream> s;
  TcpSocket* socket;
  {
    std::lock_guard lock(streamLock_);
    s = stream_;  // keeps the bottom socket alive while it is shut down
    socket = binding_.load();
  }
  if (!s) return;
  if (socket != nullptr) {
    socket->Shutdown();
  } else {
    s->Close();
  }
}

void IOHandler::Wake() {
  std::shared_ptr<ByteStream> s;
  TcpSocket* socket;
  {
    std::lock_guard lock(streamLock_);
    s = stream_;  // keeps the bottom socket alive while it is woken
    socket = binding_.load();
  }
  if (s && socket != nullptr) socket->Wake();
}

// --- input -------------------------------------------------------------------------------

void IOHandler::ShrinkIdle() {
  std::string().swap(chunk_);
  std::lock_guard lock(inLock_);
  if (inPos_ < in_.size()) return;
  std::string().swap(in_);
  inPos_ = 0;
}

bool IOHandler::InputBufferIsEmpty() const {
  std::lock_guard lock(inLock_);
  return inPos_ >= in_.size();
}

size_t IOHandler::InputBufferSize() const {
  std::lock_guard lock(inLock_);
  return in_.size() - inPos_;
}

void IOHandler::ClearInputBuffer() {
  std::lock_guard lock(inLock_);
  in_.clear();
  inPos_ = 0;
}

bool IOHandler::CheckForDataOnSource(int timeoutMs) {
  auto s = Stream();
  if (!s || !opened_.load()) throw EIdClosedSocket(msg::kClosedSocket);
  if (closedGracefully_.load()) return false;
  if (pendingError_) {
    auto e = std::exchange(pendingError_, nullptr);
    std::rethrow_exception(e);
  }
  chunk_.clear();
  const size_t limit = maxChunk_.load();
  try {
    size_t want = std::min(limit, kReceiveChunk);
    size_t n = s->Receive(chunk_, want, timeoutMs);
    // Take what is there already without waiting, up to the chunk limit: more socket bytes
    // when the last receive was filled up, the rest of a decrypted record when a layer holds
    // one.
    while (n > 0 && chunk_.size() < std::min(limit, kReceiveCap) &&
           (n == want || s->HasPending())) {
      want = std::min(limit - chunk_.size(), kReceiveChunk);
      n = s->Receive(chunk_, want, 0);
    }
  } catch (const EIdConnClosedGracefully&) {
    closedGracefully_ = true;
  } catch (...) {
    // Bytes already taken are delivered first; the failure comes with the next call.
    if (chunk_.empty()) throw;
    pendingError_ = std::current_exception();
  }
  if (chunk_.empty()) return false;
  if (Intercept* i = intercept_.load()) i->ReceiveChain(chunk_);
  {
    std::lock_guard lock(inLock_);
    if (inPos_ >= in_.size()) {
      // Everything buffered was taken (the usual case): the chunk becomes the buffer instead
      // of being copied, and the old buffer is the next chunk's scratch.
      in_.swap(chunk_);
      inPos_ = 0;
    } else {
      if (inPos_ > 0 && inPos_ >= in_.size() / 2) {
        in_.erase(0, inPos_);
        inPos_ = 0;
      }
      in_.append(chunk_);
    }
  }
  if (chunk_.capacity() > kReceiveCap) std::string().swap(chunk_);
  return true;
}

bool IOHandler::WaitForInput(int timeoutMs, bool onlyNew) {
  if (!onlyNew && !InputBufferIsEmpty()) return true;
  std::shared_ptr<ByteStream> s;
  TcpSocket* socket;
  {
    std::lock_guard lock(streamLock_);
    s = stream_;  // keeps the bottom socket alive while it is waited on
    socket = binding_.load();
  }
  if (!s || !opened_.load()) throw EIdClosedSocket(msg::kClosedSocket);
  if (closedGracefully_.load() || pendingError_ || socket == nullptr) return true;
  if (s->HasPending()) return true;
  return socket->WaitReadable(timeoutMs);
}

size_t IOHandler::ReceiveDirect(std::string& out, size_t want, int timeoutMs) {
  {
    std::lock_guard lock(inLock_);
    if (inPos_ < in_.size()) {
      const size_t take = std::min(want, in_.size() - inPos_);
      out.append(in_, inPos_, take);
      inPos_ += take;
      return take;
    }
  }
  auto s = Stream();
  if (!s || !opened_.load()) throw EIdClosedSocket(msg::kClosedSocket);
  if (closedGracefully_.load()) return 0;
  if (pendingError_) {
    auto e = std::exchange(pendingError_, nullptr);
    std::rethrow_exception(e);
  }
  want = std::min({want, maxChunk_.load(), kDirectCap});
  if (want == 0) return 0;
  const size_t old = out.size();
  // The bytes land where they belong instead of being received elsewhere and copied.
  uint8_t* room = reinterpret_cast<uint8_t*>(GrowUninitialised(out, want));
  size_t n = 0;
  try {
    n = s->ReceiveInto(room, want, timeoutMs);
  } catch (const EIdConnClosedGracefully&) {
    closedGracefully_ = true;
  } catch (...) {
    out.resize(old);
    throw;
  }
  out.resize(old + n);
  if (n && intercept_.load()) intercept_.load()->ReceiveChain(std::string_view(out).substr(old));
  return n;
}

void IOHandler::CheckForDisconnect(bool raiseIfDisconnected, bool ignoreBuffer) {
  bool disconnected;
  const bool peerClosed = closedGracefully_.load();
  if (peerClosed) {
    if (opened_.load()) Close();
    disconnected = true;
  } else {
    disconnected = !opened_.load();
  }
  if (!disconnected || !raiseIfDisconnected) return;
  if (!ignoreBuffer && !InputBufferIsEmpty()) return;
  if (peerClosed) throw EIdConnClosedGracefully(msg::kConnClosedGracefully);
  throw EIdClosedSocket(msg::kClosedSocket);
}

size_t IOHandler::ReadBufferedBytes(uint8_t* dst, size_t n) {
  std::lock_guard lock(inLock_);
  const size_t take = std::min(n, in_.size() - inPos_);
  if (take) std::memcpy(dst, in_.data() + inPos_, take);
  inPos_ += take;
  return take;
}

size_t IOHandler::ReadBufferedBytes(std::string& out, size_t n) {
  std::lock_guard lock(inLock_);
  const size_t take = std::min(n, in_.size() - inPos_);
  out.append(in_, inPos_, take);
  inPos_ += take;
  return take;
}

std::string IOHandler::PeekInputBuffer(size_t max) const {
  std::lock_guard lock(inLock_);
  return in_.substr(inPos_, std::min(max, in_.size() - inPos_));
}

size_t IOHandler::DiscardBufferedBytes(size_t n) {
  std::lock_guard lock(inLock_);
  const size_t take = std::min(n, in_.size() - inPos_);
  inPos_ += take;
  return take;
}

// Milliseconds left of timeoutMs since start (-1: no limit); throws EIdReadTimeout when none
// are left and the source was asked at least once.
static int TimeLeft(Clock::time_point start, int timeoutMs, bool asked) {
  if (timeoutMs < 0) return -1;
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (spent >= timeoutMs) {
    if (asked) throw EIdReadTimeout(msg::kReadTimeout);
    return 0;  // a time-out of 0 still takes what is there already
  }
  return static_cast<int>(timeoutMs - spent);
}

void IOHandler::WaitForBytes(size_t n, int timeoutMs) {
  const auto start = Clock::now();
  for (bool asked = false;; asked = true) {
    if (InputBufferSize() >= n) return;
    if (closedGracefully_.load()) throw EIdConnClosedGracefully(msg::kConnClosedGracefully);
    CheckForDataOnSource(TimeLeft(start, timeoutMs, asked));
  }
}

void IOHandler::ReadBytes(std::string& out, size_t n, int timeoutMs) {
  WaitForBytes(n, EffectiveTimeout(timeoutMs));
  ReadBufferedBytes(out, n);
}

uint8_t IOHandler::ReadByte(int timeoutMs) {
  WaitForBytes(1, EffectiveTimeout(timeoutMs));
  uint8_t b = 0;
  ReadBufferedBytes(&b, 1);
  return b;
}

std::string IOHandler::ReadLn(int timeoutMs, size_t maxLen) {
  const int timeout = EffectiveTimeout(timeoutMs);
  const auto start = Clock::now();
  size_t scanned = 0;  // octets already known to hold no LF
  bool asked = false;
  for (;;) {
    {
      std::lock_guard lock(inLock_);
      const size_t avail = in_.size() - inPos_;
      const size_t lf = in_.find('\n', inPos_ + scanned);
      if (lf != std::string::npos) {
        size_t end = lf;
        if (end > inPos_ && in_[end - 1] == '\r') --end;
        if (end - inPos_ > maxLen) {
          throw EIdException(std::string(msg::kHeaderTooLarge) + std::to_string(maxLen));
        }
        std::string line = in_.substr(inPos_, end - inPos_);
        inPos_ = lf + 1;
        return line;
      }
      if (avail > maxLen + 2) {
        throw EIdException(std::string(msg::kHeaderTooLarge) + std::to_string(maxLen));
      }
      scanned = avail;
    }
    if (closedGracefully_.load()) throw EIdConnClosedGracefully(msg::kConnClosedGracefully);
    CheckForDataOnSource(TimeLeft(start, timeout, asked));
    asked = true;
  }
}

void IOHandler::Capture(std::vector<std::string>& lines, size_t maxBytes, int timeoutMs) {
  const int timeout = EffectiveTimeout(timeoutMs);
  const auto start = Clock::now();
  size_t total = 0;
  for (;;) {
    int left = timeout;
    if (timeout >= 0) {
      auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      left = spent >= timeout ? 0 : static_cast<int>(timeout - spent);
    }
    const size_t room = maxBytes > total ? maxBytes - total : 0;
    std::string line = ReadLn(left, room);
    total += line.size() + 2;
    if (line.empty()) return;
    if (total > maxBytes) {
      throw EIdException(std::string(msg::kHeaderTooLarge) + std::to_string(maxBytes));
    }
    lines.push_back(std::move(line));
  }
}

// --- output ------------------------------------------------------------------------------

void IOHandler::SendNow(std::string_view data, bool asReader) {
  if (data.empty()) return;
  std::shared_ptr<ByteStream> s;
  TcpSocket* socket;
  {
    std::lock_guard lock(streamLock_);
    s = stream_;  // keeps the bottom socket alive while it is written
    socket = binding_.load();
  }
  if (!s || !opened_.load()) throw EIdClosedSocket(msg::kClosedSocket);
  const size_t limit = maxChunk_.load();
  // The reader's input taken while its write waits; false once enough is buffered (the rest
  // waits in the socket, as it would have) or the peer has closed.
  std::function<bool()> readable;
  if (asReader) {
    readable = [this] {
      if (closedGracefully_.load() || InputBufferSize() >= kReceiveWhileSending) return false;
      CheckForDataOnSource(0);
      return !closedGracefully_.load() && InputBufferSize() < kReceiveWhileSending;
    };
  }
  {
    std::optional<TcpSocket::ReaderWrites> mark;
    if (asReader) mark.emplace();
    std::lock_guard lock(sendLock_);
    for (size_t pos = 0; pos < data.size(); pos += limit) {
      std::string_view piece = data.substr(pos, limit);
      if (Intercept* i = intercept_.load()) i->SendChain(piece);
      const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(piece.data()),
                                           piece.size());
      if (asReader) {
        s->SendReading(bytes, readable);
      } else {
        s->Send(bytes);
      }
    }
  }
  // A writer queue took the whole write; the wait for room comes after the send lock is let
  // go, so that other writers (the reading thread's pong) queue behind it meanwhile.
  if (socket != nullptr && socket->WritersWait())
    socket->WaitQueueRoom(asReader ? &readable : nullptr);
}

void IOHandler::Write(std::span<const uint8_t> data) {
  Write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

void IOHandler::Write(std::string_view text) {
  {
    std::lock_guard lock(writeLock_);
    if (buffering_) {
      wbuf_.append(text);
      return;
    }
  }
  SendNow(text);
}

void IOHandler::WriteAsReader(std::string_view text) {
  {
    std::lock_guard lock(writeLock_);
    if (buffering_) {
      wbuf_.append(text);
      return;
    }
  }
  SendNow(text, /*asReader=*/true);
}

void IOHandler::WriteLn(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 2);
  line.append(text);
  line.append("\r\n");
  Write(std::string_view(line));
}

void IOHandler::WriteBufferOpen() {
  std::lock_guard lock(writeLock_);
  buffering_ = true;
}

void IOHandler::WriteBufferFlush() {
  std::string pending;
  {
    std::lock_guard lock(writeLock_);
    pending.swap(wbuf_);
  }
  SendNow(pending);
}

void IOHandler::WriteBufferClose() {
  std::string pending;
  {
    std::lock_guard lock(writeLock_);
    pending.swap(wbuf_);
    buffering_ = false;
  }
  SendNow(pending);
}

void IOHandler::WriteBufferClear() {
  std::lock_guard lock(writeLock_);
  wbuf_.clear();
  buffering_ = false;
}

bool IOHandler::WriteBufferingActive() const {
  std::lock_guard lock(writeLock_);
  return buffering_;
}

}  // namespace qzv::platform
