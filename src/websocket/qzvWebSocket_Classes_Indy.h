// The WebSocket connection bound to a transport: the reading loop that feeds the frame decoder,
// frame completion into messages, answers to ping, pong and close, the close handshake, the
// write path (whole, fragmented, streamed), the plain-TCP mode, and the log hooks.
//
// How an owner uses it (client or server):
//   auto c = std::make_unique<TqzvWSConnection_Indy>();
//   c->SetIOHandler(&handler);          // the transport connection's I/O handler (not owned)
//   c->SetMasked(true);                 // client side; a server leaves it false
//   c->OnMessage = ...; c->OnBinary = ...;   // the component's handlers
//   c->SetEnabled(true);                // after the opening handshake
//   reading thread, whenever input is buffered:  c->ReadData(/*RequireMasked=*/false);
//   any thread:  c->WriteData("text"); c->Ping("x", 1000); c->Close(1000);
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "qzvPlatform_IOHandler.h"
#include "qzvWebSocket_Classes.h"
#include "qzvWebSocket_Codec.h"
#include "qzvWebSocket_MessageBudget.h"

namespace qzv {

class TqzvWSConnection_Base_Indy : public TqzvWSConnection {
 public:
  TqzvWSConnection_Base_Indy();
  ~TqzvWSConnection_Base_Indy() override;

  // --- reading (REQUIRES: the connection's reading thread) --------------------------------
  // The reading loop: runs the handshake while not enabled, else decodes everything buffered
  // (waiting FReadTimeOut ms for more after the buffer runs dry) until the connection stops.
  // Data frames the handlers write meanwhile on this thread leave before each wait.
  virtual void ReadData(bool RequireMasked);
  // One decoder step over buffered input; false when nothing could be done.
  bool DecodeFrameStep(bool RequireMasked);
  bool DecodeHixie76Step();
  // The opening handshake (client or server); nothing here.
  virtual void DoHandshake() {}
  virtual void AfterRead() {}
  // Milliseconds the reading loop waits for more input once the buffer runs dry.
  virtual int ReadWaitMs() const { return 10; }
  // The close handshake's time-out check: closes TCP when a locally sent close went
  // unanswered for CloseTimeout ms. ReadData runs it; an owner may call it from its read
  // thread's cycle too. Any thread.
  bool CheckCloseTimeout();
  // Milliseconds until a locally sent close times out (0 once due), -1 while none is pending:
  // a reader that sleeps until its socket is readable wakes no later than that. Any thread.
  int CloseWaitMs();

  TqzvWSDecoder& Decoder() { return FDecoder; }
  TqzvWSMsg& CurrentMsg() { return FDecoder.CurrentMsg(); }
  int32_t ReadBufferSize() const { return FReadBufferSize; }
  void SetReadBufferSize(int32_t v) { FReadBufferSize = v > 0 ? v : 16384; }
  uint64_t PayloadLength() { return CurrentMsg().FPayLoadLength; }
  // A budget this connection's messages in assembly share with others (a server's), or null:
  // a message whose frames or inflated octets would pass it fails the connection with 1009,
  // and a large message is let go once its event has run (MsgReceived reads empty then).
  // REQUIRES: before reading starts.
  void SetMessageBudget(std::shared_ptr<TqzvWSMessageBudget> budget) {
    FMessageCharge.SetBudget(std::move(budget));
  }

  // --- transport primitives ---------------------------------------------------------------
  virtual bool HasTCPConnection() const = 0;
  virtual size_t BufferedCount() const = 0;
  // Appends at most count already-buffered octets (count < 0: all); never waits.
  virtual size_t ReadBufferedBytes(std::string& out, int64_t count) = 0;
  // Waits up to ms for more input; false when none came (or the transport is gone).
  virtual bool WaitForData(int ms) = 0;
  // Appends up to want octets of a payload whose length is known: buffered ones first, else
  // waiting up to ms for the transport. Returns how many (0: none came).
  virtual size_t ReceivePayload(std::string& out, size_t want, int ms);
  virtual void WriteBytes(std::string_view bytes) = 0;
  virtual void WriteRawLine(std::string_view line) = 0;
  virtual void ClearInputBuffer() = 0;
  virtual void BeginWrite() { LogSuspend(); }
  virtual void FlushWrite() {}
  virtual void EndWrite() { LogResume(); }
  virtual void LogSuspend();
  virtual void LogResume();

  // --- connection operations --------------------------------------------------------------
  void Close(int32_t aCloseCode) override;
  using TqzvWSConnection::Close;
  void Disconnect(int32_t aCloseCode) override;
  using TqzvWSConnection::Disconnect;
  void DisconnectWithReason(const std::string& aReason, int32_t aCode) override;
  // Fails the connection after a protocol error found while reading: the peer is told why with
  // a close frame carrying aCode (whatever CleanDisconnect says), then the connection ends as
  // DisconnectWithReason does. REQUIRES: the reading thread.
  void FailConnection(const std::string& aReason, int32_t aCode);
  void DropAfterError() override;
  void SendCloseFrame(int32_t aCode) override;
  void SendPing(const std::string& aText) override;
  void SendText(const std::string& aText, int32_t aSize, TwsStreaming aStreaming) override;
  void SendBinary(std::span<const uint8_t> aStream, int32_t aSize,
                  TwsStreaming aStreaming) override;

  // One frame: first octet from the opcode and moreFragments, RSV bits from the extensions
  // when compressed (first frame of a compressed message), the payload masked when FMasked.
  // Built in one buffer and written with one transport write under FWriteCS.
  virtual void WriteStreamFrame(TOpcode aOpCode, std::span<const uint8_t> aPayload,
                                bool aMoreFragments, bool aCompressed = false);
  void WriteTextFrame(TOpcode aOpCode, std::string_view aText, bool aMoreFragments,
                      bool aCompressed = false) {
    WriteStreamFrame(aOpCode, AsBytes(aText), aMoreFragments, aCompressed);
  }
  // Pieces of aSize octets; the first with aOpCode (continuation when continuing a streamed
  // message), the rest continuations, FIN on the piece that reaches the end.
  virtual void WriteStreamFragmented(TOpcode aOpCode, std::span<const uint8_t> aPayload,
                                     int32_t aSize, bool aContinue, bool aCompressed = false);
  virtual void WriteHixie76(std::string_view aText, bool aClosing);
  // The one raw write: the octets as they are, under FWriteCS, with a write failure reported as
  // TqzvWSException (raw TCP data and pings, legacy-draft frames, server-sent events).
  void WriteRaw(std::string_view aBytes);
  // The one data path of text and binary messages over RFC 6455 framing: whole (compressed
  // when agreed, in pieces of aSize when aSize is below aLength) or streamed.
  void SendData(TOpcode aOpCode, std::span<const uint8_t> aPayload, size_t aLength, int32_t aSize,
                TwsStreaming aStreaming);
  // One server-sent event (named aEvent when given) carrying aText, under FWriteCS; the
  // server-sent-events transport's text and ping write.
  void WriteEventStream(std::string_view aEvent, std::string_view aText);

  // Close for a local disconnect that must not wait on the peer: runs Close only when the
  // write lock is free at once (a writer blocked on a full socket holds it); false otherwise.
  bool TryClose(int32_t aCloseCode);

  // True once a close frame was sent (no data frame is written after it).
  bool CloseSent() const { return FCloseSent.load(); }
  bool DoDisconnectFlag() const { return FDoDisconnect.load(); }

  static std::span<const uint8_t> AsBytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }

 protected:
  void ReadLoop(bool RequireMasked);
  virtual void FrameCompleted();
  void DeliverMessage();
  void DeliverFragment();
  // Validates and returns the text of a payload; ends the connection with 1007 when it is not
  // UTF-8 (raises when RaiseDisconnectExceptions); false then.
  bool StreamToUTF8Text(std::string& payload);
  void HandlePong(const std::string& payload);
  void ReadPlainTCP();
  void LogSentText(TOpcode op, std::string_view text);
  // Sends the one close frame of this connection (aCode < 0: without a code) unless a
  // disconnect is under way or another thread is in the middle of a write (which may be
  // blocked on a full socket); a failed write is ignored (the socket closes next anyway).
  void SendCloseQuietly(int32_t aCode);
  // How long the reading thread waits for the write lock to answer or send a close (ms).
  static constexpr int kCloseLockWaitMs = 1000;
  virtual void LogReceived(TOpcode op, std::string_view payload) {}
  bool CanWriteData() const;
  // Sets the deadline after which CheckCloseTimeout closes TCP when the peer's close has not
  // come; StopCloseTimer clears it.
  void ArmCloseTimer();
  void StopCloseTimer();
  TqzvWSDecodeOptions DecodeOptions(bool requireMasked);

  // Brings the budget's count to what the data record holds now; false (the record emptied and
  // the connection failed with 1009) when the budget cannot take it. Reading thread.
  bool ChargeAssembly();
  // After a message's event: a large delivered message is let go, and the budget's count
  // follows. Reading thread.
  void SettleDelivered();

  TqzvWSDecoder FDecoder;              // FWSMessage, FWSControlCode, FWSMSG
  TqzvWSMessageCharge FMessageCharge;  // reading thread
  TqzvHixie76Decoder FHixie76;
  int32_t FReadBufferSize = 16384;
  // Octets taken from the transport for the header states and not yet used by the decoder.
  std::string FPending;
  size_t FPendingPos = 0;
  std::atomic<bool> FDoDisconnect{false};
  std::atomic<bool> FCloseSent{false};
  std::atomic<bool> FBeforeDisconnectCalled{false};
  TqzvThreadListQueuePings FQueuePingList;
  // The write lock: one frame, or one whole fragmented message, at a time. It is not FCS (the
  // lock of the connection's fields): a writer blocked on a full socket holds it, and the
  // reading thread must still reach the fields meanwhile, or a peer that waits for us to read
  // before it reads again would stall both directions until the write time-out.
  TqzvCriticalSection FWriteCS;
  std::string FWriteBuffer;  // guarded by FWriteCS: the frame being built
  // Data frames and pongs the reading thread writes while it handles its input gather here and
  // leave together before it waits for more: one send for a burst of answers, and a handler's
  // write never blocks the reading of what was already received. Other writes send these
  // first, so the order on the wire is the order of the calls. Guarded by FWriteCS; empty
  // whenever the reading thread is outside ReadData.
  std::string FDeferred;
  std::atomic<bool> FHasDeferred{false};  // FDeferred is not empty (set and cleared under FWriteCS)
  // This thread is this connection's reading thread inside ReadData.
  bool Deferring() const;
  // Sends what was deferred. REQUIRES: FWriteCS held, inside BeginWrite (the log stays
  // suspended while frame octets go out). A failure drops it and raises.
  void FlushDeferredLocked();
  // The reading thread's flush: before it waits (wait false: skipped while another thread
  // holds the write lock, which sends these first) and when it leaves ReadData (wait true).
  void FlushDeferred(bool wait);
  bool FLogPieces = true;  // guarded by FWriteCS: each frame written gets its own log line
  std::string FTCPScan;    // plain-TCP eofScanAllBytes buffer (reading thread)
  std::string FTCPStream;  // plain-TCP eofScanLatestBytes message (reading thread)

  // The close handshake's deadline (zero: none); the reading cycle checks it.
  std::mutex FCloseLock;
  // Guards the extension's inflate side (the reading thread's); the deflate side is under
  // FWriteCS. Neither is held while the other direction waits on the socket.
  std::mutex FInflateLock;
  std::chrono::steady_clock::time_point FCloseDeadline{};  // guarded by FCloseLock
};

// The connection bound to one transport connection: an I/O handler (not owned; the owner -- the
// TCP client or the server's accepted socket -- keeps it alive longer than this connection).
class TqzvWSConnection_Indy : public TqzvWSConnection_Base_Indy {
 public:
  TqzvWSConnection_Indy() = default;
  explicit TqzvWSConnection_Indy(platform::IOHandler* handler) { SetIOHandler(handler); }
  ~TqzvWSConnection_Indy() override;

  // Binds the connection; reads the addresses from the socket when there is one.
  void SetIOHandler(platform::IOHandler* handler);
  platform::IOHandler* IOHandler() const { return FIOHandler.load(); }
  int32_t ReadTimeOut() const { return FReadTimeOut; }
  void SetReadTimeOut(int32_t ms) { FReadTimeOut = ms; }
  int ReadWaitMs() const override { return FReadTimeOut; }

  bool Active() override;
  bool HasTCPConnection() const override { return FIOHandler.load() != nullptr; }
  size_t BufferedCount() const override;
  size_t ReadBufferedBytes(std::string& out, int64_t count) override;
  bool WaitForData(int ms) override;
  // Received straight into out when nothing is buffered: a large payload is copied once.
  size_t ReceivePayload(std::string& out, size_t want, int ms) override;
  void WriteBytes(std::string_view bytes) override;
  void WriteRawLine(std::string_view line) override;
  void ClearInputBuffer() override;
  void DisconnectPeer(bool aCallOnDisconnectIfClosed) override;
  void ReadData(bool RequireMasked) override;
  void WakeReader() override;

 private:
  std::atomic<platform::IOHandler*> FIOHandler{nullptr};
  int32_t FReadTimeOut = 10;
};

}  // namespace qzv
