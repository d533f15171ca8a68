#include "qzvWebSocket_Classes_Indy.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "qzvWebSocket_Messages.h"

namespace qzv {

using enum TOpcode;
using enum TwsStreaming;
using enum TwsTransport;

namespace {

// Octets taken from the transport at a time for the header states (and small frames).
constexpr size_t kPendingChunk = 4096;
// A write buffer above this size is released after the frame, not kept (a 1 MiB message and
// its header fit).
constexpr size_t kKeepWriteBuffer = kWSKeepStreamCapacity;

// The reading thread's frames gather up to this much before they are sent (a larger frame is
// sent by itself, after what gathered before it).
constexpr size_t kDeferLimit = 64 * 1024;
constexpr size_t kMaxFrameHeader = 14;

// The connection whose ReadData runs on this thread (null outside it).
thread_local const TqzvWSConnection_Base_Indy* tReadingFor = nullptr;

bool IsFramedTransport(TwsTransport t) {
  return t == trpUndefined || t == trpRFC6455 || t == trpFlash || t == trpRFC8441;
}

}  // namespace

// =============================================================================================
// TqzvWSConnection_Base_Indy

TqzvWSConnection_Base_Indy::TqzvWSConnection_Base_Indy() = default;

TqzvWSConnection_Base_Indy::~TqzvWSConnection_Base_Indy() = default;

TqzvWSDecodeOptions TqzvWSConnection_Base_Indy::DecodeOptions(bool requireMasked) {
  TqzvWSDecodeOptions o;
  o.RequireMasked = requireMasked;
  // This side masks its frames, so it is the client: the server must not mask.
  o.RequireUnmasked = FMasked && !requireMasked;
  o.ExtensionNegotiated = FExtensions->ExtensionNegotiated();
  o.MaxMessageSize = FMaxMessageSize;
  return o;
}

void TqzvWSConnection_Base_Indy::ReadData(bool RequireMasked) {
  if (!FEnabled.load()) {
    DoHandshake();
    FHixie76.Reset();
    return;
  }
  struct Reading {
    const TqzvWSConnection_Base_Indy* before = tReadingFor;
    explicit Reading(const TqzvWSConnection_Base_Indy* c) { tReadingFor = c; }
    ~Reading() { tReadingFor = before; }
  } reading(this);
  try {
    ReadLoop(RequireMasked);
  } catch (...) {
    // What the handlers wrote goes out before the failure is reported, when it still can.
    try {
      FlushDeferred(true);
    } catch (const std::exception&) {
    }
    throw;
  }
  FlushDeferred(true);
  AfterRead();
}

bool TqzvWSConnection_Base_Indy::Deferring() const {
  return tReadingFor == this;
}

void TqzvWSConnection_Base_Indy::FlushDeferredLocked() {
  if (FDeferred.empty()) return;
  FHasDeferred = false;
  struct Drop {
    std::string& s;
    ~Drop() {
      s.clear();
      if (s.capacity() > kKeepWriteBuffer) std::string().swap(s);
    }
  } drop{FDeferred};
  WriteBytes(FDeferred);
  FlushWrite();
}

void TqzvWSConnection_Base_Indy::FlushDeferred(bool wait) {
  // Nothing deferred: the write lock is not touched (another thread's writer may be blocked
  // on a full socket holding it, and this thread must go on reading).
  if (!FHasDeferred.load()) return;
  std::unique_lock g(FWriteCS, std::defer_lock);
  if (wait) {
    g.lock();
  } else if (!g.try_lock()) {
    // The holder sends these first when it writes; else they go at the next wait.
    return;
  }
  try {
    BeginWrite();
    struct End {
      TqzvWSConnection_Base_Indy* c;
      ~End() {
        try {
          c->EndWrite();
        } catch (const std::exception&) {
        }
      }
    } end{this};
    FlushDeferredLocked();
  } catch (const std::exception& e) {
    throw TqzvWSException(FormatMessage(msg::kWSErrorWriting, e.what()));
  }
}

void TqzvWSConnection_Base_Indy::ReadLoop(bool RequireMasked) {
  auto usable = [&] {
    return HasTCPConnection() && !FDisconnected.load() && !FMustDisconnect.load();
  };
  while (usable()) {
    if (CheckCloseTimeout()) break;
    const bool buffered = FPendingPos < FPending.size() || BufferedCount() > 0;
    const TwsTransport t = FTransport.load();
    const bool frames =
        t != trpTCP && t != trpRFC8441 && FSpecification == TwsSpecification::spRFC6455;
    if (!buffered) {
      // The rest of a payload is received where it belongs, waiting as the loop would.
      if (!frames || FDecoder.PayloadWanted() == 0) break;
      FlushDeferred(false);
      if (!DecodeFrameStep(RequireMasked)) break;
      continue;
    }
    if (t == trpTCP) {
      ReadPlainTCP();
    } else if (t == trpRFC8441) {
      std::string drop;
      ReadBufferedBytes(drop, -1);
      FPending.clear();
      FPendingPos = 0;
    } else if (FSpecification == TwsSpecification::spHixie76) {
      DecodeHixie76Step();
    } else if (FSpecification == TwsSpecification::spRFC6455) {
      DecodeFrameStep(RequireMasked);
    } else {
      std::string drop;
      ReadBufferedBytes(drop, -1);
    }
    if (usable() && FPendingPos >= FPending.size() && BufferedCount() == 0 &&
        !(frames && FDecoder.PayloadWanted() > 0)) {
      FlushDeferred(false);
      if (!WaitForData(ReadWaitMs())) break;
    }
  }
}

bool TqzvWSConnection_Base_Indy::DecodeFrameStep(bool RequireMasked) {
  const auto o = DecodeOptions(RequireMasked);
  TqzvWSDecodeResult r;
  const uint64_t wanted = FDecoder.PayloadWanted();
  if (FPendingPos >= FPending.size() && wanted > 0) {
    // Payload straight into the message (from the transport's buffer, or from the socket when
    // nothing is buffered), unmasked there.
    auto& m = FDecoder.CurrentMsg();
    const size_t want = static_cast<size_t>(std::min<uint64_t>(wanted, FReadBufferSize));
    const size_t got = ReceivePayload(m.FStream, want, ReadWaitMs());
    if (got == 0) return false;
    r = FDecoder.PayloadAppended(got);
  } else {
    if (FPendingPos >= FPending.size()) {
      FPending.clear();
      FPendingPos = 0;
      if (ReadBufferedBytes(FPending, static_cast<int64_t>(kPendingChunk)) == 0) return false;
    }
    std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(FPending.data()) + FPendingPos,
                                FPending.size() - FPendingPos);
    r = FDecoder.Step(in, o);
    FPendingPos += r.Consumed;
  }
  if (r.HeaderDecoded) FExtensions->DecodeHeader(r.FirstOctet);
  if (r.Status == TqzvWSDecodeStatus::dsError) {
    FailConnection(r.Error, r.Code);
    return false;
  }
  if (!ChargeAssembly()) return false;
  if (r.Status == TqzvWSDecodeStatus::dsFrameCompleted && HasTCPConnection()) FrameCompleted();
  return true;
}

size_t TqzvWSConnection_Base_Indy::ReceivePayload(std::string& out, size_t want, int ms) {
  if (const size_t n = ReadBufferedBytes(out, static_cast<int64_t>(want))) return n;
  if (!WaitForData(ms)) return 0;
  return ReadBufferedBytes(out, static_cast<int64_t>(want));
}

bool TqzvWSConnection_Base_Indy::DecodeHixie76Step() {
  if (FPendingPos >= FPending.size()) {
    FPending.clear();
    FPendingPos = 0;
    if (ReadBufferedBytes(FPending, static_cast<int64_t>(kPendingChunk)) == 0) return false;
  }
  std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(FPending.data()) + FPendingPos,
                              FPending.size() - FPendingPos);
  auto r = FHixie76.Step(in, FMaxMessageSize);
  FPendingPos += r.Consumed;
  switch (r.Status) {
    case TqzvHixie76Status::hxNeedMore:
      break;
    case TqzvHixie76Status::hxMessage: {
      std::string text = std::exchange(FHixie76.FStream, {});
      if (!StreamToUTF8Text(text)) return false;
      LogReceived(opText, text);
      SetReceivedText(std::move(text));
      if (OnMessage) OnMessage(this, FMsgReceived);
      break;
    }
    case TqzvHixie76Status::hxClosing:
      try {
        WriteHixie76({}, true);
      } catch (const std::exception&) {
      }
      DisconnectWithReason({}, kCloseNormal);
      return false;
    case TqzvHixie76Status::hxTooBig:
      DisconnectWithReason(msg::kWSMessageTooBig, kCloseMessageTooBig);
      return false;
  }
  return true;
}

void TqzvWSConnection_Base_Indy::FrameCompleted() {
  TqzvWSMsg& m = FDecoder.CurrentMsg();
  if (&m != &FDecoder.FWSMessage) {
    DeliverMessage();
    return;
  }
  if (FCloseSent.load()) {
    // Closing: data frames are read and dropped until the peer's close arrives.
    if (m.FFragmented) {
      m.ClearStream();
    } else {
      m.Clear();
    }
    return;
  }
  const bool fin = !m.FFragmented;
  switch (FFragmentedMessages) {
    case TwsFragmentedMessages::frgOnlyBuffer:
      if (fin) DeliverMessage();  // else keep gathering: the decoder is at state 0 already
      break;
    case TwsFragmentedMessages::frgOnlyFragmented:
      DeliverFragment();
      if (fin) m.Clear();
      break;
    case TwsFragmentedMessages::frgAll:
      DeliverFragment();
      if (fin) DeliverMessage();
      break;
  }
}

void TqzvWSConnection_Base_Indy::DeliverFragment() {
  TqzvWSMsg& m = FDecoder.CurrentMsg();
  if (FFragmentedMessages == TwsFragmentedMessages::frgOnlyBuffer) return;
  // Fragment events carry the payload as received; a compressed message is inflated whole
  // for the message event of frgAll.
  if (OnFragmented) OnFragmented(this, m.FStream, m.FOpCode, m.FFragmented);
  if (FFragmentedMessages == TwsFragmentedMessages::frgOnlyFragmented) m.ClearStream();
}

bool TqzvWSConnection_Base_Indy::ChargeAssembly() {
  if (!FMessageCharge.Active()) return true;
  // The buffer's capacity: the decoder reserves ahead of a large payload's octets.
  if (FMessageCharge.HoldFrames(FDecoder.FWSMessage.FStream.capacity())) return true;
  FDecoder.FWSMessage.Clear();
  FMessageCharge.HoldFrames(FDecoder.FWSMessage.FStream.capacity());
  FailConnection(msg::kWSMessageTooBig, kCloseMessageTooBig);
  return false;
}

void TqzvWSConnection_Base_Indy::SettleDelivered() {
  if (!FMessageCharge.Active()) return;
  if (FMsgBinaryReceived.capacity() > TqzvWSMessageCharge::kAllowance)
    std::string().swap(FMsgBinaryReceived);
  // Only this thread writes the text, so its size may be looked at without the lock; other
  // threads read it under FCS.
  if (FMsgReceived.capacity() > TqzvWSMessageCharge::kAllowance) {
    std::lock_guard g(FCS);
    std::string().swap(FMsgReceived);
    FMsgReceivedCleared = true;
  }
  FMessageCharge.HoldInflated(0);
  FMessageCharge.HoldFrames(FDecoder.FWSMessage.FStream.capacity());
}

void TqzvWSConnection_Base_Indy::DeliverMessage() {
  TqzvWSMsg& m = FDecoder.CurrentMsg();
  const TOpcode op = m.FOpCode;
  // However the delivery ends (an event that throws included), the budget's count follows
  // what is still held.
  struct Settle {
    TqzvWSConnection_Base_Indy* c;
    ~Settle() { c->SettleDelivered(); }
  } settle{this};
  if (op == opText || op == opBinary) {
    std::lock_guard g(FInflateLock);
    // The inflater's output counts against the budget as it grows.
    TqzvWSInflateAccount account(FMessageCharge);
    try {
      FExtensions->ReadStream(m.FStream);
    } catch (const EqzvInflateTooBig&) {
      // A small compressed message that would expand past the maximum: refused like any
      // message too big, before it is ever whole in memory.
      m.Clear();
      FailConnection(msg::kWSMessageTooBig, kCloseMessageTooBig);
      return;
    } catch (const std::exception& e) {
      // A compressed stream that cannot be inflated is data the peer should not have sent.
      m.Clear();
      FailConnection(FormatMessage(msg::kWSErrorDeflating, e.what()), kCloseInvalidData);
      return;
    }
  }
  LogReceived(op, m.FStream);
  if (op == opText || op == opBinary) {
    // The message changes places with the previous one, whose buffer the record keeps for the
    // next message (Clear empties it): no allocation per message.
    if (op == opText) {
      if (!StreamToUTF8Text(m.FStream)) {
        m.Clear();
        return;
      }
      SwapReceivedText(m.FStream);
      m.Clear();
      if (OnMessage) OnMessage(this, FMsgReceived);
    } else {
      FMsgBinaryReceived.swap(m.FStream);
      m.Clear();
      if (OnBinary) OnBinary(this, FMsgBinaryReceived);
    }
    return;
  }
  std::string payload = std::move(m.FStream);
  m.Clear();
  switch (op) {
    case opClose: {
      FCloseCode = FDecoder.FCloseCode;
      {
        std::lock_guard g(FCS);
        FCloseReason = FDecoder.FCloseReason;
      }
      // The peer started the close handshake: it is always answered (echoing its code, or
      // with no code when it sent none) before the socket closes, whatever CleanDisconnect
      // says. When this side sent its close first, that close was the answer already.
      SendCloseQuietly(FDecoder.FCloseCode != 0 ? FDecoder.FCloseCode : -1);
      DisconnectWithReason({}, kCloseNormal);
      break;
    }
    case opPing:
      if (!FCloseSent.load() && !FDisconnected.load())
        WriteStreamFrame(opPong, AsBytes(payload), false);
      break;
    case opPong:
      HandlePong(payload);
      break;
    default:
      break;
  }
}

bool TqzvWSConnection_Base_Indy::StreamToUTF8Text(std::string& payload) {
  // Invalid UTF-8 always ends the connection with 1007, whatever ValidateUTF8 says.
  if (IsValidUTF8(payload)) return true;
  FailConnection(msg::kWSInvalidUTF8, kCloseInvalidData);
  return false;
}

void TqzvWSConnection_Base_Indy::HandlePong(const std::string& payload) {
  TouchLastPong(std::chrono::system_clock::now());
  // A pong that matches no outstanding ping is ignored.
  if (FQueuePingList.MatchPong(payload)) SetPongText(payload);
}

void TqzvWSConnection_Base_Indy::ReadPlainTCP() {
  std::string chunk;
  if (FPendingPos < FPending.size()) chunk.assign(FPending, FPendingPos);
  FPending.clear();
  FPendingPos = 0;
  ReadBufferedBytes(chunk, -1);
  if (chunk.empty()) return;
  const std::string marker(FTCPEndOfFrame.begin(), FTCPEndOfFrame.end());
  auto deliver = [&](std::string data) {
    FMsgBinaryReceived = std::move(data);
    if (OnBinary) OnBinary(this, FMsgBinaryReceived);
  };
  auto tooBig = [&](size_t size) {
    if (size <= std::min(FMaxMessageSize, kWSMaxMessageSizeLimit)) return false;
    DisconnectWithReason(msg::kWSMessageTooBig, kCloseMessageTooBig);
    return true;
  };
  switch (FTCPEndOfFrameScanBuffer) {
    case TtcpEOFScanBuffer::eofScanNone:
      deliver(std::move(chunk));
      break;
    case TtcpEOFScanBuffer::eofScanLatestBytes:
      FTCPStream += chunk;
      // The message ends when the octets gathered so far end with the marker (also when the
      // marker was split over two reads).
      if (marker.empty() ||
          (FTCPStream.size() >= marker.size() &&
           FTCPStream.compare(FTCPStream.size() - marker.size(), marker.size(), marker) == 0)) {
        deliver(std::exchange(FTCPStream, {}));
      } else if (tooBig(FTCPStream.size())) {
        return;
      }
      break;
    case TtcpEOFScanBuffer::eofScanAllBytes:
      FTCPScan += chunk;
      if (marker.empty()) {
        deliver(std::exchange(FTCPScan, {}));
        break;
      }
      while (!FDisconnected.load()) {
        const size_t p = FTCPScan.find(marker);
        if (p == std::string::npos) break;
        std::string msg = FTCPScan.substr(0, p + marker.size());
        FTCPScan.erase(0, p + marker.size());
        deliver(std::move(msg));
      }
      tooBig(FTCPScan.size());
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Close and disconnect

void TqzvWSConnection_Base_Indy::Close(int32_t aCloseCode) {
  if (FDisconnected.load() || FDoDisconnect.load()) return;
  if (IsFramedTransport(FTransport.load())) {
    // The close handshake: send our close, keep reading (dropping data) until the peer's
    // close arrives, then close TCP; or close it anyway after CloseTimeout.
    FreeQueues();
    if (FCloseSent.load()) return;
    ArmCloseTimer();
    SendCloseFrame(aCloseCode);
  } else {
    SetDisconnected();
    DisconnectWithReason({}, aCloseCode);
  }
}

bool TqzvWSConnection_Base_Indy::TryClose(int32_t aCloseCode) {
  std::unique_lock g(FWriteCS, std::try_to_lock);
  if (!g.owns_lock()) return false;
  Close(aCloseCode);  // FWriteCS is recursive: the frame write takes it again
  return true;
}

void TqzvWSConnection_Base_Indy::Disconnect(int32_t aCloseCode) {
  SetDisconnected();
  DisconnectWithReason({}, aCloseCode);
}

void TqzvWSConnection_Base_Indy::SendCloseFrame(int32_t aCode) {
  if (!IsFramedTransport(FTransport.load())) return;
  // One close frame per connection.
  if (FCloseSent.exchange(true)) return;
  const std::string payload = EncodeClosePayload(aCode);
  WriteStreamFrame(opClose, AsBytes(payload), false);
}

void TqzvWSConnection_Base_Indy::SendCloseQuietly(int32_t aCode) {
  if (FDoDisconnect.load() || !HasTCPConnection()) return;
  // Another writer usually holds the write lock for a moment only, and the close must follow
  // its frame. A writer blocked on a full socket holds it until the socket closes, which
  // follows here: so the wait is bounded, and the close frame is given up after it (the peer
  // then sees TCP end without it).
  if (!FWriteCS.TryAcquireFor(kCloseLockWaitMs)) return;
  std::lock_guard g(FWriteCS, std::adopt_lock);
  try {
    SendCloseFrame(aCode);
  } catch (const std::exception&) {
    // The peer may be gone already; the socket is closed next either way.
  }
}

void TqzvWSConnection_Base_Indy::FailConnection(const std::string& aReason, int32_t aCode) {
  SendCloseQuietly(aCode);
  DisconnectWithReason(aReason, aCode);
}

void TqzvWSConnection_Base_Indy::DisconnectWithReason(const std::string& aReason, int32_t aCode) {
  if (FDoDisconnect.load()) return;
  if (!FDisconnected.load() && !HasTCPConnection()) return;
  if (FDoDisconnect.exchange(true)) return;
  if (!FBeforeDisconnectCalled.exchange(true) && OnBeforeDisconnect) {
    try {
      OnBeforeDisconnect(this, aCode);
    } catch (const std::exception&) {
    }
  }
  SetDisconnected();
  if (FCleanDisconnect) {
    try {
      SendCloseFrame(aCode);
    } catch (const std::exception&) {
    }
  }
  if (Deferring()) {
    // What this reading thread's handlers wrote leaves before the socket closes, as it would
    // have if written at once (the close frame above sent it already when there was one).
    try {
      FlushDeferred(false);
    } catch (const std::exception&) {
    }
  }
  try {
    DisconnectPeer(false);
  } catch (const EIdSilentException&) {
    if (FRaiseDisconnectExceptions) throw;
  }
  StopCloseTimer();
  if (!aReason.empty() && FRaiseDisconnectExceptions) throw TqzvWSException(aReason);
}

void TqzvWSConnection_Base_Indy::DropAfterError() {
  if (FDoDisconnect.load() || FDisconnected.load()) {
    SetDisconnected();
    return;
  }
  FDoDisconnect = true;
  SetDisconnected();
  DisconnectPeer(true);
}

bool TqzvWSConnection_Base_Indy::CheckCloseTimeout() {
  if (!FCloseSent.load() || FDoDisconnect.load()) return false;
  {
    std::lock_guard l(FCloseLock);
    if (FCloseDeadline == std::chrono::steady_clock::time_point{} ||
        std::chrono::steady_clock::now() < FCloseDeadline)
      return false;
  }
  if (FDoDisconnect.exchange(true)) return false;
  // The peer never answered: no close code was received.
  if (FCloseCode.load() == 0) FCloseCode = 1006;
  SetDisconnected();
  try {
    DisconnectPeer(false);
  } catch (const std::exception&) {
  }
  return true;
}

void TqzvWSConnection_Base_Indy::ArmCloseTimer() {
  // No thread of its own: the reading cycle (ReadData, and the owner's read-thread cycle)
  // runs CheckCloseTimeout, which acts once the deadline has passed; a reader asleep until
  // input comes is woken to take the deadline into its wait.
  {
    std::lock_guard l(FCloseLock);
    FCloseDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FCloseTimeout);
  }
  WakeReader();
}

int TqzvWSConnection_Base_Indy::CloseWaitMs() {
  // The deadline alone counts: it is armed just before the close frame is sent.
  if (FDoDisconnect.load()) return -1;
  std::lock_guard l(FCloseLock);
  if (FCloseDeadline == std::chrono::steady_clock::time_point{}) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        FCloseDeadline - std::chrono::steady_clock::now())
                        .count();
  return static_cast<int>(std::clamp<int64_t>(left + 1, 0, INT32_MAX));
}

void TqzvWSConnection_Base_Indy::StopCloseTimer() {
  std::lock_guard l(FCloseLock);
  FCloseDeadline = {};
}

// ---------------------------------------------------------------------------------------------
// Writing

bool TqzvWSConnection_Base_Indy::CanWriteData() const {
  return FEnabled.load() && !FDisconnected.load() && !FCloseSent.load() && HasTCPConnection();
}

void TqzvWSConnection_Base_Indy::LogSuspend() {
  if (OnLogSuspend) OnLogSuspend(true);
}
void TqzvWSConnection_Base_Indy::LogResume() {
  if (OnLogSuspend) OnLogSuspend(false);
}

void TqzvWSConnection_Base_Indy::LogSentText(TOpcode op, std::string_view text) {
  if (!OnLogSent) return;
  std::string line = "[";
  line += OpcodeName(op);
  line += "] ";
  line += text;
  OnLogSent(line);
}

void TqzvWSConnection_Base_Indy::WriteStreamFrame(TOpcode aOpCode,
                                                  std::span<const uint8_t> aPayload,
                                                  bool aMoreFragments, bool aCompressed) {
  bool logPiece;
  {
    std::lock_guard g(FWriteCS);
    logPiece = FLogPieces;
    bool begun = false;
    try {
      BeginWrite();
      begun = true;
      uint8_t first = EncodeFirstOctet(aOpCode, aMoreFragments);
      if (aCompressed && (aOpCode == opText || aOpCode == opBinary))
        FExtensions->EncodeHeader(first);
      const bool defer = (aOpCode == opText || aOpCode == opBinary || aOpCode == opContinuation ||
                          aOpCode == opPong) &&
                         Deferring() &&
                         FDeferred.size() + aPayload.size() + kMaxFrameHeader <= kDeferLimit;
      std::string& out = defer ? FDeferred : FWriteBuffer;
      if (!defer) FWriteBuffer.clear();
      if (FMasked) {
        const auto key = NewMaskKey();
        AppendFrame(out, first, aPayload, &key);
      } else {
        AppendFrame(out, first, aPayload, nullptr);
      }
      if (defer) {
        FHasDeferred = true;
      } else {
        FlushDeferredLocked();
        WriteBytes(FWriteBuffer);
        FlushWrite();
      }
      begun = false;
      EndWrite();
    } catch (const std::exception& e) {
      if (begun) {
        try {
          EndWrite();
        } catch (const std::exception&) {
        }
      }
      if (FWriteBuffer.capacity() > kKeepWriteBuffer) std::string().swap(FWriteBuffer);
      throw TqzvWSException(FormatMessage(msg::kWSErrorWriting, e.what()));
    }
    if (FWriteBuffer.capacity() > kKeepWriteBuffer) std::string().swap(FWriteBuffer);
  }
  if (logPiece)
    LogSentText(aOpCode,
                std::string_view(reinterpret_cast<const char*>(aPayload.data()), aPayload.size()));
}

void TqzvWSConnection_Base_Indy::WriteStreamFragmented(TOpcode aOpCode,
                                                       std::span<const uint8_t> aPayload,
                                                       int32_t aSize, bool aContinue,
                                                       bool aCompressed) {
  const size_t size = aSize > 0 ? static_cast<size_t>(aSize) : aPayload.size();
  // The whole message under the write lock: no other frame of another thread lands between
  // its fragments (control frames wait too).
  std::lock_guard g(FWriteCS);
  // The log gets the whole message once (below), masked as one text: a piece may hold only
  // part of a secret header, which no per-piece masking could recognise.
  FLogPieces = false;
  struct Restore {
    bool& flag;
    ~Restore() { flag = true; }
  } restore{FLogPieces};
  size_t pos = 0;
  bool first = true;
  do {
    const size_t n = std::min(size, aPayload.size() - pos);
    const bool last = pos + n >= aPayload.size();
    const TOpcode op = first && !aContinue ? aOpCode : opContinuation;
    WriteStreamFrame(op, aPayload.subspan(pos, n), !last, first && aCompressed);
    pos += n;
    first = false;
  } while (pos < aPayload.size());
  LogSentText(aOpCode,
              std::string_view(reinterpret_cast<const char*>(aPayload.data()), aPayload.size()));
}

void TqzvWSConnection_Base_Indy::WriteHixie76(std::string_view aText, bool aClosing) {
  std::string out;
  if (aClosing) {
    AppendHixie76Closing(out);
  } else {
    AppendHixie76Text(out, aText);
  }
  WriteRaw(out);
}

void TqzvWSConnection_Base_Indy::WriteRaw(std::string_view aBytes) {
  std::lock_guard g(FWriteCS);
  try {
    BeginWrite();
    FlushDeferredLocked();
    WriteBytes(aBytes);
    EndWrite();
  } catch (const std::exception& e) {
    throw TqzvWSException(FormatMessage(msg::kWSErrorWriting, e.what()));
  }
}

void TqzvWSConnection_Base_Indy::SendData(TOpcode aOpCode, std::span<const uint8_t> aPayload,
                                          size_t aLength, int32_t aSize, TwsStreaming aStreaming) {
  // aLength is what aSize is measured against: UTF-16 units for a text, octets for a binary
  // message (a compressed message is measured in its compressed octets).
  const auto whole = [aSize](size_t length) {
    return aSize <= 0 || static_cast<size_t>(aSize) >= length;
  };
  switch (aStreaming) {
    case stmNone: {
      if (FExtensions->GetCompression()) {
        std::string buf(reinterpret_cast<const char*>(aPayload.data()), aPayload.size());
        // Compressing and writing are one step under the write lock: with context takeover the
        // peer must get the messages in the order they were compressed.
        std::lock_guard g(FWriteCS);
        try {
          FExtensions->WriteStream(buf);
        } catch (const std::exception& e) {
          throw TqzvWSException(FormatMessage(msg::kWSErrorInflating, e.what()));
        }
        if (whole(buf.size()))
          WriteStreamFrame(aOpCode, AsBytes(buf), false, true);
        else
          WriteStreamFragmented(aOpCode, AsBytes(buf), aSize, false, true);
        return;
      }
      if (whole(aLength))
        WriteStreamFrame(aOpCode, aPayload, false);
      else
        WriteStreamFragmented(aOpCode, aPayload, aSize, false);
      break;
    }
    case stmFirst:
      WriteStreamFrame(aOpCode, aPayload, true);
      break;
    case stmContinue:
      WriteStreamFrame(opContinuation, aPayload, true);
      break;
    case stmLast:
      WriteStreamFrame(opContinuation, aPayload, false);
      break;
    case stmContinueAndLast:
      if (whole(aLength))
        WriteStreamFrame(opContinuation, aPayload, false);
      else
        WriteStreamFragmented(opContinuation, aPayload, aSize, true);
      break;
  }
}

void TqzvWSConnection_Base_Indy::SendText(const std::string& aText, int32_t aSize,
                                          TwsStreaming aStreaming) {
  if (!CanWriteData()) return;
  const TwsTransport t = FTransport.load();
  if (t == trpTCP) return WriteRaw(aText);
  if (t == trpSSE) return WriteEventStream({}, aText);
  if (!IsFramedTransport(t) && t != trpHixie76) return;
  if (FSpecification == TwsSpecification::spHixie76) return WriteHixie76(aText, false);
  if (FSpecification != TwsSpecification::spRFC6455) return;
  // A text's piece size counts UTF-16 units; measuring it costs a pass, so only when pieces
  // were asked for.
  SendData(opText, AsBytes(aText), aSize > 0 ? UTF16Length(aText) : aText.size(), aSize,
           aStreaming);
}

void TqzvWSConnection_Base_Indy::SendBinary(std::span<const uint8_t> aStream, int32_t aSize,
                                            TwsStreaming aStreaming) {
  if (!CanWriteData()) return;
  const TwsTransport t = FTransport.load();
  if (t == trpTCP)
    return WriteRaw(
        std::string_view(reinterpret_cast<const char*>(aStream.data()), aStream.size()));
  if (!IsFramedTransport(t) || FSpecification != TwsSpecification::spRFC6455) return;
  SendData(opBinary, aStream, aStream.size(), aSize, aStreaming);
}

void TqzvWSConnection_Base_Indy::SendPing(const std::string& aText) {
  if (!CanWriteData()) return;
  const auto now = std::chrono::system_clock::now();
  TouchLastPing(now);
  const TwsTransport t = FTransport.load();
  if (IsFramedTransport(t)) {
    FQueuePingList.Add(new TqzvPing{now, aText});
    WriteTextFrame(opPing, aText, false);
  } else if (t == trpSSE) {
    WriteEventStream("Ping", aText);
  } else if (t == trpTCP) {
    WriteRaw(aText);
  }
}

void TqzvWSConnection_Base_Indy::WriteEventStream(std::string_view aEvent, std::string_view aText) {
  std::string out;
  AppendEventStreamText(out, aEvent, aText);
  WriteRaw(out);
}

// =============================================================================================
// TqzvWSConnection_Indy

TqzvWSConnection_Indy::~TqzvWSConnection_Indy() = default;

void TqzvWSConnection_Indy::SetIOHandler(platform::IOHandler* handler) {
  FIOHandler = handler;
  if (!handler) return;
  if (auto* b = handler->Binding()) {
    try {
      SetAddresses(b->PeerIP(), b->PeerPort(), b->LocalIP(), b->LocalPort(),
                   b->IPVersion() == platform::TIdIPVersion::Id_IPv6 ? TwsIPVersion::ipV6
                                                                     : TwsIPVersion::ipV4);
    } catch (const std::exception&) {
    }
  }
}

bool TqzvWSConnection_Indy::Active() {
  try {
    auto* h = FIOHandler.load();
    return h && h->Connected();
  } catch (...) {
    return false;
  }
}

size_t TqzvWSConnection_Indy::BufferedCount() const {
  auto* h = FIOHandler.load();
  return h ? h->InputBufferSize() : 0;
}

size_t TqzvWSConnection_Indy::ReadBufferedBytes(std::string& out, int64_t count) {
  auto* h = FIOHandler.load();
  if (!h) return 0;
  const size_t n = h->ReadBufferedBytes(out, count < 0 ? SIZE_MAX : static_cast<size_t>(count));
  AddRecBytes(static_cast<int64_t>(n));
  return n;
}

size_t TqzvWSConnection_Indy::ReceivePayload(std::string& out, size_t want, int ms) {
  auto* h = FIOHandler.load();
  if (!h) return 0;
  try {
    const size_t n = h->ReceiveDirect(out, want, ms);
    AddRecBytes(static_cast<int64_t>(n));
    return n;
  } catch (const EIdException&) {
    // As for WaitForData: a connection this side is ending expects its socket to go.
    if (IsDisconnected() || MustDisconnect() || FDoDisconnect.load()) return 0;
    throw;
  }
}

void TqzvWSConnection_Indy::WakeReader() {
  if (auto* h = FIOHandler.load()) h->Wake();
}

bool TqzvWSConnection_Indy::WaitForData(int ms) {
  auto* h = FIOHandler.load();
  if (!h) return false;
  try {
    return h->CheckForDataOnSource(ms);
  } catch (const EIdException&) {
    // A connection this side is ending expects its socket to go. Any other read failure is
    // the connection's end and must be reported: swallowed, the bytes it took would be lost
    // and the connection would go on as if nothing happened.
    if (IsDisconnected() || MustDisconnect() || FDoDisconnect.load()) return false;
    throw;
  }
}

void TqzvWSConnection_Indy::WriteBytes(std::string_view bytes) {
  auto* h = FIOHandler.load();
  if (!h) throw EIdClosedSocket(msg::kClosedSocket);
  // The reading thread keeps reading while its own write waits for the socket.
  if (Deferring()) {
    h->WriteAsReader(bytes);
  } else {
    h->Write(bytes);
  }
  AddSendBytes(static_cast<int64_t>(bytes.size()));
}

void TqzvWSConnection_Indy::WriteRawLine(std::string_view line) {
  auto* h = FIOHandler.load();
  if (!h) throw EIdClosedSocket(msg::kClosedSocket);
  h->WriteLn(line);
  AddSendBytes(static_cast<int64_t>(line.size() + 2));
}

void TqzvWSConnection_Indy::ClearInputBuffer() {
  if (auto* h = FIOHandler.load()) h->ClearInputBuffer();
}

void TqzvWSConnection_Indy::DisconnectPeer(bool aCallOnDisconnectIfClosed) {
  auto* h = FIOHandler.load();
  if (!h) return;
  SetDisconnected();
  FreeQueues();
  h->WriteBufferClear();
  h->ClearInputBuffer();
  // Closing reports the disconnected status to the owner once per open.
  if (!aCallOnDisconnectIfClosed || h->Opened()) h->Close();
}

void TqzvWSConnection_Indy::ReadData(bool RequireMasked) {
  TqzvWSConnection_Base_Indy::ReadData(RequireMasked);
}

}  // namespace qzv
