// A client's authentication at every connect: the URL method (user and password in the
// resource), the session method (a ticket fetched over HTTP first), or a token from a token
// component (OAuth2 or JWT), whose answer comes later on the component's own thread.
//
// TqzvWSClientAuth owns the authentication options, the last session answer and the token
// components' wiring. FLock guards the options; it is a leaf lock: the session request, the
// token components' Start and Release, and the sink's calls all run with it released.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "qzvThreadSafety.h"
#include "qzvWebSocket_Client_Options.h"
#include "qzvWebSocket_Client_TLS.h"

namespace qzv {

class TqzvIdHTTP;

// prefix + the percent-encoded user name + "/" + the percent-encoded password: the resource of
// the URL method and of the session request. Throws TqzvWSException when either holds CR, LF or
// NUL.
std::string AuthenticationPath(const std::string& prefix, const std::string& user,
                               const std::string& password);

// What a connect does after the authentication step.
struct TqzvWSAuthStep {
  // The resource to connect to in place of Options.Parameters; empty keeps it.
  std::string Parameters;
  // Set when a token component must answer first: the connect ends here, and the component's
  // answer (started by the caller with Start, once it is ready for it) connects later.
  TqzvWSAuthTokenSource* TokenSource = nullptr;
};

// Where the client points for the session request.
struct TqzvWSAuthServer {
  std::string Host;
  int32_t Port = 80;
  bool TLS = false;
};

class TqzvWSClientAuth {
 public:
  // The token component's answers, on its thread.
  struct TSink {
    std::function<void(const std::string& aTokenType, const std::string& aToken)> OnToken;
    std::function<void(const std::string& aError, const std::string& aDescription)> OnError;
  };
  // Sets up the HTTP client of the session request (proxy, TLS, time-outs) for host.
  using TSideRequest = std::function<void(TqzvIdHTTP& http, const std::string& host,
                                          std::unique_ptr<TqzvWSSSLIOHandler>& tlsHandler)>;

  explicit TqzvWSClientAuth(TSink aSink) : FSink(std::move(aSink)) {}
  TqzvWSClientAuth(const TqzvWSClientAuth&) = delete;
  TqzvWSClientAuth& operator=(const TqzvWSClientAuth&) = delete;
  // Lets the token components go (their handlers call into the owner).
  ~TqzvWSClientAuth() { SetTokenComponents(nullptr, nullptr); }

  TqzvWSAuthenticationClient_Options Options() const;
  void SetOptions(const TqzvWSAuthenticationClient_Options& value);
  // What the last session answer held (ticket, extensions, protocols).
  TqzvWSAuthenticationClient_Session Session() const;
  // The token components (not owned). One that is replaced forgets the handlers given to it,
  // and a handler still running on its thread ends first. REQUIRES: no lock a handler takes.
  void SetTokenComponents(TqzvWSAuthTokenSource* aOAuth, TqzvWSAuthTokenSource* aJWT);
  // The OAuth2 component to stop at a local disconnect, when token authentication uses one.
  TqzvWSAuthTokenSource* OAuthInUse() const;
  // Keeps the token a component delivered; the handshake request carries it.
  void StoreToken(const std::string& aTokenType, const std::string& aToken);

  // The authentication step of a connect (connecting thread): the session request runs here.
  // Raises what the session request raises (an HTTP status other than 2xx included).
  TqzvWSAuthStep Prepare(const TqzvWSAuthServer& server, const TSideRequest& prepare);

 private:
  std::string FetchSessionTicket(const TqzvWSAuthenticationClient_Options& a,
                                 const TqzvWSAuthServer& server, const TSideRequest& prepare);

  const TSink FSink;
  mutable TqzvMutex FLock;
  TqzvWSAuthenticationClient_Options FOptions QZV_GUARDED_BY(FLock);
};

}  // namespace qzv
