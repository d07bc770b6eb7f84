#include "deck.hpp"

#include <mpi.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

#include "constants.hpp"
#include "edge_settings.hpp"
#include "job_stop.hpp"
#include "run_files.hpp"
#include "settings_table.hpp"
#include "shared_data.hpp"
#include "strings.hpp"

namespace deck {
namespace {

namespace fs = std::filesystem;

// Values of the flag that precedes each element of the broadcast.
constexpr int no_more_elements = 0;
constexpr int element_follows = 1;
constexpr int overlong_element_follows = 2;

std::ostream* console_out = &std::cout;
std::ostream* status_out = nullptr;

// Only process 0 reports; every process changes its state alike.
void console(const std::string& line)
{
    if (sd::rank == 0 && console_out != nullptr) strings::write_line(*console_out, line);
}

void status(const std::string& line)
{
    if (sd::rank == 0 && status_out != nullptr) strings::write_line(*status_out, line);
}

void report_failure(int code, const std::string& name, const std::string& value, bool& terminate)
{
    struct Message {
        int bit;
        bool fatal;
        std::string text;
    };
    const std::array<Message, 5> messages{{
        {constants::deck_unknown_element, false,
         "***WARNING*** Unrecognised element " + name +
             " in input deck. Code will continue to run, but behaviour is undefined"},
        {constants::deck_repeat_keep_first, false,
         "***WARNING*** Element " + name +
             " is set multiple times in this deck. Code will continue using first value in deck"},
        {constants::deck_repeat_use_last, false,
         "***WARNING*** Element " + name +
             " is set multiple times in this deck. Code will continue using last value in deck"},
        {constants::deck_bad_value, true,
         "***ERROR*** Value " + value + " in element " + name +
             " is invalid or could not be parsed. Code will terminate."},
        {constants::deck_internal_error, true,
         "***ERROR*** You have managed to find an impossible situation in this code. Good for you. Just "
         "because of that, code will terminate."},
    }};
    for (const auto& m : messages) {
        if ((code & m.bit) == 0) continue;
        status("");
        console(m.text);
        status(m.text);
        console("");
        status("");
        if (m.fatal && sd::rank == 0) terminate = true;
    }
    ++errcount;
}

std::string trim_trailing_blanks(const char* field, std::size_t width)
{
    std::string text(field, width);
    const auto last = text.find_last_not_of(' ');
    text.resize(last == std::string::npos ? 0 : last + 1);
    return text;
}

// One element of the broadcast: the flag, then the name and the value as
// blank-padded fields of field_width characters.
void broadcast_element(const Element& e)
{
    int flag = e.overlong ? overlong_element_follows : element_follows;
    MPI_Bcast(&flag, 1, MPI_INT, 0, MPI_COMM_WORLD);
    std::array<char, field_width> name, value;
    name.fill(' ');
    value.fill(' ');
    e.name.copy(name.data(), field_width);
    e.value.copy(value.data(), field_width);
    MPI_Bcast(name.data(), field_width, MPI_CHAR, 0, MPI_COMM_WORLD);
    MPI_Bcast(value.data(), field_width, MPI_CHAR, 0, MPI_COMM_WORLD);
}

void receive_elements(bool& terminate)
{
    for (;;) {
        int flag = no_more_elements;
        MPI_Bcast(&flag, 1, MPI_INT, 0, MPI_COMM_WORLD);
        if (flag == no_more_elements) return;
        std::array<char, field_width> name, value;
        MPI_Bcast(name.data(), field_width, MPI_CHAR, 0, MPI_COMM_WORLD);
        MPI_Bcast(value.data(), field_width, MPI_CHAR, 0, MPI_COMM_WORLD);
        handledeckelement(trim_trailing_blanks(name.data(), field_width),
                          trim_trailing_blanks(value.data(), field_width), terminate,
                          flag == overlong_element_follows);
    }
}

void read_and_send_elements(bool& terminate)
{
    std::ifstream in("./input.deck", std::ios::binary);
    Lexer lexer;
    auto apply = [&](const std::optional<Element>& e) {
        if (!e) return;
        broadcast_element(*e);
        handledeckelement(e->name, e->value, terminate, e->overlong);
    };
    char c = 0;
    while (in.get(c)) apply(lexer.put(c));
    // A last line without a line end still counts.
    apply(lexer.end_of_line());
    if (in.bad()) strings::write_line(std::cerr, "Reading input.deck failed; the rest of the deck is ignored");
    int flag = no_more_elements;
    MPI_Bcast(&flag, 1, MPI_INT, 0, MPI_COMM_WORLD);
}

void write_fatal_report()
{
    console("");
    status("");
    console("***FATAL ERROR*** The code cannot parse the input deck sufficiently to run. Please read the output "
            "file \"deck.status\" in the current directory to check for errors.");
    status("***FATAL ERROR*** The code cannot parse the input deck sufficiently to run. Please read this file "
           "and correct any errors mentioned");
    for (int i = 0; i < 6; ++i) console("");
}

void report_file_error(const std::string& what, const std::error_code& ec)
{
    strings::write_line(std::cerr, what + ": " + ec.message());
}

bool same_file(const fs::path& a, const fs::path& b)
{
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

bool report_moved = false;

}  // namespace

// Each step is tried whatever became of the one before; the run goes on.
void move_into_data_dir()
{
    report_moved = true;
    const fs::path dir(sd::data_dir);
    std::error_code ec;
    fs::create_directory(dir, ec);
    if (ec) report_file_error("Could not create the data directory " + sd::data_dir, ec);

    // With the data directory "." the copy would be the deck itself, which
    // overwriting would destroy.
    const fs::path deck_copy = dir / "input.deck";
    if (!same_file("input.deck", deck_copy)) {
        fs::copy_file("input.deck", deck_copy, fs::copy_options::overwrite_existing, ec);
        if (ec) report_file_error("Could not copy input.deck to " + deck_copy.string(), ec);
    }

    const fs::path report = dir / "deck.status";
    if (!same_file("deck.status", report)) {
        fs::rename("deck.status", report, ec);
        if (ec == std::errc::cross_device_link) {
            fs::copy_file("deck.status", report, fs::copy_options::overwrite_existing, ec);
            if (!ec) fs::remove("deck.status", ec);
        }
        if (ec) report_file_error("Could not move deck.status to " + report.string(), ec);
    }
}

void add_to_report(const std::string& line)
{
    std::ofstream report(report_moved ? sd::data_dir + "/deck.status" : "./deck.status", std::ios::app);
    report << line << '\n';
}

namespace {

void write_report(const std::string& text)
{
    std::ofstream file("./deck.status", std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    if (!file) strings::write_line(std::cerr, "Could not create deck.status; the deck report is lost");
}

}  // namespace

std::optional<Element> Lexer::put(char c)
{
    if (c == '\n') return end_of_line();
    // Only the next character tells whether a carriage return ends the line
    // or is an ordinary character of it.
    if (pending_cr_) {
        pending_cr_ = false;
        take('\r');
    }
    if (c == '\r')
        pending_cr_ = true;
    else
        take(c);
    return std::nullopt;
}

void Lexer::take(char c)
{
    if (c == '#') {
        comment_ = true;
        return;
    }
    if (comment_) return;
    if (c == '=' || c == ':') {
        flip_ = 2;
        pos_ = 1;
        return;
    }
    if (c == ' ' || c == '\t') return;
    // A repeated separator starts the value field again, overwriting it.
    std::string& field = fields_[flip_ - 1];
    if (pos_ > field_width)
        overlong_ = true;
    else if (pos_ <= field.size())
        field[pos_ - 1] = c;
    else
        field.push_back(c);
    ++pos_;
}

std::optional<Element> Lexer::end_of_line()
{
    std::optional<Element> element;
    if (pos_ != 1) element = Element{fields_[0], fields_[1], overlong_};
    *this = Lexer{};
    return element;
}

void begin_reading(std::ostream* console, std::ostream* status)
{
    std::ranges::fill(settings_table::controlblockdone, false);
    std::ranges::fill(edge_settings::boundaryblockdone, false);
    current_block_name.clear();
    invalidblock = false;
    errcount = 0;
    console_out = console;
    status_out = status;
}

// No custom blocks exist: every other block is refused.
int handlecustomblock(const std::string&, const std::string&, const std::string&)
{
    return constants::deck_unknown_block;
}

int handleblock(const std::string& block, const std::string& name, const std::string& value)
{
    if (strings::strcmp(block, "control")) return settings_table::handlecontroldeck(name, value);
    if (strings::strcmp(block, "boundaries")) return edge_settings::handleboundarydeck(name, value);
    return handlecustomblock(block, name, value);
}

void handledeckelement(const std::string& name, const std::string& value, bool& terminate, bool overlong)
{
    const std::string blank;
    const int cut = overlong ? constants::deck_bad_value : constants::deck_ok;
    if (strings::strcmp(name, "begin")) {
        invalidblock = (handleblock(value, blank, blank) & constants::deck_unknown_block) != 0;
        if (invalidblock) console("\tUnknown block " + value + " in input deck, ignoring");
        errcount = 0;
        current_block_name = value;
        status("Beginning " + value + " block");
        status("");
        if (overlong) report_failure(cut, name, value, terminate);
    } else if (strings::strcmp(name, "end")) {
        invalidblock = true;
        status("");
        status("Ending " + value + " block");
        status("");
        if (errcount != 0) {
            status("***WARNING*** block " + value + " contains errors");
            status("");
        }
        if (overlong) report_failure(cut, name, value, terminate);
    } else if (invalidblock) {
        if (overlong) report_failure(cut, name, value, terminate);
    } else {
        const int code = handleblock(current_block_name, name, value) | cut;
        // An element before the first "begin" is refused by the custom-block
        // hook: it is counted, but its bit has no message.
        if (code == constants::deck_ok)
            status("\tElement " + name + " = " + value + " handled OK");
        else
            report_failure(code, name, value, terminate);
    }
}

void checkcompulsoryblocks(bool& terminate)
{
    bool missing = false;
    auto check = [&](const auto& names, const auto& done, const std::string& block) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (done[i]) continue;
            missing = true;
            const std::string line = "Required " + block + " block element " + std::string(names[i]) +
                                     " absent. Please create this entry in the input deck";
            console("***ERROR***");
            console(line);
            status("");
            status("***ERROR***");
            status(line);
        }
    };
    check(settings_table::controlblockname, settings_table::controlblockdone, "control");
    check(edge_settings::boundaryblockname, edge_settings::boundaryblockdone, "boundary");
    if (missing) {
        console("");
        console("Not all required elements of input deck specified. Please fix input deck and rerun code");
        status("");
        status("Not all required elements of input deck specified. Please fix input deck and rerun code");
        if (sd::rank == 0) terminate = true;
    } else {
        console("Input deck complete and valid. Attempting to set up equilibrium");
        console("");
        status("Input deck complete and valid.");
    }
}

void read_deck()
{
    bool terminate = false;
    // The report is kept until the data directory is known and held: a run
    // refused for a directory in use must not touch the report of the run
    // that uses it (its data directory may be the current one).
    std::ostringstream report;
    begin_reading(&std::cout, sd::rank == 0 ? &report : nullptr);

    if (sd::rank == 0)
        read_and_send_elements(terminate);
    else
        receive_elements(terminate);
    MPI_Barrier(MPI_COMM_WORLD);

    if (!terminate) checkcompulsoryblocks(terminate);

    // Process 0 alone knows whether the deck is fatal, and whether the data
    // directory is in use. The others wait for its decision, so that none
    // of them runs ahead into the start-up and prints messages of its own
    // before the abort ends the job.
    int fatal = terminate ? 1 : 0;
    if (fatal != 0) write_fatal_report();
    status_out = nullptr;
    if (fatal == 0 && sd::rank == 0 && !run_files::hold_data_dir()) fatal = 1;
    if (sd::rank == 0 && (terminate || fatal == 0)) write_report(report.str());
    if (fatal != 0) std::cout.flush();
    MPI_Bcast(&fatal, 1, MPI_INT, 0, MPI_COMM_WORLD);
    if (fatal != 0) job_stop::end_everywhere();

    report_moved = false;
    // A restart's checks come first: a refused one leaves the earlier run's
    // copy of its deck and report as they were.
    if (sd::rank == 0 && !sd::restart) move_into_data_dir();
}

}  // namespace deck
