#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "desktop/shell/shell.h"
#include "desktop/shell/test_display.h"

namespace tovu::desktop::shell::testing {

// Runs the main loop until `done` holds or `limit` passes.
bool spin_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

// The program's window showing its page, on a private X server, for the cases
// of one suite; every suite of the program gets a window of its own on the
// same server. Its back-end is a few commands that show how the bridge
// answers, and just enough for the page to queue dropped files.
class LiveWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  // Runs `body` as the body of an async function in the page and returns its
  // result as JSON, or "threw: " and the rejection's text.
  static std::string run(const std::string& body);

  static GtkApplication* app_;
  static Shell* shell_;
  // Addresses handed to the system's opener.
  static std::vector<std::string> opened_;
};

}  // namespace tovu::desktop::shell::testing
