// The frame codec driven directly on byte arrays: every decoder case also runs with its input
// split at every byte offset.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "qzvWebSocket_Codec.h"
#include "qzvWebSocket_Messages.h"

namespace qzv {
namespace {

using enum TOpcode;

// Lets a test write raw octets as ints, including 0x00 and values above 0x7F; each value is
// narrowed to char, so only 0 to 255 are meaningful.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// Encodes one frame with AppendFrame; a masked frame passes the address of the key copy, an
// unmasked one passes nullptr. Tests that need a specific key pass it; the rest share the default.
std::string Frame(uint8_t first, std::string_view payload, bool masked,
                  std::array<uint8_t, 4> key = {0x12, 0x34, 0x56, 0x78}) {
  std::string out;
  AppendFrame(out, first, payload, masked ? &key : nullptr);
  return out;
}

// What the connection does with decoded frames (whole messages only), recorded as text.
struct Event {
  // "msg" for a completed data message, "ctl" for a control frame, "err" for a decoder failure
  // (error text in payload, close code in code).
  std::string kind;  // "msg", "ctl", "err"
  TOpcode op = opNone;
  std::string payload;
  int32_t code = 0;
  std::string reason;
  bool operator==(const Event&) const = default;
};

// Prints the payload size, not its bytes, so failure output stays readable for large or binary
// payloads.
std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << e.kind << "/" << OpcodeName(e.op) << "/" << e.payload.size() << "B/" << e.code << "/"
            << e.reason;
}

// Everything one decoding pass produced, in order; two passes over the same input must give equal
// runs.
struct DecodeRun {
  std::vector<Event> events;
  std::vector<uint8_t> headers;  // first octets passed to the extension hook
};

// Feeds the input in pieces cut at the given offsets, like the connection's reading loop.
DecodeRun Decode(const std::string& input, const TqzvWSDecodeOptions& o,
                 std::vector<size_t> cuts = {}) {
  // Cuts must be increasing and not past the input, since each piece runs from the previous cut;
  // the pushed input size makes the last piece reach the end.
  DecodeRun run;
  TqzvWSDecoder d;
  cuts.push_back(input.size());
  size_t from = 0;
  for (size_t cut : cuts) {
    std::span<const uint8_t> piece(reinterpret_cast<const uint8_t*>(input.data()) + from,
                                   cut - from);
    while (!piece.empty()) {
      // One step may stop at a frame boundary with octets left over, so the loop keeps stepping
      // the same piece until it is empty.
      auto r = d.Step(piece, o);
      EXPECT_LE(r.Consumed, piece.size());
      piece = piece.subspan(r.Consumed);
      if (r.HeaderDecoded) run.headers.push_back(r.FirstOctet);
      // An error ends the run: later input is not fed, matching the decoder's sticky error state.
      if (r.Status == TqzvWSDecodeStatus::dsError) {
        run.events.push_back({"err", opNone, r.Error, r.Code, ""});
        return run;
      }
      // CurrentMsg returns either the decoder's data message or a control message; comparing
      // addresses tells which one completed.
      if (r.Status == TqzvWSDecodeStatus::dsFrameCompleted) {
        TqzvWSMsg& m = d.CurrentMsg();
        if (&m == &d.FWSMessage) {
          // A non-final fragment is neither recorded nor cleared, so later continuations add to
          // the same message; only the final frame yields one "msg" event.
          if (!m.FFragmented) {
            run.events.push_back({"msg", m.FOpCode, m.FStream, 0, ""});
            m.Clear();
          }
        } else {
          // Control frames are delivered at once, even between fragments, with the close code and
          // reason the decoder parsed.
          run.events.push_back({"ctl", m.FOpCode, m.FStream, d.FCloseCode, d.FCloseReason});
          m.Clear();
        }
      } else {
        // Any other status means the decoder needs more input, so it must have taken the whole
        // piece; leftover octets here would be lost.
        EXPECT_TRUE(piece.empty()) << "a step that needs more must take every octet";
      }
    }
    from = cut;
  }
  return run;
}

// Runs a case whole, and split once at every offset, and byte by byte; all must agree.
DecodeRun DecodeAllSplits(const std::string& input, const TqzvWSDecodeOptions& o) {
  // The unsplit result is the reference. Every single split at 1..size-1 must match it, and for
  // inputs under 4096 octets, so must feeding one octet at a time.
  DecodeRun whole = Decode(input, o);
  for (size_t i = 1; i < input.size(); ++i) {
    DecodeRun split = Decode(input, o, {i});
    EXPECT_EQ(split.events, whole.events) << "split at " << i;
    EXPECT_EQ(split.headers, whole.headers) << "split at " << i;
  }
  std::vector<size_t> each;
  for (size_t i = 1; i < input.size(); ++i) each.push_back(i);
  if (input.size() < 4096) {
    EXPECT_EQ(Decode(input, o, each).events, whole.events);
  }
  return whole;
}

// Builders for expected events, so table rows read as the events the connection would see.
Event Err(const char* text, int32_t code) {
  return {"err", opNone, text, code, ""};
}
Event Msg(TOpcode op, std::string payload) {
  return {"msg", op, std::move(payload), 0, ""};
}
Event Ctl(TOpcode op, std::string payload, int32_t code = 0, std::string reason = "") {
  return {"ctl", op, std::move(payload), code, std::move(reason)};
}

// requireMasked and extension set the matching decode options; expected lists every event,
// including data delivered before the failure.
struct FailCase {
  const char* name;
  std::string input;
  bool requireMasked;
  bool extension;
  std::vector<Event> expected;
};

TEST(WSDecoder, FailureTable) {
  // Reused inside a fragmented message to show that a control frame between fragments does not end
  // the fragmentation state.
  const std::string ping = Frame(0x89, "p", false);
  // Close codes here are two big-endian octets, e.g. 0x03,0xED is 3*256+237 = 1005, and 0x13,0x88
  // is 5000. The 2^32 case reads octets 0,0,0,1,0,0,0,0 as a 64-bit length and must be refused as
  // too big rather than wrap to zero.
  const std::vector<FailCase> cases = {
      {"continuation without message",
       Frame(0x80, "x", false),
       false,
       false,
       {Err(msg::kWSUnfragmentedAfterContinuation, 1002)}},
      {"continuation after finished message",
       Frame(0x81, "a", false) + Frame(0x80, "b", false),
       false,
       false,
       {Msg(opText, "a"), Err(msg::kWSUnfragmentedAfterContinuation, 1002)}},
      {"text while fragmented",
       Frame(0x01, "a", false) + Frame(0x81, "b", false),
       false,
       false,
       {Err(msg::kWSTextAfterContinuation, 1002)}},
      {"text while fragmented, ping between",
       Frame(0x01, "a", false) + ping + Frame(0x81, "b", false),
       false,
       false,
       {Ctl(opPing, "p"), Err(msg::kWSTextAfterContinuation, 1002)}},
      {"binary while fragmented",
       Frame(0x02, "a", false) + Frame(0x82, "b", false),
       false,
       false,
       {Err(msg::kWSBinaryAfterContinuation, 1002)}},
      {"reserved opcode 3",
       Bytes({0x83, 0x00}),
       false,
       false,
       {Err(msg::kWSInvalidControlOpCode, 1002)}},
      {"reserved opcode 0xB",
       Bytes({0x8B, 0x00}),
       false,
       false,
       {Err(msg::kWSInvalidControlOpCode, 1002)}},
      {"RSV1 without extension",
       Bytes({0xC1, 0x00}),
       false,
       false,
       {Err(msg::kWSInvalidRSV, 1002)}},
      {"RSV3 without extension",
       Bytes({0x91, 0x00}),
       false,
       false,
       {Err(msg::kWSInvalidRSV, 1002)}},
      {"RSV1 on a continuation, extension agreed",
       Frame(0x41, "a", false) + Frame(0xC0, "b", false),
       false,
       true,
       {Err(msg::kWSInvalidRSVFrame, 1002)}},
      {"RSV1 on a ping, extension agreed",
       Bytes({0xC9, 0x00}),
       false,
       true,
       {Err(msg::kWSInvalidRSVFrame, 1002)}},
      {"RSV2 with an extension agreed",
       Bytes({0xA1, 0x00}),
       false,
       true,
       {Err(msg::kWSInvalidRSVFrame, 1002)}},
      {"RSV1 on a first frame, extension agreed",
       Frame(0xC1, "a", false),
       false,
       true,
       {Msg(opText, "a")}},
      {"fragmented ping",
       Bytes({0x09, 0x00}),
       false,
       false,
       {Err(msg::kWSControlFragmented, 1002)}},
      {"unmasked on server", Frame(0x81, "hi", false), true, false, {Err(msg::kWSNotMasked, 1002)}},
      {"control with 16-bit length",
       Bytes({0x89, 0x7E, 0x00, 0x7E}),
       false,
       false,
       {Err(msg::kWSControlTooLong, 1002)}},
      {"control with 64-bit length",
       Bytes({0x8A, 0xFF}),
       false,
       false,
       {Err(msg::kWSControlTooLong, 1002)}},
      {"close of one octet",
       Frame(0x88, Bytes({0x03}), true),
       false,
       false,
       {Err(msg::kWSInvalidClosePayloadLength, 1002)}},
      {"close 1005",
       Frame(0x88, Bytes({0x03, 0xED}), true),
       false,
       false,
       {Err(msg::kWSInvalidCloseCode, 1002)}},
      {"close 1006",
       Frame(0x88, Bytes({0x03, 0xEE}), false),
       false,
       false,
       {Err(msg::kWSInvalidCloseCode, 1002)}},
      {"close 0",
       Frame(0x88, Bytes({0x00, 0x00}), false),
       false,
       false,
       {Err(msg::kWSInvalidCloseCode, 1002)}},
      {"close 5000",
       Frame(0x88, Bytes({0x13, 0x88}), false),
       false,
       false,
       {Err(msg::kWSInvalidCloseCode, 1002)}},
      {"close 999 with reason",
       Frame(0x88, Bytes({0x03, 0xE7}) + "bye", false),
       false,
       false,
       {Err(msg::kWSInvalidCloseCode, 1002)}},
      {"close reason not UTF-8",
       Frame(0x88, Bytes({0x03, 0xE8, 0xC3, 0x28}), true),
       false,
       false,
       {Err(msg::kWSInvalidUTF8, 1007)}},
      {"close reason cut at lone F4",
       Frame(0x88, Bytes({0x03, 0xE8, 'a', 0xF4}), false),
       false,
       false,
       {Err(msg::kWSInvalidUTF8, 1007)}},
      {"64-bit length with top bit",
       Bytes({0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0}),
       false,
       false,
       {Err(msg::kWSInvalidPayloadLength, 1002)}},
      {"64-bit length above maximum",
       Bytes({0x82, 0x7F, 0x00, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF}),
       false,
       false,
       {Err(msg::kWSMessageTooBig, 1009)}},
      {"64-bit length 2^32 (would wrap in 32 bits)",
       Bytes({0x82, 0x7F, 0x00, 0, 0, 1, 0, 0, 0, 0, 'x'}),
       false,
       false,
       {Err(msg::kWSMessageTooBig, 1009)}},
  };
  // Each row runs through DecodeAllSplits, so every expected failure must also occur identically
  // at every split point.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TqzvWSDecodeOptions o;
    o.RequireMasked = c.requireMasked;
    o.ExtensionNegotiated = c.extension;
    EXPECT_EQ(DecodeAllSplits(c.input, o).events, c.expected);
  }
}

// A client reading a server: every masked frame fails with 1002, whatever its kind or length,
// and nothing of it is delivered; unmasked frames pass.
TEST(WSDecoder, ClientRefusesMaskedFrames) {
  // A client reading a server sets RequireUnmasked; masking is then an error even on empty or
  // control frames.
  TqzvWSDecodeOptions client;
  client.RequireUnmasked = true;
  const std::vector<std::pair<const char*, std::string>> masked = {
      {"text", Frame(0x81, "hi", true)},
      {"empty text", Frame(0x81, "", true)},
      {"binary, 16-bit length", Frame(0x82, std::string(300, 'b'), true)},
      {"ping", Frame(0x89, "p", true)},
      {"close 1000", Frame(0x88, EncodeClosePayload(1000), true)},
      {"continuation of an unmasked start", Frame(0x01, "a", false) + Frame(0x80, "b", true)},
  };
  for (const auto& [name, input] : masked) {
    SCOPED_TRACE(name);
    EXPECT_EQ(DecodeAllSplits(input, client).events, std::vector<Event>{Err(msg::kWSMasked, 1002)});
  }
  // With the same options, unmasked data and control frames still decode normally.
  EXPECT_EQ(DecodeAllSplits(Frame(0x81, "hi", false) + Frame(0x89, "p", false), client).events,
            (std::vector<Event>{Msg(opText, "hi"), Ctl(opPing, "p")}));
}

// Valid codes need a full DecodeAllSplits; the invalid ones only need one pass, since any failure
// is the same error.
TEST(WSDecoder, CloseCodes) {
  TqzvWSDecodeOptions o;
  for (int code : {1000, 1001, 1003, 1007, 1011, 3000, 4999}) {
    SCOPED_TRACE(code);
    // Two octets, big-endian: 1001 becomes 0x03,0xE9.
    std::string p = EncodeClosePayload(code);
    EXPECT_EQ(DecodeAllSplits(Frame(0x88, p, true), o).events,
              std::vector<Event>{Ctl(opClose, p, code)});
  }
  // 1004 to 1006, 1012, anything below 1000, 2999 and anything from 5000 up are refused by this
  // decoder.
  for (int code : {1, 999, 1004, 1005, 1006, 1012, 2999, 5000, 65535}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(Decode(Frame(0x88, EncodeClosePayload(code), false), o).events,
              std::vector<Event>{Err(msg::kWSInvalidCloseCode, 1002)});
  }
  // A longer payload: code validated like a two-octet one, reason kept as text.
  std::string p = EncodeClosePayload(1001) + "going \xC3\xA9";
  EXPECT_EQ(DecodeAllSplits(Frame(0x88, p, true), o).events,
            std::vector<Event>{Ctl(opClose, p, 1001, "going \xC3\xA9")});
  // An empty close, masked or not, completes with code 0.
  EXPECT_EQ(DecodeAllSplits(Frame(0x88, "", true), o).events, std::vector<Event>{Ctl(opClose, "")});
  // The unmasked empty close: the second octet 0x00 is both mask bit off and length zero.
  EXPECT_EQ(DecodeAllSplits(Bytes({0x88, 0x00}), o).events, std::vector<Event>{Ctl(opClose, "")});
}

TEST(WSDecoder, LengthFormsAndMasking) {
  TqzvWSDecodeOptions server;
  server.RequireMasked = true;
  TqzvWSDecodeOptions client;
  // Lengths straddle the form boundaries: up to 125 fits in 7 bits, 126 to 65535 uses the 16-bit
  // form, 65536 and up the 64-bit form.
  for (size_t len : {0u, 1u, 3u, 4u, 5u, 125u, 126u, 127u, 65535u, 65536u, 70000u}) {
    SCOPED_TRACE(len);
    std::string payload(len, '\0');
    // Varying payload values make masking visibly change the bytes; a constant pattern could hide
    // key-phase errors.
    for (size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(i * 7 + 1);
    for (bool masked : {false, true}) {
      std::string f = Frame(0x82, payload, masked, {0xFF, 0x00, 0x80, 0x7F});
      // Header size traced, e.g. len 300 masked: 4 octets (16-bit form) plus 4 key octets = 8.
      const size_t hdr = (len < 126 ? 2 : len <= 65535 ? 4 : 10) + (masked ? 4 : 0);
      ASSERT_EQ(f.size(), hdr + len);
      // The low 7 bits of the second octet hold the length itself or a marker: 126 for the 16-bit
      // form, 127 for the 64-bit form.
      EXPECT_EQ(static_cast<uint8_t>(f[1]) & 0x7F, len < 126 ? len : len <= 65535 ? 126u : 127u);
      EXPECT_EQ((static_cast<uint8_t>(f[1]) & 0x80) != 0, masked);
      if (masked && len > 0) {
        EXPECT_NE(f.substr(hdr), payload);
      }
      // Masked frames go through server options (masking required), unmasked ones through default
      // options.
      const auto& opts = masked ? server : client;
      // Above 300 octets every split would be too slow, so only a few cuts run: inside the header,
      // at the key and payload start, and mid-payload.
      auto events = len <= 300 ? DecodeAllSplits(f, opts).events
                               : Decode(f, opts, {1, 3, hdr + 1, f.size() / 2}).events;
      EXPECT_EQ(events, std::vector<Event>{Msg(opBinary, payload)});
    }
  }
  // A 16-bit length of 0 (not the shortest form) is still an empty frame.
  EXPECT_EQ(DecodeAllSplits(Bytes({0x81, 0x7E, 0x00, 0x00}), client).events,
            std::vector<Event>{Msg(opText, "")});
}

TEST(WSDecoder, FragmentsWithControlFramesBetween) {
  TqzvWSDecodeOptions o;
  o.RequireMasked = true;
  o.ExtensionNegotiated = true;
  // 0x41 is RSV1 plus text without FIN, 0x00 a non-final continuation, 0x80 the final
  // continuation, and 0xC2 FIN plus RSV1 binary; RSV1 is legal only because the extension is
  // negotiated.
  const std::string in = Frame(0x41, "Hel", true) + Frame(0x89, "ping", true) +
                         Frame(0x00, "lo ", true, {1, 2, 3, 4}) + Frame(0x8A, "", true) +
                         Frame(0x80, "world", true, {9, 8, 7, 6}) + Frame(0xC2, "bin", true);
  DecodeRun run = DecodeAllSplits(in, o);
  // Both control frames are reported before the fragmented text completes, in arrival order.
  EXPECT_EQ(run.events, (std::vector<Event>{Ctl(opPing, "ping"), Ctl(opPong, ""),
                                            Msg(opText, "Hello world"), Msg(opBinary, "bin")}));
  // The hook sees only the first octet of each new data message; control frames and
  // continuations never change what it recorded.
  EXPECT_EQ(run.headers, (std::vector<uint8_t>{0x41, 0xC2}));
}

// The compression extensions define RSV1 only: RSV2 and RSV3 stay errors (see the failure table).
TEST(WSDecoder, ExtensionAllowsRsv1) {
  // 0xC1 is FIN, RSV1 and text; second octet 0x01 is an unmasked length of one.
  TqzvWSDecodeOptions o;
  o.ExtensionNegotiated = true;
  EXPECT_EQ(DecodeAllSplits(Bytes({0xC1, 0x01, 'x'}), o).events,
            std::vector<Event>{Msg(opText, "x")});
}

TEST(WSDecoder, MessageSizeLimit) {
  TqzvWSDecodeOptions o;
  // The limit applies to a whole message: a single frame or fragments added together.
  o.MaxMessageSize = 10;
  // One frame over the limit, and fragments that add up to more than the limit: refused before
  // the payload is taken.
  EXPECT_EQ(Decode(Frame(0x82, std::string(11, 'a'), false), o).events,
            std::vector<Event>{Err(msg::kWSMessageTooBig, 1009)});
  // Fragments of 6 and 5 octets total 11, one over the limit of 10, so the second frame is
  // refused.
  DecodeRun r =
      Decode(Frame(0x02, std::string(6, 'a'), false) + Frame(0x80, std::string(5, 'b'), false), o);
  EXPECT_EQ(r.events, std::vector<Event>{Err(msg::kWSMessageTooBig, 1009)});
  // Exactly the limit passes: the bound is inclusive.
  EXPECT_EQ(Decode(Frame(0x82, std::string(10, 'a'), false), o).events,
            std::vector<Event>{Msg(opBinary, std::string(10, 'a'))});
  // The maximum never exceeds 2147483647.
  o.MaxMessageSize = ~0ull;
  // Length octets 0,0,0,0,0x80,0,0,0 give 2^31, one above 2147483647, so even an all-ones
  // MaxMessageSize refuses it.
  EXPECT_EQ(Decode(Bytes({0x82, 0x7F, 0, 0, 0, 0, 0x80, 0, 0, 0}), o).events,
            std::vector<Event>{Err(msg::kWSMessageTooBig, 1009)});
}

TEST(WSDecoder, ErrorIsSticky) {
  TqzvWSDecoder d;
  TqzvWSDecodeOptions o;
  const uint8_t bad[] = {0x83, 0x00};
  // 0x83 is a reserved opcode, detected after the first octet, so only one octet is consumed.
  auto r = d.Step(bad, o);
  EXPECT_EQ(r.Status, TqzvWSDecodeStatus::dsError);
  EXPECT_EQ(r.Consumed, 1u);
  const uint8_t good[] = {0x81, 0x00};
  // After an error, the decoder consumes nothing more and reports the error again, even for a
  // valid frame.
  r = d.Step(good, o);
  EXPECT_EQ(r.Status, TqzvWSDecodeStatus::dsError);
  EXPECT_EQ(r.Consumed, 0u);
}

// Each row tests one rule: overlong forms, surrogates, values above U+10FFFF, stray continuation
// octets and sequences cut at the end.
TEST(WSUtf8, Table) {
  struct C {
    std::string s;
    bool ok;
  };
  const std::vector<C> cases = {
      {"", true},
      {"plain ascii long enough for words", true},
      {"\xC2\x80", true},
      {"\xDF\xBF", true},
      {"\xC0\x80", false},  // overlong
      {"\xC1\xBF", false},
      {"\xE0\xA0\x80", true},
      {"\xE0\x9F\xBF", false},  // overlong
      {"\xED\x9F\xBF", true},
      {"\xED\xA0\x80", false},  // surrogate
      {"\xEF\xBF\xBF", true},
      {"\xF0\x90\x80\x80", true},
      {"\xF0\x8F\xBF\xBF", false},  // overlong
      {"\xF4\x8F\xBF\xBF", true},
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\x80", false},
      {"abc\xF4", false},  // a cut sequence, also at the very end
      {"abc\xE2\x82", false},
      {"abcdefgh\xE2\x82\xAC", true},
      {"abcdefgh\xE2\x82\xACx", true},
      {"\xE2\x28\xA1", false},
  };
  // The message shows only the size, since the strings are often not printable.
  for (const auto& c : cases) EXPECT_EQ(IsValidUTF8(c.s), c.ok) << c.s.size();
}

TEST(WSEncoder, FirstOctetAndLength) {
  // 0x80 is the FIN bit; the second argument true means more fragments follow, so FIN is cleared.
  EXPECT_EQ(EncodeFirstOctet(opText, false), 0x81);
  EXPECT_EQ(EncodeFirstOctet(opText, true), 0x01);
  EXPECT_EQ(EncodeFirstOctet(opContinuation, false), 0x80);
  EXPECT_EQ(EncodeFirstOctet(opClose, false), 0x88);
  EXPECT_EQ(EncodeFirstOctet(opPing, false), 0x89);
  EXPECT_EQ(EncodeFirstOctet(opPong, false), 0x8A);
  EXPECT_EQ(EncodeFirstOctet(opBinary, true), 0x02);
  uint8_t b[9];
  // Returns the number of length octets written; the third argument sets the mask bit, so 126
  // masked starts with 0x80|0x7E = 0xFE.
  EXPECT_EQ(EncodePayloadLength(b, 125, false), 1u);
  EXPECT_EQ(b[0], 125);
  EXPECT_EQ(EncodePayloadLength(b, 126, true), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 3), Bytes({0xFE, 0x00, 0x7E}));
  EXPECT_EQ(EncodePayloadLength(b, 65535, false), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 3), Bytes({0x7E, 0xFF, 0xFF}));
  // 65536 needs the 64-bit form: marker 0x7F, then eight big-endian octets ending in
  // 0x01,0x00,0x00.
  EXPECT_EQ(EncodePayloadLength(b, 65536, false), 9u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 9), Bytes({0x7F, 0, 0, 0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(EncodeClosePayload(1001), Bytes({0x03, 0xE9}));
  // A negative code yields an empty close payload.
  EXPECT_EQ(EncodeClosePayload(-1), "");
}

// The phase is the key offset of the first octet, so octet i uses key[(phase+i)%4]. Lengths sit
// just around multiples of 8 up to 256 to cover every remainder.
TEST(WSEncoder, MaskingMatchesBytewiseAtEveryPhaseAndLength) {
  const std::array<uint8_t, 4> key = {0xA1, 0x00, 0xFF, 0x3C};
  std::string src(300, '\0');
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<char>(i * 31 + 5);
  for (size_t len :
       {0u, 1u, 7u, 8u, 15u, 16u, 17u, 63u, 64u, 65u, 127u, 128u, 129u, 255u, 256u, 257u, 300u}) {
    for (unsigned phase = 0; phase < 4; ++phase) {
      std::string expect = src.substr(0, len);
      for (size_t i = 0; i < len; ++i) expect[i] ^= static_cast<char>(key[(phase + i) % 4]);
      std::string out(len, '\0');
      MaskCopy(reinterpret_cast<uint8_t*>(out.data()), reinterpret_cast<const uint8_t*>(src.data()),
               len, key, phase);
      EXPECT_EQ(out, expect) << len << "/" << phase;
      std::string inplace = src.substr(0, len);
      MaskInPlace(reinterpret_cast<uint8_t*>(inplace.data()), len, key, phase);
      EXPECT_EQ(inplace, expect) << len << "/" << phase;
    }
  }
}

// Large payloads are masked piece by piece on both sides: checked here against a bytewise
// reference built without the codec, at lengths around the piece size, with the received frame
// cut at uneven offsets (so a frame's payload starts at every key phase in some piece).
TEST(WSEncoder, LargeMaskedPayloadsMatchBytewise) {
  const std::array<uint8_t, 4> key = {0x9E, 0x01, 0x5A, 0xF0};
  TqzvWSDecodeOptions server;
  server.RequireMasked = true;
  for (size_t len : {8191u, 8192u, 8193u, 20001u, 65536u + 3u}) {
    SCOPED_TRACE(len);
    std::string payload(len, '\0');
    for (size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(i * 13 + (i >> 8));
    // Only the first octet, 0x82 (FIN plus binary), is kept; the length octets follow below.
    std::string expect = Bytes({0x82, 0xFE}).substr(0, 1);
    if (len <= 65535) {
      // 0xFE is the mask bit plus the 126 marker, then the big-endian 16-bit length, e.g. 8192
      // gives 0xFE,0x20,0x00.
      expect += Bytes({0xFE, static_cast<int>(len >> 8), static_cast<int>(len & 0xFF)});
    } else {
      // 0xFF is the mask bit plus the 127 marker; 65539 becomes 0,0,0,0,0,1,0,3.
      expect += Bytes({0xFF, 0, 0, 0, 0, 0, static_cast<int>(len >> 16),
                       static_cast<int>((len >> 8) & 0xFF), static_cast<int>(len & 0xFF)});
    }
    expect.append(reinterpret_cast<const char*>(key.data()), 4);
    // A frame's payload starts at key phase 0, so the reference uses i%4.
    for (size_t i = 0; i < len; ++i) expect.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    // The prefix shows that AppendFrame adds to the string and keeps its earlier content.
    std::string out = "prefix";
    AppendFrame(out, 0x82, payload, &key);
    EXPECT_EQ(out, "prefix" + expect);
    // Header size here is 8 octets for the 16-bit form and 14 for the 64-bit form, key included.
    const size_t hdr = expect.size() - len;
    std::vector<size_t> cuts;
    // Decode needs increasing cuts inside the input, so out-of-range cuts are dropped; for len
    // 8191, hdr+8195 is past the end and is skipped.
    for (size_t c : {hdr + 1, hdr + 4099, hdr + 8195, expect.size() - 5})
      if (c < expect.size() && (cuts.empty() || c > cuts.back())) cuts.push_back(c);
    EXPECT_EQ(Decode(expect, server, cuts).events, std::vector<Event>{Msg(opBinary, payload)});
  }
}

TEST(WSEncoder, MaskKeysAreFreshAndCoverTheFullRange) {
  std::set<uint32_t> keys;
  std::array<int, 256> seen{};
  // Each key is read as one 32-bit value to count distinct keys, and octet by octet for the
  // distribution.
  for (int i = 0; i < 20000; ++i) {
    auto k = NewMaskKey();
    uint32_t v;
    std::memcpy(&v, k.data(), 4);
    keys.insert(v);
    for (uint8_t b : k) ++seen[b];
  }
  // 20000 draws from 2^32 values: a repeat would be a sign of a broken generator.
  EXPECT_GT(keys.size(), 19990u);
  // Every octet value must appear at least once in 80000 drawn octets.
  for (int b = 0; b < 256; ++b) EXPECT_GT(seen[b], 0) << "octet " << b << " never drawn";
  // 0xFF is as likely as any other octet (80000 octets, about 312 each).
  EXPECT_GT(seen[0xFF], 150);
}

TEST(EventStream, EveryLineEndStartsADataLine) {
  const struct {
    std::string_view event, data, want;
  } cases[] = {
      {"", "", "data: \n\n"},
      {"", "one", "data: one\n\n"},
      {"Ping", "p", "event: Ping\ndata: p\n\n"},
      {"", "a\nb\r\nc\rd\n", "data: a\ndata: b\ndata: c\ndata: d\ndata: \n\n"},
      // A text cannot end its event early or add fields: they stay data.
      {"", "x\n\nid: 7\nevent: y", "data: x\ndata: \ndata: id: 7\ndata: event: y\n\n"},
      {"a\nb\r", "z", "event: ab\ndata: z\n\n"},
  };
  // The "keep" prefix checks that the text is appended, not assigned.
  for (const auto& c : cases) {
    std::string out = "keep";
    AppendEventStreamText(out, c.event, c.data);
    EXPECT_EQ(out, "keep" + std::string(c.want)) << c.data;
  }
}

// Each text is framed by a 0x00 start octet and a 0xFF end octet; the closing marker follows.
TEST(WSHixie76, DecodeAndEncode) {
  TqzvHixie76Decoder d;
  std::string out;
  AppendHixie76Text(out, "h\xC3\xA9llo");
  AppendHixie76Text(out, "");
  // Octets outside any frame produce nothing in the expected list.
  out += "junk";
  AppendHixie76Closing(out);
  EXPECT_EQ(out.substr(0, 8), Bytes({0x00, 'h', 0xC3, 0xA9, 'l', 'l', 'o', 0xFF}));
  // Every cut from 0 to the full size is tried, including an empty first or second piece.
  for (size_t cut = 0; cut <= out.size(); ++cut) {
    SCOPED_TRACE(cut);
    d.Reset();
    std::vector<std::string> got;
    for (auto piece : {std::string_view(out).substr(0, cut), std::string_view(out).substr(cut)}) {
      std::span<const uint8_t> s(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
      while (!s.empty()) {
        auto r = d.Step(s, 1000);
        s = s.subspan(r.Consumed);
        // std::exchange takes the finished text and leaves FStream empty for the next message.
        if (r.Status == TqzvHixie76Status::hxMessage) got.push_back(std::exchange(d.FStream, {}));
        if (r.Status == TqzvHixie76Status::hxClosing) got.push_back("<close>");
      }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"h\xC3\xA9llo", "", "<close>"}));
  }
  d.Reset();
  std::string big = Bytes({0x00}) + std::string(20, 'a');
  // With a limit of 10, twenty text octets after the start octet make the step report hxTooBig.
  auto r = d.Step(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(big.data()), big.size()), 10);
  EXPECT_EQ(r.Status, TqzvHixie76Status::hxTooBig);
}

}  // namespace
}  // namespace qzv
