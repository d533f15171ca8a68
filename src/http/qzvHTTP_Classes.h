// Shared pieces of the HTTP client and the token components: the token component base (what a
// WebSocket or HTTP client asks of an OAuth2 or JWT component) and the HTTP client's options.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qzv {

// A component that obtains a token and reports it through one of its two events. Users (the
// WebSocket client's token authentication, the HTTP client) fill the events, then call Start.
// The events may be raised on any thread: the caller's (JWT), a local server thread or a timer
// thread (OAuth2).
class TqzvHTTPComponentClientAuthToken_Base {
 public:
  virtual ~TqzvHTTPComponentClientAuthToken_Base() = default;
  // Begin obtaining a token; the answer comes through one of the two events.
  virtual void Start() = 0;
  // Abandon obtaining a token.
  virtual void Stop() = 0;

  std::function<void(TqzvHTTPComponentClientAuthToken_Base* Sender, const std::string& TokenType,
                     const std::string& Token, const std::string& Data)>
      OnAuthToken;
  std::function<void(TqzvHTTPComponentClientAuthToken_Base* Sender, const std::string& Error,
                     const std::string& ErrorDescription, const std::string& Data)>
      OnAuthTokenError;

 protected:
  void DoAuthToken(const std::string& tokenType, const std::string& token,
                   const std::string& data) {
    if (OnAuthToken) OnAuthToken(this, tokenType, token, data);
  }
  void DoAuthTokenError(const std::string& error, const std::string& description,
                        const std::string& data) {
    if (OnAuthTokenError) OnAuthTokenError(this, error, description, data);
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
