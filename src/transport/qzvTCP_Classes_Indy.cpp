#include "qzvTCP_Classes_Indy.h"

#include <atomic>
#include <thread>
#include <utility>

#include "qzvBase_Exceptions.h"
#include "qzvWebSocket_Helpers.h"
#include "qzvWebSocket_Messages.h"

namespace qzv {

// The handler's lock, which thread holds it, and the session of the current connection.
struct TqzvIdSSLIOHandlerSocketOpenSSL::Shared {
  TqzvCriticalSection FCS;
  // The thread inside an encrypted read or write (holding FCS), so the stream below the
  // session knows whose lock to let go while it waits. Guarded by FCS (written by the holder).
  std::atomic<std::thread::id> holder{};

  std::mutex sessionLock;                  // guards session
  platform::TlsStream* session = nullptr;  // the live layer's session, not owned
};

namespace {

using Shared = TqzvIdSSLIOHandlerSocketOpenSSL::Shared;

// Holds FCS for an encrypted read or write and marks this thread as its holder.
class EngineLock {
 public:
  explicit EngineLock(Shared& s) : s_(s) {
    s_.FCS.Acquire();
    s_.holder = std::this_thread::get_id();
  }
  // Lets go unless this thread already let go for the rest of its write (see WaitOutsideLock).
  ~EngineLock() {
    if (s_.holder.load() != std::this_thread::get_id()) return;
    s_.holder = std::thread::id{};
    s_.FCS.Release();
  }
  EngineLock(const EngineLock&) = delete;
  EngineLock& operator=(const EngineLock&) = delete;

 private:
  Shared& s_;
};

// Lets go of FCS for a wait when this thread holds it for the session, and takes it back.
class EngineUnlock {
 public:
  explicit EngineUnlock(Shared& s) : s_(s), held_(s.holder.load() == std::this_thread::get_id()) {
    if (held_) {
      s_.holder = std::thread::id{};
      s_.FCS.Release();
    }
  }
  ~EngineUnlock() {
    if (held_) {
      s_.FCS.Acquire();
      s_.holder = std::this_thread::get_id();
    }
  }
  EngineUnlock(const EngineUnlock&) = delete;
  EngineUnlock& operator=(const EngineUnlock&) = delete;

 private:
  Shared& s_;
  const bool held_;
};

// Between the session and the stream below it: every wait for the lower stream (bytes from the
// peer, the socket taking a record) happens outside FCS.
//
// A write lets go of FCS for good at its first socket send: the session calls down with its
// own send order lock held, and a reader holding FCS may be waiting for that order lock to
// send what its read produced (a key update); taking FCS back there would deadlock. The rest
// of that write is guarded by the session's own lock. A read takes FCS back after its wait
// (the session holds none of its locks while it waits for bytes).
class WaitOutsideLock final : public platform::ByteStream {
 public:
  WaitOutsideLock(platform::ByteStreamPtr lower, std::shared_ptr<Shared> shared)
      : lower_(std::move(lower)), shared_(std::move(shared)) {}

  void Send(std::span<const uint8_t> data) override {
    if (shared_->holder.load() == std::this_thread::get_id()) {
      shared_->holder = std::thread::id{};
      shared_->FCS.Release();
    }
    lower_->Send(data);
  }
  size_t Receive(std::string& out, size_t max, int timeoutMs) override {
    if (timeoutMs == 0) return lower_->Receive(out, max, 0);  // no wait: keep the lock
    EngineUnlock unlock(*shared_);
    return lower_->Receive(out, max, timeoutMs);
  }
  bool HasPending() const override { return lower_->HasPending(); }
  void Close() override { lower_->Close(); }
  bool IsOpen() const override { return lower_->IsOpen(); }
  int Handle() const override { return lower_->Handle(); }

 private:
  platform::ByteStreamPtr lower_;
  std::shared_ptr<Shared> shared_;
};

// The layer the TCP client reads and writes: the session, driven only under FCS.
class LockedTlsLayer final : public platform::ByteStream {
 public:
  LockedTlsLayer(std::unique_ptr<platform::TlsStream> tls, std::shared_ptr<Shared> shared)
      : tls_(std::move(tls)), shared_(std::move(shared)) {
    std::lock_guard g(shared_->sessionLock);
    shared_->session = tls_.get();
  }
  ~LockedTlsLayer() override {
    {
      std::lock_guard g(shared_->sessionLock);
      if (shared_->session == tls_.get()) shared_->session = nullptr;
    }
    tls_.reset();
  }

  // Encrypted send: under FCS.
  void Send(std::span<const uint8_t> data) override {
    EngineLock lock(*shared_);
    tls_->Send(data);
  }
  // Encrypted receive: under FCS (let go while waiting for the peer, see WaitOutsideLock).
  size_t Receive(std::string& out, size_t max, int timeoutMs) override {
    EngineLock lock(*shared_);
    return tls_->Receive(out, max, timeoutMs);
  }
  bool HasPending() const override { return tls_->HasPending(); }
  // Sends close_notify (unless a writer is stuck) and closes the layers below; any thread.
  void Close() override { tls_->Close(); }
  bool IsOpen() const override { return tls_->IsOpen(); }
  int Handle() const override { return tls_->Handle(); }

 private:
  std::unique_ptr<platform::TlsStream> tls_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace

TqzvIdSSLIOHandlerSocketOpenSSL::TqzvIdSSLIOHandlerSocketOpenSSL()
    : FShared(std::make_shared<Shared>()) {}

TqzvIdSSLIOHandlerSocketOpenSSL::~TqzvIdSSLIOHandlerSocketOpenSSL() = default;

TqzvCriticalSection& TqzvIdSSLIOHandlerSocketOpenSSL::CS() {
  return FShared->FCS;
}

std::string TqzvIdSSLIOHandlerSocketOpenSSL::TargetName(const std::string& uriToCheck,
                                                        const std::string& host) {
  if (!uriToCheck.empty()) {
    std::string h = ParseURL(uriToCheck).Host;
    if (!h.empty()) return h;
  }
  return host;
}

platform::TlsConfig TqzvIdSSLIOHandlerSocketOpenSSL::Config() const {
  platform::TlsConfig cfg;
  cfg.role = platform::TlsRole::Client;
  cfg.version = FSettings.Version;
  cfg.verifyPeer = FSettings.VerifyPeer;
  cfg.verifyDepth = FSettings.VerifyDepth > 0 ? FSettings.VerifyDepth : -1;
  cfg.caFile = FSettings.RootCertFile;
  cfg.alpn = FSettings.ALPNProtocols;
  cfg.certFile = FSettings.CertFile;
  cfg.keyFile = FSettings.KeyFile;
  cfg.cipherList = FSettings.CipherList;
  cfg.password = OnGetPassword;
  cfg.onVerifyPeer = OnVerifyPeer;
  return cfg;
}

TqzvLayerFactory TqzvIdSSLIOHandlerSocketOpenSSL::LayerFactory() {
  if (FPassThrough) {
    return [](platform::ByteStreamPtr lower, const std::string&, uint16_t) { return lower; };
  }
  // The factory owns copies of everything it needs (it may outlive this handler). The context
  // (certificates, keys, trust store) is loaded when the first layer is built, on the connecting
  // thread, so a bad file fails the connect like any other TLS failure; later connects through
  // the same factory reuse it.
  struct Cache {
    std::mutex lock;
    std::shared_ptr<const platform::TlsContext> context;  // guarded by lock
  };
  auto cache = std::make_shared<Cache>();
  std::shared_ptr<Shared> shared = FShared;
  const std::string uriToCheck = FSettings.URIToCheck;
  const int timeout = FSettings.HandshakeTimeout;
  return [cfg = Config(), cache, shared, uriToCheck, timeout](platform::ByteStreamPtr lower,
                                                              const std::string& host,
                                                              uint16_t) -> platform::ByteStreamPtr {
    std::shared_ptr<const platform::TlsContext> ctx;
    {
      std::lock_guard g(cache->lock);
      if (!cache->context) cache->context = std::make_shared<const platform::TlsContext>(cfg);
      ctx = cache->context;
    }
    auto below = std::make_unique<WaitOutsideLock>(std::move(lower), shared);
    auto tls =
        std::make_unique<platform::TlsStream>(std::move(below), ctx, TargetName(uriToCheck, host));
    tls->Handshake(timeout);
    return std::make_unique<LockedTlsLayer>(std::move(tls), shared);
  };
}

bool TqzvIdSSLIOHandlerSocketOpenSSL::HasSession() const {
  std::lock_guard g(FShared->sessionLock);
  return FShared->session != nullptr;
}

platform::TlsVersion TqzvIdSSLIOHandlerSocketOpenSSL::NegotiatedVersion() const {
  std::lock_guard g(FShared->sessionLock);
  return FShared->session ? FShared->session->NegotiatedVersion() : platform::TlsVersion::Undefined;
}

std::string TqzvIdSSLIOHandlerSocketOpenSSL::ProtocolName() const {
  std::lock_guard g(FShared->sessionLock);
  return FShared->session ? FShared->session->ProtocolName() : std::string();
}

std::string TqzvIdSSLIOHandlerSocketOpenSSL::CipherName() const {
  std::lock_guard g(FShared->sessionLock);
  return FShared->session ? FShared->session->CipherName() : std::string();
}

std::string TqzvIdSSLIOHandlerSocketOpenSSL::AlpnProtocol() const {
  std::lock_guard g(FShared->sessionLock);
  return FShared->session ? FShared->session->AlpnProtocol() : std::string();
}

std::optional<platform::Certificate> TqzvIdSSLIOHandlerSocketOpenSSL::PeerCertificate() const {
  std::lock_guard g(FShared->sessionLock);
  if (!FShared->session) return std::nullopt;
  return FShared->session->PeerCertificate();
}

}  // namespace qzv
