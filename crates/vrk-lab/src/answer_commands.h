// vrk-lab's answers (cards, tests, slow, out-of-service, page) as
// subcommands for command.cpp's table, and the page they share.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "answer_queries.h"
#include "vrk/base/environment.h"
#include "vrk/lab/command.h"

namespace vrk::lab {

// Runs the answer `name` with `args` (after the subcommand's name). `usage`
// is the program's usage text, for usage errors.
int answer_command(std::string_view name, std::span<const std::string> args, const base::Environment& env,
                   const Sink& out, const Sink& err, const std::string& usage);

// What the page shows: every answer over one window.
struct OutOfService {
  CardAnswer card{};
  std::vector<std::string> cards_left{};  // the host's cards without the sick ones, in its order
  std::string gres_lines{};               // the node's gres.conf card lines without them; empty when none
  std::string gres_problem{};             // why there are none, when there are none
};

struct LabAnswers {
  Window window{};
  std::vector<CardAnswer> cards{};
  std::vector<TestAnswer> tests{};
  std::vector<SlowAnswer> times{};  // runner time, every card with siblings
  std::vector<SlowAnswer> spans{};  // GEMM span, likewise
  std::vector<OutOfService> out_of_service{};
};

// The page: one self-contained HTML document, inline CSS and SVG, no script.
std::string lab_page(const LabAnswers& answers);

}  // namespace vrk::lab
