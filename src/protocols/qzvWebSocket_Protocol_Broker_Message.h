// The broker envelopes: several subprotocol objects share one WebSocket connection, and every
// message on it names the object it belongs to.
//
// Text form (one text message): the name's length in UTF-16 code units as three decimal digits,
// the name, then the payload. Binary form (one binary message): ten decimal digits giving the
// byte length of the name in Latin-1, those bytes, then the payload bytes.
//
// Plain value objects; one per connection and direction, used by that connection's thread (or
// by the writer that holds the connection's write path).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qzv {

class TqzvWSBrokerMessage {
 public:
  std::string FConnectionId;
  std::string FID;    // the name of the target subprotocol object
  std::string FText;  // the payload
  uint32_t FThreadId = 0;

  // The envelope text. Throws TqzvWSException (msg::kBrokerNameTooLong) for a name of 1000
  // UTF-16 code units or more, whose length would not fit the three digits and could not be
  // read back.
  std::string Write() const;
  // Takes an envelope text apart into FID and FText. Throws EConvertError when the first three
  // characters are not decimal digits, TqzvWSException (msg::kBrokerNameTruncated) when the text
  // is shorter than the name length it gives. Leaves the fields as they were when it throws.
  void Read(std::string_view aText);
};

class TqzvWSBrokerBinary {
 public:
  std::string FConnectionId;
  std::string FID;
  uint32_t FThreadId = 0;

  // Puts the length-prefixed FID in front of the stream's content.
  void Write(std::string& aStream) const;
  // Takes the length-prefixed name off the stream into FID, leaving the payload. A stream that
  // does not start with a readable name gives an empty FID and stays as it was.
  void Read(std::string& aStream);
};

}  // namespace qzv
