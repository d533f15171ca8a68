// Option defaults and copying, the connection base, and the traffic log's masking rule.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "qzvTCP_Classes.h"
#include "qzvTCP_Client.h"

namespace qzv {
namespace {

TEST(TransportOptions, DefaultsAndCopying) {
  TqzvTCPKeepAlive ka;
  EXPECT_FALSE(ka.Enabled());
  EXPECT_EQ(ka.Time(), 7200000);
  EXPECT_EQ(ka.Interval(), 1000);
  TqzvTCPWatchDog_Options wd;
  EXPECT_FALSE(wd.Enabled());
  EXPECT_EQ(wd.Interval(), 60);
  EXPECT_EQ(wd.Attempts(), 0);
  TqzvTCPThrottle th;
  EXPECT_FALSE(th.Enabled());
  EXPECT_EQ(th.BitsPerSec(), 0);
  TqzvTCPLogFile lf;
  EXPECT_FALSE(lf.Enabled());
  EXPECT_TRUE(lf.FileName().empty());

  TqzvTCPLogFile other;
  other.SetEnabled(true);
  other.SetFileName("a.log");
  lf.Assign(other);
  other.SetFileName("b.log");  // a copy, not a reference
  EXPECT_TRUE(lf.Enabled());
  EXPECT_EQ(lf.FileName(), "a.log");
  wd.SetAttempts(3);
  TqzvTCPWatchDog_Options wd2;
  wd2.Assign(wd);
  EXPECT_EQ(wd2.Attempts(), 3);
}

TEST(TransportOptions, TransportValuesAreFixed) {
  EXPECT_EQ(static_cast<int>(TwsTransport::trpUndefined), 0);
  EXPECT_EQ(static_cast<int>(TwsTransport::trpTCP), 5);
  EXPECT_EQ(static_cast<int>(TwsTransport::trpRFC8441), 7);
  EXPECT_EQ(static_cast<int>(TwsTransport::trpQUIC), 10);
}

TEST(TCPConnection, GuidIsMadeOnceAndMarkerAppends) {
  TqzvTCPConnection a, b;
  const std::string g = a.Guid();
  EXPECT_EQ(g.size(), 32u);
  EXPECT_EQ(a.Guid(), g);
  EXPECT_NE(b.Guid(), g);
  a.AddTCPEndOfFrame('\r');
  a.AddTCPEndOfFrame('\n');
  EXPECT_EQ(a.TCPEndOfFrame(), (std::vector<uint8_t>{'\r', '\n'}));
  a.ClearTCPEndOfFrame();
  EXPECT_TRUE(a.TCPEndOfFrame().empty());
  a.AddSendBytes(10);
  a.AddSendBytes(5);
  EXPECT_EQ(a.SendBytes(), 15);
  a.DoEnterCS(5);
  a.DoLeaveCS(5);
  EXPECT_THROW(a.DoEnterCS(6), std::out_of_range);
}

struct MaskCase {
  const char* in;
  const char* out;
};

class LogMask : public ::testing::TestWithParam<MaskCase> {};

TEST_P(LogMask, HidesSecretHeaderValues) {
  EXPECT_EQ(TqzvIdLogFileBase::MaskSecrets(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogMask,
    ::testing::Values(
        MaskCase{"Authorization: Bearer abc.def\r\n", "Authorization: ********\r\n"},
        MaskCase{"GET / HTTP/1.1\r\nAUTHORIZATION:Basic xyz\r\nHost: h\r\n\r\n",
                 "GET / HTTP/1.1\r\nAUTHORIZATION:********\r\nHost: h\r\n\r\n"},
        MaskCase{"Proxy-Authorization: Basic cHJveHk=\r\n", "Proxy-Authorization: ********\r\n"},
        // STOMP frames end header lines with a bare LF.
        MaskCase{"[text] CONNECT\nlogin:guest\npasscode:guest\n\n",
                 "[text] CONNECT\nlogin:guest\npasscode:********\n\n"},
        MaskCase{"Authorization: Basic tail-without-eol", "Authorization: ********"},
        MaskCase{"Authorization:\r\n", "Authorization:\r\n"},
        // Wherever the name appears on a line: a log entry need not start at a header line
        // (a frame's "[text] " prefix, a piece of a message).
        MaskCase{"[continuation] passcode:secret\n", "[continuation] passcode:********\n"},
        MaskCase{"the Authorization: header", "the Authorization: ********"},
        MaskCase{"X-Authorization: keep\r\nnext: line", "X-Authorization: ********\r\nnext: line"},
        MaskCase{"", ""}));

// The raw chunks of one direction are masked as one text: a secret header cut anywhere, in the
// name or in the value, never reaches the file in clear.
TEST(LogMask, SecretSplitAcrossRawChunksIsMasked) {
  const std::string request =
      "GET / HTTP/1.1\r\nAuthorization: Basic c2VjcmV0OnBhc3M=\r\nHost: h\r\n\r\n"
      "CONNECT\npasscode:topsecret\n\n";
  for (size_t piece = 1; piece <= 12; ++piece) {
    SCOPED_TRACE(piece);
    const std::string path = ::testing::TempDir() + "qzv-mask-" + std::to_string(piece) + ".log";
    std::remove(path.c_str());
    {
      platform::IOHandler io;
      auto [a, b] = platform::SocketPair();
      TqzvIdLogFileClient log;
      log.SetFilename(path);
      log.SetActive(true);
      io.SetIntercept(&log);
      io.SetMaxChunk(piece);
      io.Open(std::move(a), nullptr);
      io.Write(request);
      io.Close();
      log.SetActive(false);
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    EXPECT_EQ(text.find("c2Vj"), std::string::npos);
    EXPECT_EQ(text.find("cGFz"), std::string::npos);
    EXPECT_EQ(text.find("tops"), std::string::npos);
    EXPECT_EQ(text.find("cret"), std::string::npos);
    EXPECT_NE(text.find("********"), std::string::npos);  // the values were logged, masked
    std::remove(path.c_str());
  }
}

}  // namespace
}  // namespace qzv
