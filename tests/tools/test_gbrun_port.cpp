// gbrun --port-module, --port-state and --capture as a tool author runs
// them: the test port module (a shared object built apart) on the raster
// fixture ROM, a copy of it built for another image, and captures of the
// last frame.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/data_mod_file.h"
#include "extensions/gbrt_presentation.h"
#include "port_module_layout.h"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

namespace {

const std::string kRom = std::string(GB_FIXTURE_ROM_DIR) + "/fx_raster.gb";

struct Result {
  int status = -1;
  std::string out, err;
};

// Binary mode matters because captures are compared and copied byte for byte. A file that cannot
// be opened gives an empty string, which the size and text checks then reject.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class GbrunPort : public ::testing::Test {
 protected:
  DmTempFolder dir;
  // GBRUN_BIN is joined to the neighbouring text as a string literal, so the build must define it
  // with its quotes. Every run in a test reuses the same two output files, hence the copies into
  // the Result.
  Result run(const std::string& args) {
    Result r;
    const std::string cmd =
        "'" GBRUN_BIN "' " + args + " >'" + dir.file("out") + "' 2>'" + dir.file("err") + "'";
    const int raw = std::system(cmd.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(dir.file("out"));
    r.err = slurp(dir.file("err"));
    return r;
  }
  std::string file(const char* name) const { return dir.file(name); }
};

// The script holds right, A, B, Start, then up and left together; the module
// takes the input, so it sees each new d-pad and A/B press once.
TEST_F(GbrunPort, TheModuleCountsTheScriptsPressesAndDraws) {
  // Right, A, B, up and left make the five events expected below; Start adds none, and UL counts
  // as two. Sixty frames leave room for the last press, at frame 50, to reach the module and be
  // drawn.
  const Result r = run(std::string("--port-module '" GB_PORT_MODULE "' --port-state '") + file("state.json") +
                       "' --input F10:R:5,F20:A:5,F30:B:3,F40:S:3,F50:UL:2 --frames 60 '" + kRom + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  // The module's log goes to stderr, so stdout stays empty. The exact match on stderr also proves
  // one activation and one deactivation, in that order.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "[GBRT][port:event-counter][info] module activated\n"
            "[GBRT][port:event-counter][info] module deactivated\n");
  // The two expected draw commands, in the order the module issues them. The panel line ends in a
  // comma and the text line does not, since they are the elements of one JSON array.
  char panel[160], text[160];
  std::snprintf(panel, sizeof panel,
                "      {\"type\":\"panel\",\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d,\"color_rgba\":%u},\n",
                kPortModulePanelX, kPortModulePanelY, kPortModulePanelW, kPortModulePanelH, kPortModulePanelColor);
  std::snprintf(text, sizeof text,
                "      {\"type\":\"text\",\"x\":%d,\"y\":%d,\"width\":0,\"height\":0,\"color_rgba\":%u,"
                "\"text\":\"5 events, last up\"}\n",
                kPortModuleTextX, kPortModuleTextY, kPortModuleTextColor);
  // Compared as a whole, so key order, indentation and number format are part of the check.
  // Updates and renders both equal the 60 frames asked for, and last_command_count matches the two
  // commands listed at the end.
  EXPECT_EQ(slurp(file("state.json")),
            std::string("{\n"
                        "  \"schema\": \"hexweave.port-state\",\n"
                        "  \"version\": 3,\n"
                        "  \"module_id\": \"event-counter\",\n"
                        "  \"module_version\": 2,\n"
                        "  \"active\": true,\n"
                        "  \"headless\": true,\n"
                        "  \"input_events\": 5,\n"
                        "  \"updates\": 60,\n"
                        "  \"renders\": 60,\n"
                        "  \"last_command_count\": 2,\n"
                        "  \"input_captured\": true,\n"
                        "  \"extensions\": [],\n"
                        "  \"frame\": {\n"
                        "    \"canvas_width\": 160,\n"
                        "    \"canvas_height\": 144,\n"
                        "    \"commands\": [\n") +
                panel + text + "    ]\n  }\n}\n");
}

TEST_F(GbrunPort, ACopyForAnotherImageIsRefusedBeforeAnyFrame) {
  const Result r = run(std::string("--port-module '" GB_PORT_MODULE_OTHER "' --port-state '") +
                       file("state.json") + "' --frames 60 '" + kRom + "'");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "gbrun: port module '" GB_PORT_MODULE_OTHER
                   "' refused: it was built for another image (size or SHA-256 differ)\n");
  // The refusal comes before the state file is created, so a tool cannot mistake a leftover file
  // for a result.
  EXPECT_FALSE(std::ifstream(file("state.json")).good());
}

TEST_F(GbrunPort, ModulesThatCannotBeLoadedAndBadCombinations) {
  // The temporary stream is destroyed at the end of this statement, which writes the file out
  // before the runner opens it.
  std::ofstream(file("text.so")) << "not a shared object\n";
  Result r = run("--port-module '" + file("text.so") + "' '" + kRom + "'");
  EXPECT_EQ(r.status, 2);
  // Only the start of the message is compared, because the reason after it comes from the system's
  // loader and differs between systems.
  EXPECT_EQ(r.err.rfind("gbrun: cannot load port module '" + file("text.so") + "': ", 0), 0u) << r.err;
  r = run("--port-module '" + file("absent.so") + "' '" + kRom + "'");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("gbrun: cannot load port module", 0), 0u) << r.err;
  r = run("--port-state '" + file("state.json") + "' '" + kRom + "'");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("gbrun: --port-state needs --port-module\n", 0), 0u) << r.err;
  r = run("--diff --port-module '" GB_PORT_MODULE "' '" + kRom + "'");
  EXPECT_EQ(r.status, 2);
  // Status 1, not 2: the arguments are acceptable, but with zero frames there is no picture to
  // capture.
  r = run("--capture '" + file("c.bin") + "' --frames 0 '" + kRom + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "gbrun: no capture: no frame completed (the LCD is off or the run was too short)\n");
}

// The capture of the last frame: the same whichever paths the machine took,
// its picture the one --frame-out writes, and the module's frame in it.
TEST_F(GbrunPort, CaptureOfTheLastFrame) {
  // Both runs take the same ROM for the same 150 frames, and --exact is the difference that
  // matters; the picture is written by the first run alone.
  Result r = run("--capture '" + file("fast.bin") + "' --frame-out '" + file("frame.png") + "' --frames 150 '" +
                 kRom + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  r = run("--exact --capture '" + file("exact.bin") + "' --frames 150 '" + kRom + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string fast = slurp(file("fast.bin")), exact = slurp(file("exact.bin"));
  // The file is the struct's raw bytes, so its size must match exactly before the copy below, and
  // the test has to be built with the runner's struct layout.
  ASSERT_EQ(fast.size(), sizeof(GBPresentationCapture));
  EXPECT_TRUE(fast == exact) << "the exact paths give another capture";

  // Kept on the heap because the struct is large: the pixels alone take 160 * 144 * 2 = 46080
  // bytes.
  auto capture = std::make_unique<GBPresentationCapture>();
  std::memcpy(capture.get(), fast.data(), sizeof *capture);
  EXPECT_EQ(capture->kind, 1u);
  EXPECT_EQ(capture->scene.kind, 1u);
  EXPECT_EQ(capture->scene.mode, 0u);
  EXPECT_EQ(capture->port_frame.kind, 3);
  EXPECT_EQ(capture->port_frame.width, 160);
  // Without a port module the frame's kind and width are still filled in, but it has no items.
  EXPECT_EQ(capture->port_frame.item_count, 0u);
  int w = 0, h = 0, channels = 0;
  // The last argument makes stb_image return three bytes per pixel whatever the file holds, which
  // the i * 3 indexing below relies on. The size assertions keep that loop inside the buffer.
  unsigned char* png = stbi_load(file("frame.png").c_str(), &w, &h, &channels, 3);
  ASSERT_NE(png, nullptr);
  ASSERT_EQ(w, 160);
  ASSERT_EQ(h, 144);
  int differing = 0, distinct = 0;
  uint16_t first = capture->frame_rgb555[0];
  for (int i = 0; i < 160 * 144; ++i) {
    const uint16_t c = capture->frame_rgb555[i];
    // Counts pixels unlike the first one. Without this, two blank pictures would agree and the
    // comparison would prove nothing.
    distinct += c != first;
    // Red from bits 0-4, each channel c * 255 / 31.
    const int red = (c & 31) * 255 / 31, green = ((c >> 5) & 31) * 255 / 31, blue = ((c >> 10) & 31) * 255 / 31;
    // Integer division truncates, and the PNG must round the same way: level 16 gives 16 * 255 /
    // 31 = 131, and level 31 gives 255.
    differing += png[i * 3] != red || png[i * 3 + 1] != green || png[i * 3 + 2] != blue;
  }
  stbi_image_free(png);
  EXPECT_EQ(differing, 0);
  EXPECT_GT(distinct, 0) << "the fixture draws something";

  // A single press of A at frame 5, so the module's text must count one event. Item 0 is the panel
  // and item 1 the text, the same order as in the state file.
  r = run("--port-module '" GB_PORT_MODULE "' --input F5:A:1 --capture '" + file("port.bin") + "' --frames 20 '" +
          kRom + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string with_port = slurp(file("port.bin"));
  ASSERT_EQ(with_port.size(), sizeof(GBPresentationCapture));
  std::memcpy(capture.get(), with_port.data(), sizeof *capture);
  ASSERT_EQ(capture->port_frame.item_count, 2u);
  EXPECT_EQ(capture->port_frame.items[0].color, kPortModulePanelColor);
  EXPECT_STREQ(capture->port_frame.items[1].text, "1 events, last a");
}

}  // namespace
