/*
 * Temporary files and folders for tests: UnusedTempPath picks a fresh name, WriteWholeFile fills
 * it, and TempFile ties both to a scope, deleting the file when that scope ends.
 */
#include "support/temp_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

namespace kavo_test {

bool WriteWholeFile(const std::string& path, const std::string& contents) {
  // Binary mode writes the bytes unchanged, with no newline translation, and trunc drops any older
  // contents.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  return static_cast<bool>(out);
}

std::string UnusedTempPath() {
  // One counter is shared by every call and thread, so two names from this process differ even if
  // the random parts match.
  static std::atomic<int> counter{0};
  // Test processes may run side by side: the name carries a random part as well.
  std::random_device random;
  namespace fs = std::filesystem;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate =
        fs::temp_directory_path() / ("kavo_unit_" + std::to_string(random()) + "_" +
                                     std::to_string(counter.fetch_add(1)) + ".ini");
    std::error_code error;
    // A check that fails with an error counts as not existing, so that name is taken.
    if (!fs::exists(candidate, error)) return candidate.string();
  }
  // ADD_FAILURE marks the test failed but goes on, so the caller still gets a fixed path to use.
  ADD_FAILURE() << "no unused temporary file name";
  return (fs::temp_directory_path() / "kavo_unit_fallback.ini").string();
}

bool MakeFolder(const std::string& path) {
  std::error_code error;
  // Also false when the folder already exists.
  return std::filesystem::create_directory(path, error);
}

void RemoveFolder(const std::string& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
}

TempFile::TempFile(const std::string& contents) : path_(UnusedTempPath()) {
  EXPECT_TRUE(WriteWholeFile(path_, contents)) << path_;
}

TempFile::~TempFile() { std::remove(path_.c_str()); }

}  // namespace kavo_test
