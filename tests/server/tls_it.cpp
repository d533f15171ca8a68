// The server with TLS on against real clients: `openssl s_client` for the versions it admits,
// a Node `ws` client over wss:// that checks the server's certificate, and curl over https://.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "EventRecorder.h"
#include "Process.h"
#include "TlsPeers.h"
#include "qzvWebSocket_Server.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;

// Starts a TLS server in its constructor on loopback with a port the system picks. It echoes every
// text message back and answers every GET with a fixed plain-text page, so the tests only have to
// check what the peer receives.
struct TlsServer {
  test::EventRecorder ev;  // outlives the server, whose peers' threads record into it
  TqzvWSServer server;
  // The default Undefined keeps the server's own version range, which the cases below expect to
  // admit 1.2 and 1.3 and refuse 1.1. configure runs after the defaults are set and before Start,
  // so it can replace any handler or option set here.
  explicit TlsServer(platform::TlsVersion version = platform::TlsVersion::Undefined,
                     const std::function<void(TqzvWSServer&)>& configure = {}) {
    // Port 0 lets the system choose a free port; Port() reports the one actually bound.
    server.Bindings().push_back({"127.0.0.1", 0, platform::TIdIPVersion::Id_IPv4});
    server.SetSSL(true);
    server.SSLOptions().CertFile = test::TestCerts::Path("server.crt");
    server.SSLOptions().KeyFile = test::TestCerts::Path("server.key");
    server.SSLOptions().Version = version;
    server.OnConnect = [this](TqzvWSConnection*) { ev.Add("connect"); };
    server.OnMessage = [](TqzvWSConnection* c, const std::string& t) { c->WriteData(t); };
    server.OnCommandGet = [](TqzvWSConnection*, const TqzvWSHTTPRequestInfo&,
                             TqzvWSHTTPResponseInfo& r) {
      r.ResponseNo = 200;
      r.ContentType = "text/plain";
      r.ContentText = "secure page";
    };
    if (configure) configure(server);
    // Start runs inside the constructor, so a Start that throws, as the last test shows for an
    // unloadable certificate, ends construction and the test with it.
    server.Start();
  }
  // Only meaningful after Start, when BoundPort holds the port chosen for the zero binding.
  std::string Port() const { return std::to_string(server.BoundPort()); }
};

// The protocol openssl s_client agreed on with the server forced to one version, or "failed".
std::string SClient(const std::string& port, const std::string& versionFlag) {
  // stderr is merged so the summary line is found whichever stream carries it. Closing stdin right
  // after the start leaves s_client nothing to send, so it ends once the handshake is done.
  test::ChildProcess p;
  p.Start({"openssl", "s_client", "-connect", "127.0.0.1:" + port, versionFlag, "-brief", "-CAfile",
           test::TestCerts::Path("ca.crt")},
          "", /*mergeStderr=*/true);
  p.CloseStdin();
  // Stays "failed" unless the summary line appears, so a refused handshake, a missing line and a
  // timeout all read the same.
  std::string protocol = "failed";
  for (const auto& line : p.ReadAll(20s))
    if (line.rfind("Protocol version: ", 0) == 0) protocol = line.substr(18);
  p.Wait(10s);
  return protocol;
}

// The application protocol openssl s_client agreed on when offering `offer`, or "none".
std::string SClientALPN(const std::string& port, const std::string& offer) {
  test::ChildProcess p;
  p.Start({"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-alpn", offer, "-CAfile",
           test::TestCerts::Path("ca.crt")},
          "", /*mergeStderr=*/true);
  p.CloseStdin();
  // "failed" means no ALPN line came at all. "none" means the handshake finished but no protocol
  // was agreed.
  std::string agreed = "failed";
  for (const auto& line : p.ReadAll(20s)) {
    // 15 is the length of "ALPN protocol: ".
    if (line.rfind("ALPN protocol: ", 0) == 0) agreed = line.substr(15);
    if (line.rfind("No ALPN negotiated", 0) == 0) agreed = "none";
  }
  p.Wait(10s);
  return agreed;
}

// Runs the command through the shell with all output discarded; exit status 0 counts as installed.
bool Have(const char* command) {
  return std::system((std::string(command) + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(ServerTls, VersionsAdmittedByDefaultAndWhenNamed) {
  if (!Have("openssl version")) GTEST_SKIP() << "openssl not installed";
  // Each case gives the server setting, the s_client flag that forces one client version, and the
  // protocol expected to be agreed or "failed".
  struct Case {
    platform::TlsVersion server;
    const char* flag;
    const char* agreed;
  } cases[] = {
      {platform::TlsVersion::Undefined, "-tls1_3", "TLSv1.3"},
      {platform::TlsVersion::Undefined, "-tls1_2", "TLSv1.2"},
      {platform::TlsVersion::Undefined, "-tls1_1", "failed"},
      {platform::TlsVersion::Tls1_3, "-tls1_3", "TLSv1.3"},
      {platform::TlsVersion::Tls1_3, "-tls1_2", "failed"},
      {platform::TlsVersion::Tls1_2, "-tls1_3", "failed"},
      {platform::TlsVersion::Tls1_2, "-tls1_2", "TLSv1.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("server ") + platform::TlsVersionName(c.server) + ", client " +
                 c.flag);
    // A fresh server for each case, destroyed at the end of the iteration, so every handshake
    // meets only its own setting.
    TlsServer s(c.server);
    EXPECT_EQ(SClient(s.Port(), c.flag), c.agreed);
  }
}

// The application's say over the TLS context: the application protocol chosen among the
// client's offers (a name it did not offer selects none), the settings taken from the options
// changed before the context is made, or a context of its own used as it is.
TEST(ServerTls, TheApplicationChoosesTheProtocolAndShapesTheContext) {
  if (!Have("openssl version")) GTEST_SKIP() << "openssl not installed";
  std::mutex lock;
  std::vector<std::string> offers;
  // The callback runs on the server's threads, so the offers it records are guarded by the mutex.
  TlsServer alpn(platform::TlsVersion::Undefined, [&](TqzvWSServer& srv) {
    srv.OnSSLALPNSelect = [&](TqzvWSServer*, const std::vector<std::string>& offered,
                              std::string& chosen) {
      std::string all;
      // Joins the offers with commas and no leading comma: {stomp, mqtt} gives "stomp,mqtt".
      for (const auto& o : offered) all += (all.empty() ? "" : ",") + o;
      std::lock_guard g(lock);
      offers.push_back(all);
      // Picks the last offer, except that a last offer of "odd" yields a name the client never
      // offered. The server then agrees on nothing: "stomp,mqtt" selects "mqtt", and "even,odd"
      // selects none.
      chosen = offered.back() == "odd" ? "not-offered" : offered.back();
    };
  });
  EXPECT_EQ(SClientALPN(alpn.Port(), "stomp,mqtt"), "mqtt");
  EXPECT_EQ(SClientALPN(alpn.Port(), "even,odd"), "none");
  {
    std::lock_guard g(lock);
    // One entry per handshake, in order, since each s_client run ends before the next starts.
    EXPECT_EQ(offers, (std::vector<std::string>{"stomp,mqtt", "even,odd"}));
  }

  TlsServer adjusted(platform::TlsVersion::Undefined, [](TqzvWSServer& srv) {
    // Changes the config built from the options before the context is made, narrowing Undefined to
    // TLS 1.3 only, so a 1.2 client is refused.
    srv.OnSSLAfterCreateHandler = [](TqzvWSServer*, platform::TlsConfig& c) {
      c.version = platform::TlsVersion::Tls1_3;
    };
  });
  EXPECT_EQ(SClient(adjusted.Port(), "-tls1_2"), "failed");
  EXPECT_EQ(SClient(adjusted.Port(), "-tls1_3"), "TLSv1.3");

  bool adjustedOwn = false;
  TlsServer own(platform::TlsVersion::Undefined, [&](TqzvWSServer& srv) {
    // Hands the server a ready context limited to TLS 1.2; the after-create handler set below must
    // then never run.
    srv.OnSSLGetHandler = [](TqzvWSServer*, std::shared_ptr<const platform::TlsContext>& ctx) {
      platform::TlsConfig c;
      c.role = platform::TlsRole::Server;
      c.version = platform::TlsVersion::Tls1_2;
      c.certFile = test::TestCerts::Path("server.crt");
      c.keyFile = test::TestCerts::Path("server.key");
      ctx = std::make_shared<const platform::TlsContext>(std::move(c));
    };
    srv.OnSSLAfterCreateHandler = [&](TqzvWSServer*, platform::TlsConfig&) { adjustedOwn = true; };
  });
  EXPECT_EQ(SClient(own.Port(), "-tls1_3"), "failed");
  EXPECT_EQ(SClient(own.Port(), "-tls1_2"), "TLSv1.2");
  EXPECT_FALSE(adjustedOwn);  // a supplied context is used as it is
}

TEST(ServerTls, SecureWebSocketAndHttpsClients) {
  // Default version range; the Node peer checks the server certificate against the test CA.
  TlsServer s;
  {
    test::ChildProcess p;
    p.Start({"node", test::SourceDir() + "/tests/peers/ws-client-peer.js",
             "wss://127.0.0.1:" + s.Port() + "/", "--ca", test::TestCerts::Path("ca.crt")},
            test::SourceDir() + "/tests/peers");
    // A line starting with OPEN reports a finished wss handshake; anything else, or nothing within
    // 20 s, stops the test here.
    auto open = p.ReadLine(20s);
    ASSERT_TRUE(open && open->rfind("OPEN", 0) == 0) << (open ? *open : "(nothing)");
    p.WriteLine("send over tls");
    auto echo = p.ReadLine(20s);
    // The server echoes the text, and the peer reports what it receives prefixed with MESSAGE.
    EXPECT_EQ(echo.value_or("(nothing)"), "MESSAGE over tls");
    p.WriteLine("close 1000");
    p.Wait(10s);
  }
  // The connect event is recorded on a server thread, so it is waited for rather than read at
  // once.
  EXPECT_TRUE(s.ev.WaitCount("connect", 1));
  // curl is optional; without it only the WebSocket half runs.
  if (Have("curl --version")) {
    test::ChildProcess p;
    p.Start({"curl", "-s", "--max-time", "20", "--cacert", test::TestCerts::Path("ca.crt"),
             "https://127.0.0.1:" + s.Port() + "/page"});
    const auto lines = p.ReadAll(30s);
    p.Wait(10s);
    // With -s curl prints only the body, so the page arrives as exactly one line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "secure page");
  }
}

// Built by hand because TlsServer starts in its constructor. The certificate path leads nowhere,
// so Start must throw and leave the server inactive.
TEST(ServerTls, StartFailsWithoutALoadableCertificate) {
  TqzvWSServer server;
  server.Bindings().push_back({"127.0.0.1", 0, platform::TIdIPVersion::Id_IPv4});
  server.SetSSL(true);
  server.SSLOptions().CertFile = "/nonexistent/server.crt";
  EXPECT_ANY_THROW(server.Start());
  EXPECT_FALSE(server.Active());
}

}  // namespace
}  // namespace qzv
