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
    const size_t from = req.range ? std::stoul(req.range->substr(6)) : 0;
    const std::string whole = "/" + std::to_string(n) + "\r\n";
    if (req.path == "/ignores-range") {
      conn.send(head("200 OK", length_header(n)) + kBody);
    } else if (req.path == "/wrong-offset") {
      conn.send(head("206 Partial Content", length_header(n) + "Content-Range: bytes 0-" +
                                                std::to_string(n - 1) + "/" + std::to_string(n) +
                                                "\r\n") +
                kBody);
    } else if (req.path == "/ends-early") {
      // Consistent in itself, but the range stops 100 bytes short of the end.
      const size_t last = n - 101;
      conn.send(head("206 Partial Content", length_header(last + 1 - from) +
                                                "Content-Range: bytes " + std::to_string(from) +
                                                "-" + std::to_string(last) + whole) +
                kBody.substr(from, last + 1 - from));
    } else if (req.path == "/short-206") {
      // States the whole rest of the file but sends half of it.
      const size_t half = (n - from) / 2;
      conn.send(head("206 Partial Content", length_header(half) + "Content-Range: bytes " +
                                                std::to_string(from) + "-" + std::to_string(n - 1) +
                                                whole) +
                kBody.substr(from, half));
    } else if (req.path == "/short-206-no-length") {
      conn.send(head("206 Partial Content", "Connection: close\r\nContent-Range: bytes " +
                                                std::to_string(from) + "-" + std::to_string(n - 1) +
                                                whole) +
                kBody.substr(from, (n - from) / 2));
    } else if (req.path == "/refuses-ranges" && req.range) {
      conn.send(head("416 Range Not Satisfiable",
                     length_header(0) + "Content-Range: bytes */" + std::to_string(n) + "\r\n"));
    } else if (req.path == "/refuses-ranges") {
      conn.send(head("200 OK", length_header(n)) + kBody);
    } else if (req.path == "/trickles") {
      conn.send(head("200 OK", length_header(n)));
      for (size_t i = 0; i < 10; ++i) {
        if (!conn.send(kBody.substr(i * n / 10, n / 10))) return;
        conn.pause(60ms);
      }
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
    const std::vector<ModelFile> files{{name, name, mb}};
    run_model_download(AppHandle{paths, recorder}, config, files, slot.try_start(), slot,
                       files_not_in_place(models, files));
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

// A partial answer is put in place only when it is exactly the rest of the
// file; what did arrive of the right bytes stays for the next run.
TEST_F(FaultyServerTest, PartialContentThatIsNotTheRestOfTheFileIsNotInstalled) {
  const size_t k = 100000;
  struct Row {
    const char* name;
    std::string error;
    size_t kept;
  };
  const std::vector<Row> rows{
      {"wrong-offset",
       "download failed: partial content does not continue from byte 100000 to the end of the "
       "file (Content-Range \"bytes 0-299999/300000\") for url (" +
           url("wrong-offset") + ")",
       k},
      {"ends-early",
       "download failed: partial content does not continue from byte 100000 to the end of the "
       "file (Content-Range \"bytes 100000-299899/300000\") for url (" +
           url("ends-early") + ")",
       k},
      {"short-206",
       "download failed: partial content of 100000 bytes does not match its Content-Range "
       "\"bytes 100000-299999/300000\" for url (" +
           url("short-206") + ")",
       k},
      {"short-206-no-length", "download interrupted: error decoding response body", 2 * k},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_partial(row.name, kBody.substr(0, k));
    EXPECT_EQ(run(row.name).payload, error_event(row.error));
    EXPECT_FALSE(fs::exists(final_path(row.name)));
    EXPECT_EQ(read_file(partial_path(final_path(row.name))), kBody.substr(0, row.kept));
  }
}

TEST_F(FaultyServerTest, ARefusedRangeFinishesOnlyAPartialFileOfExactlyTheFileLength) {
  write_partial("refuses-ranges", kBody.substr(0, 1000));
  EXPECT_EQ(run("refuses-ranges").payload,
            error_event("download failed: HTTP status client error (416 Range Not Satisfiable) "
                        "for url (" +
                        url("refuses-ranges") + ")"));
  EXPECT_FALSE(fs::exists(final_path("refuses-ranges")));
  EXPECT_EQ(read_file(partial_path(final_path("refuses-ranges"))), kBody.substr(0, 1000));
}

// Progress reaches the window at most once every 200 ms, plus each file's
// completion.
TEST_F(FaultyServerTest, ProgressIsThrottled) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run("trickles").name, "model:done");
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  EXPECT_EQ(read_file(final_path("trickles")), kBody);
  const size_t progress = recorder.events().size() - 2;
  EXPECT_LE(progress, static_cast<size_t>(elapsed.count() / 200)) << elapsed.count() << " ms";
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
      const std::vector<ModelFile> files{{"stalls-in-body", "f", 1}};
      run_model_download(AppHandle{paths, recorder}, config, files, cancel, slot,
                         files_not_in_place(models, files));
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
