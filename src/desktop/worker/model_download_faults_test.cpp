// Downloads from a server that misbehaves on purpose. Whatever it does, the
// download ends with the right file or the right error, and a damaged file is
// never put in place.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "common/json_writer.h"
#include "desktop/worker/download_test_support.h"
#include "desktop/worker/model_download.h"
#include "desktop/worker/task_runtime.h"
#include "testing/raw_http_server.h"
#include "testing/read_file.h"
#include "testing/temp_dir.h"

namespace tovu::desktop::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RawConnection;
using testing::RawRequest;
using testing::read_file;

const std::string kBody = random_bytes(300000, 11);

std::string head(std::string_view status, std::string_view extra = {}) {
  return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(extra) + "\r\n";
}

std::string length_header(size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; }

// Answers a Range request the way a correct server does.
void serve_range(const RawRequest& req, RawConnection& conn) {
  size_t from = req.range ? std::stoul(req.range->substr(6)) : 0;
  if (from == 0) {
    conn.send(head("200 OK", length_header(kBody.size())) + kBody);
    return;
  }
  conn.send(head("206 Partial Content", length_header(kBody.size() - from) +
                                            "Content-Range: bytes " + std::to_string(from) + "-" +
                                            std::to_string(kBody.size() - 1) + "/" +
                                            std::to_string(kBody.size()) + "\r\n") +
            kBody.substr(from));
}

class FaultyServerTest : public ::testing::Test {
 protected:
  FaultyServerTest() : paths(tmp.path() / "local"), models(tmp.path() / "local" / "models") {
    config.base = server.base_url();
    config.connect_timeout = 5s;
    config.stall_timeout = 1s;
  }

  void handle(const RawRequest& req, RawConnection& conn) {
    int attempt = 0;
    {
      std::lock_guard lock(attempts_mutex);
      attempt = ++attempts[req.path];
    }
    const size_t n = kBody.size();
    if (req.path == "/ignores-range") {
      conn.send(head("200 OK", length_header(n)) + kBody);
    } else if (req.path == "/wrong-offset") {
      conn.send(head("206 Partial Content", length_header(n) + "Content-Range: bytes 0-" +
                                                std::to_string(n - 1) + "/" + std::to_string(n) +
                                                "\r\n") +
                kBody);
    } else if (req.path == "/drops-then-resumes" && attempt == 1) {
      conn.send(head("200 OK", length_header(n)) + kBody.substr(0, n / 2));
    } else if (req.path == "/drops-then-resumes") {
      serve_range(req, conn);
    } else if (req.path == "/short") {
      conn.send(head("200 OK", length_header(n)) + kBody.substr(0, n - 100));
    } else if (req.path == "/stalls-in-body") {
      conn.send(head("200 OK", length_header(n)) + kBody.substr(0, 1000));
      conn.pause(10s);
    } else if (req.path == "/stalls-before-head") {
      conn.pause(10s);
    } else if (req.path == "/redirects-to-http") {
      conn.send(head("302 Found",
                     "Location: " + server.base_url() + "/ignores-range\r\nContent-Length: 0\r\n"));
    } else if (req.path == "/no-length") {
      conn.send(head("200 OK", "Connection: close\r\n") + kBody);
    } else {
      conn.send(head("404 Not Found", length_header(0)));
    }
  }

  fs::path final_path(const std::string& name) const { return models / name; }
  void write_partial(const std::string& name, std::string_view bytes) {
    fs::create_directories(models);
    std::ofstream(partial_path(models / name), std::ios::binary) << bytes;
  }
  RecordedEvent run(const std::string& name, uint64_t mb = 1) {
    recorder.clear();
    run_model_download(AppHandle{paths, recorder}, config, {{name, name, mb}}, slot.try_start(),
                       slot);
    return check_download_events(recorder.events());
  }
  std::string url(const std::string& name) const { return server.base_url() + "/" + name; }
  static std::string error_event(std::string_view message) {
    return json_compact(serialize_model_error(message));
  }

  testing::TempDir tmp;
  FixedAppPaths paths;
  fs::path models;
  std::mutex attempts_mutex;
  std::map<std::string, int> attempts;
  testing::RawHttpServer server{[this](const RawRequest& r, RawConnection& c) { handle(r, c); }};
  DownloadConfig config;
  EventRecorder recorder;
  DownloadSlot slot;
};

TEST_F(FaultyServerTest, AServerIgnoringRangeReplacesThePartialFile) {
  write_partial("ignores-range", std::string(1000, 'z'));
  EXPECT_EQ(run("ignores-range").name, "model:done");
  EXPECT_EQ(read_file(final_path("ignores-range")), kBody);
  auto first = parse_json(recorder.events().front().payload);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(json_uint(*first, "total"), kBody.size());
}

TEST_F(FaultyServerTest, PartialContentFromTheWrongOffsetIsNotWritten) {
  write_partial("wrong-offset", kBody.substr(0, 1000));
  RecordedEvent last = run("wrong-offset");
  EXPECT_EQ(last.payload,
            error_event("download failed: partial content does not continue from byte 1000 "
                        "(Content-Range \"bytes 0-299999/300000\") for url (" +
                        url("wrong-offset") + ")"));
  EXPECT_EQ(read_file(partial_path(final_path("wrong-offset"))), kBody.substr(0, 1000));
  EXPECT_FALSE(fs::exists(final_path("wrong-offset")));
}

TEST_F(FaultyServerTest, ADroppedConnectionKeepsWhatArrivedForTheNextRun) {
  RecordedEvent last = run("drops-then-resumes");
  EXPECT_EQ(last.payload, error_event("download interrupted: error decoding response body"));
  EXPECT_FALSE(fs::exists(final_path("drops-then-resumes")));
  std::string kept = read_file(partial_path(final_path("drops-then-resumes")));
  EXPECT_EQ(kept, kBody.substr(0, kept.size()));
  EXPECT_GT(kept.size(), 0u);

  EXPECT_EQ(run("drops-then-resumes").name, "model:done");
  EXPECT_EQ(read_file(final_path("drops-then-resumes")), kBody);
}

TEST_F(FaultyServerTest, BrokenBodiesAndSilentServersFailWithoutPlacingAFile) {
  struct Row {
    const char* name;
    std::string error;
  };
  const std::vector<Row> rows{
      {"short", "download interrupted: error decoding response body"},
      {"stalls-in-body", "download interrupted: error decoding response body"},
      {"stalls-before-head", "download failed: "},
      {"redirects-to-http", "download failed: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordedEvent last = run(row.name);
    EXPECT_EQ(last.name, "model:error");
    auto payload = parse_json(last.payload);
    ASSERT_TRUE(payload.ok());
    const std::string* message = payload->find("message")->as_string();
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->starts_with(row.error)) << *message;
    EXPECT_EQ(message->find("HTTP status"), std::string::npos) << *message;
    EXPECT_FALSE(fs::exists(final_path(row.name)));
  }
  // The redirect was refused, not followed.
  std::lock_guard lock(attempts_mutex);
  EXPECT_EQ(attempts["/ignores-range"], 0);
}

TEST_F(FaultyServerTest, ABodyOfUnstatedLengthIsTakenWhole) {
  EXPECT_EQ(run("no-length", 2).name, "model:done");
  EXPECT_EQ(read_file(final_path("no-length")), kBody);
  EXPECT_EQ(
      recorder.events()[recorder.events().size() - 2].payload,
      R"({"file":"no-length","fileIndex":0,"fileCount":1,"received":2097152,"total":2097152})");
}

TEST_F(FaultyServerTest, ACancelStopsADownloadWaitingOnAStalledServer) {
  config.stall_timeout = 30s;
  CancelFlag cancel = slot.try_start();
  {
    TaskRuntime runtime(1);
    runtime.spawn([&] {
      run_model_download(AppHandle{paths, recorder}, config, {{"stalls-in-body", "f", 1}}, cancel,
                         slot);
    });
    EXPECT_TRUE(wait_for_file_size(models / "f.part", 1000));
    cancel->store(true);
    ASSERT_TRUE(recorder.wait_for("model:error", 5s));
  }
  EXPECT_EQ(recorder.events().back().payload, R"({"message":"download cancelled"})");
  EXPECT_EQ(read_file(models / "f.part"), kBody.substr(0, 1000));
  EXPECT_FALSE(fs::exists(models / "f"));
}

}  // namespace
}  // namespace tovu::desktop::worker
