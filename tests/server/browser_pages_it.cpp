// The server's built-in pages in headless Chromium (Debian's chromium driven by puppeteer-core):
// the demo page over ws:// and wss://, the event-stream fallback in a page without WebSocket,
// and a page of another origin. Each run leaves a screenshot in <build>/artifacts/. Skipped
// only where Chromium (or Node) is not installed, and failing then when the run demands every
// peer (QZV_REQUIRE_PEERS=1).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "EventRecorder.h"
#include "Process.h"
#include "TlsPeers.h"
#include "qzvWebSocket_Server.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;

const std::string kTransportWS = std::to_string(int(TwsTransport::trpRFC6455));
const std::string kTransportSSE = std::to_string(int(TwsTransport::trpSSE));

// One run of tests/peers/browser-pages.mjs: its JSON answer line, or why there is none.
struct BrowserRun {
  bool skipped = false;
  std::string line;
  std::string screenshot;
  bool Shows(const std::string& logLine) const {
    return line.find('"' + logLine + '"') != std::string::npos;
  }
};

std::string JsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

BrowserRun RunBrowser(const std::string& name, const std::string& mode, const std::string& url,
                      const std::vector<std::string>& texts, bool noWebSocket = false,
                      const std::string& cert = "") {
  BrowserRun run;
  if (std::system("node --version >/dev/null 2>&1") != 0) {
    run.skipped = true;
    return run;
  }
  const std::string dir = test::BinaryDir() + "/artifacts";
  std::filesystem::create_directories(dir);
  run.screenshot = dir + "/browser-" + name + ".png";
  std::filesystem::remove(run.screenshot);
  std::string json = "{\"mode\":" + JsonText(mode) + ",\"url\":" + JsonText(url) +
                     ",\"screenshot\":" + JsonText(run.screenshot) +
                     ",\"noWebSocket\":" + (noWebSocket ? "true" : "false") + ",\"texts\":[";
  for (size_t i = 0; i < texts.size(); ++i) json += (i ? "," : "") + JsonText(texts[i]);
  json += "]";
  if (!cert.empty()) json += ",\"cert\":" + JsonText(cert);
  json += "}";
  test::ChildProcess node;
  node.Start({"node", test::SourceDir() + "/tests/peers/browser-pages.mjs", json},
             test::SourceDir() + "/tests/peers");
  const auto line = node.WaitForLine("{", 100s);
  const int rc = node.Wait(20s).value_or(-1);
  if (rc == 3) {
    run.skipped = true;
    return run;
  }
  run.line = line ? *line : "(no answer from the browser, exit " + std::to_string(rc) + ")";
  return run;
}

#define SKIP_WITHOUT_BROWSER(run)                                                             \
  do {                                                                                        \
    if ((run).skipped) {                                                                      \
      if (test::PeersRequired()) FAIL() << "Chromium and Node are required but missing";      \
      GTEST_SKIP() << "Chromium (/usr/bin/chromium) or Node is not installed: browser tests " \
                      "skipped";                                                              \
    }                                                                                         \
  } while (0)

class BrowserPages : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Bindings().push_back({"127.0.0.1", 0, platform::TIdIPVersion::Id_IPv4});
    server_.Options().HTMLFiles = true;
    server_.Options().JavascriptFiles = true;
    server_.OnConnect = [this](TqzvWSConnection* c) {
      ev_.Add("connect " + std::to_string(static_cast<int>(c->Transport())));
    };
    server_.OnMessage = [this](TqzvWSConnection* c, const std::string& t) {
      ev_.Add("message " + t);
      server_.WriteData(c->Guid(), "echo " + t);
    };
  }
  void TearDown() override { server_.Stop(); }
  std::string Base(bool tls) const {
    return std::string(tls ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(server_.BoundPort()) + "/";
  }
  void UseTLS(bool on) {
    server_.SetSSL(on);
    server_.SSLOptions().CertFile = test::TestCerts::Path("server.crt");
    server_.SSLOptions().KeyFile = test::TestCerts::Path("server.key");
  }
  test::EventRecorder ev_;  // outlives the server, whose peers' threads record into it
  TqzvWSServer server_;
};

void ExpectScreenshot(const BrowserRun& run) {
  std::error_code ec;
  EXPECT_GT(std::filesystem::file_size(run.screenshot, ec), 1000u) << run.screenshot;
}

// The demo page as a person uses it: Connect, a text sent with the button and one with Enter,
// the server's answers shown in the page, Disconnect.
TEST_F(BrowserPages, DemoPageSendsAndShowsWhatItReceivedOverWsAndWss) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    UseTLS(tls);
    server_.Start();
    const std::vector<std::string> texts = {"hello from chromium", "zweite Zeile, grüß dich"};
    const auto run =
        RunBrowser(tls ? "demo-wss" : "demo-ws", "demo", Base(tls) + "demo/qzvWebSockets.html",
                   texts, false, tls ? test::TestCerts::Path("server.crt") : "");
    SKIP_WITHOUT_BROWSER(run);
    EXPECT_NE(run.line.find(R"("websocket":"function")"), std::string::npos) << run.line;
    EXPECT_EQ(run.line.find(R"("error")"), std::string::npos) << run.line;
    EXPECT_TRUE(run.Shows("open")) << run.line;
    for (const auto& t : texts) {
      EXPECT_TRUE(run.Shows("> " + t)) << run.line;
      EXPECT_TRUE(run.Shows("< echo " + t)) << run.line;
      EXPECT_EQ(ev_.CountExact("message " + t), 1u) << ev_.Dump();
    }
    EXPECT_NE(run.line.find(R"("close )"), std::string::npos) << run.line;
    EXPECT_EQ(ev_.CountExact("connect " + kTransportWS), 1u) << ev_.Dump();
    ExpectScreenshot(run);
    server_.Stop();
    ev_.Clear();
  }
}

// With WebSocket gone from the page, the served scripts choose the server's event stream and
// XHR posts, and messages still go both ways; without the fallback the page says there is no
// transport.
struct FallbackCase {
  const char* name;
  bool sse, flash, tls;
};

class BrowserPagesFallback : public BrowserPages {
 protected:
  void Run(const FallbackCase& c) {
    SCOPED_TRACE(c.name);
    server_.FallBack().ServerSentEvents.Enabled = c.sse;
    server_.FallBack().Flash.Enabled = c.flash;
    UseTLS(c.tls);
    server_.Start();
    const std::vector<std::string> texts = {"no websocket here", "posted again"};
    const auto run = RunBrowser(c.name, "demo", Base(c.tls) + "qzvWebSockets.html",
                                c.sse ? texts : std::vector<std::string>{}, true,
                                c.tls ? test::TestCerts::Path("server.crt") : "");
    SKIP_WITHOUT_BROWSER(run);
    EXPECT_NE(run.line.find(R"("websocket":"undefined")"), std::string::npos) << run.line;
    EXPECT_EQ(run.line.find(R"("error")"), std::string::npos) << run.line;
    if (c.sse) {
      EXPECT_TRUE(run.Shows("open")) << run.line;
      for (const auto& t : texts) {
        EXPECT_TRUE(run.Shows("< echo " + t)) << run.line;
        EXPECT_EQ(ev_.CountExact("message " + t), 1u) << ev_.Dump();
      }
      EXPECT_EQ(ev_.CountExact("connect " + kTransportSSE), 1u) << ev_.Dump();
    } else {
      EXPECT_TRUE(run.Shows("qzvWebSockets: this browser has no WebSocket and no fallback"))
          << run.line;
      EXPECT_EQ(ev_.Count("connect"), 0u) << ev_.Dump();
    }
    EXPECT_EQ(ev_.Count("connect " + kTransportWS), 0u) << ev_.Dump();
    ExpectScreenshot(run);
    server_.Stop();
    ev_.Clear();
  }
};

// Two runs per test, so that each stays well inside its time limit.
TEST_F(BrowserPagesFallback, WithBothFallbackScriptsAndWithTheEventStreamAlone) {
  for (const FallbackCase& c : {FallbackCase{"fallback-both", true, true, false},
                                FallbackCase{"fallback-sse-only", true, false, false}})
    Run(c);
}

TEST_F(BrowserPagesFallback, OverHttpsAndWithoutAnyFallback) {
  for (const FallbackCase& c : {FallbackCase{"fallback-sse-https", true, true, true},
                                FallbackCase{"fallback-none", false, false, false}})
    Run(c);
}

// A page of another origin loads the served script and opens its default connection. A server
// that allows every origin (the default) lets it through.
TEST_F(BrowserPages, AForeignOriginGetsThroughWhereTheServerAllowsEveryOrigin) {
  server_.Start();
  const auto run = RunBrowser("foreign-allowed", "foreign", Base(false), {"from another site"});
  SKIP_WITHOUT_BROWSER(run);
  EXPECT_EQ(run.line.find(R"("error":)"), std::string::npos) << run.line;
  EXPECT_TRUE(run.Shows("open")) << run.line;
  EXPECT_TRUE(run.Shows("< echo from another site")) << run.line;
  EXPECT_EQ(ev_.CountExact("connect " + kTransportWS), 1u) << ev_.Dump();
  ExpectScreenshot(run);
}

// The same page is refused once the server names the origins it allows, or takes only its own,
// while the server's own demo page still connects (one browser run of each per test, so that
// each test stays well inside its time limit).
class BrowserPagesForeign : public BrowserPages {
 protected:
  void ExpectRefused(const std::string& name) {
    const auto run = RunBrowser(name, "foreign", Base(false), {"from another site"});
    SKIP_WITHOUT_BROWSER(run);
    EXPECT_EQ(run.line.find(R"("error":)"), std::string::npos) << run.line;
    EXPECT_FALSE(run.Shows("open")) << run.line;
    EXPECT_TRUE(run.Shows("close 1006")) << run.line;
    EXPECT_EQ(ev_.Count("connect"), 0u) << ev_.Dump();
    EXPECT_EQ(ev_.Count("message"), 0u) << ev_.Dump();
    ExpectScreenshot(run);
    const auto home =
        RunBrowser(name + "-own-page", "demo", Base(false) + "qzvWebSockets.html", {"from home"});
    EXPECT_TRUE(home.Shows("< echo from home")) << home.line;
    EXPECT_EQ(ev_.CountExact("connect " + kTransportWS), 1u) << ev_.Dump();
    ExpectScreenshot(home);
  }
};

TEST_F(BrowserPagesForeign, RefusedWhenTheServerNamesTheOriginsItAllows) {
  server_.Start();
  server_.SetOriginsAllowed("http://127.0.0.1:" + std::to_string(server_.BoundPort()));
  ExpectRefused("foreign-origins-allowed");
}

TEST_F(BrowserPagesForeign, RefusedWhenTheServerTakesOnlyItsOwnOrigin) {
  server_.SetSameOriginOnly(true);
  server_.Start();
  ExpectRefused("foreign-same-origin-only");
}

}  // namespace
}  // namespace qzv
