// Tunnelled frames ('T'): learning the station addresses behind each session and relaying by
// destination address. Payload bytes 0..5 are the destination, 6..11 the source.
#include <algorithm>
#include <array>

#include "integration/test_support.h"

namespace kavo_test {
namespace {

using Mac = std::uint8_t[6];

// The all-ones destination: the server sends it to every session except the sender, whether or not
// it was learned.
constexpr Mac kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr Mac kStationX = {0x02, 0x00, 0x0A, 0x1B, 0xC3, 0xF4};
constexpr Mac kStationY = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0B};
constexpr Mac kStationZ = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0C};  // never learned
constexpr Mac kStationW = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0D};  // never learned
constexpr Mac kGroup = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};     // multicast, never learned

// The data goes after the twelve address bytes, so an empty `data` gives the twelve-byte minimum
// that the last test sends.
Bytes Tunnelled(const Mac& destination, const Mac& source, const std::string& data) {
  Bytes payload(destination, destination + 6);
  payload.insert(payload.end(), source, source + 6);
  payload.insert(payload.end(), data.begin(), data.end());
  return payload;
}

// Each test gets a fresh loopback server with three clients in sessions 0, 1 and 2, and counts
// server output only from the point where all three are connected.
class Stations : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartLoopbackServer(server_));
    for (int i = 0; i < 3; ++i) {
      // ConnectSession returns the session the server assigned; requiring 0, 1, 2 in order makes
      // index i both the client and the session number.
      ASSERT_EQ(ConnectSession(server_, clients_[i]), i);
      at_[i] = &clients_[i];
    }
    // Output before this point, such as connection lines, is left out of StationLines.
    from_ = server_->LineCount();
  }

  // Sends a 'T' from `sender` and expects exactly `receivers` to get it as 't' from `sender`.
  void ExpectRelay(int sender, const Mac& destination, const Mac& source,
                   const std::vector<int>& receivers, const std::string& data = "payload") {
    const Bytes payload = Tunnelled(destination, source, data);
    // The receivers must get this same payload back, so the relay is checked to pass the addresses
    // and data through unchanged.
    ASSERT_TRUE(at_[sender]->Send('T', 0x5A, payload));
    for (int receiver : receivers) {
      // Each listed receiver must get the frame within 3 s, tagged with the sender's session
      // number.
      const auto frame = at_[receiver]->ReceiveFrame(3000ms);
      ASSERT_TRUE(frame.has_value()) << "session " << receiver << " got no frame from " << sender;
      EXPECT_EQ(frame->command, 't');
      EXPECT_EQ(frame->source, sender);
      EXPECT_EQ(frame->payload, payload);
    }
    // Every session not listed, the sender included unless listed, is an "other".
    std::vector<TestClient*> others;
    for (int i = 0; i < 3; ++i) {
      if (std::find(receivers.begin(), receivers.end(), i) == receivers.end()) {
        others.push_back(at_[i]);
      }
    }
    // This wait begins only after the expected frames have arrived, so a stray copy that is merely
    // slower than the right one can still be caught.
    EXPECT_TRUE(NoFrameArrives(others, 150ms)) << "frame from session " << sender;
  }

  // With no predicates UnexpectedLines gives every line since from_ (see the first test); this
  // predicate drops each line not starting with the station prefix, leaving only the
  // announcements.
  std::vector<std::string> StationLines() {
    return UnexpectedLines(
        *server_, from_, {[](const std::string& line) { return line.rfind("PSP認識(", 0) != 0; }});
  }

  LoopbackServer server_;
  TestClient clients_[3];
  TestClient* at_[3] = {};  // the client of each session 0..2
  std::size_t from_ = 0;
};

TEST_F(Stations, FirstFrameOfANewStationIsAnnouncedOnce) {
  ExpectRelay(0, kBroadcast, kStationX, {1, 2});
  ExpectRelay(0, kBroadcast, kStationX, {1, 2});
  // Output reaches the test asynchronously, so the line is awaited before the lines are counted.
  ASSERT_TRUE(server_->WaitForLine(StartsWith("PSP認識("), 1000ms, Stream::Out, from_).has_value());
  const auto lines = UnexpectedLines(*server_, from_, {});
  // A single line in all means the second frame from X printed nothing more.
  ASSERT_EQ(lines.size(), 1u) << server_->DescribeOutput();
  // The address bytes are printed in hex without leading zeros: 0x0A shows as "A", 0x00 as "0".
  EXPECT_EQ(lines[0], "PSP認識(0 0): MACアドレス = 2:0:A:1B:C3:F4");
}

TEST_F(Stations, BroadcastGoesToEveryOtherSessionButNotBack) {
  ExpectRelay(1, kBroadcast, kStationY, {0, 2});
  ExpectRelay(2, kBroadcast, kStationZ, {0, 1});
}

TEST_F(Stations, UnicastGoesOnlyToTheSessionsThatLearnedTheDestination) {
  ExpectRelay(0, kBroadcast, kStationX, {1, 2});  // X lives behind 0
  ExpectRelay(1, kBroadcast, kStationY, {0, 2});  // Y lives behind 1
  // This also teaches the server that Z lives behind 2, which the frame to Z further down relies
  // on.
  ExpectRelay(2, kStationX, kStationZ, {0});
  ExpectRelay(2, kStationY, kStationZ, {1});
  ExpectRelay(1, kStationX, kStationY, {0});
  // A station on the sender's own side: nowhere, the sender never gets its own frame.
  ExpectRelay(0, kStationX, kStationX, {});
  // Unlearned and group destinations are not flooded.
  ExpectRelay(0, kStationZ, kStationX, {2});  // Z was learned behind 2 just now
  // W was never a source, so no session has learned it.
  ExpectRelay(0, kStationW, kStationX, {});
  ExpectRelay(1, kGroup, kStationY, {});
}

// A frame that reaches nobody still teaches its source: both X and Y are announced.
TEST_F(Stations, UnlearnedDestinationReachesNobody) {
  ExpectRelay(0, kStationZ, kStationX, {});
  ExpectRelay(1, kGroup, kStationY, {});
  const auto lines = StationLines();
  ASSERT_EQ(lines.size(), 2u) << server_->DescribeOutput();
  EXPECT_EQ(lines[0], text::StationLine(0, 0, kStationX));
  EXPECT_EQ(lines[1], text::StationLine(1, 0, kStationY));
}

// A session learns at most eight stations, in rows 0..7; the ninth source is relayed as a
// broadcast but never stored or announced.
TEST_F(Stations, NinthStationBehindOneSessionIsNotLearned) {
  std::array<std::array<std::uint8_t, 6>, 9> stations{};
  for (int i = 0; i < 9; ++i) {
    // The nine stations differ only in their last byte, 0..8.
    stations[i] = {0x02, 0x00, 0x00, 0x00, 0x01, static_cast<std::uint8_t>(i)};
    Mac source;
    std::copy(stations[i].begin(), stations[i].end(), source);
    ExpectRelay(0, kBroadcast, source, {1, 2});
  }
  const auto lines = StationLines();
  ASSERT_EQ(lines.size(), 8u) << server_->DescribeOutput();
  for (int row = 0; row < 8; ++row) {
    Mac source;
    std::copy(stations[row].begin(), stations[row].end(), source);
    EXPECT_EQ(lines[row], text::StationLine(0, row, source));
  }
  Mac eighth, ninth;
  std::copy(stations[7].begin(), stations[7].end(), eighth);
  std::copy(stations[8].begin(), stations[8].end(), ninth);
  // Unicast to the ninth station reaches nobody because it was never learned, while the eighth, in
  // the last row, still reaches session 0.
  ExpectRelay(1, ninth, kStationY, {});
  ExpectRelay(1, eighth, kStationY, {0});
  ExpectRelay(2, kBroadcast, kStationZ, {0, 1});  // broadcasts still reach session 0
}

// The same address can be learned behind several sessions, each with its own row 0.
TEST_F(Stations, StationHeardBehindTwoSessionsReachesBoth) {
  ExpectRelay(0, kBroadcast, kStationX, {1, 2});
  ExpectRelay(1, kBroadcast, kStationX, {0, 2});
  // Unicast goes to every session that learned X, here 0 and 1.
  ExpectRelay(2, kStationX, kStationZ, {0, 1});
  // Sender 0 is left out even though it learned X, so only 1 receives it.
  ExpectRelay(0, kStationX, kStationX, {1});
  ExpectRelay(1, kStationX, kStationX, {0});
  const auto lines = StationLines();
  ASSERT_EQ(lines.size(), 3u) << server_->DescribeOutput();
  EXPECT_EQ(lines[0], text::StationLine(0, 0, kStationX));
  EXPECT_EQ(lines[1], text::StationLine(1, 0, kStationX));
  EXPECT_EQ(lines[2], text::StationLine(2, 0, kStationZ));
}

TEST_F(Stations, NewConnectionInAReusedSlotStartsWithAnEmptyTable) {
  ExpectRelay(0, kBroadcast, kStationX, {1, 2});
  ExpectRelay(2, kStationX, kStationZ, {0});
  // The test waits until the server has at least two threads fewer than now, taken as a sign that
  // session 0 has been released before new clients connect.
  const int threads = ServerThreadCount(*server_);
  ASSERT_TRUE(Disconnect(clients_[0]));
  ASSERT_TRUE(WaitForThreadsAtMost(*server_, threads - 2));
  TestClient first, second;
  // One of the two new clients lands in the freed slot 0 and the other in slot 3; which one is
  // which is not known beforehand, so the helper returns the one in slot 0.
  TestClient* reused = ConnectIntoFreedSlot(server_, first, second, 0, 3);
  ASSERT_NE(reused, nullptr);
  TestClient& filler = reused == &first ? second : first;  // in slot 3
  // ExpectRelay then treats the new client as session 0; the filler in slot 3 is outside at_ and
  // is checked on its own.
  at_[0] = reused;
  const std::size_t from = server_->LineCount();

  // X was learned only by the old connection in slot 0, so unicast to it now reaches nobody.
  ExpectRelay(2, kStationX, kStationZ, {});
  // A zero wait is enough here because ExpectRelay has already waited 150 ms.
  EXPECT_TRUE(NoFrameArrives({&filler}, 0ms));
  // Learned afresh, with its line again.
  ExpectRelay(0, kStationZ, kStationX, {2});
  EXPECT_TRUE(NoFrameArrives({&filler}, 0ms));
  // Only lines after the reconnection count, so this is the new announcement, again in row 0.
  const auto line = server_->WaitForLine(StartsWith("PSP認識("), 1000ms, Stream::Out, from);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, text::StationLine(0, 0, kStationX));
}

TEST_F(Stations, TunnelledFrameShorterThanTwelveBytesIsNeitherLearnedNorRelayed) {
  Bytes shortPayload(kBroadcast, kBroadcast + 6);
  shortPayload.insert(shortPayload.end(), kStationX, kStationX + 5);  // 11 bytes
  ASSERT_TRUE(clients_[0].Send('T', 0, shortPayload));
  // No session, not even the sender, receives the short frame.
  EXPECT_TRUE(NoFrameArrives({&clients_[0], &clients_[1], &clients_[2]}));
  EXPECT_TRUE(StationLines().empty()) << server_->DescribeOutput();
  // Twelve bytes are enough, and the session goes on normally.
  ExpectRelay(0, kBroadcast, kStationX, {1, 2}, "");
  const auto lines = StationLines();
  ASSERT_EQ(lines.size(), 1u) << server_->DescribeOutput();
  EXPECT_EQ(lines[0], text::StationLine(0, 0, kStationX));
}

}  // namespace
}  // namespace kavo_test
