// Traffic that used to lose frames or turn the console against the operator: a client that
// closes right after sending, a chat that carries line breaks and escape sequences, a flood of
// frames for a client that does not read, a whole frame behind an over-long one.
#include <thread>

#include "integration/test_support.h"

namespace kavo_test {
namespace {

class HostileTraffic : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(StartLoopbackServer(server_)); }

  LoopbackServer server_;
};

TEST_F(HostileTraffic, ChatsOfAClientThatClosesRightAfterSendingAreAllRelayed) {
  TestClient observer, sender;
  ASSERT_EQ(ConnectSession(server_, observer), 0);
  ASSERT_EQ(ConnectSession(server_, sender), 1);
  constexpr int kChats = 50;
  Bytes burst;
  for (int i = 0; i < kChats; ++i) {
    const Bytes frame = sender.NextFrame('C', 0, ToBytes("burst " + std::to_string(i)));
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  // The server's copies back to the sender meet a closed connection; the rest must still go.
  ASSERT_TRUE(sender.SendRaw(burst));
  sender.Close();

  int received = 0;
  while (received < kChats) {
    const auto frame = observer.ReceiveFrame(3000ms);
    if (!frame.has_value()) break;
    ASSERT_EQ(frame->command, 'c');
    EXPECT_EQ(frame->source, 1);
    EXPECT_EQ(frame->PayloadText(), "burst " + std::to_string(received));
    ++received;
  }
  EXPECT_EQ(received, kChats) << server_->DescribeOutput();
}

TEST_F(HostileTraffic, ControlBytesOfAChatAreShownEscapedAndForgeNoLine) {
  TestClient client;
  ASSERT_EQ(ConnectSession(server_, client), 0);
  const std::size_t from = server_->LineCount();
  ASSERT_TRUE(client.Send('C', 0, "hi\n1:forged line\x1b[2J\r\x7f end"));
  const auto line = server_->WaitForLine(StartsWith("0: hi"), 3000ms, Stream::Out, from);
  ASSERT_TRUE(line.has_value()) << server_->DescribeOutput();
  EXPECT_EQ(*line, "0: hi\\x0A1:forged line\\x1B[2J\\x0D\\x7F end (S1->R0) (Last: S0 R0)");
  EXPECT_TRUE(server_->ExpectNoLine(StartsWith("1:forged"), 200ms, Stream::Out, from));
}

TEST_F(HostileTraffic, WholeFrameBehindAnOverLongOneLeavesWithoutWaitingForMoreBytes) {
  TestClient client;
  ASSERT_EQ(ConnectSession(server_, client), 0);
  Bytes bytes = client.NextFrame('U', 0, Bytes(5000, 'x'));
  const Bytes ping = client.NextFrame('P', 4, ToBytes("behind"));
  bytes.insert(bytes.end(), ping.begin(), ping.end());
  ASSERT_TRUE(client.SendRaw(bytes));
  const auto answer = client.ReceiveFrame(3000ms);
  ASSERT_TRUE(answer.has_value()) << "the frame behind the skipped one is still waiting";
  EXPECT_EQ(answer->command, 'p');
  EXPECT_EQ(answer->PayloadText(), "behind");
}

TEST_F(HostileTraffic, RefusalsForAPeerThatDoesNotReadAreFoldedIntoOneLineASecond) {
  TestClient sender, stuck;
  stuck.SetReceiveBuffer(4096);
  ASSERT_EQ(ConnectSession(server_, sender), 0);
  ASSERT_EQ(ConnectSession(server_, stuck), 1);
  const Bytes stuckStation = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  Bytes learn(6, 0xFF);
  learn.insert(learn.end(), stuckStation.begin(), stuckStation.end());
  ASSERT_TRUE(stuck.Send('T', 0, learn));
  ASSERT_TRUE(server_->WaitForLine(StartsWith("PSP認識(1 0)"), 3000ms).has_value());
  const auto broadcast = sender.ReceiveFrame(3000ms);
  ASSERT_TRUE(broadcast.has_value());
  EXPECT_EQ(broadcast->command, 't');

  // Far more than the stuck client's queue and socket buffers hold: most are refused.
  const std::size_t from = server_->LineCount();
  Bytes payload = stuckStation;
  payload.insert(payload.end(), {0x02, 0x00, 0x00, 0x00, 0x00, 0x02});
  payload.resize(1000, 'p');
  for (int chunk = 0; chunk < 10; ++chunk) {
    Bytes flood;
    for (int i = 0; i < 1000; ++i) {
      const Bytes frame = sender.NextFrame('T', 0, payload);
      flood.insert(flood.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(sender.SendRaw(flood));
  }
  const auto summary =
      server_->WaitForLine(StartsWith("0 → 1 に転送失敗。さらに "), 5000ms, Stream::Out, from);
  ASSERT_TRUE(summary.has_value()) << server_->DescribeOutput();
  int exact = 0;
  for (std::size_t i = from; i < server_->Lines().size(); ++i) {
    if (server_->Lines()[i] == text::ForwardFailedLine(0, 1, 1000)) ++exact;
  }
  EXPECT_EQ(exact, 1) << "the first refusal of the run is printed as it is, once";
  EXPECT_TRUE(PingRoundTrip(sender, "still served"));
}

}  // namespace
}  // namespace kavo_test
