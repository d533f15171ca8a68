/*
 * Decides whether a peer may go on, for WebSocket upgrades, event streams and plain HTTP requests,
 * and issues and consumes the session ids kept in FSessions. Admit is the entry point: plain HTTP
 * requests go through AdmitHTTP, and upgrades and event streams go through Authenticate, which
 * tries the methods in a fixed order and takes the first that applies. Credential checks end in
 * CheckUser, which matches the AuthUsers list, lets OnAuthentication override it and, for
 * authSession, records a new id. FSessionLock guards FSessions, and every session event is raised
 * only after that lock is released.
 */
#include "qzvWebSocket_Server_Auth.h"

#include <algorithm>
#include <cctype>

#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Server.h"
#include "qzvWebSocket_Server_Tokens.h"

namespace qzv {

namespace {

using Clock = std::chrono::steady_clock;

// The challenge line sent on a 401 when Basic is enabled, and the only one AdmitHTTP sends.
constexpr const char* kBasicRealmLine = "WWW-Authenticate: Basic realm=\"qzvWebSockets 2023.2.0\"";

// The "/"-separated parts of a request path (without its query), each percent-decoded; a part
// that does not decode stays as sent.
std::vector<std::string> PathParts(std::string_view target) {
  // The query is dropped before splitting. For "/qzv/auth/url/bob/p%3Ax?k=1" the parts are "",
  // "qzv", "auth", "url", "bob", "p:x", so the user is parts[4].
  if (const size_t q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = target.find('/', start);
    const std::string_view part = target.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    std::string decoded;
    // Empty parts are kept, which keeps the indexes fixed: a leading "/" always yields an empty
    // parts[0].
    parts.push_back(PercentDecodePath(part, decoded) ? decoded : std::string(part));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

}  // namespace

int TqzvWSServerAuth::Admit(TqzvWSConnectionServer& conn, TqzvWSAdmission kind,
                            const std::vector<std::string>& lines, const std::string& target,
                            const TqzvWSHTTPRequestInfo* request,
                            std::vector<std::string>& challenge) {
  challenge.clear();
  // Plain HTTP kinds need the parsed request; without it the answer is 400 and no method is tried.
  if (kind == TqzvWSAdmission::admHTTP || kind == TqzvWSAdmission::admXHRPost) {
    if (!request) return 400;
    return AdmitHTTP(conn, *request, kind == TqzvWSAdmission::admXHRPost, challenge);
  }
  // Authenticate also returns true under AllowNonAuth, so 0 does not always mean
  // conn.FAuthenticated.
  if (Authenticate(conn, lines, target)) return 0;
  // The 401 of an upgrade or event stream that no method admitted: the Basic realm and the
  // Bearer challenge when those are in use.
  if (FOptions.Basic.Enabled) challenge.push_back(kBasicRealmLine);
  // The Bearer challenge reports an invalid token whenever the request carried a Bearer value.
  for (auto& l : BearerChallenge(!BearerToken(RequestHeaderValue(lines, "Authorization")).empty()))
    challenge.push_back(l);
  return 401;
}

std::string TqzvWSServerAuth::RefusalText(const std::vector<std::string>& challenge) {
  return HTTPStatusResponse(401, "Unauthorized", challenge);
}

int TqzvWSServerAuth::AdmitHTTP(TqzvWSConnectionServer& conn, const TqzvWSHTTPRequestInfo& request,
                                bool xhr, std::vector<std::string>& challenge) {
  // A nonzero status from the token step is final, and its challenge lines are kept.
  if (const int status = TokenAccess(conn, request, challenge)) return status;
  // An XHR post always needs credentials (it speaks for an authenticated event stream).
  if (conn.FAuthenticated || !(FOptions.Basic.Enabled || xhr)) return 0;
  std::string decoded;
  // The credentials are cleared first, so a header that yields none leaves the user and password
  // empty for CheckUser and the handlers.
  conn.FAuthType = TwsAuthentication::authBasic;
  conn.FUser.clear();
  conn.FPassword.clear();
  const std::string authorization = request.Header("Authorization");
  bool given = DecodeBasicAuthorization(authorization, decoded) &&
               SplitBasicCredentials(decoded, conn.FUser, conn.FPassword);
  // A scheme of the application's own: its handler turns it into the user and password
  // that the user check then decides on, as Basic credentials would be.
  const std::string_view scheme =
      std::string_view(authorization).substr(0, authorization.find(' '));
  // The scheme is the text before the first space, or the whole value if there is none, compared
  // ignoring case.
  if (!given && !scheme.empty() && !SameTextIgnoreCase(scheme, "Basic") &&
      !SameTextIgnoreCase(scheme, "Bearer")) {
    std::string user, password;
    // The handler fills temporaries, and conn takes them only when it reports success.
    given = UnknownAuthorization(conn, authorization, user, password);
    if (given) {
      conn.FUser = user;
      conn.FPassword = password;
    }
  }
  if (given && CheckUser(conn)) return 0;
  // Any earlier challenge lines are replaced by the realm line, even for an XHR post with Basic
  // off.
  challenge = {kBasicRealmLine};
  return 401;
}

bool TqzvWSServerAuth::UnknownAuthorization(TqzvWSConnectionServer& conn,
                                            const std::string& authorization, std::string& user,
                                            std::string& password) {
  if (!FServer.OnUnknownAuthentication) return false;
  const size_t blank = authorization.find(' ');
  const std::string scheme = authorization.substr(0, blank);
  // The data is the value after the first space, trimmed; "Custom abc " gives scheme "Custom" and
  // data "abc".
  const std::string data =
      blank == std::string::npos
          ? ""
          : std::string(TrimText(std::string_view(authorization).substr(blank + 1)));
  bool ok = false;
  FServer.OnUnknownAuthentication(&conn, scheme, data, user, password, ok);
  return ok;
}

bool TqzvWSServerAuth::CheckUser(TqzvWSConnectionServer& conn) {
  bool ok = false;
  // An entry splits at its first "=", so "bob=a=b" is user "bob" with password "a=b"; entries
  // without "=" are skipped.
  for (const auto& entry : FOptions.AuthUsers) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    // Every entry is compared, so the time does not tell which names exist.
    const bool match = std::string_view(entry).substr(0, eq) == conn.FUser &&
                       SecretsEqual(std::string_view(entry).substr(eq + 1), conn.FPassword);
    ok = ok || match;
  }
  // The handler sees the list's verdict and may turn it either way.
  if (FServer.OnAuthentication) FServer.OnAuthentication(&conn, conn.FUser, conn.FPassword, ok);
  conn.FAuthenticated = ok;
  if (ok && conn.FAuthType == TwsAuthentication::authSession) {
    std::string id = NewSecureToken();
    if (FServer.OnCreateSession) {
      std::string own = id;
      FServer.OnCreateSession(&conn, own);
      // An id of the application's own must be as hard to guess and as safe in a path.
      const bool plain = std::all_of(own.begin(), own.end(), [](char ch) {
        return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_';
      });
      // The handler's id replaces the generated one only if it has at least 16 characters, all
      // letters, digits, "-" or "_". An empty or short id keeps the generated one.
      if (own.size() >= 16 && plain) id = own;
    }
    conn.FSessionID = id;
    const auto now = Clock::now();
    std::vector<std::string> ended;
    {
      std::lock_guard g(FSessionLock);
      // Expired ids are dropped first, so only live ones count toward the cap.
      DropExpiredSessions(now, &ended);
      const size_t cap = FMaxSessions.load();
      // Just enough of the oldest ids are evicted for the new one to fit. With cap 1024 and 1024
      // held, one goes and the count stays 1024.
      if (FSessions.size() >= cap) {
        const auto last =
            FSessions.begin() + static_cast<std::ptrdiff_t>(FSessions.size() - cap + 1);
        for (auto it = FSessions.begin(); it != last; ++it) ended.push_back(it->Id);
        FSessions.erase(FSessions.begin(), last);
      }
      // A negative lifetime counts as 0; such an id expires at the next purge, because Expires
      // equal to now counts as expired.
      FSessions.push_back({conn.FSessionID, conn.FUser, conn.FPassword,
                           now + std::chrono::milliseconds(std::max(0, FSessionLifetime.load()))});
    }
    // The events run with no lock held.
    for (const auto& e : ended)
      if (FServer.OnSessionEnd) FServer.OnSessionEnd(&conn, e);
    // OnSessionStart runs after the OnSessionEnd events of the ids dropped above.
    if (FServer.OnSessionStart) FServer.OnSessionStart(&conn, conn.FSessionID);
  }
  return ok;
}

void TqzvWSServerAuth::DropExpiredSessions(std::chrono::steady_clock::time_point now,
                                           std::vector<std::string>* ended) {
  // An entry stays only while Expires is strictly later than now.
  std::erase_if(FSessions, [&](const IssuedSession& s) {
    if (s.Expires > now) return false;
    if (ended) ended->push_back(s.Id);
    return true;
  });
}

bool TqzvWSServerAuth::Authenticate(TqzvWSConnectionServer& conn,
                                    const std::vector<std::string>& lines,
                                    const std::string& path) {
  const TqzvWSAuthenticationServer_Options& auth = FOptions;
  const std::string authorization = RequestHeaderValue(lines, "Authorization");
  const std::vector<std::string> parts = PathParts(path);
  std::string decoded;
  // The empty branch only stops the chain; TokenAuthenticate has already set conn.
  if (TokenAuthenticate(conn, authorization)) {
    // A bearer token that a configured component accepts decides first.
  } else if (auth.Basic.Enabled && DecodeBasicAuthorization(authorization, decoded)) {
    conn.FAuthType = TwsAuthentication::authBasic;
    // Split at the first ":" only: the password may hold colons.
    if (SplitBasicCredentials(decoded, conn.FUser, conn.FPassword)) CheckUser(conn);
  } else if (auth.URL.Enabled && path.rfind("/qzv/auth/url/", 0) == 0) {
    // More than five parts means both user and password are present; later parts are ignored.
    if (parts.size() > 5) {
      conn.FAuthType = TwsAuthentication::authURL;
      conn.FUser = parts[4];
      conn.FPassword = parts[5];
      CheckUser(conn);
    }
  } else if (auth.Session.Enabled && path.rfind("/qzv/auth/session/", 0) == 0) {
    if (parts.size() > 4 && !parts[4].empty()) {
      std::vector<std::string> ended;
      bool used = false;
      {
        std::lock_guard g(FSessionLock);
        DropExpiredSessions(Clock::now(), &ended);
        auto found = FSessions.end();
        // Every id is compared with no early exit, and the last match wins.
        for (auto it = FSessions.begin(); it != FSessions.end(); ++it)
          if (SecretsEqual(it->Id, parts[4])) found = it;
        if (found != FSessions.end()) {
          conn.FAuthenticated = true;
          conn.FAuthType = TwsAuthentication::authSession;
          conn.FSessionID = found->Id;
          conn.FUser = found->User;
          conn.FPassword = found->Password;
          // Good for one upgrade.
          FSessions.erase(found);
          used = true;
        }
      }
      // The events run with no lock held.
      for (const auto& e : ended)
        if (FServer.OnSessionEnd) FServer.OnSessionEnd(&conn, e);
      // Using an id ends its session, and OnSessionEnd reports it after any expired ids.
      if (used && FServer.OnSessionEnd) FServer.OnSessionEnd(&conn, conn.FSessionID);
      // The id goes to OnInvalidSession as sent, after percent-decoding.
      if (!used && FServer.OnInvalidSession) FServer.OnInvalidSession(&conn, parts[4]);
    }
  } else if (!authorization.empty()) {
    // The handler starts from the connection's current user and password.
    std::string user = conn.FUser, password = conn.FPassword;
    if (UnknownAuthorization(conn, authorization, user, password)) {
      // The handler's verdict alone admits here; AuthUsers is not consulted.
      conn.FAuthenticated = true;
      conn.FUser = user;
      conn.FPassword = password;
    }
  } else if (FServer.OnAuthentication) {
    bool ok = conn.FAuthenticated;
    FServer.OnAuthentication(&conn, {}, {}, ok);
    conn.FAuthenticated = ok;
  }
  // With AllowNonAuth the peer goes on while conn.FAuthenticated stays false.
  return conn.FAuthenticated || auth.AllowNonAuth;
}

std::optional<std::string> TqzvWSServerAuth::SessionRequest(TqzvWSConnectionServer& conn,
                                                            const std::string& path) {
  // nullopt means the path is not a session request, so the caller handles it as anything else.
  if (!FOptions.Enabled || !FOptions.Session.Enabled ||
      path.rfind("/qzv/req/auth/session/", 0) != 0)
    return std::nullopt;
  const std::vector<std::string> parts = PathParts(path);
  // Without a user part the request gets 404, the same answer as wrong credentials.
  if (parts.size() <= 5) return HTTPStatusResponse(404, "Not Found");
  conn.FAuthType = TwsAuthentication::authSession;
  conn.FUser = parts[5];
  // The password part is optional and defaults to empty.
  conn.FPassword = parts.size() > 6 ? parts[6] : std::string();
  if (!CheckUser(conn)) return HTTPStatusResponse(404, "Not Found");
  // The body is the id followed by two empty lines, each line ending in CRLF.
  return HTTPContentResponse(200, "OK", "text/plain", conn.FSessionID + "\r\n\r\n\r\n");
}

bool TqzvWSServerAuth::ChecksOwnCredentials() const {
  // Nothing is checked here while authentication is disabled.
  return FOptions.Enabled && (FOptions.Basic.Enabled || HasTokenComponents());
}

}  // namespace qzv
