// Shared pieces of the HTTP client and the token components: the token component base (what a
// WebSocket or HTTP client asks of an OAuth2 or JWT component) and the HTTP client's options.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qzv {

// One event of a token component. A user sets it on its own thread (a connect) while the
// component may raise it on another (a refresh, a redirect listener), so the handler is kept
// under the slot's lock, copied under it and run outside it: FLock is a leaf lock. Release
// empties the slot and then waits until every run of a handler on another thread has ended, so
// the handler's owner may go; it must not be called while holding a lock a handler takes.
template <typename... Args>
class TqzvAuthTokenEventSlot {
 public:
  using Handler = std::function<void(Args...)>;
  TqzvAuthTokenEventSlot() = default;
  TqzvAuthTokenEventSlot(const TqzvAuthTokenEventSlot&) = delete;
  TqzvAuthTokenEventSlot& operator=(const TqzvAuthTokenEventSlot&) = delete;

  TqzvAuthTokenEventSlot& operator=(Handler handler) {
    std::lock_guard l(FLock);
    FHandler.swap(handler);
    return *this;  // the old handler goes with the parameter, after the lock is let go
  }
  explicit operator bool() const {
    std::lock_guard l(FLock);
    return static_cast<bool>(FHandler);
  }
  // Runs the current handler, if any, on the calling thread.
  void operator()(Args... args) const {
    Handler handler;
    {
      std::lock_guard l(FLock);
      if (!FHandler) return;
      handler = FHandler;
      FRunning.push_back(std::this_thread::get_id());
    }
    struct Ended {
      const TqzvAuthTokenEventSlot& slot;
      ~Ended() {
        {
          std::lock_guard l(slot.FLock);
          auto& r = slot.FRunning;
          r.erase(std::find(r.begin(), r.end(), std::this_thread::get_id()));
        }
        slot.FEnded.notify_all();
      }
    } ended{*this};
    handler(args...);
  }
  void Release() {
    Handler old;
    std::unique_lock l(FLock);
    old.swap(FHandler);
    // A handler that releases its own slot does not wait for itself.
    const auto self = std::this_thread::get_id();
    FEnded.wait(l, [&] {
      return std::all_of(FRunning.begin(), FRunning.end(), [&](auto id) { return id == self; });
    });
  }

 private:
  mutable std::mutex FLock;
  mutable std::condition_variable FEnded;
  Handler FHandler;                               // guarded by FLock
  mutable std::vector<std::thread::id> FRunning;  // guarded by FLock: threads in a handler
};

// A component that obtains a token and reports it through one of its two events. Users (the
// WebSocket client's token authentication, the HTTP client) fill the events, then call Start.
// The events may be raised on any thread: the caller's (JWT), a local server thread or a timer
// thread (OAuth2); a user may set them meanwhile (each is a TqzvAuthTokenEventSlot).
class TqzvHTTPComponentClientAuthToken_Base {
 public:
  virtual ~TqzvHTTPComponentClientAuthToken_Base() = default;
  // Begin obtaining a token; the answer comes through one of the two events.
  virtual void Start() = 0;
  // Abandon obtaining a token.
  virtual void Stop() = 0;

  TqzvAuthTokenEventSlot<TqzvHTTPComponentClientAuthToken_Base* /*Sender*/,
                         const std::string& /*TokenType*/, const std::string& /*Token*/,
                         const std::string& /*Data*/>
      OnAuthToken;
  TqzvAuthTokenEventSlot<TqzvHTTPComponentClientAuthToken_Base* /*Sender*/,
                         const std::string& /*Error*/, const std::string& /*ErrorDescription*/,
                         const std::string& /*Data*/>
      OnAuthTokenError;

 protected:
  void DoAuthToken(const std::string& tokenType, const std::string& token,
                   const std::string& data) {
    OnAuthToken(this, tokenType, token, data);
  }
  void DoAuthTokenError(const std::string& error, const std::string& description,
                        const std::string& data) {
    OnAuthTokenError(this, error, description, data);
  }
};

enum class TqzvHTTPTLSVersion : uint8_t { tlsUndefined, tls1_0, tls1_1, tls1_2, tls1_3 };

// TLS settings of https requests. Certificates are verified unless VerifyCertificate is
// switched off on purpose; RootCertFile empty means the system's CA bundle.
class TqzvIdHTTPTLS_Options {
 public:
  std::string CertFile;
  std::string KeyFile;
  std::string Password;  // of the key file; never logged
  std::string RootCertFile;
  TqzvHTTPTLSVersion Version = TqzvHTTPTLSVersion::tlsUndefined;
  bool VerifyCertificate = true;
  std::vector<std::string> ALPNProtocols;
};

enum class TqzvHTTPProxyType : uint8_t { pxyHTTP, pxySocks4, pxySocks4A, pxySocks5 };

class TqzvHTTPProxy_Options {
 public:
  bool Enabled = false;
  std::string Host;
  int32_t Port = 0;
  TqzvHTTPProxyType ProxyType = TqzvHTTPProxyType::pxyHTTP;
  std::string Username;
  std::string Password;
};

class TqzvHttpLogFile {
 public:
  std::string FileName;
};

}  // namespace qzv
