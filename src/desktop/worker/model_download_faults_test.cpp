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
#include "desktop/worker/file_fetch.h"
#include "desktop/worker/model_download.h"
#include "desktop/worker/task_runtime.h"
#include "llm/testdata/tiny_gguf.h"
#include "tensor/safetensors.h"
#include "testing/raw_http_server.h"
#include "testing/read_file.h"
#include "testing/temp_dir.h"
#include "tts/model/testing/test_model.h"

namespace tovu::desktop::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RawConnection;
using testing::RawRequest;
using testing::read_file;

// Runs the download against an in-process HTTP server that answers each path with its own fault,
// so the name of the file under test picks the misbehaviour. The fixture's `run` fetches one file
// synchronously and returns the final event; the tests then compare that event, the placed file
// and the partial file with `kBody` or `kChanged`. The server handler runs beside the test thread
// and shares the per-path request records with it under a mutex. Partial files stay between runs
// of one test, which is how resuming is exercised: either planted beforehand or left by a first
// run that failed.
const std::string kBody = random_bytes(300000, 11);
// The same file after a change on the server.
const std::string kChanged = random_bytes(300000, 12);

// `extra` must consist of complete header lines, each ending in CRLF, because the last CRLF added
// here is the blank line that closes the head.
std::string head(std::string_view status, std::string_view extra = {}) {
  return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(extra) + "\r\n";
}

// Returns the line with its CRLF so that it can be joined directly to other headers inside `head`.
std::string length_header(size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; }

// Answers a Range request the way a correct server does.
void serve_range(const RawRequest& req, RawConnection& conn) {
  // Skips the six characters of "bytes=" and lets `stoul` stop at the dash, so "bytes=150000-"
  // gives 150000. A request without a Range counts as starting at 0.
  size_t from = req.range ? std::stoul(req.range->substr(6)) : 0;
  if (from == 0) {
    conn.send(head("200 OK", length_header(kBody.size())) + kBody);
    return;
  }
  // Content-Length counts the rest while Content-Range names inclusive positions and the full
  // size: from 150000 the length is 150000 and the range is "bytes 150000-299999/300000".
  conn.send(head("206 Partial Content", length_header(kBody.size() - from) +
                                            "Content-Range: bytes " + std::to_string(from) + "-" +
                                            std::to_string(kBody.size() - 1) + "/" +
                                            std::to_string(kBody.size()) + "\r\n") +
            kBody.substr(from));
}

// Fixture that joins the faulty server to a downloader with short time limits. Each test works in
// its own temporary folder, whose "local/models" is where files are put in place.
class FaultyServerTest : public ::testing::Test {
 protected:
  // The limits of one second are far below the server's pauses of ten seconds, so a stalled answer
  // ends by the client's own limit and the tests stay quick.
  FaultyServerTest() : paths(tmp.path() / "local"), models(tmp.path() / "local" / "models") {
    config.base = server.base_url();
    config.connect_timeout = 5s;
    config.stall_timeout = 1s;
    config.head_timeout = 1s;
    config.rate_window = 1s;
  }

  // Dispatches on the path. The attempt number is taken under the lock and kept in a local, so
  // paths that behave differently on the first request can use it after the lock is released.
  void handle(const RawRequest& req, RawConnection& conn) {
    int attempt = 0;
    {
      std::lock_guard lock(attempts_mutex);
      attempt = ++attempts[req.path];
      if_ranges[req.path] = req.if_range.value_or("");
    }
    // The path is the fault followed by a key of `formatted`: "/whole/model.gguf" serves the body
    // named "model.gguf" with the fault "/whole/". A name that was not registered makes `at`
    // throw.
    for (std::string_view fault : {"/whole/", "/states-less/", "/closes-halfway/"}) {
      if (req.path.starts_with(fault)) {
        serve_formatted(fault, formatted.at(req.path.substr(fault.size())), conn);
        return;
      }
    }
    if (req.path.starts_with("/changes-")) {
      serve_changed(req, conn, attempt);
      return;
    }
    const size_t n = kBody.size();
    const size_t from = req.range ? std::stoul(req.range->substr(6)) : 0;
    // The tail shared by several Content-Range headers below, "/300000" with its line end.
    const std::string whole = "/" + std::to_string(n) + "\r\n";
    if (req.path == "/ignores-range") {
      // Sends 200 and the complete body whatever the Range said, so a client that appended it to
      // its partial file would end up with a file that is too long.
      conn.send(head("200 OK", length_header(n)) + kBody);
    } else if (req.path == "/wrong-offset") {
      // Claims and sends bytes 0-299999 even when the request asked for a later start.
      conn.send(head("206 Partial Content", length_header(n) + "Content-Range: bytes 0-" +
                                                std::to_string(n - 1) + "/" + std::to_string(n) +
                                                "\r\n") +
                kBody);
    } else if (req.path == "/ends-early") {
      // Consistent in itself, but the range stops 100 bytes short of the end.
      const size_t last = n - 101;
      // With a resume from 100000, `last` is 299899 and the stated length 199900, which agree with
      // each other; only the total of 300000 shows that 100 bytes are left out.
      conn.send(head("206 Partial Content", length_header(last + 1 - from) +
                                                "Content-Range: bytes " + std::to_string(from) +
                                                "-" + std::to_string(last) + whole) +
                kBody.substr(from, last + 1 - from));
    } else if (req.path == "/short-206") {
      // States the whole rest of the file but sends half of it.
      const size_t half = (n - from) / 2;
      // From 100000 the range claims 200000 bytes but the stated length is 100000, so the two
      // headers contradict each other before any of the body is read.
      conn.send(head("206 Partial Content", length_header(half) + "Content-Range: bytes " +
                                                std::to_string(from) + "-" + std::to_string(n - 1) +
                                                whole) +
                kBody.substr(from, half));
    } else if (req.path == "/unknown-total") {
      // Consistent, but nothing shows the range reaches the end of the file.
      conn.send(head("206 Partial Content", length_header(100000) + "Content-Range: bytes " +
                                                std::to_string(from) + "-" +
                                                std::to_string(from + 99999) + "/*\r\n") +
                kBody.substr(from, 100000));
    } else if (req.path == "/runs-past-206-no-length") {
      // Without a Content-Length the body ends when the connection closes, so the range is the one
      // statement of how many bytes belong to the file.
      conn.send(head("206 Partial Content", "Connection: close\r\nContent-Range: bytes " +
                                                std::to_string(from) + "-" + std::to_string(n - 1) +
                                                whole) +
                kBody.substr(from));
      // The pause separates the right bytes from the surplus, so the client is likely to have
      // taken the former before the latter arrive.
      conn.pause(100ms);
      conn.send(std::string(1000, 'j'));
    } else if (req.path == "/short-206-no-length") {
      // The range promises the rest, but the connection closes after half of it: from 100000 that
      // is 100000 of 200000 bytes.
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
      // Sends ten pieces of 30000 bytes with 60 ms after each, so the transfer lasts about 600 ms,
      // long enough for more than one progress interval.
      conn.send(head("200 OK", length_header(n)));
      for (size_t i = 0; i < 10; ++i) {
        if (!conn.send(kBody.substr(i * n / 10, n / 10))) return;
        conn.pause(60ms);
      }
    } else if (req.path == "/drops-then-resumes" && attempt == 1) {
      // States 300000 bytes and sends 150000 on the first request; later requests to the same path
      // reach the branch below and are served correctly.
      conn.send(head("200 OK", length_header(n)) + kBody.substr(0, n / 2));
    } else if (req.path == "/drops-then-resumes") {
      serve_range(req, conn);
    } else if (req.path == "/short") {
      conn.send(head("200 OK", length_header(n)) + kBody.substr(0, n - 100));
    } else if (req.path == "/stalls-in-body") {
      // The 1000 bytes arrive at once and then nothing for ten seconds, so the stall limit applies
      // in the middle of a body.
      conn.send(head("200 OK", length_header(n)) + kBody.substr(0, 1000));
      conn.pause(10s);
    } else if (req.path == "/stalls-before-head") {
      conn.pause(10s);
    } else if (req.path == "/head-cut-off") {
      // The connection closes before the blank line that ends the head.
      conn.send("HTTP/1.1 200 OK\r\nConnection: close\r\n");
    } else if (req.path == "/redirects-to-http") {
      // The target would answer with a complete file, so a client that followed the redirect would
      // succeed and the test would notice.
      conn.send(head("302 Found",
                     "Location: " + server.base_url() + "/ignores-range\r\nContent-Length: 0\r\n"));
    } else if (req.path == "/no-length") {
      conn.send(head("200 OK", "Connection: close\r\n") + kBody);
    } else if (req.path == "/endless") {
      conn.send(head("200 OK", "Connection: close\r\n"));
      // Offers at most 128 pieces of 64 KiB, 8 MiB in all, which is well past the 2 MiB allowed
      // for an expected size of 1 MiB. The loop also ends once the client has gone and `send`
      // fails.
      for (int i = 0; i < 128 && conn.send(kBody.substr(0, 65536)); ++i) {
      }
    } else if (req.path == "/huge-length") {
      // States 10 MiB but sends just 300000 bytes, so the bytes received cannot pass the size
      // limit; the refusal has to come from the stated length.
      conn.send(head("200 OK", length_header(10 << 20)) + kBody);
    } else if (req.path == "/slow-head") {
      // Header lines a few times a second, never the blank line that ends them.
      if (!conn.send("HTTP/1.1 200 OK\r\n")) return;
      // A line every 200 ms for up to 20 seconds means the connection is not silent for long, so
      // it takes a limit on the whole head to end the wait.
      for (int i = 0; i < 100 && conn.send("X-Wait: " + std::to_string(i) + "\r\n"); ++i) {
        conn.pause(200ms);
      }
    } else if (req.path == "/trickles-forever") {
      // 20 bytes a second.
      if (!conn.send(head("200 OK", length_header(n)))) return;
      // Two bytes every 100 ms keep each gap below the stall limit, so only a minimum rate
      // measured over a window can end this transfer.
      for (size_t i = 0; i < 300 && conn.send(kBody.substr(2 * i, 2)); ++i) conn.pause(100ms);
    } else {
      // An unknown path gets a plain 404, so a misspelt name in a test shows up as an HTTP status
      // error.
      conn.send(head("404 Not Found", length_header(0)));
    }
  }

  // The same file with a short stated length, or none and cut off halfway.
  static void serve_formatted(std::string_view fault, const std::string& body,
                              RawConnection& conn) {
    // The undamaged case is the control: it shows that the format check accepts each body, so the
    // failures of the other two come from the cut.
    if (fault == "/whole/") {
      conn.send(head("200 OK", length_header(body.size())) + body);
    } else if (fault == "/states-less/") {
      // The stated length equals what is sent, so HTTP sees a complete answer and only the file's
      // own format can show that two thirds are missing.
      conn.send(head("200 OK", length_header(body.size() / 3)) + body.substr(0, body.size() / 3));
    } else {
      // With no length stated, closing the connection is a regular end of the body, so again
      // nothing in the transfer itself reveals the cut.
      conn.send(head("200 OK", "Connection: close\r\n") + body.substr(0, body.size() / 2));
    }
  }

  // A file that changes between the first request, which breaks off halfway,
  // and the next ones. Its versions are told apart by entity tag, by date, or
  // by a weak tag (never a match) beside the date. Ranges are honoured as a
  // correct server does: only when If-Range names the current version or is
  // absent.
  void serve_changed(const RawRequest& req, RawConnection& conn, int attempt) {
    // The change happens right after the first request; each later one sees the second version.
    const int version = attempt == 1 ? 1 : 2;
    const std::string& body = version == 1 ? kBody : kChanged;
    const std::string date =
        version == 1 ? "Mon, 01 Jan 2024 00:00:00 GMT" : "Tue, 02 Jan 2024 00:00:00 GMT";
    // `validators` is what the answer sends, `current` the If-Range value that would match it. For
    // the weak tag `current` is the date, so sending back the weak tag would count as a mismatch.
    std::string validators, current;
    if (req.path == "/changes-etag") {
      current = "\"v" + std::to_string(version) + "\"";
      validators = "ETag: " + current + "\r\n";
    } else if (req.path == "/changes-date") {
      current = date;
      validators = "Last-Modified: " + date + "\r\n";
    } else {
      current = date;
      validators =
          "ETag: W/\"v" + std::to_string(version) + "\"\r\nLast-Modified: " + date + "\r\n";
    }
    const size_t n = body.size();
    // Sends the headers of version 1 with half its body, leaving the client 150000 bytes and the
    // validators to remember.
    if (attempt == 1) {
      conn.send(head("200 OK", validators + length_header(n)) + body.substr(0, n / 2));
      return;
    }
    const size_t from = req.range ? std::stoul(req.range->substr(6)) : 0;
    // A resume that names version 1 does not match version 2 and gets the whole new body. One
    // without If-Range would get a 206 with the new rest, and the test would find two versions
    // joined in one file.
    if (from == 0 || (req.if_range && *req.if_range != current)) {
      conn.send(head("200 OK", validators + length_header(n)) + body);
      return;
    }
    conn.send(head("206 Partial Content", validators + length_header(n - from) +
                                              "Content-Range: bytes " + std::to_string(from) + "-" +
                                              std::to_string(n - 1) + "/" + std::to_string(n) +
                                              "\r\n") +
              body.substr(from));
  }

  fs::path final_path(const std::string& name) const { return models / name; }
  // Plants a partial file as an earlier run would leave it, but writes nothing at its
  // `validator_path`. The temporary stream closes at the end of the statement, so the bytes are on
  // disk before the download starts.
  void write_partial(const std::string& name, std::string_view bytes) {
    fs::create_directories(models);
    std::ofstream(partial_path(models / name), std::ios::binary) << bytes;
  }
  // Uses `name` both as the key on the server and as the destination. `mb` is the expected size in
  // MiB, so the default of 1 sets the size limit to 2 MiB. The slot is free again when the call
  // returns, which lets a test call this repeatedly.
  RecordedEvent run(const std::string& name, uint64_t mb = 1) {
    recorder.clear();
    const std::vector<ModelFile> files{{name, name, mb}};
    run_model_download(AppHandle{paths, recorder}, config, files, slot.try_start(), slot,
                       files_not_in_place(models, files));
    return check_download_events(recorder.events());
  }
  std::string url(const std::string& name) const { return server.base_url() + "/" + name; }
  // Builds the expected payload with the serializer for error events, so tests can compare whole
  // payloads without escaping quotes by hand.
  static std::string error_event(std::string_view message) {
    return json_compact(serialize_model_error(message));
  }

  testing::TempDir tmp;
  FixedAppPaths paths;
  fs::path models;
  // Guards `attempts` and `if_ranges`, which the server's handler writes while a download is in
  // progress and some tests read.
  std::mutex attempts_mutex;
  std::map<std::string, int> attempts;
  // The If-Range header of each path's latest request ("" for none).
  std::map<std::string, std::string> if_ranges;
  // Bodies of files in a format the download checks, by name.
  std::map<std::string, std::string, std::less<>> formatted;
  // Declared after the mutex and the maps its handler uses, so it is destroyed before them.
  testing::RawHttpServer server{[this](const RawRequest& r, RawConnection& c) { handle(r, c); }};
  DownloadConfig config;
  EventRecorder recorder;
  DownloadSlot slot;
};

// The planted bytes do not belong to the file. Appending the 200 answer would give 301000 bytes,
// so equality with `kBody` proves the partial file was replaced. The total of 300000 in the first
// event shows that the stated length takes precedence over the expected 1 MiB.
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
  // The planted partial file is the first 100000 bytes, so each request asks for the rest from
  // byte 100000, which is 200000 bytes.
  const size_t k = 100000;
  struct Row {
    const char* name;
    std::string error;
    // The partial file's length afterwards; 0: some start of the file, no
    // shorter than before.
    size_t kept;
  };
  // Answers refused on their headers leave the partial file at `k`. The one that breaks off after
  // half the rest adds 100000 right bytes, which gives `2 * k`.
  const std::vector<Row> rows{
      {"unknown-total",
       "download failed: partial content does not continue from byte 100000 to the end of the "
       "file (Content-Range \"bytes 100000-199999/*\") for url (" +
           url("unknown-total") + ")",
       k},
      // Without a stated length only the range shows where the body ends.
      {"runs-past-206-no-length", "download interrupted: error decoding response body", 0},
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
    const std::string kept = read_file(partial_path(final_path(row.name)));
    if (row.kept == 0) {
      // How much of the body was taken before the error depends on timing, so the test requires no
      // exact length, just that nothing was lost and that none of the surplus 'j' bytes got in.
      EXPECT_GE(kept.size(), k);
      EXPECT_EQ(kept, kBody.substr(0, kept.size()));
    } else {
      EXPECT_EQ(kept, kBody.substr(0, row.kept));
    }
  }
}

TEST_F(FaultyServerTest, ARefusedRangeFinishesOnlyAPartialFileOfExactlyTheFileLength) {
  // The partial file has 1000 bytes and the 416 answer names a length of 300000, so the refusal
  // does not mean the file is complete. It ends in an error and the 1000 bytes stay untouched.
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
  // Leaves out the last two events, the file's completion and "model:done", which are not
  // throttled.
  const size_t progress = recorder.events().size() - 2;
  // The bound follows the measured time, so a slow machine does not break it: 600 ms allow at most
  // three events, 850 ms four.
  EXPECT_LE(progress, static_cast<size_t>(elapsed.count() / 200)) << elapsed.count() << " ms";
}

// The kept bytes must be a non-empty start of the file: if nothing had been kept, the second run
// would ask for the whole file and would not test a resume.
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

// The first two rows fail after the head arrived and the others before, which decides between
// "interrupted" and "failed". The messages are compared by their start only, since what follows
// differs with the cause.
TEST_F(FaultyServerTest, BrokenBodiesAndSilentServersFailWithoutPlacingAFile) {
  struct Row {
    const char* name;
    std::string error;
  };
  const std::vector<Row> rows{
      {"short", "download interrupted: error decoding response body"},
      {"stalls-in-body", "download interrupted: error decoding response body"},
      {"stalls-before-head", "download failed: "},
      {"head-cut-off", "download failed: "},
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
    // These failures must not be reported as a status error; in particular the refused redirect
    // must not appear as a 302.
    EXPECT_EQ(message->find("HTTP status"), std::string::npos) << *message;
    EXPECT_FALSE(fs::exists(final_path(row.name)));
  }
  // The redirect was refused, not followed.
  std::lock_guard lock(attempts_mutex);
  // Indexing inserts a zero for a path that was not requested, so the check also works when there
  // is no entry.
  EXPECT_EQ(attempts["/ignores-range"], 0);
}

TEST_F(FaultyServerTest, ABodyOfUnstatedLengthIsTakenWhole) {
  EXPECT_EQ(run("no-length", 2).name, "model:done");
  EXPECT_EQ(read_file(final_path("no-length")), kBody);
  // With no length from the server, the total is the expected size of 2 MiB, and the completion
  // event reports that figure as received too, although the file holds 300000 bytes.
  EXPECT_EQ(
      recorder.events()[recorder.events().size() - 2].payload,
      R"({"file":"no-length","fileIndex":0,"fileCount":1,"received":2097152,"total":2097152})");
}

// Whether the server is silent or sends its head a line at a time, a cancel
// ends the wait.
TEST_F(FaultyServerTest, ACancelStopsADownloadWaitingOnAStalledServer) {
  // Thirty seconds is far beyond the five the test waits for the error, so none of these limits
  // can end the download in place of the cancel.
  config.stall_timeout = 30s;
  config.head_timeout = 30s;
  config.rate_window = 30s;
  for (const char* key : {"stalls-in-body", "slow-head"}) {
    SCOPED_TRACE(key);
    recorder.clear();
    // Taken here and not through `run`, because the test needs the flag to set it while the
    // download is under way.
    CancelFlag cancel = slot.try_start();
    {
      TaskRuntime runtime(1);
      // The download blocks while it waits on the server, so it runs on the runtime's thread and
      // leaves the test thread free to cancel.
      runtime.spawn([&] {
        const std::vector<ModelFile> files{{key, key, 1}};
        run_model_download(AppHandle{paths, recorder}, config, files, cancel, slot,
                           files_not_in_place(models, files));
      });
      // For the stalled body the test waits until its 1000 bytes are on disk. The slow head writes
      // no file to watch, so a fixed 1.5 seconds lets several header lines pass first.
      if (key == std::string("stalls-in-body")) {
        EXPECT_TRUE(wait_for_file_size(models / "stalls-in-body.part", 1000));
      } else {
        std::this_thread::sleep_for(1500ms);
      }
      cancel->store(true);
      ASSERT_TRUE(recorder.wait_for("model:error", 5s));
    }
    EXPECT_EQ(recorder.events().back().payload, R"({"message":"download cancelled"})");
    EXPECT_FALSE(fs::exists(models / key));
  }
  // A cancel keeps what had arrived, so a later run can resume from byte 1000.
  EXPECT_EQ(read_file(models / "stalls-in-body.part"), kBody.substr(0, 1000));
}

// Neither header lines nor body bytes one at a time hold a download for ever,
// and a body without an end is not written past twice the file's size.
TEST_F(FaultyServerTest, SlowAndEndlessAnswersEndWithTheirOwnText) {
  struct Row {
    const char* name;
    std::string error;
  };
  // Each row meets a different limit: the time for the head, the minimum rate, the count of bytes
  // received and the length stated up front.
  const std::vector<Row> rows{
      {"slow-head", "download failed: the server did not answer within 1 seconds"},
      {"trickles-forever",
       "download interrupted: the server sent less than 1 KiB a second for 1 seconds"},
      {"endless", "download failed: the file at " + url("endless") +
                      " is larger than 2 MiB, twice its expected size"},
      {"huge-length", "download failed: the file at " + url("huge-length") +
                          " is larger than 2 MiB, twice its expected size"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.name).payload, error_event(row.error));
    EXPECT_FALSE(fs::exists(final_path(row.name)));
  }
  // Bytes beyond any file of its size are of no use to a later resume.
  EXPECT_FALSE(fs::exists(partial_path(final_path("endless"))));
  // A partial file may not remain even here, where the refusal rests on the stated length.
  EXPECT_FALSE(fs::exists(partial_path(final_path("huge-length"))));
}

// A file that changed on the server between an interrupted run and its resume
// comes whole in its new version, never as the old start joined to the new
// rest.
TEST_F(FaultyServerTest, AResumeAsksForTheVersionItHasAndTakesAChangedFileWhole) {
  struct Row {
    const char* name;
    std::string if_range;
  };
  // The expected If-Range is the validator of version 1, since that is what the partial file
  // holds. For the weak tag the date is sent instead, because If-Range requires a strong
  // comparison.
  const std::vector<Row> rows{
      {"changes-etag", "\"v1\""},
      {"changes-date", "Mon, 01 Jan 2024 00:00:00 GMT"},
      {"changes-weak-etag", "Mon, 01 Jan 2024 00:00:00 GMT"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.name).payload,
              error_event("download interrupted: error decoding response body"));
    EXPECT_EQ(read_file(partial_path(final_path(row.name))), kBody.substr(0, kBody.size() / 2));
    EXPECT_EQ(run(row.name).name, "model:done");
    {
      // The lock ends with this block and covers just the map, which the handler writes.
      std::lock_guard lock(attempts_mutex);
      EXPECT_EQ(if_ranges["/" + std::string(row.name)], row.if_range);
    }
    // Equality with `kChanged` rules out a file made of the old first 150000 bytes and the new
    // last 150000.
    EXPECT_EQ(read_file(final_path(row.name)), kChanged);
    // The remembered validator describes a partial file, so it must go once the file is in place.
    EXPECT_FALSE(fs::exists(validator_path(partial_path(final_path(row.name)))));
  }
}

// A model file is put in place only when its own format shows it whole; a
// body cut short is deleted and named.
TEST_F(FaultyServerTest, AModelFileIsCheckedByItsFormatBeforeItIsPutInPlace) {
  // 300 by 250 floats make 75000 values, about 300 kB, so a cut to a third or a half falls inside
  // the tensor data.
  tensor::Tensor weights =
      tensor::from_vector(std::vector<float>(75000, 0.5f), tensor::Shape{300, 250}).value();
  formatted["model.safetensors"] = tensor::serialize_safetensors({{"w", weights}}).value();
  formatted["config.yaml"] =
      tts::model::testing::test_model_config_text(tts::model::testing::TestModelSize::Tiny);
  formatted["tokenizer.model"] = std::string(tts::model::testing::test_tokenizer_model());
  // Written outside the models folder and then read into memory, so that the file does not count
  // as already present.
  llm::testdata::write_tiny_random_model(tmp.path() / "tiny.gguf", 1);
  formatted["model.gguf"] = read_file(tmp.path() / "tiny.gguf");
  formatted["model.onnx"] = read_file(fs::path(TOVU_SOURCE_DIR) / "src/stems/testdata/gains6.onnx");
  for (const auto& [name, body] : formatted) {
    for (const char* fault : {"whole", "states-less", "closes-halfway"}) {
      // The key doubles as the destination, so each combination, such as "states-less/model.gguf",
      // has a place of its own and cannot be skipped because of an earlier one.
      const std::string key = std::string(fault) + "/" + name;
      SCOPED_TRACE(key);
      RecordedEvent last = run(key);
      // Converting to a string compares the text; comparing the two `const char*` would compare
      // addresses.
      if (fault == std::string("whole")) {
        EXPECT_EQ(last.name, "model:done") << last.payload;
        EXPECT_EQ(read_file(final_path(key)), body);
        continue;
      }
      auto payload = parse_json(last.payload);
      ASSERT_TRUE(payload.ok());
      const JsonValue* text = payload->find("message");
      const std::string* message = text ? text->as_string() : nullptr;
      // Reports the payload and goes on with the next combination, where a fatal assertion would
      // end the whole test.
      if (!message) {
        ADD_FAILURE() << last.payload;
        continue;
      }
      EXPECT_TRUE(message->starts_with("download failed: the downloaded " + key +
                                       " is damaged and was deleted: "))
          << *message;
      EXPECT_FALSE(fs::exists(final_path(key)));
      // Unlike an interrupted transfer, this one looked complete, so the bytes are not kept for a
      // resume.
      EXPECT_FALSE(fs::exists(partial_path(final_path(key))));
    }
  }
}

}  // namespace
}  // namespace tovu::desktop::worker
