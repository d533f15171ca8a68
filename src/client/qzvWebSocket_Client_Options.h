// The option groups of the WebSocket client with their defaults. Every group is a copyable
// value class: the client's setters copy the given object's values (as Assign does) and never
// keep the argument. Nothing here touches a socket, thread or clock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qzvHTTP_Classes.h"
#include "qzvSocket_Classes.h"
#include "qzvWebSocket_Types.h"

namespace qzv {

class TqzvWSSpecifications;  // qzvWebSocket_Classes.h

// The transport a new client connection starts with: RFC8441 gives trpRFC8441 (which the
// connection turns into trpRFC6455, since no HTTP/2 is negotiated), else RFC6455 gives
// trpRFC6455, else Drafts.Hixie76 gives trpHixie76 (the client's getter always clears it), else
// trpTCP: raw TCP without a handshake.
TwsTransport ClientTransport(const TqzvWSSpecifications& specifications);

// ---------------------------------------------------------------------------------------------
// Connection options (copied into each new connection at connect time).
class TqzvWSOptionsClient {
 public:
  void Assign(const TqzvWSOptionsClient& source) { *this = source; }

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

  // Kept for callers that set it; it changes nothing. Received text (messages and close
  // reasons) is always checked, as RFC 6455 requires: text that is not valid UTF-8 fails the
  // connection with 1007 whether this is on or off.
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

// What the client asks of a token component (the OAuth2 and JWT components of the HTTP library,
// or any object that derives from their base): Start, Stop, and the two events the client fills
// before Start. The options only point at it: they never own it and never copy the pointer.
using TqzvWSAuthTokenSource = TqzvHTTPComponentClientAuthToken_Base;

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
  // The setters of the client copy through this (the token components stay the target's).
  void Assign(const TqzvWSAuthenticationClient_Options& source) { *this = source; }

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
  void Assign(const TqzvWSLoadBalancerClient_Options& source) { *this = source; }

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

// ---------------------------------------------------------------------------------------------
// TLS settings of a wss:// or tcps:// connection (what the TLS handler is built from).

enum class TwsTLSVersions : uint8_t { tlsUndefined, tls1_0, tls1_1, tls1_2, tls1_3 };
enum class TwsTLSIOHandler : uint8_t { iohOpenSSL, iohSChannel };
enum class TwsOpenSSLAPI : uint8_t { oslAPI_1_0, oslAPI_1_1, oslAPI_3_0 };
enum class TwsOpenSSLLibPath : uint8_t { oslpNone, oslpDefaultFolder, oslpCustomPath };
enum class TwsOpenSSLSymLinks : uint8_t {
  oslsSymLinksDefault,
  oslsSymLinksLoadFirst,
  oslsSymLinksLoad,
  oslsSymLinksDontLoad
};
enum class TqzvSChannelCertStoreName : uint8_t { scsnMY, scsnRoot, scsnTrust, scsnCA };
enum class TqzvSChannelCertStorePath : uint8_t { scspStoreCurrentUser, scspStoreLocalMachine };

// Where the OpenSSL engine is loaded from. OpenSSL is linked into the program here; the values
// are kept and copied, and APIVersion is consulted by the server only.
class TqzvOpenSSLClient_Options {
 public:
  TwsOpenSSLAPI APIVersion() const { return FAPIVersion; }
  void SetAPIVersion(TwsOpenSSLAPI value) { FAPIVersion = value; }
  TwsOpenSSLLibPath LibPath() const { return FLibPath; }
  void SetLibPath(TwsOpenSSLLibPath value) { FLibPath = value; }
  const std::string& LibPathCustom() const { return FLibPathCustom; }
  void SetLibPathCustom(std::string_view value) { FLibPathCustom = value; }
  TwsOpenSSLSymLinks UnixSymLinks() const { return FUnixSymLinks; }
  void SetUnixSymLinks(TwsOpenSSLSymLinks value) { FUnixSymLinks = value; }

 private:
  TwsOpenSSLAPI FAPIVersion = TwsOpenSSLAPI::oslAPI_1_0;
  TwsOpenSSLLibPath FLibPath = TwsOpenSSLLibPath::oslpNone;
  std::string FLibPathCustom;
  TwsOpenSSLSymLinks FUnixSymLinks = TwsOpenSSLSymLinks::oslsSymLinksDefault;
};

// Settings of the second TLS engine (certificate store lookup, cipher list).
class TqzvSChannelClient_Options {
 public:
  const std::string& CertHash() const { return FCertHash; }
  void SetCertHash(std::string_view value) { FCertHash = value; }
  TqzvSChannelCertStoreName CertStoreName() const { return FCertStoreName; }
  void SetCertStoreName(TqzvSChannelCertStoreName value) { FCertStoreName = value; }
  TqzvSChannelCertStorePath CertStorePath() const { return FCertStorePath; }
  void SetCertStorePath(TqzvSChannelCertStorePath value) { FCertStorePath = value; }
  const std::string& CipherList() const { return FCipherList; }
  void SetCipherList(std::string_view value) { FCipherList = value; }

 private:
  std::string FCertHash;
  TqzvSChannelCertStoreName FCertStoreName = TqzvSChannelCertStoreName::scsnMY;
  TqzvSChannelCertStorePath FCertStorePath = TqzvSChannelCertStorePath::scspStoreCurrentUser;
  std::string FCipherList;
};

// The client's TLSOptions. Copying copies every setting, the ALPN list and both engines'
// settings.
class TqzvWSTLS_Options {
 public:
  void Assign(const TqzvWSTLS_Options& source) { *this = source; }

  const std::string& CertFile() const { return FCertFile; }  // client certificate (PEM)
  void SetCertFile(std::string_view value) { FCertFile = value; }
  const std::string& KeyFile() const { return FKeyFile; }  // its private key
  void SetKeyFile(std::string_view value) { FKeyFile = value; }
  // Password of the private key, handed to the TLS engine when it asks; never logged.
  const std::string& Password() const { return FPassword; }
  void SetPassword(std::string_view value) { FPassword = value; }
  // Trusted roots for verifying the server; empty: the system's CA bundle.
  const std::string& RootCertFile() const { return FRootCertFile; }
  void SetRootCertFile(std::string_view value) { FRootCertFile = value; }
  // Verify the server's certificate chain and name. On by default, so a wss:// connection
  // never talks to an unchecked server unless the application switches it off.
  bool VerifyCertificate() const { return FVerifyCertificate; }
  void SetVerifyCertificate(bool value) { FVerifyCertificate = value; }
  // Maximum chain depth; a negative value leaves the engine's default.
  int32_t VerifyDepth() const { return FVerifyDepth; }
  void SetVerifyDepth(int32_t value) { FVerifyDepth = value; }
  TwsTLSVersions Version() const { return FVersion; }
  void SetVersion(TwsTLSVersions value) { FVersion = value; }

  // Application protocols to offer (handed to the second engine only).
  std::vector<std::string>& ALPNProtocols() { return FALPNProtocols; }
  const std::vector<std::string>& ALPNProtocols() const { return FALPNProtocols; }
  void SetALPNProtocols(const std::vector<std::string>& value) { FALPNProtocols = value; }
  TwsTLSIOHandler IOHandler() const { return FIOHandler; }
  void SetIOHandler(TwsTLSIOHandler value) { FIOHandler = value; }
  TqzvOpenSSLClient_Options& OpenSSL_Options() { return FOpenSSL_Options; }
  const TqzvOpenSSLClient_Options& OpenSSL_Options() const { return FOpenSSL_Options; }
  void SetOpenSSL_Options(const TqzvOpenSSLClient_Options& value) { FOpenSSL_Options = value; }
  TqzvSChannelClient_Options& SChannel_Options() { return FSChannel_Options; }
  const TqzvSChannelClient_Options& SChannel_Options() const { return FSChannel_Options; }
  void SetSChannel_Options(const TqzvSChannelClient_Options& value) { FSChannel_Options = value; }

 private:
  std::string FCertFile;
  std::string FKeyFile;
  std::string FPassword;
  std::string FRootCertFile;
  bool FVerifyCertificate = true;
  int32_t FVerifyDepth = 0;
  TwsTLSVersions FVersion = TwsTLSVersions::tlsUndefined;
  std::vector<std::string> FALPNProtocols;
  TwsTLSIOHandler FIOHandler = TwsTLSIOHandler::iohOpenSSL;
  TqzvOpenSSLClient_Options FOpenSSL_Options;
  TqzvSChannelClient_Options FSChannel_Options;
};

// ---------------------------------------------------------------------------------------------
// Proxy tunnel (HTTP CONNECT or SOCKS 4, 4A, 5) in front of the server connection.

enum class TwsProxy : uint8_t { pxyHTTP, pxySocks4, pxySocks4A, pxySocks5 };

// The client's Proxy. Copying copies all six settings.
class TqzvWSProxy_Options {
 public:
  void Assign(const TqzvWSProxy_Options& source) { *this = source; }

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool value) { FEnabled = value; }
  const std::string& Host() const { return FHost; }
  void SetHost(std::string_view value) { FHost = value; }
  int32_t Port() const { return FPort; }  // used as a 16-bit port
  void SetPort(int32_t value) { FPort = value; }
  TwsProxy ProxyType() const { return FProxyType; }
  void SetProxyType(TwsProxy value) { FProxyType = value; }
  // An empty user name means no proxy authentication.
  const std::string& Username() const { return FUsername; }
  void SetUsername(std::string_view value) { FUsername = value; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(std::string_view value) { FPassword = value; }

 private:
  bool FEnabled = false;
  std::string FHost;
  int32_t FPort = 8080;
  TwsProxy FProxyType = TwsProxy::pxyHTTP;
  std::string FUsername;
  std::string FPassword;
};

}  // namespace qzv
