// Client frames as built, byte for byte, and the values the builders refuse.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "qzvBase_Exceptions.h"
#include "qzvSTOMP.h"

namespace qzv {
namespace {

using namespace std::string_literals;

// Checks the STOMP client's frame builders byte for byte. Table-driven cases each configure a
// fresh TqzvSTOMP through small helpers for the version set, login and heart-beat, call one
// builder, and compare the returned string with the whole expected frame, trailing NUL and LF
// included. Other tests check that each build replaces the object's previous frame, and that a
// graceful DISCONNECT carries a receipt spread over 1 to 9998. They also check that values holding
// CR, LF or NUL, or malformed custom lines, raise TqzvWSException and leave the frame empty, and
// that passcodes are masked in loggable text while bodies are not. Versions returns an object with
// the three version flags set as given.
TqzvSTOMPVersion Versions(bool v10, bool v11, bool v12) {
  TqzvSTOMPVersion v;
  v.SetV1_0(v10);
  v.SetV1_1(v11);
  v.SetV1_2(v12);
  return v;
}

// Authentication is enabled here, so the builders emit login and passcode headers before any
// version headers.
TqzvSTOMPAuthentication Login(const std::string& user, const std::string& password) {
  TqzvSTOMPAuthentication a;
  a.SetEnabled(true);
  a.SetUsername(user);
  a.SetPassword(password);
  return a;
}

// Enabled, so a CONNECT carries heart-beat with outgoing first, as in Beat(10000, 5000) giving
// "heart-beat:10000,5000".
TqzvSTOMPHeartBeat Beat(int32_t outgoing, int32_t incoming) {
  TqzvSTOMPHeartBeat h;
  h.SetEnabled(true);
  h.SetOutgoing(outgoing);
  h.SetIncoming(incoming);
  return h;
}

// A case with an empty expected string means the builder must build nothing and return an empty
// string.
struct BuildCase {
  const char* name;
  std::function<std::string(TqzvSTOMP&)> build;
  std::string expected;
};

// Custom lines go out verbatim after the generated headers, in the order given.
const std::vector<std::string> kCustom = {"x-custom:1", "priority:9"};

std::vector<BuildCase> BuildCases() {
  return {
      // CONNECT and STOMP
      {"connect_all_versions_heartbeat",
       [](TqzvSTOMP& s) {
         // The default version set is all three versions, so accept-version lists 1.0,1.1,1.2 and
         // host follows.
         s.SetHeartBeat(Beat(10000, 5000));
         return s.Connect("/");
       },
       "CONNECT\naccept-version:1.0,1.1,1.2\nhost:/\nheart-beat:10000,5000\n\n\0\n"s},
      {"connect_heartbeat_disabled_keeps_values_out",
       [](TqzvSTOMP& s) {
         // Disabling after setting values shows that the enabled flag alone decides whether
         // heart-beat appears.
         TqzvSTOMPHeartBeat h = Beat(1, 2);
         h.SetEnabled(false);
         s.SetHeartBeat(h);
         return s.Connect("vhost");
       },
       "CONNECT\naccept-version:1.0,1.1,1.2\nhost:vhost\n\n\0\n"s},
      {"connect_only_1_0",
       [](TqzvSTOMP& s) {
         // With only 1.0 chosen, accept-version, host and heart-beat are all left out, so the
         // frame is the bare command.
         s.SetVersion(Versions(true, false, false));
         s.SetHeartBeat(Beat(10000, 5000));
         return s.Connect("/");
       },
       "CONNECT\n\n\0\n"s},
      {"connect_only_1_0_with_login_and_custom",
       [](TqzvSTOMP& s) {
         // Under 1.0 the login, passcode and custom lines are still sent, even though the version
         // headers are not.
         s.SetVersion(Versions(true, false, false));
         s.SetAuthentication(Login("guest", "guest"));
         return s.Connect("/", kCustom);
       },
       "CONNECT\nlogin:guest\npasscode:guest\nx-custom:1\npriority:9\n\n\0\n"s},
      {"connect_1_1_and_1_2_with_login",
       [](TqzvSTOMP& s) {
         // accept-version lists only the chosen versions, and an enabled Beat(0, 0) is still
         // written as "0,0".
         s.SetVersion(Versions(false, true, true));
         s.SetAuthentication(Login("user", "m4ple9"));
         s.SetHeartBeat(Beat(0, 0));
         return s.Connect("/");
       },
       "CONNECT\nlogin:user\npasscode:m4ple9\naccept-version:1.1,1.2\nhost:/\nheart-beat:0,0\n\n\0\n"s},
      {"connect_only_1_2",
       [](TqzvSTOMP& s) {
         s.SetVersion(Versions(false, false, true));
         return s.Connect("broker");
       },
       "CONNECT\naccept-version:1.2\nhost:broker\n\n\0\n"s},
      {"stomp_command_1_2",
       [](TqzvSTOMP& s) {
         // STOMP uses the same header order as CONNECT: login, passcode, accept-version, host,
         // then the custom lines.
         s.SetVersion(Versions(false, false, true));
         s.SetAuthentication(Login("u", "p"));
         return s.Stomp("/", kCustom);
       },
       "STOMP\nlogin:u\npasscode:p\naccept-version:1.2\nhost:/\nx-custom:1\npriority:9\n\n\0\n"s},
      {"stomp_command_only_1_0_builds_nothing",
       [](TqzvSTOMP& s) {
         // The STOMP command under only 1.0 yields an empty string without throwing.
         s.SetVersion(Versions(true, false, false));
         return s.Stomp("/");
       },
       ""},
      // SEND
      {"send_text", [](TqzvSTOMP& s) { return s.Send("/topic/qzv", "hello"); },
       "SEND\ndestination:/topic/qzv\ncontent-length:5\n\nhello\0\n"s},
      {"send_empty_text_has_no_length", [](TqzvSTOMP& s) { return s.Send("/queue/a", ""); },
       "SEND\ndestination:/queue/a\n\n\0\n"s},
      {"send_all_headers_counts_utf8_octets",
       [](TqzvSTOMP& s) {
         // content-length counts octets: 'a' plus a two-byte sequence gives 3, not a character
         // count of 2.
         return s.Send("/topic/qzv", "a\xc3\xa9", "text/plain;charset=utf-8", "tx-1", kCustom);
       },
       "SEND\ndestination:/topic/qzv\ncontent-type:text/plain;charset=utf-8\ncontent-length:3\n"
       "transaction:tx-1\nx-custom:1\npriority:9\n\na\xc3\xa9\0\n"s},
      {"send_binary_body_with_lines_and_nuls",
       [](TqzvSTOMP& s) { return s.Send("/q", "a\0b\nc\r\n\0"s, "application/octet-stream"); },
       "SEND\ndestination:/q\ncontent-type:application/octet-stream\ncontent-length:8\n\n"
       "a\0b\nc\r\n\0\0\n"s},
      // SUBSCRIBE / UNSUBSCRIBE
      {"subscribe_auto", [](TqzvSTOMP& s) { return s.Subscribe("12345", "/topic/qzv"); },
       "SUBSCRIBE\nid:12345\ndestination:/topic/qzv\nack:auto\n\n\0\n"s},
      {"subscribe_client",
       [](TqzvSTOMP& s) { return s.Subscribe("1", "/q", TqzvSTOMPACK::ackMultiple); },
       "SUBSCRIBE\nid:1\ndestination:/q\nack:client\n\n\0\n"s},
      {"subscribe_client_individual_custom",
       [](TqzvSTOMP& s) { return s.Subscribe("1", "/q", TqzvSTOMPACK::ackIndividual, kCustom); },
       "SUBSCRIBE\nid:1\ndestination:/q\nack:client-individual\nx-custom:1\npriority:9\n\n\0\n"s},
      {"unsubscribe", [](TqzvSTOMP& s) { return s.UnSubscribe("12345"); },
       "UNSUBSCRIBE\nid:12345\n\n\0\n"s},
      {"unsubscribe_custom", [](TqzvSTOMP& s) { return s.UnSubscribe("7", kCustom); },
       "UNSUBSCRIBE\nid:7\nx-custom:1\npriority:9\n\n\0\n"s},
      // ACK / NACK per version: one "id" header in every version
      {"ack_1_0",
       [](TqzvSTOMP& s) {
         // The acknowledgement header is named "id" even when only 1.0 is chosen.
         s.SetVersion(Versions(true, false, false));
         return s.ACK("m-1");
       },
       "ACK\nid:m-1\n\n\0\n"s},
      {"ack_1_1_transaction",
       [](TqzvSTOMP& s) {
         s.SetVersion(Versions(false, true, false));
         return s.ACK("m-1", "tx");
       },
       "ACK\nid:m-1\ntransaction:tx\n\n\0\n"s},
      {"ack_1_2", [](TqzvSTOMP& s) { return s.ACK("m-2"); }, "ACK\nid:m-2\n\n\0\n"s},
      {"nack_only_1_0_builds_nothing",
       [](TqzvSTOMP& s) {
         // NACK under only 1.0 is silently not built, even with a transaction given.
         s.SetVersion(Versions(true, false, false));
         return s.NACK("m-1", "tx");
       },
       ""},
      {"nack_1_1",
       [](TqzvSTOMP& s) {
         s.SetVersion(Versions(false, true, false));
         return s.NACK("m-1");
       },
       "NACK\nid:m-1\n\n\0\n"s},
      {"nack_1_2_transaction",
       [](TqzvSTOMP& s) {
         s.SetVersion(Versions(false, false, true));
         return s.NACK("m-1", "tx");
       },
       "NACK\nid:m-1\ntransaction:tx\n\n\0\n"s},
      // Transactions and DISCONNECT
      {"begin", [](TqzvSTOMP& s) { return s.BeginTransaction("tx-9"); },
       "BEGIN\ntransaction:tx-9\n\n\0\n"s},
      {"commit", [](TqzvSTOMP& s) { return s.CommitTransaction("tx-9"); },
       "COMMIT\ntransaction:tx-9\n\n\0\n"s},
      {"abort", [](TqzvSTOMP& s) { return s.AbortTransaction("tx-9"); },
       "ABORT\ntransaction:tx-9\n\n\0\n"s},
      {"disconnect_without_receipt", [](TqzvSTOMP& s) { return s.Disconnect(false); },
       "DISCONNECT\n\n\0\n"s},
      // Header values are neither escaped nor trimmed.
      {"values_kept_as_given_in_1_0",
       [](TqzvSTOMP& s) {
         // Spaces, the backslash and the colons pass through unescaped in both id and destination.
         s.SetSessionVersion(TqzvSTOMPSessionVersion::sv1_0);
         return s.Subscribe(" a\\c:b ", "/q:x");
       },
       "SUBSCRIBE\nid: a\\c:b \ndestination:/q:x\nack:auto\n\n\0\n"s},
  };
}

// Each case gets its own TqzvSTOMP, so version or login settings from one case cannot reach the
// next.
TEST(STOMPBuilder, FramesAreByteExact) {
  for (const BuildCase& c : BuildCases()) {
    SCOPED_TRACE(c.name);
    TqzvSTOMP stomp;
    std::string text = c.build(stomp);
    EXPECT_EQ(text, c.expected);
    // The object holds the frame it built (nothing when nothing was built).
    EXPECT_EQ(c.expected.empty() ? std::string() : stomp.Text(), text);
    // A built frame always has at least its first header, so empty headers mark exactly the cases
    // that build nothing.
    EXPECT_EQ(stomp.Headers().empty(), c.expected.empty());
  }
}

// ACK after a SEND must drop the earlier body and content-type, and a refused NACK must also clear
// the headers the ACK left.
TEST(STOMPBuilder, EachBuildStartsFromAnEmptyFrame) {
  TqzvSTOMP stomp;
  stomp.Send("/q", "body", "text/plain");
  EXPECT_EQ(stomp.ACK("1"), "ACK\nid:1\n\n\0\n"s);
  EXPECT_TRUE(stomp.Body().empty());
  stomp.SetVersion(Versions(true, false, false));
  EXPECT_EQ(stomp.NACK("1"), "");
  EXPECT_TRUE(stomp.Headers().empty());
}

// With 300 draws from 9998 values, about 4 or 5 repeats are expected, so more than 200 distinct
// receipts leaves wide margin.
TEST(STOMPBuilder, GracefulDisconnectCarriesAReceiptFrom1To9998) {
  TqzvSTOMP stomp;
  // The regex takes one to four digits with no leading zero, then the blank line, NUL and LF.
  const std::regex shape("DISCONNECT\nreceipt:([1-9][0-9]{0,3})\n\n\0\n"s);
  // Indexed directly by receipt, so slot 0 stays unused and the top slot is 9998.
  std::vector<bool> seen(9999, false);
  int distinct = 0;
  for (int i = 0; i < 300; ++i) {
    std::string text = stomp.Disconnect(true);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, shape)) << text;
    int receipt = std::stoi(m[1]);
    // Receipt() must report the same number that was written into the frame.
    EXPECT_EQ(receipt, stomp.Receipt());
    ASSERT_GE(receipt, 1);
    ASSERT_LE(receipt, 9998);
    if (!seen[receipt]) ++distinct, seen[receipt] = true;
  }
  EXPECT_GT(distinct, 200);  // random, not a counter stuck on one value
  // A DISCONNECT without a receipt must not keep the receipt header of the previous one.
  stomp.Disconnect(false);
  EXPECT_EQ(stomp.HeaderValue("receipt"), "");
}

// Every value passed in that holds CR, LF or NUL is refused; nothing is built.
TEST(STOMPBuilder, RefusesLineBreaksAndNulInHeaders) {
  // header is the name that must appear in double quotes in the error text, or empty when only the
  // general checks apply.
  struct Refusal {
    const char* name;
    std::function<std::string(TqzvSTOMP&)> build;
    const char* header;  // named in the error text ("" for custom lines)
  };
  // Covers the named values of every builder, the login and passcode taken from authentication,
  // and malformed custom lines: embedded line breaks, an empty line, no colon, no name, or a NUL.
  const std::vector<Refusal> cases = {
      {"destination_lf", [](TqzvSTOMP& s) { return s.Send("/q\nx-evil:1", "t"); }, "destination"},
      {"frame_injection_in_destination",
       [](TqzvSTOMP& s) { return s.Send("/q\n\n\0SEND\ndestination:/admin\n\nrm\0"s, "t"); },
       "destination"},
      {"content_type_cr", [](TqzvSTOMP& s) { return s.Send("/q", "t", "text/plain\r"); },
       "content-type"},
      {"transaction_nul", [](TqzvSTOMP& s) { return s.Send("/q", "t", "", "tx\0"s); },
       "transaction"},
      {"subscribe_id", [](TqzvSTOMP& s) { return s.Subscribe("1\n", "/q"); }, "id"},
      {"subscribe_destination", [](TqzvSTOMP& s) { return s.Subscribe("1", "/q\r\n"); },
       "destination"},
      {"unsubscribe_id", [](TqzvSTOMP& s) { return s.UnSubscribe("\n"); }, "id"},
      {"ack_id", [](TqzvSTOMP& s) { return s.ACK("a\0b"s); }, "id"},
      {"ack_transaction", [](TqzvSTOMP& s) { return s.ACK("a", "t\n"); }, "transaction"},
      {"nack_id", [](TqzvSTOMP& s) { return s.NACK("a\r"); }, "id"},
      {"begin", [](TqzvSTOMP& s) { return s.BeginTransaction("t\n"); }, "transaction"},
      {"commit", [](TqzvSTOMP& s) { return s.CommitTransaction("t\r"); }, "transaction"},
      {"abort", [](TqzvSTOMP& s) { return s.AbortTransaction("\0"s); }, "transaction"},
      {"connect_host", [](TqzvSTOMP& s) { return s.Connect("/\nlogin:admin"); }, "host"},
      {"connect_login",
       [](TqzvSTOMP& s) {
         s.SetAuthentication(Login("guest\n", "pw"));
         return s.Connect("/");
       },
       "login"},
      {"connect_passcode",
       [](TqzvSTOMP& s) {
         s.SetAuthentication(Login("guest", "se\ncret"));
         return s.Connect("/");
       },
       "passcode"},
      {"custom_line_with_lf",
       [](TqzvSTOMP& s) {
         std::vector<std::string> h = {"x-a:1\nx-b:2"};
         return s.Connect("/", h);
       },
       ""},
      {"custom_empty_line_ends_headers_early",
       [](TqzvSTOMP& s) {
         std::vector<std::string> h = {"x-a:1", ""};
         return s.Send("/q", "t", "", "", h);
       },
       ""},
      {"custom_line_without_colon",
       [](TqzvSTOMP& s) {
         std::vector<std::string> h = {"novalue"};
         return s.Subscribe("1", "/q", TqzvSTOMPACK::ackAuto, h);
       },
       ""},
      {"custom_line_without_name",
       [](TqzvSTOMP& s) {
         std::vector<std::string> h = {":value"};
         return s.UnSubscribe("1", h);
       },
       ""},
      {"custom_line_nul",
       [](TqzvSTOMP& s) {
         std::vector<std::string> h = {"x:\0"s};
         return s.Stomp("/", h);
       },
       ""},
      {"ack_mode_out_of_range",
       [](TqzvSTOMP& s) { return s.Subscribe("1", "/q", static_cast<TqzvSTOMPACK>(3)); }, ""},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    TqzvSTOMP stomp;
    // A frame is built first, so the checks after the catch show that a refusal empties the object
    // instead of keeping the previous frame.
    stomp.Send("/before", "previous frame");
    try {
      std::string text = c.build(stomp);
      // Reached only if the builder returned instead of throwing.
      ADD_FAILURE() << "built: " << text;
    } catch (const TqzvWSException& e) {
      std::string message = e.what();
      // The custom-line cases name no header, so only the secret and class checks run for them.
      if (*c.header) {
        EXPECT_NE(message.find("\""s + c.header + "\""), std::string::npos) << message;
      }
      // The refused value is not repeated in the error text (it may be a secret).
      EXPECT_EQ(message.find("cret"), std::string::npos);
      // The exception must be reported as TqzvWSException itself, not under some other class name.
      EXPECT_STREQ(e.ClassName(), "TqzvWSException");
    }
    EXPECT_TRUE(stomp.Headers().empty());
    EXPECT_TRUE(stomp.Body().empty());
  }
}

// Only the passcode value is replaced with eight asterisks, and login stays readable.
TEST(STOMPBuilder, LoggableTextMasksThePasscodeOnly) {
  TqzvSTOMP stomp;
  stomp.SetAuthentication(Login("guest", "s3cr3t"));
  std::string text = stomp.Connect("/");
  ASSERT_NE(text.find("passcode:s3cr3t\n"), std::string::npos);
  EXPECT_EQ(stomp.LoggableText(),
            "CONNECT\nlogin:guest\npasscode:********\naccept-version:1.0,1.1,1.2\nhost:/\n\n\0\n"s);
  // The static MaskSecrets applied to the raw frame must give the same text as the object's own
  // LoggableText.
  EXPECT_EQ(TqzvSTOMP::MaskSecrets(text), stomp.LoggableText());
  // The frame itself is unchanged.
  EXPECT_EQ(stomp.Text(), text);
}

// The cases show that masking follows frame structure: only a header named exactly passcode is
// masked, CRLF line ends are kept, every frame in a buffer is handled, and body text is skipped.
TEST(STOMPBuilder, MaskSecretsLeavesBodiesAndOtherFramesAlone) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  // In body_untouched, content-length 12 covers exactly "passcode:abc", so that text is body and
  // stays as it is. An unterminated frame still has its passcode masked up to the line end or the
  // end of input.
  const std::vector<Case> cases = {
      {"crlf", "STOMP\r\nlogin:a\r\npasscode:pw\r\n\r\n\0\r\n"s,
       "STOMP\r\nlogin:a\r\npasscode:********\r\n\r\n\0\r\n"s},
      {"body_untouched", "SEND\ndestination:/q\ncontent-length:12\n\npasscode:abc\0\n"s,
       "SEND\ndestination:/q\ncontent-length:12\n\npasscode:abc\0\n"s},
      {"heartbeats_and_two_frames", "\nCONNECT\npasscode:one\n\n\0\nCONNECT\npasscode:two\n\n\0\n"s,
       "\nCONNECT\npasscode:********\n\n\0\nCONNECT\npasscode:********\n\n\0\n"s},
      {"malformed_rest_masked_to_its_nul", "CONNECT\npasscode:pw\n"s,
       "CONNECT\npasscode:********\n"s},
      {"malformed_without_line_end", "CONNECT\npasscode:pw"s, "CONNECT\npasscode:********"s},
      {"name_must_match_exactly", "CONNECT\nx-passcode:pw\npasscodes:pw\n\n\0\n"s,
       "CONNECT\nx-passcode:pw\npasscodes:pw\n\n\0\n"s},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TqzvSTOMP::MaskSecrets(c.in), c.out);
  }
}

}  // namespace
}  // namespace qzv
