// The road of one frame, socket to socket: a session's two workers, the receive pump and the
// drain, the frame reader, the dispatcher, the frame writer with its send batch and send
// helper, and the start of a session's workers. The road is told at the top of
// session_workers.cpp, where a frame enters; the limits an operator can turn on are in
// limits.h.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "protocol/protocol.h"
#include "session/session.h"

namespace kavo {

// ---- Session start --------------------------------------------------------------------------
// Opens a prepared (Ready) slot on its accepted socket and starts its keepalive and network
// workers. A socket that cannot be made ready gives the slot back; a worker that cannot be
// started closes the session again at once; so there is no failure to report. Accept loop.
void StartSession(Session& session);
enum class AcceptOutcome { Accepted, Failed, Refused };
// Prepares the Free slot `session`, accepts the next connection from `listener` into it and
// starts it. A connection for which `admit` (may be nullptr) says no is closed again before
// its session starts, and the slot stays Free; so does the slot when accept fails, with the
// socket error left as the thread's last one. Accept loop only.
AcceptOutcome AcceptSession(Session& session, platform::SocketHandle listener,
                            bool (*admit)(const platform::PeerAddress& peer) = nullptr);

// Starts the two workers of a session taken over from a process before, whose slot was opened
// again (ReopenSession) with their counts. A worker that cannot be started closes it.
void ResumeSessionWorkers(Session& session);

// ---- Crashes on demand, for tests ------------------------------------------------------------
// [Debug] CrashOnChat and CrashAfterResume, taken at start only, before any worker runs: the
// process aborts as it relays a chat frame whose text is `chatText` (empty: never), and right
// after it took over a room with at least one connection. They show the crash-loop breaker at
// work; with neither set nothing changes.
void SetDebugCrashes(const std::string& chatText, bool afterResume);
bool CrashAfterResumeSet();
// Aborts the process after `line` has reached the console.
[[noreturn]] void CrashOnPurpose(const std::string& line);

// ---- Hand-over ------------------------------------------------------------------------------
// The room goes to a next process: from now on every worker leaves its session as it stands,
// at the end of the pass it is in, without closing it; the workers are woken to do so. Accept
// loop, once.
void BeginHandOver();
bool HandingOver();
// Session workers still running, in all slots.
int RunningWorkers();

// ---- Workers --------------------------------------------------------------------------------
// The session's network worker: waits for its socket's events, receives and relays, drains
// its send ring, and closes the session when its loop ends. Holds one count of the slot,
// given to it by StartSession, and leaves it as it ends.
void NetworkWorker(Session& session);
// The session's keepalive worker: every 3 s, enforces the limits and pings a quiet client.
// Holds one count of the slot like the network worker.
void KeepaliveWorker(Session& session);
// Whether the keepalive worker, waking at `now`, pings: nothing has been received or tried for
// longer than the quiet time.
bool KeepaliveDue(const Session& session, std::int32_t now);
// One receive into the session's receive ring, under its receive lock, then the frames it
// completed are taken out and relayed with no lock held. The session's own network worker
// only. Returns what the receive returned: bytes, 0 at the end of the stream, or -1 (the
// session is Failed unless the socket would block); or kReceiveHeldBack, without a receive,
// when the client has used up its share (MaxBytesPerSecond) for now.
constexpr int kReceiveHeldBack = -2;
int PumpReceive(Session& session);
// Sends the session's send ring into its socket under its send lock, until it is empty or the
// socket would block. Any thread counted into the slot. Returns the bytes sent, or -1 when a
// send failed (the session is Failed and the line printed); 0 once the session is closing.
int DrainSend(Session& session);

// ---- Frame writer ---------------------------------------------------------------------------
// The sends of one receive pass: a batch of small frames received together leaves in one send
// per target instead of one per frame. Created by the pass and passed to whoever queues; a
// frame queued through it waits, and the batch keeps its place in the target's slot (one bit
// per slot) until Flush, which sends once to every target queued to since the last flush and
// leaves their slots (or, for many targets, hands the later half to the send helper, which
// sends and leaves them). Flushed again when it goes out of scope. One thread's.
class SendBatch {
 public:
  SendBatch() = default;
  ~SendBatch() { Flush(); }
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  void Flush();
  bool Holds(int slot) const { return ((held_ >> slot) & 1u) != 0; }
  void Hold(int slot) { held_ |= std::uint64_t{1} << slot; }

 private:
  std::uint64_t held_ = 0;
};

// Queues one frame to `target`, stamped with the target's next sequence number and its
// receive count, under the target's send lock (no other lock may be held). Without a batch it
// sends at once on this thread when no earlier send is outstanding; with one, the batch's
// flush sends it. False when the target is not open, no longer holds `connection` (the number
// the caller took with ConnectionOf when it decided on the target), or the frame does not fit
// whole in its send ring; then nothing was stamped or queued.
bool SendFrame(Session& target, std::uint32_t connection, const FrameHeader& header,
               const unsigned char* payload, SendBatch* batch = nullptr);
// The same to the target's current connection, without a batch: for a session the caller
// holds (its own).
bool SendFrame(Session& target, const FrameHeader& header, const unsigned char* payload);

// The send helper: a thread that sends the later half of a flush to many targets, so that a
// broadcast's copies leave from two CPUs. Without it (tests, or when it cannot be started)
// every flush sends alone. Start is false when the thread cannot be had. Stop waits for what
// was handed over to be sent (tests only: the server never stops it). Both from one thread at
// a time.
bool StartSendHelper();
void StopSendHelper();
// True once the send helper has sent everything handed to it (at once when none runs); false
// when `timeoutMs` ran out first.
bool WaitForSendHelper(int timeoutMs);

// ---- Frame reader ---------------------------------------------------------------------------
// Bytes from readPos through the end of the first complete marker that begins at or after the
// 13th unread byte of the session's receive ring, or -1 when there is none (or fewer than 16
// bytes are unread). Under the receive lock, or by the session's own network worker.
int FindFrameEnd(const Session& session);
enum class ReadOutcome {
  Frame,    // a frame was taken out into header and payload
  NoFrame,  // no complete frame is waiting
  Skipped,  // an over-long frame was passed over; the next one may be waiting behind it
  Stopped,  // a sequence break: the session is closed and nothing more is read from it
};
// Takes the next frame out of the receive ring, under the receive lock (taken here). Frames
// received in full are taken out even once the connection has ended in any other way than a
// sequence break, so that they are still relayed. At a break, what `batch` holds (the frames
// before it relayed) is sent first. The session's own network worker only.
ReadOutcome ReadFrame(Session& session, FrameHeader& header, unsigned char* payload, int limit,
                      SendBatch* batch = nullptr);
// Takes every complete frame out of the receive ring and dispatches each, in one batch. The
// session's own network worker only, with no lock held.
void ProcessFrames(Session& session);
// When the receive ring is full and holds no complete frame, passes its bytes over with the
// size line. True when it dropped them. The session's own network worker only.
bool DropUnframedBytes(Session& session);

// ---- Dispatcher -----------------------------------------------------------------------------
// Relays one accepted frame by its command letter, queueing through `batch` when there is one.
// `payload` is the reader's buffer of kMaxFrameBytes bytes, so a zero byte fits after any
// payload. The sender's own network worker, with no lock held.
void DispatchFrame(Session& sender, FrameHeader& header, unsigned char* payload,
                   SendBatch* batch = nullptr);

}  // namespace kavo
