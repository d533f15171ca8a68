// The pure parts of the second TLS engine: the algorithm table, the cipher list, the ALPN input
// and the protocol bits of the connection information.
#include <gtest/gtest.h>

#include "qzvSSL_SChannel.h"

namespace qzv {
namespace {

TEST(SChannelTables, AlgorithmNamesAndIdentifiers) {
  struct Case {
    const char* name;
    uint32_t id;
  } cases[] = {{"CALG_AES_256", 0x6610},    {"CALG_AES_128", 0x660E},
               {"CALG_3DES", 0x6603},       {"CALG_SHA_384", 0x800D},
               {"CALG_ECDH_EPHEM", 0xAE06}, {"CALG_RSA_KEYX", 0xA400},
               {"CALG_TLS1PRF", 0x800A},    {"CALG_OID_INFO_CNG_ONLY", 0xFFFFFFFF}};
  for (const auto& c : cases) {
    EXPECT_EQ(GetCipherId(c.name), c.id) << c.name;
    EXPECT_EQ(GetCipherName(c.id), c.name) << c.name;
  }
  // Case-sensitive, unknown names give 0; a shared identifier names the first entry.
  EXPECT_EQ(GetCipherId("calg_aes_256"), 0u);
  EXPECT_EQ(GetCipherId("CALG_NONE"), 0u);
  EXPECT_EQ(GetCipherId("CALG_SHA1"), GetCipherId("CALG_SHA"));
  EXPECT_EQ(GetCipherName(0x8004), "CALG_SHA");
  EXPECT_EQ(GetCipherName(0), "");
  EXPECT_EQ(GetCipherName(0x1234), "");
}

TEST(SChannelTables, CipherListKeepsOnlyKnownNames) {
  EXPECT_EQ(CipherListIds("CALG_UNKNOWN:CALG_AES_256"), (std::vector<uint32_t>{0x6610}));
  EXPECT_EQ(CipherListIds("CALG_AES_128:CALG_AES_256"), (std::vector<uint32_t>{0x660E, 0x6610}));
  EXPECT_TRUE(CipherListIds("").empty());
  EXPECT_TRUE(CipherListIds("::").empty());
}

TEST(SChannelTables, AlpnInput) {
  // Two protocols of lengths 2 and 8: list size 12, 22 bytes, byte 0 holding 18.
  auto in = BuildALPNInput({"h2", "http/1.1"});
  ASSERT_EQ(in.size(), 22u);
  EXPECT_EQ(in[0], 18);
  EXPECT_EQ(in[1] | in[2] | in[3], 0);
  EXPECT_EQ(in[4], 2);  // ALPN
  EXPECT_EQ(in[8], 12);
  EXPECT_EQ(in[9], 0);
  EXPECT_EQ(std::string(in.begin() + 10, in.end()), std::string("\x02h2\x08http/1.1"));
  // Empty names are skipped; nothing left: no input at all.
  EXPECT_EQ(BuildALPNInput({"", "h2"}).size(), 13u);
  EXPECT_TRUE(BuildALPNInput({}).empty());
  EXPECT_TRUE(BuildALPNInput({""}).empty());
  // The list stops before it would pass 118 bytes.
  std::vector<std::string> many(20, std::string(9, 'p'));  // 10 bytes each
  auto big = BuildALPNInput(many);
  EXPECT_EQ(big.size(), 10u + 110u);
  EXPECT_EQ(big[8], 110);
}

TEST(SChannelTables, ProtocolBits) {
  using platform::TlsVersion;
  EXPECT_EQ(TqzvSChannelConnectionInfo::ProtocolFromBits(128), TlsVersion::Tls1_0);
  EXPECT_EQ(TqzvSChannelConnectionInfo::ProtocolFromBits(512), TlsVersion::Tls1_1);
  EXPECT_EQ(TqzvSChannelConnectionInfo::ProtocolFromBits(2048), TlsVersion::Tls1_2);
  EXPECT_EQ(TqzvSChannelConnectionInfo::ProtocolFromBits(8192), TlsVersion::Tls1_3);
  EXPECT_EQ(TqzvSChannelConnectionInfo::ProtocolFromBits(0x30), TlsVersion::Undefined);
}

TEST(SChannelTables, ErrorCarriesTheCertificateStatus) {
  SChannelError e("SChannel initialization error: x", 0x800B0109);
  EXPECT_STREQ(e.ClassName(), "SChannelError");
  EXPECT_EQ(e.CertStatus(), 0x800B0109u);
  EXPECT_NE(dynamic_cast<const EIdException*>(&e), nullptr);
}

}  // namespace
}  // namespace qzv
