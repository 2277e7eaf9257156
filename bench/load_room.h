// The room workload: a full room in play. Every client sends a stream of frames at its own
// jittered pace, mostly unicast to the others of its group and a share broadcast to everyone;
// every receiver measures how long each frame took (same machine, same monotonic clock) and
// checks that nothing was lost, reordered or damaged. A few load threads serve all clients,
// each polling its share of the sockets, so the tool does not need a thread per client.
#pragma once

#include <string>
#include <vector>

#include "load_frames.h"

namespace bench {

struct RoomOptions {
  int payload = 512;    // at least kMinBenchPayload + kStampBytes
  double rate = 30;     // frames per second per client
  double jitter = 0.5;  // each gap is 1/rate times 1 +- jitter (uniform)
  int broadcastPercent = 10;
  int groupSize = 4;         // unicast goes to one of the other clients of the group
  double seconds = 10;       // measured sending time
  double warmupSeconds = 1;  // sending before that, checked but not measured
  double drainSeconds = 2;   // longest wait for the last frames once sending stops
  int threads = 2;           // load threads
  int serverPid = 0;         // 0: no server figures
  unsigned seed = 1;
};

struct RoomResult {
  bool ok = false;
  std::uint64_t lost = 0;
  std::string fields;
};

// clients[k] is client k's connection, already set up; sourceByteOf[k] the source byte the
// relay gives its frames ('t' is expected through a relay).
RoomResult RunRoom(const std::vector<Conn*>& clients, const int* sourceByteOf, char relayed,
                   const RoomOptions& options, double deadline);

}  // namespace bench
