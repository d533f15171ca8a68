/*
 * Builds STOMP client frames and reads the frames a broker sends. Free functions code header text
 * for a session version (1.0 keeps it literal, 1.1 and 1.2 escape backslash and colon, and only
 * 1.2 escapes CR and LF). They also split received text into frames and heart-beats, and measure
 * how much of a buffer holds whole frames. TqzvSTOMP keeps one frame at a time: a builder begins a
 * command, adds coded headers, sets the body and returns Text(); ReadFrames loads each received
 * frame into that same state, decodes its headers and raises the matching event. A CONNECTED frame
 * sets FSessionVersion, which then decides the coding of frames built and read after it.
 */
#include "qzvSTOMP.h"

#include <charconv>
#include <limits>

#include "qzvBase_Exceptions.h"
#include "qzvWebSocket_Messages.h"

namespace qzv {

namespace {

constexpr char kNul = '\0';

// The explicit length 3 keeps the NUL in the set; a plain literal would end the view before it,
// and only CR and LF would be searched.
bool HoldsLineBreakOrNul(std::string_view aText) {
  return aText.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A refused header: the text says what the session's version cannot carry. The name is shown,
// never the value, which may be a secret.
[[noreturn]] void RefuseHeader(std::string_view aName, TqzvSTOMPSessionVersion aVersion,
                               bool aIsName) {
  using enum TqzvSTOMPSessionVersion;
  // Name refusals do not depend on the version. Value refusals name what the version lacks: under
  // 1.2 only a NUL is refused, svUnknown means CONNECTED has not yet fixed the coding, and 1.0 and
  // 1.1 refuse CR, LF and NUL.
  if (aIsName) {
    if (aName.empty()) throw TqzvWSException(msg::kSTOMPHeaderNameEmpty);
    throw TqzvWSException(FormatMessage(msg::kSTOMPHeaderNameInvalid, aName));
  }
  switch (aVersion) {
    case sv1_2:
      throw TqzvWSException(FormatMessage(msg::kSTOMPHeaderValueNul, aName));
    case svUnknown:
      throw TqzvWSException(FormatMessage(msg::kSTOMPHeaderValueBeforeConnected, aName));
    default:
      throw TqzvWSException(FormatMessage(msg::kSTOMPHeaderValueInvalid, aName));
  }
}

// A custom header is one whole line: a non-empty name, a colon, a value; no line break or NUL.
bool IsCustomHeaderLine(std::string_view aLine) {
  // colon > 0 refuses an empty name such as ":x"; "a:b:c" passes, with name "a" and value "b:c".
  size_t colon = aLine.find(':');
  return colon != std::string_view::npos && colon > 0 && !HoldsLineBreakOrNul(aLine);
}

// Decimal digits only (no sign, no blanks), within aMax.
bool ParseDecimal(std::string_view aText, uint64_t aMax, uint64_t& aValue) {
  // aValue is untouched on false. A value past uint64 makes from_chars report an error, so a
  // 25-digit text fails instead of wrapping.
  if (aText.empty()) return false;
  for (char c : aText)
    if (c < '0' || c > '9') return false;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(aText.data(), aText.data() + aText.size(), value);
  if (ec != std::errc() || end != aText.data() + aText.size() || value > aMax) return false;
  aValue = value;
  return true;
}

// A line of a received frame ends at LF; a CR before the LF is part of the line end.
bool NextLine(std::string_view aText, size_t& aPos, std::string_view& aLine) {
  // Returns false, leaving aPos as it was, when no LF follows. From 0 in "ab\r\ncd" it gives "ab"
  // and sets aPos to 4; the end > aPos guard keeps a bare "\n" line from reaching back before
  // aPos.
  size_t lf = aText.find('\n', aPos);
  if (lf == std::string_view::npos) return false;
  size_t end = lf;
  if (end > aPos && aText[end - 1] == '\r') --end;
  aLine = aText.substr(aPos, end - aPos);
  aPos = lf + 1;
  return true;
}

// The value of the first line "aName:..." among aLines[1..]; false when there is none.
template <typename Line>
bool FindHeader(const std::vector<Line>& aLines, std::string_view aName, std::string_view& aValue) {
  // Starts at 1 because aLines[0] is the command. Names match exactly and with case, the first
  // match wins, and "content-length:" yields an empty value.
  for (size_t i = 1; i < aLines.size(); ++i) {
    std::string_view line = aLines[i];
    if (line.size() > aName.size() && line[aName.size()] == ':' && line.starts_with(aName)) {
      aValue = line.substr(aName.size() + 1);
      return true;
    }
  }
  return false;
}

// Indexed by the value of TqzvSTOMPACK; BuildSubscribe checks the index against the size of this
// table.
constexpr std::string_view kACKModes[] = {"auto", "client", "client-individual"};

// Only 1.1 and 1.2 escape header text; 1.0 and svUnknown do not.
bool CodesHeaders(TqzvSTOMPSessionVersion aVersion) {
  return aVersion == TqzvSTOMPSessionVersion::sv1_1 || aVersion == TqzvSTOMPSessionVersion::sv1_2;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Header coding

TqzvSTOMPSessionVersion STOMPSessionVersionOf(std::string_view aVersion) {
  // Any other text, the empty one included, counts as 1.0.
  if (aVersion == "1.2") return TqzvSTOMPSessionVersion::sv1_2;
  if (aVersion == "1.1") return TqzvSTOMPSessionVersion::sv1_1;
  return TqzvSTOMPSessionVersion::sv1_0;
}

// On false aOut holds a partial result that callers drop. Example: value "a:b" becomes "a\cb"
// under 1.1 and 1.2 and stays "a:b" under 1.0, where the same text as a name is refused.
bool EncodeSTOMPHeaderText(std::string_view aText, TqzvSTOMPSessionVersion aVersion, bool aName,
                           std::string& aOut) {
  using enum TqzvSTOMPSessionVersion;
  aOut.clear();
  aOut.reserve(aText.size());
  for (char c : aText) {
    switch (c) {
      case '\\':
        if (aVersion == svUnknown) return false;  // literal in 1.0, an escape in 1.1 and 1.2
        if (aVersion == sv1_0) {
          aOut += c;
        } else {
          aOut += "\\\\";
        }
        break;
      case ':':
        if (CodesHeaders(aVersion)) {
          aOut += "\\c";
        } else if (aName) {
          return false;  // the first colon ends the name
        } else {
          aOut += c;  // a value runs to the line end, colons included
        }
        break;
      case '\n':
        // A raw line end would split the header line, and only 1.2 has an escape for it here, so
        // every other version refuses it.
        if (aVersion != sv1_2) return false;
        aOut += "\\n";
        break;
      case '\r':
        if (aVersion != sv1_2) return false;
        aOut += "\\r";
        break;
      // A NUL would end the frame, so no version can carry it.
      case '\0':
        return false;
      default:
        aOut += c;
    }
  }
  return true;
}

bool DecodeSTOMPHeaderText(std::string_view aText, TqzvSTOMPSessionVersion aVersion,
                           std::string& aOut) {
  using enum TqzvSTOMPSessionVersion;
  // Shortcut: uncoded versions, and text with no backslash, are taken as they stand, so 1.0 keeps
  // backslashes literally.
  if (!CodesHeaders(aVersion) || aText.find('\\') == std::string_view::npos) {
    aOut.assign(aText);
    return true;
  }
  aOut.clear();
  aOut.reserve(aText.size());
  for (size_t i = 0; i < aText.size(); ++i) {
    if (aText[i] != '\\') {
      aOut += aText[i];
      continue;
    }
    if (++i == aText.size()) return false;  // a backslash that ends the text escapes nothing
    switch (aText[i]) {
      case '\\':
        aOut += '\\';
        break;
      case 'c':
        aOut += ':';
        break;
      case 'n':
        aOut += '\n';
        break;
      case 'r':
        // \r is known only in 1.2; in 1.1 it counts as an unknown escape and is refused, while \n
        // and \c are decoded in both. Example: "a\cb" becomes "a:b", and "\t" is refused.
        if (aVersion != sv1_2) return false;
        aOut += '\r';
        break;
      default:
        return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Reader

TqzvSTOMPStep ReadSTOMPFrameStep(std::string_view aText, size_t& aPos, TqzvSTOMPFrame& aFrame) {
  // aFrame's Lines and Body are views into aText, so aText must outlive their use. Clearing first
  // means a non-frame step leaves no stale frame.
  aFrame.Lines.clear();
  aFrame.Body = {};
  if (aPos >= aText.size()) return TqzvSTOMPStep::stpEnd;

  // A heart-beat: a line end where a frame would start.
  if (aText[aPos] == '\n') {
    ++aPos;
    return TqzvSTOMPStep::stpHeartBeat;
  }
  // A lone "\r" at the end is no heart-beat: it falls through, and since no LF follows it the step
  // is malformed.
  if (aText[aPos] == '\r' && aPos + 1 < aText.size() && aText[aPos + 1] == '\n') {
    aPos += 2;
    return TqzvSTOMPStep::stpHeartBeat;
  }

  // Nothing after a malformed frame can be framed: the whole rest is consumed.
  auto malformed = [&] {
    aFrame.Lines.clear();
    aPos = aText.size();
    return TqzvSTOMPStep::stpMalformed;
  };
  // pos moves on its own; aPos changes only once the frame is whole, or when malformed() consumes
  // the rest.
  size_t pos = aPos;
  // Command and header lines, up to the empty line. A NUL among them means the frame ended
  // before its headers did.
  for (;;) {
    std::string_view line;
    if (!NextLine(aText, pos, line) || line.find(kNul) != std::string_view::npos)
      return malformed();
    if (line.empty()) break;
    aFrame.Lines.push_back(line);
  }

  std::string_view rest = aText.substr(pos);
  std::string_view lengthText;
  uint64_t length = 0;
  size_t bodyEnd;
  // Only a value made of digits alone is a length. One like "12 " is ignored, and the body then
  // runs to the first NUL, so a counted body may hold NULs. Example: "content-length:2" with rest
  // "hi\0" gives body "hi"; a length too large for uint64 is malformed.
  if (FindHeader(aFrame.Lines, "content-length", lengthText) &&
      lengthText.find_first_not_of("0123456789") == std::string_view::npos && !lengthText.empty()) {
    // Octets counted by the sender: a length the text does not hold, or no NUL right after
    // them, is a malformed frame.
    if (!ParseDecimal(lengthText, std::numeric_limits<uint64_t>::max(), length) ||
        length >= rest.size() || rest[length] != kNul)
      return malformed();
    bodyEnd = static_cast<size_t>(length);
  } else {
    // Without a usable length the body ends at the first NUL.
    bodyEnd = rest.find(kNul);
    if (bodyEnd == std::string_view::npos) return malformed();
  }
  aFrame.Body = rest.substr(0, bodyEnd);
  // The + 1 steps past the NUL that ends the body.
  pos += bodyEnd + 1;

  // The trailer: any line ends straight after the NUL belong to this frame.
  for (;;) {
    if (pos < aText.size() && aText[pos] == '\n') {
      ++pos;
    } else if (pos + 1 < aText.size() && aText[pos] == '\r' && aText[pos + 1] == '\n') {
      pos += 2;
    } else {
      break;
    }
  }
  aPos = pos;
  return TqzvSTOMPStep::stpFrame;
}

namespace {
// aRest (what follows the last whole frame) is the beginning of a frame that more octets can
// complete: its header lines have not ended yet and hold no NUL, or its body (up to its NUL,
// or its content-length octets and the NUL after them) has not fully arrived.
bool IsFrameBeginning(std::string_view aRest) {
  if (aRest == "\r") return true;  // the first half of a CR LF heart-beat
  size_t pos = 0;
  std::vector<std::string_view> lines;
  for (;;) {
    std::string_view line;
    // No LF is left, so the rest ends in an unfinished line; it can still grow unless it already
    // holds a NUL.
    if (!NextLine(aRest, pos, line)) return aRest.find(kNul, pos) == std::string_view::npos;
    if (line.find(kNul) != std::string_view::npos) return false;
    if (line.empty()) break;
    lines.push_back(line);
  }
  const std::string_view body = aRest.substr(pos);
  std::string_view lengthText;
  uint64_t length = 0;
  if (FindHeader(lines, "content-length", lengthText) && !lengthText.empty() &&
      lengthText.find_first_not_of("0123456789") == std::string_view::npos) {
    if (!ParseDecimal(lengthText, std::numeric_limits<uint64_t>::max(), length)) return false;
    // The body needs length octets plus the NUL. With length 5, five octets present means the NUL
    // is still due (true); six octets means the frame was whole yet refused (false).
    return length >= body.size();
  }
  return body.find(kNul) == std::string_view::npos;
}
}  // namespace

// Returns how many octets from the start hold whole frames and heart-beats, so the caller can keep
// the tail until more data comes. ReadSTOMPFrameStep calls an unfinished frame malformed, so
// IsFrameBeginning decides whether the tail only awaits octets. For example, a heart-beat, a full
// frame, then "SEND\ndest" gives the length before "SEND" with aMalformed false.
size_t STOMPWholeFramesLength(std::string_view aText, bool& aMalformed) {
  aMalformed = false;
  TqzvSTOMPFrame frame;
  size_t pos = 0;
  for (;;) {
    // A copy, because a malformed step moves its position to the end of the text, and the answer
    // must be where the last whole frame ended.
    size_t next = pos;
    switch (ReadSTOMPFrameStep(aText, next, frame)) {
      case TqzvSTOMPStep::stpEnd:
        return pos;
      case TqzvSTOMPStep::stpMalformed:
        aMalformed = !IsFrameBeginning(aText.substr(pos));
        return pos;
      case TqzvSTOMPStep::stpHeartBeat:
      case TqzvSTOMPStep::stpFrame:
        pos = next;
        break;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// TqzvSTOMP

TqzvSTOMP::TqzvSTOMP() : FRandom(std::random_device{}()) {}

// Leaves FSessionVersion alone, so the coding set by CONNECTED lasts across frames.
void TqzvSTOMP::Clear() {
  FHeaders.clear();
  FDecoded.clear();
  FCoded = false;
  FBody.clear();
}

// FHeaders[0] holds the command; AddHeader and the builders read FHeaders.front(), so a frame must
// be begun before headers are added.
void TqzvSTOMP::Begin(std::string_view aCommand) {
  Clear();
  FHeaders.emplace_back(aCommand);
}

// Appends one "name:value" line. For CONNECT and STOMP the value goes in raw, refused only for CR,
// LF or NUL; other commands code name and value for FSessionVersion and keep the plain pair in
// FDecoded, so HeaderValue answers without decoding. Example under 1.2: value "a:b" gives line
// "x:a\cb" and pair {"x","a:b"}.
void TqzvSTOMP::AddHeader(std::string_view aName, const std::string& aValue) {
  // CONNECT and STOMP are never coded (a 1.0 broker reads them too).
  const bool connect = FHeaders.front() == "CONNECT" || FHeaders.front() == "STOMP";
  std::string line;
  if (connect) {
    if (HoldsLineBreakOrNul(aValue)) RefuseHeader(aName, TqzvSTOMPSessionVersion::sv1_0, false);
    line.reserve(aName.size() + 1 + aValue.size());
    line.append(aName).append(1, ':').append(aValue);
  } else {
    std::string name, value;
    if (!EncodeSTOMPHeaderText(aName, FSessionVersion, true, name))
      RefuseHeader(aName, FSessionVersion, true);
    if (!EncodeSTOMPHeaderText(aValue, FSessionVersion, false, value))
      RefuseHeader(aName, FSessionVersion, false);
    line.reserve(name.size() + 1 + value.size());
    line.append(name).append(1, ':').append(value);
    FCoded = CodesHeaders(FSessionVersion);
    if (FCoded) FDecoded.push_back({std::string(aName), aValue});
  }
  FHeaders.push_back(std::move(line));
}

// An empty value adds no line, so no empty optional header is ever sent.
void TqzvSTOMP::AddOptionalHeader(std::string_view aName, const std::string& aValue) {
  if (!aValue.empty()) AddHeader(aName, aValue);
}

// Each entry must be one whole line. CONNECT and STOMP copy it as given; other commands split it
// at the first colon and code it like any header, so under 1.2 "x:a:b" becomes "x:a\cb".
void TqzvSTOMP::AddCustomHeaders(std::span<const std::string> aCustomHeaders) {
  const bool connect = FHeaders.front() == "CONNECT" || FHeaders.front() == "STOMP";
  for (const std::string& line : aCustomHeaders) {
    if (!IsCustomHeaderLine(line)) throw TqzvWSException(msg::kSTOMPCustomHeaderInvalid);
    if (connect) {
      FHeaders.push_back(line);
    } else {
      const size_t colon = line.find(':');
      AddHeader(std::string_view(line).substr(0, colon), line.substr(colon + 1));
    }
  }
}

// An empty name is refused before coding; every other entry goes through AddHeader, CONNECT and
// STOMP included.
void TqzvSTOMP::AddCustomHeaders(std::span<const TqzvSTOMPHeader> aCustomHeaders) {
  for (const TqzvSTOMPHeader& h : aCustomHeaders) {
    if (h.Name.empty()) throw TqzvWSException(msg::kSTOMPHeaderNameEmpty);
    AddHeader(h.Name, h.Value);
  }
}

std::string TqzvSTOMP::Text() const {
  // Each line counts its LF, and 3 covers the blank line's LF, the NUL and a trailing LF. Example:
  // "ACK", "id:7", empty body gives 4 + 5 + 3 = 12 octets, "ACK\nid:7\n\n\0\n".
  size_t size = FBody.size() + 3;
  for (const std::string& line : FHeaders) size += line.size() + 1;
  std::string text;
  text.reserve(size);
  for (const std::string& line : FHeaders) text.append(line).append(1, '\n');
  text.append(1, '\n').append(FBody).append(1, kNul).append(1, '\n');
  return text;
}

// Lines as stored (coded form), each followed by LF; the events receive this text.
std::string TqzvSTOMP::RawHeaders() const {
  std::string text;
  for (const std::string& line : FHeaders) text.append(line).append(1, '\n');
  return text;
}

// Every builder runs its steps through this guard: a refused value leaves the frame empty.
template <typename Steps>
std::string TqzvSTOMP::Build(Steps aSteps) {
  try {
    aSteps();
  } catch (...) {
    Clear();
    throw;
  }
  // Text is made only after every step succeeded.
  return Text();
}

// login and passcode go in whenever authentication is enabled, in every version. accept-version,
// host and heart-beat go in only when 1.1 or 1.2 is enabled; with 1.0 and 1.2 enabled the list
// reads "1.0,1.2".
std::string TqzvSTOMP::BuildConnect(std::string_view aCommand, const std::string& aHost,
                                    std::span<const std::string> aCustomHeaders) {
  return Build([&] {
    Begin(aCommand);
    if (FAuthentication.Enabled()) {
      AddHeader("login", FAuthentication.Username());
      AddHeader("passcode", FAuthentication.Password());
    }
    if (FVersion.V1_1() || FVersion.V1_2()) {
      std::string versions;
      for (auto [enabled, name] :
           {std::pair{FVersion.V1_0(), "1.0"}, std::pair{FVersion.V1_1(), "1.1"},
            std::pair{FVersion.V1_2(), "1.2"}}) {
        if (!enabled) continue;
        if (!versions.empty()) versions += ',';
        versions += name;
      }
      AddHeader("accept-version", versions);
      AddHeader("host", aHost);
      // The value is "outgoing,incoming", for example "10000,0".
      if (FHeartBeat.Enabled())
        AddHeader("heart-beat", std::to_string(FHeartBeat.Outgoing()) + "," +
                                    std::to_string(FHeartBeat.Incoming()));
    }
    AddCustomHeaders(aCustomHeaders);
  });
}

std::string TqzvSTOMP::Connect(const std::string& aHost,
                               std::span<const std::string> aCustomHeaders) {
  return BuildConnect("CONNECT", aHost, aCustomHeaders);
}

std::string TqzvSTOMP::Stomp(const std::string& aHost,
                             std::span<const std::string> aCustomHeaders) {
  // STOMP needs 1.1 or 1.2; without either, the frame is cleared and an empty text returned.
  if (!FVersion.V1_1() && !FVersion.V1_2()) {
    Clear();
    return {};
  }
  return BuildConnect("STOMP", aHost, aCustomHeaders);
}

template <typename Header>
std::string TqzvSTOMP::BuildSend(const std::string& aDestination, const std::string& aText,
                                 const std::string& aContentType, const std::string& aTransaction,
                                 std::span<const Header> aCustomHeaders) {
  return Build([&] {
    Begin("SEND");
    AddHeader("destination", aDestination);
    AddOptionalHeader("content-type", aContentType);
    // Every non-empty body carries its octet count, so a reader keeps any NUL inside it; an empty
    // body gets no header.
    if (!aText.empty()) AddHeader("content-length", std::to_string(aText.size()));
    AddOptionalHeader("transaction", aTransaction);
    AddCustomHeaders(aCustomHeaders);
    FBody = aText;
  });
}

template <typename Header>
std::string TqzvSTOMP::BuildSubscribe(const std::string& aId, const std::string& aDestination,
                                      TqzvSTOMPACK aACK, std::span<const Header> aCustomHeaders) {
  return Build([&] {
    Begin("SUBSCRIBE");
    AddHeader("id", aId);
    AddHeader("destination", aDestination);
    // An enum value beyond the table is refused before any ack header is written.
    size_t mode = static_cast<size_t>(aACK);
    if (mode >= std::size(kACKModes)) throw TqzvWSException(msg::kSTOMPACKModeInvalid);
    AddHeader("ack", std::string(kACKModes[mode]));
    AddCustomHeaders(aCustomHeaders);
  });
}

template <typename Header>
std::string TqzvSTOMP::BuildUnSubscribe(const std::string& aId,
                                        std::span<const Header> aCustomHeaders) {
  return Build([&] {
    Begin("UNSUBSCRIBE");
    AddHeader("id", aId);
    AddCustomHeaders(aCustomHeaders);
  });
}

// The two overloads of Send, Subscribe and UnSubscribe differ only in the form of their custom
// headers.
std::string TqzvSTOMP::Send(const std::string& aDestination, const std::string& aText,
                            const std::string& aContentType, const std::string& aTransaction,
                            std::span<const std::string> aCustomHeaders) {
  return BuildSend(aDestination, aText, aContentType, aTransaction, aCustomHeaders);
}

std::string TqzvSTOMP::Send(const std::string& aDestination, const std::string& aText,
                            const std::string& aContentType, const std::string& aTransaction,
                            std::span<const TqzvSTOMPHeader> aCustomHeaders) {
  return BuildSend(aDestination, aText, aContentType, aTransaction, aCustomHeaders);
}

std::string TqzvSTOMP::Subscribe(const std::string& aId, const std::string& aDestination,
                                 TqzvSTOMPACK aACK, std::span<const std::string> aCustomHeaders) {
  return BuildSubscribe(aId, aDestination, aACK, aCustomHeaders);
}

std::string TqzvSTOMP::Subscribe(const std::string& aId, const std::string& aDestination,
                                 TqzvSTOMPACK aACK,
                                 std::span<const TqzvSTOMPHeader> aCustomHeaders) {
  return BuildSubscribe(aId, aDestination, aACK, aCustomHeaders);
}

std::string TqzvSTOMP::UnSubscribe(const std::string& aId,
                                   std::span<const std::string> aCustomHeaders) {
  return BuildUnSubscribe(aId, aCustomHeaders);
}

std::string TqzvSTOMP::UnSubscribe(const std::string& aId,
                                   std::span<const TqzvSTOMPHeader> aCustomHeaders) {
  return BuildUnSubscribe(aId, aCustomHeaders);
}

std::string TqzvSTOMP::ACK(const std::string& aId, const std::string& aTransaction) {
  return Build([&] {
    Begin("ACK");
    AddHeader("id", aId);
    AddOptionalHeader("transaction", aTransaction);
  });
}

std::string TqzvSTOMP::NACK(const std::string& aId, const std::string& aTransaction) {
  // NACK needs 1.1 or 1.2; otherwise the frame is cleared and an empty text returned.
  if (!FVersion.V1_1() && !FVersion.V1_2()) {
    Clear();
    return {};
  }
  return Build([&] {
    Begin("NACK");
    AddHeader("id", aId);
    AddOptionalHeader("transaction", aTransaction);
  });
}

std::string TqzvSTOMP::BeginTransaction(const std::string& aTransaction) {
  return Build([&] {
    Begin("BEGIN");
    AddHeader("transaction", aTransaction);
  });
}

std::string TqzvSTOMP::CommitTransaction(const std::string& aTransaction) {
  return Build([&] {
    Begin("COMMIT");
    AddHeader("transaction", aTransaction);
  });
}

std::string TqzvSTOMP::AbortTransaction(const std::string& aTransaction) {
  return Build([&] {
    Begin("ABORT");
    AddHeader("transaction", aTransaction);
  });
}

// Not run through Build: "receipt" and a digits-only value pass coding in every version. The
// random id, 1 to 9998, stays in FReceipt.
std::string TqzvSTOMP::Disconnect(bool aGraceful) {
  Begin("DISCONNECT");
  if (aGraceful) {
    FReceipt = std::uniform_int_distribution<int32_t>(1, 9998)(FRandom);
    AddHeader("receipt", std::to_string(FReceipt));
  }
  return Text();
}

// Coded frames answer from FDecoded with the plain text, others from the raw lines; the first
// match wins, and "" comes back both for a missing header and an empty one.
std::string TqzvSTOMP::HeaderValue(std::string_view aName) const {
  if (FCoded) {
    for (const TqzvSTOMPHeader& h : FDecoded)
      if (h.Name == aName) return h.Value;
    return {};
  }
  std::string_view value;
  if (!FindHeader(FHeaders, aName, value)) return {};
  return std::string(value);
}

// Rebuilds FDecoded from FHeaders under 1.1 and 1.2; uncoded versions return true with FDecoded
// empty. False on a bad escape such as "\t" or a trailing backslash, which ReadFrames treats as a
// protocol error.
bool TqzvSTOMP::DecodeHeaders() {
  FDecoded.clear();
  FCoded = CodesHeaders(FSessionVersion);
  if (!FCoded) return true;
  for (size_t i = 1; i < FHeaders.size(); ++i) {
    const std::string_view line = FHeaders[i];
    const size_t colon = line.find(':');
    // A line without a colon names no header (as when the headers are not coded); its
    // escapes are checked all the same.
    TqzvSTOMPHeader h;
    if (!DecodeSTOMPHeaderText(line.substr(0, colon), FSessionVersion, h.Name)) return false;
    if (colon == std::string_view::npos) continue;
    if (!DecodeSTOMPHeaderText(line.substr(colon + 1), FSessionVersion, h.Value)) return false;
    FDecoded.push_back(std::move(h));
  }
  return true;
}

// Read from the raw line, where digits need no decoding. 0 when the header is absent, not all
// digits, or above the int32 maximum; "3000000000" gives 0.
int32_t TqzvSTOMP::HeaderContentLength() const {
  std::string_view text;
  uint64_t value = 0;
  if (!FindHeader(FHeaders, "content-length", text) ||
      !ParseDecimal(text, std::numeric_limits<int32_t>::max(), value))
    return 0;
  return static_cast<int32_t>(value);
}

// Each frame is copied into the object's state and its event raised before the next is read, so
// events for earlier frames have already run when a later one fails. An unfinished frame counts as
// malformed, so aText should end where STOMPWholeFramesLength says whole frames end. Afterwards
// the state holds the last frame read, or nothing after an error.
TqzvSTOMPReadResult TqzvSTOMP::ReadFrames(std::string_view aText) {
  TqzvSTOMPReadResult result;
  TqzvSTOMPFrame frame;
  size_t pos = 0;
  Clear();
  for (;;) {
    switch (ReadSTOMPFrameStep(aText, pos, frame)) {
      case TqzvSTOMPStep::stpEnd:
        return result;
      case TqzvSTOMPStep::stpMalformed:
        Clear();
        result.Malformed = true;
        return result;
      case TqzvSTOMPStep::stpHeartBeat:
        ++result.HeartBeats;
        break;
      case TqzvSTOMPStep::stpFrame:
        Clear();
        FHeaders.assign(frame.Lines.begin(), frame.Lines.end());
        FBody.assign(frame.Body);
        ++result.Frames;
        if (FHeaders.front() == "CONNECTED") {
          // Never coded: its "version" names the coding of every frame after it.
          FSessionVersion = STOMPSessionVersionOf(HeaderVersion());
        } else if (!DecodeHeaders()) {
          result.ProtocolError = true;
          result.ProtocolErrorCommand = FHeaders.front();
          Clear();
          return result;
        } else if (FHeaders.front() == "ERROR" &&
                   FSessionVersion == TqzvSTOMPSessionVersion::svUnknown) {
          // An ERROR while FSessionVersion is still svUnknown answers the connect attempt.
          result.ConnectRefused = true;
        }
        // Recognised counts only the commands with an event (MESSAGE, ERROR, RECEIPT, CONNECTED);
        // every frame counts in Frames.
        if (RaiseEvent()) ++result.Recognised;
        break;
    }
  }
}

// Returns false, raising nothing, for any other command.
bool TqzvSTOMP::RaiseEvent() {
  const std::string& command = FHeaders.front();
  if (command == "MESSAGE") {
    DoMessage(FBody, HeaderDestination(), HeaderMessageId(), HeaderSubscription(), HeaderACK(),
              HeaderContentType(), RawHeaders());
  } else if (command == "ERROR") {
    DoError(FBody, HeaderContentType(), HeaderContentLength(), HeaderReceiptId(), RawHeaders());
  } else if (command == "RECEIPT") {
    DoReceipt(HeaderReceiptId(), RawHeaders());
  } else if (command == "CONNECTED") {
    DoConnected(HeaderVersion(), HeaderServer(), HeaderSession(), HeaderHeartBeat(), RawHeaders());
  } else {
    return false;
  }
  return true;
}

// Each Do method forwards to its handler only when one is set.
void TqzvSTOMP::DoConnected(const std::string& aVersion, const std::string& aServer,
                            const std::string& aSession, const std::string& aHeartBeat,
                            const std::string& aRawHeaders) {
  if (OnConnected) OnConnected(*this, aVersion, aServer, aSession, aHeartBeat, aRawHeaders);
}

void TqzvSTOMP::DoError(const std::string& aMessageText, const std::string& aContentType,
                        int32_t aContentLength, const std::string& aReceiptId,
                        const std::string& aRawHeaders) {
  if (OnError) OnError(*this, aMessageText, aContentType, aContentLength, aReceiptId, aRawHeaders);
}

void TqzvSTOMP::DoMessage(const std::string& aMessageText, const std::string& aDestination,
                          const std::string& aMessageId, const std::string& aSubscription,
                          const std::string& aACK, const std::string& aContentType,
                          const std::string& aRawHeaders) {
  if (OnMessage)
    OnMessage(*this, aMessageText, aDestination, aMessageId, aSubscription, aACK, aContentType,
              aRawHeaders);
}

void TqzvSTOMP::DoReceipt(const std::string& aReceiptId, const std::string& aRawHeaders) {
  if (OnReceipt) OnReceipt(*this, aReceiptId, aRawHeaders);
}

// ---------------------------------------------------------------------------------------------
// Logging

std::string TqzvSTOMP::MaskSecrets(std::string_view aText) {
  // Only lines starting with exactly "passcode:" are changed; every other octet is copied as read.
  constexpr std::string_view kPasscode = "passcode:";
  std::string out;
  out.reserve(aText.size());
  size_t pos = 0;
  TqzvSTOMPFrame frame;
  // Walk the text frame by frame so that bodies stay untouched; a header line is masked in
  // place, keeping its line end. A malformed rest is masked line by line up to its first NUL,
  // where a body could begin.
  for (;;) {
    size_t start = pos;
    TqzvSTOMPStep step = ReadSTOMPFrameStep(aText, pos, frame);
    if (step == TqzvSTOMPStep::stpEnd) break;
    if (step == TqzvSTOMPStep::stpHeartBeat) {
      out.append(aText.substr(start, pos - start));
      continue;
    }
    // Header section: from start to the empty line (or, when malformed, to the first NUL).
    std::string_view whole = aText.substr(start, pos - start);
    size_t headerEnd;
    if (step == TqzvSTOMPStep::stpFrame) {
      // Body views the same text, so the distance between the pointers gives the body's start
      // within whole, which is where the header section ends.
      headerEnd = static_cast<size_t>(frame.Body.data() - whole.data());
    } else {
      headerEnd = whole.find(kNul);
      if (headerEnd == std::string_view::npos) headerEnd = whole.size();
    }
    for (size_t p = 0; p < headerEnd;) {
      size_t lf = whole.find('\n', p);
      // A line with no LF before headerEnd ends at headerEnd.
      size_t next = (lf == std::string_view::npos || lf >= headerEnd) ? headerEnd : lf + 1;
      std::string_view line = whole.substr(p, next - p);
      if (line.starts_with(kPasscode)) {
        size_t valueEnd = line.size();
        // Keeps the line end after the masked value, so "passcode:abc\r\n" becomes "passcode:",
        // the mask text and "\r\n".
        if (valueEnd > kPasscode.size() && line[valueEnd - 1] == '\n') --valueEnd;
        if (valueEnd > kPasscode.size() && line[valueEnd - 1] == '\r') --valueEnd;
        out.append(kPasscode).append(msg::kSTOMPMaskedSecret).append(line.substr(valueEnd));
      } else {
        out.append(line);
      }
      p = next;
    }
    // Body, NUL and trailer are copied untouched; for a malformed rest, everything from its first
    // NUL on.
    if (headerEnd < whole.size()) out.append(whole.substr(headerEnd));
    // A malformed step has consumed the whole rest, so nothing is left to walk.
    if (step == TqzvSTOMPStep::stpMalformed) break;
  }
  return out;
}

}  // namespace qzv
