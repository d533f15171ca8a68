// curl as the HTTP client of tests: one request per call, with the status, the response
// headers and the body.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Process.h"

namespace qzv::test {

inline bool HaveCurl() {
  return std::system("curl --version >/dev/null 2>&1") == 0;
}

#define REQUIRE_CURL()                                                                  \
  do {                                                                                  \
    if (!::qzv::test::HaveCurl()) {                                                     \
      if (::qzv::test::PeersRequired()) FAIL() << "curl is required but not installed"; \
      GTEST_SKIP() << "curl not installed";                                             \
    }                                                                                   \
  } while (0)

struct CurlResult {
  int status = -1;
  std::string headers;
  std::string body;
};

// One curl request to a whole URL (https:// too, with "--cacert" among extra); the target is
// sent as given (no dot-segment clean-up).
inline CurlResult CurlUrl(const std::string& url, const std::vector<std::string>& extra = {}) {
  static std::atomic<int> counter{0};
  const std::string headerFile =
      std::filesystem::temp_directory_path() /
      ("qzv-curl-h-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
  std::vector<std::string> argv{"curl", "-s",       "--path-as-is", "--max-time",    "20",
                                "-D",   headerFile, "-w",           "\n%{http_code}"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  ChildProcess p;
  p.Start(argv);
  std::string out;
  for (const auto& l : p.ReadAll(std::chrono::seconds(30))) out += l + "\n";
  p.Wait(std::chrono::seconds(30));
  CurlResult r;
  if (!out.empty()) out.pop_back();
  const size_t nl = out.rfind('\n');
  r.status = std::atoi(out.substr(nl == std::string::npos ? 0 : nl + 1).c_str());
  r.body = nl == std::string::npos ? "" : out.substr(0, nl);
  std::ifstream h(headerFile);
  r.headers.assign(std::istreambuf_iterator<char>(h), {});
  std::filesystem::remove(headerFile);
  return r;
}

// One plain HTTP request to this machine's port.
inline CurlResult Curl(uint16_t port, const std::string& target,
                       const std::vector<std::string>& extra = {}) {
  return CurlUrl("http://127.0.0.1:" + std::to_string(port) + target, extra);
}

}  // namespace qzv::test
