#pragma once

// The example project for end-to-end tests of `tessaro dev`: a copy of
// examples/movies and the calls its tests share.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lib/http/test_client.h"
#include "tests/testutil/dev_process.h"

namespace devtest {

using http::testing::Fetch;
using http::testing::Reply;

// An unsigned identity token of the user "reviewer-1" ({"alg":"none"}).
inline constexpr char kToken[] =
    "eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0.eyJzdWIiOiJyZXZpZXdlci0xIiwiZW1haWwiOiJyMUBleGFtcGxlLmNvbSJ9.c2ln";
inline constexpr char kServicePath[] = "/v1/projects/local/locations/local/services/movies";

// A copy of the example project, removed afterwards.
class Project {
 public:
  Project() : dir_(testutil::CopyToTempDir(TESSARO_SOURCE_DIR "/examples/movies")) {}
  ~Project() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  const std::string& dir() const { return dir_; }
  void Write(const std::string& rel, const std::string& text) const {
    std::ofstream(std::filesystem::path(dir_) / rel) << text;
  }
  std::string Read(const std::string& rel) const {
    std::ifstream in(std::filesystem::path(dir_) / rel);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string dir_;
};

inline Reply Post(const testutil::DevProcess& dev, const std::string& path, const std::string& body,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("Content-Type", "application/json");
  return Fetch(dev.port(), "POST", path, body, headers);
}

inline Reply InsertMovie(const testutil::DevProcess& dev, const std::string& title) {
  return Post(dev, std::string(kServicePath) + ":executeGraphql",
              R"({"query":"mutation { movie_insert(data: {title: \")" + title +
                  R"(\", releaseYear: 2016, genre: \"sci-fi\"}) }"})");
}

inline Reply Connector(const testutil::DevProcess& dev, const std::string& verb, const std::string& body,
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
  return Post(dev, std::string(kServicePath) + "/connectors/catalogue:" + verb, body, std::move(headers));
}

// `tessaro dev` on a copy of the example, loaded and not yet configured.
class ExampleDevTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(project_.dir().empty());
    dev_ = std::make_unique<testutil::DevProcess>(TESSARO_BIN, std::vector<std::string>{"-config_dir", project_.dir()});
    ASSERT_TRUE(dev_->Started()) << dev_->Log();
    ASSERT_TRUE(dev_->WaitForLog("Finished reloading")) << dev_->Log();
  }

  Project project_;
  std::unique_ptr<testutil::DevProcess> dev_;
};

// The local service in memory, through the control API (what `make run` does).
inline void UseMemory(const testutil::DevProcess& dev) {
  Reply r = Post(dev, "/emulator/configure", R"({"useDummy":true})");
  ASSERT_EQ(r.status, 200) << r.body;
}

}  // namespace devtest
