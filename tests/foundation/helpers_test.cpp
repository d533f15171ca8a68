// Helpers: encodings, digests, identifiers, ticks, masks, URLs, length-prefixed text, lists,
// request-line inspection.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <set>

#include "qzvBase_Exceptions.h"
#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Helpers.h"

using namespace qzv;

namespace {
// Turns bytes into uppercase hex, two digits per byte, so digests compare as text.
std::string Hex(const TBytes& b) {
  return BytesToHex(b);
}
// Copies bytes into a std::string one for one, so decoded output compares with string literals.
std::string Str(const TBytes& b) {
  return std::string(b.begin(), b.end());
}
}  // namespace

// Each pair is checked both ways: the plain text encoded as UTF-8, then the encoded form decoded
// back to the same bytes.
TEST(Base64, Rfc4648VectorsRoundTrip) {
  const std::pair<const char*, const char*> cases[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="},
                                                       {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"}};
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(EncodeBase64Text(plain, true), encoded) << plain;
    EXPECT_EQ(Str(DecodeBase64Bytes(encoded)), plain) << encoded;
  }
  // All 256 byte values survive, and the alphabet's last two characters are + and /.
  TBytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(DecodeBase64Bytes(EncodeBase64Bytes(all)), all);
  // 0xFB 0xFF uses the last two alphabet characters. The URL form swaps them for - and _ and drops
  // the padding, and its decoder takes the unpadded form back.
  EXPECT_EQ(EncodeBase64Bytes(TBytes{0xFB, 0xFF}), "+/8=");
  EXPECT_EQ(EncodeBase64URLBytes(TBytes{0xFB, 0xFF}), "-_8");
  EXPECT_EQ(DecodeBase64URLBytes("-_8"), (TBytes{0xFB, 0xFF}));
}

// The decoder skips CR and LF inside the text. A final group of two or three characters without
// padding decodes as if padded: six characters give four bytes, seven give five.
TEST(Base64, DecodeAcceptsLineBreaksAndMissingPadding) {
  EXPECT_EQ(Str(DecodeBase64Bytes("Zm9v\r\nYmFy")), "foobar");
  EXPECT_EQ(Str(DecodeBase64Bytes("Zm9vYg")), "foob");
  EXPECT_EQ(Str(DecodeBase64Bytes("Zm9vYmE")), "fooba");
}

// Each input breaks a different rule. They cover a character outside the alphabet, padding
// followed by data or in the wrong place, a leftover single character ("Z", "Zm9vY"), three
// padding characters and a byte above 0x7F. All must raise EConvertError.
TEST(Base64, DecodeRejectsMalformedInput) {
  for (const char* bad :
       {"Zm9v!", "Zg=a", "Z", "Zm9vY", "Zg===", "=Zg=", "Zm=9v", "Zg==Zg==", "Zm9\x80"}) {
    EXPECT_THROW(DecodeBase64Bytes(bad), EConvertError) << bad;
  }
}

// The flag picks the bytes that are encoded. True takes the text's UTF-8 form, two bytes for é,
// while false converts to Latin-1 first, one byte, hence outputs of different length. Decoding
// reads the bytes as Latin-1 and returns UTF-8 text.
TEST(Base64, TextEncodingChoosesUTF8OrLatin1) {
  EXPECT_EQ(EncodeBase64Text("\xC3\xA9", true), "w6k=");   // é as UTF-8
  EXPECT_EQ(EncodeBase64Text("\xC3\xA9", false), "6Q==");  // é as Latin-1
  EXPECT_EQ(DecodeBase64Text("6Q=="), "\xC3\xA9");         // byte 0xE9 -> character U+00E9
  EXPECT_EQ(EncodeBase64Text("user:pass", false), "dXNlcjpwYXNz");
}

TEST(Hex, BytesAndTextAndBase64) {
  // Encoding writes uppercase; decoding accepts either case.
  EXPECT_EQ(BytesToHex(TBytes{0x00, 0x7F, 0xAB, 0xFF}), "007FABFF");
  EXPECT_EQ(HexToBytes("007fabFF"), (TBytes{0x00, 0x7F, 0xAB, 0xFF}));
  EXPECT_EQ(HexToBytes("41424"), (TBytes{0x41, 0x42}));  // trailing odd digit ignored
  EXPECT_EQ(HexToText("41E9"), "A\xC3\xA9");
  // A pair that is not hex throws EConvertError, whose message quotes the pair with a leading $.
  try {
    HexToBytes("41G2");
    FAIL() << "no error";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'$G2' is not a valid integer value");
  }
  // 16 bytes make six three-byte groups, the last holding one byte, so 24 characters ending in two
  // padding characters. 20 bytes make seven groups, the last holding two, so 28 characters with
  // one.
  const std::string b16 = HexToBase64(BytesToHex(RandomBytes(16)));
  EXPECT_EQ(b16.size(), 24u);
  EXPECT_TRUE(b16.ends_with("==")) << b16;
  const std::string b20 = HexToBase64(BytesToHex(RandomBytes(20)));
  EXPECT_EQ(b20.size(), 28u);
  EXPECT_TRUE(b20.ends_with("=") && !b20.ends_with("==")) << b20;
  EXPECT_EQ(HexToBase64("666F6F626172"), "Zm9vYmFy");
}

// Every expected digest is uppercase hex, because Hex goes through BytesToHex. The inputs span
// empty, short, a padded two-block input and a million bytes.
TEST(Digest, KnownVectors) {
  EXPECT_EQ(Hex(HashSHA256Text("")),
            "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
  EXPECT_EQ(Hex(HashSHA256Text("abc")),
            "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  // 56 bytes: two blocks after padding.
  EXPECT_EQ(Hex(HashSHA256Text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1");
  // One million bytes of 'a', built as TBytes rather than text, so the byte form is checked on a
  // large input.
  EXPECT_EQ(Hex(HashSHA256Bytes(TBytes(1000000, 'a'))),
            "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0");
  EXPECT_EQ(Hex(HashSHA384Text("abc")),
            "CB00753F45A35E8BB5A03D699AC65007272C32AB0EDED1631A8B605A43FF5BED8086072BA1E7CC2358BAEC"
            "A134C825A7");
  EXPECT_EQ(Hex(HashSHA512Text("abc")),
            "DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A2192992A274FC1A836BA3C"
            "23A3FEEBBD454D4423643CE80E2A9AC94FA54CA49F");
  // SHA1HexOfText returns hex text directly, with no Hex call.
  EXPECT_EQ(SHA1HexOfText("abc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(Hex(HashMD5Bytes(TBytes{})), "D41D8CD98F00B204E9800998ECF8427E");
  // MD5HexOfHex decodes its hex argument first and digests those bytes, not the hex characters.
  EXPECT_EQ(MD5HexOfHex("616263"), "900150983CD24FB0D6963F7D28E17F72");
  // The digest of bytes is over the bytes themselves, also above 0x7F.
  EXPECT_EQ(Hex(HashSHA256Bytes(TBytes{0xFF})),
            "A8100AE6AA1940D0B663BB31CD466142EBBDBD5187131B92D93818987832EB89");
  // RFC 4231 test case 2.
  EXPECT_EQ(Hex(HmacBytes("SHA256", AsBytes("Jefe"), AsBytes("what do ya want for nothing?"))),
            "5BDCC146BF60754E6A042426089575C75A003F089D2739839DEC58B964EC3843");
  // An algorithm name HmacBytes does not know makes it throw TqzvWSException.
  EXPECT_THROW(HmacBytes("SHA999", AsBytes("k"), AsBytes("d")), TqzvWSException);
}

// The accept value is built in three steps: the client key joined to the fixed GUID, its SHA-1 as
// hex, then that hex turned into Base64. The 20 digest bytes give the 28-character result.
TEST(Digest, WebSocketAcceptKeyOfRfc6455Example) {
  EXPECT_EQ(
      HexToBase64(SHA1HexOfText("dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11")),
      "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Each GUID is 32 uppercase hex digits with no dashes, and the character at index 12 is the
// version digit 4. Collecting 5000 in a set and finding 5000 entries shows no repeats among them.
TEST(Identifiers, GuidTextFormatAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 5000; ++i) {
    const std::string g = NewGuidText();
    ASSERT_EQ(g.size(), 32u);
    ASSERT_EQ(g.find_first_not_of("0123456789ABCDEF"), std::string::npos) << g;
    ASSERT_EQ(g[12], '4') << g;  // version 4
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 5000u);
  // Zero random bytes gives an empty vector, not an error; two draws of 32 bytes are expected to
  // differ.
  EXPECT_EQ(RandomBytes(0).size(), 0u);
  EXPECT_NE(RandomBytes(32), RandomBytes(32));
}

// TickDiff(a, b) counts the steps from a forward to b modulo 2^64. From UINT64_MAX - 5 it takes 5
// steps to the maximum, 1 more to 0 and 10 more to reach 10, 16 in all.
TEST(Ticks, DiffSurvivesWrapAround) {
  EXPECT_EQ(TickDiff(100, 250), 150u);
  EXPECT_EQ(TickDiff(UINT64_MAX - 5, 10), 16u);
  EXPECT_EQ(TickDiff(UINT64_MAX, 0), 1u);
  // The later reading must not be smaller than the earlier one.
  const uint64_t a = TickCount(), b = TickCount();
  EXPECT_LE(a, b);
  // UnixTimeText writes whole seconds since the epoch as decimal text.
  EXPECT_EQ(UnixTimeText(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))),
            "1700000000");
}

TEST(Text, UTF8AndLatin1Conversions) {
  // Valid UTF-8, a four-byte sequence included, passes through unchanged.
  EXPECT_EQ(UTF8BytesToText(std::string_view("a\xC3\xA9\xF0\x9F\x98\x80")),
            "a\xC3\xA9\xF0\x9F\x98\x80");
  // Each invalid byte, the stray 0xFF and the cut-off 0xC3, becomes U+FFFD, written as the three
  // bytes EF BF BD.
  EXPECT_EQ(UTF8BytesToText(std::string_view("a\xFF"
                                             "b\xC3")),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  // Each of the three bytes of that sequence becomes its own replacement character.
  EXPECT_EQ(UTF8BytesToText(std::string_view("\xED\xA0\x80")),  // a surrogate is not UTF-8
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_FALSE(IsValidUTF8Text("\xC0\xAF"));  // overlong
  EXPECT_TRUE(IsValidUTF8Text("\xF4\x8F\xBF\xBF"));
  EXPECT_FALSE(IsValidUTF8Text("\xF4\x90\x80\x80"));              // above U+10FFFF
  EXPECT_EQ(UTF16Length("a\xC3\xA9\xF0\x9F\x98\x80"), 4u);        // 1 + 1 + surrogate pair
  EXPECT_EQ(TextToAnsiBytes("a\xC3\xA9\xE2\x82\xAC"), "a\xE9?");  // euro sign is not Latin-1
  EXPECT_EQ(AnsiBytesToText("a\xE9"), "a\xC3\xA9");
  // Only the given count of bytes is read: 2 of "abc" gives "ab".
  EXPECT_EQ(BufferToUTF8Text("abc", 2), "ab");
  // Each match is replaced once and the inserted text is not searched again, so a replacement
  // containing the pattern does not repeat. An empty pattern changes nothing.
  EXPECT_EQ(ReplaceAll("a-b-c", "-", "+-"), "a+-b+-c");
  EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
  EXPECT_TRUE(ContainsTextIgnoreCase("Upgrade: WebSocket", "upgrade: websocket"));
  // A needle longer than the text is not found.
  EXPECT_FALSE(ContainsTextIgnoreCase("Upgrade", "upgrades"));
  EXPECT_TRUE(StartsTextIgnoreCase("GET / HTTP/1.1", "get "));
  // An empty value yields -1, values beyond 32 bits are kept whole, and trailing junk throws
  // EConvertError.
  EXPECT_EQ(ContentLengthOrMinusOne(""), -1);
  EXPECT_EQ(ContentLengthOrMinusOne("12345678901"), 12345678901);
  EXPECT_THROW(ContentLengthOrMinusOne("12a"), EConvertError);
  // StrToInt64 rejects a doubled or lone sign, blanks only, a value beyond the 64-bit range and a
  // 0x prefix. Surrounding spaces and a single + are allowed.
  for (const char* bad : {"+-5", "-", " ", "99999999999999999999", "0x10"})
    EXPECT_THROW(StrToInt64(bad), EConvertError) << bad;
  EXPECT_EQ(StrToInt64(" +42 "), 42);
  EXPECT_EQ(StrToInt64("-7"), -7);
  // The Def form returns the fallback instead of throwing.
  EXPECT_EQ(StrToInt64Def("x", 5), 5);
  TBytes dest{1};
  AppendBytes(dest, TBytes{2, 3});
  EXPECT_EQ(dest, (TBytes{1, 2, 3}));
}

TEST(Text, UTF8ValidationAgreesWithTheDecoderAcrossTheASCIIFastPath) {
  // Invalid sequences placed before, across and after an eight-octet ASCII run.
  const std::string ascii = "abcdefghijklmnop";
  for (const std::string bad :
       {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"}) {
    // Offsets step by 3 from 0 to 15, six positions for each of the five bad sequences, 30 texts.
    // At each insertion point ValidUTF8SequenceLength must return 0.
    for (size_t at = 0; at <= ascii.size(); at += 3) {
      const std::string text = ascii.substr(0, at) + bad + ascii.substr(at);
      EXPECT_FALSE(IsValidUTF8Text(text)) << at;
      EXPECT_EQ(ValidUTF8SequenceLength(text, at), 0u) << at;
    }
  }
  // 16 + 4 + 16 + 2 bytes. UTF16Length counts 32 ASCII units, 2 for the four-byte character and 1
  // for é, 35 in all. The sequence starting at index 16 is 4 bytes long.
  const std::string good = ascii + "\xF0\x9F\x98\x80" + ascii + "\xC3\xA9";
  EXPECT_TRUE(IsValidUTF8Text(good));
  EXPECT_EQ(UTF16Length(good), 2 * ascii.size() + 3);  // a surrogate pair and one unit
  EXPECT_EQ(ValidUTF8SequenceLength(good, ascii.size()), 4u);
  EXPECT_EQ(UTF16Length(ascii + "\xFF"), ascii.size() + 1);  // an invalid byte counts one
}

// Markers are filled left to right, each argument used once. A marker without an argument stays as
// written and extra arguments are dropped. In the "%s then %s" case the only argument, "%s", fills
// the first marker and the second keeps its text.
TEST(Text, FormatMessageFillsMarkersInOrder) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {FormatMessage("'%s' is not a valid integer value", "12a"),
       "'12a' is not a valid integer value"},
      {FormatMessage("Client %s connected from %s", "g-1", "127.0.0.1"),
       "Client g-1 connected from 127.0.0.1"},
      {FormatMessage("List index out of bounds (%d)", -3), "List index out of bounds (-3)"},
      {FormatMessage("%s and %d", std::string("a"), size_t{7}), "a and 7"},
      {FormatMessage("%s then %s", "%s"), "%s then %s"},  // an argument is never scanned again
      {FormatMessage("100% %x %s", "ok"), "100% %x ok"},  // only %s and %d are markers
      {FormatMessage("no markers", "unused"), "no markers"},
      {FormatMessage("trailing %"), "trailing %"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Text, EscapeJSONString) {
  EXPECT_EQ(EscapeJSONString("a/b\"c\\d"), "a\\/b\\\"c\\\\d");
  EXPECT_EQ(EscapeJSONString("\b\t\n\f\r"), "\\b\\t\\n\\f\\r");
  EXPECT_EQ(EscapeJSONString(std::string("\x01\x7F", 2)), "\\u0001\\u007F");
  EXPECT_EQ(EscapeJSONString("\xC3\xA9"), "\\u00E9");
  EXPECT_EQ(EscapeJSONString("\xF0\x9F\x98\x80"), "\\uD83D\\uDE00");
}

// The mask must cover the whole text, letters compared without case. * matches any run, including
// an empty one and slashes, and ? matches exactly one character. Brackets hold a set or a range,
// or with ! its complement, and backslash is an ordinary character. An empty mask matches no
// non-empty text.
TEST(Wildcard, MasksMatchWholeTextIgnoringCase) {
  struct Case {
    const char* text;
    const char* mask;
    bool match;
  } cases[] = {
      {"GET /chat HTTP/1.1", "*HTTP/1.*", true},
      {"GET /chat HTTP/2", "*HTTP/1.*", false},
      {"get /chat http/1.1", "GET *", true},
      {"POST /x", "GET *", false},
      {"", "*", true},
      {"", "?", false},
      {"abc", "a?c", true},
      {"abbc", "a?c", false},
      {"abc", "ABC", true},
      {"abc", "ab", false},
      {"b1", "[abc]1", true},
      {"d1", "[a-c]1", false},
      {"d1", "[!a-c]1", true},
      {"a/b/c", "a*c", true},
      {"C:\\dir", "c:\\*", true},  // backslash is no escape
      {".hidden", "*hidden", true},
      {"Accept: text/event-stream", "accept: TEXT/event-stream", true},
      {"x", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MatchesWildcard(c.text, c.mask), c.match) << c.text << " ~ " << c.mask;
  // The text is built with an explicit length of 7 so it really holds a NUL octet; it is expected
  // not to match.
  EXPECT_FALSE(MatchesWildcard(std::string("GET \0 x", 7), "GET *"));
}

// The braces fill the parts in order Scheme, Host, Port, Path, Query, Username, Password,
// Fragment. Brackets are stripped from an IPv6 host while a percent-encoded zone stays as written.
// The password takes all after the first colon of the user part and case is kept. An unbracketed
// ::1 is all host, and a second ? stays inside the query.
TEST(URL, SplitsEveryPart) {
  struct Case {
    const char* url;
    TqzvURLParts want;
  } cases[] = {
      {"ws://localhost:8080/stomp", {"ws", "localhost", "8080", "/stomp", "", "", "", ""}},
      {"wss://example.test/a/b/page?x=1&y=2#frag",
       {"wss", "example.test", "", "/a/b/page", "x=1&y=2", "", "", "frag"}},
      {"ws://[::1]:9001/", {"ws", "::1", "9001", "/", "", "", "", ""}},
      {"ws://[fe80::1%25eth0]/p", {"ws", "fe80::1%25eth0", "", "/p", "", "", "", ""}},
      {"ws://user:pa:ss@host:81/p?q", {"ws", "host", "81", "/p", "q", "user", "pa:ss", ""}},
      {"ws://user@host", {"ws", "host", "", "", "", "user", "", ""}},
      {"tcp://host?only=query", {"tcp", "host", "", "", "only=query", "", "", ""}},
      {"host:8080/x", {"", "host", "8080", "/x", "", "", "", ""}},
      {"//host/x", {"", "host", "", "/x", "", "", "", ""}},
      {"/path/only?q=1", {"", "", "", "/path/only", "q=1", "", "", ""}},
      {"ws://::1", {"ws", "::1", "", "", "", "", "", ""}},
      {"", {"", "", "", "", "", "", "", ""}},
      {"WS://HOST:1", {"WS", "HOST", "1", "", "", "", "", ""}},
      {"ws://host/a?b=c?d", {"ws", "host", "", "/a", "b=c?d", "", "", ""}},
  };
  for (const Case& c : cases) {
    const TqzvURLParts got = ParseURL(c.url);
    EXPECT_EQ(got.Scheme, c.want.Scheme) << c.url;
    EXPECT_EQ(got.Host, c.want.Host) << c.url;
    EXPECT_EQ(got.Port, c.want.Port) << c.url;
    EXPECT_EQ(got.Path, c.want.Path) << c.url;
    EXPECT_EQ(got.Query, c.want.Query) << c.url;
    EXPECT_EQ(got.Username, c.want.Username) << c.url;
    EXPECT_EQ(got.Password, c.want.Password) << c.url;
    EXPECT_EQ(got.Fragment, c.want.Fragment) << c.url;
  }
}

// The address is scheme:host:port, with or without //, and wss sets tls. A missing port or an
// extra part gives false. A port that is not a number or too large for int throws EConvertError.
TEST(URL, ServerAddress) {
  bool tls = false;
  std::string host;
  int port = 0;
  ASSERT_TRUE(ParseServerAddress("wss:host:443", tls, host, port));
  EXPECT_TRUE(tls);
  EXPECT_EQ(host, "host");
  EXPECT_EQ(port, 443);
  ASSERT_TRUE(ParseServerAddress("ws://h:1", tls, host, port));
  EXPECT_FALSE(tls);
  EXPECT_EQ(host, "h");
  EXPECT_EQ(port, 1);
  EXPECT_FALSE(ParseServerAddress("wss:host", tls, host, port));
  EXPECT_FALSE(ParseServerAddress("wss:h:1:2", tls, host, port));
  EXPECT_THROW(ParseServerAddress("wss:h:x1", tls, host, port), EConvertError);
  EXPECT_THROW(ParseServerAddress("wss:h:99999999999", tls, host, port), EConvertError);
}

// The text goes in front of what the stream holds, behind a ten-digit decimal length. For example,
// "abc" becomes 0000000003abc followed by the two old bytes, 15 in all. Reading removes the prefix
// and text only.
TEST(LengthPrefixedText, WriteThenRead) {
  std::string stream = "\x01\x02";
  WriteLengthPrefixedText("abc", stream);
  EXPECT_EQ(stream, std::string("0000000003abc\x01\x02"));
  EXPECT_EQ(stream.size(), 15u);
  EXPECT_EQ(ReadLengthPrefixedText(stream), "abc");
  EXPECT_EQ(stream, "\x01\x02");

  std::string latin;  // text travels as Latin-1: one byte for é
  // é counts as one byte, so the prefix says 2 for a three-byte UTF-8 input, and reading converts
  // back to UTF-8.
  WriteLengthPrefixedText("\xC3\xA9x", latin);
  EXPECT_EQ(latin.substr(0, 10), "0000000002");
  EXPECT_EQ(ReadLengthPrefixedText(latin), "\xC3\xA9x");
  EXPECT_EQ(latin, "");
}

TEST(LengthPrefixedText, BadPrefixesLeaveTheStreamAlone) {
  // A length past the end, a zero length, a prefix that is not ten digits or too few bytes for a
  // prefix all return "" without consuming anything.
  for (const char* raw : {"0000000005abc",  // longer than what remains
                          "9999999999abc",  // far longer
                          "0000000000abc",  // zero
                          "00000000-3abc",  // not digits
                          " 000000003abc",  // not digits
                          "000000003",      // shorter than a prefix
                          ""}) {
    std::string stream = raw;
    EXPECT_EQ(ReadLengthPrefixedText(stream), "") << raw;
    EXPECT_EQ(stream, raw);
  }
  // A length that ends exactly at the end of the stream is read and leaves it empty.
  std::string exact = "0000000003abc";
  EXPECT_EQ(ReadLengthPrefixedText(exact), "abc");
  EXPECT_EQ(exact, "");
}

// Keeps the last n bytes, so 4 of ten leaves 6789. Asking for more than the stream holds leaves it
// unchanged, and 0 empties it.
TEST(Streams, KeepStreamTail) {
  std::string s = "0123456789";
  KeepStreamTail(s, 4);
  EXPECT_EQ(s, "6789");
  KeepStreamTail(s, 10);
  EXPECT_EQ(s, "6789");
  KeepStreamTail(s, 0);
  EXPECT_EQ(s, "");
}

// Splitting is strict: no trimming, quotes have no meaning and empty items are kept. A trailing
// comma adds an empty item and empty text gives none. DelimitedText joins the items back into
// exactly the input.
TEST(DelimitedList, StrictCommaSplitting) {
  struct Case {
    const char* text;
    std::vector<std::string> items;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a, b,,c", {"a", " b", "", "c"}},
      {"a,", {"a", ""}},
      {",", {"", ""}},
      {"\"x,y\" z", {"\"x", "y\" z"}},
      {" v12.stomp ,v11.stomp", {" v12.stomp ", "v11.stomp"}},
  };
  for (const Case& c : cases) {
    TqzvDelimitedStringList list;
    list.SetDelimitedText(c.text);
    EXPECT_EQ(list.Items(), c.items) << c.text;
    EXPECT_EQ(list.DelimitedText(), c.text);
  }
  // A colon delimiter splits the address into three parts. IndexOf finds //h only when the second
  // argument asks to ignore case. Delete(3) on three items throws EListError.
  TqzvDelimitedStringList colon(':');
  colon.SetDelimitedText("wss://h:1");
  EXPECT_EQ(colon.Items(), (std::vector<std::string>{"wss", "//h", "1"}));
  EXPECT_EQ(colon.IndexOf("//H", true), 1);
  EXPECT_EQ(colon.IndexOf("//H"), -1);
  EXPECT_THROW(colon.Delete(3), EListError);

  // Names compare without case, so s1 replaces the value of S1 and the count stays 2. A value may
  // hold = and :, and an unknown name gives "".
  TqzvDelimitedStringList sessions;
  sessions.SetValue("S1", "user:pa=ss");
  sessions.SetValue("S2", "u2:p2");
  sessions.SetValue("s1", "user:new");
  EXPECT_EQ(sessions.Count(), 2u);
  EXPECT_EQ(sessions.Value("S1"), "user:new");
  EXPECT_EQ(sessions.Value("nope"), "");
}

TEST(RequestLines, InspectAnUpgradeRequest) {
  const TqzvHeaderLines upgrade = {"GET /qzv/chat/room?token=abc HTTP/1.1", "Host: localhost",
                                   "upgrade: WebSocket", "Authorization: Basic dXNlcjpwYXNz",
                                   "Content-Length: 42"};
  // Header names match regardless of case, as the lowercase upgrade line shows. RequestResource
  // keeps the last path segment with its query, and BasicCredentials decodes the Base64 after
  // Basic.
  EXPECT_TRUE(IsHTTP1Request(upgrade));
  EXPECT_TRUE(IsWebSocketUpgrade(upgrade));
  EXPECT_EQ(RequestLineGET(upgrade), upgrade[0]);
  EXPECT_EQ(RequestLinePOST(upgrade), "");
  EXPECT_EQ(RequestPathGET(upgrade), "/qzv/chat/room?token=abc");
  EXPECT_EQ(RequestPath(upgrade), "/qzv/chat/room?token=abc");
  EXPECT_EQ(RequestQuery(upgrade), "token=abc");
  EXPECT_EQ(RequestResource(upgrade[0]), "room?token=abc");
  EXPECT_TRUE(HasAuthorization(upgrade));
  EXPECT_TRUE(HasBasicAuthorization(upgrade));
  EXPECT_EQ(BasicCredentials(upgrade), "user:pass");
  EXPECT_EQ(BearerToken(upgrade), "");
  EXPECT_TRUE(RequestLineHasSegment(upgrade, "chat"));
  EXPECT_FALSE(RequestLineHasSegment(upgrade, "lobby"));
  EXPECT_TRUE(HasRequestLine(upgrade, "/qzv/chat", "GET"));
  EXPECT_FALSE(HasRequestLine(upgrade, "/qzv/chat", "POST"));
  EXPECT_EQ(ContentLength(upgrade), 42);
  EXPECT_FALSE(IsEventStreamRequest(upgrade));

  const TqzvHeaderLines post = {"POST /qzv/xhr/send HTTP/1.1", "Authorization: Bearer tok.en",
                                "Accept: text/event-stream", "content-length: -5"};
  // A POST with a bearer token and an event-stream Accept line; its negative Content-Length counts
  // as no length.
  EXPECT_FALSE(IsWebSocketUpgrade(post));
  EXPECT_TRUE(IsXHRPost(post));
  EXPECT_FALSE(IsProtocolPost(post));
  EXPECT_EQ(RequestPathPOST(post), "/qzv/xhr/send");
  EXPECT_EQ(BearerToken(post), "tok.en");
  EXPECT_FALSE(HasBasicAuthorization(post));
  EXPECT_TRUE(IsEventStreamRequest(post));
  EXPECT_EQ(ContentLength(post), -1);  // a negative length is no length

  EXPECT_TRUE(IsSessionRequest({"GET /qzv/req/auth/session/x HTTP/1.1"}));
  EXPECT_TRUE(IsURLAuthRequest({"GET /qzv/auth/url/x HTTP/1.1"}));
  EXPECT_TRUE(IsSessionAuthRequest({"GET /qzv/auth/session/x HTTP/1.1"}));
  EXPECT_TRUE(IsPolicyFileRequest({"<policy-file-request/>"}));
  // An HTTP/2 request line is not an upgrade even with the header. A Basic payload that fails to
  // decode gives empty credentials. An empty list has no length and is no HTTP/1 request.
  EXPECT_FALSE(IsWebSocketUpgrade({"GET / HTTP/2", "Upgrade: websocket"}));
  EXPECT_EQ(RequestPath({"OPTIONS /opt HTTP/1.1"}), "/opt");
  EXPECT_EQ(BasicCredentials({"Authorization: Basic !!!"}), "");
  EXPECT_EQ(ContentLength({}), -1);
  EXPECT_FALSE(IsHTTP1Request({}));
}

// The probe's destructor records whether its holder is already null. sawNull being true shows that
// DisposeObject clears the reference before the object is destroyed.
TEST(Lifetime, DisposeObjectClearsTheReferenceFirst) {
  struct Probe {
    std::unique_ptr<Probe>* holder;
    bool* sawNull;
    ~Probe() { *sawNull = (*holder == nullptr); }
  };
  bool sawNull = false;
  std::unique_ptr<Probe> p;
  // The probe points back at p, the very unique_ptr being disposed.
  p = std::make_unique<Probe>(Probe{&p, &sawNull});
  DisposeObject(p);
  EXPECT_TRUE(sawNull);
  EXPECT_EQ(p, nullptr);
  DisposeObject(p);  // null: nothing
  int* raw = new int(3);
  // The raw-pointer form also leaves the variable null.
  DisposeObjectQuietly(raw);
  EXPECT_EQ(raw, nullptr);
}

// Growing without filling keeps what was there, ends the string where it should (the
// terminator included) and grows the capacity geometrically, from the small buffer on.
TEST(Strings, GrowUninitialisedKeepsContentAndTerminator) {
  std::string s = "ab";
  size_t reallocations = 0;
  // Six steps, 74213 bytes in all with the starting two; a one-byte step follows both a small and
  // a large one. At most five capacity changes are allowed across them.
  for (size_t step : {1u, 13u, 100u, 4096u, 1u, 70000u}) {
    const size_t before = s.size();
    const size_t capacity = s.capacity();
    // The returned pointer is the start of the added room, the old end of the string.
    char* room = GrowUninitialised(s, step);
    ASSERT_EQ(room, s.data() + before);
    std::memset(room, 'x', step);
    ASSERT_EQ(s.size(), before + step);
    // The terminator must sit right after the new size even though the room was filled by memset,
    // not through the string.
    EXPECT_EQ(s.c_str()[s.size()], '\0');
    if (s.capacity() != capacity) ++reallocations;
  }
  EXPECT_EQ(s.substr(0, 3), "abx");
  EXPECT_EQ(s.find_first_not_of('x', 2), std::string::npos);
  // Growing by zero returns the current end.
  EXPECT_EQ(GrowUninitialised(s, 0), s.data() + s.size());
  EXPECT_LE(reallocations, 5u);
  // Shrinking afterwards keeps the first three characters.
  s.resize(3);
  EXPECT_EQ(s, "abx");
}
