// driver
// Echo throughput over wss:// with each TLS handler of the client, next to the same echo over
// plain ws:// and next to the Node `ws` client over ws:// and wss://, all against one Node `ws`
// echo server (HTTP and HTTPS instances) in the same run. "ours" rows drive the handler layer
// directly with hand-made frames; "client" rows go through the WebSocket client component
// (ratios against the client's own ws:// figure). One message at a time: send, wait for
// its echo. Prints messages per second and the ratios; asserts nothing.
//   bench_client_tls_echo [count-1KiB] [count-1MiB]
// Note: the Node echo server without its native add-on bounds the 1 MiB figures (see
// shared peer notes); the ratios between our configurations at 1 KiB show the handlers' cost.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "../tests/support/Process.h"
#include "../tests/support/TlsPeers.h"
#include "qzvPlatform_Socket.h"
#include "qzvSSL_SChannel_Indy.h"
#include "qzvTCP_Classes_Indy.h"
#include "qzvWebSocket_Client.h"

namespace {

using namespace qzv;
using Clock = std::chrono::steady_clock;

void SendAll(platform::ByteStream& s, const std::string& b) {
  s.Send({reinterpret_cast<const uint8_t*>(b.data()), b.size()});
}

void ReadAtLeast(platform::ByteStream& s, std::string& buf, size_t n) {
  while (buf.size() < n) s.Receive(buf, 65536, 5000);
}

std::string MaskedFrame(const std::string& payload) {
  std::string f;
  f += static_cast<char>(0x82);
  const size_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i)
      f += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF);
  }
  const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(reinterpret_cast<const char*>(mask), 4);
  const size_t off = f.size();
  f += payload;
  for (size_t i = 0; i < n; ++i) f[off + i] = static_cast<char>(f[off + i] ^ mask[i & 3]);
  return f;
}

size_t FrameLength(const std::string& buf) {
  if (buf.size() < 2) return 0;
  size_t len = static_cast<uint8_t>(buf[1]) & 0x7F;
  if (len == 126)
    return buf.size() < 4
               ? 0
               : 4 + ((static_cast<uint8_t>(buf[2]) << 8) | static_cast<uint8_t>(buf[3]));
  if (len == 127) {
    if (buf.size() < 10) return 0;
    size_t l = 0;
    for (int i = 0; i < 8; ++i) l = (l << 8) | static_cast<uint8_t>(buf[2 + i]);
    return 10 + l;
  }
  return 2 + len;
}

// Messages per second of one ping-pong run over stream s (already upgraded).
double EchoRate(platform::ByteStream& s, size_t size, int count) {
  const std::string frame = MaskedFrame(std::string(size, 'a'));
  std::string buf;
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    SendAll(s, frame);
    size_t need = 0;
    while ((need = FrameLength(buf)) == 0 || buf.size() < need) s.Receive(buf, 65536, 5000);
    buf.erase(0, need);
  }
  return count / std::chrono::duration<double>(Clock::now() - t0).count();
}

platform::ByteStreamPtr OpenUpgraded(uint16_t port, const TqzvLayerFactory& layer) {
  platform::ConnectOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  auto sock = platform::TcpSocket::Connect(o);
  sock->SetUseNagle(false);
  platform::ByteStreamPtr s = std::move(sock);
  if (layer) s = layer(std::move(s), "127.0.0.1", port);
  SendAll(*s,
          "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  std::string buf;
  while (buf.find("\r\n\r\n") == std::string::npos) s->Receive(buf, 4096, 5000);
  if (buf.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("upgrade refused");
  return s;
}

// The same ping-pong through the WebSocket client component (its read thread, frame codec and
// TLS handler as the console uses them).
double ClientRate(const std::string& url, TwsTLSIOHandler engine, size_t size, int count) {
  TqzvWebSocketClient client;
  std::mutex mu;
  std::condition_variable cv;
  int got = 0;
  client.OnMessage = [&](TqzvWSConnection*, const std::string&) {
    std::lock_guard l(mu);
    ++got;
    cv.notify_all();
  };
  auto tls = client.TLSOptions();
  tls.SetIOHandler(engine);
  tls.SetRootCertFile(test::TestCerts::Path("ca.crt"));
  client.SetTLSOptions(tls);
  client.SetURL(url);
  if (!client.Connect(10000)) return 0;
  const std::string text(size, 'a');
  auto run = [&](int n) {
    for (int i = 0; i < n; ++i) {
      std::unique_lock l(mu);
      const int want = got + 1;
      l.unlock();
      client.WriteData(text);
      l.lock();
      if (!cv.wait_for(l, std::chrono::seconds(10), [&] { return got >= want; })) return false;
    }
    return true;
  };
  run(count / 10 + 1);
  auto t0 = Clock::now();
  if (!run(count)) return 0;
  const double rate = count / std::chrono::duration<double>(Clock::now() - t0).count();
  client.SetActive(false);
  client.Disconnect(5000);
  return rate;
}

double NodeRate(const std::string& url, size_t size, int count) {
  test::ChildProcess p;
  setenv("NODE_EXTRA_CA_CERTS", test::TestCerts::Path("ca.crt").c_str(), 1);
  p.Start({"node", test::SourceDir() + "/bench/peers/ws-client-bench.js", url, std::to_string(size),
           std::to_string(count), "binary"});
  auto line = p.WaitForLine("msgs_per_sec=", std::chrono::seconds(120));
  p.Kill();
  if (!line) return 0;
  return std::atof(line->substr(line->find("msgs_per_sec=") + 13).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (!std::getenv("QZV_SOURCE_DIR"))
    setenv("QZV_SOURCE_DIR", fs::path(__FILE__).parent_path().parent_path().c_str(), 1);
  if (!std::getenv("QZV_BINARY_DIR")) {
    fs::path exe = fs::canonical("/proc/self/exe");
    setenv("QZV_BINARY_DIR", exe.parent_path().parent_path().c_str(), 1);
  }
  const int n1k = argc > 1 ? std::atoi(argv[1]) : 3000;
  const int n1m = argc > 2 ? std::atoi(argv[2]) : 60;

  test::NodePeer plain("ws-peer.js");
  test::NodePeer tls("ws-peer.js", {"--tls", test::TestCerts::Path("server.crt"),
                                    test::TestCerts::Path("server.key")});

  TqzvIdSSLIOHandlerSocketOpenSSL ossl;
  ossl.Settings().RootCertFile = test::TestCerts::Path("ca.crt");
  TqzvIdSSLIOHandlerSocketSChannel sch;
  sch.Certificate().SetRootCertFile(test::TestCerts::Path("ca.crt"));

  std::printf("%-10s %-28s %12s %10s %10s\n", "size", "configuration", "msgs/s", "vs ws://",
              "vs node");
  for (auto [size, count] :
       {std::pair<size_t, int>{1024, n1k}, std::pair<size_t, int>{1 << 20, n1m}}) {
    // Warm-up connections first, then the measured runs.
    auto ws = OpenUpgraded(plain.Port(), {});
    EchoRate(*ws, size, count / 10 + 1);
    const double plainRate = EchoRate(*ws, size, count);
    auto wo = OpenUpgraded(tls.Port(), ossl.LayerFactory());
    EchoRate(*wo, size, count / 10 + 1);
    const double osslRate = EchoRate(*wo, size, count);
    auto wsc = OpenUpgraded(tls.Port(), sch.LayerFactory());
    EchoRate(*wsc, size, count / 10 + 1);
    const double schRate = EchoRate(*wsc, size, count);
    const double cPlain = ClientRate(plain.Url("/"), TwsTLSIOHandler::iohOpenSSL, size, count);
    const double cOssl = ClientRate(tls.Url("/", "wss"), TwsTLSIOHandler::iohOpenSSL, size, count);
    const double cSch = ClientRate(tls.Url("/", "wss"), TwsTLSIOHandler::iohSChannel, size, count);
    const double nodePlain = NodeRate(plain.Url("/"), size, count);
    const double nodeTls = NodeRate(tls.Url("/", "wss"), size, count);
    const char* label = size == 1024 ? "1 KiB" : "1 MiB";
    auto row = [&](const char* name, double r, double base, double node) {
      std::printf("%-10s %-28s %12.0f %10.2f %10.2f\n", label, name, r, base > 0 ? r / base : 0,
                  node > 0 ? r / node : 0);
    };
    row("ours ws:// (no TLS)", plainRate, plainRate, nodePlain);
    row("ours wss:// OpenSSL handler", osslRate, plainRate, nodeTls);
    row("ours wss:// SChannel engine", schRate, plainRate, nodeTls);
    row("client ws:// (no TLS)", cPlain, cPlain, nodePlain);
    row("client wss:// OpenSSL", cOssl, cPlain, nodeTls);
    row("client wss:// SChannel", cSch, cPlain, nodeTls);
    row("node ws ws://", nodePlain, plainRate, nodePlain);
    row("node ws wss://", nodeTls, plainRate, nodeTls);
  }
  return 0;
}
