// The native file dialogs as the page opens them, in the real window.

#include "desktop/shell/file_dialog.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/path_text.h"
#include "desktop/shell/test_window.h"
#include "testing/temp_dir.h"

namespace tovu::desktop::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::spin_until;

// Offers the filter a display name alone. GTK skips rules whose information is not supplied, so
// only the patterns are tried here, not the custom check on the file name.
bool shown(GtkFileFilter* filter, const char* name) {
  GtkFileFilterInfo info{};
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = name;
  return gtk_file_filter_filter(filter, &info);
}

// A file on disk as the dialog describes it: its path and the display name
// the file system gives it.
bool shown_file(GtkFileFilter* filter, const fs::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GFileInfo* about = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_DISPLAY_NAME,
                                       G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  g_object_unref(file);
  // The query fails when the file does not exist, which counts as not shown.
  if (!about) return false;
  GtkFileFilterInfo info{};
  info.contains =
      static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_DISPLAY_NAME | GTK_FILE_FILTER_FILENAME);
  info.filename = path.c_str();
  // The display name belongs to `about`, which is therefore released only after the filter has
  // run.
  info.display_name = g_file_info_get_display_name(about);
  const bool is_shown = gtk_file_filter_filter(filter, &info);
  g_object_unref(about);
  return is_shown;
}

TEST(OpenFileFilter, MatchesTheExtensionsInAnyCase) {
  auto entry = parse_json(R"({"name": "Video or audio", "extensions": ["mp4", "m4a", "webm"]})");
  // Sinking the floating reference makes the test the filter's owner, matched by the unref further
  // down.
  GtkFileFilter* filter = GTK_FILE_FILTER(g_object_ref_sink(open_file_filter(*entry)));
  EXPECT_STREQ(gtk_file_filter_get_name(filter), "Video or audio");
  // The backslash is an ordinary character in a file name here. "mp4" has no dot and
  // "clip.mp4.txt" ends in another extension, so neither matches.
  const std::pair<const char*, bool> cases[] = {
      {"clip.mp4", true},  {"VACATION.MP4", true},  {"Talk.Mp4", true},
      {"song.M4A", true},  {"a.WebM", true},        {"notes\\script.mp4", true},
      {"clip.mp3", false}, {"clip.mp4.txt", false}, {"mp4", false},
      {"clip.m4", false},  {"notes.txt", false},
  };
  for (auto [name, expected] : cases) EXPECT_EQ(shown(filter, name), expected) << name;
  // A name that is not UTF-8, whose display name then ends in "(invalid
  // encoding)", by the extension of its own bytes.
  tovu::testing::TempDir dir;
  // A folder named like a video: the file inside it has no extension of its own and must not
  // borrow the folder's.
  fs::create_directories(dir.path() / "v.mp4");
  for (auto [name, expected] :
       std::initializer_list<std::pair<const char*, bool>>{{"caf\xe9.mp4", true},
                                                           {"CAF\xc9.MP4", true},
                                                           {"caf\xe9.mp4.txt", false},
                                                           {"\xe9.m4", false},
                                                           {"v.mp4/caf\xe9", false}}) {
    const fs::path file = dir.path() / name;
    std::ofstream(file) << "x";
    EXPECT_EQ(shown_file(filter, file), expected) << name;
  }
  g_object_unref(filter);
  EXPECT_EQ(any_case_pattern("m4a"), "*.[mM]4[aA]");
  // Each entry lacks a field or has one of the wrong type: no name, no extensions, a number as
  // name, a string in place of the array.
  for (auto malformed :
       {R"({"extensions": ["mp4"]})", R"({"name": "x"})", R"({"name": 1, "extensions": []})",
        R"({"name": "x", "extensions": "mp4"})"})
    EXPECT_EQ(open_file_filter(*parse_json(malformed)), nullptr) << malformed;
}

// Drives real dialogs from page script: a test starts the call in the page, finds the GTK dialog
// it opened, answers it from this side and then awaits the page's promise.
class FileDialog : public testing::LiveWindow {
 protected:
  // The dialog the page has opened, once it shows.
  static GtkFileChooser* shown_dialog() {
    GtkFileChooser* found = nullptr;
    // The dialog appears some time after the page's call, so the event loop is run until a visible
    // chooser turns up among the top-level windows. The result is null if none does, and the
    // caller does not own it.
    spin_until([&] {
      GList* windows = gtk_window_list_toplevels();
      for (GList* w = windows; w; w = w->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
          found = GTK_FILE_CHOOSER(w->data);
      }
      g_list_free(windows);
      return found != nullptr;
    });
    return found;
  }

  static void respond(GtkFileChooser* dialog, int response) {
    gtk_dialog_response(GTK_DIALOG(dialog), response);
  }

  tovu::testing::TempDir dir;
};

// Follows one choice of several files from the page's call to the media permissions, with a name
// in upper case and one that is not UTF-8 among them.
TEST_F(FileDialog, OpenListsUpperCaseExtensionsAndAnswersWithTheChosenFiles) {
  for (auto name : {"a.mp4", "VACATION.MP4", "caf\xe9.mp4", "notes.txt"})
    std::ofstream(dir.path() / name) << "x";
  // The promise is parked on `window` and not awaited, so that this script returns while the
  // dialog is still open.
  run("window.chosen = tovuHost.openDialog({multiple: true, filters: [{name: 'Video or audio', "
      "extensions: ['mp4', 'wav']}]}); return 0");
  GtkFileChooser* dialog = shown_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(dialog), GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(dialog));
  GSList* filters = gtk_file_chooser_list_filters(dialog);
  ASSERT_EQ(g_slist_length(filters), 1u);
  auto* filter = GTK_FILE_FILTER(filters->data);
  // Frees only the list; the filter itself still belongs to the chooser and stays usable below.
  g_slist_free(filters);
  EXPECT_STREQ(gtk_file_filter_get_name(filter), "Video or audio");
  EXPECT_TRUE(shown(filter, "VACATION.MP4"));
  EXPECT_FALSE(shown(filter, "notes.txt"));

  const fs::path upper = dir.path() / "VACATION.MP4", lower = dir.path() / "a.mp4",
                 latin1 = dir.path() / "caf\xe9.mp4";
  gtk_file_chooser_set_current_folder(dialog, dir.path().c_str());
  auto chosen = [&] {
    GSList* files = gtk_file_chooser_get_filenames(dialog);
    const guint n = g_slist_length(files);
    g_slist_free_full(files, g_free);
    return n;
  };
  // Everything the dialog lists: the upper-case name too, but not the text.
  ASSERT_TRUE(spin_until([&] {
    gtk_file_chooser_select_all(dialog);
    return chosen() == 3;
  }));
  // Nothing is admitted before the user accepts, even though the file is already selected.
  EXPECT_FALSE(shell_->media.admits(upper));
  respond(dialog, GTK_RESPONSE_ACCEPT);
  // A name that is not UTF-8 comes as a file URI that keeps its bytes.
  EXPECT_EQ(run("return (await chosen).sort()"),
            "[\"" + upper.string() + "\",\"" + lower.string() + "\",\"" + file_uri(latin1) + "\"]");
  // What the user chose may be played in the window.
  for (const fs::path& file : {upper, lower, latin1}) EXPECT_TRUE(shell_->media.admits(file));
}

TEST_F(FileDialog, ClosingEitherDialogAnswersNothing) {
  for (auto open : {"tovuHost.openDialog({multiple: false, filters: []})",
                    "tovuHost.saveDialog({defaultPath: 'x.srt'})"}) {
    run(std::string("window.chosen = ") + open + "; return 0");
    GtkFileChooser* dialog = shown_dialog();
    ASSERT_NE(dialog, nullptr) << open;
    respond(dialog, GTK_RESPONSE_CANCEL);
    EXPECT_EQ(run("return await chosen"), "null") << open;
    // Waits for the old dialog to go, or the next round's shown_dialog() could pick it up again.
    ASSERT_TRUE(spin_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(dialog)); })) << open;
  }
}

// Checks that the proposed name reaches the dialog, that confirmation before overwriting is
// switched on and that the accepted path comes back as a single string.
TEST_F(FileDialog, SaveProposesTheNameAndAsksBeforeReplacing) {
  run("window.dest = tovuHost.saveDialog({defaultPath: 'clip_dubbed_es.mp4'}); return 0");
  GtkFileChooser* dialog = shown_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(dialog), GTK_FILE_CHOOSER_ACTION_SAVE);
  EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(dialog));
  char* name = gtk_file_chooser_get_current_name(dialog);
  EXPECT_STREQ(name, "clip_dubbed_es.mp4");
  g_free(name);
  const fs::path dest = dir.path() / "clip_dubbed_es.mp4";
  gtk_file_chooser_set_current_folder(dialog, dir.path().c_str());
  // The folder change takes effect later, so this waits until folder and proposed name together
  // give the expected path. The file name is null until then, which g_free() accepts.
  ASSERT_TRUE(spin_until([&] {
    char* file = gtk_file_chooser_get_filename(dialog);
    const bool there = file && dest == file;
    g_free(file);
    return there;
  }));
  // No file exists at `dest`, so there is no overwrite question to answer.
  respond(dialog, GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(run("return await dest"), "\"" + dest.string() + "\"");
}

}  // namespace
}  // namespace tovu::desktop::shell
