// driver: the ten-minute soak through the two-node RabbitMQ cluster (scripts/soak-cluster.sh),
// the fault relay and this library's STOMP client on both sides (tests/soak/SoakRig.h).
//   bench_soak_cluster [--seconds N] [--seed N] [--rate N] [--gap MS]
// Prints the run's figures: sent, received, lost, duplicated, reconnect times, and the resident
// memory of each side at its start and end. The same program is the publisher and the consumer
// (started again with "pub" or "sub" as its first argument).
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "SoakPeer.h"
#include "SoakRig.h"

int main(int argc, char** argv) {
  if (argc > 1 && (std::string(argv[1]) == "pub" || std::string(argv[1]) == "sub"))
    return qzv::soak::RunSoakPeer(argc, argv);
  qzv::soak::SoakConfig config;
  config.sourceDir = QZV_SOAK_SOURCE_DIR;
  config.seconds = 600;
  config.rate = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--seconds")
      config.seconds = v;
    else if (a == "--seed")
      config.seed = static_cast<uint32_t>(v);
    else if (a == "--rate")
      config.rate = v;
    else if (a == "--gap")
      config.faultGapMs = v;
  }
  char self[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  config.peerCommand = {std::string(self, static_cast<size_t>(n))};
  config.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  std::printf("soak: %d s of faults every %d ms, seed %u, %d messages/s\n", config.seconds,
              config.faultGapMs, config.seed, config.rate);
  qzv::soak::SoakRig rig(config);
  const auto report = rig.Run();
  std::printf("%s\n", report.Text().c_str());
  for (const auto& e : report.errors) std::printf("peer said: %s\n", e.c_str());
  // Memory stays flat: no side grows by more than 16 MiB from its start to its end.
  constexpr long kFlatKb = 16 * 1024;
  bool flat = report.publisher.endKb - report.publisher.startKb < kFlatKb;
  for (const auto& c : report.consumers)
    if (c.startKb > 0 && c.endKb - c.startKb >= kFlatKb) flat = false;
  std::printf("memory: %s (bound: 16 MiB growth per side)\n", flat ? "flat" : "GREW");
  const bool ok = report.failure.empty() && report.peerFailures.empty() && report.lost == 0 &&
                  report.duplicatedUnmarked == 0 && flat;
  std::printf("verdict: %s\n", ok ? "nothing lost" : "FAILED");
  return ok ? 0 : 1;
}
