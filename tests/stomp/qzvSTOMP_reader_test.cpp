// Frames as a broker sends them (taken byte for byte from a recorded RabbitMQ 3.10 session),
// and the texts around them: line ends, several frames in one message, heart-beats, truncation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qzvSTOMP.h"
#include "qzvWebSocket_Protocol_STOMP_Message.h"

namespace qzv {
namespace {

using namespace std::string_literals;

// One raised event: its kind and its arguments in order (ContentLength in decimal).
struct Event {
  // Two events compare equal only when the handler kind and every argument match in order, which
  // lets a whole expected list be compared in one assertion.
  std::string kind;
  std::vector<std::string> args;
  bool operator==(const Event&) const = default;
};

// Prints an event in gtest failure messages: printable ASCII is written as is and any other byte
// as \x and two lowercase hex digits, so a NUL, CR or UTF-8 byte that differs still shows. For
// example, 0xc3 gives index 12 for the high nibble and 3 for the low one, and prints as \xc3.
std::ostream& operator<<(std::ostream& os, const Event& e) {
  os << e.kind << "(";
  for (const std::string& a : e.args) {
    os << '"';
    for (unsigned char c : a) {
      // The byte is read as unsigned char, so bytes from 0x80 up stay positive and both table
      // indexes stay within 0 to 15.
      if (c >= 0x20 && c < 0x7f)
        os << c;
      else
        os << "\\x"
           << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
    }
    // Each argument is closed by a quote and a blank, so an empty argument still shows as "" and
    // arguments never run together.
    os << "\" ";
  }
  return os << ")";
}

// Records every event of a frame object, with the raw headers as the last argument.
struct Recorder {
  std::vector<Event> events;
  // The handlers capture this, so the recorder must outlive every read on s; each test here
  // creates it next to the frame object and reads in the same scope.
  explicit Recorder(TqzvSTOMP& s) {
    s.OnConnected = [this](TqzvSTOMP&, const std::string& version, const std::string& server,
                           const std::string& session, const std::string& heartBeat,
                           const std::string& raw) {
      events.push_back({"CONNECTED", {version, server, session, heartBeat, raw}});
    };
    s.OnError = [this](TqzvSTOMP&, const std::string& text, const std::string& contentType,
                       int32_t contentLength, const std::string& receiptId,
                       const std::string& raw) {
      // The length is turned into decimal text so every argument is a string; a content-length
      // that cannot be read shows as "0" in the cases below.
      events.push_back(
          {"ERROR", {text, contentType, std::to_string(contentLength), receiptId, raw}});
    };
    s.OnMessage = [this](TqzvSTOMP&, const std::string& text, const std::string& destination,
                         const std::string& messageId, const std::string& subscription,
                         const std::string& ack, const std::string& contentType,
                         const std::string& raw) {
      events.push_back(
          {"MESSAGE", {text, destination, messageId, subscription, ack, contentType, raw}});
    };
    // A RECEIPT carries only its receipt-id besides the raw headers.
    s.OnReceipt = [this](TqzvSTOMP&, const std::string& receiptId, const std::string& raw) {
      events.push_back({"RECEIPT", {receiptId, raw}});
    };
  }
};

// Recorded frames.
const std::string kConnected =
    "CONNECTED\nserver:RabbitMQ/3.10.8\nsession:session-HLdM0mFtqbeEe02_g6tYNQ\n"
    "heart-beat:0,0\nversion:1.2\n\n\0\n"s;
// The raw headers handed to handlers are the frame up to the line end of its last header: the
// blank line, the body, the NUL and the trailer are cut off.
const std::string kConnectedRaw =
    "CONNECTED\nserver:RabbitMQ/3.10.8\nsession:session-HLdM0mFtqbeEe02_g6tYNQ\n"
    "heart-beat:0,0\nversion:1.2\n";
// The trailing line feed after the NUL is the optional trailer, which the reader skips.
const std::string kReceipt = "RECEIPT\nreceipt-id:r-sub\n\n\0\n"s;
const std::string kMessageUtf8 =
    "MESSAGE\nsubscription:sub-0\ndestination:/topic/qzv\n"
    "message-id:T_sub-0@@session-HLdM0mFtqbeEe02_g6tYNQ@@1\nredelivered:false\nreceipt:r-send\n"
    "content-type:text/plain;charset=utf-8\ncontent-length:8\n\nhello \xc3\xa9\0\n"s;
const std::string kMessageUtf8Raw =
    "MESSAGE\nsubscription:sub-0\ndestination:/topic/qzv\n"
    "message-id:T_sub-0@@session-HLdM0mFtqbeEe02_g6tYNQ@@1\nredelivered:false\nreceipt:r-send\n"
    "content-type:text/plain;charset=utf-8\ncontent-length:8\n";
// The NULs inside the five counted octets are body; only the NUL after them ends the frame.
const std::string kMessageNuls =
    "MESSAGE\nsubscription:sub-0\ndestination:/topic/qzv\n"
    "message-id:T_sub-0@@session-HLdM0mFtqbeEe02_g6tYNQ@@2\nredelivered:false\n"
    "content-length:5\n\na\0b\0c\0\n"s;
// The x-esc value reaches handlers with its escapes untouched, as HandlersSeeTheFrameBeingRead
// checks.
const std::string kMessageEscapes =
    "MESSAGE\nsubscription:sub-0\ndestination:/topic/qzv\n"
    "message-id:T_sub-0@@session-HLdM0mFtqbeEe02_g6tYNQ@@3\nredelivered:false\nx-dup:first\n"
    "x-esc:a\\cb\\nc\\\\d\ncontent-length:3\n\nesc\0\n"s;
// The body is 31 characters plus a line feed, which makes up the 32 counted, so the reader must
// keep that line end rather than trim it.
const std::string kErrorLogin =
    "ERROR\nmessage:Bad CONNECT\ncontent-type:text/plain\nversion:1.0,1.1,1.2\n"
    "content-length:32\n\nAccess refused for user 'guest'\n\0\n"s;
const std::string kErrorDestination =
    "ERROR\nmessage:Unknown destination\ncontent-type:text/plain\nversion:1.0,1.1,1.2\n"
    "content-length:135\n\n'/bad/qzv' is not a valid destination.\nValid destination types are: "
    "/temp-queue, /exchange, /topic, /queue, /amq/queue, /reply-queue/.\n\0\n"s;
// The body of kErrorDestination alone, final line feed included, as the ERROR handler should
// receive it.
const std::string kErrorDestinationBody =
    "'/bad/qzv' is not a valid destination.\nValid destination types are: "
    "/temp-queue, /exchange, /topic, /queue, /amq/queue, /reply-queue/.\n";
// HandlersSeeTheFrameBeingRead reads this frame right after kMessageEscapes to show that the
// second frame's headers replace those of the first.
const std::string kMessageAfter =
    "MESSAGE\nsubscription:after\ndestination:/topic/qzv\n"
    "message-id:T_after@@session-wKb1BT4AVoh8DWl9wO8-8g@@1\nredelivered:false\n"
    "content-length:11\n\nafter-error\0\n"s;

// Built on the first call, when the namespace constants it copies are already set; every frame in
// it ends in its NUL and a line feed.
const std::vector<std::string>& RecordedFrames() {
  static const std::vector<std::string> frames = {kConnected,        kReceipt,        kMessageUtf8,
                                                  kMessageNuls,      kMessageEscapes, kErrorLogin,
                                                  kErrorDestination, kMessageAfter};
  return frames;
}

// The next search starts past the inserted text, so a replacement that contains from is not
// replaced again. With "\n" to "\r\n", after a replacement at p the search resumes at p + 2, past
// the new line feed.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
    text.replace(p, from.size(), to);
  return text;
}

// frames counts every frame split off, known or not; heartBeats counts bare line ends; malformed
// means the text ends in a frame that cannot be read.
struct ReadCase {
  const char* name;
  std::string text;
  std::vector<Event> events;
  // frames can exceed the event count: unknown_command_between_frames splits three frames but
  // raises two events.
  int frames, heartBeats;
  bool malformed;
};

std::vector<ReadCase> ReadCases() {
  const Event connected{
      "CONNECTED",
      {"1.2", "RabbitMQ/3.10.8", "session-HLdM0mFtqbeEe02_g6tYNQ", "0,0", kConnectedRaw}};
  const Event receipt{"RECEIPT", {"r-sub", "RECEIPT\nreceipt-id:r-sub\n"}};
  const Event messageUtf8{
      "MESSAGE",
      {"hello \xc3\xa9", "/topic/qzv", "T_sub-0@@session-HLdM0mFtqbeEe02_g6tYNQ@@1", "sub-0", "",
       "text/plain;charset=utf-8", kMessageUtf8Raw}};
  // Longer than 65535 octets, so a content-length beyond the 16-bit range must be read in full.
  const std::string longBody(70000, 'x');
  return {
      // Recorded frames, one per message.
      {"connected", kConnected, {connected}, 1, 0, false},
      {"receipt", kReceipt, {receipt}, 1, 0, false},
      {"message_utf8_with_content_length", kMessageUtf8, {messageUtf8}, 1, 0, false},
      {"message_nuls_inside_counted_body",
       kMessageNuls,
       {{"MESSAGE",
         {"a\0b\0c"s, "/topic/qzv", "T_sub-0@@session-HLdM0mFtqbeEe02_g6tYNQ@@2", "sub-0", "", "",
          "MESSAGE\nsubscription:sub-0\ndestination:/topic/qzv\n"
          "message-id:T_sub-0@@session-HLdM0mFtqbeEe02_g6tYNQ@@2\nredelivered:false\n"
          "content-length:5\n"}}},
       1,
       0,
       false},
      {"error_bad_login_body_keeps_its_line_end",
       kErrorLogin,
       {{"ERROR",
         {"Access refused for user 'guest'\n", "text/plain", "32", "",
          "ERROR\nmessage:Bad CONNECT\ncontent-type:text/plain\nversion:1.0,1.1,1.2\n"
          "content-length:32\n"}}},
       1,
       0,
       false},
      {"error_body_of_several_lines",
       kErrorDestination,
       {{"ERROR",
         {kErrorDestinationBody, "text/plain", "135", "",
          "ERROR\nmessage:Unknown destination\ncontent-type:text/plain\nversion:1.0,1.1,1.2\n"
          "content-length:135\n"}}},
       1,
       0,
       false},
      {"message_70000_octets",
       "MESSAGE\nsubscription:sub-0\ndestination:/topic/qzv\nmessage-id:m\ncontent-length:70000"
       "\n\n" +
           longBody + "\0\n"s,
       {{"MESSAGE",
         {longBody, "/topic/qzv", "m", "sub-0", "", "",
          "MESSAGE\nsubscription:sub-0\ndestination:/topic/qzv\nmessage-id:m\n"
          "content-length:70000\n"}}},
       1,
       0,
       false},
      // Bodies without content-length run to the first NUL and keep their line breaks.
      {"body_without_length_keeps_lines",
       "MESSAGE\ndestination:/q\nmessage-id:1\nsubscription:s\nack:a-1\n\nline 1\nline 2\r\n\0\n"s,
       {{"MESSAGE",
         {"line 1\nline 2\r\n", "/q", "1", "s", "a-1", "",
          "MESSAGE\ndestination:/q\nmessage-id:1\nsubscription:s\nack:a-1\n"}}},
       1,
       0,
       false},
      {"non_numeric_length_reads_to_nul",
       "ERROR\ncontent-length:12a\nreceipt-id:77\n\nbad\nlength\0\n"s,
       {{"ERROR", {"bad\nlength", "", "0", "77", "ERROR\ncontent-length:12a\nreceipt-id:77\n"}}},
       1,
       0,
       false},
      {"signed_length_reads_to_nul",
       "ERROR\ncontent-length:+3\n\nabc\0"s,
       {{"ERROR", {"abc", "", "0", "", "ERROR\ncontent-length:+3\n"}}},
       1,
       0,
       false},
      {"first_content_length_counts",
       "RECEIPT\ncontent-length:0\ncontent-length:3\n\n\0"s,
       {{"RECEIPT", {"", "RECEIPT\ncontent-length:0\ncontent-length:3\n"}}},
       1,
       0,
       false},
      {"empty_body_and_no_trailer",
       "RECEIPT\nreceipt-id:9\n\n\0"s,
       {{"RECEIPT", {"9", "RECEIPT\nreceipt-id:9\n"}}},
       1,
       0,
       false},
      {"header_value_with_colons_and_blanks",
       "RECEIPT\nreceipt-id: a:b:c \n\n\0"s,
       {{"RECEIPT", {" a:b:c ", "RECEIPT\nreceipt-id: a:b:c \n"}}},
       1,
       0,
       false},
      {"headers_are_case_sensitive",
       "RECEIPT\nReceipt-Id:1\n\n\0"s,
       {{"RECEIPT", {"", "RECEIPT\nReceipt-Id:1\n"}}},
       1,
       0,
       false},
      // CR LF line ends.
      {"crlf_connected", Replace(kConnected, "\n", "\r\n"), {connected}, 1, 0, false},
      {"crlf_message_counted_body_keeps_its_crlf",
       "MESSAGE\r\ndestination:/q\r\ncontent-length:4\r\n\r\na\r\nb\0\r\n"s,
       {{"MESSAGE",
         {"a\r\nb", "/q", "", "", "", "", "MESSAGE\ndestination:/q\ncontent-length:4\n"}}},
       1,
       0,
       false},
      // Several frames and heart-beats in one message.
      {"heartbeat_lf", "\n", {}, 0, 1, false},
      {"heartbeat_crlf", "\r\n", {}, 0, 1, false},
      {"several_heartbeats", "\n\r\n\n", {}, 0, 3, false},
      {"heartbeats_before_a_frame", "\n\r\n" + kReceipt, {receipt}, 1, 2, false},
      {"three_frames_in_one_message",
       kConnected + kReceipt + kMessageUtf8,
       {connected, receipt, messageUtf8},
       3,
       0,
       false},
      {"frames_without_trailer_and_with_long_trailer",
       "RECEIPT\nreceipt-id:r-sub\n\n\0"s + kConnected + "\n\r\n\n" + kReceipt,
       {receipt, connected, receipt},
       3,
       0,
       false},
      {"unknown_command_between_frames",
       kReceipt + "BOGUS\nx:1\n\nbody\0\n"s + kReceipt,
       {receipt, receipt},
       3,
       0,
       false},
      // Malformed and truncated texts raise nothing for the broken frame.
      {"length_past_the_end",
       "MESSAGE\ndestination:/q\ncontent-length:10\n\nabc\0\n"s,
       {},
       0,
       0,
       true},
      {"length_short_of_the_nul",
       "MESSAGE\ndestination:/q\ncontent-length:2\n\nabc\0\n"s,
       {},
       0,
       0,
       true},
      {"length_overflowing",
       "MESSAGE\ncontent-length:99999999999999999999999\n\nabc\0"s,
       {},
       0,
       0,
       true},
      {"length_without_room_for_nul", "MESSAGE\ncontent-length:3\n\nabc"s, {}, 0, 0, true},
      {"no_nul", "MESSAGE\ndestination:/q\n\nbody\n", {}, 0, 0, true},
      {"no_empty_line", "CONNECTED\nversion:1.2\n", {}, 0, 0, true},
      {"command_only", "CONNECTED", {}, 0, 0, true},
      {"nul_among_headers", "CONNECTED\nversion:1.2\0\n\n\0\n"s, {}, 0, 0, true},
      {"lone_cr", "\r", {}, 0, 0, true},
      {"good_frame_then_truncated", kReceipt + kMessageUtf8.substr(0, 60), {receipt}, 1, 0, true},
      {"empty_text", "", {}, 0, 0, false},
  };
}

TEST(STOMPReader, Cases) {
  for (const ReadCase& c : ReadCases()) {
    SCOPED_TRACE(c.name);
    // Each case is read by a TqzvWSSTOMPMessage with handlers, then by a plain TqzvSTOMP with
    // none.
    TqzvWSSTOMPMessage stomp;
    Recorder rec(stomp);
    TqzvSTOMPReadResult r = stomp.ReadFrames(c.text);
    EXPECT_EQ(rec.events, c.events);
    EXPECT_EQ(r.Frames, c.frames);
    // Recognised counts only known frames, so it matches the events even where Frames is higher.
    EXPECT_EQ(r.Recognised, static_cast<int>(c.events.size()));
    EXPECT_EQ(r.HeartBeats, c.heartBeats);
    EXPECT_EQ(r.Malformed, c.malformed);
    if (c.malformed) {
      // After a malformed text the object holds no frame, even when a whole frame came first, as
      // in good_frame_then_truncated.
      EXPECT_TRUE(stomp.Headers().empty());
      EXPECT_TRUE(stomp.Body().empty());
    }
    // Read reports whether a known frame was read, whether or not handlers are assigned.
    TqzvSTOMP bare;
    EXPECT_EQ(bare.Read(c.text), !c.events.empty());
  }
}

// Every proper prefix of a recorded frame that stops before its NUL is malformed (or empty):
// nothing is raised and nothing past the end is read (the sanitizer build checks the latter).
TEST(STOMPReader, EveryTruncationOfARecordedFrameIsMalformed) {
  for (const std::string& frame : RecordedFrames()) {
    // rfind finds the NUL that ends the frame, not the NULs inside the body of kMessageNuls.
    size_t nul = frame.rfind('\0');
    ASSERT_NE(nul, std::string::npos);
    // Prefix lengths run from 1 up to the one that drops only the NUL; the empty prefix is left
    // out because the empty text is not malformed.
    for (size_t cut = 1; cut <= nul; ++cut) {
      // A copy of exactly the prefix, so that a read past its end is a heap overflow.
      std::string prefix = frame.substr(0, cut);
      TqzvSTOMP stomp;
      Recorder rec(stomp);
      TqzvSTOMPReadResult r = stomp.ReadFrames(prefix);
      ASSERT_TRUE(r.Malformed) << frame.substr(0, 20) << " cut at " << cut;
      ASSERT_TRUE(rec.events.empty());
    }
    // Cut after the NUL: whole.
    TqzvSTOMP stomp;
    // nul + 1 keeps the NUL and drops the trailer, which a frame may omit.
    EXPECT_TRUE(stomp.Read(frame.substr(0, nul + 1)));
  }
}

// A byte stream (STOMP over plain TCP): every prefix of the recorded frames, sent back to back
// with heart-beats between them, splits into whole frames and the start of the next one,
// never into a malformed frame; the whole frames read back as the frames themselves.
TEST(STOMPReader, StreamPrefixesEndOnAFrameBoundary) {
  // Where a prefix may end in whole frames: after a heart-beat, after a frame's NUL, after each
  // line end of its trailer.
  std::string stream = "\n";
  // The empty prefix and the prefix holding the leading heart-beat are both whole.
  std::vector<size_t> boundaries = {0, 1};
  for (const std::string& frame : RecordedFrames()) {
    // A frame is whole as soon as its NUL is in; its trailer may still follow.
    boundaries.push_back(stream.size() + frame.rfind('\0') + 1);
    stream += frame;
    boundaries.push_back(stream.size());
    // A CR LF heart-beat between frames; a cut between its CR and LF leaves the whole length at
    // the previous boundary, because a lone CR can still become a line end.
    stream += "\r\n";
    boundaries.push_back(stream.size());
  }
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    const std::string prefix = stream.substr(0, cut);  // exactly the prefix: no over-read
    bool malformed = true;
    // Preset to true so the assertion shows the function clears it.
    const size_t whole = STOMPWholeFramesLength(prefix, malformed);
    ASSERT_FALSE(malformed) << "cut at " << cut;
    // The expected length is the largest boundary not past the cut; a cut anywhere inside the
    // first frame gives 1, the leading heart-beat only.
    size_t expected = 0;
    for (size_t b : boundaries)
      if (b <= cut) expected = b;
    ASSERT_EQ(whole, expected) << "cut at " << cut;
  }
}

// What no further octets can make well-formed is malformed at once; what they can is kept.
TEST(STOMPReader, StreamTailsThatCanStillEndAndThoseThatCannot) {
  // A counted body that is still short, such as 4 of 5 octets, can still end; one whose counted
  // octets are followed by anything but NUL cannot, whatever arrives later.
  const struct {
    const char* name;
    std::string text;
    size_t whole;
    bool malformed;
  } cases[] = {
      {"lone_cr", "\r", 0, false},
      {"headers_not_ended", "MESSAGE\ndestination:/q", 0, false},
      {"body_without_nul", "MESSAGE\n\nbody", 0, false},
      {"counted_body_short", "MESSAGE\ncontent-length:5\n\nab\0c"s, 0, false},
      {"counted_body_without_nul", "MESSAGE\ncontent-length:2\n\nab", 0, false},
      {"frame_then_start", kReceipt + "MESS", kReceipt.size(), false},
      {"nul_among_headers", "MESSAGE\nid:1\0\n\n\0"s, 0, true},
      {"nul_in_unended_header", "MESSAGE\nid:1\0"s, 0, true},
      {"counted_body_without_its_nul", "MESSAGE\ncontent-length:2\n\nabc\0"s, 0, true},
      {"frame_then_malformed", kReceipt + "X\ny\0z\n\n\0"s, kReceipt.size(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Preset to the opposite of the expected value, so a function that never sets the flag fails.
    bool malformed = !c.malformed;
    EXPECT_EQ(STOMPWholeFramesLength(c.text, malformed), c.whole);
    EXPECT_EQ(malformed, c.malformed);
  }
}

TEST(STOMPReader, HandlersSeeTheFrameBeingRead) {
  TqzvSTOMP stomp;
  std::vector<std::string> seen;
  // The handler captures seen and stomp by reference; both live until the end of the test.
  stomp.OnMessage = [&](TqzvSTOMP& sender, const std::string&, const std::string&,
                        const std::string&, const std::string&, const std::string&,
                        const std::string&, const std::string&) {
    EXPECT_EQ(&sender, &stomp);
    // HeaderValue gives an empty string for a header the frame lacks, which is why the second
    // frame yields two empty fields first.
    seen.push_back(sender.HeaderValue("x-dup") + "|" + sender.HeaderValue("x-esc") + "|" +
                   sender.HeaderValue("redelivered") + "|" + sender.HeaderValue("message-id"));
  };
  // Both frames come in one text, and the handler runs once for each, in order.
  ASSERT_TRUE(stomp.Read(kMessageEscapes + kMessageAfter));
  ASSERT_EQ(seen.size(), 2u);
  // The first of a repeated header wins; escapes are passed on as received.
  EXPECT_EQ(seen[0], "first|a\\cb\\nc\\\\d|false|T_sub-0@@session-HLdM0mFtqbeEe02_g6tYNQ@@3");
  EXPECT_EQ(seen[1], "||false|T_after@@session-wKb1BT4AVoh8DWl9wO8-8g@@1");
  // Afterwards the object holds the last frame.
  EXPECT_EQ(stomp.Headers().front(), "MESSAGE");
  EXPECT_EQ(stomp.Body(), "after-error");
  EXPECT_EQ(stomp.HeaderContentLength(), 11);
  EXPECT_EQ(stomp.HeaderSubscription(), "after");
  EXPECT_EQ(stomp.HeaderValue("MESSAGE"), "");  // the command line is no header
}

TEST(STOMPReader, NamedHeaderAccessors) {
  TqzvSTOMP stomp;
  // Read returns false because X is not a known command, yet the frame's headers are still held
  // for the accessors below.
  ASSERT_FALSE(stomp.Read(
      "X\nack:a\ncontent-length:0\ncontent-type:c\ndestination:d\nheart-beat:h\nmessage-id:m\n"
      "receipt-id:r\nserver:s\nsession:e\nsubscription:u\nversion:v\n\n\0"s));
  // Each value is a single distinct letter, so the joined result shows each accessor reading its
  // own header.
  EXPECT_EQ(stomp.HeaderACK() + stomp.HeaderContentType() + stomp.HeaderDestination() +
                stomp.HeaderHeartBeat() + stomp.HeaderMessageId() + stomp.HeaderReceiptId() +
                stomp.HeaderServer() + stomp.HeaderSession() + stomp.HeaderSubscription() +
                stomp.HeaderVersion(),
            "acdhmrseuv");
  EXPECT_EQ(stomp.HeaderContentLength(), 0);
  // An unknown command keeps its lines for lookup.
  EXPECT_EQ(stomp.RawHeaders().substr(0, 2), "X\n");
  // Content-length outside the 32-bit range reads as 0 (the frame itself is whole here).
  ASSERT_TRUE(stomp.Read("ERROR\ncontent-length:x\ncontent-length:4294967296\n\n\0"s));
  EXPECT_EQ(stomp.HeaderContentLength(), 0);
}

// What the builders make, a broker-style reader takes back unchanged.
TEST(STOMPReader, BuiltFramesReadBack) {
  TqzvSTOMP builder;
  // The body holds a line feed, a NUL and a CR LF, so it reads back whole only through the
  // content-length the builder writes.
  const std::string body = "two\nlines\0and a NUL\r\n"s;
  std::string sent = builder.Send("/topic/qzv", body, "text/plain", "tx");
  // sent begins with the four letters SEND, so swapping them for MESSAGE keeps the builder's
  // headers and body as a broker would deliver them.
  std::string asMessage = "MESSAGE" + sent.substr(4);
  TqzvSTOMP reader;
  Recorder rec(reader);
  ASSERT_TRUE(reader.Read(asMessage));
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].args[0], body);
  EXPECT_EQ(rec.events[0].args[1], "/topic/qzv");
  // The content type is the sixth argument of a MESSAGE event, after ack, in the order Recorder
  // stores them.
  EXPECT_EQ(rec.events[0].args[5], "text/plain");
  // Headers without a named accessor, such as transaction, stay readable through HeaderValue.
  EXPECT_EQ(reader.HeaderValue("transaction"), "tx");
}

}  // namespace
}  // namespace qzv
