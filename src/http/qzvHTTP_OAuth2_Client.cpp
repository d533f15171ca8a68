#include "qzvHTTP_OAuth2_Client.h"

#include <spawn.h>
#include <sys/wait.h>

#include "qzvBase_Exceptions.h"
#include "qzvBase_Helpers.h"
#include "qzvHTTP_Client.h"
#include "qzvHTTP_Messages.h"
#include "qzvJSON.h"
#include "qzvPlatform_Listener.h"

// Passed to posix_spawnp so xdg-open receives this process's environment.
extern char** environ;

namespace qzv {

namespace {

bool IsHTTPS(const std::string& url) {
  return StartsTextIgnoreCase(url, "https");
}

// Returns an empty string when the member is absent, so callers test for emptiness rather than for
// presence.
std::string JSONText(IqzvJSON& doc, const char* name) {
  auto node = doc.GetNode(name);
  if (!node) return {};
  return node->Value().AsString();
}

// Query parameters of a request target, in order.
std::vector<std::pair<std::string, std::string>> QueryParams(std::string_view target) {
  std::vector<std::pair<std::string, std::string>> out;
  // Example: "/cb?code=a%2Fb&&state=x#top" gives ("code","a/b") and ("state","x"). The fragment is
  // cut and empty pairs are skipped.
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  if (size_t h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    // With no further '&', rest becomes empty, which ends the loop after this pair.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    // A name without '=' gets an empty value. Names and values are both decoded.
    out.emplace_back(FormDecode(pair.substr(0, eq)), eq == std::string_view::npos
                                                         ? std::string()
                                                         : FormDecode(pair.substr(eq + 1)));
  }
  return out;
}

}  // namespace

std::string FormEncode(std::string_view value) {
  return PercentEncodeSegment(value);
}

std::string FormDecode(std::string_view value) {
  // Returns -1 for a non-hex character, which makes the escape be copied literally.
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '+') {
      out += ' ';
    } else if (value[i] == '%' && i + 2 < value.size() + 0 && hex(value[i + 1]) >= 0 &&
               hex(value[i + 2]) >= 0) {
      // Example: "%2F" gives 2*16+15 = 47, which is '/'.
      out += static_cast<char>(hex(value[i + 1]) * 16 + hex(value[i + 2]));
      i += 2;
    } else {
      out += value[i];
    }
  }
  return out;
}

std::string TqzvHTTPOAuth_AuthorizationServer::GetScopeUnEncoded() const {
  // Example: {" read ", "", "write"} gives "read write".
  std::string out;
  for (const auto& s : Scope) {
    const std::string_view t = TrimText(s);
    if (t.empty()) continue;
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

std::string TqzvHTTPOAuth_AuthorizationServer::GetScope() const {
  return FormEncode(GetScopeUnEncoded());
}

// ---------------------------------------------------------------------------------------------

TqzvHTTPComponentClient_OAuth2::TqzvHTTPComponentClient_OAuth2() = default;

TqzvHTTPComponentClient_OAuth2::~TqzvHTTPComponentClient_OAuth2() {
  // Stop comes first so the listener and its handlers are gone before the timer thread is told to
  // quit.
  Stop();
  {
    std::lock_guard l(FTimerLock);
    // Set under FTimerLock before the notify so TimerLoop cannot check the flag and then miss the
    // wake-up.
    FTimerQuit = true;
  }
  FTimerWake.notify_all();
  // If a timed refresh is in flight, this waits for its request to finish.
  if (FTimerThread.joinable()) FTimerThread.join();
}

std::string TqzvHTTPComponentClient_OAuth2::State() {
  std::lock_guard l(FLock);
  // Made lazily. AuthorizationStep clears it first, so each authorization gets a new value.
  if (FState.empty()) FState = NewGuidText();
  return FState;
}

uint16_t TqzvHTTPComponentClient_OAuth2::LocalPort() const {
  return FBoundPort.load();
}

std::string TqzvHTTPComponentClient_OAuth2::GetURL() {
  // A configured RedirectURL always wins. Otherwise the bound port is used while the listener
  // runs, and the configured Port when it does not.
  if (!FLocalServer.RedirectURL.empty()) return FLocalServer.RedirectURL;
  const uint16_t bound = FBoundPort.load();
  const int32_t port = bound != 0 ? bound : FLocalServer.Port;
  return "http://" + FLocalServer.IP + ":" + std::to_string(port);
}

int64_t TqzvHTTPComponentClient_OAuth2::RefreshInterval() const {
  // FTimerLock is not mutable, hence the cast in this const method.
  std::lock_guard l(const_cast<std::mutex&>(FTimerLock));
  return FTimerArmed ? FTimerSeconds : 0;
}

std::string TqzvHTTPComponentClient_OAuth2::FormBody(
    std::initializer_list<std::pair<const char*, std::string>> pairs) const {
  std::string out;
  for (const auto& [n, v] : pairs) {
    if (!out.empty()) out += '&';
    out += n;
    out += '=';
    out += FormEncode(v);
  }
  return out;
}

void TqzvHTTPComponentClient_OAuth2::JoinServerStopper() {
  std::thread stopper;
  {
    std::lock_guard l(FLock);
    // Moved out under FLock and joined without it. The stopper waits for handlers that may still
    // need FLock.
    stopper = std::move(FServerStopper);
  }
  if (stopper.joinable()) stopper.join();
}

void TqzvHTTPComponentClient_OAuth2::StartLocalServer() {
  // A stop requested by an earlier handler must finish before a new listener exists, or it could
  // deactivate the new one.
  JoinServerStopper();
  if (FHTTPServer && FHTTPServer->Active()) return;
  FHTTPServer = std::make_unique<platform::TcpListener>();
  platform::ListenBinding b;
  // Always the loopback address, whatever FLocalServer.IP says. IP only shapes the announced URL.
  b.ip = "127.0.0.1";
  b.port = static_cast<uint16_t>(FLocalServer.Port);
  FHTTPServer->Bindings().push_back(b);
  FHTTPServer->SetMaxConnections(16);
  FHTTPServer->OnExecute = [this](platform::TcpContext& c) { HandleRedirect(c); };
  FHTTPServer->SetActive(true);
  // Reads the port of the single binding, which is the system-chosen one when Port is 0.
  FBoundPort = FHTTPServer->BoundPort(0);
}

void TqzvHTTPComponentClient_OAuth2::StopLocalServer() {
  {
    // From here on a handler asks for no stop of its own: this one waits for the handlers.
    std::lock_guard l(FLock);
    FServerStopping = true;
  }
  JoinServerStopper();
  if (FHTTPServer) {
    FHTTPServer->SetActive(false);
    // Safe to free here because the stopper thread, which holds a raw pointer to it, was joined
    // above.
    FHTTPServer.reset();
  }
  FBoundPort = 0;
  std::lock_guard l(FLock);
  FServerStopping = false;
}

// A handler thread cannot stop the listener it runs in (stopping waits for it); a helper
// thread does, and Start/Stop/the destructor join it.
void TqzvHTTPComponentClient_OAuth2::RequestStopFromHandler() {
  std::lock_guard l(FLock);
  // At most one stopper at a time, and none while StopLocalServer is tearing down.
  if (FServerStopping || FServerStopper.joinable()) return;
  platform::TcpListener* server = FHTTPServer.get();
  if (!server) return;
  // The raw pointer stays valid because every path that resets FHTTPServer joins this thread
  // first.
  FServerStopper = std::thread([this, server] {
    server->SetActive(false);
    FBoundPort = 0;
  });
}

void TqzvHTTPComponentClient_OAuth2::Start() {
  {
    std::lock_guard l(FLock);
    // Cleared so a timer still armed from an earlier run finds no token in TimerLoop and skips the
    // refresh.
    FRefreshToken.clear();
  }
  try {
    if (FOAuth2Options.GrantType == TqzvOAuth2GrantTypes::auth2Code) {
      // Only the code grant has a redirect to receive; the other grant opens no port.
      StartLocalServer();
      AuthorizationStep();
    } else {
      TokenRequest({});
    }
  } catch (...) {
    // Any failure (configuration, browser, listener) closes the listener before the exception goes
    // on.
    StopLocalServer();
    throw;
  }
}

void TqzvHTTPComponentClient_OAuth2::Stop() {
  StopLocalServer();
  std::lock_guard l(FTimerLock);
  // Only disarms. The timer thread keeps running until the destructor.
  FTimerArmed = false;
  FTimerSeconds = 0;
}

void TqzvHTTPComponentClient_OAuth2::AuthorizationStep() {
  if (FAuthServer.AuthURL.empty()) throw Exception(msg::kOAuthAuthURLEmpty);
  if (FAuthServer.TokenURL.empty()) throw Exception(msg::kOAuthTokenURLEmpty);
  if (FOAuth2Options.ClientId.empty()) throw Exception(msg::kOAuthClientIdEmpty);
  {
    std::lock_guard l(FLock);
    FState.clear();
  }
  const std::string state = State();
  std::string query = "response_type=code";
  query += "&client_id=" + FormEncode(FOAuth2Options.ClientId);
  const std::string redirect = GetURL();
  if (!redirect.empty()) query += "&redirect_uri=" + FormEncode(redirect);
  query += "&scope=" + FormEncode(FAuthServer.GetScopeUnEncoded());
  query += "&state=" + FormEncode(state);
  std::string url = FAuthServer.AuthURL;
  url += url.find('?') == std::string::npos ? "?" : "&";
  url += query;
  bool handled = false;
  // The event may rewrite the URL. Setting handled leaves opening it to the application, with the
  // listener still running.
  if (OnBeforeAuthorizeCode) OnBeforeAuthorizeCode(this, url, handled);
  if (handled) return;
  OpenBrowser(url);
}

// xdg-open with the URL as its one argument, started directly (no shell reads the URL).
void TqzvHTTPComponentClient_OAuth2::OpenBrowser(const std::string& url) {
  std::string prog = "xdg-open";
  std::string arg = url;
  // argv needs mutable char pointers, hence the local copies.
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0)
    throw Exception(msg::kOAuthBrowserNotOpened);
  int status = 0;
  // Waits for xdg-open itself to exit, retrying when a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw Exception(msg::kOAuthBrowserNotOpened);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw Exception(msg::kOAuthBrowserNotOpened);
}

void TqzvHTTPComponentClient_OAuth2::HandleRedirect(platform::TcpContext& context) {
  platform::IOHandler& io = context.Connection();
  std::vector<std::string> lines;
  // Reads the request lines, capped at 16 * 1024 with a timeout of 10000.
  io.Capture(lines, 16 * 1024, 10000);
  auto answer = [&](int status, const std::string& text) {
    const char* reason = status == 200   ? "OK"
                         : status == 404 ? "Not Found"
                         : status == 400 ? "Bad Request"
                         : status == 500 ? "Internal Server Error"
                                         : "Status";
    io.Write("HTTP/1.1 " + std::to_string(status) + " " + reason +
             "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
             std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text);
    // Each answer closes the connection, which matches the "Connection: close" header.
    context.Disconnect();
  };
  if (lines.empty()) {
    context.Disconnect();
    return;
  }
  // "GET <target> HTTP/1.1"
  const std::string& request = lines[0];
  const size_t sp1 = request.find(' ');
  const size_t sp2 = request.rfind(' ');
  // Uses the first and last blanks. "GET /cb?code=1 HTTP/1.1" gives the target "/cb?code=1". A
  // line with a single blank gives sp2 == sp1 and is answered 400.
  if (sp1 == std::string::npos || sp2 <= sp1 || request.substr(0, sp1) != "GET") {
    answer(400, "");
    return;
  }
  const std::string target = request.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string path = target.substr(0, target.find('?'));
  // Browsers' icon requests are answered without touching the state.
  if (path == "/favicon.ico") {
    answer(404, "");
    return;
  }
  std::string code, state, scope, error, description, uri, raw;
  for (const auto& [n, v] : QueryParams(target)) {
    if (!raw.empty()) raw += "\r\n";
    // raw holds every decoded pair, joined by CRLF, for the events. A repeated name keeps its last
    // value in the fields below.
    raw += n + "=" + v;
    if (n == "code")
      code = v;
    else if (n == "state")
      state = v;
    else if (n == "scope")
      scope = v;
    else if (n == "error")
      error = v;
    else if (n == "error_description")
      description = v;
    else if (n == "error_uri")
      uri = v;
  }
  std::string expected;
  {
    // The compare and the clear share one FLock section, so two concurrent redirects with the same
    // state cannot both pass.
    std::lock_guard l(FLock);
    expected = FState;
    // The state is good for one redirect: a replayed one is refused.
    if (!state.empty() && state == expected) FState.clear();
  }
  // A missing state is refused even when no state is expected.
  if (state.empty() || state != expected) {
    std::string text = msg::kOAuthStateMismatch;
    text = FormatMessage(text, state);
    text = FormatMessage(text, expected);
    if (OnErrorAuthorizeCode) OnErrorAuthorizeCode(this, error, text, uri, state, raw);
    DoAuthTokenError(error, text, raw);
    answer(500, "");
    // Error paths stop the listener through the helper thread, because this handler runs inside
    // it.
    RequestStopFromHandler();
    return;
  }
  if (!error.empty()) {
    if (OnErrorAuthorizeCode) OnErrorAuthorizeCode(this, error, description, uri, state, raw);
    DoAuthTokenError(error, description, raw);
    answer(400, "");
    RequestStopFromHandler();
    return;
  }
  bool handled = false;
  // The code exchange below runs whatever the event sets in handled.
  if (OnAfterAuthorizeCode) OnAfterAuthorizeCode(this, code, state, scope, raw, handled);
  Outcome o = TokenRequest(code);
  if (OnHTTPResponse) OnHTTPResponse(this, o.status, o.text);
  // OnHTTPResponse may change the status and text first. Status 0 (exchange taken over in
  // OnBeforeAccessToken) is answered as 500.
  answer(o.status == 0 ? 500 : o.status, o.text);
}

void TqzvHTTPComponentClient_OAuth2::TokenFailure(bool refresh, const std::string& error,
                                                  const std::string& description,
                                                  const std::string& uri, const std::string& raw) {
  // The refresh flag picks the error event. OnAuthTokenError follows in both cases.
  const TokenErrorEvent& ev = refresh ? OnErrorRefreshToken : OnErrorAccessToken;
  if (ev) ev(this, error, description, uri, raw);
  DoAuthTokenError(error, description, raw);
}

TqzvHTTPComponentClient_OAuth2::Outcome TqzvHTTPComponentClient_OAuth2::TokenRequest(
    const std::string& code) {
  const bool codeGrant = FOAuth2Options.GrantType == TqzvOAuth2GrantTypes::auth2Code;
  // Client credentials send the scope. The code grant sends the code from the redirect.
  std::string body = codeGrant ? "grant_type=authorization_code&code=" + FormEncode(code)
                               : "grant_type=client_credentials&scope=" + FAuthServer.GetScope();
  // For client credentials, a redirect_uri is sent only when RedirectURL is configured, since no
  // listener exists then.
  const std::string redirect = codeGrant ? GetURL() : FLocalServer.RedirectURL;
  if (!redirect.empty()) body += "&redirect_uri=" + FormEncode(redirect);
  if (!FOAuth2Options.ClientId.empty()) body += "&client_id=" + FormEncode(FOAuth2Options.ClientId);
  if (!FOAuth2Options.ClientSecret.empty())
    body += "&client_secret=" + FormEncode(FOAuth2Options.ClientSecret);
  std::string url = FAuthServer.TokenURL;
  bool handled = false;
  if (OnBeforeAccessToken) OnBeforeAccessToken(this, url, body, handled);
  Outcome o;
  // Status 0 and no text tell HandleRedirect that the application took over the request.
  if (handled) return o;
  if (!IsHTTPS(url)) {
    // Client secrets and codes travel only over TLS.
    TokenFailure(false, msg::kOAuthInvalidRequest, msg::kOAuthTokenURLNotHTTPS, {}, {});
    o.status = 400;
    return o;
  }
  TqzvIdHTTP http;
  http.Accept = "application/json";
  http.ContentType = "application/x-www-form-urlencoded";
  http.Username = FOAuth2Options.Username;
  http.Password = FOAuth2Options.Password;
  http.SetTLSOptions(FHTTPClientOptions.TLSOptions);
  http.LogOptions() = FHTTPClientOptions.LogOptions;
  http.SetLog(!FHTTPClientOptions.LogOptions.FileName.empty());
  try {
    TqzvHTTPResponse r = http.Request("POST", url, body);
    o.status = r.StatusCode;
    if (r.StatusCode == 200) {
      o.text = msg::kOAuthOperationSuccessful;
      TokenAnswer(r.Body, false);
    } else if (r.StatusCode == 400) {
      o.text = r.Body;
      auto doc = NewJSONDocument();
      doc->Read(r.Body);
      TokenFailure(false, JSONText(*doc, "error"), JSONText(*doc, "error_description"),
                   JSONText(*doc, "error_uri"), r.Body);
    } else {
      o.text = r.Body;
      TokenFailure(false, msg::kOAuthInvalidRequest, r.Body, {}, {});
    }
  } catch (const std::exception& e) {
    // A request that throws is reported through the events and returned as 500, never thrown to
    // the caller.
    o.status = 500;
    o.text = e.what();
    TokenFailure(false, msg::kOAuthInvalidRequest, e.what(), {}, {});
  }
  return o;
}

void TqzvHTTPComponentClient_OAuth2::TokenAnswer(const std::string& body, bool refresh) {
  auto doc = NewJSONDocument();
  doc->Read(body);
  const std::string access = JSONText(*doc, "access_token");
  const std::string type = JSONText(*doc, "token_type");
  const std::string expires = JSONText(*doc, "expires_in");
  const std::string refreshToken = JSONText(*doc, "refresh_token");
  const std::string scope = JSONText(*doc, "scope");
  // Checked before any event, so a missing access token never reaches OnAuthToken.
  if (access.empty()) {
    // A 200 without a token is a failure, not a token.
    TokenFailure(refresh, msg::kOAuthInvalidRequest, msg::kOAuthNoAccessToken, {}, {});
    return;
  }
  if (!refresh) {
    std::lock_guard l(FLock);
    // Cleared before the events. If the event sets handled, no refresh token is stored and no
    // timed refresh follows.
    FRefreshToken.clear();
  }
  bool handled = false;
  const TokenAnswerEvent& ev = refresh ? OnAfterRefreshToken : OnAfterAccessToken;
  if (ev) ev(this, access, type, expires, refreshToken, scope, body, handled);
  if (handled) return;
  DoAuthToken(type, access, body);
  const int64_t lifetime = StrToInt64Def(expires, 0);
  bool haveRefresh = false;
  {
    std::lock_guard l(FLock);
    // A refresh answer without a new refresh token keeps the current one.
    if (!refresh || !refreshToken.empty()) FRefreshToken = refreshToken;
    // Example: "-5" or an unparsable value gives 0. A value above INT32_MAX is held at INT32_MAX.
    FExpiresIn = static_cast<int32_t>(std::clamp<int64_t>(lifetime, 0, INT32_MAX));
    haveRefresh = !FRefreshToken.empty();
  }
  if (!refresh) {
    // A first token refreshes at half its lifetime: expires_in 3600 arms 1800 seconds. At 60 or
    // less no timer is armed.
    if (!refreshToken.empty() && lifetime > 60) ArmTimer(lifetime / 2);
  } else if (haveRefresh && lifetime > 0) {
    // After a refresh the timer uses the full lifetime: expires_in 3600 arms 3600 seconds.
    ArmTimer(lifetime);
  }
}

void TqzvHTTPComponentClient_OAuth2::Refresh(const std::string& aRefreshToken) {
  {
    std::lock_guard l(FLock);
    // Stored so the refresh answer and later timed refreshes use this token.
    FRefreshToken = aRefreshToken;
  }
  // Runs on the caller's thread. Exceptions from the request pass to the caller here, while
  // TimerLoop catches them for timed refreshes.
  DoRefresh(aRefreshToken);
}

void TqzvHTTPComponentClient_OAuth2::DoRefresh(const std::string& token) {
  // Like the access-token body but without redirect_uri.
  std::string body = "grant_type=refresh_token&refresh_token=" + FormEncode(token) +
                     "&scope=" + FAuthServer.GetScope();
  if (!FOAuth2Options.ClientId.empty()) body += "&client_id=" + FormEncode(FOAuth2Options.ClientId);
  if (!FOAuth2Options.ClientSecret.empty())
    body += "&client_secret=" + FormEncode(FOAuth2Options.ClientSecret);
  std::string url = FAuthServer.TokenURL;
  bool handled = false;
  if (OnBeforeRefreshToken) OnBeforeRefreshToken(this, url, body, handled);
  if (handled) return;
  if (!IsHTTPS(url)) {
    TokenFailure(true, msg::kOAuthInvalidRequest, msg::kOAuthTokenURLNotHTTPS, {}, {});
    return;
  }
  TqzvIdHTTP http;
  http.Accept = "application/json";
  http.ContentType = "application/x-www-form-urlencoded";
  http.Username = FOAuth2Options.Username;
  http.Password = FOAuth2Options.Password;
  http.SetTLSOptions(FHTTPClientOptions.TLSOptions);
  http.LogOptions() = FHTTPClientOptions.LogOptions;
  http.SetLog(!FHTTPClientOptions.LogOptions.FileName.empty());
  TqzvHTTPResponse r = http.Request("POST", url, body);
  if (r.StatusCode == 200) {
    TokenAnswer(r.Body, true);
  } else if (r.StatusCode == 400) {
    auto doc = NewJSONDocument();
    doc->Read(r.Body);
    TokenFailure(true, JSONText(*doc, "error"), JSONText(*doc, "error_description"),
                 JSONText(*doc, "error_uri"), r.Body);
  } else {
    TokenFailure(true, msg::kOAuthInvalidRequest, r.Body, {}, {});
  }
}

void TqzvHTTPComponentClient_OAuth2::ArmTimer(int64_t seconds) {
  std::lock_guard l(FTimerLock);
  // Disarmed first, so an out-of-range value cancels any earlier due time.
  FTimerArmed = false;
  FTimerSeconds = 0;
  // 2147483 seconds is the largest whole count whose milliseconds fit in 32 bits.
  if (seconds <= 0 || seconds > 2147483) return;  // beyond a 32-bit count of milliseconds
  FTimerArmed = true;
  FTimerSeconds = seconds;
  FTimerDue = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The thread is started only once and lives until the destructor.
  if (!FTimerThread.joinable()) FTimerThread = std::thread([this] { TimerLoop(); });
  // Wakes a waiting loop so it re-reads FTimerDue.
  FTimerWake.notify_all();
}

void TqzvHTTPComponentClient_OAuth2::TimerLoop() {
  std::unique_lock l(FTimerLock);
  for (;;) {
    if (FTimerQuit) return;
    if (!FTimerArmed) {
      FTimerWake.wait(l);
      continue;
    }
    // A notify or spurious wake-up loops back and re-reads the due time, which ArmTimer may have
    // moved.
    if (FTimerWake.wait_until(l, FTimerDue) != std::cv_status::timeout) continue;
    if (!FTimerArmed || FTimerQuit || std::chrono::steady_clock::now() < FTimerDue) continue;
    // Disarmed before unlocking, so each due time fires once.
    FTimerArmed = false;
    FTimerSeconds = 0;
    // FTimerLock is released during the refresh because TokenAnswer calls ArmTimer, which takes
    // it.
    l.unlock();
    std::string token;
    {
      std::lock_guard g(FLock);
      token = FRefreshToken;
    }
    if (!token.empty()) {
      try {
        DoRefresh(token);
      } catch (const std::exception& e) {
        DoAuthTokenError(msg::kOAuthTimerException, e.what(), {});
      }
    }
    // Relocked before the loop checks FTimerQuit and FTimerArmed again.
    l.lock();
  }
}

}  // namespace qzv
