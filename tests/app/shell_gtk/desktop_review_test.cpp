// What the owner reviews before a procedure starts, in the real window as a screen reader and a
// keyboard meet it: peers' texts arrive without direction marks or control characters, and a
// value of 4 MiB is there whole, to its last line, for the screen reader, the End key and a copy.
#include <algorithm>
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
}  // namespace
