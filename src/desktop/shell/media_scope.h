#pragma once

#include <filesystem>
#include <mutex>
#include <vector>

namespace tovu::desktop::shell {

// The local files the window's media scheme may serve: files the user handed
// to the window (dropped or chosen) and the folders the program writes its
// results into. Shared between the user-interface thread and the threads that
// add to it.
class MediaScope {
 public:
  void allow_file(const std::filesystem::path& file);
  void allow_folder(const std::filesystem::path& folder);

  // Whether `path`, with its links resolved, is an allowed file or lies inside
  // an allowed folder.
  bool admits(const std::filesystem::path& path) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> files_;
  std::vector<std::filesystem::path> folders_;
};

}  // namespace tovu::desktop::shell
