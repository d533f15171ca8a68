// The STOMP broker the tests run against: QZV_STOMP_URL, or a broker started here
// (scripts/broker.sh is idempotent: it returns at once when one answers, and these tests never
// stop it). REQUIRE_BROKER() fails the test when peers are required (CI) and skips it otherwise.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Process.h"

namespace qzv::test {

inline std::string BrokerURL() {
  static const std::string url = [] {
    if (const char* u = std::getenv("QZV_STOMP_URL"); u && *u) return std::string(u);
    const std::string cmd = "bash '" + SourceDir() + "/scripts/broker.sh' start >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return std::string();
    const char* port = std::getenv("QZV_BROKER_WS_PORT");
    return "ws://127.0.0.1:" + std::string(port && *port ? port : "15674") + "/ws";
  }();
  return url;
}

}  // namespace qzv::test

#define REQUIRE_BROKER()                                                      \
  do {                                                                        \
    if (::qzv::test::BrokerURL().empty()) {                                   \
      if (::qzv::test::PeersRequired()) FAIL() << "the broker did not start"; \
      GTEST_SKIP() << "no broker";                                            \
    }                                                                         \
  } while (0)
