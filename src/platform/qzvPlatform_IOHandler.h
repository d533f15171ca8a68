// The I/O handler of a connection: an input buffer filled from the top layer of a ByteStream
// stack (TCP socket, then optionally a proxy tunnel, then optionally TLS), reads that take only
// what is buffered or wait with a time-out, buffered writes, and an intercept chain that sees the
// plain bytes going both ways (traffic log, throttle).
//
// Threads: one reader (the connection's read thread, or the thread that runs a handshake) fills
// and consumes the input buffer; writers may be any threads, serialised by the caller (the
// WebSocket connection writes each frame under its own lock). Clearing the buffers, Close and
// the queries are safe from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qzvPlatform_Socket.h"
#include "qzvPlatform_Stream.h"
#include "qzvThreadSafety.h"

namespace qzv::platform {

// Sees every chunk of plain bytes that passes the I/O handler, after it was received and
// before it is sent, and the coming up and going down of the connection. Intercepts chain: each
// passes on to the next after doing its own work. Called on the reading and writing threads.
class Intercept {
 public:
  virtual ~Intercept() = default;

  // The next intercept of the chain (not owned; the owner of both keeps it alive), or null.
  void SetIntercept(Intercept* next) { next_ = next; }
  Intercept* NextIntercept() const { return next_; }

  // The handler calls these; they run this intercept's step, then the chain's next.
  void ConnectChain();
  void DisconnectChain();
  void ReceiveChain(std::string_view data);
  void SendChain(std::string_view data);

 protected:
  virtual void Connected() {}
  virtual void Disconnected() {}
  virtual void Received(std::string_view data) {}
  virtual void Sending(std::string_view data) {}

 private:
  Intercept* next_ = nullptr;
};

// Status of the connection as the status callback reports it.
enum class TIdStatus { hsConnected, hsDisconnected };

class IOHandler {
 public:
  IOHandler();
  ~IOHandler();
  IOHandler(const IOHandler&) = delete;
  IOHandler& operator=(const IOHandler&) = delete;

  // Takes the top of a connected layer stack; binding is its bottom TCP socket (owned by the
  // stack, kept alive by it) or null when the bottom is not a socket (memory streams in tests).
  // Empties both buffers, forgets an earlier peer close, tells the intercept chain.
  // REQUIRES: no reader inside this handler (the previous read thread has ended).
  void Open(ByteStreamPtr stream, TcpSocket* binding);
  // Closes the stack (waking a reader blocked in it); reports hsDisconnected and tells the
  // intercept chain once per Open. The layers stay allocated until the next Open or the
  // handler's destruction, so a reader still inside them never touches freed memory.
  void Close();
  // Shuts the bottom socket down without closing the stack or reporting anything: a writer
  // blocked on a full socket and a reader waiting for bytes return with an error at once.
  // Close still follows. Without a bottom socket (memory streams) it closes the stack. Any
  // thread.
  void Shutdown();
  // Ends a wait of the reader for input (it returns with nothing) without closing anything,
  // so that it looks at its flags and deadlines. Without a bottom socket it does nothing.
  // Any thread.
  void Wake();
  // Gives back the input buffer's memory when nothing is buffered, so that an idle connection
  // holds none; the reader calls it before a long wait. Reader only.
  void ShrinkIdle();
  // Open was called and Close was not since.
  bool Opened() const { return opened_.load(); }
  // Opened and the peer has not been seen closing the connection.
  bool Connected() const { return opened_.load() && !closedGracefully_.load(); }
  // A read saw the peer close the connection cleanly.
  bool ClosedGracefully() const { return closedGracefully_.load(); }
  // The bottom socket, for options and addresses; null when none. Valid while this handler
  // holds its stack (until the next Open or destruction).
  TcpSocket* Binding() const { return binding_.load(); }

  // Milliseconds a waiting read (ReadBytes, ReadLn, Capture) may wait; -1 without limit.
  int ReadTimeout() const { return readTimeout_.load(); }
  void SetReadTimeout(int ms) { readTimeout_ = ms; }

  // Largest piece handed to the stack or taken from it in one go (and so seen by the intercept
  // chain as one chunk); a throttle keeps it small so that its pauses stay short.
  size_t MaxChunk() const { return maxChunk_.load(); }
  void SetMaxChunk(size_t octets) { maxChunk_ = octets == 0 ? SIZE_MAX : octets; }

  // Intercept chain head (not owned; the owner keeps it alive while this handler is open).
  void SetIntercept(Intercept* intercept) { intercept_ = intercept; }
  Intercept* GetIntercept() const { return intercept_.load(); }

  // Called with hsDisconnected when Close runs or when CheckForDisconnect finds the peer gone;
  // on whichever thread did that. Set before Open.
  std::function<void(TIdStatus)> OnStatus;

  // --- input ---------------------------------------------------------------------------
  bool InputBufferIsEmpty() const;
  size_t InputBufferSize() const;
  void ClearInputBuffer();
  // Moves whatever the stack can give into the input buffer, waiting at most timeoutMs (0: do
  // not wait, -1: no limit) for the first bytes. Returns true when bytes arrived. A clean close
  // by the peer is remembered (see CheckForDisconnect), not raised. Throws EIdClosedSocket when
  // this side has closed the handler, EIdSocketError on failures.
  bool CheckForDataOnSource(int timeoutMs);
  // Waits, consuming nothing, until input may be there: the socket is readable, a layer holds
  // bytes, the peer closed, or (unless onlyNew) the buffer holds some; or it is woken (Wake), or
  // timeoutMs pass (-1: no limit). Then a CheckForDataOnSource(0) takes what came. Returns
  // false when woken or timed out. Without a bottom socket (memory streams) it returns true
  // at once. Reader only.
  bool WaitForInput(int timeoutMs, bool onlyNew = false);
  bool HasSocket() const { return binding_.load() != nullptr; }
  // For a reader that knows how many octets belong to what it is reading (the rest of a large
  // message): appends up to `want` octets to out, buffered ones first; with none buffered it
  // receives straight into out, waiting at most timeoutMs, so the octets are copied once.
  // Returns how many it appended (0: none came in time, or the peer closed, as for
  // CheckForDataOnSource).
  size_t ReceiveDirect(std::string& out, size_t want, int timeoutMs);
  // When the peer was seen closing, closes this side (reporting hsDisconnected once). Then,
  // when the connection is gone and raiseIfDisconnected is true, throws EIdConnClosedGracefully
  // (the peer closed it) or EIdClosedSocket (this side did) -- but only once the input buffer is
  // empty, unless ignoreBuffer is true.
  void CheckForDisconnect(bool raiseIfDisconnected = true, bool ignoreBuffer = false);

  // Reads that take only buffered bytes; they never wait. Return how many were taken.
  size_t ReadBufferedBytes(uint8_t* dst, size_t n);
  size_t ReadBufferedBytes(std::string& out, size_t n);  // appends
  // Runs f over the buffered bytes where they lie and discards as many as it returns. f runs
  // under the input lock: it must not call into this handler. Returns what f returned.
  template <class F>
  size_t ConsumeBuffered(F&& f) {
    std::lock_guard lock(inLock_);
    const size_t used = f(std::string_view(in_).substr(inPos_));
    inPos_ += std::min(used, in_.size() - inPos_);
    return used;
  }
  // A copy of up to max buffered bytes, leaving them in the buffer.
  std::string PeekInputBuffer(size_t max = SIZE_MAX) const;
  // Discards up to n buffered bytes.
  size_t DiscardBufferedBytes(size_t n);

  // Reads that wait for the bytes to arrive, at most timeoutMs in total (-2: ReadTimeout()).
  // Throw EIdReadTimeout when the time runs out, EIdConnClosedGracefully when the peer closed
  // before enough bytes came.
  void ReadBytes(std::string& out, size_t n, int timeoutMs = -2);  // appends
  uint8_t ReadByte(int timeoutMs = -2);
  // One line ending at LF, without the LF and a CR before it; maxLen bounds the line (throws
  // EIdException with kHeaderTooLarge when exceeded).
  std::string ReadLn(int timeoutMs = -2, size_t maxLen = 65536);
  // Reads lines up to and including an empty line into lines (the empty line is not added).
  // maxBytes bounds the octets of the whole block; exceeding it throws EIdException.
  void Capture(std::vector<std::string>& lines, size_t maxBytes = 65536, int timeoutMs = -2);

  // --- output --------------------------------------------------------------------------
  // Sends at once, or appends to the write buffer while one is open. Throws EIdClosedSocket
  // when not open, EIdSocketError on failures.
  void Write(std::span<const uint8_t> data);
  void Write(std::string_view text);
  // Write for the reader itself (the thread that fills the input buffer): while the socket
  // cannot take more, what arrives is moved into the input buffer (up to a bound), so a peer
  // that stops reading until its own sends are read does not stall both directions.
  void WriteAsReader(std::string_view text);
  // text followed by CR LF.
  void WriteLn(std::string_view text = {});
  // While open, writes gather in the buffer until flushed, so a message leaves in one send.
  void WriteBufferOpen();
  void WriteBufferFlush();  // sends what is gathered; the buffer stays open
  void WriteBufferClose();  // flushes and ends buffering
  void WriteBufferClear();  // discards what is gathered and ends buffering; any thread
  bool WriteBufferingActive() const;

 private:
  std::shared_ptr<ByteStream> Stream() const;
  // Sends through the intercept chain and the stack; serialised by sendLock_.
  void SendNow(std::string_view data, bool asReader = false);
  int EffectiveTimeout(int timeoutMs) const { return timeoutMs == -2 ? ReadTimeout() : timeoutMs; }
  // Waits until the buffer holds at least n bytes or the deadline passes.
  void WaitForBytes(size_t n, int timeoutMs);
  void ReportDisconnected();

  mutable TqzvMutex streamLock_;
  std::shared_ptr<ByteStream> stream_ QZV_GUARDED_BY(streamLock_);
  std::atomic<TcpSocket*> binding_{nullptr};
  std::atomic<bool> opened_{false};
  std::atomic<bool> closedGracefully_{false};
  std::atomic<bool> reportedDown_{true};
  std::atomic<int> readTimeout_{-1};
  std::atomic<size_t> maxChunk_{SIZE_MAX};
  std::atomic<Intercept*> intercept_{nullptr};

  mutable TqzvMutex inLock_;
  std::string in_ QZV_GUARDED_BY(inLock_);  // bytes [inPos_, size) are unread
  size_t inPos_ QZV_GUARDED_BY(inLock_) = 0;
  std::string chunk_;                // reader-only scratch for CheckForDataOnSource
  std::exception_ptr pendingError_;  // reader-only: a failure after bytes were taken

  TqzvMutex sendLock_ QZV_ACQUIRED_AFTER(writeLock_);  // serialises sends on the stack
  mutable TqzvMutex writeLock_;
  std::string wbuf_ QZV_GUARDED_BY(writeLock_);
  bool buffering_ QZV_GUARDED_BY(writeLock_) = false;
};

}  // namespace qzv::platform
