// The launcher, driven through SDL's dummy video driver with pushed events.
// This test program is built with the digests of its own synthetic files
// (LAUNCHER_TEST_ROM / LAUNCHER_TEST_PATCH); the program's real digests are
// untouched by it.
#include <gtest/gtest.h>

#include <SDL.h>
#include <imgui.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "app/launcher.h"
#include "assets/embedded_assets.h"
#include "runtime/gbrt_hash.h"

namespace fs = std::filesystem;

namespace {

// Binary mode keeps every byte as given, which matters because the launcher judges files by
// digest. The parent folder must exist already.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// SDL leaves the receiver of a drop event to release the path with SDL_free, so the string must
// come from SDL_strdup and not from a C++ buffer.
void push_drop(const fs::path& p) {
  SDL_Event ev{};
  ev.type = SDL_DROPFILE;
  ev.drop.file = SDL_strdup(p.string().c_str());
  SDL_PushEvent(&ev);
}

// Key code and scan code are both filled in, so a handler that reads either of them sees the same
// key.
void push_key(SDL_Keycode key) {
  SDL_Event ev{};
  ev.type = SDL_KEYDOWN;
  ev.key.keysym.sym = key;
  ev.key.keysym.scancode = SDL_GetScancodeFromKey(key);
  SDL_PushEvent(&ev);
}

void push_quit() {
  SDL_Event ev{};
  ev.type = SDL_QUIT;
  SDL_PushEvent(&ev);
}

// Each test runs in a folder of its own, with copies of the two good files.
class LauncherWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // SDL reads these variables when its subsystems start, so they must be set before run() enters
    // the launcher.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    // The process id and the test name keep parallel or repeated runs out of each other's folders.
    dir_ = fs::temp_directory_path() / ("launcher_test_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tools");
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    rom_ = dir_ / "original.gb";
    patch_ = dir_ / "vq.ips";
    // Working on copies lets a test delete or rename its files without touching the ones the
    // program was built with.
    fs::copy_file(LAUNCHER_TEST_ROM, rom_);
    fs::copy_file(LAUNCHER_TEST_PATCH, patch_);
  }
  void TearDown() override {
    // The hook refers to locals of run() that are gone by now, so it must not stay installed.
    launcher::g_frame_hook = nullptr;
    // Leave the folder before deleting it, or the process would be left in a working directory
    // that no longer exists.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  // An empty JSON object is enough here: the good-pair test launches with it.
  void add_manifest() { write_file(dir_ / "tools" / "kc_ti3_vq_v12_patch.json", "{}\n"); }

  // Runs the launcher; `script(view)` is called after every frame until it
  // returns false, then the window is asked to close.
  bool run(const std::function<bool(const launcher::LauncherView&)>& script) {
    bool done = false;
    launcher::g_frame_hook = [&](const launcher::LauncherView& v) {
      // Frames can still be drawn after the quit event is pushed. They must neither call the
      // script again nor push a second quit.
      if (done) return;
      // Ends a script that keeps returning true without the launcher closing: at frame 201 the
      // test fails instead of hanging.
      if (v.frame > 200) {
        ADD_FAILURE() << "script did not finish";
        done = true;
      } else if (!script(v)) {
        done = true;
      }
      if (done) push_quit();
    };
    // True means LOAD & PLAY ended the loop, false that the window was closed. The output paths
    // are fixture fields so that a test can check them afterwards.
    return run_imgui_launcher(rom_out_, patch_out_, "launcher_test");
  }

  fs::path dir_, old_cwd_, rom_, patch_;
  std::string rom_out_, patch_out_;
};

// One step runs per frame, and events pushed in a step are handled before the next one. A step
// therefore checks the effect of the step before it.
TEST_F(LauncherWindow, GoodPairEnablesLoadAndPlayAndHandsBackBothPaths) {
  add_manifest();
  int step = 0;
  bool ready_before_patch = true;
  bool launched = run([&](const launcher::LauncherView& v) {
    switch (step++) {
      case 0: push_drop(rom_); return true;
      case 1:
        EXPECT_EQ(v.rom->status, launcher::kValid);
        EXPECT_EQ(std::string(launcher::card_message(*v.rom_card, *v.rom)), "Hash matches. All good!");
        // Kept outside the script so that the final check also fails if this step is never
        // reached, as the variable starts as true.
        ready_before_patch = v.ready;
        push_drop(patch_);
        return true;
      case 2:
        EXPECT_EQ(v.patch->status, launcher::kValid);
        EXPECT_TRUE(v.ready);
        push_key(SDLK_RETURN);
        return true;
      default: return true;  // LOAD & PLAY ends the loop by itself
    }
  });
  EXPECT_FALSE(ready_before_patch);
  EXPECT_TRUE(launched);
  EXPECT_EQ(rom_out_, rom_.string());
  EXPECT_EQ(patch_out_, patch_.string());
}

// Both files carry the right kind of extension, in capitals, but the wrong content. Each goes to
// its card as invalid, and Return must then neither launch nor fill in a path.
TEST_F(LauncherWindow, WrongDigestShowsTheCardsMismatchTextAndReturnDoesNothing) {
  add_manifest();
  write_file(dir_ / "other.GB", "not the original");
  write_file(dir_ / "other.IPS", "not the patch");
  int step = 0;
  bool launched = run([&](const launcher::LauncherView& v) {
    switch (step++) {
      case 0:
        push_drop(dir_ / "other.GB");
        push_drop(dir_ / "other.IPS");
        return true;
      case 1:
        EXPECT_EQ(v.rom->status, launcher::kInvalid);
        EXPECT_EQ(v.patch->status, launcher::kInvalid) << "an unmatched .ips in any case goes to the patch card";
        EXPECT_STREQ(launcher::card_message(*v.rom_card, *v.rom), "SHA-256 mismatch. Please select the original ROM.");
        EXPECT_STREQ(launcher::card_message(*v.patch_card, *v.patch),
                     "SHA-256 mismatch. This is not the VQ v1.2 patch.");
        EXPECT_FALSE(v.ready);
        push_key(SDLK_RETURN);
        push_key(SDLK_ESCAPE);  // Escape without a dialog keeps the launcher open
        return true;
      case 2: return false;
      default: return false;
    }
  });
  EXPECT_FALSE(launched);
  EXPECT_TRUE(rom_out_.empty());
}

TEST_F(LauncherWindow, DropsGoToTheCardTheirDigestNames) {
  // The patch under a ROM's name still lands on the patch card.
  fs::copy_file(patch_, dir_ / "looks_like_a_rom.gb");
  int step = 0;
  run([&](const launcher::LauncherView& v) {
    if (step++ == 0) {
      push_drop(dir_ / "looks_like_a_rom.gb");
      return true;
    }
    EXPECT_EQ(v.patch->status, launcher::kValid);
    // Still pending, so the .gb name did not make the launcher try the file on the ROM card first
    // and leave a result there.
    EXPECT_EQ(v.rom->status, launcher::kPending);
    EXPECT_EQ(v.patch->display_name, "looks_like_a_rom.gb");
    return false;
  });
}

// Both files are valid but add_manifest() is not called, so Enter gets as far as preparing the ROM
// and opens the error dialog.
TEST_F(LauncherWindow, MissingManifestOpensTheDialogWhichIgnoresDropsUntilClosed) {
  int step = 0;
  bool launched = run([&](const launcher::LauncherView& v) {
    switch (step++) {
      case 0: push_drop(rom_); push_drop(patch_); return true;
      case 1: push_key(SDLK_KP_ENTER); return true;
      case 2:
        EXPECT_EQ(*v.error_text,
                  "Failed to prepare the ROM:\nManifest tools/kc_ti3_vq_v12_patch.json not found.");
        // An unmatched .gb would normally go to the ROM card and replace its name, so an unchanged
        // name in the next step shows that the drop was ignored.
        write_file(dir_ / "stray.gb", "x");
        push_drop(dir_ / "stray.gb");
        return true;
      case 3:
        EXPECT_EQ(v.rom->display_name, "original.gb") << "a drop while the dialog is open is ignored";
        push_key(SDLK_ESCAPE);
        return true;
      case 4:
        // An empty error text is how the view shows that no dialog is open.
        EXPECT_TRUE(v.error_text->empty());
        return false;
      default: return false;
    }
  });
  EXPECT_FALSE(launched);
}

TEST_F(LauncherWindow, FileDeletedAfterChoosingIsNotFoundAtLoadAndPlay) {
  add_manifest();
  int step = 0;
  bool launched = run([&](const launcher::LauncherView& v) {
    switch (step++) {
      case 0: push_drop(rom_); push_drop(patch_); return true;
      case 1:
        EXPECT_TRUE(v.ready);
        // The card was already valid, so this only comes to light if LOAD & PLAY looks at the file
        // again.
        fs::remove(rom_);
        push_key(SDLK_RETURN);
        return true;
      case 2:
        EXPECT_EQ(v.rom->status, launcher::kNotFound);
        EXPECT_STREQ(launcher::card_message(*v.rom_card, *v.rom), "File not found.");
        return false;
      default: return false;
    }
  });
  EXPECT_FALSE(launched);
}

// The key must end the loop before the hook runs a second time. Reaching the second step is itself
// the failure.
TEST_F(LauncherWindow, AcBackClosesTheLauncher) {
  int step = 0;
  bool launched = run([&](const launcher::LauncherView&) {
    if (step++ == 0) {
      push_key(SDLK_AC_BACK);
      return true;
    }
    ADD_FAILURE() << "AC Back should have closed the launcher";
    return false;
  });
  EXPECT_FALSE(launched);
}

TEST(LauncherHashing, StreamedDigestEqualsTheWholeBufferDigestAtEveryPaddingBoundary) {
  // SHA-256 padding adds one byte and an 8-byte length to 64-byte blocks. 55 bytes still fit one
  // block (55 + 1 + 8 = 64) while 56 need a second; 119 and 120 are the same edge one block later.
  for (size_t len : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u, 8192u, 8193u}) {
    std::string data(len, '\0');
    // Neighbouring bytes differ (3, 10, 17, ...), so bytes that are swapped, skipped or hashed
    // twice change the digest.
    for (size_t i = 0; i < len; ++i) data[i] = char(i * 7 + 3);
    uint8_t whole[32], streamed[32];
    gbrt_sha256(data.data(), data.size(), whole);
    SHA256_Util sha;
    // Odd chunk sizes cross the block boundary at every offset.
    for (size_t off = 0; off < len; off += 13) {
      // The last chunk is cut to what is left: 64 bytes go in as four chunks of 13 and one of 12.
      // For length 0 there is no update at all, and final() alone must give the digest of empty
      // input.
      sha.update(reinterpret_cast<const uint8_t*>(data.data()) + off, std::min<size_t>(13, len - off));
    }
    sha.final(streamed);
    EXPECT_EQ(0, std::memcmp(whole, streamed, 32)) << "length " << len;
  }
}

TEST(LauncherHashing, FileDigestIsLowerCaseHexAndEmptyForNonFiles) {
  fs::path dir = fs::temp_directory_path() / ("launcher_hash_" + std::to_string(getpid()));
  fs::create_directories(dir);
  write_file(dir / "abc", "abc");
  // The well-known SHA-256 test value for "abc". A folder and a missing path give an empty string,
  // which cannot be mistaken for a digest.
  EXPECT_EQ(calculate_file_sha256(dir / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(calculate_file_sha256(dir), "");
  EXPECT_EQ(calculate_file_sha256(dir / "missing"), "");
  fs::remove_all(dir);
}

TEST(LauncherLayout, ScaleNeverShrinksAndGrowsAtMostThirtyFivePercent) {
  // The expected scales follow from the design sizes: 1107 / 820 is 1.35 in landscape, and 594 /
  // 440 and 972 / 720 are both 1.35 in portrait.
  struct Case { float w, h, u; } cases[] = {
      {960, 760, 960.0f / 820.0f},  // the default window, landscape
      {1107, 654, 1.35f},           // reaches the cap
      {4000, 3000, 1.35f},
      {600, 400, 1.0f},             // smaller than the design size keeps scale 1
      {440, 720, 1.0f},             // portrait design size
      {594, 972, 1.35f},            // portrait at the cap
  };
  for (const Case& c : cases) EXPECT_NEAR(launcher::ui_scale(c.w, c.h), c.u, 1e-4) << c.w << "x" << c.h;
}

TEST(LauncherDrawing, ColourBlendIsPerChannel) {
  EXPECT_EQ(launcher::col_lerp(0x00000000u, 0xFFFFFFFFu, 0.0f), 0x00000000u);
  EXPECT_EQ(launcher::col_lerp(0x00000000u, 0xFFFFFFFFu, 1.0f), 0xFFFFFFFFu);
  // Half of 0xFF is 127.5, which rounds up to 0x80. The top byte falls to it and the next one
  // rises to it, so a blend of the whole 32-bit number would not pass.
  EXPECT_EQ(launcher::col_lerp(0xFF000000u, 0x00FF0000u, 0.5f), 0x80800000u);
  EXPECT_EQ(launcher::col_lerp(0x10203040u, 0x10203040u, 0.3f), 0x10203040u);
}

TEST(LauncherDrawing, EllipsizeCutsWholeCharactersAndFits) {
  ImGui::CreateContext();
  // Fonts belong to the ImGui context, so the context has to exist first.
  ImFont* font = launcher::add_embedded_font(LAUNCHER_FONT_SEMIBOLD, unsigned(LAUNCHER_FONT_SEMIBOLD_SIZE), 14.0f);
  unsigned char* px;
  int w, h;
  // Fetching the texture builds the font atlas, without which no glyph can be measured. The
  // returned pixels and sizes are not used.
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&px, &w, &h);
  // Four two-byte characters stand near the start, so that narrow widths cut among them.
  const std::string name = "caf\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 very long file name.gb";
  EXPECT_EQ(launcher::ellipsize(font, 14.0f, name, 10000.0f), name);
  for (float max : {20.0f, 35.0f, 50.0f, 80.0f}) {
    std::string cut = launcher::ellipsize(font, 14.0f, name, max);
    // The ellipsis is one character of three UTF-8 bytes. This check comes first because substr
    // would throw on a shorter string.
    ASSERT_GE(cut.size(), 3u);
    EXPECT_EQ(cut.substr(cut.size() - 3), "\xE2\x80\xA6");
    // Measured with the same font and size as the cut; the small allowance is for float rounding.
    EXPECT_LE(font->CalcTextSizeA(14.0f, FLT_MAX, 0.0f, cut.c_str()).x, max + 0.01f);
    // No lone continuation byte right before the ellipsis.
    std::string body = cut.substr(0, cut.size() - 3);
    if (!body.empty()) {
      // Walk back over continuation bytes (binary 10xxxxxx) to the lead byte of the last
      // character.
      size_t last = body.size() - 1;
      while (last > 0 && (uint8_t(body[last]) & 0xC0) == 0x80) --last;
      size_t lead = uint8_t(body[last]);
      // The lead byte tells how long the character should be. A body ending in a lone 0xC3 has 1
      // byte where 2 are wanted, and fails.
      size_t want = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      EXPECT_EQ(body.size() - last, want) << cut;
    }
  }
  ImGui::DestroyContext();
}

}  // namespace

namespace {

// A stand-in chooser on PATH that records its arguments and answers with a
// prepared line.
class FileDialogChooser : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("file_dialog_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    // The scratch folder goes in front, so its zenity is found before an installed one, while the
    // script still finds cat in the old folders.
    setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // The script writes one argument per line to "args", prints the answer and exits with the given
  // status. Calling this again replaces both answer and script.
  void make_chooser(const std::string& answer, int status) {
    write_file(dir_ / "answer", answer);
    write_file(dir_ / "zenity",
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + (dir_ / "args").string() +
                   "\"\ncat \"" + (dir_ / "answer").string() + "\"\nexit " + std::to_string(status) + "\n");
    // Without execute permission the script could not be started as a program.
    fs::permissions(dir_ / "zenity", fs::perms::owner_all);
  }
  fs::path dir_;
  std::string old_path_;
};

// Label and pattern alternate, each ended by a NUL. The literal's own terminator adds one more,
// giving the empty string that closes the list.
const char16_t kFilter[] = u"Game Boy ROMs (*.gb, *.gbc)\0*.gb;*.gbc\0All files (*.*)\0*.*\0";

TEST_F(FileDialogChooser, PassesTitleAndFiltersAsPlainArgumentsAndReturnsTheChosenFile) {
  write_file(dir_ / "chosen.gb", "x");
  make_chooser((dir_ / "chosen.gb").string() + "\n", 0);
  // A title that a shell would expand must reach the chooser as it stands.
  launcher::DialogSpec spec{u"Select $(touch pwned) the ROM", kFilter, "", "", ""};
  // The chooser's answer ends in a newline, which must be gone from the returned path.
  EXPECT_EQ(open_file_dialog(nullptr, spec), dir_ / "chosen.gb");
  EXPECT_EQ(read_file(dir_ / "args"),
            "--file-selection\n--title=Select $(touch pwned) the ROM\n"
            "--file-filter=Game Boy ROMs (*.gb, *.gbc) | *.gb *.gbc\n--file-filter=All files (*.*) | *.*\n");
  // If a shell had expanded the title, touch would have made this file in the working directory.
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(FileDialogChooser, CancelMissingFileOrNoChooserGiveNothing) {
  make_chooser((dir_ / "chosen.gb").string() + "\n", 1);
  launcher::DialogSpec spec{u"t", kFilter, "", "", ""};
  // The file named in the answer exists, so the exit status of 1 is the only reason left for an
  // empty result.
  write_file(dir_ / "chosen.gb", "x");
  EXPECT_TRUE(open_file_dialog(nullptr, spec).empty()) << "cancelled";
  make_chooser((dir_ / "vanished.gb").string() + "\n", 0);
  EXPECT_TRUE(open_file_dialog(nullptr, spec).empty()) << "not an existing file";
  fs::remove(dir_ / "zenity");
  // PATH now holds nothing but the scratch folder, so an installed zenity cannot be found either.
  // TearDown puts the old value back.
  setenv("PATH", dir_.string().c_str(), 1);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(open_file_dialog(nullptr, spec).empty()) << "no chooser installed";
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[Launcher] No file chooser: zenity is not installed. Drop the file onto the window, or give it on the "
            "command line.\n");
}

}  // namespace
