/*
 * Builds the client's authentication step for each connect from a snapshot of the options, taken
 * under FLock and then used with the lock released. Prepare tries token, then session, then URL
 * authentication. Token mode wires the chosen component's callbacks to the sink and hands the
 * component back to be started. Session mode fetches a ticket over HTTP through
 * FetchSessionTicket, which writes the answer's three lines back into the options. URL mode puts
 * the escaped credentials into the resource.
 */
#include "qzvWebSocket_Client_Auth.h"

#include <mutex>
#include <string_view>
#include <vector>

#include "qzvBase_Exceptions.h"
#include "qzvBase_Helpers.h"
#include "qzvHTTP_Client.h"
#include "qzvWebSocket_Helpers.h"
#include "qzvWebSocket_Messages.h"

namespace qzv {

namespace {
// Searches for CR, LF and NUL. The view is built with an explicit length of 3 so that the NUL is
// one of the characters searched; a plain C string would end before it.
void RefuseLineBreaks(const std::string& text) {
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    throw TqzvWSException(msg::kClientAuthCredentialChars);
}
}  // namespace

std::string AuthenticationPath(const std::string& prefix, const std::string& user,
                               const std::string& password) {
  RefuseLineBreaks(user);
  RefuseLineBreaks(password);
  // For example, prefix "/qzv/auth/url/", user "a b" and password "p/w" give
  // "/qzv/auth/url/a%20b/p%2Fw". The escaping keeps a slash in either value from adding a path
  // segment.
  return prefix + PercentEncodeSegment(user) + "/" + PercentEncodeSegment(password);
}

TqzvWSAuthenticationClient_Options TqzvWSClientAuth::Options() const {
  std::lock_guard l(FLock);
  return FOptions;
}

void TqzvWSClientAuth::SetOptions(const TqzvWSAuthenticationClient_Options& value) {
  std::lock_guard l(FLock);
  FOptions.Assign(value);
}

TqzvWSAuthenticationClient_Session TqzvWSClientAuth::Session() const {
  std::lock_guard l(FLock);
  TqzvWSAuthenticationClient_Session out = FOptions.Session();
  out.SetID(FOptions.Session().ID());
  out.SetExtensions(FOptions.Session().Extensions());
  out.SetProtocols(FOptions.Session().Protocols());
  return out;
}

void TqzvWSClientAuth::SetTokenComponents(TqzvWSAuthTokenSource* aOAuth,
                                          TqzvWSAuthTokenSource* aJWT) {
  std::vector<TqzvWSAuthTokenSource*> released;
  {
    std::lock_guard l(FLock);
    // An old component is let go only when it is set and is neither of the new ones. Passing the
    // same pointers again therefore keeps their handlers wired.
    for (TqzvWSAuthTokenSource* old : {FOptions.Token().OAuth(), FOptions.Token().JWT()}) {
      if (old == nullptr || old == aOAuth || old == aJWT) continue;
      released.push_back(old);
    }
    FOptions.Token().SetOAuth(aOAuth);
    FOptions.Token().SetJWT(aJWT);
  }
  // A component that is let go forgets the handlers, and a handler still running on the
  // component's thread ends first (outside FLock, which it takes).
  for (TqzvWSAuthTokenSource* old : released) {
    old->OnAuthToken.Release();
    old->OnAuthTokenError.Release();
  }
}

TqzvWSAuthTokenSource* TqzvWSClientAuth::OAuthInUse() const {
  std::lock_guard l(FLock);
  // Authentication and token mode must both be enabled; otherwise the result is nullptr, even when
  // a component is set.
  if (FOptions.Enabled() && FOptions.Token().Enabled()) return FOptions.Token().OAuth();
  return nullptr;
}

void TqzvWSClientAuth::StoreToken(const std::string& aTokenType, const std::string& aToken) {
  std::lock_guard l(FLock);
  FOptions.Token().SetAuthName(aTokenType);
  FOptions.Token().SetAuthToken(aToken);
}

TqzvWSAuthStep TqzvWSClientAuth::Prepare(const TqzvWSAuthServer& server,
                                         const TSideRequest& prepare) {
  TqzvWSAuthenticationClient_Options a;
  TqzvWSAuthTokenSource* source = nullptr;
  {
    std::lock_guard l(FLock);
    a = FOptions;
    // OAuth is used in preference to JWT when both are set.
    source = FOptions.Token().OAuth() ? FOptions.Token().OAuth() : FOptions.Token().JWT();
  }
  TqzvWSAuthStep step;
  if (!a.Enabled()) return step;
  if (a.Token().Enabled()) {
    if (source == nullptr) return step;
    // The handlers capture this, so the destructor lets the components go before the object ends.
    source->OnAuthToken = [this](TqzvWSAuthTokenSource*, const std::string& type,
                                 const std::string& token, const std::string&) {
      if (FSink.OnToken) FSink.OnToken(type, token);
    };
    source->OnAuthTokenError = [this](TqzvWSAuthTokenSource*, const std::string& error,
                                      const std::string& description, const std::string&) {
      if (FSink.OnError) FSink.OnError(error, description);
    };
    step.TokenSource = source;
    return step;
  }
  if (a.Session().Enabled()) {
    const std::string ticket = FetchSessionTicket(a, server, prepare);
    if (!ticket.empty()) step.Parameters = "/qzv/auth/session/" + PercentEncodeSegment(ticket);
  } else if (a.URL().Enabled()) {
    step.Parameters = AuthenticationPath("/qzv/auth/url/", a.User(), a.Password());
  }
  return step;
}

std::string TqzvWSClientAuth::FetchSessionTicket(const TqzvWSAuthenticationClient_Options& a,
                                                 const TqzvWSAuthServer& server,
                                                 const TSideRequest& prepare) {
  // The port is bounded here because it is turned into text for the URL with no other check.
  if (server.Port < 0 || server.Port > 65535) throw EConvertError(msg::kClientInvalidURL);
  std::string host = server.Host;
  // A bare IPv6 literal such as ::1 becomes [::1], so its colons are not read as the separator
  // before the port.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  const std::string url = std::string(server.TLS ? "https" : "http") + "://" + host + ":" +
                          std::to_string(server.Port) +
                          AuthenticationPath("/qzv/req/auth/session/", a.User(), a.Password());
  TqzvIdHTTP http;
  std::unique_ptr<TqzvWSSSLIOHandler> tlsHandler;
  if (prepare) prepare(http, server.Host, tlsHandler);
  // A ticket is three short lines.
  http.MaxBodyBytes = 64 * 1024;
  const TqzvHTTPResponse answer = http.Request("GET", url);
  // Only a success carries a ticket: anything else (an error, a redirect not followed) ends
  // the connect attempt.
  if (answer.StatusCode < 200 || answer.StatusCode > 299)
    throw EIdHTTPProtocolException(answer.StatusCode, answer.StatusText, answer.Body);
  std::vector<std::string> lines;
  // Splits the body on LF and drops a CR before each LF. The loop runs once past the last LF, so
  // the body "abc CR LF x CR LF y LF" yields abc, x, y and an empty line; the next step pops the
  // empty line, leaving three.
  for (size_t pos = 0; pos <= answer.Body.size();) {
    size_t lf = answer.Body.find('\n', pos);
    if (lf == std::string::npos) lf = answer.Body.size();
    std::string line = answer.Body.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    pos = lf + 1;
  }
  if (!answer.Body.empty() && answer.Body.back() == '\n') lines.pop_back();
  // Fewer than three lines, including an empty body, give no ticket. The stored session then stays
  // as it was, and Prepare leaves the resource unchanged.
  if (lines.size() < 3) return {};
  // The lock is taken only to store the answer, after the HTTP request has finished.
  std::lock_guard l(FLock);
  FOptions.Session().SetID(lines[0]);
  FOptions.Session().SetExtensions(lines[1]);
  FOptions.Session().SetProtocols(lines[2]);
  return lines[0];
}

}  // namespace qzv
