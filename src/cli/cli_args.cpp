// kavo-cli's arguments: the table of commands with their options and help, and the parsing
// of a command line against it.
#include <cerrno>
#include <cstdlib>

#include "cli/cli.h"

namespace kavo::cli {
namespace {

// One hour in milliseconds, the largest time-out ParseTimeout accepts; 3,600,000 fits easily in an
// int, so the final cast there cannot overflow.
constexpr int kMaxTimeoutMs = 3600 * 1000;

// Options a command takes, as bits of CommandInfo::options.
constexpr unsigned kTimeout = 1u << 0;
// Each option has its own bit, so a command's accepted options are one mask in
// CommandInfo::options and ParseArguments tests membership with a single &.
constexpr unsigned kCount = 1u << 1;
constexpr unsigned kNoKeepalive = 1u << 2;
constexpr unsigned kSettings = 1u << 3;

// Maps an option word to its bit. takesValue decides two things: whether "--name=value" is
// allowed, and whether a bare "--name" consumes the next argv word.
struct OptionInfo {
  unsigned bit;
  const char* name;
  bool takesValue;
};
// Names match exactly, with no abbreviations. An option found here is still refused for a command
// whose mask lacks its bit.
const OptionInfo kOptionTable[] = {{kTimeout, "--timeout", true},
                                   {kCount, "--count", true},
                                   {kNoKeepalive, "--no-keepalive", false},
                                   {kSettings, "--settings", true}};

// What follows the options: how many words, and what they are (read in ParseArguments).
enum class Arguments { Endpoint, EndpointAndText, OptionalUrl, OptionalFile };

// One row per command: how it is found on the command line, what its help prints, and how
// ParseArguments checks what follows it.
struct CommandInfo {
  Command command;
  const char* name;
  const char* usage;
  const char* help;
  // Mask of the option bits above; any other option is reported as unknown for this command.
  unsigned options;
  // Selects the branch at the end of ParseArguments that checks the positional words.
  Arguments arguments;
};

// Searched by FindCommand by name and by InfoOf by enumerator. InfoOf falls back to the first row,
// so ping must stay first. The 4080-byte chat limit in the help text is the one ParseArguments
// enforces.
const CommandInfo kCommands[] = {
    {Command::Ping, "ping", "usage: kavo-cli ping [--timeout T] HOST:PORT",
     "Connects as a client, sends a ping frame and waits for the server's answer; prints\n"
     "the round trip. It takes a session for a moment, which the server's console and\n"
     "figures show: to watch a room's health, use 'kavo-cli health'.\n"
     "Exit code 0 when the server answered; 1 when the connection was refused or closed,\n"
     "or none came about in time; 3 when the connection was made but not served: all\n"
     "64 sessions are taken (a full room) or the server is stuck; 2 for bad arguments.\n"
     "\n"
     "  --timeout T   give up after T for connecting and for the answer each\n"
     "                (seconds, or with a unit: 2.5s, 500ms; default 3s)\n",
     kTimeout, Arguments::Endpoint},
    {Command::Chat, "chat", "usage: kavo-cli chat [--timeout T] HOST:PORT TEXT",
     "Sends TEXT as a chat frame, which the server relays to every client and logs,\n"
     "and waits until the server relays it back; prints the session it was sent from.\n"
     "TEXT goes out byte for byte, at most 4080 bytes; put -- before a TEXT that starts\n"
     "with a dash.\n"
     "\n"
     "  --timeout T   give up after T for connecting and for the relayed copy each\n"
     "                (seconds, or with a unit: 2.5s, 500ms; default 3s)\n",
     kTimeout, Arguments::EndpointAndText},
    {Command::Watch, "watch",
     "usage: kavo-cli watch [--timeout T] [--count N] [--no-keepalive] HOST:PORT",
     "Connects as a client that sends nothing but its answers to the server's pings, and\n"
     "prints every frame it receives, one line each: command letter, source session,\n"
     "sequence and acknowledgement numbers, payload size, then the chat text, both\n"
     "station addresses of a tunnelled frame (to= destination, from= source) or the\n"
     "first payload bytes. Runs until the server closes the connection (exit code 1) or\n"
     "it is interrupted.\n"
     "\n"
     "  --timeout T      give up connecting after T (seconds, or 500ms; default 3s)\n"
     "  --count N        exit with code 0 after printing N frames\n"
     "  --no-keepalive   leave out the server's keepalive pings (P with no payload)\n",
     kTimeout | kCount | kNoKeepalive, Arguments::Endpoint},
    {Command::Health, "health", "usage: kavo-cli health [--timeout T] [--settings FILE | URL]",
     "Asks the server's status service whether the relay works: GET /healthz, which\n"
     "answers 200 while the accept loop and every session's threads make progress. It\n"
     "never takes a session, so it works in a full room and leaves no console line.\n"
     "URL is http://HOST[:PORT][/PATH] (default http://127.0.0.1:8080/healthz; without\n"
     "a port, 80; without a path, /healthz; /readyz asks whether a slot is free too).\n"
     "Exit code 0 for a 2xx answer, 1 for any other answer (unhealthy), 2 when no\n"
     "answer came (nothing listens, not HTTP, time-out) or for bad arguments.\n"
     "\n"
     "  --settings FILE  ask the status service that FILE's [Status] section turns on\n"
     "                   (Server, on 127.0.0.1 when empty or 0.0.0.0, and Port)\n"
     "  --timeout T      give up after T for connecting and for the answer each\n"
     "                   (seconds, or with a unit: 2.5s, 500ms; default 3s)\n",
     kTimeout | kSettings, Arguments::OptionalUrl},
    {Command::Check, "check", "usage: kavo-cli check [FILE]",
     "Reads a settings file as the server reads it, with the server's own reader, and\n"
     "prints what a server would take from it (address and port, every limit, the access\n"
     "lists, the status service), every value it would read otherwise than written or leave\n"
     "off and why, keys it does not know, and warnings. Without FILE, the file of the server\n"
     "executable beside kavo-cli, or of the installed one (PREFIX/lib/kavo/kavo.srv for\n"
     "PREFIX/bin/kavo-cli: /etc/kavo/kavo.ini through its link). Exit code 0 when a server\n"
     "starts on it (notes or not), 1 when a server would not start on it, 2 when the file\n"
     "is not there or cannot be read, or no FILE was given and no server was found.\n",
     kTimeout, Arguments::OptionalFile},
};

// Given with errors that occur before a command is known (none given, or an unknown one) and as
// the first line of the program help.
const char kProgramUsage[] =
    "usage: kavo-cli {ping|chat|watch} [OPTIONS] HOST:PORT [TEXT] | "
    "kavo-cli health [--settings FILE | URL] | "
    "kavo-cli check [FILE]";

// Linear search; nullptr for an unknown name, which ParseArguments reports as an unknown option.
const OptionInfo* FindOption(const std::string& name) {
  for (const OptionInfo& option : kOptionTable) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

// Exact, case-sensitive match: "Ping" is an unknown command.
const CommandInfo* FindCommand(const std::string& name) {
  for (const CommandInfo& info : kCommands) {
    if (name == info.name) return &info;
  }
  return nullptr;
}

const CommandInfo& InfoOf(Command command) {
  for (const CommandInfo& info : kCommands) {
    if (info.command == command) return info;
  }
  return kCommands[0];
}

// Leaves `options` empty, which is how callers tell bad arguments from success. The caller picks
// the program or the command usage line.
ParseResult Fail(std::string error, const char* usage) {
  ParseResult result;
  result.error = std::move(error);
  result.usage = usage;
  return result;
}

// Digits only, so there is no sign or space, and at most 9 of them, so strtol cannot overflow a
// long. "0" and "000" parse to 0 and are then refused by the > 0 test, although *count has already
// been written.
bool ParseCount(const std::string& text, long* count) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  *count = std::strtol(text.c_str(), nullptr, 10);
  return *count > 0;
}

}  // namespace

// Splits at the last colon: "a:b:80" gives host "a:b" and port 80. colon == 0 refuses an empty
// host, and the last test refuses an empty port.
bool ParseEndpoint(const std::string& text, std::string* host, std::uint16_t* port) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  const std::string digits = text.substr(colon + 1);
  // Five digits at most keeps `value` small before the range check. "00080" still passes as 80,
  // while "65536" and "0" are refused below.
  if (digits.size() > 5) return false;
  long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  *host = text.substr(0, colon);
  *port = static_cast<std::uint16_t>(value);
  return true;
}

// "ms" is tested before "s" so that "500ms" is not read as "500m" with a seconds suffix. With no
// suffix the number means seconds, so "2.5s" and "2.5" both give 2.5 × 1000 = 2500.
int ParseTimeout(const std::string& text) {
  std::string number = text;
  double scale = 1000.0;
  if (number.size() > 2 && number.compare(number.size() - 2, 2, "ms") == 0) {
    number.resize(number.size() - 2);
    scale = 1.0;
  } else if (number.size() > 1 && number.back() == 's') {
    number.pop_back();
  }
  // Twelve characters is ample for any value under an hour and keeps strtod's input short.
  if (number.empty() || number.size() > 12) return -1;
  int dots = 0;
  for (char c : number) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return -1;
    }
  }
  // A lone "." has no digits. ".5" (500 ms) and "5." (5000 ms) are accepted, since strtod reads
  // both.
  if (dots > 1 || number == ".") return -1;
  const double milliseconds = std::strtod(number.c_str(), nullptr) * scale;
  // The result is truncated: "1.9ms" gives 1, "0.5ms" is refused as below 1, and "3601" seconds is
  // refused as over an hour.
  if (milliseconds < 1.0 || milliseconds > kMaxTimeoutMs) return -1;
  return static_cast<int>(milliseconds);
}

// Per-command help is the usage line, a blank line, then the table's help text. The program help
// below is written out by hand, so a new row in kCommands needs a line here too.
std::string HelpText(std::optional<Command> command) {
  if (command) {
    const CommandInfo& info = InfoOf(*command);
    return std::string(info.usage) + "\n\n" + info.help;
  }
  std::string text =
      std::string(kProgramUsage) + "\n\nTalks to a KAVO relay server as a client.\n\n";
  text += "  ping HOST:PORT         is the server there? prints the round trip\n";
  text += "  chat HOST:PORT TEXT    sends a chat line to every client\n";
  text += "  watch HOST:PORT        prints every frame a client receives\n";
  text += "  health [URL]           asks the status service whether the relay works\n";
  text += "  health --settings FILE the same, at the status service FILE's [Status] turns on\n";
  text += "  check [FILE]           what a server would take from a settings file\n\n";
  text += "HOST is an IPv4 address or a host name. 'kavo-cli COMMAND --help' tells more.\n";
  return text;
}

// After argv[1], option words and positional words may come in any order until "--". Options take
// "--name value" or "--name=value". When the same option is repeated, the last one wins.
ParseResult ParseArguments(int argc, const char* const* argv) {
  if (argc < 2) return Fail("no command given", kProgramUsage);
  const std::string first = argv[1];
  // Program help: the command stays at its default (Ping) and `usage` is the program line. No
  // further words are looked at.
  if (first == "--help" || first == "-h" || first == "help") {
    ParseResult result;
    result.options = Options{};
    result.options->help = true;
    result.usage = kProgramUsage;
    return result;
  }
  const CommandInfo* info = FindCommand(first);
  if (info == nullptr) return Fail("unknown command '" + first + "'", kProgramUsage);

  Options options;
  options.command = info->command;
  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    // A lone "-" or any word without a leading dash is positional, and so is every word after
    // "--".
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // "-h" is the only short form; any other single-dash word reaches FindOption and fails as
    // unknown.
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    std::string name = arg;
    std::optional<std::string> value;
    // Splits at the first '=', so "--settings=a=b.ini" names the file "a=b.ini".
    const std::size_t equals = arg.find('=');
    if (equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    }
    const OptionInfo* option = FindOption(name);
    // Three cases give the same message: an unknown name, an option this command does not take,
    // and a value given to a flag, such as "--no-keepalive=1".
    if (option == nullptr || (info->options & option->bit) == 0 || (value && !option->takesValue)) {
      return Fail("unknown option '" + arg + "'", info->usage);
    }
    // The next word is taken even when it starts with a dash: "--timeout -5" takes "-5", which
    // ParseTimeout then refuses.
    if (option->takesValue && !value) {
      if (i + 1 >= argc) return Fail(name + " needs a value", info->usage);
      value = argv[++i];
    }
    if (option->bit == kTimeout) {
      options.timeoutMs = ParseTimeout(*value);
      if (options.timeoutMs < 0) {
        return Fail("bad time-out '" + *value + "' (seconds, or with a unit: 2.5s, 500ms)",
                    info->usage);
      }
    } else if (option->bit == kCount) {
      if (!ParseCount(*value, &options.count)) {
        return Fail("bad count '" + *value + "' (a number from 1 on)", info->usage);
      }
    } else if (option->bit == kNoKeepalive) {
      options.showKeepalive = false;
    } else if (option->bit == kSettings) {
      // Refuses an empty value, whether written "--settings=" or given as an empty next word.
      if (value->empty()) return Fail("--settings needs a file", info->usage);
      options.settingsFile = *value;
    }
  }

  ParseResult result;
  result.usage = info->usage;
  // A help request skips every check on positional words, so "ping --help" succeeds without
  // HOST:PORT.
  if (options.help) {
    result.options = options;
    return result;
  }
  // check takes zero or one word. Without one, `file` stays empty, meaning the default file.
  if (info->arguments == Arguments::OptionalFile) {
    if (positional.size() > 1) {
      return Fail("unexpected argument '" + positional[1] + "'", info->usage);
    }
    if (!positional.empty()) options.file = positional[0];
    result.options = options;
    return result;
  }
  if (info->arguments == Arguments::OptionalUrl) {
    if (positional.size() > 1) {
      return Fail("unexpected argument '" + positional[1] + "'", info->usage);
    }
    // Only one way of naming the status service is allowed.
    if (!positional.empty() && !options.settingsFile.empty()) {
      return Fail("give either --settings or a URL", info->usage);
    }
    std::string error;
    // With neither a URL nor --settings, the default URL is parsed, so host, port and path are
    // always filled in when settingsFile is empty. With --settings they stay unset here.
    const std::string url = positional.empty() ? kDefaultHealthUrl : positional[0];
    if (options.settingsFile.empty() &&
        !ParseHealthUrl(url, &options.host, &options.port, &options.path, &error)) {
      return Fail("bad URL '" + url + "' (" + error + ")", info->usage);
    }
    result.options = options;
    return result;
  }
  // ping and watch need exactly one word, and chat needs two.
  const std::size_t wanted = info->arguments == Arguments::EndpointAndText ? 2 : 1;
  if (positional.size() < wanted) {
    // With no words the endpoint is missing; with one word (only possible for chat) the text is.
    return Fail(positional.empty() ? "HOST:PORT missing" : "TEXT missing", info->usage);
  }
  if (positional.size() > wanted) {
    return Fail("unexpected argument '" + positional[wanted] + "'", info->usage);
  }
  if (!ParseEndpoint(positional[0], &options.host, &options.port)) {
    return Fail("bad address '" + positional[0] + "' (HOST:PORT, port 1 to 65535)", info->usage);
  }
  if (info->arguments == Arguments::EndpointAndText) {
    options.text = positional[1];
    // These limits match the chat help text: TEXT must be non-empty and at most 4080 bytes.
    if (options.text.empty()) return Fail("TEXT is empty", info->usage);
    if (options.text.size() > 4080) return Fail("TEXT is longer than 4080 bytes", info->usage);
  }
  result.options = options;
  return result;
}

}  // namespace kavo::cli
