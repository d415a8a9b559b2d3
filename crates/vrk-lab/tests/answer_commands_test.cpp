// vrk-lab's answers on a synthetic lab ingested into an SQLite file and
// into a private PostgreSQL server: each answer names exactly the planted
// faults with the store's own counts, both stores answer alike, --json is
// JSON, --fail-on sick gates, --explain's queries run in the sqlite3 shell,
// and wrong usage is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "vrk/lab/answers.h"
#include "vrk/lab/command.h"
#include "vrk/lab/synth.h"
#include "vrk/testing/browser.h"
#include "vrk/testing/json.h"
#include "vrk/testing/postgres.h"
#include "vrk/testing/program.h"
#include "vrk/testing/scratch_folder.h"
#include "vrk/testing/text.h"

#include "lab_run.h"

namespace vrk::lab {
namespace {

using vrk::testing::Json;
using vrk::testing::parse_json;

using tests::lab;
using tests::Ran;

// 12 hosts of 4 cards for 30 nights, the window every answer below takes.
constexpr const char* kSince = "2025-01-01";
// Night 29 as `night_of` names it; the last day belongs to the window.
constexpr const char* kUntil = "2025-01-30";

// Cards, seed and first night keep their defaults. The checks below count on 4 cards a host, hence
// 48 in all, and on a first night of 2025-01-01.
SynthSpec lab_spec() {
  SynthSpec spec;
  spec.hosts = 12;
  spec.nights = 30;
  for (const char* name : {"alpha_works", "beta_works", "gamma_works", "delta_works", "epsilon_works", "zeta_works",
                           "eta_works", "theta_works"}) {
    spec.tests.push_back({name, "vrk-hardware-e2e", "launch graph runner"});
  }
  // The only test with GEMM figures; without it the slow card could not be named for its GEMM
  // span.
  spec.tests.push_back({"gemm_works", "vrk-gemm-e2e", "launch GEMM runner", true});
  return spec;
}

// Night 0 is the 1st, so night 8 is "2025-01-09" and night 9 "2025-01-10". The month is fixed,
// which holds up to night 30.
std::string night_of(int night) { return "2025-01-" + std::string(night < 9 ? "0" : "") + std::to_string(night + 1); }

// Writing and ingesting the lab is done once for the suite, and the tests share the stores through
// static members. A test that changed a store would disturb the others; files a test needs go into
// `folder_` under their own names.
class Answers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<vrk::testing::ScratchFolder>("vrk-lab-answers");
    const SynthSpec spec = lab_spec();
    // The plan that goes into the records is also what the tests expect, so the checks name no
    // host, card or faulty test themselves and follow the seed.
    faults_ = std::make_unique<PlantedFaults>(plan_faults(spec).value());
    const std::string records = *folder_ / "records";
    // Throwing ends the set-up at once with the reason, where going on would ingest a partial lab.
    if (auto written = write_lab(spec, *faults_, records, std::nullopt); !written)
      throw std::runtime_error(written.error());
    server_ = std::make_unique<vrk::testing::PostgresServer>();
    sqlite_ = *folder_ / "lab.sqlite";
    postgresql_ = server_->create_database("lab");
    std::vector<std::string> nights;
    // A directory iterator promises no order. Listing the nights once gives both stores the same
    // order.
    for (const auto& night : std::filesystem::directory_iterator(records)) nights.push_back(night.path());
    for (const std::string& store : {sqlite_, postgresql_}) {
      std::vector<std::string> args = {"ingest", "--db", store};
      args.insert(args.end(), nights.begin(), nights.end());
      if (const Ran ran = lab(args); ran.status != 0) throw std::runtime_error(ran.err);
    }
    // A healthy lab: the hosts without a planted card fault, the broken night left out.
    healthy_ = *folder_ / "healthy.sqlite";
    std::vector<std::string> args = {"ingest", "--db", healthy_};
    for (const auto& night : nights) {
      // The folders are named by date, so the end of the path tells the night.
      if (night.ends_with(night_of(faults_->broken_night))) continue;
      for (const auto& file : std::filesystem::directory_iterator(night)) {
        const std::string name = file.path().filename();
        // The slow card's host and the flaky test stay in, so this store also shows that neither
        // trips --fail-on sick.
        if (name.starts_with(faults_->dead_host) || name.starts_with(faults_->intermittent_host)) continue;
        // Files are passed one by one here, as a whole night's folder would bring the left-out
        // hosts back.
        args.push_back(file.path());
      }
    }
    if (const Ran ran = lab(args); ran.status != 0) throw std::runtime_error(ran.err);
  }
  static void TearDownTestSuite() {
    // Released when the suite ends rather than at the exit of the process, the server before the
    // folder.
    server_.reset();
    folder_.reset();
  }

  // Every answer asks for the same window; a test's own options follow it.
  static Ran answer(const std::string& command, const std::string& store, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {command, "--db", store, "--since", kSince, "--until", kUntil};
    args.insert(args.end(), more.begin(), more.end());
    return lab(args);
  }
  static Json json_answer(const std::string& command, const std::string& store) {
    const Ran ran = answer(command, store, {"--json"});
    // A failed command is reported with its own message instead of as JSON that does not parse.
    if (ran.status != 0) throw std::runtime_error(command + ": " + ran.err);
    return parse_json(ran.out);
  }
  // The store's own count of failed attempts of a card.
  static std::int64_t failed_on(const std::string& host, int card) {
    // Asks PostgreSQL directly, whichever store is being checked. Both hold the same records, so
    // the count also serves as an independent check of SQLite's answer.
    const auto rows =
        server_->query(postgresql_,
                       "SELECT count(*) FROM attempts a JOIN runs r ON r.id = a.run"
                       " WHERE r.host = '" +
                           host + "' AND a.card = '" + std::to_string(card) + "' AND a.outcome = 'failed'");
    return std::stoll(rows.at(0));
  }

  static std::unique_ptr<vrk::testing::ScratchFolder> folder_;
  static std::unique_ptr<PlantedFaults> faults_;
  static std::unique_ptr<vrk::testing::PostgresServer> server_;
  static std::string sqlite_, postgresql_, healthy_;
};

std::unique_ptr<vrk::testing::ScratchFolder> Answers::folder_;
std::unique_ptr<PlantedFaults> Answers::faults_;
std::unique_ptr<vrk::testing::PostgresServer> Answers::server_;
std::string Answers::sqlite_, Answers::postgresql_, Answers::healthy_;

TEST_F(Answers, EachAnswerNamesExactlyThePlantedFaultsInBothStores) {
  const PlantedFaults& f = *faults_;
  for (const std::string& store : {sqlite_, postgresql_}) {
    SCOPED_TRACE(store);
    const Json cards = json_answer("cards", store);
    EXPECT_EQ(cards["since"].text, kSince);
    // 12 hosts of 4 cards: healthy cards are listed too.
    EXPECT_EQ(cards["cards"].items.size(), 48U);
    std::map<std::string, std::string> unwell;
    for (const Json& c : cards["cards"].items) {
      // Only cards that are not healthy are kept, so comparing the whole map below catches a
      // missed fault as well as a card named by mistake.
      if (c["verdict"].text != "healthy") unwell[c["host"].text + "/" + c["card"].text] = c["verdict"].text;
      if (c["host"].text == f.dead_host && c["card"].text == std::to_string(f.dead_card)) {
        EXPECT_EQ(c["failed"].number, static_cast<double>(failed_on(f.dead_host, f.dead_card)));
        // Not all failures pass elsewhere: on the broken night the broken test fails on the retry
        // card too, and a flaky attempt or a retry that lands on the dead card adds a few more.
        EXPECT_GT(c["passed_on_another_card"].number, c["failed"].number * 0.9);
      }
    }
    // The slow card is missing on purpose: its launches pass, so it counts as healthy here and is
    // named by `slow` alone.
    EXPECT_EQ(unwell, (std::map<std::string, std::string>{
                          {f.dead_host + "/" + std::to_string(f.dead_card), "sick"},
                          {f.intermittent_host + "/" + std::to_string(f.intermittent_card), "sick"}}));

    const Json tests = json_answer("tests", store);
    std::map<std::string, std::string> verdicts;
    for (const Json& t : tests["tests"].items) {
      if (t["verdict"].text != "stable") verdicts[t["test"].text] = t["verdict"].text;
      if (t["verdict"].text == "flaky") {
        // The flaky fault is planted on the test and not on a card, so no host or card may be
        // singled out.
        EXPECT_EQ(t["flaky_on"].text, "everywhere");
      }
      if (t["verdict"].text == "broken") {
        ASSERT_EQ(t["broken"].items.size(), 1U);
        EXPECT_EQ(t["broken"].items[0]["build"].text, f.broken_build);
        EXPECT_EQ(t["broken"].items[0]["first_night"].text, night_of(f.broken_night));
        // Each job draws its cards, so the number that ran the broken test that night is not fixed
        // and is counted in the store. Host and card are joined because card 0 exists on every
        // host.
        const auto cards_that_ran =
            server_->query(postgresql_,
                           "SELECT count(DISTINCT r.host || '/' || a.card) FROM attempts a JOIN runs r ON r.id = a.run"
                           " WHERE r.build_id = '" +
                               f.broken_build + "' AND a.test = '" + f.broken_test + "'");
        EXPECT_EQ(t["broken"].items[0]["cards"].number, std::stod(cards_that_ran.at(0)));
      }
    }
    EXPECT_EQ(verdicts, (std::map<std::string, std::string>{{f.flaky_test, "flaky"}, {f.broken_test, "broken"}}));

    const Json slow = json_answer("slow", store);
    // Host, card and measure joined in one text, so a second card or a third measure would break
    // the comparison.
    std::set<std::string> named;
    for (const Json& s : slow["slow"].items) {
      named.insert(s["host"].text + "/" + s["card"].text + " " + s["what"].text);
      EXPECT_EQ(s["first_night"].text, night_of(f.slow_from));
      // The planted GEMM span is 1.5 times the usual one; 1.4 leaves room for the spread of the
      // draws.
      EXPECT_GT(s["ratio"].number, 1.4);
    }
    const std::string slow_card = f.slow_host + "/" + std::to_string(f.slow_card);
    EXPECT_EQ(named, (std::set<std::string>{slow_card + " runner time", slow_card + " GEMM span"}));

    const Json oos = json_answer("out-of-service", store);
    std::set<std::string> out;
    for (const Json& e : oos["out_of_service"].items) {
      out.insert(e["host"].text + "/" + e["card"].text);
      // The expected settings are built from the cards that remain. With card 2 out, VRK_CARDS is
      // "0,1,3" and gres.conf has a line each for /dev/vrk0, /dev/vrk1 and /dev/vrk3.
      std::string left, gres;
      for (int card = 0; card < 4; ++card) {
        if (std::to_string(card) == e["card"].text) continue;
        left += (left.empty() ? "" : ",") + std::to_string(card);
        gres += "NodeName=" + e["host"].text + " Name=card File=/dev/vrk" + std::to_string(card) + "\n";
      }
      EXPECT_EQ(e["vrk_cards"].text, left);
      EXPECT_EQ(e["gres_conf"].text, gres);
      EXPECT_NE(e["evidence"].text.find("then passed on another card"), std::string::npos);
    }
    EXPECT_EQ(out, (std::set<std::string>{f.dead_host + "/" + std::to_string(f.dead_card),
                                          f.intermittent_host + "/" + std::to_string(f.intermittent_card)}));
  }
}

// The outputs are compared byte for byte, so the order of rows and the rounding of numbers must
// agree between the stores, not just the findings.
TEST_F(Answers, SqliteAndPostgresqlGiveTheSameAnswersInTextAndJson) {
  for (const char* command : {"cards", "tests", "slow", "out-of-service"}) {
    for (const std::vector<std::string>& more : {std::vector<std::string>{}, std::vector<std::string>{"--json"}}) {
      const Ran from_sqlite = answer(command, sqlite_, more);
      const Ran from_postgresql = answer(command, postgresql_, more);
      EXPECT_EQ(from_sqlite.status, 0) << from_sqlite.err;
      EXPECT_EQ(from_sqlite.out, from_postgresql.out) << command;
    }
  }
  // The text is aligned: every row of the cards table as long as its header.
  const auto rows = vrk::testing::lines_of(answer("cards", sqlite_).out);
  // A header and 48 cards.
  ASSERT_EQ(rows.size(), 49U);
  // Takes what follows the last double space of the first card's row, its verdict, and expects it
  // to start in the column where the header has "verdict".
  EXPECT_EQ(rows[0].find("verdict"), rows[1].find(rows[1].substr(rows[1].rfind("  ") + 2)));
}

// With the lab's own gres.conf, one line for every node, the sick card's
// node gets its remaining cards one line each, as vrk-slurm writes them; a
// file that cannot be read is named.
TEST_F(Answers, OutOfServiceRewritesTheLabsGresConf) {
  const std::string conf = *folder_ / "gres.conf";
  // The ranges take in all 12 hosts and 4 cards at once, so the command has to unfold them.
  // Cores=0-3 is there to show that other settings are carried over to each new line.
  vrk::testing::write_file(conf, "# the lab's nodes\nNodeName=host-0[00-11] Name=card File=/dev/vrk[0-3] Cores=0-3\n");
  const Ran ran = answer("out-of-service", sqlite_, {"--gres-conf", conf, "--json"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  const PlantedFaults& f = *faults_;
  const Json oos = parse_json(ran.out);
  for (const Json& e : oos["out_of_service"].items) {
    std::string expected;
    for (int card = 0; card < 4; ++card) {
      if (std::to_string(card) == e["card"].text) continue;
      expected += "NodeName=" + e["host"].text + " Name=card File=/dev/vrk" + std::to_string(card) + " Cores=0-3\n";
    }
    EXPECT_EQ(e["gres_conf"].text, expected) << e["host"].text;
  }
  // The same rewriting in the text form. It also asks for the dead card's host by name, which the
  // loop above would not miss if the list were empty.
  EXPECT_NE(answer("out-of-service", sqlite_, {"--gres-conf", conf}).out.find("NodeName=" + f.dead_host + " Name=card"),
            std::string::npos);
  const Ran missing = answer("out-of-service", sqlite_, {"--gres-conf", *folder_ / "none.conf"});
  // A file named by the user that cannot be read counts as wrong usage.
  EXPECT_EQ(missing.status, kUsage);
  EXPECT_NE(missing.err.find("none.conf: "), std::string::npos) << missing.err;
}

TEST_F(Answers, FailOnSickGatesTheNight) {
  for (const char* command : {"cards", "tests", "slow", "out-of-service"}) {
    // All four commands must fail on a sick card, even `tests` and `slow`, whose own answers are
    // about something else.
    EXPECT_EQ(answer(command, sqlite_, {"--fail-on", "sick"}).status, 1) << command;
    // Without the option the same findings leave the status at 0.
    EXPECT_EQ(answer(command, sqlite_).status, 0) << command;
    const Ran healthy = answer(command, healthy_, {"--fail-on", "sick"});
    EXPECT_EQ(healthy.status, 0) << command << ": " << healthy.out << healthy.err;
  }
  EXPECT_EQ(answer("out-of-service", healthy_).out, "no card to take out of service\n");
}

TEST_F(Answers, ExplainPrintsTheQueriesTheSqlite3ShellRuns) {
  const Ran explained = answer("cards", sqlite_, {"--explain"});
  ASSERT_EQ(explained.status, 0) << explained.err;
  // The inner quotes matter: the sqlite3 shell evaluates the value as an expression, and a bare
  // 2025-01-01 would be a subtraction giving 2023.
  EXPECT_NE(explained.out.find(".parameter set $1 \"'2025-01-01'\""), std::string::npos) << explained.out;
  const std::string script = *folder_ / "cards.sql";
  vrk::testing::write_file(script, explained.out);
  // With sh -c the arguments after the script text become $0 and $1, here the store and the SQL
  // file. Quoting them keeps a path with spaces whole, and exec makes the status that of sqlite3
  // itself.
  const auto shell =
      vrk::testing::run_program({.path = "/bin/sh", .args = {"-c", "exec sqlite3 \"$0\" < \"$1\"", sqlite_, script}});
  ASSERT_EQ(shell.exit_code(), 0) << shell.err;
  // One row per card, build and test, then one per card: the 48 cards.
  const auto rows = vrk::testing::lines_of(shell.out);
  // 48 cards by 9 tests make 432 rows for a single build, and 30 nights bring several builds, so
  // there must be more.
  EXPECT_GT(rows.size(), 48U * 9);
  // The shell's default output puts a bar between columns, so three bars mean four columns, which
  // is how the rows per card are told from those per build and test.
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                          [](const std::string& row) { return std::count(row.begin(), row.end(), '|') == 3; }),
            48);
}

// The page in headless Chromium: no console message, nothing clipped, every
// planted fault where a reader looks for it, each cell's tooltip saying its
// numbers; and with scripts off the same text, as the page has no script.
TEST_F(Answers, ThePageShowsEveryPlantedFaultInChromium) {
  const std::string page = *folder_ / "lab.html";
  const Ran made = answer("page", postgresql_, {"-o", page});
  ASSERT_EQ(made.status, 0) << made.err;
  const auto ran =
      vrk::testing::run_browser_script(std::string(VRK_SOURCE_ROOT) + "/crates/vrk-lab/tests/page/page.mjs", {page});
  if (ran.status == vrk::testing::BrowserRun::Status::Unavailable) {
    // A machine without a browser skips this test, unless browser tests are required, where a skip
    // would hide that the page went unchecked.
    if (vrk::testing::browser_tests_required()) FAIL() << ran.error;
    GTEST_SKIP() << ran.error;
  }
  ASSERT_EQ(ran.status, vrk::testing::BrowserRun::Status::Done) << ran.error;
  const Json report = parse_json(ran.report);
  const Json& seen = report["withScripts"];
  // ADD_FAILURE goes on after each message, so one run lists them all.
  for (const Json& message : seen["console"].items) ADD_FAILURE() << "console: " << message["text"].text;
  for (const Json& clipped : seen["clipped"].items) ADD_FAILURE() << "clipped: " << clipped.text;
  EXPECT_EQ(seen["scripts"].number, 0);

  const PlantedFaults& f = *faults_;
  const std::string dead = f.dead_host + "/" + std::to_string(f.dead_card);
  const std::string intermittent = f.intermittent_host + "/" + std::to_string(f.intermittent_card);
  ASSERT_EQ(seen["cells"].items.size(), 48U);
  std::map<std::string, std::string> unwell;
  // The tooltips are checked against the numbers `cards --json` gives for the same store, which
  // ties the page to the command.
  const Json cards = json_answer("cards", postgresql_);
  for (const Json& cell : seen["cells"].items) {
    const std::string card = cell["host"].text + "/" + cell["card"].text;
    if (cell["verdict"].text != "healthy") unwell[card] = cell["verdict"].text;
    for (const Json& c : cards["cards"].items) {
      if (c["host"].text + "/" + c["card"].text != card) continue;
      const std::string& title = cell["title"].text;
      EXPECT_NE(title.find(c["attempts"].text + " attempts, " + c["failed"].text + " failed"), std::string::npos)
          << title;
    }
  }
  EXPECT_EQ(unwell, (std::map<std::string, std::string>{{dead, "sick"}, {intermittent, "sick"}}));

  std::map<std::string, std::string> tests;
  // Nothing is filtered by verdict here, so a stable test reported from the page would fail the
  // comparison.
  for (const Json& t : seen["tests"].items) tests[t["test"].text] = t["verdict"].text;
  EXPECT_EQ(tests, (std::map<std::string, std::string>{{f.flaky_test, "flaky"}, {f.broken_test, "broken"}}));

  const std::string slow_card = f.slow_host + "/" + std::to_string(f.slow_card);
  ASSERT_EQ(seen["slow"].items.size(), 2U);  // its runner time and its GEMM span
  for (const Json& s : seen["slow"].items) {
    EXPECT_EQ(s["host"].text + "/" + s["card"].text, slow_card);
    // Runner time every night, slow every night from the first; the GEMM
    // test on the nights the card drew it.
    const bool runner_time = s["heading"].text.find("runner time") != std::string::npos;
    EXPECT_EQ(s["nights"].number, runner_time ? 30 : s["nights"].number);
    // Runner time is slow from the first slow night on: with slow_from = 4 that is 26 of the 30
    // nights. The GEMM span has no fixed number of nights, as the card does not draw that test
    // every night, so only the shortest run of slow nights is asked for.
    EXPECT_GE(s["slowNights"].number, runner_time ? 30 - f.slow_from : kSlowRunsInARow);
    for (const Json& title : s["titles"].items) EXPECT_NE(title.text.find(" times its siblings' "), std::string::npos);
    EXPECT_NE(s["heading"].text.find("since " + night_of(f.slow_from)), std::string::npos) << s["heading"].text;
  }
  std::set<std::string> out;
  for (const Json& e : seen["outOfService"].items) out.insert(e["host"].text + "/" + e["card"].text);
  EXPECT_EQ(out, (std::set<std::string>{dead, intermittent}));

  const Json& off = report["withoutScripts"];
  EXPECT_TRUE(off["console"].items.empty());
  // With scripts off only the text is looked at: each planted fault and the VRK_CARDS setting must
  // be there to read.
  const std::string& text = off["text"].text;
  for (const std::string& expected :
       {f.flaky_test, f.broken_test, f.broken_build, f.dead_host + " card " + std::to_string(f.dead_card),
        f.intermittent_host + " card " + std::to_string(f.intermittent_card),
        f.slow_host + " card " + std::to_string(f.slow_card) + ": runner time", std::string("VRK_CARDS=")}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
}

TEST(AnswerCommands, RefusesWrongUsage) {
  const vrk::testing::ScratchFolder folder("vrk-lab-answers-usage");
  const std::string missing = folder / "missing.sqlite";
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Each message is a fragment that must occur in the error output. 2025-02-30 has the right form
  // but is no day of the calendar, so form alone is not enough. The page case also names a missing
  // store, yet must complain about -o, which fixes the order of the checks.
  const Case cases[] = {
      {{"cards", "--db", missing}, "no store at "},
      {{"cards", "--since", "2025-02-30"}, "--since 2025-02-30 is not a date YYYY-MM-DD"},
      {{"tests", "--until", "yesterday"}, "--until yesterday is not a date"},
      {{"slow", "--since", "2025-03-02", "--until", "2025-03-01"}, "--since 2025-03-02 is after --until 2025-03-01"},
      {{"cards", "--fail-on", "slow"}, "--fail-on takes sick, not slow"},
      {{"page", "--db", missing}, "page needs -o FILE"},
      {{"cards", "-o", "x.html"}, "unknown option -o"},
      {{"tests", "extra"}, "unexpected argument extra"},
      {{"cards", "--db"}, "--db needs a value"},
  };
  for (const Case& c : cases) {
    const Ran ran = lab(c.args);
    EXPECT_EQ(ran.status, kUsage) << c.args[0];
    EXPECT_NE(ran.err.find(c.message), std::string::npos) << ran.err;
  }
  // Opening an SQLite file creates it by default, so a question put to a mistyped path could leave
  // an empty store behind.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace vrk::lab
