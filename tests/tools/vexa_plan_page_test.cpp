// The report page of vexa-plan opened in a real browser: headless Chromium
// loads the written page, and the test reads the document it built (its DOM)
// and a screenshot of it. Skipped when Chromium is not installed (the set-up
// script installs it).
#include <gtest/gtest.h>

#ifndef VEXA_PLAN_PROGRAM

// Without the tool, one skipped test keeps the suite present and shows why nothing ran.
TEST(VexaPlanPage, NeedsTheTools) { GTEST_SKIP() << "vexa-plan is not built (VEXA_CODEGEN_BUILD_TOOLS is off)"; }

#else

#include <zlib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using vexa_codegen::testing::Outcome;
using vexa_codegen::testing::read_file;
using vexa_codegen::testing::write_file;

// The directory of the JSON requests that the page tests plan.
const fs::path graphs = VEXA_PLAN_GRAPHS;

// The three names are tried in order under three fixed directories each, and the first file that
// exists wins; PATH is not searched.
std::optional<std::string> chromium() {
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
    for (const char* directory : {"/usr/bin", "/usr/local/bin", "/snap/bin"}) {
      const fs::path candidate = fs::path(directory) / name;
      if (fs::exists(candidate)) {
        return candidate.string();
      }
    }
  }
  return std::nullopt;
}

// Occurrences are counted without overlap, since each search resumes after the match: "aa" occurs
// twice in "aaaaa".
std::size_t occurrences(std::string_view text, std::string_view what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) {
    ++count;
  }
  return count;
}

// The pixels of a PNG file as 8-bit RGB(A) rows, decoded with zlib: enough of
// the format for the screenshots Chromium writes (8 bits per channel, RGB or
// RGBA, not interlaced).
struct Image {
  // Width and height as read from the IHDR chunk.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // 3 for RGB and 4 for RGBA; the other colour types are rejected.
  std::size_t channels = 0;
  // The unfiltered bytes, row after row, each row width × channels long.
  std::vector<std::uint8_t> pixels;
};

// Reads four bytes at `at` as one number, most significant first: 00 00 05 00 gives 1280. The
// caller keeps at + 4 within the string.
std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  }
  return value;
}

std::optional<Image> decode_png(const std::string& file) {
  // Every PNG begins with this eight-byte signature; anything else is not a PNG.
  if (file.size() < 8 || file.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
    return std::nullopt;
  }
  Image image;
  std::string compressed;
  // A chunk is a 4-byte length, a 4-byte type, its data and a 4-byte CRC, so the next chunk starts
  // 12 + length bytes on. CRCs are not checked, and the loop stops when fewer than 8 bytes remain.
  for (std::size_t at = 8; at + 8 <= file.size();) {
    const std::uint32_t length = big_endian(file, at);
    const std::string type = file.substr(at + 4, 4);
    // A chunk that runs past the end of the file rejects the whole image.
    if (at + 12 + length > file.size()) {
      return std::nullopt;
    }
    // IHDR data starts at at + 8: width, height, then bit depth at +16 and colour type at +17.
    // Compression and filter method at +18 and +19 are skipped, and interlace is at +20.
    if (type == "IHDR") {
      image.width = big_endian(file, at + 8);
      image.height = big_endian(file, at + 12);
      const auto depth = static_cast<std::uint8_t>(file[at + 16]);
      const auto colour = static_cast<std::uint8_t>(file[at + 17]);
      const auto interlace = static_cast<std::uint8_t>(file[at + 20]);
      if (depth != 8 || (colour != 2 && colour != 6) || interlace != 0) {
        return std::nullopt;
      }
      image.channels = colour == 2 ? 3 : 4;
    } else if (type == "IDAT") {
      // The zlib stream may be split over several IDAT chunks, so their data is joined before
      // inflating.
      compressed += file.substr(at + 8, length);
    }
    at += 12 + length;
  }
  // For 1280 RGBA pixels a row is 5120 bytes. The inflated data holds one more byte per row, the
  // filter type, so 5121 × height bytes.
  const std::size_t stride = image.width * image.channels;
  std::vector<std::uint8_t> raw((stride + 1) * image.height);
  uLongf size = static_cast<uLongf>(raw.size());
  // The stream must inflate to exactly the expected size; a shorter or longer result rejects the
  // image.
  if (uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(compressed.data()),
                 static_cast<uLong>(compressed.size())) != Z_OK ||
      size != raw.size()) {
    return std::nullopt;
  }
  image.pixels.resize(stride * image.height);
  for (std::size_t y = 0; y < image.height; ++y) {
    const std::uint8_t filter = raw[y * (stride + 1)];
    const std::uint8_t* in = &raw[y * (stride + 1) + 1];
    std::uint8_t* row = &image.pixels[y * stride];
    const std::uint8_t* up = y == 0 ? nullptr : &image.pixels[(y - 1) * stride];
    for (std::size_t x = 0; x < stride; ++x) {
      // a is the byte one pixel to the left, b the byte above and c the byte above-left, all
      // already decoded; outside the image each is 0.
      const int a = x >= image.channels ? row[x - image.channels] : 0;
      const int b = up != nullptr ? up[x] : 0;
      const int c = up != nullptr && x >= image.channels ? up[x - image.channels] : 0;
      int predicted = 0;
      switch (filter) {
        case 0: predicted = 0; break;
        case 1: predicted = a; break;
        case 2: predicted = b; break;
        // The average of left and above, rounded down.
        case 3: predicted = (a + b) / 2; break;
        case 4: {
          // The Paeth predictor picks whichever of a, b, c is nearest to a + b − c, preferring a,
          // then b, on ties. With a=10, b=20, c=15: p=15, pa=5, pb=5, pc=0, so c.
          const int p = a + b - c;
          const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default: return std::nullopt;
      }
      // The sum wraps modulo 256 through the cast, as PNG filtering requires.
      row[x] = static_cast<std::uint8_t>(in[x] + predicted);
    }
  }
  return image;
}

class VexaPlanPage : public ::testing::Test {
 protected:
  // A skip in SetUp ends the test before its body runs, so the browser below is always set.
  void SetUp() override {
    browser_ = chromium();
    if (!browser_) {
      GTEST_SKIP() << "Chromium is not installed (scripts/setup.sh installs it)";
    }
  }

  [[nodiscard]] const fs::path& scratch() const { return scratch_.path(); }

  // `input` is fed to the program's standard input, for a request given as "-".
  Outcome plan(const std::vector<std::string>& arguments, std::string_view input = {}) {
    return vexa_codegen::testing::run_program(scratch(), VEXA_PLAN_PROGRAM, arguments, input);
  }

  // Chromium, headless, on the page at `page`, with `mode` (--dump-dom or
  // --screenshot=...); its own profile, nothing fetched.
  Outcome browse(const fs::path& page, const std::string& mode) {
    // The window is 1280 wide, which the screenshot's width is checked against. The profile lives
    // in the scratch directory, so runs share no browser state. The page is opened as a file: URL.
    return vexa_codegen::testing::run_program(
        scratch(), *browser_,
        {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-extensions",
         "--user-data-dir=" + (scratch() / "profile").string(), "--window-size=1280,2000", mode,
         "file://" + page.string()});
  }

 private:
  std::optional<std::string> browser_;
  vexa_codegen::testing::ScratchDirectory scratch_{"vexa_plan_page_test"};
};

TEST_F(VexaPlanPage, ShowsTheTableAChartPairPerStepAndTheDrawing) {
  const std::string request = (graphs / "encoder_block.json").string();
  const fs::path page = scratch() / "encoder.html";
  // The HTML page is written beside a normal run; the JSON run below gives the counts the page
  // must show.
  const Outcome planned = plan({"--html", page.string(), request});
  ASSERT_EQ(planned.status, 0) << planned.err;
  const Outcome json = plan({"--json", request});
  ASSERT_EQ(json.status, 0) << json.err;
  // Counts come from the first candidate, whose steps the table and charts show, and from the
  // number of candidates, one table row each.
  const std::size_t steps = Json::parse(json.out)["candidates"][0]["steps"].size();
  const std::size_t candidates = Json::parse(json.out)["candidates"].size();

  // Self-contained: nothing is loaded from anywhere.
  const std::string html = read_file(page);
  for (const char* outside : {"<script", "<link", "http://", "https://", "src="}) {
    const std::size_t namespace_uses = occurrences(html, "xmlns=\"http://www.w3.org/") +
                                       occurrences(html, "xmlns:xlink=\"http://www.w3.org/");
    EXPECT_EQ(occurrences(html, outside), std::string_view(outside) == "http://" ? namespace_uses : 0u) << outside;
  }

  // The DOM dumped after loading is what the browser parsed, so the counts check the built page,
  // not just the written text.
  const Outcome dom = browse(page, "--dump-dom");
  ASSERT_EQ(dom.status, 0) << dom.err;
  EXPECT_EQ(occurrences(dom.out, "<tr class=\"step "), steps);
  EXPECT_EQ(occurrences(dom.out, "<g class=\"pair\">"), steps);
  // Each step has exactly one optimistic bar, coloured either as an operator or as a conversion.
  EXPECT_EQ(occurrences(dom.out, "class=\"bar operator-optimistic\"") +
                occurrences(dom.out, "class=\"bar convert-optimistic\""),
            steps);
  EXPECT_GT(occurrences(dom.out, "class=\"bar convert-conservative\""), 0u) << "conversions have their own colour";
  EXPECT_EQ(occurrences(dom.out, "<table id=\"candidates\">"), 1u);
  EXPECT_EQ(occurrences(dom.out, "<tr><td class=\"number\">"), candidates) << "a row per candidate";
  EXPECT_EQ(occurrences(dom.out, "class=\"memory-bar\""), 5u) << "a bar per memory figure";
  // The drawing is inline SVG only when dot is installed; this assertion needs it.
  EXPECT_NE(dom.out.find("<div class=\"drawing\"><svg"), std::string::npos) << "dot is installed, so drawn inline";
  EXPECT_NE(dom.out.find("A transformer encoder block on 8 tiles"), std::string::npos) << "the description";

  // The screenshot is a page, not a blank: many colours, much of it not white.
  const fs::path shot = scratch() / "encoder.png";
  const Outcome screenshot = browse(page, "--screenshot=" + shot.string());
  ASSERT_EQ(screenshot.status, 0) << screenshot.err;
  const auto image = decode_png(read_file(shot));
  ASSERT_TRUE(image.has_value()) << "not a PNG Chromium writes";
  EXPECT_EQ(image->width, 1280u);
  std::set<std::array<std::uint8_t, 3>> colours;
  std::size_t inked = 0;
  // Each pixel's first three bytes are read, and alpha, if any, is ignored; the bound keeps the
  // last read inside the buffer.
  for (std::size_t i = 0; i + 2 < image->pixels.size(); i += image->channels) {
    const std::array<std::uint8_t, 3> rgb{image->pixels[i], image->pixels[i + 1], image->pixels[i + 2]};
    colours.insert(rgb);
    inked += rgb != std::array<std::uint8_t, 3>{255, 255, 255} ? 1U : 0U;
  }
  EXPECT_GT(colours.size(), 16u);
  // More than one pixel in twenty must be non-white: at 1280 × 2000 that is over 128,000 pixels.
  EXPECT_GT(inked * 20, static_cast<std::size_t>(image->width) * image->height) << "at least 5 % of the page drawn";
}

TEST_F(VexaPlanPage, TwoHundredStepsScrollInTheTableAndWrapInTheChart) {
  std::string operations;
  std::string previous = "x";
  // A chain g0 … g199, each gelu reading the one before it and g0 reading x; the last is the
  // output.
  for (int i = 0; i < 200; ++i) {
    const std::string name = "g" + std::to_string(i);
    operations += std::string(i == 0 ? "" : ", ") + R"({ "kind": "gelu", "name": ")" + name + R"(", "x": ")" + previous + "\" }";
    previous = name;
  }
  // No fusion, so that every operation is a step of its own.
  const std::string request = R"({ "inputs": [ { "name": "x", "shape": [1, 16, 64] } ], "operations": [ )" + operations +
                              R"( ], "outputs": [")" + previous +
                              R"("], "pipeline": { "tiles": 8 }, "limits": { "beam_width": 1, "max_fused_steps": 1 } })";
  const fs::path page = scratch() / "chain.html";
  // "-" makes the program read the request from standard input.
  const Outcome planned = plan({"--html", page.string(), "-"}, request);
  ASSERT_EQ(planned.status, 0) << planned.err;
  const Outcome dom = browse(page, "--dump-dom");
  ASSERT_EQ(dom.status, 0) << dom.err;
  EXPECT_EQ(occurrences(dom.out, "<tr class=\"step "), 200u);
  EXPECT_EQ(occurrences(dom.out, "<g class=\"pair\">"), 200u);
  // Fifty steps to a chart row, the rows side by side where they fit; the
  // table in a box of its own height that scrolls.
  EXPECT_EQ(occurrences(dom.out, "<svg class=\"chart\""), 4u);
  EXPECT_NE(dom.out.find("<div class=\"scroll\"><table id=\"plan\">"), std::string::npos);
  EXPECT_NE(dom.out.find(".scroll { max-height: 32em; overflow: auto;"), std::string::npos);
  EXPECT_NE(dom.out.find(".charts { display: flex; flex-wrap: wrap;"), std::string::npos);
}

TEST_F(VexaPlanPage, EscapesNamesAndExplainsAFailure) {
  // A name with markup in it, and a search that fails for want of a plan.
  const std::string request = R"~({ "inputs": [ { "name": "x", "shape": [1, 16, 64] }, { "name": "w", "shape": [64, 64], "parameter": true } ],
    "operations": [ { "kind": "gemm", "name": "<b>y</b>&", "left": "x", "right": "w", "transpose_right": true } ],
    "outputs": ["<b>y</b>&"], "pipeline": { "tiles": 8 } })~";
  const fs::path page = scratch() / "failed.html";
  const Outcome planned = plan({"--html", page.string(), "-"}, request);
  // Status 1 marks a failed search; the page is still written, to explain the failure.
  ASSERT_EQ(planned.status, 1) << planned.err;
  const std::string html = read_file(page);
  // The raw markup of the name never appears in the written file, only its escaped form below.
  EXPECT_EQ(html.find("<b>y</b>"), std::string::npos) << "a name is text, never markup";
  EXPECT_NE(html.find("&lt;b&gt;y&lt;/b&gt;&amp;"), std::string::npos);
  const Outcome dom = browse(page, "--dump-dom");
  ASSERT_EQ(dom.status, 0) << dom.err;
  // After parsing, no bold element exists; the name stayed text.
  EXPECT_EQ(occurrences(dom.out, "<b>"), 0u);
  // The failure is a paragraph whose data-kind gives the reason and which quotes the escaped
  // operation name and its kind.
  EXPECT_NE(dom.out.find("<p class=\"reason\" data-kind=\"no_plan\">operation '&lt;b&gt;y&lt;/b&gt;&amp;' (gemm"),
            std::string::npos)
      << dom.out;
}

}  // namespace

#endif
