// driver
// Compression: this library's permessage-deflate against Node `ws`'s, both at level 1 with
// context takeover, compressing the same messages of three corpora (JSON, English text, random
// bytes) at 1 KiB, 64 KiB and 1 MiB. Prints the compressed size and the throughput of each side
// and their ratios (ours / ws: below 1 is smaller for size; above 1 is faster for throughput).
// The ws figure includes its callback hand-off per message, as its users drive it. Nothing is
// asserted.
//   bench_extensions_compression [scale]   (scale multiplies the message counts; default 1)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <string>

#include "../tests/support/Process.h"
#include "qzvWebSocket_Extensions.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each pass cuts at the last '/', so the first drops the file name and the second drops the bench
// directory; for example /src/bench/extensions_compression.cpp becomes /src.
std::string SourceDirFromHere() {
  std::string f = __FILE__;  // <source>/bench/extensions_compression.cpp
  for (int i = 0; i < 2; ++i) f.resize(f.find_last_of('/'));
  return f;
}

// 8 MiB of one kind, deterministic.
std::string Corpus(const std::string& kind) {
  // A fixed seed gives every run the same bytes, and each call starts the generator again, so
  // every kind is built from the same random sequence.
  std::mt19937 rng(42);
  std::string s;
  const size_t total = 8u << 20;
  // The slack covers the last append, which can run past total before the resize below cuts the
  // string back.
  s.reserve(total + 256);
  static const char* words[] = {"the",        "broker", "sends",  "every",  "message",
                                "to",         "a",      "queue",  "and",    "each",
                                "subscriber", "reads",  "it",     "once",   "when",
                                "connected",  "over",   "secure", "socket", "while",
                                "heartbeats", "keep",   "idle",   "links",  "alive"};
  uint64_t id = 1000;
  while (s.size() < total) {
    // Any kind other than "json" or "text" falls through to the random-bytes branch.
    if (kind == "json") {
      // The price is rng() % 100000 / 100.0, so 0 to 999.99, and to_string prints six decimals;
      // for example 12345 becomes "123.450000".
      s += "{\"id\":" + std::to_string(id++) + ",\"destination\":\"/topic/orders." +
           std::to_string(rng() % 50) + "\",\"price\":" + std::to_string(rng() % 100000 / 100.0) +
           ",\"side\":\"" + (rng() % 2 ? "buy" : "sell") + "\",\"tags\":[\"" + words[rng() % 25] +
           "\",\"" + words[rng() % 25] + "\"]}\n";
    } else if (kind == "text") {
      for (int w = 0; w < 12; ++w) {
        s += words[rng() % 25];
        s += ' ';
      }
      s += ".\n";
    } else {
      // The cast keeps only the low eight bits of each 32-bit draw, giving 64 bytes per pass.
      for (int b = 0; b < 64; ++b) s += static_cast<char>(rng());
    }
  }
  // Trims the overshoot so every corpus is exactly 8 << 20 = 8388608 bytes.
  s.resize(total);
  return s;
}

// bytesOut is total output bytes, mbPerSec is input megabytes (1e6) per wall second, and cpuMs is
// process CPU time.
struct Figures {
  double bytesOut = 0, mbPerSec = 0, cpuMs = 0;
};

// One extension object serves all n messages, so its compression state carries from one message to
// the next; QZV_MEMLEVEL and QZV_LEVEL, when set, override the defaults before the offer is
// decoded.
Figures RunOurs(const std::string& corpus, size_t size, int n) {
  qzv::TqzvWSExtensions e;
  e.SetMode(qzv::TwsApplicationMode::appServer);
  e.PerMessage_Deflate().SetEnabled(true);
  if (const char* m = std::getenv("QZV_MEMLEVEL")) e.PerMessage_Deflate().SetMemLevel(std::atoi(m));
  if (const char* l = std::getenv("QZV_LEVEL")) e.PerMessage_Deflate().SetLevel(std::atoi(l));
  e.DecodeExtensions("permessage-deflate");
  Figures f;
  const std::clock_t c0 = std::clock();
  const auto t0 = Clock::now();
  std::string buf;
  for (int i = 0; i < n; ++i) {
    // Slices step through the corpus and wrap so each one fits. For example, with 1 MiB slices the
    // modulus is 7340033, so i = 7 starts at 7340032 and i = 8 wraps to 1048575.
    const size_t off = (static_cast<size_t>(i) * size) % (corpus.size() - size + 1);
    buf.assign(corpus, off, size);
    // buf.size() after this call is counted as output, so WriteStream is relied on to leave the
    // compressed message in buf.
    e.WriteStream(buf);
    f.bytesOut += static_cast<double>(buf.size());
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // std::clock measures CPU time of the whole process, not wall time.
  f.cpuMs = 1000.0 * static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
  // Throughput counts uncompressed input bytes, so both sides are compared on the same numerator.
  f.mbPerSec = static_cast<double>(size) * n / secs / 1e6;
  return f;
}

// The Node side reads the corpus file and reports one line carrying "node-ws". If no such line
// comes within 600 s, every figure stays 0, and main prints its ratios as 0.
Figures RunNode(const std::string& source, const std::string& file, const std::string& kind,
                size_t size, int n) {
  qzv::test::ChildProcess p;
  p.Start({"node", source + "/bench/peers/ws-deflate-bench.js", file, kind, std::to_string(size),
           std::to_string(n)});
  auto line = p.WaitForLine("node-ws", std::chrono::seconds(600));
  Figures f;
  if (!line) return f;
  // Reads the number after "key="; a missing key yields 0.
  auto field = [&](const std::string& key) {
    const auto at = line->find(key + "=");
    return at == std::string::npos ? 0.0 : std::atof(line->c_str() + at + key.size() + 1);
  };
  f.bytesOut = field("bytes_out");
  f.mbPerSec = field("mb_per_sec");
  f.cpuMs = field("cpu_ms");
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // A missing or unparsable scale of 0 still runs one message per size, because of the std::max
  // below.
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  const std::string source = SourceDirFromHere();
  std::printf("%-6s %8s %6s %12s %12s %6s %10s %10s %6s %9s %9s\n", "kind", "size", "n",
              "ours bytes", "ws bytes", "ratio", "ours MB/s", "ws MB/s", "ratio", "ours cpu",
              "ws cpu");
  for (const std::string kind : {"json", "text", "random"}) {
    const std::string corpus = Corpus(kind);
    const std::string file = "/tmp/qzv_bench_corpus_" + kind;
    // The corpus goes to a file so the Node process compresses the same bytes; it is removed once
    // all three sizes are done.
    std::ofstream(file, std::ios::binary) << corpus;
    for (size_t size : {size_t(1024), size_t(64 * 1024), size_t(1024 * 1024)}) {
      // At scale 1 this is 20000 × 1 KiB ≈ 20 MiB, 800 × 64 KiB = 50 MiB and 64 × 1 MiB = 64 MiB.
      const int n = std::max(1, static_cast<int>(scale * (size == 1024    ? 20000
                                                          : size == 65536 ? 800
                                                                          : 64)));
      const Figures ours = RunOurs(corpus, size, n);
      const Figures node = RunNode(source, file, kind, size, n);
      std::printf("%-6s %8zu %6d %12.0f %12.0f %6.3f %10.1f %10.1f %6.2f %7.0fms %7.0fms\n",
                  kind.c_str(), size, n, ours.bytesOut, node.bytesOut,
                  node.bytesOut > 0 ? ours.bytesOut / node.bytesOut : 0.0, ours.mbPerSec,
                  node.mbPerSec, node.mbPerSec > 0 ? ours.mbPerSec / node.mbPerSec : 0.0,
                  ours.cpuMs, node.cpuMs);
      // Flushed per row so results show while later rows are still running.
      std::fflush(stdout);
    }
    std::remove(file.c_str());
  }
  return 0;
}
