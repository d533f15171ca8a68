// Fuzzes the STOMP frame reader and the builders.
// The first input byte picks the mode (bit 0) and the session's STOMP version (bits 1-2: not
// known yet, 1.0, 1.1, 1.2), which decides how header values are coded:
//   even: the rest is one received WebSocket text message; every event's values must lie within
//         the input, and masking secrets must leave a text without "passcode:" unchanged;
//   odd:  the rest holds SEND and CONNECT values separated by 0xFF bytes; a SEND must either be
//         refused (a value the session's version cannot carry) or read back in that version to
//         exactly the values given; CONNECT is never coded (refused for CR, LF or NUL).
// The reader takes whole messages, so there is no chunking to choose.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qzvBase_Exceptions.h"
#include "qzvSTOMP.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

bool Breaks(const std::string& s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

// A value the session's version cannot carry.
bool Refused(const std::string& s, qzv::TqzvSTOMPSessionVersion version) {
  std::string coded;
  return !qzv::EncodeSTOMPHeaderText(s, version, false, coded);
}

void FuzzReader(std::string_view text, qzv::TqzvSTOMPSessionVersion version) {
  qzv::TqzvSTOMP stomp;
  stomp.SetSessionVersion(version);
  size_t bodies = 0;
  auto raw = [&](const std::string& r) {
    Check(r.find('\0') == std::string::npos);
    Check(!r.empty() && r.back() == '\n');
  };
  stomp.OnConnected = [&](qzv::TqzvSTOMP&, const std::string&, const std::string&,
                          const std::string&, const std::string&, const std::string& r) { raw(r); };
  stomp.OnError = [&](qzv::TqzvSTOMP&, const std::string& body, const std::string&, int32_t length,
                      const std::string&, const std::string& r) {
    raw(r);
    Check(length >= 0);
    bodies += body.size();
  };
  stomp.OnMessage = [&](qzv::TqzvSTOMP& s, const std::string& body, const std::string&,
                        const std::string&, const std::string&, const std::string&,
                        const std::string&, const std::string& r) {
    raw(r);
    bodies += body.size();
    Check(body == s.Body());
  };
  stomp.OnReceipt = [&](qzv::TqzvSTOMP&, const std::string&, const std::string& r) { raw(r); };
  qzv::TqzvSTOMPReadResult result = stomp.ReadFrames(text);
  Check(bodies <= text.size());
  Check(result.Recognised <= result.Frames);
  Check(static_cast<size_t>(result.Frames + result.HeartBeats) <= text.size());

  std::string masked = qzv::TqzvSTOMP::MaskSecrets(text);
  if (text.find("passcode:") == std::string_view::npos) Check(masked == text);
}

void FuzzBuilders(std::string_view input, qzv::TqzvSTOMPSessionVersion version) {
  std::vector<std::string> f;
  size_t start = 0;
  for (size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || static_cast<uint8_t>(input[i]) == 0xFF) {
      f.emplace_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  f.resize(6);
  const std::string &destination = f[0], &text = f[1], &contentType = f[2], &transaction = f[3],
                    &login = f[4], &password = f[5];

  qzv::TqzvSTOMP builder;
  builder.SetSessionVersion(version);
  std::string sent;
  const bool refused = Refused(destination, version) || Refused(contentType, version) ||
                       Refused(transaction, version);
  try {
    sent = builder.Send(destination, text, contentType, transaction);
  } catch (const qzv::TqzvWSException&) {
    Check(refused);
    Check(builder.Headers().empty());
  }
  if (!sent.empty()) {
    Check(!refused);
    qzv::TqzvSTOMP reader;
    reader.SetSessionVersion(version);
    bool seen = false;
    reader.OnMessage = [&](qzv::TqzvSTOMP& s, const std::string& body, const std::string& dest,
                           const std::string&, const std::string&, const std::string&,
                           const std::string& type, const std::string&) {
      Check(!seen);
      seen = true;
      Check(body == text && dest == destination && type == contentType);
      Check(s.HeaderValue("transaction") == transaction);
    };
    qzv::TqzvSTOMPReadResult r = reader.ReadFrames("MESSAGE" + sent.substr(4));
    Check(seen && r.Frames == 1 && r.HeartBeats == 0 && !r.Malformed);
  }

  qzv::TqzvSTOMPAuthentication auth;
  auth.SetEnabled(true);
  auth.SetUsername(login);
  auth.SetPassword(password);
  builder.SetAuthentication(auth);
  try {
    std::string connect = builder.Connect(destination);
    Check(!Breaks(login) && !Breaks(password) && !Breaks(destination));
    std::string masked = qzv::TqzvSTOMP::MaskSecrets(connect);
    Check(masked.find("\npasscode:********\n") != std::string::npos);
    Check(builder.LoggableText() == masked);
    qzv::TqzvSTOMP reader;
    Check(reader.ReadFrames(connect).Frames == 1);
    Check(reader.HeaderValue("login") == login && reader.HeaderValue("passcode") == password);
  } catch (const qzv::TqzvWSException&) {
    Check(Breaks(login) || Breaks(password) || Breaks(destination));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto version = static_cast<qzv::TqzvSTOMPSessionVersion>((data[0] >> 1) & 3);
  if (data[0] & 1)
    FuzzBuilders(rest, version);
  else
    FuzzReader(rest, version);
  return 0;
}
