/*
 * Loads and saves the event queue as one event per line, keeping the newest ones in both
 * directions. Reading feeds fixed-size pieces to NewestEvents, which joins them into lines, parses
 * each line and drops the oldest event once there are too many. Memory is therefore bounded by
 * `keep` and the line limit, not by the file's size.
 */
#include "telemetry/queue_file.h"

#include <unistd.h>

#include <cstdio>
#include <deque>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "common/atomic_file.h"
#include "common/text.h"
#include "common/text_file.h"

namespace tovu::telemetry {
namespace {

// Takes the lines of a file piece by piece and keeps the newest events.
class NewestEvents {
 public:
  explicit NewestEvents(size_t keep) : keep_(keep) {}

  // Text after the last line end stays in line_ for the next piece: "ab" and then "c\nd" give the
  // line "abc" and begin "d".
  void add(std::string_view piece) {
    while (true) {
      size_t end = piece.find('\n');
      take(piece.substr(0, end));
      if (end == std::string_view::npos) return;
      end_line();
      piece.remove_prefix(end + 1);
    }
  }

  // The file's last line needs no line end.
  std::vector<Event> finish() {
    end_line();
    return {std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end())};
  }

 private:
  void take(std::string_view part) {
    if (overlong_) return;
    // Checked before appending, so line_ never grows past the limit. The rest of an overlong line
    // is ignored until end_line clears the mark.
    if (line_.size() + part.size() > kMaxQueueLineBytes) {
      overlong_ = true;
      line_.clear();
      return;
    }
    line_.append(part);
  }

  void end_line() {
    std::string_view line = line_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A damaged line costs only itself.
    if (!overlong_ && is_valid_utf8(line)) {
      if (std::optional<Event> event = parse_event_line(line)) {
        events_.push_back(std::move(*event));
        // Trimming after the push also holds for a `keep` of 0.
        if (events_.size() > keep_) events_.pop_front();
      }
    }
    line_.clear();
    overlong_ = false;
  }

  size_t keep_;
  std::deque<Event> events_;
  std::string line_;
  bool overlong_ = false;
};

}  // namespace

std::vector<Event> read_queue_file(const std::filesystem::path& path, size_t keep) {
  auto fd = open_regular_file(path);
  if (!fd) return {};
  // Once fdopen succeeds, fclose closes the descriptor too; it is closed by hand when fdopen
  // fails.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(::fdopen(*fd, "rb"), &std::fclose);
  if (!file) {
    ::close(*fd);
    return {};
  }
  NewestEvents newest(keep);
  char piece[64 * 1024];
  while (size_t n = std::fread(piece, 1, sizeof piece, file.get())) {
    newest.add(std::string_view(piece, n));
  }
  // A read error discards the events gathered so far.
  if (std::ferror(file.get())) return {};
  return newest.finish();
}

Status<> write_queue_file(const std::filesystem::path& path, const std::vector<Event>& events,
                          size_t keep) {
  std::string lines;
  // The comparison keeps the unsigned subtraction from wrapping: 3 events with a `keep` of 2 start
  // at index 1, a single event at 0.
  for (size_t i = events.size() > keep ? events.size() - keep : 0; i < events.size(); ++i) {
    lines += event_line(events[i]);
    lines += '\n';
  }
  return write_file_atomic(path, lines);
}

}  // namespace tovu::telemetry
