#include "qzvSSL_SChannel_Indy.h"

#include <atomic>
#include <utility>

#include "qzvBase_Exceptions.h"
#include "qzvTCP_Classes_Indy.h"
#include "qzvWebSocket_Messages.h"

namespace qzv {

struct TqzvIdSSLIOHandlerSocketSChannel::Shared {
  std::mutex lock;           // guards info, owner and the lazily made connection information
  TSSLInfo* info = nullptr;  // the live layer's record, not owned; null once it is closed
  TqzvIdSSLIOHandlerSocketSChannel* owner = nullptr;  // the handler while it lives
};

namespace {

using Shared = TqzvIdSSLIOHandlerSocketSChannel::Shared;

// The layer: plaintext above, the record's TLS over the lower stream below.
class SChannelLayer final : public platform::ByteStream {
 public:
  SChannelLayer(platform::ByteStreamPtr lower, std::unique_ptr<TSSLInfo> info,
                std::shared_ptr<Shared> shared)
      : lower_(std::move(lower)), info_(std::move(info)), shared_(std::move(shared)) {
    std::lock_guard g(shared_->lock);
    shared_->info = info_.get();
  }
  ~SChannelLayer() override {
    Close();
    info_->Clean();
    info_.reset();
  }

  // Raw send: Encrypt until every byte is out.
  void Send(std::span<const uint8_t> data) override {
    if (closed_) throw EIdClosedSocket(msg::kClosedSocket);
    size_t off = 0;
    while (off < data.size()) {
      const size_t n = std::min<size_t>(data.size() - off, 1u << 30);
      int r = info_->Encrypt(data.data() + off, static_cast<int>(n));
      if (r <= 0) {
        if (closed_) throw EIdClosedSocket(msg::kClosedSocket);
        if (auto e = info_->SendException()) std::rethrow_exception(e);
        throw EIdOSSLError(std::string(msg::kTLSWriteFailed) + info_->LastErrorText());
      }
      off += static_cast<size_t>(r);
    }
  }

  // Raw receive: Decrypt into out. Nothing within the time (the interrupted receive of the
  // engine) is 0 bytes; the peer's close_notify is a clean close.
  size_t Receive(std::string& out, size_t max, int timeoutMs) override {
    std::lock_guard g(recvMu_);
    if (closed_) throw EIdClosedSocket(msg::kClosedSocket);
    if (max == 0) return 0;
    if (info_->PeerClosed()) throw EIdConnClosedGracefully(msg::kConnClosedGracefully);
    int n = info_->Readable(timeoutMs);
    if (n > 0) {
      const size_t take = std::min<size_t>(static_cast<size_t>(n), max);
      out.append(reinterpret_cast<const char*>(info_->DataBuffer.data() + info_->DataStart), take);
      info_->DataStart += static_cast<int>(take);
      return take;
    }
    if (closed_) throw EIdClosedSocket(msg::kClosedSocket);
    if (n == TSSLInfo::kWouldBlock) return 0;
    if (info_->PeerClosed()) throw EIdConnClosedGracefully(msg::kConnClosedGracefully);
    if (auto e = info_->ReadException()) std::rethrow_exception(e);
    throw EIdOSSLError(std::string(msg::kTLSReadFailed) + info_->LastErrorText());
  }

  bool HasPending() const override {
    std::unique_lock g(recvMu_, std::try_to_lock);
    // A reader inside Receive is on it already.
    return g.owns_lock() && !closed_ && info_->HasPending();
  }

  // close_notify (best effort), then the stream below; any thread, more than once. The record
  // stays allocated until the layer goes, so a reader still inside it is safe.
  void Close() override {
    if (closed_.exchange(true)) return;
    {
      std::lock_guard g(shared_->lock);
      if (shared_->info == info_.get()) shared_->info = nullptr;
    }
    info_->SendCloseNotify();
    lower_->Close();
  }
  bool IsOpen() const override { return !closed_ && lower_->IsOpen(); }
  int Handle() const override { return lower_->Handle(); }

 private:
  platform::ByteStreamPtr lower_;
  std::unique_ptr<TSSLInfo> info_;
  std::shared_ptr<Shared> shared_;
  mutable std::mutex recvMu_;  // one reader at a time on the record's receive side
  std::atomic<bool> closed_{false};
};

}  // namespace

TqzvIdSSLIOHandlerSocketSChannel::TqzvIdSSLIOHandlerSocketSChannel()
    : FShared(std::make_shared<Shared>()) {
  FShared->owner = this;
}

TqzvIdSSLIOHandlerSocketSChannel::~TqzvIdSSLIOHandlerSocketSChannel() {
  std::lock_guard g(FShared->lock);
  FShared->owner = nullptr;
}

std::unique_ptr<TqzvIdSSLIOHandlerSocketSChannel> TqzvIdSSLIOHandlerSocketSChannel::Clone() const {
  auto h = std::make_unique<TqzvIdSSLIOHandlerSocketSChannel>();
  h->FTLSVersion = FTLSVersion;
  h->FCertificate = FCertificate;
  h->FCipherList = FCipherList;
  h->FALPNProtocols = FALPNProtocols;
  h->FPassThrough = FPassThrough;
  h->FURIToCheck = FURIToCheck;
  h->FHandshakeTimeout = FHandshakeTimeout;
  h->OnCredentials = OnCredentials;
  return h;
}

TqzvLayerFactory TqzvIdSSLIOHandlerSocketSChannel::LayerFactory() {
  if (FPassThrough) {
    return [](platform::ByteStreamPtr lower, const std::string&, uint16_t) { return lower; };
  }
  TSSLStartOptions o;
  o.Version = FTLSVersion;
  o.ALPNProtocols = FALPNProtocols;
  o.CertVerify = FCertificate.VerifyCertificate();
  o.RootCertFile = FCertificate.RootCertFile();
  o.CertHash = FCertificate.CertHash();
  o.CertFile = FCertificate.CertFile();
  o.CertFilePassword = FCertificate.CertFilePassword();
  o.CertStorePath = FCertificate.CertStorePath();
  o.CertStoreName = FCertificate.CertStoreName();
  o.CipherList = FCipherList;
  o.HandshakeTimeout = FHandshakeTimeout;
  if (OnCredentials) {
    // Sender is the handler that built the factory, while it lives.
    o.CredentialsCallBack = [cb = OnCredentials, shared = FShared] {
      TqzvIdSSLIOHandlerSocketSChannel* sender;
      {
        std::lock_guard g(shared->lock);
        sender = shared->owner;
      }
      cb(sender);
    };
  }
  return [o = std::move(o), uri = FURIToCheck, shared = FShared](
             platform::ByteStreamPtr lower, const std::string& host,
             uint16_t) mutable -> platform::ByteStreamPtr {
    TSSLStartOptions start = o;
    start.Servername = TqzvIdSSLIOHandlerSocketOpenSSL::TargetName(uri, host);
    std::string reason;
    uint32_t certStatus = 0;
    std::unique_ptr<TSSLInfo> info = SChannelStart(*lower, start, &reason, &certStatus);
    if (!info) throw SChannelError(msg::kSChannelInitError + reason, certStatus);
    return std::make_unique<SChannelLayer>(std::move(lower), std::move(info), shared);
  };
}

bool TqzvIdSSLIOHandlerSocketSChannel::Connected() const {
  std::lock_guard g(FShared->lock);
  return FShared->info != nullptr;
}

std::string TqzvIdSSLIOHandlerSocketSChannel::GetALPNProtocol() const {
  std::lock_guard g(FShared->lock);
  return FShared->info ? FShared->info->GetALPN() : std::string();
}

bool TqzvIdSSLIOHandlerSocketSChannel::GetInfo(TqzvSChannelConnectionInfo& out) const {
  std::lock_guard g(FShared->lock);
  if (!FShared->info) return false;
  TqzvSChannelConnectionInfo* info = FShared->info->GetConnectionInfo();
  if (!info) return false;
  out = *info;
  return true;
}

}  // namespace qzv
