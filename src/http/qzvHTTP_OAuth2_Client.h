// The OAuth 2.0 token component (RFC 6749): the authorization-code grant with a local redirect
// listener on 127.0.0.1 and the browser opened through xdg-open, the client-credentials grant,
// and refreshes on a timer while the server hands out refresh tokens. Tokens go out through
// OnAuthToken; every failure through an error event followed by OnAuthTokenError.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qzvHTTP_Classes.h"

namespace qzv {

namespace platform {
class TcpListener;
class TcpContext;
}  // namespace platform

enum class TqzvOAuth2GrantTypes : uint8_t { auth2Code, auth2ClientCredentials };

class TqzvHTTPOAuth2_Options {
 public:
  std::string ClientId;
  std::string ClientSecret;  // never logged
  TqzvOAuth2GrantTypes GrantType = TqzvOAuth2GrantTypes::auth2Code;
  // With Username set, token requests carry HTTP Basic credentials.
  std::string Username, Password;
};

class TqzvHTTPOAuth_AuthorizationServer {
 public:
  std::string AuthURL;
  std::vector<std::string> Scope;
  std::string TokenURL;
  // The trimmed entries joined by single blanks.
  std::string GetScopeUnEncoded() const;
  // The same, form-encoded (a blank becomes %20, "/" %2F, ":" %3A).
  std::string GetScope() const;
};

class TqzvHTTPOAuth_LocalServerOptions {
 public:
  // Host written into the generated redirect URL. The listener itself always binds 127.0.0.1:
  // the authorization code must not be reachable from another machine.
  std::string IP = "127.0.0.1";
  // 0 lets the system pick a free port (the generated redirect URL carries the bound one).
  int32_t Port = 8080;
  std::string RedirectURL;  // announced as is when set
};

class TqzvHTTPClient_Options {
 public:
  TqzvHttpLogFile LogOptions;
  TqzvIdHTTPTLS_Options TLSOptions;
};

// Threads: Start, Stop and Refresh on the caller's; the redirect handler, the code exchange and
// the events that follow on a thread of the local listener; scheduled refreshes on the refresh
// thread. The component's own fields are guarded by FLock, which is never held while an event
// runs or a request is in flight. Events must not call Stop or destroy the component.
class TqzvHTTPComponentClient_OAuth2 : public TqzvHTTPComponentClientAuthToken_Base {
 public:
  TqzvHTTPComponentClient_OAuth2();
  ~TqzvHTTPComponentClient_OAuth2() override;

  // Raises qzv::Exception with the configuration messages, or "WebBrowser cannot be opened.";
  // the local listener is stopped first in those cases.
  void Start() override;
  // Stops the local listener and the refresh timer. Not from inside an event.
  void Stop() override;
  void Refresh(const std::string& aRefreshToken);

  TqzvHTTPOAuth2_Options& OAuth2Options() { return FOAuth2Options; }
  TqzvHTTPOAuth_AuthorizationServer& AuthorizationServerOptions() { return FAuthServer; }
  TqzvHTTPOAuth_LocalServerOptions& LocalServerOptions() { return FLocalServer; }
  TqzvHTTPClient_Options& HTTPClientOptions() { return FHTTPClientOptions; }

  // The state of the current authorization; a fresh one from the secure generator when empty.
  std::string State();
  // The redirect URL announced to the authorization server.
  std::string GetURL();
  // The port the local listener is bound to, 0 when it is not running.
  uint16_t LocalPort() const;
  // Seconds until the armed refresh, as armed (0 when none is armed).
  int64_t RefreshInterval() const;

  // --- events (see the component description) ---
  std::function<void(TqzvHTTPComponentClient_OAuth2* Sender, const std::string& Code,
                     const std::string& State, const std::string& Scope,
                     const std::string& RawParams, bool& Handled)>
      OnAfterAuthorizeCode;
  std::function<void(TqzvHTTPComponentClient_OAuth2* Sender, std::string& URL, bool& Handled)>
      OnBeforeAuthorizeCode;
  std::function<void(TqzvHTTPComponentClient_OAuth2* Sender, const std::string& Error,
                     const std::string& Error_Description, const std::string& Error_URI,
                     const std::string& State, const std::string& RawParams)>
      OnErrorAuthorizeCode;
  using TokenRequestEvent =
      std::function<void(TqzvHTTPComponentClient_OAuth2* Sender, std::string& URL,
                         std::string& Parameters, bool& Handled)>;
  using TokenAnswerEvent =
      std::function<void(TqzvHTTPComponentClient_OAuth2* Sender, const std::string& Access_Token,
                         const std::string& Token_Type, const std::string& Expires_In,
                         const std::string& Refresh_Token, const std::string& Scope,
                         const std::string& RawParams, bool& Handled)>;
  using TokenErrorEvent =
      std::function<void(TqzvHTTPComponentClient_OAuth2* Sender, const std::string& Error,
                         const std::string& Error_Description, const std::string& Error_URI,
                         const std::string& RawParams)>;
  TokenRequestEvent OnBeforeAccessToken;
  TokenAnswerEvent OnAfterAccessToken;
  TokenErrorEvent OnErrorAccessToken;
  TokenRequestEvent OnBeforeRefreshToken;
  TokenAnswerEvent OnAfterRefreshToken;
  TokenErrorEvent OnErrorRefreshToken;
  std::function<void(TqzvHTTPComponentClient_OAuth2* Sender, int& Code, std::string& Text)>
      OnHTTPResponse;

 private:
  struct Outcome {
    int status = 0;
    std::string text;
  };
  void StartLocalServer();
  void StopLocalServer();
  void RequestStopFromHandler();
  void JoinServerStopper();
  void AuthorizationStep();
  void OpenBrowser(const std::string& url);
  void HandleRedirect(platform::TcpContext& context);
  Outcome TokenRequest(const std::string& code);
  void DoRefresh(const std::string& token);
  // A token answer: events, then the refresh bookkeeping; refresh chooses the timer rule.
  void TokenAnswer(const std::string& body, bool refresh);
  void TokenFailure(bool refresh, const std::string& error, const std::string& description,
                    const std::string& uri, const std::string& raw);
  void ArmTimer(int64_t seconds);
  void TimerLoop();
  std::string FormBody(std::initializer_list<std::pair<const char*, std::string>> pairs) const;

  TqzvHTTPOAuth2_Options FOAuth2Options;
  TqzvHTTPOAuth_AuthorizationServer FAuthServer;
  TqzvHTTPOAuth_LocalServerOptions FLocalServer;
  TqzvHTTPClient_Options FHTTPClientOptions;

  mutable std::mutex FLock;
  std::string FState;         // guarded by FLock
  std::string FRefreshToken;  // guarded by FLock
  int32_t FExpiresIn = 0;     // guarded by FLock

  std::unique_ptr<platform::TcpListener> FHTTPServer;  // touched by Start/Stop callers only
  std::atomic<uint16_t> FBoundPort{0};
  // Stops the listener on behalf of a handler thread; guarded by FLock (moved out to join).
  std::thread FServerStopper;
  bool FServerStopping = false;  // guarded by FLock; Stop is taking the listener down

  // Refresh timer: a thread waiting for FTimerDue (guarded by FTimerLock).
  std::mutex FTimerLock;
  std::condition_variable FTimerWake;
  std::thread FTimerThread;
  bool FTimerArmed = false;
  bool FTimerQuit = false;
  std::chrono::steady_clock::time_point FTimerDue;
  int64_t FTimerSeconds = 0;
};

// application/x-www-form-urlencoded value: every octet outside A-Z a-z 0-9 - . _ ~ as %XX.
std::string FormEncode(std::string_view value);
// Decodes %XX and "+" (as a blank) in a query value; a malformed escape stays as it is.
std::string FormDecode(std::string_view value);

}  // namespace qzv
