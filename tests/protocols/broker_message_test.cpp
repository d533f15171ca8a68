// The broker envelopes in their text and binary forms: writing, reading back, and the texts
// that cannot be read (a length that is not three digits, a name longer than the text).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qzvBase_Exceptions.h"
#include "qzvWebSocket_Protocol_Broker_Message.h"

namespace qzv {
namespace {

TEST(BrokerMessage, WriteAndReadBack) {
  struct Case {
    std::string id, text, wire;
  };
  const std::vector<Case> cases = {
      {"abc", "hello", "003abchello"},
      {".p", "x", "002.px"},
      {"", "whole", "000whole"},
      {"g.v12.stomp", "", "011g.v12.stomp"},
      // Lengths count UTF-16 code units: two for U+1F600, one for U+00FC.
      {"\xC3\xBC\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80",
       "003\xC3\xBC\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
      {std::string(999, 'n'), "p", "999" + std::string(999, 'n') + "p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire.substr(0, 20));
    TqzvWSBrokerMessage w;
    w.FID = c.id;
    w.FText = c.text;
    EXPECT_EQ(w.Write(), c.wire);
    TqzvWSBrokerMessage r;
    r.Read(c.wire);
    EXPECT_EQ(r.FID, c.id);
    EXPECT_EQ(r.FText, c.text);
  }
}

TEST(BrokerMessage, NamesThatCannotBeWrittenOrReadAreRefused) {
  TqzvWSBrokerMessage w;
  w.FID = std::string(1000, 'n');
  EXPECT_THROW(w.Write(), TqzvWSException);

  struct Case {
    std::string wire;
    bool conversion;  // EConvertError, else TqzvWSException
  };
  const std::vector<Case> cases = {
      {"abc", true},
      {"1x3abc", true},
      {"+12ab", true},
      {" 12ab", true},
      {"", true},
      {"01", true},
      {"005abc", false},
      // The name would end inside the two units of U+1F600.
      {"001\xF0\x9F\x98\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    TqzvWSBrokerMessage r;
    r.FID = "kept";
    if (c.conversion) {
      EXPECT_THROW(r.Read(c.wire), EConvertError);
    } else {
      EXPECT_THROW(r.Read(c.wire), TqzvWSException);
    }
    EXPECT_EQ(r.FID, "kept");
  }
}

TEST(BrokerBinary, LengthPrefixedNameInFrontOfThePayload) {
  TqzvWSBrokerBinary w;
  w.FID = ".chat";
  std::string stream("\x00\x01\xFF", 3);
  w.Write(stream);
  EXPECT_EQ(stream, std::string("0000000005.chat\x00\x01\xFF", 18));
  TqzvWSBrokerBinary r;
  r.Read(stream);
  EXPECT_EQ(r.FID, ".chat");
  EXPECT_EQ(stream, std::string("\x00\x01\xFF", 3));

  std::string unnamed = "payload only";
  r.Read(unnamed);
  EXPECT_EQ(r.FID, "");
  EXPECT_EQ(unnamed, "payload only");
}

}  // namespace
}  // namespace qzv
