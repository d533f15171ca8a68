// permessage-deflate and deflate-frame: offers, the server's choice, the client's check of the
// answer, and compression in both roles with every window size and context-takeover setting.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "qzvBase_Exceptions.h"
#include "qzvWebSocket_Extensions.h"

namespace qzv {
namespace {

using Lines = std::vector<std::string>;

// Every side used below is built here. The mode is set before either extension is switched.
// Permessage-deflate defaults to on and deflate-frame to off, so Side(mode) alone gives a side
// that speaks permessage-deflate only.
TqzvWSExtensions Side(TwsApplicationMode mode, bool pmd = true, bool df = false) {
  TqzvWSExtensions e;
  e.SetMode(mode);
  e.PerMessage_Deflate().SetEnabled(pmd);
  e.DeflateFrame().SetEnabled(df);
  return e;
}

// Each case sets both window sizes and both takeover flags on a client with both extensions on,
// and the permessage-deflate offer must come first, deflate-frame second. Traced through the
// cases: a client window of 15 is offered as a bare client_max_window_bits, 10 as =10, and 8 is
// raised to 9. A server window of 15 is left out while 12 is written, and each takeover flag
// appears only when set.
TEST(Extensions, ClientOffer) {
  struct Case {
    int clientBits, serverBits;
    bool clientNoContext, serverNoContext;
    const char* offer;
  } cases[] = {
      {15, 15, false, false, "permessage-deflate; client_max_window_bits"},
      {10, 15, false, false, "permessage-deflate; client_max_window_bits=10"},
      {8, 15, false, false, "permessage-deflate; client_max_window_bits=9"},
      {15, 12, true, true,
       "permessage-deflate; client_max_window_bits;client_no_context_takeover;"
       "server_max_window_bits=12;server_no_context_takeover"},
  };
  for (const auto& c : cases) {
    auto e = Side(TwsApplicationMode::appClient, true, true);
    e.PerMessage_Deflate().SetClientMaxWindowBits(c.clientBits);
    e.PerMessage_Deflate().SetServerMaxWindowBits(c.serverBits);
    e.PerMessage_Deflate().SetClientNoContextTakeOver(c.clientNoContext);
    e.PerMessage_Deflate().SetServerNoContextTakeOver(c.serverNoContext);
    Lines lines;
    e.WriteHeader(lines);
    EXPECT_EQ(lines, (Lines{std::string("Sec-WebSocket-Extensions: ") + c.offer,
                            "Sec-WebSocket-Extensions: x-webkit-deflate-frame"}));
  }
  // With both extensions off, the client writes no Sec-WebSocket-Extensions line at all, not an
  // empty one.
  Lines none;
  Side(TwsApplicationMode::appClient, false, false).WriteHeader(none);
  EXPECT_TRUE(none.empty());
}

// Both setters reject 16 and 7 with an Exception whose text names the value. A rejected call
// leaves the stored size at its default of 15, as the checks after the loop show.
TEST(Extensions, WindowBitsSetter) {
  TqzvWSExtension_PerMessage_Deflate p;
  for (int bad : {16, 7}) {
    try {
      p.SetServerMaxWindowBits(bad);
      // ADD_FAILURE is reached only when the setter returns normally instead of throwing.
      ADD_FAILURE() << bad;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid Value for WindowBits " + std::to_string(bad));
    }
  }
  EXPECT_EQ(p.ServerMaxWindowBits(), 15);
  TqzvWSExtension_DeflateFrame d;
  EXPECT_THROW(d.SetWindowBits(16), Exception);
  EXPECT_EQ(d.WindowBits(), 15);
}

// Each case is one offer header as the server receives it, and an empty answer means the server
// writes no line and reports nothing negotiated. Parameter names match regardless of case, a bare
// client_max_window_bits is answered with =15 and a quoted value is answered unquoted. A server
// window of 7 sends the server on to the next offer in the list. Duplicated, out-of-range, unknown
// or wrongly valued parameters refuse the offer. Deflate-frame is chosen only when enabled, and
// the first acceptable offer in order wins.
TEST(Extensions, ServerChoosesAmongOffers) {
  struct Case {
    const char* offer;
    bool deflateFrameEnabled;
    std::string answer;  // empty: nothing agreed
  } cases[] = {
      {"permessage-deflate; client_max_window_bits", false,
       "permessage-deflate;client_max_window_bits=15"},
      {"permessage-deflate", false, "permessage-deflate"},
      {"PerMessage-Deflate; Client_Max_Window_Bits=10", false,
       "permessage-deflate;client_max_window_bits=10"},
      {"permessage-deflate; server_max_window_bits=10; client_no_context_takeover", false,
       "permessage-deflate;server_max_window_bits=10;client_no_context_takeover"},
      {"permessage-deflate; server_no_context_takeover", false,
       "permessage-deflate;server_no_context_takeover"},
      {"permessage-deflate; server_max_window_bits=\"11\"", false,
       "permessage-deflate;server_max_window_bits=11"},
      // An 8-bit window for our direction is agreed: we then send uncompressed.
      {"permessage-deflate; server_max_window_bits=8, permessage-deflate", false,
       "permessage-deflate;server_max_window_bits=8"},
      {"permessage-deflate; server_max_window_bits=8", false,
       "permessage-deflate;server_max_window_bits=8"},
      {"permessage-deflate; server_max_window_bits=7, permessage-deflate", false,
       "permessage-deflate"},
      // The client's 8 is for its own direction: fine.
      {"permessage-deflate; client_max_window_bits=8", false,
       "permessage-deflate;client_max_window_bits=8"},
      {"permessage-deflate; client_no_context_takeover; client_no_context_takeover", false, ""},
      {"permessage-deflate; client_max_window_bits=16", false, ""},
      {"permessage-deflate; mystery", false, ""},
      {"permessage-deflate; client_no_context_takeover=1", false, ""},
      {"x-permessage-deflate-v2", false, ""},
      {"x-webkit-deflate-frame", false, ""},
      {"x-webkit-deflate-frame", true, "x-webkit-deflate-frame"},
      {"x-webkit-deflate-frame, permessage-deflate", true, "x-webkit-deflate-frame"},
      {"foo, permessage-deflate", true, "permessage-deflate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offer);
    // A fresh server per case, with deflate-frame on only where the case asks, so one case's
    // agreement cannot carry into the next.
    auto server = Side(TwsApplicationMode::appServer, true, c.deflateFrameEnabled);
    server.DecodeExtensions(c.offer);
    Lines lines;
    server.WriteHeader(lines);
    if (c.answer.empty()) {
      // Gtest evaluates the streamed message only when the check fails, which here means lines is
      // not empty, so front() has an element to read.
      EXPECT_TRUE(lines.empty()) << lines.front();
      EXPECT_FALSE(server.ExtensionNegotiated());
    } else {
      EXPECT_EQ(lines, Lines{"Sec-WebSocket-Extensions: " + c.answer});
      EXPECT_TRUE(server.ExtensionNegotiated());
      // Even when the offer lists both extensions, as in the deflate-frame-then-permessage-deflate
      // case, only one ends up in the list.
      EXPECT_EQ(server.GetList().size(), 1u) << "one compression extension at most";
    }
  }
}

// A client with both extensions on decodes each answer, and every refusal must throw
// TqzvWSException. Unlike an offer, an answer's window parameters need a value. The answer may
// name only one extension, once, with each parameter at most once. A client window of 8 is
// accepted, 7 is not.
TEST(Extensions, ClientChecksTheAnswer) {
  struct Case {
    const char* answer;
    bool accepted;
  } cases[] = {
      {"permessage-deflate", true},
      {"PERMESSAGE-DEFLATE; server_no_context_takeover", true},
      {"permessage-deflate; client_max_window_bits=12; server_max_window_bits=9", true},
      {"permessage-deflate;client_max_window_bits=15", true},
      {"x-webkit-deflate-frame", true},
      {"permessage-deflate; client_max_window_bits=8", true},  // honoured by not compressing
      {"permessage-deflate; client_max_window_bits=7", false},
      {"permessage-deflate; client_max_window_bits", false},  // the answer needs a value
      {"permessage-deflate; server_max_window_bits", false},
      {"permessage-deflate; unknown=1", false},
      {"permessage-deflate; server_no_context_takeover; server_no_context_takeover", false},
      {"permessage-deflate, permessage-deflate", false},
      {"permessage-deflate, x-webkit-deflate-frame", false},
      {"x-other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto client = Side(TwsApplicationMode::appClient, true, true);
    if (c.accepted) {
      EXPECT_NO_THROW(client.DecodeExtensions(c.answer));
      EXPECT_TRUE(client.ExtensionNegotiated());
    } else {
      try {
        client.DecodeExtensions(c.answer);
        ADD_FAILURE() << "accepted";
      } catch (const TqzvWSException& e) {
        // Rfind with position 0 only looks for a match starting at index 0, so a result of 0 means
        // the message begins with the prefix.
        EXPECT_EQ(std::string(e.what()).rfind("Extension answer not acceptable: ", 0), 0u);
      }
    }
  }
  // An extension we did not offer is refused as well.
  auto plain = Side(TwsApplicationMode::appClient, false, false);
  // A client with neither extension enabled refuses an answer naming permessage-deflate.
  EXPECT_THROW(plain.DecodeExtensions("permessage-deflate"), TqzvWSException);
  // This client offered a window of 10 for its own direction, so an answer of 11, larger than
  // offered, is refused.
  auto offeredSmall = Side(TwsApplicationMode::appClient);
  offeredSmall.PerMessage_Deflate().SetClientMaxWindowBits(10);
  EXPECT_THROW(offeredSmall.DecodeExtensions("permessage-deflate; client_max_window_bits=11"),
               TqzvWSException);
}

// Gives the same bytes for the same size and kind, since the seed is size * 7 + kind. For example,
// Corpus(1000, 0) is seeded with 7000 on every call, so two calls give identical strings. Kind 0
// strings together pieces from a seven-entry word table, text that compresses well. Any other kind
// appends one byte per draw, which barely compresses.
std::string Corpus(size_t size, int kind) {
  std::string s;
  s.reserve(size);
  std::mt19937 rng(static_cast<unsigned>(size * 7 + kind));
  static const char* words[] = {"the ", "quick ", "broker ", "message ", "{\"id\":", "12, ", "\n"};
  // The last word can overshoot the size; the resize after the loop trims the string back to
  // exactly size.
  while (s.size() < size) {
    if (kind == 0)
      s += words[rng() % 7];
    else
      s += static_cast<char>(rng());
  }
  s.resize(size);
  return s;
}

// Agrees permessage-deflate between a client and a server with the given offer, then sends
// messages both ways and checks every one arrives intact.
void RoundTrip(const std::string& offer, const std::vector<std::string>& messages,
               std::vector<size_t>* sizesClientToServer = nullptr) {
  // The server decodes the offer first, and its answer, taken from HeaderExtension, is what the
  // client then checks.
  auto server = Side(TwsApplicationMode::appServer);
  server.DecodeExtensions(offer);
  ASSERT_TRUE(server.ExtensionNegotiated()) << offer;
  auto client = Side(TwsApplicationMode::appClient);
  // The client's own window is set to 15, the largest, so any client_max_window_bits in the answer
  // stays within what the client allows.
  client.PerMessage_Deflate().SetClientMaxWindowBits(15);
  client.DecodeExtensions(server.PerMessage_Deflate().HeaderExtension());
  // Direction 0 is client to server, 1 the reverse. Each side keeps its state across all messages
  // of a direction, so repeated messages can compress against earlier ones unless a
  // no_context_takeover flag forbids it.
  for (int dir = 0; dir < 2; ++dir) {
    TqzvWSExtensions& from = dir == 0 ? client : server;
    TqzvWSExtensions& to = dir == 0 ? server : client;
    for (const auto& m : messages) {
      std::string wire = m;
      from.WriteStream(wire);
      // 0x81 is a final text frame with RSV1 clear. EncodeHeader must set RSV1 (0x40), giving
      // 0xC1, for every message here, the empty one included.
      uint8_t first = 0x81;
      from.EncodeHeader(first);
      ASSERT_EQ(first, 0xC1);
      // Only client-to-server sizes are recorded, the direction that client_no_context_takeover
      // governs.
      if (dir == 0 && sizesClientToServer) sizesClientToServer->push_back(wire.size());
      // The receiver takes RSV1 from the header before ReadStream, because a payload with RSV1
      // clear is passed through untouched.
      to.DecodeHeader(first);
      to.ReadStream(wire);
      ASSERT_EQ(wire.size(), m.size());
      ASSERT_TRUE(wire == m);
    }
  }
}

// The messages include an empty one, a single byte, 70000 bytes of text and of random bytes, a
// repeated 1000-byte text and one MiB. The loops give 7 window sizes from 9 to 15 times 2 flag
// sets, 14 offers, each sending all seven messages both ways.
TEST(Extensions, CompressionRoundTripsInEveryParameterSet) {
  std::vector<std::string> messages = {
      Corpus(1000, 0),   "", Corpus(1, 0), Corpus(70000, 0), Corpus(70000, 1), Corpus(1000, 0),
      Corpus(1 << 20, 0)};
  for (int bits = 9; bits <= 15; ++bits) {
    for (const char* flags : {"", "; client_no_context_takeover; server_no_context_takeover"}) {
      const std::string offer =
          "permessage-deflate; client_max_window_bits=" + std::to_string(bits) +
          "; server_max_window_bits=" + std::to_string(bits) + flags;
      SCOPED_TRACE(offer);
      RoundTrip(offer, messages);
    }
  }
}

// zlib cannot compress with an 8-bit window. When the peer limits our sending window to 8 bits
// the extension is still agreed: our messages go as they are (RSV1 clear), the peer's arrive
// compressed and are inflated as usual, in both roles.
TEST(Extensions, AnEightBitWindowForOurSendingGoesUncompressed) {
  struct Case {
    const char* offer;  // the client's offer, as the server receives it
    bool clientSendsPlain, serverSendsPlain;
  } cases[] = {
      {"permessage-deflate; client_max_window_bits=8", true, false},
      {"permessage-deflate; client_max_window_bits; server_max_window_bits=8", false, true},
      {"permessage-deflate; client_max_window_bits=8; server_max_window_bits=8", true, true},
      {"permessage-deflate; client_max_window_bits=8; server_max_window_bits=8; "
       "client_no_context_takeover; server_no_context_takeover",
       true, true},
      {"permessage-deflate; client_max_window_bits=9; server_max_window_bits=9", false, false},
  };
  // Repeats further apart than 256 octets: a back-reference an 8-bit window could not hold.
  const std::string m = Corpus(3000, 1) + Corpus(3000, 1) + Corpus(200, 0) + Corpus(3000, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offer);
    auto server = Side(TwsApplicationMode::appServer);
    server.DecodeExtensions(c.offer);
    ASSERT_TRUE(server.ExtensionNegotiated());
    auto client = Side(TwsApplicationMode::appClient);
    // The client's server-window setting follows the offer: 8 when the offer names
    // server_max_window_bits=8 and 15 otherwise, so the client holds the value the server answers
    // with.
    client.PerMessage_Deflate().SetServerMaxWindowBits(
        std::string(c.offer).find("server_max_window_bits=8") != std::string::npos ? 8 : 15);
    ASSERT_NO_THROW(client.DecodeExtensions(server.PerMessage_Deflate().HeaderExtension()))
        << server.PerMessage_Deflate().HeaderExtension();
    ASSERT_TRUE(client.ExtensionNegotiated());
    // SendsCompressed is false on exactly the side whose sending window was limited to 8 bits; the
    // other side compresses as usual.
    EXPECT_EQ(client.PerMessage_Deflate().SendsCompressed(), !c.clientSendsPlain);
    EXPECT_EQ(server.PerMessage_Deflate().SendsCompressed(), !c.serverSendsPlain);
    for (int dir = 0; dir < 2; ++dir) {
      SCOPED_TRACE(dir == 0 ? "client to server" : "server to client");
      TqzvWSExtensions& from = dir == 0 ? client : server;
      TqzvWSExtensions& to = dir == 0 ? server : client;
      const bool plain = dir == 0 ? c.clientSendsPlain : c.serverSendsPlain;
      // Three rounds per direction. On the plain path every copy must stay byte-identical with
      // RSV1 clear. On the compressed path every copy must shrink, which the repeats inside m
      // allow.
      for (int round = 0; round < 3; ++round) {
        std::string wire = m;
        from.WriteStream(wire);
        uint8_t first = 0x81;
        from.EncodeHeader(first);
        if (plain) {
          EXPECT_EQ(first, 0x81);
          EXPECT_TRUE(wire == m);
        } else {
          EXPECT_EQ(first, 0xC1);
          EXPECT_LT(wire.size(), m.size());
        }
        to.DecodeHeader(first);
        to.ReadStream(wire);
        ASSERT_TRUE(wire == m);
      }
    }
  }
}

TEST(Extensions, ContextTakeoverAndItsAbsence) {
  const std::string m = Corpus(4000, 1);  // incompressible alone, a back-reference when repeated
  std::vector<size_t> kept, reset;
  // Both runs send the same message twice. Only the client's direction is recorded, and only the
  // second run forbids the client to keep its context.
  RoundTrip("permessage-deflate", {m, m}, &kept);
  RoundTrip("permessage-deflate; client_no_context_takeover", {m, m}, &reset);
  // With context the second copy is mostly back-references; without, it costs the same again.
  EXPECT_LT(kept[1] * 4, kept[0]);
  EXPECT_EQ(reset[1], reset[0]);
}

// Compressing an empty message yields one zero octet. The server inflates both an empty payload
// and that single octet back to nothing.
TEST(Extensions, EmptyMessages) {
  auto client = Side(TwsApplicationMode::appClient);
  client.DecodeExtensions("permessage-deflate");
  std::string empty;
  client.WriteStream(empty);
  EXPECT_EQ(empty, std::string(1, '\0')) << "the single empty deflate block";
  auto server = Side(TwsApplicationMode::appServer);
  server.DecodeExtensions("permessage-deflate");
  for (std::string wire : {std::string(), std::string(1, '\0')}) {
    // RSV1 must be announced before each ReadStream, here as 0xC1 on every round.
    server.DecodeHeader(0xC1);
    server.ReadStream(wire);
    EXPECT_TRUE(wire.empty());
  }
}

// 64 MiB of one letter compresses to under one MiB. Inflating it against a 1 MiB limit must throw
// EqzvInflateTooBig.
TEST(Extensions, InflateIsBoundedAndChecked) {
  auto client = Side(TwsApplicationMode::appClient);
  client.DecodeExtensions("permessage-deflate");
  std::string bomb(64u << 20, 'a');  // 64 MiB of one letter compresses to a few hundred KiB
  client.WriteStream(bomb);
  ASSERT_LT(bomb.size(), 1u << 20);
  auto server = Side(TwsApplicationMode::appServer);
  server.DecodeExtensions("permessage-deflate");
  // The limit is set on the receiving side after negotiation and before the frame is read.
  server.SetMaxMessageSize(1u << 20);
  server.DecodeHeader(0xC1);
  EXPECT_THROW(server.ReadStream(bomb), EqzvInflateTooBig);

  // Exactly at the limit passes.
  auto c2 = Side(TwsApplicationMode::appClient);
  c2.DecodeExtensions("permessage-deflate");
  auto s2 = Side(TwsApplicationMode::appServer);
  s2.DecodeExtensions("permessage-deflate");
  // A limit of 100000 with a message of exactly 100000 bytes passes, so the limit is inclusive.
  s2.SetMaxMessageSize(100000);
  std::string exact(100000, 'b');
  c2.WriteStream(exact);
  s2.DecodeHeader(0xC1);
  s2.ReadStream(exact);
  EXPECT_EQ(exact.size(), 100000u);

  std::string garbage = "\xff\xff\xff\xff\x01\x02";
  auto s3 = Side(TwsApplicationMode::appServer);
  s3.DecodeExtensions("permessage-deflate");
  s3.DecodeHeader(0xC1);
  // These six octets are expected to fail inflation with EqzvZLibError, a different error type
  // from the size error above.
  EXPECT_THROW(s3.ReadStream(garbage), EqzvZLibError);
}

// Both sides agree on deflate-frame alone, with permessage-deflate switched off.
TEST(Extensions, DeflateFrameKeepsContextBothWays) {
  auto client = Side(TwsApplicationMode::appClient, false, true);
  client.DecodeExtensions("x-webkit-deflate-frame");
  auto server = Side(TwsApplicationMode::appServer, false, true);
  server.DecodeExtensions("x-webkit-deflate-frame");
  const std::string m = Corpus(3000, 0);
  size_t sizes[2];
  // Two identical messages: with context kept, the second must compress to under a quarter of the
  // first's size.
  for (int i = 0; i < 2; ++i) {
    std::string wire = m;
    client.WriteStream(wire);
    sizes[i] = wire.size();
    server.DecodeHeader(0xC1);
    server.ReadStream(wire);
    EXPECT_EQ(wire, m);
  }
  EXPECT_LT(sizes[1] * 4, sizes[0]);
  // A message without RSV1 is passed through untouched.
  std::string plain = "not compressed";
  // 0x81 has RSV1 clear, so ReadStream leaves the payload untouched even on a side that agreed
  // deflate-frame.
  server.DecodeHeader(0x81);
  server.ReadStream(plain);
  EXPECT_EQ(plain, "not compressed");
}

}  // namespace
}  // namespace qzv
