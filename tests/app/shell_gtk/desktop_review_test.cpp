// What the owner reviews before a procedure starts, in the real window as a screen reader and a
// keyboard meet it: peers' texts arrive without direction marks or control characters, and a
// value of 4 MiB is there whole, to its last line, for the screen reader, the End key and a copy.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "tests/app/shell_gtk/desktop_program.h"

namespace {

using namespace desktop_program;

// A procedure waiting for the owner's start, its one input row `inputs` (a JSON object), its name
// and its first step's target given as JSON texts.
std::string waiting_run(const std::string& name, const std::string& target, const std::string& inputs) {
  return R"({"state":"pending","approved":false,"next":0,"total_steps":2,"rows":1,"run":{"id":"run_51","revision":"4",)"
         R"("mode":"control","record":{"name":)" +
         name + R"(,"steps":[{"action":"Attach","target":{"name":)" + target +
         R"(,"role":"file"},"app":"Mail"},{"action":"Click","target":{"name":"Send","role":"button"},"app":"Mail"}]},)"
         R"("inputs":[)" +
         inputs + "]}}";
}

// The characters no text of the page may keep, in UTF-8: C0 controls other than line breaks and
// tabs, DEL and the C1 controls, the embeddings and overrides that turn the text around them, and
// isolates (none of the texts below closes one). The marks of right-to-left writing may stay.
bool marked(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    const auto third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
    if ((c < 0x20 && c != '\n' && c != '\t' && c != '\r') || c == 0x7f) return true;
    if (c == 0xc2 && next >= 0x80 && next <= 0x9f) return true;                    // U+0080–U+009F
    if (c == 0xe2 && next == 0x80 && third >= 0xaa && third <= 0xae) return true;  // U+202A–U+202E
    if (c == 0xe2 && next == 0x81 && third >= 0xa6 && third <= 0xa9) return true;  // U+2066–U+2069
  }
  return false;
}

// Every name and text of the program's windows that keeps one of those characters.
std::vector<std::string> marked_words(pid_t pid) {
  std::vector<std::string> found;
  any_application_of(pid, [&](AtspiAccessible* application) {
    visit_all(application, [&](AtspiAccessible* node) {
      for (const auto& word : {name_of(node), text_of(node)})
        if (marked(word)) found.push_back(word.substr(0, 80));
    });
    return false;
  });
  return found;
}

class ReviewTest : public SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(set_up_signed_in(
        service_, R"({"hostProfile":"personal","slotCapacity":1,"hostAgentEnabled":true,"apprenticeMode":"always"})"));
  }
  fakes::FakeHostService service_;
};

// A run titled "Pay \u202Eyadot" (which reads "Pay today"), a file name turned around, and a
// terminal's colour and bell in a value: the window shows their words, without the marks.
TEST_F(ReviewTest, PeersMarksAndControlCharactersNeverReachTheWindow) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  service_.on("GET", "/apprentice/run",
              fakes::HostServiceReply::json(
                  200, waiting_run(R"("Pay \u202Eyadot")", R"("invoice_\u202Efdp.exe")",
                                   R"({"file\u200F":"invoice_\u202Efdp.exe","note":"build \u001b[31mfailed\u0007"})")));

  ShownProgram app(environment(), home());
  ASSERT_TRUE(app.show());
  ASSERT_TRUE(wait_shows(app.pid(), "Start procedure")) << "the procedure never waited for its start";
  EXPECT_TRUE(app.shows("yadot"));
  EXPECT_EQ(marked_words(app.pid()), std::vector<std::string>{});
  ASSERT_TRUE(program_presses(app.pid(), "Review input values"));
  ASSERT_TRUE(wait_shows(app.pid(), "Row 1"));
  EXPECT_EQ(marked_words(app.pid()), std::vector<std::string>{});
  app.save("review-marks");
}

// A note of 4 MB, one line after another: the text behind "Review input values" as a screen reader,
// the End key and a copy meet it.
std::string long_note(std::size_t bytes) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i)
    text += "row " + std::to_string(i) + ": amount amount amount amount amount amount amount amount\n";
  text.resize(bytes - 8);
  return text + "the end.";
}

std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out + "\"";
}

// The blocks a screen reader reads the note in: how many characters they hold with the line
// breaks between them, asked block by block without reading megabytes over the bus each time.
std::size_t note_length_as_read(pid_t pid) {
  std::size_t length = 0;
  int blocks = 0;
  any_application_of(pid, [&](AtspiAccessible* application) {
    visit_all(application, [&](AtspiAccessible* node) {
      if (atspi_accessible_get_role(node, nullptr) != ATSPI_ROLE_SECTION) return;
      if (text_slice(node, 0, 4) != "row ") return;
      length += static_cast<std::size_t>(text_length(node));
      ++blocks;
    });
    return false;
  });
  return blocks == 0 ? 0 : length + static_cast<std::size_t>(blocks - 1);
}

// The texts of the blocks a screen reader reads the note in, in order, joined by the line breaks
// they stand for.
std::string note_as_read(pid_t pid) {
  std::string read;
  any_application_of(pid, [&](AtspiAccessible* application) {
    visit_all(application, [&](AtspiAccessible* node) {
      if (atspi_accessible_get_role(node, nullptr) != ATSPI_ROLE_SECTION) return;
      const std::string text = text_of(node);
      if (!text.starts_with("row ")) return;
      if (!read.empty()) read += '\n';
      read += text;
    });
    return false;
  });
  return read;
}

TEST_F(ReviewTest, AValueOf4MBIsReadToItsEndCopiedWholeAndItsLastLineReachedWithEnd) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
#if defined(__SANITIZE_THREAD__)
  // Every lock and allocation of WebKit's accessibility in this process goes through the
  // sanitizer's interceptors: 4 MB of it takes longer to reach the bus than any wait of this test,
  // and the case checks the page's layout, not our threads. The other builds run it.
  GTEST_SKIP() << "4 MB over the accessibility bus outlasts the test under the thread sanitizer";
#endif
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // The host service's reply may not pass 4 MiB: the note is as long as it lets it be.
  const std::string note = long_note(4'000'000);
  service_.on("GET", "/apprentice/run",
              fakes::HostServiceReply::json(200, waiting_run(R"("Send the invoice")", R"("invoice.pdf")",
                                                             R"({"note":)" + json_text(note) + "}")));
  ShownProgram app(environment(), home());
  ASSERT_TRUE(app.show());
  ASSERT_TRUE(wait_shows(app.pid(), "Start procedure")) << "the procedure never waited for its start";
  ASSERT_TRUE(program_presses(app.pid(), "Review input values"));
  ASSERT_TRUE(wait_shows(app.pid(), "Row 1"));

  // A screen reader: all of it, in order, once the window has laid it out a piece at a time (about
  // 20 s on a quiet machine, several times that on a loaded one).
  const auto laid_out_by = std::chrono::steady_clock::now() + 240s;
  while (note_length_as_read(app.pid()) < note.size() && std::chrono::steady_clock::now() < laid_out_by)
    std::this_thread::sleep_for(1s);
  const std::string read = note_as_read(app.pid());
  EXPECT_EQ(read.size(), note.size());
  EXPECT_TRUE(read == note) << "read differs from the note at " << std::ranges::mismatch(read, note).in1 - read.begin();

  // The keyboard: from the sheet's title, which holds the focus, End shows the last line: the bottom
  // of the block that holds it lies inside the window.
  app.key(XK_End);
  const auto inside = app.inside();
  const auto shows_end = [&](const AtspiRect& r) {
    return r.height > 0 && r.y + r.height > inside.y && r.y + r.height <= inside.y + inside.height;
  };
  std::optional<AtspiRect> last;
  for (int i = 0; i < 100 && !(last && shows_end(*last)); ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    last = program_extents(app.pid(), [](AtspiAccessible* node) {
      if (atspi_accessible_get_role(node, nullptr) != ATSPI_ROLE_SECTION) return false;
      const gint length = text_length(node);
      return length >= 8 && text_slice(node, length - 8, length) == "the end.";
    });
  }
  ASSERT_TRUE(last) << "the last line is nowhere";
  EXPECT_TRUE(shows_end(*last)) << "End left the last line at " << last->y + last->height << " in a window from "
                                << inside.y << " to " << inside.y + inside.height;

  // A copy of everything: the note is in it as it is.
  app.key_with_control(XK_a);
  app.key_with_control(XK_c);
  const auto copied = app.clipboard();
  EXPECT_NE(copied.find(note), std::string::npos) << "copied " << copied.size() << " bytes";
  app.save("review-long-end");
}

// The bodies of the run actions the page sent to the host service.
std::vector<std::string> run_actions(const fakes::FakeHostService& service) {
  std::vector<std::string> out;
  for (const auto& request : service.requests())
    if (request.method == "POST" && request.path == "/apprentice/run") out.push_back(request.body);
  return out;
}

// A payment waiting for the owner's start: its first step clicks `button` in Ledger, for `account`.
std::string payment(int revision, const std::string& button, const std::string& account) {
  return R"({"state":"pending","approved":false,"next":0,"total_steps":2,"rows":1,"run":{"id":"run_51","revision":")" +
         std::to_string(revision) +
         R"(","mode":"control","record":{"name":"Pay the supplier","steps":[{"action":"Click",)" +
         R"("target":{"name":")" + button +
         R"(","role":"button"},"app":"Ledger"},{"action":"Click","target":{"name":"Close","role":"button"},"app":"Ledger"}]},)" +
         R"("inputs":[{"account":")" + account + R"("}]}})";
}

// Revision 7 under review, one read that fails, then revision 8 with another button and account:
// the banner comes back saying what changed, and Start waits for the owner to have checked it.
TEST_F(ReviewTest, ARunThatChangedBehindAFailedReadIsAnnouncedAndStartWaits) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  service_.on("GET", "/apprentice/run", fakes::HostServiceReply::json(200, payment(7, "Send", "DE89 0000 1111")));
  service_.on("POST", "/apprentice/run", fakes::HostServiceReply::json(200, R"({"ok":true})"));
  ShownProgram app(environment(), home());
  ASSERT_TRUE(app.show());
  ASSERT_TRUE(wait_shows(app.pid(), "Click Send in Ledger")) << "the procedure never waited for its start";
  service_.on("GET", "/apprentice/run", fakes::HostServiceReply::json(503, "{}"));
  for (int i = 0; i < 100 && app.shows("Click Send in Ledger"); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(app.shows("Click Send in Ledger")) << "the failed read never reached the banner";
  service_.on("GET", "/apprentice/run", fakes::HostServiceReply::json(200, payment(8, "Delete all", "GB00 9999 4242")));
  ASSERT_TRUE(wait_shows(app.pid(), "I’ve checked the changes")) << "the changed run came without a word";
  const Words words(app.pid());
  EXPECT_TRUE(words.has("Step 1 changed"));
  EXPECT_TRUE(words.has("Row 1, account changed"));
  app.save("review-changed");
  // A press of the disabled Start, where the window takes one at all.
  (void)program_presses(app.pid(), "Start procedure");
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(run_actions(service_), std::vector<std::string>{});
  ASSERT_TRUE(program_presses(app.pid(), "I’ve checked the changes"));
  for (int i = 0; i < 50 && app.shows("I’ve checked the changes"); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(program_presses(app.pid(), "Start procedure"));
  for (int i = 0; i < 100 && run_actions(service_).empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(run_actions(service_),
            std::vector<std::string>{
                R"({"action":"approve","implementations_reviewed":true,"revision":"8","run":"run_51"})"});
}

// The clipboard's text as the window put it there: GTK's text reading turns CR LF into LF for the
// program that pastes, so the bytes are read as sent, in the page's own UTF-8 form.
std::string clipboard_as_sent() {
  GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  for (int i = 0; i < 100; ++i) {
    if (GtkSelectionData* data =
            gtk_clipboard_wait_for_contents(board, gdk_atom_intern_static_string("text/plain;charset=utf-8"))) {
      gint length = 0;
      const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
      std::string out(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(std::max(length, 0)));
      gtk_selection_data_free(data);
      if (!out.empty()) return out;
    }
    std::this_thread::sleep_for(100ms);
  }
  return {};
}

// Values written with CR LF and a final line break, with a right-to-left mark and a terminal's
// escape, one short and one laid out in blocks: a copy of everything holds them as they came.
TEST_F(ReviewTest, ACopyHoldsValuesAsTheyCame) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const std::string shown_as = "Pay\u200F \x1b[31mnow\r\nThank you\r\n";
  std::string long_value;
  for (int i = 0; long_value.size() < 60'000; ++i)
    long_value += "row " + std::to_string(i) + ": amount\u200F \x1b[1m xxxxxxxxxxxxxxxxxxxx\r\n";
  const auto json = [](const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '\r')
        out += "\\r";
      else if (c == '\n')
        out += "\\n";
      else if (c == '\x1b')
        out += "\\u001b";
      else
        out += c;
    }
    return out + "\"";
  };
  service_.on("GET", "/apprentice/run",
              fakes::HostServiceReply::json(
                  200, waiting_run(R"("Send the invoice")", R"("invoice.pdf")",
                                   R"({"short":)" + json(shown_as) + R"(,"long":)" + json(long_value) + "}")));
  ShownProgram app(environment(), home());
  ASSERT_TRUE(app.show());
  ASSERT_TRUE(wait_shows(app.pid(), "Start procedure")) << "the procedure never waited for its start";
  ASSERT_TRUE(program_presses(app.pid(), "Review input values"));
  ASSERT_TRUE(wait_shows(app.pid(), "Row 1"));
  // The screen shows no escape and no carriage return.
  const Words words(app.pid());
  EXPECT_FALSE(words.has("\x1b"));
  EXPECT_FALSE(words.has("\r"));
  app.key_with_control(XK_a);
  app.key_with_control(XK_c);
  const auto copied = clipboard_as_sent();
  EXPECT_NE(copied.find(shown_as), std::string::npos) << "copied " << copied.substr(0, 200);
  EXPECT_NE(copied.find(long_value), std::string::npos) << "copied " << copied.size() << " bytes";
}

// A step that carries a list of 100,000 values (2.4 MB): "Review all steps" opens with the list as
// lines in blocks, not as 100,000 items for the window to build, lay out and read out.
TEST_F(ReviewTest, AListOf100000ValuesOpensAsLinesInBlocks) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  std::string list;
  for (int i = 0; i < 100'000; ++i) {
    char item[40];
    std::snprintf(item, sizeof item, "%s\"GB00 9999 4242 %06d\"", i > 0 ? "," : "", i);
    list += item;
  }
  service_.on("GET", "/apprentice/run",
              fakes::HostServiceReply::json(
                  200, R"({"state":"pending","approved":false,"next":0,"total_steps":2,"rows":1,"run":{"id":"run_51",)"
                       R"("revision":"4","mode":"control","record":{"name":"Pay","steps":[{"action":"Pay","target":)"
                       R"({"name":"Accounts","role":"list"},"app":"Bank","accounts":[)" +
                           list +
                           R"(]},{"action":"Click","target":{"name":"Send","role":"button"},"app":"Mail"}]},)"
                           R"("inputs":[{"note":"x"}]}})"));
  ShownProgram app(environment(), home());
  ASSERT_TRUE(app.show());
  ASSERT_TRUE(wait_shows(app.pid(), "Start procedure")) << "the procedure never waited for its start";
  ASSERT_TRUE(program_presses(app.pid(), "Review all steps"));
  ASSERT_TRUE(wait_shows(app.pid(), "100,000 items, one a line")) << "the list never showed";
  int items = 0, blocks = 0;
  any_application_of(app.pid(), [&](AtspiAccessible* application) {
    visit_all(application, [&](AtspiAccessible* node) {
      const AtspiRole role = atspi_accessible_get_role(node, nullptr);
      if (role == ATSPI_ROLE_LIST_ITEM) ++items;
      if (role == ATSPI_ROLE_SECTION && text_slice(node, 0, 5) == "GB00 ") ++blocks;
    });
    return false;
  });
  // The two steps, and no item a value.
  EXPECT_LE(items, 2);
  EXPECT_GE(blocks, 1);
  // Laid out a block a frame from a moment after the text opens: there to read once that has begun.
  EXPECT_TRUE(wait_shows(app.pid(), "GB00 9999 4242 000000")) << "the first value is not there to read";
  app.save("review-long-list");
}
}  // namespace
