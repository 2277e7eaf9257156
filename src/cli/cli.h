// kavo-cli: asks a running relay server whether it answers, sends chat, shows the frames a
// client receives, asks its status service whether the relay is healthy, and checks a settings
// file with the server's own reader. Everything but the process entry lives in kavo_cli_core
// for the tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "protocol/protocol.h"

namespace kavo::cli {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // refused, timed out, closed, or no answer; health: unhealthy
constexpr int kExitUsage = 2;
// health: the status service gave no answer (nothing listens, no HTTP, time-out). The same
// number as bad arguments: neither says anything about the room's health.
constexpr int kExitUnreachable = 2;
constexpr int kExitUnreadable = 2;  // check: the settings file is not there or cannot be read
// ping: connected, but the server never answered: all 64 sessions are taken (the connection
// waits in the listen queue) or the server is stuck.
constexpr int kExitNotServed = 3;

// A command is a row of the table in cli_args.cpp: its name, usage, help, options and
// arguments; RunCommand runs it.
enum class Command { Ping, Chat, Watch, Health, Check };

struct Options {
  Command command = Command::Ping;
  bool help = false;  // print the command's help and exit 0
  std::string host;
  std::uint16_t port = 0;  // host byte order
  std::string text;        // chat
  std::string file;        // check: the settings file (empty: the one beside kavo-cli)
  int timeoutMs = 3000;
  long count = 0;             // watch: stop after this many frames (0: never)
  bool showKeepalive = true;  // watch: print the server's empty 'P' frames too
  std::string path;           // health: the request target
  std::string settingsFile;   // health: the status service that this settings file names
};

struct ParseResult {
  std::optional<Options> options;  // nothing: bad arguments, `error` says why
  std::string error;
  std::string usage;  // the usage line of the command concerned
};

// argv[0] is the program name.
ParseResult ParseArguments(int argc, const char* const* argv);
// Full help for a command (or the program when `command` is nothing).
std::string HelpText(std::optional<Command> command);

// "HOST:PORT" split at its last colon; false when either part is missing or the port is not
// a decimal number from 1 to 65535.
bool ParseEndpoint(const std::string& text, std::string* host, std::uint16_t* port);
// "3", "2.5s", "500ms": a time-out in milliseconds, from 1 ms to one hour; -1 when invalid.
int ParseTimeout(const std::string& text);

// ---- health ---------------------------------------------------------------------------------
constexpr const char* kDefaultHealthUrl = "http://127.0.0.1:8080/healthz";
// "http://HOST[:PORT][/PATH]", "http://" optional: port 80 and path /healthz when left out.
// False, with the reason in *error, for another scheme or a bad host or port.
bool ParseHealthUrl(const std::string& text, std::string* host, std::uint16_t* port,
                    std::string* path, std::string* error);
// The status service a settings file turns on, as the server reads its [Status] section: an
// empty or any-address Server is asked on 127.0.0.1. False, with the reason, when the file
// cannot be read or turns the service off.
bool StatusEndpointOf(const std::string& settingsFile, std::string* host, std::uint16_t* port,
                      std::string* error);
// The status line and body of an HTTP answer; false when `response` holds no status line.
bool ParseHttpAnswer(const std::string& response, int* status, std::string* body);

// ---- Frames (encoded and split by the format's own codec) ------------------------------------
using kavo::EncodeFrame;
using kavo::Frame;
using kavo::FrameSplitter;

// One line describing a frame: its command, source session, numbers and, by command, the
// chat text, both station addresses of a tunnelled frame, or the first payload bytes.
std::string DescribeFrame(const Frame& frame);

// ---- Commands -------------------------------------------------------------------------------
// Each prints its results to `out` and its failures to `err`, and returns the exit code.
int RunCommand(const Options& options, std::FILE* out, std::FILE* err);
// health: asks the status service over HTTP; never a session of the relay. StartSockets done.
int RunHealth(const Options& options, std::FILE* out, std::FILE* err);
// check: the settings file read as a server reads it. 0 when a server starts on it as written,
// 1 when it does not or reads a value otherwise than written, 2 when it cannot be read.
int RunCheck(const Options& options, std::FILE* out, std::FILE* err);
// The whole program: parses, runs, and maps bad arguments to a usage line and exit code 2.
int Main(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

}  // namespace kavo::cli
