// End-to-end tests of vexa-plan's progress report (--progress, --verbose): the
// built program is run with standard error on a pseudo-terminal, where the
// report is one line redrawn in place, and on a file, where it is one line per
// operation; standard output must not change either way.
#include <gtest/gtest.h>

#ifndef VEXA_PLAN_PROGRAM

TEST(VexaPlanProgress, NeedsTheTools) {
  GTEST_SKIP() << "vexa-plan is not built (VEXA_CODEGEN_BUILD_TOOLS is off)";
}

#else

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using vexa_codegen::testing::lines_of;
using vexa_codegen::testing::Outcome;
using vexa_codegen::testing::read_file;
using vexa_codegen::testing::write_file;

const fs::path graphs = VEXA_PLAN_GRAPHS;

// Back to the start of the line and the rest of it erased: what begins every
// drawing of the line in place, and its clearing.
constexpr std::string_view clear_line = "\r\x1b[K";

// A run with standard error on a terminal: its exit status, its standard output
// (a file) and everything the terminal received.
struct TerminalOutcome {
  int status = -1;
  std::string out;
  std::string terminal;
};

// Runs vexa-plan with `arguments` on a pseudo-terminal `columns` wide (standard
// input and error), standard output going to a file in `scratch`. The terminal
// is read until the program closes it by ending; should it stay silent for two
// minutes the program is killed and the test fails, rather than hanging.
TerminalOutcome run_on_terminal(const fs::path& scratch, std::vector<std::string> arguments,
                                unsigned short columns = 200) {
  TerminalOutcome outcome;
  arguments.insert(arguments.begin(), VEXA_PLAN_PROGRAM);
  std::vector<char*> argv;
  for (auto& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  const fs::path out = scratch / ".terminal_stdout";
  const int out_file = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out_file < 0) {
    ADD_FAILURE() << "cannot open " << out << ": " << std::strerror(errno);
    return outcome;
  }
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  int terminal = -1;
  const pid_t child = forkpty(&terminal, nullptr, nullptr, &size);
  if (child == 0) {
    dup2(out_file, STDOUT_FILENO);
    execv(argv.front(), argv.data());
    _exit(127);
  }
  close(out_file);
  if (child < 0) {
    ADD_FAILURE() << "forkpty: " << std::strerror(errno);
    return outcome;
  }
  bool silent = false;
  for (;;) {
    pollfd ready{terminal, POLLIN, 0};
    const int polled = poll(&ready, 1, 120'000);
    if (polled < 0 && errno == EINTR) {
      continue;
    }
    if (polled <= 0) {
      silent = true;
      kill(child, SIGKILL);
      break;
    }
    char buffer[4096];
    const ssize_t got = read(terminal, buffer, sizeof buffer);
    if (got > 0) {
      outcome.terminal.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;  // the program has ended and closed the terminal (Linux says EIO)
    }
  }
  close(terminal);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_FALSE(silent) << "vexa-plan wrote nothing to the terminal for two minutes; it got:\n" << outcome.terminal;
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome.out = read_file(out);
  fs::remove(out);
  // The terminal writes every line feed as a carriage return and a line feed.
  std::string text;
  for (std::size_t i = 0; i < outcome.terminal.size(); ++i) {
    if (!outcome.terminal.compare(i, 2, "\r\n")) {
      continue;
    }
    text += outcome.terminal[i];
  }
  outcome.terminal = std::move(text);
  return outcome;
}

// `text` cut at every `separator` (an empty text before a leading one).
std::vector<std::string> split(std::string_view text, std::string_view separator) {
  std::vector<std::string> pieces;
  for (std::size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator)) {
    pieces.emplace_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
  pieces.emplace_back(text);
  return pieces;
}

// The characters of a UTF-8 text.
std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The leading number of `text`.
std::size_t leading_number(std::string_view text) {
  std::size_t value = 0;
  for (std::size_t at = 0; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = value * 10 + static_cast<std::size_t>(text[at] - '0');
  }
  return value;
}

// "[ k/N] name (kind)" of every operation of a request, in order.
std::vector<std::string> operation_labels(const nlohmann::json& request) {
  const auto& operations = request.at("operations");
  const std::string count = std::to_string(operations.size());
  std::vector<std::string> labels;
  for (std::size_t k = 0; k < operations.size(); ++k) {
    std::string number = std::to_string(k + 1);
    number.insert(0, count.size() - number.size(), ' ');
    labels.push_back("[" + number + "/" + count + "] " + operations[k].at("name").get<std::string>() + " (" +
                     operations[k].at("kind").get<std::string>() + ")");
  }
  return labels;
}

class VexaPlanProgress : public ::testing::Test {
 protected:
  [[nodiscard]] const fs::path& scratch() const { return scratch_.path(); }

  Outcome plan(const std::vector<std::string>& arguments) {
    return vexa_codegen::testing::run_program(scratch(), VEXA_PLAN_PROGRAM, arguments);
  }

 private:
  vexa_codegen::testing::ScratchDirectory scratch_{"vexa_plan_progress_test"};
};

TEST_F(VexaPlanProgress, DrawsOneLineInPlaceOnATerminal) {
  const fs::path request = graphs / "encoder_block.json";
  const auto document = nlohmann::json::parse(read_file(request));
  const auto labels = operation_labels(document);
  const std::string budget = std::to_string(document.at("limits").at("max_expansions").get<std::size_t>());
  ASSERT_EQ(labels.size(), 17u);

  const TerminalOutcome outcome = run_on_terminal(scratch(), {"--progress", request.string()});
  ASSERT_EQ(outcome.status, 0) << outcome.terminal;
  const Outcome plain = plan({request.string()});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(outcome.out, plain.out);

  // The opening line, the drawings of the line in place, then the line cleared
  // and the closing line: nothing drawn is left on the screen.
  const auto pieces = split(outcome.terminal, clear_line);
  ASSERT_GE(pieces.size(), 2u + labels.size()) << outcome.terminal;
  EXPECT_TRUE(pieces.front().starts_with("vexa-plan: planning 17 operations on 8 tiles (")) << pieces.front();
  EXPECT_EQ(std::ranges::count(pieces.front(), '\n'), 1) << pieces.front();
  EXPECT_TRUE(pieces.back().starts_with("vexa-plan: search finished in ")) << pieces.back();
  EXPECT_TRUE(pieces.back().ends_with(" candidates\n")) << pieces.back();
  EXPECT_EQ(std::ranges::count(pieces.back(), '\n'), 1) << pieces.back();

  // Every drawing: "[ k/N] name (kind) · plans · beam · elapsed", and the time
  // left once an operation has been planned; every operation drawn, in order,
  // the plans tried never decreasing.
  std::vector<bool> drawn(labels.size(), false);
  std::size_t operation = 0;
  std::size_t plans = 0;
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    const std::string& drawing = pieces[i];
    SCOPED_TRACE(drawing);
    EXPECT_EQ(drawing.find('\n'), std::string::npos);
    const auto fields = split(drawing, " · ");
    ASSERT_GE(fields.size(), 4u);
    const auto label = std::ranges::find(labels, fields[0]);
    ASSERT_NE(label, labels.end());
    const auto k = static_cast<std::size_t>(label - labels.begin());
    EXPECT_GE(k, operation);
    operation = k;
    drawn[k] = true;
    EXPECT_TRUE(fields[1].ends_with("/" + budget + " plans"));
    EXPECT_GE(leading_number(fields[1]), plans);
    plans = leading_number(fields[1]);
    EXPECT_TRUE(fields[2].starts_with("beam ") && leading_number(fields[2].substr(5)) > 0);
    EXPECT_TRUE(fields[3].ends_with(" s elapsed"));
    if (k == 0) {
      EXPECT_EQ(fields.size(), 4u) << "no estimate before the first operation is planned";
    } else {
      ASSERT_EQ(fields.size(), 5u);
      EXPECT_TRUE(fields[4].starts_with("~") && fields[4].ends_with(" s left"));
    }
  }
  EXPECT_EQ(std::ranges::count(drawn, true), 17);
}

TEST_F(VexaPlanProgress, FitsTheLineToANarrowTerminal) {
  constexpr unsigned short columns = 40;
  const TerminalOutcome outcome =
      run_on_terminal(scratch(), {"--progress", (graphs / "f8_constrained.json").string()}, columns);
  ASSERT_EQ(outcome.status, 0) << outcome.terminal;
  const auto pieces = split(outcome.terminal, clear_line);
  ASSERT_GE(pieces.size(), 3u) << outcome.terminal;
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    // A line that wrapped could not be redrawn in place.
    EXPECT_LT(characters(pieces[i]), columns) << pieces[i];
    EXPECT_TRUE(pieces[i].starts_with("[1/3] normalised") || pieces[i].starts_with("[2/3] first") ||
                pieces[i].starts_with("[3/3] second"))
        << pieces[i];
  }
}

TEST_F(VexaPlanProgress, ClearsTheLineBeforeAFailedSearchSaysWhy) {
  const TerminalOutcome outcome =
      run_on_terminal(scratch(), {"--progress", (graphs / "transposed_product.json").string()});
  ASSERT_EQ(outcome.status, 1) << outcome.terminal;
  const auto pieces = split(outcome.terminal, clear_line);
  ASSERT_GE(pieces.size(), 3u) << outcome.terminal;
  EXPECT_TRUE(pieces[pieces.size() - 2].starts_with("[")) << outcome.terminal;
  // The closing line, then the error and whatever else it says.
  const auto closing = lines_of(pieces.back());
  ASSERT_GE(closing.size(), 2u) << pieces.back();
  EXPECT_TRUE(closing[0].starts_with("vexa-plan: search failed after ")) << closing[0];
  EXPECT_NE(closing[1].find(": search failed: "), std::string::npos) << closing[1];
}

// Without a terminal: one plain line per operation, never a return to the start
// of a line; the diagnostic events of plan enumeration only with --verbose,
// which alone turns the progress on.
TEST_F(VexaPlanProgress, WritesPlainLinesWhereThereIsNoTerminal) {
  const std::string request = (graphs / "f8_constrained.json").string();
  const Outcome plain = plan({request});
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(plain.err, "");
  const struct {
    std::vector<std::string> options;
    bool diagnostics;
  } cases[] = {
      {{"--progress"}, false},
      {{"--progress", "--verbose"}, true},
      {{"--verbose"}, true},
  };
  for (const auto& [options, diagnostics] : cases) {
    SCOPED_TRACE(options.back());
    auto arguments = options;
    arguments.push_back(request);
    const Outcome outcome = plan(arguments);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, plain.out);
    EXPECT_EQ(outcome.err.find('\r'), std::string::npos) << outcome.err;
    const auto lines = lines_of(outcome.err);
    const auto operation_lines = std::ranges::count_if(lines, [](const std::string& line) {
      return line.starts_with("vexa-plan: [") && line.find("/3] ") != std::string::npos;
    });
    EXPECT_EQ(operation_lines, 3) << outcome.err;
    const auto retention_lines = std::ranges::count_if(lines, [](const std::string& line) {
      return line.find("retained parallel GEMM candidates") != std::string::npos;
    });
    EXPECT_EQ(retention_lines > 0, diagnostics) << outcome.err;
  }
}

// A name with control characters is shown escaped, on a terminal and off it:
// an escape sequence in a request must not reach the screen as one.
TEST_F(VexaPlanProgress, EscapesControlCharactersInNames) {
  const fs::path request = scratch() / "control.json";
  write_file(request, R"({
  "inputs": [ { "name": "x", "shape": [1, 16, 64] },
              { "name": "scale", "shape": [1, 1, 64], "parameter": true },
              { "name": "bias", "shape": [1, 1, 64], "parameter": true } ],
  "operations": [ { "kind": "layer_norm", "name": "norm\u001b[2J", "x": "x", "scale": "scale", "bias": "bias" },
                  { "kind": "gelu", "name": "act\\ivated", "x": "norm\u001b[2J" } ],
  "outputs": [ "act\\ivated" ],
  "pipeline": { "tiles": 8 },
  "limits": { "beam_width": 2, "max_expansions": 64 }
})");
  const Outcome lines = plan({"--progress", request.string()});
  ASSERT_EQ(lines.status, 0) << lines.err;
  EXPECT_NE(lines.err.find("vexa-plan: [1/2] norm\\e[2J (layer_norm): "), std::string::npos) << lines.err;
  EXPECT_NE(lines.err.find("vexa-plan: [2/2] act\\\\ivated (gelu): "), std::string::npos) << lines.err;
  EXPECT_EQ(lines.err.find('\x1b'), std::string::npos) << lines.err;

  const TerminalOutcome drawn = run_on_terminal(scratch(), {"--progress", request.string()});
  ASSERT_EQ(drawn.status, 0) << drawn.terminal;
  EXPECT_NE(drawn.terminal.find("[1/2] norm\\e[2J (layer_norm) · "), std::string::npos) << drawn.terminal;
  EXPECT_EQ(drawn.terminal.find("\x1b[2J"), std::string::npos) << drawn.terminal;
}

}  // namespace

#endif
