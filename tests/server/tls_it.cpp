// The server with TLS on against real clients: `openssl s_client` for the versions it admits,
// a Node `ws` client over wss:// that checks the server's certificate, and curl over https://.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "EventRecorder.h"
#include "Process.h"
#include "TlsPeers.h"
#include "qzvWebSocket_Server.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;

struct TlsServer {
  test::EventRecorder ev;  // outlives the server, whose peers' threads record into it
  TqzvWSServer server;
  explicit TlsServer(platform::TlsVersion version = platform::TlsVersion::Undefined) {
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
    server.Start();
  }
  std::string Port() const { return std::to_string(server.BoundPort()); }
};

// The protocol openssl s_client agreed on with the server forced to one version, or "failed".
std::string SClient(const std::string& port, const std::string& versionFlag) {
  test::ChildProcess p;
  p.Start({"openssl", "s_client", "-connect", "127.0.0.1:" + port, versionFlag, "-brief", "-CAfile",
           test::TestCerts::Path("ca.crt")},
          "", /*mergeStderr=*/true);
  p.CloseStdin();
  std::string protocol = "failed";
  for (const auto& line : p.ReadAll(20s))
    if (line.rfind("Protocol version: ", 0) == 0) protocol = line.substr(18);
  p.Wait(10s);
  return protocol;
}

bool Have(const char* command) {
  return std::system((std::string(command) + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(ServerTls, VersionsAdmittedByDefaultAndWhenNamed) {
  if (!Have("openssl version")) GTEST_SKIP() << "openssl not installed";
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
    TlsServer s(c.server);
    EXPECT_EQ(SClient(s.Port(), c.flag), c.agreed);
  }
}

TEST(ServerTls, SecureWebSocketAndHttpsClients) {
  TlsServer s;
  {
    test::ChildProcess p;
    p.Start({"node", test::SourceDir() + "/tests/peers/ws-client-peer.js",
             "wss://127.0.0.1:" + s.Port() + "/", "--ca", test::TestCerts::Path("ca.crt")},
            test::SourceDir() + "/tests/peers");
    auto open = p.ReadLine(20s);
    ASSERT_TRUE(open && open->rfind("OPEN", 0) == 0) << (open ? *open : "(nothing)");
    p.WriteLine("send over tls");
    auto echo = p.ReadLine(20s);
    EXPECT_EQ(echo.value_or("(nothing)"), "MESSAGE over tls");
    p.WriteLine("close 1000");
    p.Wait(10s);
  }
  EXPECT_TRUE(s.ev.WaitCount("connect", 1));
  if (Have("curl --version")) {
    test::ChildProcess p;
    p.Start({"curl", "-s", "--max-time", "20", "--cacert", test::TestCerts::Path("ca.crt"),
             "https://127.0.0.1:" + s.Port() + "/page"});
    const auto lines = p.ReadAll(30s);
    p.Wait(10s);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "secure page");
  }
}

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
