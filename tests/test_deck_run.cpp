// The banner and the deck reader, run end to end: what the user sees on the
// terminal and finds on disk.
#include <gtest/gtest.h>

#include <algorithm>

#include "run_support.hpp"

using namespace quor3d_test;

namespace {

const std::string version_line = "Welcome to Quor3D Version 2.0";

int count_lines(const std::vector<std::string>& lines, const std::string& line)
{
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

int count_containing(const std::vector<std::string>& lines, const std::string& part)
{
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; }));
}

}  // namespace

// A directory named input.deck holds no deck: the same path as no deck at all.
TEST(DeckRun, MissingDeckShowsOneBannerAndFails)
{
  for (bool directory : {false, true}) {
    SCOPED_TRACE(directory ? "a directory" : "no file");
    auto dir = fresh_dir("no-deck");
    if (directory) fs::create_directory(dir / "input.deck");
    auto r = run_quor3d(dir, 2, nullptr);
    EXPECT_NE(r.status, 0);
    const auto out = split_lines(r.out);
    ASSERT_EQ(out.size(), 30u) << r.out;
    EXPECT_EQ(out[0], "\x1b[2J");
    EXPECT_EQ(out[1], " ");
    EXPECT_EQ(out[2], " ");
    EXPECT_EQ(out[3], std::string(70, ' '));
    EXPECT_EQ(out[26], " ");
    EXPECT_EQ(out[27], version_line);
    EXPECT_EQ(out[28], " ");
    EXPECT_EQ(out[29], " ***SERIOUS WARNING*** No input deck found. Quor3D will abort");
    EXPECT_FALSE(fs::exists(dir / "deck.status"));
  }
}

// A fatal deck on several processes: process 0 reports everything once,
// and no other process runs ahead into the start-up (a missing "nx" would
// make each of them report a decomposition that is too fine).
TEST(DeckRun, FatalDeckReportsOnceFromProcessZero)
{
    const std::string fatal_console =
        " ***FATAL ERROR*** The code cannot parse the input deck sufficiently to run. Please read the output file "
        "\"deck.status\" in the current directory to check for errors.";
    const std::string fatal_status =
        " ***FATAL ERROR*** The code cannot parse the input deck sufficiently to run. Please read this file and "
        "correct any errors mentioned";
    const std::string missing_nx =
        " Required control block element nx absent. Please create this entry in the input deck";
    const std::string bad_restart =
        " ***ERROR*** Value true in element restart is invalid or could not be parsed. Code will terminate.";
    struct Case {
        std::map<std::string, std::string> keys;
        std::string message;    // once on the console and in deck.status
        bool missing_reported;  // a bad value skips the compulsory test
    };
    const Case cases[] = {
        {{{"nx", ""}}, missing_nx, true},
        {{{"nx", ""}, {"restart", "true"}}, bad_restart, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto dir = fresh_dir("fatal");
        auto r = run_quor3d(dir, 3, deck_with(c.keys));
        EXPECT_NE(r.status, 0);
        const auto out = split_lines(r.out);
        EXPECT_EQ(count_lines(out, version_line), 1) << r.out;
        EXPECT_EQ(count_lines(out, c.message), 1) << r.out;
        EXPECT_EQ(count_containing(out, "Required control block element"), c.missing_reported ? 1 : 0);
        EXPECT_EQ(count_lines(out, fatal_console), 1);
        // The fatal message closes the report, followed by six blank lines.
        ASSERT_GE(out.size(), 7u);
        EXPECT_EQ(out[out.size() - 7], fatal_console);
        for (std::size_t i = out.size() - 6; i < out.size(); ++i) EXPECT_EQ(out[i], " ");
        EXPECT_EQ(count_containing(out, "decomposition"), 0) << r.out;
        EXPECT_EQ(count_containing(out, "Input deck complete"), 0);

        // The report stays in the current directory, complete; no data
        // directory is made.
        const auto status = read_lines(dir / "deck.status");
        ASSERT_FALSE(status.empty());
        EXPECT_EQ(status.back(), fatal_status);
        EXPECT_EQ(count_lines(status, c.message), 1);
        EXPECT_FALSE(fs::exists(dir / "Data"));
    }
}

// Values that parse but would make the run meaningless (NaN energies, a
// time running backwards, a huge step) end the run after the deck, as an
// unparsable value does.
TEST(DeckRun, ValuesTheRunCannotUseEndItAfterTheDeck)
{
    struct Case {
        std::map<std::string, std::string> keys;
        std::string message;
    };
    const auto bad = [](const std::string& value, const std::string& name) {
        return " ***ERROR*** Value " + value + " in element " + name +
               " is invalid or could not be parsed. Code will terminate.";
    };
    const Case cases[] = {
        {{{"gamma", "1.0"}}, bad("1.0", "gamma")},
        {{{"dt_multiplier", "0.0"}}, bad("0.0", "dt_multiplier")},
        {{{"x_end", "-20.0"}}, bad("-20.0", "x_end")},
        {{{"z_start", "40.0"}}, bad("30.0", "z_end")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto dir = fresh_dir("unusable");
        auto keys = c.keys;
        keys["nsteps"] = "2";
        auto r = run_quor3d(dir, 2, deck_with(keys));
        EXPECT_NE(r.status, 0);
        const auto out = split_lines(r.out);
        EXPECT_EQ(count_lines(out, c.message), 1) << r.out;
        EXPECT_EQ(count_containing(out, "***FATAL ERROR***"), 1);
        EXPECT_EQ(count_lines(read_lines(dir / "deck.status"), c.message), 1);
        EXPECT_FALSE(fs::exists(dir / "Data"));
    }
}

// Windows line ends: the same deck, the same run, byte for byte.
TEST(DeckRun, CarriageReturnLineEndsReadAsUnixOnes)
{
    const std::string deck = deck_with({{"nsteps", "1"}});
    std::string crlf;
    for (char c : deck) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    std::vector<std::uint8_t> snapshots[2];
    std::vector<std::string> reports[2];
    for (int windows = 0; windows < 2; ++windows) {
        auto dir = fresh_dir(windows ? "crlf" : "lf");
        auto r = run_quor3d(dir, 2, windows ? crlf : deck);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        snapshots[windows] = read_bytes(dir / "Data" / "0001.qqqd");
        reports[windows] = read_lines(dir / "Data" / "deck.status");
    }
    EXPECT_FALSE(snapshots[0].empty());
    EXPECT_TRUE(snapshots[0] == snapshots[1]);
    EXPECT_EQ(reports[0], reports[1]);
}

TEST(DeckRun, CompleteDeckMovesTheDeckAndItsReport)
{
    const std::string complete = " Input deck complete and valid. Attempting to set up equilibrium";
    {
        auto dir = fresh_dir("complete");
        const std::string deck = deck_with({{"nsteps", "0"}});
        auto r = run_quor3d(dir, 2, deck);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const auto out = split_lines(r.out);
        EXPECT_EQ(count_lines(out, version_line), 1);
        EXPECT_EQ(count_lines(out, complete), 1);
        EXPECT_EQ(read_text(dir / "Data" / "input.deck"), deck);
        EXPECT_FALSE(fs::exists(dir / "deck.status"));
        const auto status = read_lines(dir / "Data" / "deck.status");
        ASSERT_GE(status.size(), 4u);
        EXPECT_EQ(status[0], " Beginning control block");
        EXPECT_EQ(status[1], " ");
        EXPECT_EQ(status[2], " \tElement nx = 16 handled OK");
        EXPECT_EQ(count_lines(status, " \tElement nsteps = 0 handled OK"), 1);
        EXPECT_EQ(count_lines(status, " \tElement damping = F handled OK"), 1);
        EXPECT_EQ(status.back(), " Input deck complete and valid.");
        EXPECT_EQ(r.err.find("Could not"), std::string::npos) << r.err;
    }
    {
        // The current directory as data directory: the deck is its own copy.
        auto dir = fresh_dir("complete-here");
        const std::string deck = deck_with({{"nsteps", "0"}, {"data_dir", "."}});
        auto r = run_quor3d(dir, 1, deck);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(read_text(dir / "input.deck"), deck);
        const auto status = read_lines(dir / "deck.status");
        ASSERT_FALSE(status.empty());
        EXPECT_EQ(status.back(), " Input deck complete and valid.");
        EXPECT_EQ(r.err.find("Could not"), std::string::npos) << r.err;
    }
}
