// Multipart uploads by curl in both stream modes: the body held in memory or written to a raw
// file first, then split into its file parts under their base names (traversal names, names in
// use, a symbolic link in the save folder), bounded by MaxHTTPBodySize, and reported as it is
// read through OnHTTPUploadReadInput.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "Curl.h"
#include "Files.h"
#include "qzvWebSocket_Server.h"

namespace qzv {
namespace {

namespace fs = std::filesystem;
using test::Curl;
using test::FilesIn;
using test::ReadFile;

class Uploads : public ::testing::TestWithParam<TwsPostStreamType> {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "qzv-upload-XXXXXX").string();
    base_ = mkdtemp(t.data());
    save_ = base_ / "save";
    fs::create_directories(save_);
    std::ofstream(base_ / "outside.txt") << "must stay";
    fs::create_symlink(base_ / "outside.txt", save_ / "link.txt");
    std::ofstream(base_ / "small.txt") << "small file";
    std::ofstream(base_ / "big.bin") << std::string(150000, 'b');
    server_.Bindings().push_back({"127.0.0.1", 0, platform::TIdIPVersion::Id_IPv4});
    auto& u = server_.HTTPUploadFiles();
    u.StreamType = GetParam();
    u.SaveDirectory = save_.string();
    u.RemoveBoundaries = true;
    server_.SetMaxHTTPBodySize(200000);
    server_.OnHTTPUploadReadInput = [this](TqzvWSConnection*, uint64_t read, uint64_t total) {
      std::lock_guard g(lock_);
      progress_.emplace_back(read, total);
    };
    server_.Start();
  }
  void TearDown() override {
    server_.Stop();
    fs::remove_all(base_);
  }
  std::vector<std::pair<uint64_t, uint64_t>> TakeProgress() {
    std::lock_guard g(lock_);
    return std::exchange(progress_, {});
  }

  fs::path base_, save_;
  TqzvWSServer server_;
  std::mutex lock_;
  std::vector<std::pair<uint64_t, uint64_t>> progress_;  // guarded by lock_
};

TEST_P(Uploads, PartsAreStoredByBaseNameOnly) {
  REQUIRE_CURL();
  const std::string small = "@" + (base_ / "small.txt").string();
  const auto r =
      Curl(server_.BoundPort(), "/upload",
           {"-F", "a=" + small + ";filename=../../outside.txt", "-F",
            "b=" + small + ";filename=..\\..\\win.txt", "-F", "c=" + small + ";filename=link.txt",
            "-F", "d=" + small + ";filename=..", "-F",
            "e=@" + (base_ / "big.bin").string() + ";filename=big.bin", "-F", "field=plain value"});
  EXPECT_EQ(r.status, 200);
  // The traversal names lose their folders, ".." is refused, and the symbolic link is neither
  // followed nor replaced: that name takes a number.
  EXPECT_EQ(FilesIn(save_), (std::vector<std::string>{"big.bin", "link.txt", "link.txt.1",
                                                      "outside.txt", "win.txt"}));
  EXPECT_EQ(ReadFile(base_ / "outside.txt"), "must stay");
  EXPECT_TRUE(fs::is_symlink(save_ / "link.txt"));
  EXPECT_EQ(ReadFile(save_ / "link.txt.1"), "small file");
  EXPECT_EQ(ReadFile(save_ / "big.bin"), std::string(150000, 'b'));
  EXPECT_EQ(fs::file_size(save_ / "outside.txt"), 10u);
  // The same name again is never written over.
  EXPECT_EQ(Curl(server_.BoundPort(), "/upload", {"-F", "a=" + small + ";filename=win.txt"}).status,
            200);
  EXPECT_TRUE(fs::exists(save_ / "win.txt.1"));
}

TEST_P(Uploads, ProgressCountsUpToTheDeclaredLength) {
  REQUIRE_CURL();
  const auto r = Curl(
      server_.BoundPort(), "/upload",
      {"-F", "e=@" + (base_ / "big.bin").string(), "--trace-ascii", (base_ / "trace").string()});
  EXPECT_EQ(r.status, 200);
  const auto p = TakeProgress();
  ASSERT_FALSE(p.empty());
  const uint64_t total = p.back().second;
  // curl's own account of what it sent as the body.
  const std::string trace = ReadFile(base_ / "trace");
  const size_t cl = trace.find("Content-Length: ");
  ASSERT_NE(cl, std::string::npos);
  EXPECT_EQ(total, std::stoull(trace.substr(cl + 16)));
  EXPECT_GT(total, 150000u);
  EXPECT_EQ(p.back().first, total);
  for (size_t i = 0; i < p.size(); ++i) {
    EXPECT_EQ(p[i].second, total);
    if (i > 0) {
      EXPECT_GT(p[i].first, p[i - 1].first);
    }
  }
}

TEST_P(Uploads, ABodyAboveTheBoundIsRefusedAndNothingStored) {
  REQUIRE_CURL();
  std::ofstream(base_ / "huge.bin") << std::string(250000, 'h');
  const auto before = FilesIn(save_);
  const auto r =
      Curl(server_.BoundPort(), "/upload", {"-F", "e=@" + (base_ / "huge.bin").string()});
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(FilesIn(save_), before);
  EXPECT_TRUE(TakeProgress().empty());
}

INSTANTIATE_TEST_SUITE_P(StreamTypes, Uploads,
                         ::testing::Values(TwsPostStreamType::pstMemoryStream,
                                           TwsPostStreamType::pstFileStream),
                         [](const auto& info) {
                           return info.param == TwsPostStreamType::pstMemoryStream ? "Memory"
                                                                                   : "File";
                         });

}  // namespace
}  // namespace qzv
