#include "qzvTCP_Client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <thread>

#include "qzvBase_Exceptions.h"
#include "qzvWebSocket_Messages.h"

namespace qzv {

using platform::TIdStatus;

namespace {
// How long Disconnect and Connect wait for a read thread to end by itself before they close
// the socket under it (a read callback blocked in a waiting read, e.g. a stalled handshake).
constexpr int kReadThreadGraceMs = 200;
// One slice of the read thread's wait for bytes on a stream without a socket (memory streams
// in tests), which cannot be woken; a socket's wait has no slices.
constexpr int kReadSliceMs = 10;
}  // namespace

// ---------------------------------------------------------------------------------------------
// TqzvTCPReadThread

TqzvTCPReadThread::TqzvTCPReadThread(TqzvIdTCPClient* client, TqzvTCPMode mode)
    : TqzvIdThread(true), FClient(client), FTCPMode(mode) {}

TqzvTCPReadThread::~TqzvTCPReadThread() {
  // Run touches this object's members: stop the loop before they go.
  TqzvIdThread::TerminateAndWaitFor();
}

void TqzvTCPReadThread::SetReadSocket(bool value) {
  if (!value) FReadEpoch.fetch_add(1);
  FReadSocket = value;
  WakeUp();
  // A wait for input ends too: reading off must not wait for the next byte to take effect.
  FClient->IOHandler().Wake();
}

void TqzvTCPReadThread::ForceTerminate() {
  TqzvIdThread::Terminate();
  FClient->IOHandler().Wake();
}

void TqzvTCPReadThread::Terminate() {
  if (FTCPMode == TqzvTCPMode::tcpmCommands || FExecuted.load()) {
    TqzvIdThread::Terminate();
    FClient->IOHandler().Wake();
  } else {
    // Too early: the thread ends when the socket closes. Remembered so that a thread that
    // never gets to read (its socket already gone) still ends.
    FTerminateIgnored = true;
  }
}

void TqzvTCPReadThread::DoReadMessage() {
  if (!FOnReadMessage) return;
  if (!BeginHandler()) return;
  struct End {
    TqzvTCPReadThread* t;
    ~End() { t->EndHandler(); }
  } end{this};
  FOnReadMessage(FClient);
}

void TqzvTCPReadThread::DoReadException(const std::exception& E) {
  if (!FOnReadException) return;
  // The thread is terminated by now in the default mode, so BeginHandler would refuse; the
  // report must still run once.
  FIsExecuting = true;
  struct End {
    TqzvTCPReadThread* t;
    ~End() { t->FIsExecuting = false; }
  } end{this};
  FOnReadException(FClient, E);
}

void TqzvTCPReadThread::HandleError(const std::exception& E, bool silent, uint64_t epoch) {
  if (FreeOnTerminate()) return;  // disposed of by its owner: nobody to report to
  if (FTCPMode == TqzvTCPMode::tcpmCommands) {
    // Reading was switched off (a disconnect, maybe a reconnect since) while this cycle ran:
    // its failure is the disconnect itself, not news.
    if (FReadEpoch.load() != epoch) return;
    if (!FReadSocket.exchange(false)) return;
  } else if (!Terminated()) {
    TqzvIdThread::Terminate();
  }
  try {
    DoReadException(E);
  } catch (...) {
    // A handler failure must not escape the thread.
  }
  (void)silent;  // default mode: the terminated flag ends the loop; commands mode: swallowed
}

void TqzvTCPReadThread::Run() {
  FExecuted = true;
  const uint64_t epoch = FReadEpoch.load();
  try {
    if (!Terminated() && FOnReadThread) FOnReadThread(FClient);
    // Once terminated, the owner may be gone (disposed of from inside a callback): touch
    // nothing of it any more.
    if (Terminated()) return;
    platform::IOHandler& io = FClient->IOHandler();
    if (FTCPMode == TqzvTCPMode::tcpmDefault && FTerminateIgnored.load() && !io.Opened()) {
      TqzvIdThread::Terminate();  // the early request, now that the socket is gone
      return;
    }
    if (!FReadSocket.load()) {
      // Idle until reading is switched on or the thread is terminated (both wake this wait).
      SleepUntil([this] { return FReadSocket.load(); }, -1);
      return;
    }
    // Wait for bytes when none wait, or when the last callback could not use what waits (a
    // partial message): never spin on an unchanged buffer.
    if (!Terminated() && (io.InputBufferIsEmpty() || FNoProgress)) {
      if (io.HasSocket()) {
        // Asleep until the socket is readable or someone wakes this thread (reading switched
        // off, terminated, a message queued, a close sent); the layer above bounds the wait
        // by its next deadline. The wait holds no lock: only the read below does.
        const int limit = FOnWaitLimit ? FOnWaitLimit(FClient) : -1;
        io.WaitForInput(limit, /*onlyNew=*/FNoProgress);
        if (Terminated()) return;
        std::lock_guard guard(FClient->CS());
        // Checked again under the lock: an owner that switched reading off and then took the
        // lock knows that no read is under way and none starts.
        if (FReadSocket.load()) io.CheckForDataOnSource(0);
      } else {
        std::lock_guard guard(FClient->CS());
        if (FReadSocket.load()) io.CheckForDataOnSource(kReadSliceMs);
      }
    }
    FNoProgress = false;
    if (!Terminated() && !io.InputBufferIsEmpty()) {
      const size_t before = io.InputBufferSize();
      DoReadMessage();
      if (Terminated()) return;
      FNoProgress = !io.InputBufferIsEmpty() && io.InputBufferSize() == before;
    }
    if (Terminated()) return;
    io.CheckForDisconnect(true, false);
    // The peer is gone and what is left can never be used: report the end now.
    if (FNoProgress && io.ClosedGracefully()) io.CheckForDisconnect(true, true);
  } catch (const EIdSilentException& e) {
    HandleError(e, true, epoch);
  } catch (const std::exception& e) {
    HandleError(e, false, epoch);
  }
}

// ---------------------------------------------------------------------------------------------
// TqzvIdLogFileBase

TqzvIdLogFileBase::~TqzvIdLogFileBase() {
  std::lock_guard guard(FLock);
  if (FFile) std::fclose(FFile);
  FFile = nullptr;
}

void TqzvIdLogFileBase::SetFilename(const std::string& value) {
  std::lock_guard guard(FLock);
  if (FFile == nullptr) FFilename = value;
}

void TqzvIdLogFileBase::SetActive(bool value) {
  std::lock_guard guard(FLock);
  if (value == (FFile != nullptr)) return;
  if (value) {
    FFile = std::fopen(FFilename.c_str(), "ab");
    if (FFile == nullptr) {
      FActive = false;
      throw EIdException(platform::SocketErrorText(errno) + " " + FFilename);
    }
    FActive = true;
  } else {
    std::fclose(FFile);
    FFile = nullptr;
    FActive = false;
  }
}

void TqzvIdLogFileBase::LogStatus(std::string_view text) {
  std::string line = "Stat ";
  line.append(text);
  line.append("\r\n");
  WriteRaw(line);
}

namespace {
std::string LocalDateTimeText() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}
}  // namespace

void TqzvSecretMasker::Feed(std::string_view data, std::string& out) {
  static constexpr std::string_view kSecretHeaders[] = {"authorization:", "passcode:"};
  out.reserve(out.size() + data.size());
  for (const char ch : data) {
    if (ch == '\n' || ch == '\r') {
      FMasking = false;
      FRecent.clear();
      out.push_back(ch);
      continue;
    }
    if (FMasking) {
      // Spaces between the name and the value stay; the value becomes one mark.
      if (!FMarked && ch == ' ') {
        out.push_back(ch);
      } else if (!FMarked) {
        out.append("********");
        FMarked = true;
      }
      continue;
    }
    out.push_back(ch);
    FRecent.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    if (FRecent.size() > kRecentMax) FRecent.erase(0, FRecent.size() - kRecentMax);
    for (auto name : kSecretHeaders) {
      if (FRecent.size() >= name.size() &&
          std::string_view(FRecent).substr(FRecent.size() - name.size()) == name) {
        FMasking = true;
        FMarked = false;
        break;
      }
    }
  }
}

std::string TqzvIdLogFileBase::MaskSecrets(std::string_view data) {
  TqzvSecretMasker masker;
  std::string out;
  masker.Feed(data, out);
  return out;
}

void TqzvIdLogFileBase::WriteEntry(const char* kind, std::string_view data) {
  if (!FActive.load()) return;
  std::string line = kind;
  line.append(LocalDateTimeText());
  line.append(": ");
  line.append(MaskSecrets(data));
  line.append("\r\n");
  WriteRaw(line);
}

void TqzvIdLogFileBase::WriteChunk(const char* kind, TqzvSecretMasker& masker,
                                   std::string_view data) {
  if (!FActive.load()) return;
  std::string line = kind;
  line.append(LocalDateTimeText());
  line.append(": ");
  {
    std::lock_guard guard(FMaskLock);
    masker.Feed(data, line);
  }
  line.append("\r\n");
  WriteRaw(line);
}

void TqzvIdLogFileBase::WriteRaw(const std::string& line) {
  std::lock_guard guard(FLock);
  if (FFile == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), FFile);
  std::fflush(FFile);
}

TqzvIdLogFileBase* TqzvIdLogFileBase::Find(platform::Intercept* head) {
  for (platform::Intercept* i = head; i != nullptr; i = i->NextIntercept()) {
    if (auto* log = dynamic_cast<TqzvIdLogFileBase*>(i)) return log->Active() ? log : nullptr;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// TqzvIdInterceptThrottler

void TqzvIdInterceptThrottler::Pace(Clock::time_point& next, size_t bytes) {
  const int32_t bps = FBitsPerSec.load();
  if (bps <= 0 || bytes == 0) return;
  Clock::time_point until;
  {
    std::lock_guard guard(FLock);
    const auto now = Clock::now();
    if (next < now) next = now;
    next += std::chrono::microseconds(static_cast<int64_t>(bytes) * 8 * 1000000 / bps);
    until = next;
  }
  std::this_thread::sleep_until(until);
}

// ---------------------------------------------------------------------------------------------
// TqzvIdTCPClient

TqzvIdTCPClient::TqzvIdTCPClient() {
  FIOHandler.OnStatus = [this](TIdStatus status) {
    if (OnStatus) OnStatus(this, status);
  };
}

TqzvIdTCPClient::~TqzvIdTCPClient() {
  DisposeReadThread();
  FIOHandler.Close();
  FIOHandler.SetIntercept(nullptr);
}

void TqzvIdTCPClient::SetReadTimeout(int value) {
  FReadTimeout = value;
  FIOHandler.SetReadTimeout(value);
}

void TqzvIdTCPClient::SetProxyAddress(const std::string& host, uint16_t port) {
  FProxyHost = host;
  FProxyPort = port;
}

TqzvIdLogFileClient& TqzvIdTCPClient::LogFile() {
  if (!FLogFile) FLogFile = NewLogFile();
  return *FLogFile;
}

TqzvIdInterceptThrottler& TqzvIdTCPClient::Throttle() {
  if (!FThrottle) FThrottle = std::make_unique<TqzvIdInterceptThrottler>();
  return *FThrottle;
}

TqzvIdLogFileClient* TqzvIdTCPClient::ActiveLogFile() {
  return FLogFile && FLogFile->Active() ? FLogFile.get() : nullptr;
}

void TqzvIdTCPClient::ApplyIntercepts(const TqzvTCPLogFile& log, const TqzvTCPThrottle& throttle) {
  const bool useLog = log.Enabled() && !log.FileName().empty();
  const bool useThrottle = throttle.Enabled();
  if (useLog || FLogFile) {
    TqzvIdLogFileClient& l = LogFile();
    if (!l.Active()) l.SetFilename(log.FileName());
    l.SetActive(useLog);
    l.SetIntercept(nullptr);
  }
  if (useThrottle) {
    Throttle().SetBitsPerSec(throttle.BitsPerSec());
    // Pieces of about one read slice's worth (10 ms) keep each pause short, so the read
    // thread never holds FCS long and the bytes leave paced rather than in one burst.
    const int64_t perSlice = static_cast<int64_t>(throttle.BitsPerSec()) / 8 / 100;
    FIOHandler.SetMaxChunk(static_cast<size_t>(std::clamp<int64_t>(perSlice, 1, 256 * 1024)));
    Throttle().SetIntercept(useLog ? FLogFile.get() : nullptr);
    FIOHandler.SetIntercept(FThrottle.get());
  } else if (useLog) {
    FIOHandler.SetIntercept(FLogFile.get());
  } else {
    FIOHandler.SetIntercept(nullptr);
  }
  if (!useThrottle) FIOHandler.SetMaxChunk(0);
}

TqzvTCPReadThread* TqzvIdTCPClient::TCPRead() const {
  std::lock_guard guard(FThreadLock);
  return FTCPRead.get();
}

TqzvTCPReadThread* TqzvIdTCPClient::GetTCPRead() {
  std::lock_guard guard(FThreadLock);
  if (!FTCPRead) {
    auto t = std::make_unique<TqzvTCPReadThread>(this, FTCPMode);
    t->SetDebugName("TCPRead");
    // Copies, so that a callback that frees this client (a reconnect from the read thread
    // disposes of the old client) keeps running on the thread's own handler objects.
    t->FOnReadThread = OnThread;
    t->FOnWaitLimit = OnWaitLimit;
    t->FOnReadMessage = OnRead;
    t->FOnReadException = OnReadException;
    t->Start();
    FTCPRead = std::move(t);
  }
  return FTCPRead.get();
}

bool TqzvIdTCPClient::WaitForReadThread(TqzvTCPReadThread* t, int ms) {
  return t->WaitForMs(ms);
}

void TqzvIdTCPClient::EndReadThread(TqzvTCPReadThread* t) {
  if (t == nullptr || t->IsCurrentThread()) return;
  // Normally the thread ends within one wait slice (plus its callback).
  if (t->Terminated()) WaitForReadThread(t, kReadThreadGraceMs);
  if (!t->Finished()) {
    // A callback blocked in a waiting read, or an early terminate request that was ignored:
    // closing the socket ends the thread.
    FIOHandler.Close();
    t->ForceTerminate();
    t->WaitFor();
  }
}
void TqzvIdTCPClient::DisposeReadThread() {
  std::unique_ptr<TqzvTCPReadThread> old;
  {
    std::lock_guard guard(FThreadLock);
    old = std::move(FTCPRead);
  }
  if (!old) return;
  if (old->IsCurrentThread()) {
    // Called from one of its own callbacks (e.g. a redirect that reconnects): it deletes
    // itself when its loop ends.
    DisposeThread(old);
    return;
  }
  old->Terminate();
  EndReadThread(old.get());
  old.reset();
}

void TqzvIdTCPClient::DoConnected() {
  if (OnConnected) OnConnected(this);
}

void TqzvIdTCPClient::PlatformConnect() {
  platform::ConnectOptions opts;
  opts.host = FProxyHost.empty() ? FHost : FProxyHost;
  opts.port = FProxyHost.empty() ? FPort : FProxyPort;
  opts.ipVersion = FIPVersion;
  opts.connectTimeoutMs = FConnectTimeout;
  opts.boundPortMin = FBoundPortMin;
  opts.boundPortMax = FBoundPortMax;

  platform::ByteStreamPtr stream;
  if (FConnector) {
    stream = FConnector(opts);
    if (!stream) throw EIdSocketError(msg::kNotConnected);
  } else {
    stream = platform::TcpSocket::Connect(opts, FConnectAbort);
  }
  auto* socket = dynamic_cast<platform::TcpSocket*>(stream.get());
  if (socket) {
    socket->SetUseNagle(FUseNagle);
    // No write waits on the peer while it holds the send lock or a layer's lock; writers wait
    // for room afterwards, bounded by the queue's limit.
    if (FSendQueueBytes > 0) socket->EnableWriterQueue(FSendQueueBytes);
  }
  {
    std::lock_guard l(FAbortLock);
    if (FAbortConnect) throw EIdSocketError(msg::kConnectAborted);
    if (socket) FConnectingFd = ::fcntl(socket->Handle(), F_DUPFD_CLOEXEC, 0);
  }
  struct Unregister {
    TqzvIdTCPClient* self;
    ~Unregister() {
      std::lock_guard l(self->FAbortLock);
      if (self->FConnectingFd >= 0) ::close(self->FConnectingFd);
      self->FConnectingFd = -1;
    }
  } unregister{this};
  for (const auto& layer : FLayers) {
    // A layer that fails closes what it was given (its destructor does, at the latest).
    stream = layer(std::move(stream), FHost, FPort);
    if (!stream) throw EIdSocketError(msg::kNotConnected);
  }
  {
    // An abort while the last layer finished: the connect fails all the same.
    std::lock_guard l(FAbortLock);
    if (FAbortConnect) throw EIdSocketError(msg::kConnectAborted);
  }
  FIOHandler.SetReadTimeout(FReadTimeout);
  FIOHandler.Open(std::move(stream), socket);
  try {
    if (OnStatus) OnStatus(this, TIdStatus::hsConnected);
    DoConnected();
  } catch (...) {
    FIOHandler.Close();
    throw;
  }
}

void TqzvIdTCPClient::Connect() {
  if (FTCPMode == TqzvTCPMode::tcpmDefault) {
    DisposeReadThread();
    PlatformConnect();
    // The connected handler may already have dropped the connection (a failed handshake
    // write): then there is nothing to read, and a thread would only report the closed socket.
    if (!FIOHandler.Opened()) return;
    try {
      GetTCPRead()->SetReadSocket(true);
    } catch (...) {
      try {
        Disconnect(true);
      } catch (...) {
      }
    }
  } else {
    if (TqzvTCPReadThread* t = TCPRead()) {
      t->SetReadSocket(false);
      std::lock_guard guard(FCS);  // waits out a read under way
    }
    PlatformConnect();
    GetTCPRead()->SetReadSocket(true);
  }
}

void TqzvIdTCPClient::Disconnect(bool notifyPeer) {
  (void)notifyPeer;  // plain TCP has nothing to tell the peer before closing
  TqzvTCPReadThread* t = TCPRead();
  // Stop reading first, so the read thread does not report this side's own close.
  if (FTCPMode == TqzvTCPMode::tcpmCommands) {
    if (t) {
      t->SetReadSocket(false);
      std::lock_guard guard(FCS);  // waits out a read under way
    }
  } else if (t) {
    if (!t->Terminated()) t->Terminate();
    if (t->Terminated() && !t->IsCurrentThread()) WaitForReadThread(t, kReadThreadGraceMs);
  }
  FIOHandler.Close();
  if (FTCPMode == TqzvTCPMode::tcpmDefault && t && !t->Finished()) {
    t->ForceTerminate();
    // The closed socket ends a thread that waits on it; a callback that is still running is
    // waited for, however long it takes: the input buffer below is not cleared under it.
    if (!t->IsCurrentThread()) t->WaitFor();
  }
  // On the read thread itself (a callback disconnecting) the buffer is its own to clear.
  if (!FIOHandler.InputBufferIsEmpty()) FIOHandler.ClearInputBuffer();
}

void TqzvIdTCPClient::AbortConnect() {
  std::lock_guard l(FAbortLock);
  FAbortConnect = true;
  FConnectAbort.Abort();
  if (FConnectingFd >= 0) ::shutdown(FConnectingFd, SHUT_RDWR);
}

void TqzvIdTCPClient::ResetAbortConnect() {
  std::lock_guard l(FAbortLock);
  FAbortConnect = false;
  FConnectAbort.Reset();
}

bool TqzvIdTCPClient::Connected() {
  std::lock_guard guard(FCS);
  return FIOHandler.Connected();
}

}  // namespace qzv
