// The console program: prints the banner, lets the front end start (the remote-console
// server when asked), then runs one command per line of standard input until "EXIT" or the
// end of the input. A command's own error is printed as an error line and the session goes
// on. At the end what is open is ended as a user would (EndSession); the exit code says how
// the last connect went. With the remote-console server, the end of the input leaves the
// server running until SIGINT or SIGTERM. An error of the start-up is printed as
// "ClassName: message" and ends the program with exit code 1.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "qzvBase_Exceptions.h"
#include "qzvBase_Helpers.h"
#include "qzvCommand.h"
#include "qzvLineInput.h"
#include "qzvWebSocket_Messages.h"
#include "uSTOMPClient.h"

namespace {

std::string Upper(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// SIGINT and SIGTERM end the program as EXIT does (close frames included): the handler only
// wakes the input loop.
void OnStopSignal(int) {
  qzv::TqzvLineInput::Interrupt();
}

void CatchStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

int Run() {
  if (!qzv::ConsoleQuiet())
    for (const char* line : qzv::msg::kConsoleBanner) qzv::WriteConsoleLine(line);
  auto& console = qzv::STOMPCommandLog();
  console.Initialize();
  qzv::TqzvLineInput input;
  std::string line;
  while (input.ReadLine(line)) {
    const std::string word = Upper(line);
    if (word == "EXIT") break;
    if (word == "HELP")
      console.DoHelp();
    else
      console.RunCommand(line);
  }
  // A service reads no input: the remote consoles keep it running until it is told to stop.
  if (input.AtEnd() && console.Server() != nullptr) input.WaitForInterrupt();
  console.EndSession();
  // Remote consoles end before the front end's clients do.
  console.StopServer();
  return console.ExitCode();
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  qzv::SetProgramParameters(argc, argv);
  CatchStopSignals();
  const qzv::TqzvStartRequest request = qzv::CheckStartParameters(qzv::ProgramParameters());
  if (!request.unknown.empty()) {
    const std::string text =
        qzv::FormatMessage(qzv::msg::kConsoleUnknownParameter, request.unknown);
    std::fprintf(stderr, "%s\n", text.c_str());
    return 2;
  }
  qzv::SetConsoleQuiet(request.quiet);
  if (request.version) {
    qzv::WriteConsoleLine(qzv::msg::kConsoleVersion);
    return 0;
  }
  if (request.help) {
    for (const char* line : qzv::msg::kConsoleStartSwitches) qzv::WriteConsoleLine(line);
    qzv::STOMPCommandLog().DoHelp();
    return 0;
  }
  try {
    return Run();
  } catch (const qzv::Exception& e) {
    // The message may quote what was typed: escaped like every other line's values.
    qzv::WriteConsoleLine(std::string(e.ClassName()) + ": " + qzv::JSONEscapeLineValue(e.what()));
  } catch (const std::exception& e) {
    qzv::WriteConsoleLine(std::string("Exception: ") + qzv::JSONEscapeLineValue(e.what()));
  } catch (...) {
    qzv::WriteConsoleLine("Exception: unknown error");
  }
  return 1;
}
