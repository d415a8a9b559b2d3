// gres.conf: a node's cards in Slurm's order, and the file without some of
// them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vrk/slurm.h"

namespace {

using vrk::slurm::card_ids;
using vrk::slurm::node_cards;
using vrk::slurm::parse_gres_conf;
using vrk::slurm::without_cards;

// Parses and selects in one step for the tests that expect success: an error from either call
// becomes an exception carrying its text, so the test fails with the reason. Tests of refusals
// call the two functions themselves, since they compare the error.
std::vector<unsigned> cards_of(const std::string& text, const char* node, const char* name = "card") {
  const auto lines = parse_gres_conf(text);
  if (!lines) throw std::runtime_error(lines.error());
  const auto cards = node_cards(*lines, node, name);
  if (!cards) throw std::runtime_error(cards.error());
  return *cards;
}

TEST(GresConf, ReadsTheCardsOfANode) {
  // n1 has no card 2, so its result {0, 1, 3} holds the numbers from the file names and not the
  // positions of the lines. Its third line also shows that keys match in lower case.
  const std::string text =
      "# cards\n"
      "AutoDetect=off\n"
      "NodeName=n1 Name=card File=/dev/vrk0  # the first\n"
      "NodeName=n1 Name=card File=/dev/vrk1\n"
      "NodeName=n1 name=card file=/dev/vrk3\n"
      "NodeName=n[2-3] Name=card File=/dev/vrk[0-3] Cores=0-7\n"
      "NodeName=n4 Name=card \\\n"
      "  File=/dev/vrk2,/dev/vrk5\n"
      "Name=gpu File=/dev/nvidia[0-1]\n"
      "NodeName=n5 Name=card Count=4\n";
  EXPECT_EQ(cards_of(text, "n1"), (std::vector<unsigned>{0, 1, 3}));
  // n3 appears only through the range n[2-3], and its four cards only through vrk[0-3], so both
  // brackets must expand.
  EXPECT_EQ(cards_of(text, "n3"), (std::vector<unsigned>{0, 1, 2, 3}));
  EXPECT_EQ(cards_of(text, "n4"), (std::vector<unsigned>{2, 5}));
  // A line without NodeName is every node's.
  EXPECT_EQ(cards_of(text, "n1", "gpu"), (std::vector<unsigned>{0, 1}));
  // Counted cards have no files: the indexes are the cards.
  EXPECT_EQ(cards_of(text, "n5"), (std::vector<unsigned>{}));
  // A node that no card line names gives an empty list and no error, the same result as n5's
  // counted cards: a caller cannot tell the two apart from the list.
  EXPECT_EQ(cards_of(text, "n9"), (std::vector<unsigned>{}));
}

TEST(GresConf, RefusesWhatMakesTheOrderUnclear) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The numbers must rise strictly. In the second case the line for every node and n1's own line
  // both give card 0, so the repeat is refused just as a step back from 3 to 1 is.
  const Case cases[] = {
      {"NodeName=n1 Name=card File=/dev/vrk3\nNodeName=n1 Name=card File=/dev/vrk1\n",
       "gres.conf line 2: the file /dev/vrk1 names card 1 after card 3: declare the cards of n1 once each, in "
       "rising order"},
      {"Name=card File=/dev/vrk0\nNodeName=n1 Name=card File=/dev/vrk0\n",
       "gres.conf line 2: the file /dev/vrk0 names card 0 after card 0: declare the cards of n1 once each, in "
       "rising order"},
      {"NodeName=n1 Name=card File=/dev/card-a\n",
       "gres.conf line 1: the file /dev/card-a does not end in its card's number"},
  };
  for (const Case& c : cases) {
    // Parsing has to succeed here: these texts are well formed, and the refusal comes from
    // node_cards, which still names the line.
    const auto lines = parse_gres_conf(c.text);
    ASSERT_TRUE(lines.ok()) << lines.error();
    const auto cards = node_cards(*lines, "n1", "card");
    ASSERT_FALSE(cards.ok()) << c.text;
    EXPECT_EQ(cards.error(), c.error);
  }
  // This refusal comes from the parser, before any node is chosen.
  const auto include = parse_gres_conf("Name=card File=/dev/vrk0\nInclude /etc/slurm/more.conf\n");
  ASSERT_FALSE(include.ok());
  EXPECT_EQ(include.error(), "gres.conf line 2: `Include` is not Key=Value");
  EXPECT_FALSE(parse_gres_conf("NodeName=n[1 Name=card File=/dev/vrk0\n").ok());
}

TEST(CardIds, MapIndexesThroughTheNodesCards) {
  // Index 2 is a position counted from 0, so in {0, 1, 3} it picks card 3.
  EXPECT_EQ(card_ids({0, 2}, {0, 1, 3}).value(), (std::vector<std::string>{"0", "3"}));
  // With no declared files the index passes through unchanged, which fits the empty list that
  // node_cards gives for counted cards.
  EXPECT_EQ(card_ids({2}, {}).value(), (std::vector<std::string>{"2"}));
  // Card 3 exists, but index 3 is past the last position, 2: the limit is the length of the list,
  // not the highest card number.
  const auto beyond = card_ids({3}, {0, 1, 3});
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error(), "Slurm gave card index 3, but gres.conf declares 3 cards for the node");
}

TEST(WithoutCards, DropsTheCardsLinesAndKeepsTheRest) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<unsigned> cards;
    const char* expected;
    std::vector<unsigned> left;
  };
  // In the shared range, n3 leaves the line, which stays for n2 and n4 with its files written out
  // and its Count. n3 then gets one line for each card left, 1 and 3, keeping Cores but not
  // Count=4, which would no longer match one file. Elsewhere comments and a missing final line
  // feed stay as they were.
  const Case cases[] = {
      {"one line per card",
       "# n3\nNodeName=n3 Name=card File=/dev/vrk0\nNodeName=n3 Name=card File=/dev/vrk1  # old\n"
       "NodeName=n3 Name=card File=/dev/vrk2\n",
       {1},
       "# n3\nNodeName=n3 Name=card File=/dev/vrk0\nNodeName=n3 Name=card File=/dev/vrk2\n",
       {0, 2}},
      {"a range shared with other nodes",
       "NodeName=n[2-4] Name=card File=/dev/vrk[0-3] Count=4 Cores=0-3\nName=gpu File=/dev/nvidia0",
       {0, 2},
       "NodeName=n2,n4 Name=card File=/dev/vrk0,/dev/vrk1,/dev/vrk2,/dev/vrk3 Count=4 Cores=0-3\n"
       "NodeName=n3 Name=card File=/dev/vrk1 Cores=0-3\nNodeName=n3 Name=card File=/dev/vrk3 Cores=0-3\n"
       "Name=gpu File=/dev/nvidia0",
       {1, 3}},
      {"the last card, last line without a line feed",
       "NodeName=n3 Name=card File=/dev/vrk0\nNodeName=n3 Name=card File=/dev/vrk1",
       {0, 1},
       "",
       {}},
  };
  for (const Case& c : cases) {
    const auto without = without_cards(c.text, "n3", "card", c.cards);
    ASSERT_TRUE(without.ok()) << c.name << ": " << without.error();
    EXPECT_EQ(without->text, c.expected) << c.name;
    EXPECT_EQ(without->left, c.left) << c.name;
  }
}

TEST(WithoutCards, RefusesWhatItCannotWrite) {
  // Card 0 is declared, yet the whole request fails because of card 5: no partly edited text comes
  // back.
  const auto missing = without_cards("NodeName=n3 Name=card File=/dev/vrk0\n", "n3", "card", {0, 5});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "card 5 of card is not declared for n3 in gres.conf");
  // The line has no NodeName, so taking card 1 from it would take it from the other nodes too.
  const auto everyone = without_cards("Name=card File=/dev/vrk[0-3]\n", "n3", "card", {1});
  ASSERT_FALSE(everyone.ok());
  EXPECT_EQ(everyone.error(), "gres.conf line 1 declares the cards of every node: give n3 lines of its own first");
}

}  // namespace
