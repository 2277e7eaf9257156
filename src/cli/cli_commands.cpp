// kavo-cli's relay commands: ping, chat and watch, each a short client session against a server;
// and the dispatch of every command.
#include <chrono>
#include <string>

#include "cli/cli.h"
#include "diag/diag.h"
#include "platform/platform.h"

namespace kavo::cli {
namespace {

using Clock = std::chrono::steady_clock;

// Copies the text's characters as bytes, so a payload sent can later be compared byte for byte
// with the payload of a received frame.
std::vector<unsigned char> Bytes(const std::string& text) {
  return std::vector<unsigned char>(text.begin(), text.end());
}

// Every error of a command is one line on err, prefixed with the program name.
void Fail(std::FILE* err, const std::string& message) {
  std::fprintf(err, "kavo-cli: %s\n", message.c_str());
}

// One client connection: frames out numbered 1, 2, 3 ..., frames in cut at their markers.
class Connection {
 public:
  // What Receive ended with: Frame means *frame was filled; TimedOut means the deadline passed
  // first; Closed and Failed also set the error text.
  enum class Got { Frame, TimedOut, Closed, Failed };

  Connection() = default;
  // The socket is closed here, not in Open, so a socket that was opened but could not connect is
  // still closed when the Connection goes.
  ~Connection() {
    if (socket_ != platform::kInvalidSocket) platform::CloseSocket(socket_);
  }
  // Not copyable, so two objects never close the same socket.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The endpoint text is set before anything can fail, so every later message names host:port,
  // even when the host cannot be resolved.
  bool Open(const Options& options, std::string* error) {
    endpoint_ = options.host + ":" + std::to_string(options.port);
    const std::uint32_t address = platform::ResolveIPv4(options.host.c_str());
    if (address == platform::kAddressNone) {
      *error = "cannot resolve '" + options.host + "' to an IPv4 address";
      return false;
    }
    socket_ = platform::OpenTcpSocket();
    if (socket_ == platform::kInvalidSocket) {
      *error = DescribeSocketError("cannot open a socket", 0);
      return false;
    }
    // The connect is bounded by options.timeoutMs, and a timeout is reported apart from other
    // connect errors.
    if (platform::ConnectSocket(socket_, address, platform::HostToNet16(options.port),
                                options.timeoutMs) != 0) {
      if (platform::LastSocketError() == platform::kErrTimedOut) {
        *error = "no connection to " + endpoint_ + " within " + Millis(options.timeoutMs);
      } else {
        *error = DescribeSocketError(("cannot connect to " + endpoint_).c_str(), 0);
      }
      return false;
    }
    // Small frames are sent at once rather than held back to be joined with later bytes, so one
    // request frame is not delayed while its answer is awaited.
    platform::SetNoDelay(socket_, 1);
    return true;
  }

  const std::string& endpoint() const { return endpoint_; }

  // Each frame carries the next sequence number (1 for the first) and, as its acknowledgement, the
  // count of frames received so far. Example: after three frames came in, the second send carries
  // seq=2 ack=3.
  bool Send(char command, const std::vector<unsigned char>& payload, std::string* error) {
    const std::vector<unsigned char> bytes =
        EncodeFrame(command, 0, nextSequence_++, framesReceived_, payload);
    std::size_t sent = 0;
    // A send may take only part of the bytes, so the rest is sent until all went; zero or an error
    // is a failure.
    while (sent < bytes.size()) {
      const int n =
          platform::SendSocket(socket_, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
      if (n <= 0) {
        *error = DescribeSocketError(("cannot send to " + endpoint_).c_str(), 0);
        return false;
      }
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next frame before `deadline` (none: wait for ever).
  Got Receive(std::optional<Clock::time_point> deadline, Frame* frame, std::string* error) {
    for (;;) {
      // Frames already buffered are handed out first, one per call, so one read that held several
      // frames does not wait on the socket again.
      if (std::optional<Frame> next = splitter_.Next()) {
        // This count is what the next Send reports as its acknowledgement.
        ++framesReceived_;
        *frame = std::move(*next);
        return Got::Frame;
      }
      if (splitter_.Overflowing()) {
        *error = endpoint_ + " sent 64 KiB without a frame end: not a relay server?";
        return Got::Failed;
      }
      // With no deadline the wait runs in 60-second slices and simply loops, so it never ends on
      // time alone.
      int waitMs = 60000;
      if (deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        // The time left is taken again on each pass, so the deadline bounds the whole call.
        // Example: with 2000 ms and 1500 ms already spent on reads, the next wait is at most 500
        // ms.
        if (left.count() <= 0) return Got::TimedOut;
        waitMs = static_cast<int>(left.count());
      }
      const int ready = platform::WaitReadable(socket_, waitMs);
      // The wait ran out with nothing to read; the loop checks the deadline again.
      if (ready == 0) continue;
      if (ready < 0) {
        *error = DescribeSocketError(("cannot wait for " + endpoint_).c_str(), 0);
        return Got::Failed;
      }
      unsigned char buffer[8192];
      const int n = platform::ReceiveSocket(socket_, buffer, sizeof buffer);
      // A read of zero bytes is the peer's orderly close.
      if (n == 0) {
        *error = endpoint_ + " closed the connection";
        return Got::Closed;
      }
      if (n < 0) {
        *error = DescribeSocketError(("connection to " + endpoint_ + " failed").c_str(), 0);
        return Got::Failed;
      }
      // New bytes go to the splitter; the next pass tries to cut a frame from them.
      splitter_.Append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Example: 2000 gives "2000 ms".
  static std::string Millis(int ms) { return std::to_string(ms) + " ms"; }

 private:
  platform::SocketHandle socket_ = platform::kInvalidSocket;
  std::string endpoint_;
  FrameSplitter splitter_;
  std::int32_t nextSequence_ = 1;
  std::int32_t framesReceived_ = 0;
};

// Waits for the first frame that `wanted` accepts, passing over the others (keepalive pings,
// traffic of other clients). Exit code kExitOk when one came.
// `silentCode` is the exit code when nothing came in time.
template <typename Accept>
int AwaitFrame(Connection& connection, const Options& options, const char* what, Accept wanted,
               Frame* frame, std::FILE* err, int silentCode = kExitFailed) {
  // The deadline is fixed once, so frames that are passed over do not extend the wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
  std::string error;
  for (;;) {
    switch (connection.Receive(deadline, frame, &error)) {
      case Connection::Got::Frame:
        if (wanted(*frame)) return kExitOk;
        continue;
      case Connection::Got::TimedOut:
        Fail(err, std::string("no ") + what + " from " + connection.endpoint() + " within " +
                      Connection::Millis(options.timeoutMs) +
                      ": connected, but not served (a room whose 64 sessions are all taken "
                      "leaves new clients waiting; 'kavo-cli health' asks its status service)");
        // Ping passes kExitNotServed here, telling a server that took the connection but never
        // answered apart from a failed connection.
        return silentCode;
      case Connection::Got::Closed:
      case Connection::Got::Failed:
        Fail(err, error);
        return kExitFailed;
    }
  }
}

int RunPing(Connection& connection, const Options& options, std::FILE* out, std::FILE* err) {
  // A payload of our own tells our answer apart from anything else that arrives.
  const std::vector<unsigned char> payload = Bytes("kavo-cli ping");
  std::string error;
  // The clock starts before the send, so the time printed covers sending, the server's answer and
  // any frames passed over meanwhile.
  const auto start = Clock::now();
  if (!connection.Send('P', payload, &error)) {
    Fail(err, error);
    return kExitFailed;
  }
  Frame answer;
  // Only a 'p' frame carrying exactly the payload sent counts as the answer.
  const int code = AwaitFrame(
      connection, options, "answer",
      [&](const Frame& frame) { return frame.command == 'p' && frame.payload == payload; }, &answer,
      err, kExitNotServed);
  if (code != kExitOk) return code;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::fprintf(out, "answer from %s: time=%.3f ms\n", connection.endpoint().c_str(), ms);
  return kExitOk;
}

int RunChat(Connection& connection, const Options& options, std::FILE* out, std::FILE* err) {
  const std::vector<unsigned char> text = Bytes(options.text);
  std::string error;
  if (!connection.Send('C', text, &error)) {
    Fail(err, error);
    return kExitFailed;
  }
  // The server relays chat to every client, the sender too: our own copy confirms it.
  Frame copy;
  // Only a 'c' frame whose payload equals the text sent counts; its source field is then printed
  // as this client's session.
  const int code = AwaitFrame(
      connection, options, "relayed copy of the chat",
      [&](const Frame& frame) { return frame.command == 'c' && frame.payload == text; }, &copy,
      err);
  if (code != kExitOk) return code;
  std::fprintf(out, "sent to %s as session %u\n", connection.endpoint().c_str(),
               static_cast<unsigned>(copy.source));
  return kExitOk;
}

// Runs until the connection ends or options.count lines were printed; there is no deadline, as
// Receive is given none.
int RunWatch(Connection& connection, const Options& options, std::FILE* out, std::FILE* err) {
  std::fprintf(err, "watching %s\n", connection.endpoint().c_str());
  // Flushed so the watching line shows before the possibly endless wait.
  std::fflush(err);
  long printed = 0;
  std::string error;
  Frame frame;
  for (;;) {
    // Any outcome other than a frame, a close included, ends the watch with kExitFailed and the
    // reason Receive set.
    if (connection.Receive(std::nullopt, &frame, &error) != Connection::Got::Frame) {
      Fail(err, error);
      return kExitFailed;
    }
    // The answer is the watcher's only traffic: it keeps an idle limit from closing it, and it
    // is sent before the line is printed so that the round trip the server measures stays short.
    if (frame.command == 'P' && !connection.Send('p', frame.payload, &error)) {
      Fail(err, error);
      return kExitFailed;
    }
    // An empty 'P' is a keepalive: it was answered above but is neither printed nor counted unless
    // showKeepalive is set.
    if (!options.showKeepalive && frame.command == 'P' && frame.payload.empty()) continue;
    std::fprintf(out, "%s\n", DescribeFrame(frame).c_str());
    std::fflush(out);
    // A count of zero or less means no limit; only printed lines count towards it.
    if (options.count > 0 && ++printed >= options.count) return kExitOk;
  }
}

}  // namespace

int RunCommand(const Options& options, std::FILE* out, std::FILE* err) {
  // Check only reads a file, so it runs without the socket library.
  if (options.command == Command::Check) return RunCheck(options, out, err);
  if (const int code = platform::StartSockets(); code != 0) {
    Fail(err, DescribeSocketError("the socket library cannot start", code));
    return kExitFailed;
  }
  // Stays kExitFailed when Open fails, whose reason was already printed.
  int result = kExitFailed;
  if (options.command == Command::Health) {
    result = RunHealth(options, out, err);
  } else {
    // The Connection lives in this block, so its socket is closed before StopSockets runs.
    Connection connection;
    std::string error;
    if (!connection.Open(options, &error)) {
      Fail(err, error);
    } else if (options.command == Command::Ping) {
      result = RunPing(connection, options, out, err);
    } else if (options.command == Command::Chat) {
      result = RunChat(connection, options, out, err);
    } else {
      // Any command not handled above is taken as watch.
      result = RunWatch(connection, options, out, err);
    }
  }
  // Reached on every path once StartSockets succeeded, failures included.
  platform::StopSockets();
  return result;
}

int Main(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  const ParseResult parsed = ParseArguments(argc, argv);
  if (!parsed.options) {
    std::fprintf(err, "kavo-cli: %s\n%s\n", parsed.error.c_str(), parsed.usage.c_str());
    return kExitUsage;
  }
  // Help is for the whole program when the first argument is a help word, else for the parsed
  // command. Example: "kavo-cli --help" gives the program's help, "kavo-cli ping --help" that of
  // ping.
  if (parsed.options->help) {
    const bool program =
        argc >= 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h" ||
                      std::string(argv[1]) == "help");
    std::fputs(
        HelpText(program ? std::nullopt : std::optional<Command>(parsed.options->command)).c_str(),
        out);
    return kExitOk;
  }
  return RunCommand(*parsed.options, out, err);
}

}  // namespace kavo::cli
