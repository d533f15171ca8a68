// The base of the console's command front ends: the shared command document, the member
// accessors the command handlers use, the one output routine every printed line goes
// through, the base usage text and the start-up (the remote-console switches).
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qzvJSON.h"

namespace qzv {

// Writes one line (Text and a line end) to standard output as one write and flushes it.
// Lines from several threads never interleave. May be called from any thread. While the line
// editor shows its prompt, the line is handed to it, which prints it above the line being
// edited and redraws that line (SetConsoleLineSink).
void WriteConsoleLine(std::string_view text);
// A line that is not JSON (the listening and connect notices, the server's own errors): on
// standard output, or on standard error in quiet mode. Any thread.
void WriteConsoleNotice(std::string_view text);
// Quiet mode (--quiet): standard output carries JSON lines only. Set once at start.
void SetConsoleQuiet(bool quiet);
bool ConsoleQuiet();
// Where WriteConsoleLine hands its lines while the line editor owns the terminal (null: print
// them directly). The sink runs under the output lock: it must not print through
// WriteConsoleLine itself.
// Set and cleared by the line editor, under the output lock (RunUnderConsoleOutputLock) when
// lines held by the sink are printed at the same time.
using TqzvConsoleLineSink = void (*)(std::string_view line);
void SetConsoleLineSink(TqzvConsoleLineSink sink);
// Runs f holding the lock that orders every console line.
void RunUnderConsoleOutputLock(void (*f)());

// The error line of the console: {"event": "error", "description": "<Text as a JSON string
// body>"}.
std::string ConsoleErrorLine(std::string_view Text);

// Splits the bytes a raw TCP remote console sent into commands. received is appended to
// pending; every complete JSON object or array (strings and nesting followed) and every
// complete line of other text (up to LF, or up to the next "{" or "[") is moved to commands in
// order, white space between them skipped; what is left incomplete stays in pending for the
// next bytes. The shell words HELP and EXIT count as complete without a line end. False when
// pending grew beyond maxPending: it is dropped then (the commands before it are kept).
bool SplitRemoteCommands(std::string& pending, std::string_view received,
                         std::vector<std::string>& commands, size_t maxPending);

// A JSON string body (the text between the quotes of a string value) with its escapes decoded:
// \" \\ \/ \b \f \n \r \t and \uXXXX (a surrogate pair gives one character; a lone
// surrogate gives U+FFFD) in UTF-8. A backslash that starts no valid escape stays as it is.
std::string DecodeJSONStringBody(std::string_view body);

// The program's start parameters (without the program name), set once by the program entry
// before any front end reads them.
void SetProgramParameters(int argc, const char* const* argv);
const std::vector<std::string>& ProgramParameters();

// Finds a start switch given with "-" or "/" (the name compared without regard to case).
// The value is the next parameter unless that begins with a switch character (then empty),
// or the rest of the parameter after the name, without one leading ":".
bool FindSwitch(const std::vector<std::string>& params, std::string_view name, std::string& value);
// Finds a switch that must be exactly the parameter (no value).
bool FindSwitch(const std::vector<std::string>& params, std::string_view name);

// What the start parameters ask of the program entry before the console starts: the usage
// text (--help, -help, -h, /?), the version (--version, -version), quiet output (--quiet,
// -quiet), or nothing. unknown is the
// first parameter that is neither a known switch nor the value of one (empty when all are).
struct TqzvStartRequest {
  bool help = false;
  bool version = false;
  bool quiet = false;  // --quiet: no banner, only JSON lines on standard output
  std::string unknown;
};
TqzvStartRequest CheckStartParameters(const std::vector<std::string>& params);

class TqzvWSServer;
class TqzvWSConnection;

class TqzvCommandLog {
 public:
  TqzvCommandLog();
  TqzvCommandLog(const TqzvCommandLog&) = delete;
  TqzvCommandLog& operator=(const TqzvCommandLog&) = delete;
  // Stops the remote-console server (a front end calls StopServer first in its own destructor,
  // so no remote command reaches a half-destroyed front end).
  virtual ~TqzvCommandLog();

  // The command document, created (empty, free-standing) on first use. JSONDocument and
  // ReadJSONValue take the command lock, so a handler may call them from any thread; they
  // wait while another thread runs a command.
  std::shared_ptr<IqzvJSON> JSONDocument();
  // The nested document of aParent when given, else the command document.
  std::shared_ptr<IqzvJSON> ResolveJSONContainer(const std::shared_ptr<IqzvObjectJSON>& aParent);
  // The value of the first member aName in ResolveJSONContainer(aParent): unassigned when
  // there is none; the text of the nested document for an object or a list (a list's nested
  // document is marked as an array); a string's text with its escapes decoded
  // (DecodeJSONStringBody); else the stored value. The document keeps the text as typed. Any
  // error during the lookup gives an empty string.
  // With aParent null the command document itself is searched, so a handler that passes a
  // missing "params" member finds members at the top level.
  TqzvJSONValue ReadJSONValue(std::string_view aName,
                              const std::shared_ptr<IqzvObjectJSON>& aParent = nullptr);

  virtual bool IsOff(std::string_view Text) const;
  virtual bool IsOn(std::string_view Text) const;

  // The output routine: one line to standard output, then to the remote consoles
  // (BroadcastLine). Any thread.
  virtual void DoLog(const std::string& Text);
  // Reads aJSON into the command document (malformed text raises nothing and leaves a
  // partial or empty document), then runs DoProcessJSON. Catches nothing. Calls from several
  // threads (standard input, remote consoles) run one after the other.
  virtual void DoJSON(std::string_view aJSON);
  // Runs one command line as DoJSON does; an error the command raises (a value that is not a
  // number, ...) is printed as an error line naming the command, and the session goes on.
  void RunCommand(std::string_view aJSON);
  // Prints the usage text; front ends print this base text first and append their own.
  virtual void DoHelp();
  // Reads the remote-console switches from the program's start parameters: -server (exactly),
  // -server.ip (default "127.0.0.1": all addresses only for "*" or "0.0.0.0"; an empty value
  // raises EConvertError) and -server.port (default "8080"). A port that is not a decimal
  // integer raises EConvertError. With -server, starts the server (StartServer) and prints the
  // listening notice with the address and port actually bound.
  void Initialize();
  virtual void Initialize(const std::vector<std::string>& params);
  // Closes every remote console and joins the server's threads; idempotent. Not from a remote
  // command.
  void StopServer();
  // The remote-console server, or null.
  TqzvWSServer* Server() const { return FServer.get(); }

 protected:
  // Runs the command now in the command document. REQUIRES: the command lock is held (it is,
  // inside DoJSON).
  virtual void DoProcessJSON() = 0;

  // Starts the remote-console server on ip ("*" or "0.0.0.0" for all addresses) and port;
  // true when it listens, with listening set to the "address:port" bound.
  virtual bool StartServer(const std::string& ip, const std::string& portText, int port,
                           std::string& listening);

  // Hands a line printed by DoLog to the remote consoles: queued here, written by the
  // broadcasting thread, so a remote console that stops reading never stalls the caller.
  // Raw TCP consoles get each line with LF after it.
  virtual void BroadcastLine(const std::string& Text);

  // Serialises DoJSON (reading a command into the shared document and processing it) across
  // the threads that run commands. Recursive: a command may run a command.
  std::recursive_mutex FCommandLock;

 private:
  void BroadcastLoop();
  // A remote console's command (a WebSocket message) or bytes (a raw TCP console).
  void RunRemoteCommand(TqzvWSConnection* Connection, const std::string& Text);
  void RunRemoteBytes(TqzvWSConnection* Connection, const std::string& Bytes);
  // HELP from a remote console: the usage text to that console only.
  void AnswerRemoteHelp(TqzvWSConnection* Connection, bool raw);

  std::shared_ptr<IqzvJSON> FJSON;        // guarded by FCommandLock
  std::unique_ptr<TqzvWSServer> FServer;  // set by Initialize on the main thread, then read only
  // Lines waiting for the remote consoles, and the thread that writes them. At most
  // kBroadcastBacklog lines wait; beyond that the oldest are dropped.
  static constexpr size_t kBroadcastBacklog = 65536;
  std::mutex FBroadcastLock;
  std::condition_variable FBroadcastReady;
  std::deque<std::string> FBroadcastQueue;  // guarded by FBroadcastLock
  bool FBroadcastStop = false;              // guarded by FBroadcastLock
  std::thread FBroadcaster;
  // The raw TCP consoles (by GUID), and the incomplete command each has sent so far. An entry
  // is made by the peer's accept and dropped at its end; the peer's own thread is the only
  // one that changes its pending text. A leaf lock.
  static constexpr size_t kMaxPendingCommand = 4u << 20;
  std::mutex FRawLock;
  std::map<std::string, std::string> FRawPending;  // guarded by FRawLock
  // Notified when a remote console leaves (StopServer waits for the close handshakes). The
  // waiter holds FGoneLock while it counts (FRawLock, then the server's peer list, each
  // released at once); nothing else is taken under it.
  std::mutex FGoneLock;
  std::condition_variable FRemoteGone;
  static constexpr int32_t kRemoteCloseCode = 1001;  // going away
  static constexpr int kRemoteCloseWaitMs = 2000;
};

}  // namespace qzv
