// driver
// Token signing and HTTP round trips, side by side with Node in the same run. Prints, per JWT
// algorithm, tokens signed per second here and with npm jose (same keys), and GET round trips
// per second on one keep-alive connection here and with Node's http client, against the same
// scripted server (tests/peers/http-server-peer.js, /hello). Ratios are ours / Node's. Nothing
// is asserted.
//   bench_http_tokens [seconds per algorithm, default 1]
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "../tests/support/Process.h"
#include "qzvBase_Helpers.h"
#include "qzvHTTP_Client.h"
#include "qzvHTTP_JWT_Client.h"

namespace {

using Clock = std::chrono::steady_clock;
using qzv::TqzvHTTP_JWT_Algorithm;

// canonical turns a build-relative __FILE__ into an absolute path; the path has to exist.
std::string SourceDirFromHere() {
  std::string f = __FILE__;  // <source>/bench/http_tokens.cpp, maybe relative to the build
  for (int i = 0; i < 2; ++i) f.resize(f.find_last_of('/'));
  return std::filesystem::canonical(f).string();
}

// With a curve it makes an EC key, otherwise a 2048-bit key of the given type. It writes
// unencrypted PEM and copies it out of the memory BIO before the BIO is freed, because the pointer
// from BIO_get_mem_data points into that BIO.
std::string PrivatePem(const char* type, const char* curve) {
  EVP_PKEY* k = curve ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve)
                      : EVP_PKEY_Q_keygen(nullptr, nullptr, type, static_cast<size_t>(2048));
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(b);
  EVP_PKEY_free(k);
  return out;
}

// Splits on '\n' without keeping the separators. A trailing newline adds no empty last line,
// "a\n\nb" gives "a", "" and "b", and empty text gives an empty vector.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Set in this process's environment, so the children started below inherit it.
  setenv("QZV_SOURCE_DIR", SourceDirFromHere().c_str(), 1);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  // The three RS algorithms share this one RSA key, on both sides.
  const std::string rsa = PrivatePem("RSA", nullptr);
  const std::map<std::string, std::string> keys = {{"RS256", rsa},
                                                   {"RS384", rsa},
                                                   {"RS512", rsa},
                                                   {"ES256", PrivatePem("EC", "P-256")},
                                                   {"ES384", PrivatePem("EC", "P-384")},
                                                   {"ES512", PrivatePem("EC", "P-521")}};
  const std::string secret = "a benchmark secret of a reasonable length, 64 bytes or so......";

  // jose first, with the same keys.
  const std::string keyFile = "/tmp/qzv-bench-keys-" + std::to_string(getpid()) + ".json";
  {
    std::ofstream f(keyFile);
    // Escaping keeps the PEM line breaks intact inside the JSON strings; the entries follow the
    // map's alphabetical order.
    f << "{\"HS\":\"" << qzv::EscapeJSONString(secret) << "\"";
    for (const auto& [alg, pem] : keys)
      f << ",\"" << alg << "\":\"" << qzv::EscapeJSONString(pem) << "\"";
    f << "}";
  }
  std::map<std::string, double> jose;
  {
    qzv::test::ChildProcess p;
    p.Start({"node", SourceDirFromHere() + "/bench/peers/jose-sign-bench.mjs", keyFile,
             std::to_string(seconds)},
            SourceDirFromHere() + "/tests/peers");
    // Up to nine rate lines, one per algorithm. A timeout stops early, and an algorithm that never
    // reports has no entry, so its ratio prints as 0.
    for (int i = 0; i < 9; ++i) {
      auto line = p.WaitForLine("RATE", std::chrono::seconds(120));
      if (!line) break;
      char alg[16] = {};
      double rate = 0;
      // %15s stops at 15 characters, leaving room for the terminator in alg.
      if (std::sscanf(line->c_str(), "RATE %15s %lf", alg, &rate) == 2) jose[alg] = rate;
    }
    p.Wait(std::chrono::seconds(30));
  }
  std::remove(keyFile.c_str());

  std::printf("%-6s %14s %14s %8s\n", "alg", "ours tokens/s", "jose tokens/s", "ratio");
  for (const char* name :
       {"HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256", "ES384", "ES512"}) {
    qzv::TqzvHTTP_JWT_Client c;
    auto& o = c.JWTOptions();
    // Finds the enum value whose name matches by trying values 1 to 9; if none matches, alg keeps
    // its default.
    for (int a = 1; a <= 9; ++a)
      if (std::string(qzv::JWTAlgorithmName(static_cast<TqzvHTTP_JWT_Algorithm>(a))) == name)
        o.Header.alg = static_cast<TqzvHTTP_JWT_Algorithm>(a);
    o.Algorithms.HS.Secret = secret;
    // HS names are absent from keys, so they get only the secret. RS and ES both receive the same
    // key lines, and the chosen algorithm picks whichever it uses.
    if (keys.count(name))
      o.Algorithms.RS.PrivateKey = o.Algorithms.ES.PrivateKey = Lines(keys.at(name));
    o.Payload.iss = "qzv";
    o.Payload.sub = "bench";
    o.RefreshTokenAfter = 3600;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    long n = 0;
    const auto start = Clock::now();
    // The clock is checked before each signing, so the last Sign can run past end; the rate
    // therefore divides by the measured elapsed time.
    while (Clock::now() < end) {
      c.Sign();
      ++n;
    }
    const double ours = n / std::chrono::duration<double>(Clock::now() - start).count();
    const double theirs = jose.count(name) ? jose[name] : 0;
    std::printf("%-6s %14.0f %14.0f %8.2f\n", name, ours, theirs, theirs > 0 ? ours / theirs : 0.0);
  }

  // GET round trips on one keep-alive connection.
  qzv::test::NodePeer server("http-server-peer.js");
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/hello";
  // At 1 second this is 5000 GETs, and the same count is passed to the Node client so both sides
  // make equal numbers of requests.
  const int count = static_cast<int>(5000 * seconds);
  qzv::TqzvIdHTTP http;
  http.Get(url);  // connect outside the measurement
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) http.Get(url);
  const double ours = count / std::chrono::duration<double>(Clock::now() - start).count();
  double node = 0;
  {
    qzv::test::ChildProcess p;
    p.Start({"node", SourceDirFromHere() + "/bench/peers/http-get-bench.js", url,
             std::to_string(count)});
    // The offset 5 skips the leading "RATE " to reach the number.
    if (auto line = p.WaitForLine("RATE", std::chrono::seconds(120)))
      node = std::atof(line->c_str() + 5);
    p.Wait(std::chrono::seconds(30));
  }
  std::printf(
      "\nGET round trips/s on one keep-alive connection: ours %.0f, Node http %.0f, ratio %.2f\n",
      ours, node, node > 0 ? ours / node : 0.0);
  return 0;
}
