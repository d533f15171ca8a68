// The bottom layer of every connection: a TCP socket as a ByteStream, with name resolution,
// connect with a time-out over IPv4 or IPv6, the socket options the transport sets (keep-alive,
// Nagle, send time-out, a bound local port range) and the address queries of the binding.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "qzvPlatform_SendQueue.h"
#include "qzvPlatform_Stream.h"
#include "qzvThreadSafety.h"

namespace qzv::platform {

// Address family of a connection.
enum class TIdIPVersion { Id_IPv4, Id_IPv6 };

struct ConnectOptions {
  std::string host;
  uint16_t port = 0;
  TIdIPVersion ipVersion = TIdIPVersion::Id_IPv4;
  // Milliseconds; 0 (or less) leaves the limit to the operating system.
  int connectTimeoutMs = 0;
  // Local port range to bind before connecting; 0/0 lets the system choose.
  uint16_t boundPortMin = 0;
  uint16_t boundPortMax = 0;
};

// Ends a TcpSocket::Connect under way on another thread at once, in its TCP stage (a SYN that
// is never answered, a listener whose backlog is full): the connect waits on the socket and on
// this object's eventfd together. An abort stays in force until Reset, so an abort that comes
// before the connect has begun still ends it. Abort and Reset: any thread; the object outlives
// every connect that waits on it.
class ConnectAbort {
 public:
  ConnectAbort();  // throws EIdSocketError when the system gives no eventfd
  ~ConnectAbort();
  ConnectAbort(const ConnectAbort&) = delete;
  ConnectAbort& operator=(const ConnectAbort&) = delete;

  void Abort();
  void Reset();
  bool Aborted() const;
  // The descriptor a connect polls (readable while aborted).
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

class TcpSocket final : public ByteStream {
 public:
  // Resolves opts.host in the family of opts.ipVersion and connects to the first address that
  // accepts within the time-out. Throws EIdSocketError (resolve, refusal, bind, other OS errors,
  // the OS reason in the message) or EIdConnectTimeout.
  static std::unique_ptr<TcpSocket> Connect(const ConnectOptions& opts);
  // The same, and abort.Abort() on another thread ends the wait for the peer at once with
  // EIdSocketError (msg::kConnectAborted). Name resolution is not interrupted.
  static std::unique_ptr<TcpSocket> Connect(const ConnectOptions& opts, const ConnectAbort& abort);

  // Takes ownership of a connected socket (e.g. one end of a socketpair, or an accepted socket).
  // wakeDescriptor false: no eventfd of its own (a socket run by a reactor is woken through
  // SetWakeHandler instead, and costs one descriptor, not two).
  explicit TcpSocket(int fd, bool wakeDescriptor = true);
  ~TcpSocket() override;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  void Send(std::span<const uint8_t> data) override;
  // Sends without blocking and, while the socket is full, waits for room or input; the send
  // time-out counts from the last progress, as for Send. Once readable() has said no, a send
  // that moves nothing for 10 s fails (ETIMEDOUT): a peer that sends without reading would
  // otherwise hold the reader for ever.
  void SendReading(std::span<const uint8_t> data, const std::function<bool()>& readable) override;
  size_t Receive(std::string& out, size_t max, int timeoutMs) override;
  // Tries the socket before waiting on it: the caller expects the bytes (the rest of a
  // message), so most calls find them there and cost one system call.
  size_t ReceiveInto(uint8_t* dst, size_t max, int timeoutMs) override;
  // Shuts the socket down and wakes a Receive/Send blocked on another thread; the descriptor is
  // released as soon as no call is inside it any more. With a send queue, the owner's Close
  // first lets what waits leave (bounded by the send time-out since the last progress);
  // another thread's Close discards it.
  void Close() override;
  // Ends a wait of the owner's Receive (it returns 0, "nothing yet") without closing anything,
  // so that the owner looks at its flags, deadlines and send queue. Any thread; a wake while
  // nobody waits ends the next wait at once.
  void Wake();
  // Waits until the socket is readable (or at its end), it is woken, or timeoutMs pass (-1:
  // no limit), consuming nothing. True when readable; false when woken or timed out. Throws
  // EIdClosedSocket once the socket is closed or shut down here.
  bool WaitReadable(int timeoutMs);
  // Wake calls handler instead (on the waking thread, without this socket's locks): the reactor
  // that runs this socket schedules its step. Any thread.
  void SetWakeHandler(std::function<void()> handler);

  // A send queue makes writes of other threads than the owner never wait on the peer: what
  // the socket cannot take at once waits in the queue and leaves when the owner's next wait
  // (Receive) finds room, or with the next write. The owner's own writes wait only while the
  // queue would pass limitBytes. The peer is dropped (the socket shut down) when the queue
  // passes limitBytes on another thread's write, or makes no progress for the send time-out.
  // REQUIRES: called once, by the owner (the thread that will read the socket), before any
  // other thread writes.
  // ownerWaits false: no thread is the owner (a reactor's workers take turns with the socket),
  // so no write ever waits; the reactor flushes with FlushQueue when the socket has room.
  void EnableSendQueue(size_t limitBytes, bool ownerWaits = true);
  // The owner hands the socket over (to a reactor): from here no write waits on the peer, as
  // with ownerWaits false, until a thread claims it again.
  void ReleaseOwner() { owner_.store(std::thread::id{}, std::memory_order_relaxed); }
  // The calling thread owns the socket until ReleaseOwner: a reactor's worker, for the length
  // of one step of the connection, so that a message larger than the queue's bound written in
  // that step waits for room (holding that worker, never the reactor) instead of dropping the
  // peer. Other threads' writes still never wait.
  void ClaimOwner() { owner_.store(std::this_thread::get_id(), std::memory_order_relaxed); }
  // A send queue for a client's socket, whose writers are the application's threads and the
  // reading thread: no write waits on the peer inside Send (the whole write joins the queue,
  // so frames never interleave and a TLS layer above never holds its lock across a wait), and
  // no write drops the peer for the size of the queue. A writer then waits in WaitQueueRoom,
  // outside the locks of the layers above, until the queue holds at most limitBytes. Whoever
  // waits on the socket (Receive, WaitReadable, WaitQueueRoom) lets the queue out as room
  // appears. REQUIRES: called before any thread writes.
  void EnableWriterQueue(size_t limitBytes);
  bool WritersWait() const { return writersWait_; }
  // With EnableWriterQueue: returns once the queue holds at most its limit, letting it out as
  // room appears. For the reading thread (readable set) only what the reading thread itself
  // queued counts, so another thread's large write never holds it; readable takes what arrives
  // meanwhile, as SendReading does, and once it may take no more input it waits at most 10 s
  // without progress (ETIMEDOUT). Throws as Send does when the queue failed or made no progress
  // for the send time-out. Without a writer queue it returns at once.
  void WaitQueueRoom(const std::function<bool()>* readable);
  // Marks the writes of the calling thread, for its scope, as the reading thread's (those that
  // reach this socket through a layer such as TLS, which does not pass the reader on).
  class ReaderWrites {
   public:
    ReaderWrites();
    ~ReaderWrites();
    ReaderWrites(const ReaderWrites&) = delete;
    ReaderWrites& operator=(const ReaderWrites&) = delete;

   private:
    bool FWas;
  };
  // Lets out what the socket takes now, without waiting, from any thread. Drops the peer
  // (shuts the socket down) when the queue failed or made no progress for the send time-out.
  // Returns whether octets still wait; *stallAt tells when the queue counts as stalled if it
  // makes no progress (unset without a send time-out).
  bool FlushQueue(std::chrono::steady_clock::time_point* stallAt);
  // Waits until the queue is empty, it fails, or no progress came for the send time-out (10 s
  // without one): what a close lets out first. Any thread; never throws.
  void Drain() { DrainQueue(); }
  // Keeps the descriptor open (its number valid) until Unpin, even across Close: for a reactor
  // that has it registered. Returns -1 when the socket is closed already.
  int Pin();
  void Unpin() { Leave(); }
  // Octets waiting in the send queue.
  size_t QueuedBytes() const;
  bool IsOpen() const override { return !closed_.load(); }
  int Handle() const override;
  // Shuts both directions down (shutdown(2)) without releasing the descriptor: a Send blocked
  // on a full socket returns with an error, a waiting Receive throws EIdClosedSocket, and every
  // later call fails. For a local disconnect that must not wait on the peer. Any thread.
  void Shutdown();

  // Socket options. Each throws EIdSocketError when the system refuses it.
  // Keep-alive probes after timeMs of idleness, then every intervalMs (rounded up to seconds,
  // at least 1 s, as the system counts them).
  void SetKeepAliveValues(bool enabled, int timeMs, int intervalMs);
  // UseNagle false sets TCP_NODELAY.
  void SetUseNagle(bool useNagle);
  // SO_SNDTIMEO in milliseconds (0: no limit); a send that stalls that long fails.
  void SetSendTimeout(int ms);

  // The binding: addresses as numeric text, ports in host order. Empty / 0 when unknown.
  std::string PeerIP() const;
  uint16_t PeerPort() const;
  std::string LocalIP() const;
  uint16_t LocalPort() const;
  TIdIPVersion IPVersion() const;

 private:
  // Both Connects: abortFd is ConnectAbort's descriptor, or -1.
  static std::unique_ptr<TcpSocket> ConnectWith(const ConnectOptions& opts, int abortFd);
  // Waits (unless tryFirst finds bytes at once) and receives up to max octets into dst.
  size_t ReceiveWaiting(void* dst, size_t max, int timeoutMs, bool tryFirst);
  // Send and SendReading with a send queue (readable null: not reading meanwhile).
  void QueuedSend(std::span<const uint8_t> data, const std::function<bool()>* readable);
  // The owner waits until the queue is empty, it fails, or no progress came for the send
  // time-out. Never throws.
  void DrainQueue();
  // Flushes what the socket takes now. Returns false (and drops the peer's queue) on a failure
  // or when the queue made no progress for the send time-out.
  bool FlushLocked(bool* stalled) QZV_REQUIRES(queueMu_);
  // Clears the queue and marks the peer dropped; the caller shuts the socket down after
  // letting queueMu_ go.
  void DropLocked() QZV_REQUIRES(queueMu_);
  // Takes a pending wake; true when there was one.
  bool TakeWake();
  bool IsOwner() const {
    return queueLimit_ > 0 && owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }
  // Whether the calling thread lets the queue out in its waits: the owner, or anyone with a
  // writer queue.
  bool FlushesInWaits() const { return writersWait_ || IsOwner(); }
  // Lets out what the socket takes now. True when octets still wait; *stallAt is when the
  // queue counts as stalled without progress (unset without a send time-out; now when the
  // queue failed or was dropped).
  bool QueuePending(std::chrono::steady_clock::time_point* stallAt);
  // Marks a call as inside the descriptor; false when the socket is already closed.
  bool Enter();
  void Leave();
  // Leaves at the end of the scope of a call that entered.
  struct Inside {
    TcpSocket* s;
    ~Inside() { s->Leave(); }
  };
  void ReleaseFd() QZV_REQUIRES(mu_);  // closed_ set, busy_ == 0

  mutable TqzvMutex mu_;  // guards fd_ release against calls that are inside it
  int fd_ = -1;           // released under mu_; stable while busy_ > 0
  int wakeFd_ = -1;       // eventfd written by Close and Wake to end a blocked poll
  std::shared_ptr<const std::function<void()>> wakeHandler_ QZV_GUARDED_BY(mu_);
  int busy_ QZV_GUARDED_BY(mu_) = 0;
  bool shutDown_ QZV_GUARDED_BY(mu_) = false;  // Shutdown ran
  std::atomic<int> sendTimeoutMs_{0};          // what SetSendTimeout set (0: no limit)
  bool ShutDown() const {
    std::lock_guard lock(mu_);
    return shutDown_;
  }
  std::atomic<bool> closed_{false};

  // The send queue (see EnableSendQueue). queueLimit_ is set before other threads write and
  // never changes after; owner_ too, except that ReleaseOwner clears it once.
  size_t queueLimit_ = 0;  // 0: no queue, writes wait as a blocking socket does
  std::atomic<std::thread::id> owner_{};
  bool writersWait_ = false;                           // EnableWriterQueue
  mutable TqzvMutex queueMu_ QZV_ACQUIRED_AFTER(mu_);  // a leaf: nothing is taken under it
  SendQueue queue_ QZV_GUARDED_BY(queueMu_);
  bool dropped_ QZV_GUARDED_BY(queueMu_) = false;
  // Writer queue: octets ever queued, and where each of the reading thread's queued writes
  // ends in that count (with its size), so that its own backlog is known.
  uint64_t appended_ QZV_GUARDED_BY(queueMu_) = 0;
  std::deque<std::pair<uint64_t, size_t>> readerAppends_ QZV_GUARDED_BY(queueMu_);
  size_t ReaderBacklogLocked() QZV_REQUIRES(queueMu_);
};

// Connected pair of local stream sockets, for tests and for in-process pipes. Throws
// EIdSocketError on failure.
std::pair<std::unique_ptr<TcpSocket>, std::unique_ptr<TcpSocket>> SocketPair();

// "Socket Error # <errno>\n<reason>" as used in the transport's error messages.
std::string SocketErrorText(int err);

}  // namespace qzv::platform
