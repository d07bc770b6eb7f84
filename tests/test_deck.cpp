// The deck lexer, the value parsers, the block handlers, the block state
// machine with its reports, the broadcast of a whole deck read from a file,
// and the banner.
#include <gtest/gtest.h>
#include <mpi.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "constants.hpp"
#include "deck.hpp"
#include "edge_settings.hpp"
#include "settings_table.hpp"
#include "shared_data.hpp"
#include "strings.hpp"
#include "welcome.hpp"

namespace fs = std::filesystem;
using deck::Element;
using deck::Lexer;

namespace {

// MPI must already be initialised when this is called.
int world_rank()
{
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    return rank;
}

// Runs one Lexer over the whole text, so that anything one line leaves behind in the lexer would
// show in the elements of the next.
std::vector<Element> lex(const std::string& text)
{
    Lexer lexer;
    std::vector<Element> out;
    for (char c : text)
        if (auto e = lexer.put(c)) out.push_back(*e);
    // A line end is what makes put hand over an element, so a last line without one is still held
    // in the lexer here. For "a = 1\nb = 2" the loop yields a and this call yields b; after a
    // final line end it yields nothing.
    if (auto e = lexer.end_of_line()) out.push_back(*e);
    return out;
}

// std::getline drops the line ends and adds no empty line after the last one, so "a" and "a\n"
// both give one line and an empty text gives none. An expected report of {} therefore means that
// nothing at all was written.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Every key with a value of its own, so that a key wired to the wrong
// variable shows.
const std::vector<std::pair<std::string, std::string>> complete_keys = {
    {"nx", "11"},           {"ny", "12"},           {"nz", "13"},
    {"nprocx", "1"},        {"nprocy", "2"},        {"nprocz", "3"},
    {"x_stretch", "T"},     {"y_stretch", "F"},     {"z_stretch", "T"},
    {"nsteps", "-1"},       {"t_end", "1.0d3"},     {"dt_snapshots", "2.5"},
    {"x_start", "-1.5"},    {"x_end", "1.5E0"},     {"y_start", "-2.5"},
    {"y_end", "2.5"},       {"z_start", "-3.5"},    {"z_end", "3.5"},
    {"visc1", "0.1"},       {"visc2", "0.2"},       {"visc3", "0.3"},
    {"resistivemhd", "T"},  {"j_max", "4.5"},       {"eta0", "5.5"},
    {"eta_background", "6.5"}, {"dt_multiplier", "0.7"}, {"gamma", "1.25"},
    {"obs", "F"},           {"include_neutrals", "T"}, {"partially_ionized", "F"},
    {"newton_cooling", "T"}, {"rke", "F"},          {"data_dir", "Out"},
    {"restart", "T"},       {"restart_snapshot", "7"},
};
// Only three kinds and two logicals exist for eight keys, so values repeat here. The order
// matters: the expected status lines are built from it, and the positions used with
// boundaryblockdone below (1 for xbc_right, 7 for damping) count along it from zero.
const std::vector<std::pair<std::string, std::string>> complete_boundary_keys = {
    {"xbc_left", "periodic"}, {"xbc_right", "open"}, {"ybc_up", "other"}, {"ybc_down", "periodic"},
    {"zbc_front", "open"},    {"zbc_back", "other"}, {"farfield", "T"},   {"damping", "F"},
};

// A deck of every key, in the layouts users write: comments, blanks, ":"
// as separator. Keys named in `drop` are left out; `data_dir` may be given.
std::string complete_deck(const std::vector<std::string>& drop = {}, const std::string& data_dir = "Out")
{
    auto dropped = [&](const std::string& k) { return std::find(drop.begin(), drop.end(), k) != drop.end(); };
    std::string text = "# a test deck\nbegin:control\n";
    // A line comes out as "  nx = 11   # nx". The comment repeats the key, so a lexer that read
    // past the "#" would spoil the value.
    for (const auto& [k, v] : complete_keys)
        if (!dropped(k)) text += "  " + k + " = " + (k == "data_dir" ? data_dir : v) + "   # " + k + "\n";
    // The empty line must yield no element, and the tab and the blanks around ":" must vanish, so
    // that this still reads as name "begin" and value "boundaries".
    text += "end:control\n\n\tbegin : boundaries\n";
    for (const auto& [k, v] : complete_boundary_keys)
        if (!dropped(k)) text += "\t" + k + ":" + v + "\n";
    text += "end:boundaries\n";
    return text;
}

// The literals repeat the values of the two key tables and must change with them. data_dir is left
// to the callers, because complete_deck lets them choose it. The reals are compared exactly, so
// the parser has to round "0.1" to the same double as the compiler does.
void expect_complete_settings()
{
    EXPECT_EQ(sd::nx_global, 11);
    EXPECT_EQ(sd::ny_global, 12);
    EXPECT_EQ(sd::nz_global, 13);
    EXPECT_EQ(sd::nprocx, 1);
    EXPECT_EQ(sd::nprocy, 2);
    EXPECT_EQ(sd::nprocz, 3);
    EXPECT_TRUE(sd::x_stretch);
    EXPECT_FALSE(sd::y_stretch);
    EXPECT_TRUE(sd::z_stretch);
    EXPECT_EQ(sd::nsteps, -1);
    EXPECT_EQ(sd::t_end, 1000.0);
    EXPECT_EQ(sd::dt_snapshots, 2.5);
    EXPECT_EQ(sd::x_start, -1.5);
    EXPECT_EQ(sd::x_end, 1.5);
    EXPECT_EQ(sd::y_start, -2.5);
    EXPECT_EQ(sd::y_end, 2.5);
    EXPECT_EQ(sd::z_start, -3.5);
    EXPECT_EQ(sd::z_end, 3.5);
    EXPECT_EQ(sd::visc1, 0.1);
    EXPECT_EQ(sd::visc2, 0.2);
    EXPECT_EQ(sd::visc3, 0.3);
    EXPECT_TRUE(sd::resistivemhd);
    EXPECT_EQ(sd::j_max, 4.5);
    EXPECT_EQ(sd::eta0, 5.5);
    EXPECT_EQ(sd::eta_background, 6.5);
    EXPECT_EQ(sd::dt_multiplier, 0.7);
    EXPECT_EQ(sd::gamma, 1.25);
    EXPECT_FALSE(sd::obs);
    EXPECT_TRUE(sd::include_neutrals);
    EXPECT_FALSE(sd::partially_ionized);
    EXPECT_TRUE(sd::newton_cooling);
    EXPECT_FALSE(sd::rke);
    EXPECT_TRUE(sd::restart);
    EXPECT_EQ(sd::restart_snapshot, 7);
    EXPECT_EQ(sd::xbc_left, constants::bc_periodic);
    EXPECT_EQ(sd::xbc_right, constants::bc_open);
    EXPECT_EQ(sd::ybc_up, constants::bc_other);
    EXPECT_EQ(sd::ybc_down, constants::bc_periodic);
    EXPECT_EQ(sd::zbc_front, constants::bc_open);
    EXPECT_EQ(sd::zbc_back, constants::bc_other);
    EXPECT_TRUE(sd::farfield);
    EXPECT_FALSE(sd::damping);
}

// Applies deck text element by element on this process, as every process
// does with the broadcast elements, and keeps both reports.
struct Reading {
    // begin_reading is given the addresses of these streams and the later element calls write
    // through them, so a Reading has to stay in place, uncopied, for as long as elements are fed.
    std::ostringstream console, status;
    // Passed by reference to the deck code, which sets it on a fatal element. Feeding goes on
    // regardless, so it tells whether any element so far was fatal.
    bool terminate = false;

    Reading()
    {
        // The settings, the marks of keys already given and the error count are globals shared by
        // all tests. begin_reading clears the marks and the count, which is why each case starts
        // with a new Reading or a direct call to it.
        sd::rank = world_rank();
        deck::begin_reading(&console, &status);
    }
    void feed(const std::string& text)
    {
        // The over-long flag travels beside the value because the cut value may look fine by
        // itself: thirty characters of a longer directory name are still a usable name.
        for (const auto& e : lex(text)) deck::handledeckelement(e.name, e.value, terminate, e.overlong);
    }
    // Only process 0 reports and only it ever decides to terminate.
    void expect(const std::vector<std::string>& console_lines, const std::vector<std::string>& status_lines,
                bool fatal)
    {
        // Taking the branch on sd::rank lets the same test run on any number of processes: the
        // expected lines hold for process 0, and the others must stay silent.
        if (sd::rank == 0) {
            EXPECT_EQ(lines_of(console.str()), console_lines);
            EXPECT_EQ(lines_of(status.str()), status_lines);
            EXPECT_EQ(terminate, fatal);
        } else {
            EXPECT_EQ(console.str(), "");
            EXPECT_EQ(status.str(), "");
            EXPECT_FALSE(terminate);
        }
    }
};

}  // namespace

TEST(DeckLexer, TableOfLines)
{
    // The lengths sit around the limit of 30 characters for names and values: 30 passes unmarked,
    // while 35 and 40 are cut to 30 and carry the over-long flag as the third member of Element.
    const std::string a35(35, 'a'), a30(30, 'a'), d40(40, '9'), d30(30, '9');
    struct Case {
        std::string line;
        std::optional<Element> expected;
    };
    // In "a = bcd = x" the second separator only moves the writing position back to the start: x
    // replaces b, while c and d remain from the first value, which gives "xcd". Separators after a
    // "#" have no such effect.
    const std::vector<Case> cases = {
        {"nx = 64 # grid", Element{"nx", "64"}},
        {"# nx = 64", std::nullopt},
        {" \t \t ", std::nullopt},
        {"", std::nullopt},
        {"n x = 6 4", Element{"nx", "64"}},
        {"nx:64", Element{"nx", "64"}},
        {"\tbegin : control", Element{"begin", "control"}},
        {"nx = 64 # = 5 : 6", Element{"nx", "64"}},
        {"restart = T\r", Element{"restart", "T"}},     // a CR LF line end
        {"a\rb = 1", Element{"a\rb", "1"}},            // a CR inside a line is a character
        {"nx = 6\r\r", Element{"nx", "6\r"}},          // only the last CR ends the line
        {"nx", Element{"nx", ""}},                      // no separator: empty value
        {"nx = ", std::nullopt},                         // nothing after the separator
        {"= 5", Element{"", "5"}},
        {"a = bcd = x", Element{"a", "xcd"}},  // a second separator starts the value again
        {a30 + " = 1", Element{a30, "1"}},
        {a35 + " = 1", Element{a30, "1", true}},
        {"x = " + d40, Element{"x", d30, true}},
    };
    for (const auto& c : cases) {
        // A new lexer for each line keeps the cases independent; carrying over from line to line
        // is the business of the next test.
        Lexer lexer;
        std::optional<Element> got;
        // No character before the line end may complete an element, not even a carriage return,
        // since it may turn out to be part of the line.
        for (char ch : c.line) EXPECT_FALSE(lexer.put(ch)) << c.line;
        got = lexer.put('\n');
        EXPECT_EQ(got, c.expected) << "line: " << c.line;
    }
}

TEST(DeckLexer, EveryLineStartsAfresh)
{
    // Longer than the limit, so its line comes back cut to 30 characters and flagged. The flag
    // must be gone again for the nz line that follows.
    const std::string long_name(40, 'q');
    struct Case {
        std::string text;
        std::vector<Element> expected;
    };
    const std::vector<Case> cases = {
        // A dangling separator, an over-long name and a comment do not
        // reach into the following lines.
        {"nx =\nny = 3\n" + long_name + " = 1\nnz = 4\n# c = 1\nd=2\n",
         {{"ny", "3"}, {std::string(30, 'q'), "1", true}, {"nz", "4"}, {"d", "2"}}},
        // The last line counts without a line end.
        {"a = 1\nb = 2", {{"a", "1"}, {"b", "2"}}},
        // CR LF line ends read as LF ones, also at the end of the text.
        {"a = 1\r\n\r\nb = 2\r\n", {{"a", "1"}, {"b", "2"}}},
        {"a = 1\r\nb = 2\r", {{"a", "1"}, {"b", "2"}}},
        {"# c\r\na:1\r\n", {{"a", "1"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(lex(c.text), c.expected) << c.text;
}

// The comparison skips leading blanks in the text and stops at the first blank after the word, so
// "nx y" matches "nx". Case counts, and a matching beginning is not enough: "nxx" is not "nx", and
// forty letters do not match twenty-nine of the same.
TEST(DeckParsers, KeyComparison)
{
    struct Case {
        std::string text, word;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"nx", "nx", true},   {"  nx", "nx", true},  {"nx   ", "nx", true}, {"nx y", "nx", true},
        {"nxx", "nx", false}, {"n", "nx", false},    {"NX", "nx", false},   {"", "nx", false},
        {"", "", true},       {"control", "control", true},                  {"Control", "control", false},
        {std::string(40, 'a'), std::string(29, 'a'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(strings::strcmp(c.text, c.word), c.expected) << c.text << " / " << c.word;
}

TEST(DeckParsers, Values)
{
    const int bad = constants::deck_bad_value;
    struct IntCase {
        std::string value;
        int expected;  // checked when the value parses
        bool ok;
    };
    // The range is that of int on both sides: 2147483647 parses and 2147483648 is bad rather than
    // wrapped. "64\r" is bad as well, which matters because the lexer removes only the last
    // carriage return of a line and a second one reaches the parser.
    const std::vector<IntCase> ints = {
        {"64", 64, true},
        {"-1", -1, true},
        {"+7", 7, true},
        {"  12   ", 12, true},
        {"2147483647", 2147483647, true},
        {"-2147483648", std::numeric_limits<int>::min(), true},
        {"2147483648", 0, false},
        {"99999999999", 0, false},
        {"5.0", 0, false},
        {"1e3", 0, false},
        {"", 0, false},
        {"64\r", 0, false},
        {"12abc", 0, false},
        {"-", 0, false},
        {"+", 0, false},
        {"+-5", 0, false},
    };
    for (const auto& c : ints) {
        int err = constants::deck_repeat_keep_first;  // bits already set are kept
        const int v = strings::asinteger(c.value, err);
        EXPECT_EQ(err, constants::deck_repeat_keep_first | (c.ok ? 0 : bad)) << c.value;
        // The value returned by a failed integer parse is left open here; the logical and boundary
        // parsers below do have a fixed one.
        if (c.ok) EXPECT_EQ(v, c.expected) << c.value;
    }

    struct RealCase {
        std::string value;
        double expected;
        bool ok;
    };
    // Both e and d, in either case, introduce an exponent, as in Fortran. NaN, infinities and
    // hexadecimal forms are refused although the C library's strtod takes them. The two ends of
    // the range differ: too large is a bad value, too small is accepted as zero.
    const std::vector<RealCase> reals = {
        {"1.0d3", 1000.0, true},
        {"1.0D3", 1000.0, true},
        {"2.5E-1", 0.25, true},
        {"-3.0e+2", -300.0, true},
        {"5", 5.0, true},
        {".5", 0.5, true},
        {"5.", 5.0, true},
        {"+1.6666666666666667", 1.6666666666666667, true},
        {"1.0e10", 1.0e10, true},
        {"1d-400", 0.0, true},  // below the smallest double: reads as zero
        {"1e400", 0, false},
        {"NaN", 0, false},
        {"nan", 0, false},
        {"Inf", 0, false},
        {"-infinity", 0, false},
        {"", 0, false},
        {".", 0, false},
        {"e3", 0, false},
        {"1.0d", 0, false},
        {"1.0.0", 0, false},
        {"0x1p3", 0, false},
        {"2.0\r", 0, false},
        {"1,5", 0, false},
    };
    for (const auto& c : reals) {
        int err = constants::deck_ok;
        const double v = strings::asreal(c.value, err);
        // The literal 0 relies on deck_ok being zero: err starts as deck_ok and a successful parse
        // must leave it untouched.
        EXPECT_EQ(err, c.ok ? 0 : bad) << c.value;
        if (c.ok) EXPECT_EQ(v, c.expected) << c.value;
    }

    struct WordCase {
        std::string value;
        int expected;  // logical: 0 or 1; boundary kind: the kind
        bool ok;
    };
    // Only a single capital T or F counts, with blanks allowed around it. The longer Fortran
    // spellings such as ".true." are refused.
    const std::vector<WordCase> logicals = {
        {"T", 1, true}, {"F", 0, true}, {" T ", 1, true}, {"t", 0, false}, {"true", 0, false},
        {"TRUE", 0, false}, {".true.", 0, false}, {"", 0, false}, {"T\r", 0, false}, {"TF", 0, false},
    };
    for (const auto& c : logicals) {
        int err = constants::deck_ok;
        const bool v = strings::aslogical(c.value, err);
        EXPECT_EQ(err, c.ok ? 0 : bad) << c.value;
        // Checked for failures too: a bad logical reads as false. The handler stores that result,
        // as the restart case further down shows.
        EXPECT_EQ(v, c.expected == 1) << c.value;
    }
    const std::vector<WordCase> kinds = {
        {"periodic", constants::bc_periodic, true}, {"open", constants::bc_open, true},
        {"other", constants::bc_other, true},       {"Periodic", -1, false},
        {"closed", -1, false},                      {"", -1, false},
        {"open\r", -1, false},
    };
    for (const auto& c : kinds) {
        int err = constants::deck_ok;
        // Checked for failures too: an unknown word gives -1, which the handler then stores as the
        // boundary kind.
        EXPECT_EQ(strings::asbc(c.value, err), c.expected) << c.value;
        EXPECT_EQ(err, c.ok ? 0 : bad) << c.value;
    }
}

TEST(DeckHandlers, EveryKeySetsItsOwnVariable)
{
    Reading r;
    r.feed(complete_deck());
    expect_complete_settings();
    EXPECT_EQ(sd::data_dir, "Out");
    for (bool done : settings_table::controlblockdone) EXPECT_TRUE(done);
    for (bool done : edge_settings::boundaryblockdone) EXPECT_TRUE(done);
    // Must follow the whole deck, because it looks at which keys have been marked. With none
    // missing it adds the closing lines and leaves terminate alone.
    deck::checkcompulsoryblocks(r.terminate);

    // The blank lines of the report hold one space, hence " " and not "". Values are logged as
    // written in the deck: the line for t_end says 1.0d3, not 1000.
    std::vector<std::string> status = {" Beginning control block", " "};
    for (const auto& [k, v] : complete_keys) status.push_back(" \tElement " + k + " = " + v + " handled OK");
    status.insert(status.end(), {" ", " Ending control block", " ", " Beginning boundaries block", " "});
    for (const auto& [k, v] : complete_boundary_keys)
        status.push_back(" \tElement " + k + " = " + v + " handled OK");
    status.insert(status.end(), {" ", " Ending boundaries block", " ", " Input deck complete and valid."});
    r.expect({" Input deck complete and valid. Attempting to set up equilibrium", " "}, status, false);
}

TEST(DeckHandlers, ResultCodesAndStoredValues)
{
    using constants::deck_bad_value, constants::deck_ok, constants::deck_repeat_keep_first,
        constants::deck_unknown_block, constants::deck_unknown_element;
    // No report is wanted here, as the handlers are called directly and judged by their return
    // codes. The call is still needed to clear the marks left by earlier tests.
    deck::begin_reading(nullptr, nullptr);
    auto control = settings_table::handlecontroldeck;
    auto boundary = edge_settings::handleboundarydeck;

    // The block probe at "begin" sets nothing.
    EXPECT_EQ(control("", ""), deck_unknown_element);
    // The two handlers answer an unknown key differently: control returns deck_unknown_element,
    // boundaries returns deck_ok. The misspelt key below relies on the same behaviour.
    EXPECT_EQ(boundary("", ""), deck_ok);
    EXPECT_EQ(deck::handleblock("Control", "", ""), deck_unknown_block);
    EXPECT_EQ(deck::handleblock("control", "nx", "4"), deck_ok);
    EXPECT_EQ(deck::handleblock("boundaries", "damping", "T"), deck_ok);
    EXPECT_EQ(deck::handleblock("", "nx", "4"), deck_unknown_block);

    // The block calls above have already given nx the value 4. Without clearing the marks, the "8"
    // below would come back as a repeat and the 4 would stay.
    deck::begin_reading(nullptr, nullptr);
    EXPECT_EQ(control("NX", "5"), deck_unknown_element);
    // Position 0 belongs to nx. The capitalised name neither matches it nor marks it, so the
    // proper key can still be given afterwards.
    EXPECT_FALSE(settings_table::controlblockdone[0]);
    EXPECT_EQ(control("nx", "8"), deck_ok);
    EXPECT_EQ(control("nx", "9"), deck_repeat_keep_first);
    EXPECT_EQ(control("nx", "rubbish"), deck_repeat_keep_first);  // not even parsed
    EXPECT_EQ(sd::nx_global, 8);

    // A failed parse still stores, and marks the key as given.
    sd::restart = true;
    EXPECT_EQ(control("restart", "true"), deck_bad_value);
    // The variable was set to true beforehand, so finding false proves that the failed parse wrote
    // to it.
    EXPECT_FALSE(sd::restart);
    // Position 33 is that of restart when complete_keys is counted from zero; a key put in before
    // it moves the number.
    EXPECT_TRUE(settings_table::controlblockdone[33]);
    EXPECT_EQ(boundary("xbc_left", "Periodic"), deck_bad_value);
    EXPECT_EQ(sd::xbc_left, -1);
    EXPECT_EQ(control("ny", ""), deck_bad_value);
    // The handler accepts these integers because they parse; neither -5 steps nor 0 processes is
    // judged at this point.
    EXPECT_EQ(control("nsteps", "-5"), deck_ok);
    EXPECT_EQ(sd::nsteps, -5);
    EXPECT_EQ(control("nprocx", "0"), deck_ok);
    EXPECT_EQ(sd::nprocx, 0);

    // A misspelt boundaries key is no error of its own; the key it meant
    // stays unset.
    EXPECT_EQ(boundary("xbc_rigth", "open"), deck_ok);
    // Position 1 is xbc_right. The slip comes to light only when checkcompulsoryblocks finds that
    // mark missing.
    EXPECT_FALSE(edge_settings::boundaryblockdone[1]);

    // An empty data directory would send every output file to the root.
    EXPECT_EQ(control("data_dir", ""), deck_bad_value);
    // Clears the marks so that the next data_dir counts as the first one and not as a repeat.
    deck::begin_reading(nullptr, nullptr);
    EXPECT_EQ(control("data_dir", "Data"), deck_ok);
    EXPECT_EQ(sd::data_dir, "Data");
    EXPECT_EQ(control("data_dir", "Other"), deck_repeat_keep_first);
    EXPECT_EQ(sd::data_dir, "Data");
}

// Values that parse but that the run cannot use are bad values of the
// element that brings them; an axis is judged once both its ends are set.
TEST(DeckHandlers, ValuesTheRunCannotUseAreBadValues)
{
    using constants::deck_bad_value, constants::deck_ok;
    // The two lists run in parallel, one expected code for each element, in the order in which the
    // elements are handled.
    struct Case {
        std::vector<std::pair<std::string, std::string>> elements;
        std::vector<int> codes;
    };
    // The limits are strict: gamma must be above 1, dt_multiplier above 0 and each start below its
    // end. With x_end = -1.0 first and x_start = 2.0 second, the first is accepted because the
    // axis is still half known, and the second is blamed since 2.0 is not below -1.0. Swapping the
    // order moves the blame to the other key.
    const std::vector<Case> cases = {
        {{{"gamma", "1.0"}}, {deck_bad_value}},
        {{{"gamma", "0.5"}}, {deck_bad_value}},
        {{{"gamma", "-2"}}, {deck_bad_value}},
        {{{"gamma", "1.0000001"}}, {deck_ok}},
        {{{"dt_multiplier", "0.0"}}, {deck_bad_value}},
        {{{"dt_multiplier", "-0.5"}}, {deck_bad_value}},
        {{{"dt_multiplier", "1d-3"}}, {deck_ok}},
        {{{"x_start", "1.0"}, {"x_end", "1.0"}}, {deck_ok, deck_bad_value}},
        {{{"x_end", "-1.0"}, {"x_start", "2.0"}}, {deck_ok, deck_bad_value}},
        {{{"x_start", "-1.0"}, {"x_end", "1.0"}}, {deck_ok, deck_ok}},
        {{{"y_start", "3"}, {"y_end", "-3"}}, {deck_ok, deck_bad_value}},
        {{{"y_end", "3"}, {"y_start", "-3"}}, {deck_ok, deck_ok}},
        {{{"z_start", "0"}, {"z_end", "0"}}, {deck_ok, deck_bad_value}},
        {{{"z_end", "0"}, {"z_start", "1e-9"}}, {deck_ok, deck_bad_value}},
        // Each axis on its own: another axis's ends do not enter.
        {{{"x_start", "5"}, {"y_end", "1"}, {"z_end", "2"}}, {deck_ok, deck_ok, deck_ok}},
    };
    for (const auto& c : cases) {
        // Needed for each case: a mark left on x_start would turn the next x_start into a repeat,
        // and it would also make a lone x_end look like a complete axis.
        deck::begin_reading(nullptr, nullptr);
        for (std::size_t i = 0; i < c.elements.size(); ++i) {
            const auto& [name, value] = c.elements[i];
            EXPECT_EQ(settings_table::handlecontroldeck(name, value), c.codes[i]) << name << " = " << value;
        }
    }
}

TEST(DeckReport, ExactLinesOfEachKindOfElement)
{
    // Its first 30 characters would pass as a directory name, so the error expected for it can
    // come only from the over-long flag.
    const std::string long_dir(40, 'd');
    struct Case {
        std::string name, text;
        std::vector<std::string> console, status;
        bool fatal;
        // The count after the last element, without any final check. A refused block leaves it at
        // 0, and a repeated key keeps its 1 even after the block has ended.
        int errcount;
    };
    const std::string bad_restart =
        " ***ERROR*** Value t in element restart is invalid or could not be parsed. Code will terminate.";
    // Warnings and errors go to both streams, while the lines on beginning, handling and ending go
    // to the status only. Several decks stop inside a block on purpose, so the lines show the
    // state right after the element in question. Only a bad value is fatal; repeats and unknown
    // names let the run go on.
    const std::vector<Case> cases = {
        {"refused block",
         "begin:Control\nnx = 5\nend:Control\n",
         {" \tUnknown block Control in input deck, ignoring"},
         {" Beginning Control block", " ", " ", " Ending Control block", " "},
         false,
         0},
        {"repeated key",
         "begin:control\nnx=8\nnx=9\nend:control\n",
         {" ***WARNING*** Element nx is set multiple times in this deck. Code will continue using first value in "
          "deck",
          " "},
         {" Beginning control block", " ", " \tElement nx = 8 handled OK", " ",
          " ***WARNING*** Element nx is set multiple times in this deck. Code will continue using first value in "
          "deck",
          " ", " ", " Ending control block", " ", " ***WARNING*** block control contains errors", " "},
         false,
         1},
        {"unrecognised element",
         "begin:control\nNX = 5\n",
         {" ***WARNING*** Unrecognised element NX in input deck. Code will continue to run, but behaviour is "
          "undefined",
          " "},
         {" Beginning control block", " ", " ",
          " ***WARNING*** Unrecognised element NX in input deck. Code will continue to run, but behaviour is "
          "undefined",
          " "},
         false,
         1},
        {"bad value",
         "begin:control\nrestart = t\n",
         {bad_restart, " "},
         {" Beginning control block", " ", " ", bad_restart, " "},
         true,
         1},
        {"over-long value",
         "begin:control\ndata_dir = " + long_dir + "\n",
         {" ***ERROR*** Value " + std::string(30, 'd') +
              " in element data_dir is invalid or could not be parsed. Code will terminate.",
          " "},
         {" Beginning control block", " ", " ",
          " ***ERROR*** Value " + std::string(30, 'd') +
              " in element data_dir is invalid or could not be parsed. Code will terminate.",
          " "},
         true,
         1},
        // Outside any block: counted, never reported.
        {"before the first begin", "nx = 5\n", {}, {}, false, 1},
        {"after an end",
         "begin:boundaries\nend:boundaries\ndamping = T\nnx = 5\n",
         {},
         {" Beginning boundaries block", " ", " ", " Ending boundaries block", " "},
         false,
         0},
        // A "begin" inside an open block opens the new one at once.
        {"begin without end",
         "begin:boundaries\nbegin:control\nnx = 5\n",
         {},
         {" Beginning boundaries block", " ", " Beginning control block", " ", " \tElement nx = 5 handled OK"},
         false,
         0},
    };
    for (const auto& c : cases) {
        // Names the case in failure messages, since the checks inside expect have the same source
        // position for all of them.
        SCOPED_TRACE(c.name);
        Reading r;
        r.feed(c.text);
        r.expect(c.console, c.status, c.fatal);
        // Checked on every process: the errors are counted everywhere, though only process 0
        // reports them.
        EXPECT_EQ(deck::errcount, c.errcount);
    }
    Reading r;
    r.feed("begin:boundaries\nend:boundaries\ndamping = T\n");
    // Position 7 is damping. The table above shows that an element after the end is not reported;
    // this shows that it is not applied either.
    EXPECT_FALSE(edge_settings::boundaryblockdone[7]);
}

TEST(DeckReport, MissingKeys)
{
    Reading r;
    r.feed(complete_deck({"nx", "data_dir", "damping"}));
    const std::string nx = "Required control block element nx absent. Please create this entry in the input deck";
    const std::string dir =
        "Required control block element data_dir absent. Please create this entry in the input deck";
    const std::string damping =
        "Required boundary block element damping absent. Please create this entry in the input deck";
    const std::string closing =
        " Not all required elements of input deck specified. Please fix input deck and rerun code";
    // The lines for the individual elements are covered elsewhere, so they are taken as they are
    // and only what the final check appends is compared word for word.
    const auto before = lines_of(r.status.str());
    deck::checkcompulsoryblocks(r.terminate);
    auto status = before;
    // Control keys come before boundary keys, each in block order. The status puts a blank line
    // ahead of every error and the console does not; both have one before the closing line.
    status.insert(status.end(), {" ", " ***ERROR***", " " + nx, " ", " ***ERROR***", " " + dir, " ", " ***ERROR***",
                                 " " + damping, " ", closing});
    r.expect({" ***ERROR***", " " + nx, " ***ERROR***", " " + dir, " ***ERROR***", " " + damping, " ", closing},
             status, true);
}

// The whole reader on every process: process 0 reads the file and
// broadcasts; every process must end with the same settings, and the deck
// and its report must end up in the data directory when a restart's checks
// have passed.
TEST(ReadDeck, BroadcastsTheDeckAndMovesItsFiles)
{
    sd::rank = world_rank();
    // The working directory belongs to the whole process, so it has to be put back for the tests
    // that run afterwards.
    const fs::path home = fs::current_path();
    std::string where;
    if (sd::rank == 0) {
        where = (fs::temp_directory_path() / ("quor3d-deck-" + std::to_string(::getpid()))).string();
        fs::remove_all(where);
        fs::create_directories(where);
    }
    // Only process 0 knows the name, which contains its own process id. The others hold an empty
    // string and need the length first, to make room before the characters arrive.
    int length = static_cast<int>(where.size());
    MPI_Bcast(&length, 1, MPI_INT, 0, MPI_COMM_WORLD);
    where.resize(length);
    MPI_Bcast(where.data(), length, MPI_CHAR, 0, MPI_COMM_WORLD);
    // read_deck takes no path and finds input.deck in the working directory. All processes change
    // into the one directory made by process 0, so they need a common file system.
    fs::current_path(where);

    struct Case {
        std::string data_dir;
        fs::path report;  // where deck.status must end up
    };
    // The second run reuses the existing directory; "." must keep the deck.
    const Case cases[] = {{"Out", "Out/deck.status"}, {"Out", "Out/deck.status"}, {".", "deck.status"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data_dir);
        const std::string text = complete_deck({}, c.data_dir);
        if (sd::rank == 0) {
            // The temporary stream closes at the end of this statement, so the deck is completely
            // on disk before read_deck opens it.
            std::ofstream("input.deck") << text;
            // Removes the report of the run before, which would otherwise make the check that
            // nothing has moved yet fail. When there is no such file, fs::remove just returns
            // false.
            fs::remove("Out/deck.status");
        }
        // Keeps the value of the previous run from passing for a freshly broadcast one.
        sd::data_dir.clear();
        deck::read_deck();
        MPI_Barrier(MPI_COMM_WORLD);
        expect_complete_settings();
        EXPECT_EQ(sd::data_dir, c.data_dir);
        // The deck is a restart's: its files move only once the restart's
        // checks have passed, as the start-up then asks.
        ASSERT_TRUE(sd::restart);
        if (sd::rank == 0) {
            // With "." the report is written where it is meant to end up, so its absence can be
            // checked only for a separate directory.
            if (c.data_dir != ".") EXPECT_FALSE(fs::exists(c.report));
            EXPECT_TRUE(fs::exists("deck.status"));
            deck::move_into_data_dir();
        }
        if (sd::rank == 0) {
            std::ostringstream copy;
            // For "." this is the input deck itself, so the comparison shows that moving a file
            // onto its own place neither emptied nor deleted it.
            copy << std::ifstream(fs::path(c.data_dir) / "input.deck").rdbuf();
            EXPECT_EQ(copy.str(), text);
            EXPECT_TRUE(fs::exists(c.report));
            // A separate data directory must leave no second report behind; with "." the two paths
            // are the same file.
            EXPECT_EQ(fs::exists("deck.status"), c.data_dir == ".");
            std::ostringstream report;
            report << std::ifstream(c.report).rdbuf();
            EXPECT_EQ(lines_of(report.str()).back(), " Input deck complete and valid.");
        }
    }
    MPI_Barrier(MPI_COMM_WORLD);
    // The directory is left before it is removed, because some systems refuse to delete the
    // current one.
    fs::current_path(home);
    if (sd::rank == 0) fs::remove_all(where);
}

TEST(Welcome, BannerLayout)
{
    std::ostringstream out;
    welcome::write_banner(out);
    const auto lines = lines_of(out.str());
    // An ASSERT, because the fixed indices below would run past the end of a shorter list. The 29
    // lines are 3 before the banner, 23 of banner and 3 after it.
    ASSERT_EQ(lines.size(), 29u);
    // The ANSI sequence that erases the terminal screen, on a line of its own.
    EXPECT_EQ(lines[0], "\x1b[2J");
    EXPECT_EQ(lines[1], " ");
    EXPECT_EQ(lines[2], " ");
    // 23 banner lines: an all-blank one, then each of 11 rows twice.
    int at_signs = 0;
    for (int i = 3; i < 26; ++i) {
        // 70 characters are a margin of 2 and 34 cells of 2 each.
        EXPECT_EQ(lines[i].size(), 70u) << i;
        EXPECT_EQ(lines[i].substr(0, 2), "  ") << i;
        EXPECT_EQ(lines[i].find_first_not_of(" @"), std::string::npos) << i;
        at_signs += static_cast<int>(std::count(lines[i].begin(), lines[i].end(), '@'));
        // Each cell is two characters wide.
        for (std::size_t j = 2; j + 1 < lines[i].size(); j += 2) EXPECT_EQ(lines[i][j], lines[i][j + 1]) << i;
    }
    EXPECT_EQ(lines[3], std::string(70, ' '));
    for (int i = 4; i < 26; i += 2) EXPECT_EQ(lines[i], lines[i + 1]) << i;
    // A loose lower bound: an empty banner fails, while the drawing itself may change.
    EXPECT_GT(at_signs, 100);
    EXPECT_EQ(lines[26], " ");
    EXPECT_EQ(lines[27], "Welcome to Quor3D Version 2.0");
    EXPECT_EQ(lines[28], " ");
}
