// The load generator's frames: checking client connections, payloads and their counters.
#include "load_frames.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace bench {
namespace {

// Pattern bytes repeat every 255 positions and take the values 1..255.
constexpr int kPatternPeriod = 255;
constexpr std::size_t kInCapacity = 1u << 18;  // 256 KiB
// Compact slides unread bytes to the front only once less than this is free at the tail.
constexpr std::size_t kReadChunk = 1u << 16;
// Only this many failures are printed; all of them are counted.
constexpr int kErrorsShown = 10;

// pattern[k] = 1 + k % 255: no zero, and never the run 3C 45 3E.
struct Pattern {
  // The array is one period longer than the largest frame, so any offset below 255 plus any
  // position within a frame stays inside it.
  std::uint8_t bytes[kPatternPeriod + kavo::kMaxFrameBytes];
  Pattern() {
    for (std::size_t k = 0; k < sizeof bytes; ++k) {
      bytes[k] = static_cast<std::uint8_t>(1 + k % kPatternPeriod);
    }
  }
};
const Pattern kPattern;

// Gives the start of a frame's pattern slice from its sender and counter: counter 2 from client 1
// gives (62 + 17) % 255 = 79. Neighbouring counters therefore carry shifted bytes, so a payload
// paired with another frame's counter usually fails the pattern check.
std::size_t PatternOffset(int sourceClient, std::uint32_t counter) {
  return (static_cast<std::size_t>(counter) * 31u + static_cast<std::size_t>(sourceClient) * 17u) %
         kPatternPeriod;
}

// Shared by all threads; the mutex only keeps printed lines whole.
std::atomic<std::uint64_t> errorCount{0};
std::mutex errorMutex;
const char* programName = "kavo-bench";

}  // namespace

const Mac kBroadcastMac = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The station address of a client index; its last byte is index + 1, so client 0's address ends in
// 0x01.
Mac StationMac(int index) {
  return Mac{0x02, 0x4B, 0x56, 0x4F, 0x01, static_cast<std::uint8_t>(index + 1)};
}

// The inverse of StationMac: gives the client index for an address of the bench's form and -1 for
// any other, the broadcast address included.
int ClientOfMac(const std::uint8_t* mac) {
  if (mac[0] != 0x02 || mac[1] != 0x4B || mac[2] != 0x56 || mac[3] != 0x4F || mac[4] != 0x01) {
    return -1;
  }
  if (mac[5] < 1 || mac[5] > kMaxClients) return -1;
  return mac[5] - 1;
}

// Writes the counter as four base-255 digits, most significant first, each plus 1 so that no byte
// is 0: 256 becomes 01 01 02 02. Values below 255^4 survive the round trip.
void PutCounter(std::uint8_t* out, std::uint32_t counter) {
  for (int i = 3; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(1 + counter % 255u);
    counter /= 255u;
  }
}

// Reverses PutCounter; a 0 byte cannot come from it and makes the read fail.
bool GetCounter(const std::uint8_t* in, std::uint32_t& counter) {
  std::uint64_t value = 0;
  for (int i = 0; i < 4; ++i) {
    if (in[i] == 0) return false;
    value = value * 255u + static_cast<std::uint64_t>(in[i] - 1);
  }
  counter = static_cast<std::uint32_t>(value);
  return true;
}

// Uses the same digit scheme over kStampBytes bytes for a time in nanoseconds.
void PutStamp(std::uint8_t* out, std::uint64_t nanoseconds) {
  for (int i = kStampBytes - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(1 + nanoseconds % 255u);
    nanoseconds /= 255u;
  }
}

bool GetStamp(const std::uint8_t* in, std::uint64_t& nanoseconds) {
  std::uint64_t value = 0;
  for (int i = 0; i < kStampBytes; ++i) {
    if (in[i] == 0) return false;
    value = value * 255u + static_cast<std::uint64_t>(in[i] - 1);
  }
  nanoseconds = value;
  return true;
}

// The payload holds the destination station at offset 0, the source station at 6 and the counter
// at 12. From kMinBenchPayload on comes the pattern slice for this sender and counter, indexed by
// position, so CheckTunnel can compare any tail of it.
void FillPayload(std::uint8_t* payload, int size, const Mac& destination, int sourceClient,
                 std::uint32_t counter) {
  const Mac source = StationMac(sourceClient);
  std::memcpy(payload, destination.data(), 6);
  std::memcpy(payload + 6, source.data(), 6);
  PutCounter(payload + 12, counter);
  if (size > kMinBenchPayload) {
    std::memcpy(payload + kMinBenchPayload,
                kPattern.bytes + PatternOffset(sourceClient, counter) + kMinBenchPayload,
                static_cast<std::size_t>(size - kMinBenchPayload));
  }
}

// Counts every failure; prints the first kErrorsShown and, with the last of those, a note that the
// rest are only counted.
void ReportError(const std::string& where, const std::string& what) {
  const std::uint64_t n = ++errorCount;
  if (n <= kErrorsShown) {
    std::lock_guard<std::mutex> guard(errorMutex);
    std::fprintf(stderr, "%s: check failed on %s: %s\n", programName, where.c_str(), what.c_str());
    if (n == kErrorsShown) std::fprintf(stderr, "%s: further failures only counted\n", programName);
  }
}

std::uint64_t ErrorCount() { return errorCount.load(); }

void SetProgramName(const char* name) { programName = name; }

// Monotonic seconds, used for deadlines and intervals; this is not wall-clock time.
double Now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::uint64_t NowNanoseconds() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

// The input buffer has a fixed 256 KiB; the output buffer starts at 64 KiB and grows in
// QueueFrame.
Conn::Conn(int fd, std::string name) : fd_(fd), name_(std::move(name)), in_(kInCapacity) {
  out_.resize(1u << 16);
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

// Clears O_NONBLOCK and limits each recv and send to waitSeconds: 0.2 becomes 0 s and 200000 µs. A
// recv that times out then fails with EAGAIN, which Receive reports as 0.
void Conn::SetBlocking(double waitSeconds) {
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  timeval wait{};
  wait.tv_sec = static_cast<time_t>(waitSeconds);
  wait.tv_usec = static_cast<suseconds_t>((waitSeconds - static_cast<double>(wait.tv_sec)) * 1e6);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
}

// Appends one frame (header, payload, end marker) to the output buffer without sending it. The
// header's sequence numbers this connection's sent frames from 1, and its acknowledgement is the
// number of frames parsed from this connection so far.
void Conn::QueueFrame(char command, std::uint8_t source, const std::uint8_t* payload, int size) {
  const std::size_t bytes = static_cast<std::size_t>(size) + kavo::kMinFrameBytes;
  // An emptied buffer starts again at offset 0.
  if (outStart_ == outEnd_) outStart_ = outEnd_ = 0;
  if (out_.size() - outEnd_ < bytes) {
    if (outStart_ > 0) {
      std::memmove(out_.data(), out_.data() + outStart_, outEnd_ - outStart_);
      outEnd_ -= outStart_;
      outStart_ = 0;
    }
    // When compacting is not enough, the buffer grows to the needed size plus its old size.
    if (out_.size() - outEnd_ < bytes) out_.resize(outEnd_ + bytes + out_.size());
  }
  kavo::FrameHeader header{};
  header.command = command;
  header.source = source;
  header.payloadLength = static_cast<std::int16_t>(size);
  header.sequence = ++sentCount_;
  header.acknowledgement = receivedCount_;
  std::uint8_t* at = out_.data() + outEnd_;
  std::memcpy(at, &header, kavo::kFrameHeaderBytes);
  if (size > 0) std::memcpy(at + kavo::kFrameHeaderBytes, payload, static_cast<std::size_t>(size));
  std::memcpy(at + kavo::kFrameHeaderBytes + size, kavo::kFrameMarker, kavo::kFrameMarkerBytes);
  outEnd_ += bytes;
}

// Sends until the buffer is empty or the socket would block, returning true in both cases, with
// bytes possibly still pending. The first failure is reported, and the connection then stays
// failed.
bool Conn::Flush() {
  while (outStart_ < outEnd_) {
    const ssize_t n = ::send(fd_, out_.data() + outStart_, outEnd_ - outStart_, MSG_NOSIGNAL);
    if (n > 0) {
      outStart_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0 && errno == EINTR) continue;
    if (!failed_) ReportError(name_, std::string("send failed: ") + std::strerror(errno));
    if (ended_.empty()) ended_ = std::strerror(errno);
    failed_ = true;
    return false;
  }
  outStart_ = outEnd_ = 0;
  return true;
}

// Repeats Flush and waits for writability until nothing is pending or the deadline passes.
bool Conn::FlushAll(double deadline) {
  while (PendingBytes() > 0) {
    if (!Flush()) return false;
    if (PendingBytes() == 0) break;
    const double left = deadline - Now();
    if (left <= 0) {
      ReportError(name_, "time-out while sending");
      failed_ = true;
      return false;
    }
    // The poll waits for the time left plus 1 ms, so the wait never rounds down to a zero-time
    // spin.
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
  }
  return true;
}

// Drops consumed input. An empty buffer resets all offsets; otherwise unread bytes move to the
// front only when the tail has less than kReadChunk free. A move invalidates payload pointers from
// earlier NextFrame calls.
void Conn::Compact() {
  if (inStart_ == inEnd_) {
    inStart_ = inEnd_ = searchFrom_ = 0;
    return;
  }
  if (in_.size() - inEnd_ < kReadChunk && inStart_ > 0) {
    std::memmove(in_.data(), in_.data() + inStart_, inEnd_ - inStart_);
    inEnd_ -= inStart_;
    searchFrom_ -= inStart_;
    inStart_ = 0;
  }
}

// Reads once into the tail of the input buffer. Returns 1 for data, 0 when nothing is ready, and
// -1 for end of stream, an error, or an earlier close or failure.
int Conn::Receive() {
  if (closed_ || failed_) return -1;
  Compact();
  for (;;) {
    const ssize_t n = ::recv(fd_, in_.data() + inEnd_, in_.size() - inEnd_, 0);
    if (n > 0) {
      inEnd_ += static_cast<std::size_t>(n);
      return 1;
    }
    if (n == 0) {
      closed_ = true;
      if (ended_.empty()) ended_ = "eof";
      return -1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    ReportError(name_, std::string("receive failed: ") + std::strerror(errno));
    if (ended_.empty()) ended_ = std::strerror(errno);
    failed_ = true;
    return -1;
  }
}

// Takes the next complete frame from bytes already received, without reading the socket; its
// payload points into the input buffer and is valid only until the next Receive. Each frame is
// checked for its size, a sequence one above the last, a matching length field, and an
// acknowledgement that neither falls nor exceeds the frames sent. Failures are reported but the
// frame is still returned. Pings are counted and skipped unless wantPings is set.
bool Conn::NextFrame(Frame& frame, bool wantPings) {
  for (;;) {
    const std::size_t unread = inEnd_ - inStart_;
    if (unread < static_cast<std::size_t>(kavo::kMinFrameBytes)) return false;
    // The format's own search: from the 13th byte of the frame on, never by the length field;
    // bytes already searched without a hit are not searched again.
    const std::uint8_t* base = in_.data();
    const int count = static_cast<int>(unread);
    const int from = static_cast<int>(std::max(searchFrom_, inStart_) - inStart_);
    const int found = kavo::FindFrameEnd(base + inStart_, count, 0, count,
                                         std::max(from, kavo::kFrameHeaderBytes));
    if (found < 0) {
      // A marker may begin in the last three bytes and end in the next receive.
      searchFrom_ = inEnd_ - std::min<std::size_t>(unread, kavo::kFrameMarkerBytes - 1);
      // Unread bytes longer than any frame and still without a marker cannot form a frame, so the
      // input is dropped and the connection is marked failed.
      if (unread > static_cast<std::size_t>(kavo::kMaxFrameBytes)) {
        ReportError(name_,
                    "no end marker within " + std::to_string(kavo::kMaxFrameBytes) + " bytes");
        failed_ = true;
        inStart_ = inEnd_ = searchFrom_ = 0;
      }
      return false;
    }
    // found is the frame's length from inStart_, marker included, so the payload is whatever lies
    // between the header and the marker.
    const std::size_t end = inStart_ + static_cast<std::size_t>(found);
    const std::size_t frameBytes = end - inStart_;
    std::memcpy(&frame.header, base + inStart_, kavo::kFrameHeaderBytes);
    frame.payload = base + inStart_ + kavo::kFrameHeaderBytes;
    frame.payloadBytes = static_cast<int>(frameBytes) - kavo::kMinFrameBytes;
    inStart_ = end;
    searchFrom_ = end;
    ++framesChecked_;

    const kavo::FrameHeader& h = frame.header;
    if (frameBytes > static_cast<std::size_t>(kavo::kMaxFrameBytes)) {
      ReportError(name_, "frame of " + std::to_string(frameBytes) + " bytes");
    }
    if (h.sequence != lastSequence_ + 1) {
      ++numberingBreaks_;
      ReportError(name_, "sequence " + std::to_string(h.sequence) + " after " +
                             std::to_string(lastSequence_));
    }
    lastSequence_ = h.sequence;
    // Pings are counted here too; QueueFrame sends this count as its acknowledgement.
    ++receivedCount_;
    if (h.payloadLength != frame.payloadBytes) {
      ReportError(name_, "length field " + std::to_string(h.payloadLength) + " for " +
                             std::to_string(frame.payloadBytes) + " payload bytes");
    }
    if (h.acknowledgement < lastAck_ || h.acknowledgement > sentCount_) {
      ++numberingBreaks_;
      ReportError(name_, "acknowledgement " + std::to_string(h.acknowledgement) + " (before " +
                             std::to_string(lastAck_) + ", sent " + std::to_string(sentCount_) +
                             ")");
    }
    lastAck_ = h.acknowledgement;
    if (h.command == kavo::command::kPing) {
      ++pingsSeen_;
      if (frame.payloadBytes != 0) ReportError(name_, "keepalive ping with a payload");
      if (!wantPings) continue;
    }
    return true;
  }
}

// Waits until a frame arrives by combining NextFrame, Receive and poll; returns false on failure,
// close or deadline, each reported once.
bool Conn::WaitFrame(Frame& frame, double deadline, bool wantPings) {
  for (;;) {
    if (NextFrame(frame, wantPings)) return true;
    if (failed_) return false;
    const int got = Receive();
    if (got > 0) continue;
    if (got < 0) {
      if (!failed_) ReportError(name_, "connection closed while a frame was awaited");
      failed_ = true;
      return false;
    }
    const double left = deadline - Now();
    if (left <= 0) {
      ReportError(name_, "time-out while a frame was awaited");
      failed_ = true;
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
  }
}

// Checks a relayed bench frame in a fixed order, reports only the first mismatch and returns -1.
// On success it returns the counter and, when asked, stores the sending client's index in
// fromClient.
long long CheckTunnel(const Conn& conn, const Frame& frame, const Expect& expect, int* fromClient) {
  const kavo::FrameHeader& h = frame.header;
  std::string what;
  std::uint32_t counter = 0;
  int from = -1;
  // The pattern comparison starts after the fixed head and any time stamp, since a stamp is not
  // taken from the pattern.
  const int patternFrom = kMinBenchPayload + expect.stampBytes;
  if (h.command != expect.command) {
    what = std::string("command '") + h.command + "', expected '" + expect.command + "'";
  } else if (frame.payloadBytes != expect.size) {
    what = "payload of " + std::to_string(frame.payloadBytes) + " bytes, expected " +
           std::to_string(expect.size);
  } else if (frame.payloadBytes < kMinBenchPayload) {
    what = "payload too short";
  } else if (expect.destination != nullptr &&
             std::memcmp(frame.payload, expect.destination->data(), 6) != 0) {
    what = "wrong destination address";
  } else if ((from = ClientOfMac(frame.payload + 6)) < 0) {
    what = "unknown source address";
  } else if (expect.fromClient >= 0 && from != expect.fromClient) {
    what =
        "from client " + std::to_string(from) + ", expected " + std::to_string(expect.fromClient);
  } else if (from == expect.self) {
    what = "own frame came back";
  } else if (!GetCounter(frame.payload + 12, counter)) {
    what = "bad counter bytes";
  } else {
    // The expected source byte is a fixed one if given, else the table entry for the sender; with
    // neither, the source byte is not checked.
    const int wantSource = expect.sourceByte >= 0           ? expect.sourceByte
                           : expect.sourceByteOf != nullptr ? expect.sourceByteOf[from]
                                                            : -1;
    if (wantSource >= 0 && h.source != wantSource) {
      what = "source byte " + std::to_string(h.source) + ", expected " + std::to_string(wantSource);
    } else if (frame.payloadBytes > patternFrom &&
               std::memcmp(frame.payload + patternFrom,
                           kPattern.bytes + PatternOffset(from, counter) + patternFrom,
                           static_cast<std::size_t>(frame.payloadBytes - patternFrom)) != 0) {
      what = "payload pattern damaged (counter " + std::to_string(counter) + ")";
    }
  }
  if (!what.empty()) {
    ReportError(conn.name(), what);
    return -1;
  }
  if (fromClient != nullptr) *fromClient = from;
  return counter;
}

}  // namespace bench
