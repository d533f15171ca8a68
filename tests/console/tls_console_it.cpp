// The console over wss://: its client speaks TLS 1.2 through the second TLS engine; the "tls"
// command points it at the test CA (or switches verification off) and prints the options line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "CapturedFrontEnd.h"
#include "Process.h"
#include "TlsPeers.h"
#include "qzvWSClient.h"
#include "qzvWSProtocolClient.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;
using test::TestCerts;

// A front end whose output lines are kept instead of printed.
using LinesFrontEnd = test::CapturedFrontEnd<TqzvCommandLog_WSProtocolClient>;

// The exact line the front end prints once a wss connection is open; tests wait for it as a whole
// line, not a prefix.
const std::string kConnected = "{\"event\": \"connected\"}";

// One Node peer is shared by every test in this file: the function-local static starts it on first
// use with the test server certificate and key, and it lives until the process ends, so each test
// opens its own connection to the same listener.
test::NodePeer& Peer() {
  static test::NodePeer peer(
      "ws-peer.js", {"--tls", TestCerts::Path("server.crt"), TestCerts::Path("server.key")});
  return peer;
}

std::string Open() {
  return "{\"message\":\"open\", \"params\":{\"url\": \"" + Peer().Url("/", "wss") + "\"}}";
}

TEST(ConsoleTLS, EchoOverWssWithTheTestCA) {
  LinesFrontEnd f;
  const std::string ca = TestCerts::Path("ca.crt");
  // The tls command must come before open, because the options it sets are the ones the next
  // handshake uses.
  f.DoJSON("{\"message\":\"tls\", \"params\":{\"verify\": true, \"ca\": \"" + ca + "\"}}");
  ASSERT_TRUE(f.WaitFor(
      "{\"event\": \"options\", \"params\":{\"tls\": {\"verify\": true, \"ca\": \"" + ca + "\"}}}"))
      << f.Dump();
  // The options are read only after the options line has arrived, so the command has already been
  // applied to the client component.
  const auto tls = f.WSClientComponent().TLSOptions();
  EXPECT_EQ(tls.IOHandler(), TwsTLSIOHandler::iohSChannel);
  EXPECT_EQ(tls.Version(), TwsTLSVersions::tls1_2);
  EXPECT_EQ(tls.RootCertFile(), ca);
  f.DoJSON(Open());
  ASSERT_TRUE(f.WaitFor(kConnected)) << f.Dump();
  f.DoJSON("{\"message\":\"write\", \"params\":{\"text\": \"over tls\"}}");
  ASSERT_TRUE(f.WaitFor("{\"event\": \"message\", \"text\": \"over tls\"}")) << f.Dump();
  f.DoJSON("{\"message\":\"close\", \"params\":{\"code\": 1000}}");
  ASSERT_TRUE(f.WaitFor("{\"event\": \"disconnected\", \"code\": 1000}")) << f.Dump();
}

TEST(ConsoleTLS, UnknownCAIsRefusedUntilVerificationIsSwitchedOff) {
  LinesFrontEnd f;
  // With no tls command yet, verification is on and no CA file is set, so the test server's
  // certificate is refused and the client stays inactive.
  f.DoJSON(Open());
  ASSERT_TRUE(
      f.WaitFor("{\"event\": \"error\", \"description\": \"open failed: TLS: the server's "
                "certificate is not signed by a trusted CA\"}"))
      << f.Dump();
  EXPECT_FALSE(f.WSClientComponent().Active());
  f.DoJSON("{\"message\":\"tls\", \"params\":{\"verify\": false}}");
  // Switching verification off reports the CA as an empty string.
  ASSERT_TRUE(f.WaitFor(
      "{\"event\": \"options\", \"params\":{\"tls\": {\"verify\": false, \"ca\": \"\"}}}"))
      << f.Dump();
  f.DoJSON(Open());
  ASSERT_TRUE(f.WaitFor(kConnected)) << f.Dump();
  f.DoJSON("{\"message\":\"close\"}");
}

// The CA file name holds backslashes, quotes and a space; typed is its JSON-escaped form, so
// DoJSON decodes C:\\certs into the C:\certs that raw holds.
TEST(ConsoleTLS, OptionsLineEscapesTheFileNameAndIgnoresOtherValues) {
  LinesFrontEnd f;
  // Command values are JSON strings: the file name is the decoded value, and the line escapes
  // it again, so it reads back to the stored value.
  char dir[] = "/tmp/qzv_ca_XXXXXX";
  // mkdtemp fills in the XXXXXX and creates the directory. The file's content does not matter,
  // since only the stored name is checked and no handshake uses it.
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string raw = std::string(dir) + "/C:\\certs\\my \"ca\".pem";
  std::ofstream(raw) << "not a certificate\n";
  const std::string typed = std::string(dir) + R"(/C:\\certs\\my \"ca\".pem)";
  f.DoJSON("{\"message\":\"tls\", \"params\":{\"ca\": \"" + typed + "\"}}");
  ASSERT_TRUE(
      f.WaitFor("{\"event\": \"options\", \"params\":{\"tls\": {\"verify\": true, \"ca\": \"" +
                JSONEscapeLineValue(raw) + "\"}}}"))
      << f.Dump();
  EXPECT_EQ(f.WSClientComponent().TLSOptions().RootCertFile(), raw);
  // A value that is not a boolean leaves verification as it is; no parameter: no line.
  f.Clear();
  f.DoJSON("{\"message\":\"tls\", \"params\":{\"verify\": \"maybe\"}}");
  // Only the prefix is matched, because the CA part of the line is still the file name set above.
  ASSERT_TRUE(f.WaitPrefix("{\"event\": \"options\", \"params\":{\"tls\": {\"verify\": true,"))
      << f.Dump();
  EXPECT_TRUE(f.WSClientComponent().TLSOptions().VerifyCertificate());
  f.Clear();
  // Empty params print nothing, so Dump must equal exactly the one line from the next command,
  // ending in a newline and still naming the earlier CA file.
  f.DoJSON("{\"message\":\"tls\", \"params\":{}}");
  f.DoJSON("{\"message\":\"tls\", \"params\":{\"verify\": false}}");
  ASSERT_TRUE(f.WaitPrefix("{\"event\": \"options\"")) << f.Dump();
  EXPECT_EQ(f.Dump(),
            "{\"event\": \"options\", \"params\":{\"tls\": {\"verify\": false, \"ca\": \"" +
                JSONEscapeLineValue(raw) + "\"}}}\n");
  std::remove(raw.c_str());
  rmdir(dir);
}

// The program itself over wss://: a TLS terminator (Node `tls`, the test server certificate)
// in front of the scripted STOMP peer, so the console's STOMP session runs through the second
// TLS engine with TLS 1.2.
TEST(ConsoleTLS, TheProgramTalksStompOverWss) {
  // The Node script gets the certificate, key and STOMP port as process.argv[1] to [3], the
  // arguments after -e. It listens on port 0 so the system picks a free port, and pipes each TLS
  // connection to the STOMP peer over plain TCP.
  test::NodePeer stomp("stomp-peer.js");
  test::ChildProcess front;
  const std::string script =
      "const fs=require('fs'),tls=require('tls'),net=require('net');"
      "const "
      "s=tls.createServer({cert:fs.readFileSync(process.argv[1]),key:fs.readFileSync(process.argv["
      "2])},"
      "c=>{const u=net.connect(Number(process.argv[3]),'127.0.0.1');c.pipe(u);u.pipe(c);"
      "c.on('error',()=>u.destroy());u.on('error',()=>c.destroy());});"
      "s.listen(0,'127.0.0.1',()=>console.log('LISTENING '+s.address().port));";
  front.Start({"node", "-e", script, TestCerts::Path("server.crt"), TestCerts::Path("server.key"),
               std::to_string(stomp.Port())});
  auto listening = front.WaitForLine("LISTENING", std::chrono::seconds(20));
  ASSERT_TRUE(listening);
  const std::string url = "wss://127.0.0.1:" + listening->substr(listening->find(' ') + 1) + "/";

  test::ChildProcess p;
  p.Start({test::BinaryDir() + "/qzvSTOMPClient"}, "", true);
  const std::string ca = TestCerts::Path("ca.crt");
  p.WriteLine("{\"message\":\"tls\", \"params\":{\"verify\": true, \"ca\": \"" + ca + "\"}}");
  // The expected text stops after the CA path, leaving out the closing braces.
  ASSERT_TRUE(p.WaitForLine(
      "{\"event\": \"options\", \"params\":{\"tls\": {\"verify\": true, \"ca\": \"" + ca));
  p.WriteLine("{\"message\":\"open\", \"params\":{\"url\": \"" + url + "\"}}");
  ASSERT_TRUE(p.WaitForLine("{\"event\": \"connect\", \"protocol\": \"stomp\""));
  // The subscription on /topic/t is made before the send on that destination, and the test then
  // expects the sent text back as a message line.
  p.WriteLine(
      "{\"message\":\"subscribe\", \"protocol\":\"stomp\", \"params\":{\"id\": \"1\", "
      "\"destination\":\"/topic/t\"}}");
  p.WriteLine(
      "{\"message\":\"send\", \"protocol\":\"stomp\", \"params\":{\"destination\": \"/topic/t\", "
      "\"text\":\"over wss\"}}");
  EXPECT_TRUE(p.WaitForLine(
      "{\"event\": \"message\", \"protocol\": \"stomp\", \"params\":{\"text\": \"over wss\""));
  p.WriteLine("{\"message\":\"disconnect\", \"protocol\":\"stomp\"}");
  EXPECT_TRUE(p.WaitForLine("{\"event\": \"disconnect\", \"protocol\": \"stomp\""));
  // EXIT followed by closing stdin lets the program end by itself. Its remaining output is
  // gathered only when the exit code is not 0, to explain the failure.
  p.WriteLine("EXIT");
  p.CloseStdin();
  const auto rc = p.Wait(std::chrono::seconds(10));
  std::string rest;
  if (rc != 0)
    for (auto& l : p.ReadAll(std::chrono::seconds(1))) rest += l + "\n";
  EXPECT_EQ(rc, 0) << rest;
  // Both child processes are killed at the end of the test.
  p.Kill();
  front.Kill();
}

TEST(ConsoleTLS, UsageNamesTheTlsCommand) {
  LinesFrontEnd f;
  f.DoHelp();
  // The help output must contain the tls command example with ca.pem as the CA file.
  EXPECT_NE(
      f.Dump().find("{\"message\":\"tls\", \"params\":{\"verify\": true, \"ca\": \"ca.pem\"}}"),
      std::string::npos)
      << f.Dump();
}

}  // namespace
}  // namespace qzv
