// The memory a process hands to the next one: sealed against shrinking and growing once it is
// sized, so that no holder of its descriptor can cut it from under a mapping; and a file handed
// back that is not sealed so, or is no memory file, is refused with why.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/platform.h"

#if __has_include(<sys/mman.h>) && __has_include(<fcntl.h>)
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#if defined(F_ADD_SEALS) && defined(MFD_ALLOW_SEALING)
namespace {

constexpr std::size_t kBytes = 3 * 4096 + 100;

TEST(SharedMemory, ANewFileIsSealedAgainstResizingOnceSized) {
  platform::SocketHandle handle = platform::kInvalidSocket;
  void* memory = platform::CreateSharedMemory(kBytes, &handle);
  ASSERT_NE(memory, nullptr);
  const int fd = static_cast<int>(handle);
  const int seals = ::fcntl(fd, F_GET_SEALS);
  EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL),
            F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
  EXPECT_NE(::ftruncate(fd, 4096), 0) << "shrunk";
  EXPECT_NE(::ftruncate(fd, 2 * kBytes), 0) << "grown";
  EXPECT_NE(::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), 0) << "the seals were left open";
  // Still the memory to write and to hand on: a next process maps it whole.
  std::memset(memory, 0x5A, kBytes);
  std::size_t bytes = 0;
  const char* problem = nullptr;
  void* again = platform::MapSharedMemory(handle, &bytes, &problem);
  ASSERT_NE(again, nullptr) << problem;
  EXPECT_EQ(bytes, kBytes);
  EXPECT_EQ(static_cast<unsigned char*>(again)[kBytes - 1], 0x5A);
  platform::UnmapSharedMemory(again, bytes);
  platform::UnmapSharedMemory(memory, kBytes);
  ::close(fd);
}

TEST(SharedMemory, AHandedBackFileThatCouldBeResizedIsRefused) {
  struct Case {
    const char* what;
    int flags;  // of memfd_create
    int seals;  // added once sized
    const char* why;
  };
  const Case cases[] = {
      {"not sealed", 0, 0, "it is not sealed against resizing"},
      {"sealing allowed, none made", MFD_ALLOW_SEALING, 0, "it is not sealed against resizing"},
      {"sealed against shrinking only", MFD_ALLOW_SEALING, F_SEAL_SHRINK,
       "it is not sealed against resizing"},
      {"sealed against growing only", MFD_ALLOW_SEALING, F_SEAL_GROW,
       "it is not sealed against resizing"},
  };
  for (const Case& c : cases) {
    const int fd = ::memfd_create("kavo-test", MFD_CLOEXEC | c.flags);
    ASSERT_GE(fd, 0) << c.what;
    ASSERT_EQ(::ftruncate(fd, kBytes), 0) << c.what;
    if (c.seals != 0) {
      ASSERT_EQ(::fcntl(fd, F_ADD_SEALS, c.seals), 0) << c.what;
    }
    std::size_t bytes = 0;
    const char* problem = nullptr;
    void* memory = platform::MapSharedMemory(fd, &bytes, &problem);
    EXPECT_EQ(memory, nullptr) << c.what;
    EXPECT_STREQ(problem, c.why) << c.what;
    if (memory != nullptr) platform::UnmapSharedMemory(memory, bytes);
    ::close(fd);
  }
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::size_t bytes = 0;
  const char* problem = nullptr;
  EXPECT_EQ(platform::MapSharedMemory(ends[0], &bytes, &problem), nullptr);
  EXPECT_STREQ(problem, "it is no memory file");
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace
#endif
