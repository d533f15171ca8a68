// The option groups of the WebSocket client with their defaults. Every group is a copyable
// value class: the client's setters copy the given object's values (the spec's Assign) and never
// keep the argument. Nothing here touches a socket, thread or clock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qzvWebSocket_Types.h"

namespace qzv {

// ---------------------------------------------------------------------------------------------
// Connection options (copied into each new connection at connect time).
class TqzvWSOptionsClient {
 public:
  // The resource path and query of the request line. Reading puts a "/" in front of a value that
  // does not start with one (an empty value reads "/").
  std::string Parameters() const;
  void SetParameters(std::string_view value) { FParameters = value; }

  // Value of the Origin header; empty sends the host instead.
  const std::string& Origin() const { return FOrigin; }
  void SetOrigin(std::string_view value) { FOrigin = value; }

  // Send a close frame before dropping the socket on a local disconnect.
  bool CleanDisconnect() const { return FCleanDisconnect; }
  void SetCleanDisconnect(bool value) { FCleanDisconnect = value; }

  // Report clean peer closes as errors too.
  bool RaiseDisconnectExceptions() const { return FRaiseDisconnectExceptions; }
  void SetRaiseDisconnectExceptions(bool value) { FRaiseDisconnectExceptions = value; }

  // Reject text messages that are not valid UTF-8.
  bool ValidateUTF8() const { return FValidateUTF8; }
  void SetValidateUTF8(bool value) { FValidateUTF8 = value; }

  // How fragmented messages are delivered.
  TwsFragmentedMessages FragmentedMessages() const { return FFragmentedMessages; }
  void SetFragmentedMessages(TwsFragmentedMessages value) { FFragmentedMessages = value; }

 private:
  std::string FParameters;
  std::string FOrigin;
  bool FCleanDisconnect = false;
  bool FRaiseDisconnectExceptions = true;
  bool FValidateUTF8 = false;
  TwsFragmentedMessages FFragmentedMessages = TwsFragmentedMessages::frgOnlyBuffer;
};

// ---------------------------------------------------------------------------------------------
// Authentication towards the server.

// What the client asks of a token component (the OAuth2 and JWT components, or any object that
// offers these). The options only point at it: they never own it and never copy the pointer.
class TqzvWSAuthTokenSource {
 public:
  virtual ~TqzvWSAuthTokenSource() = default;
  // Begin obtaining a token; the answer comes through one of the two events, on any thread.
  virtual void Start() = 0;
  // Abandon obtaining a token (the client calls it for the OAuth component only).
  virtual void Stop() = 0;

  // Filled by the client before Start.
  std::function<void(TqzvWSAuthTokenSource* Sender, const std::string& TokenType,
                     const std::string& Token, const std::string& Data)>
      OnAuthToken;
  std::function<void(TqzvWSAuthTokenSource* Sender, const std::string& Error,
                     const std::string& ErrorDescription, const std::string& Data)>
      OnAuthTokenError;
};

// Credentials in the resource path ("/qzv/auth/url/" user "/" password).
class TqzvWSAuthenticationClient_URL {
 public:
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool value) { FEnabled = value; }

 private:
  bool FEnabled = true;
};

// A session ticket fetched over HTTP before connecting. The ticket, extensions and protocols
// of the server's answer are kept for the application only and are not copied with the options.
class TqzvWSAuthenticationClient_Session {
 public:
  TqzvWSAuthenticationClient_Session() = default;
  TqzvWSAuthenticationClient_Session(const TqzvWSAuthenticationClient_Session& other)
      : FEnabled(other.FEnabled) {}
  TqzvWSAuthenticationClient_Session& operator=(const TqzvWSAuthenticationClient_Session& other) {
    FEnabled = other.FEnabled;
    return *this;
  }

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool value) { FEnabled = value; }

  const std::string& ID() const { return FID; }
  void SetID(std::string_view value) { FID = value; }
  const std::string& Extensions() const { return FExtensions; }
  void SetExtensions(std::string_view value) { FExtensions = value; }
  const std::string& Protocols() const { return FProtocols; }
  void SetProtocols(std::string_view value) { FProtocols = value; }

 private:
  bool FEnabled = false;
  std::string FID;
  std::string FExtensions;
  std::string FProtocols;
};

// "Authorization: Basic" with User and Password.
class TqzvWSAuthenticationClient_Basic {
 public:
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool value) { FEnabled = value; }

 private:
  bool FEnabled = false;
};

// "Authorization: " AuthName " " AuthToken; the token may come from a token component.
// Copying copies Enabled, AuthName and AuthToken; the component pointers stay as they are in the
// target (a copy-constructed object starts without components).
class TqzvWSAuthenticationClient_Token {
 public:
  TqzvWSAuthenticationClient_Token() = default;
  TqzvWSAuthenticationClient_Token(const TqzvWSAuthenticationClient_Token& other)
      : FEnabled(other.FEnabled), FAuthName(other.FAuthName), FAuthToken(other.FAuthToken) {}
  TqzvWSAuthenticationClient_Token& operator=(const TqzvWSAuthenticationClient_Token& other) {
    FEnabled = other.FEnabled;
    FAuthName = other.FAuthName;
    FAuthToken = other.FAuthToken;
    return *this;
  }

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool value) { FEnabled = value; }
  const std::string& AuthName() const { return FAuthName; }
  void SetAuthName(std::string_view value) { FAuthName = value; }
  const std::string& AuthToken() const { return FAuthToken; }
  void SetAuthToken(std::string_view value) { FAuthToken = value; }

  // Not owned; the application keeps the component alive while it is set here.
  TqzvWSAuthTokenSource* JWT() const { return FJWT; }
  void SetJWT(TqzvWSAuthTokenSource* value) { FJWT = value; }
  TqzvWSAuthTokenSource* OAuth() const { return FOAuth; }
  void SetOAuth(TqzvWSAuthTokenSource* value) { FOAuth = value; }

 private:
  bool FEnabled = false;
  std::string FAuthName = "Bearer";
  std::string FAuthToken;
  TqzvWSAuthTokenSource* FJWT = nullptr;    // not owned
  TqzvWSAuthTokenSource* FOAuth = nullptr;  // not owned
};

// The client's Authentication property. Nothing of it applies while Enabled is false.
class TqzvWSAuthenticationClient_Options {
 public:
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool value) { FEnabled = value; }
  const std::string& User() const { return FUser; }
  void SetUser(std::string_view value) { FUser = value; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(std::string_view value) { FPassword = value; }

  TqzvWSAuthenticationClient_URL& URL() { return FURL; }
  const TqzvWSAuthenticationClient_URL& URL() const { return FURL; }
  void SetURL(const TqzvWSAuthenticationClient_URL& value) { FURL = value; }
  TqzvWSAuthenticationClient_Session& Session() { return FSession; }
  const TqzvWSAuthenticationClient_Session& Session() const { return FSession; }
  void SetSession(const TqzvWSAuthenticationClient_Session& value) { FSession = value; }
  TqzvWSAuthenticationClient_Basic& Basic() { return FBasic; }
  const TqzvWSAuthenticationClient_Basic& Basic() const { return FBasic; }
  void SetBasic(const TqzvWSAuthenticationClient_Basic& value) { FBasic = value; }
  TqzvWSAuthenticationClient_Token& Token() { return FToken; }
  const TqzvWSAuthenticationClient_Token& Token() const { return FToken; }
  void SetToken(const TqzvWSAuthenticationClient_Token& value) { FToken = value; }

 private:
  bool FEnabled = false;
  std::string FUser;
  std::string FPassword;
  TqzvWSAuthenticationClient_URL FURL;
  TqzvWSAuthenticationClient_Session FSession;
  TqzvWSAuthenticationClient_Basic FBasic;
  TqzvWSAuthenticationClient_Token FToken;
};

// ---------------------------------------------------------------------------------------------
// Load balancer: a service that names the server to connect to, or a list to pick from.
class TqzvWSLoadBalancerClient_Options {
 public:
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool value) { FEnabled = value; }
  const std::string& Host() const { return FHost; }
  void SetHost(std::string_view value) { FHost = value; }
  int32_t Port() const { return FPort; }
  void SetPort(int32_t value) { FPort = value; }
  // Entries "scheme:host:port" (ParseServerAddress form), picked at random.
  std::vector<std::string>& Servers() { return FServers; }
  const std::vector<std::string>& Servers() const { return FServers; }
  void SetServers(const std::vector<std::string>& value) { FServers = value; }

 private:
  bool FEnabled = false;
  std::string FHost;
  int32_t FPort = 0;
  std::vector<std::string> FServers;
};

}  // namespace qzv
