#include "run_files.hpp"

#include <mpi.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <set>

#include "deck.hpp"
#include "job_stop.hpp"
#include "shared_data.hpp"
#include "snapshot.hpp"
#include "strings.hpp"

namespace run_files {

void report_write_failure(const std::string& name)
{
    std::cout << " Could not write " << name << std::endl;
    job_stop::abort_job();
}

namespace {

void open_or_stop(std::ofstream& file, const std::string& name, bool binary)
{
    std::ios::openmode mode = std::ios::out;
    if (binary) mode |= std::ios::binary;
    if (sd::restart) {
        // A restart continues the earlier run's files: they must exist.
        std::ifstream existing(name);
        if (!existing.is_open()) {
            const std::string line = " Cannot open " + name + " to continue it: no such file";
            std::cout << line << std::endl;
            deck::add_to_report(line);
            job_stop::abort_job();
        }
        mode |= std::ios::app;
    } else {
        mode |= std::ios::trunc;
    }
    file.open(name, mode);
    if (!file.is_open()) {
        std::cout << " Cannot open " << name << std::endl;
        job_stop::abort_job();
    }
}

// "0000 to 0004, 0007": the numbers of `numbers` as runs of consecutive ones.
std::string number_ranges(const std::set<int>& numbers)
{
    std::string out;
    for (auto it = numbers.begin(); it != numbers.end();) {
        const int first = *it;
        int last = first;
        while (++it != numbers.end() && *it == last + 1) ++last;
        if (!out.empty()) out += ", ";
        out += strings::four_digits(first);
        if (last != first) out += " to " + strings::four_digits(last);
    }
    return out;
}

struct NumberedFiles {
    std::set<int> snapshots, observables;
};

// The numbers of the whole snapshots and observables files in the data
// directory (partial files have other names).
NumberedFiles numbered_files()
{
    namespace fs = std::filesystem;
    NumberedFiles found;
    std::error_code ec;
    for (fs::directory_iterator it(sd::data_dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const std::string name = it->path().filename().string();
        const bool numbered = name.size() > 4 && std::isdigit(static_cast<unsigned char>(name[0])) &&
                              std::isdigit(static_cast<unsigned char>(name[1])) &&
                              std::isdigit(static_cast<unsigned char>(name[2])) &&
                              std::isdigit(static_cast<unsigned char>(name[3]));
        if (!numbered) continue;
        const std::string extension = name.substr(4);
        if (extension == ".qqqd") found.snapshots.insert(std::stoi(name.substr(0, 4)));
        if (extension == ".q3d_obs") found.observables.insert(std::stoi(name.substr(0, 4)));
    }
    return found;
}

// "snapshots 0000 to 0004 and observables files 0001 to 0002", empty for none.
std::string describe(const std::set<int>& snapshots, const std::set<int>& observables)
{
    std::string held;
    if (!snapshots.empty()) held = "snapshots " + number_ranges(snapshots);
    if (!observables.empty())
        held += (held.empty() ? "" : " and ") + std::string("observables files ") + number_ranges(observables);
    return held;
}

// The snapshots and observables files in the data directory: a fresh run
// would replace some of them and leave the others, one series made of two
// runs. A run log and an energy history alone are those of a run that
// ended before its first snapshot, and are emptied.
std::string earlier_run_files()
{
    const NumberedFiles found = numbered_files();
    return describe(found.snapshots, found.observables);
}

// The time in the header of an observables file; NaN where it has none.
double observables_time(int number)
{
    std::ifstream in(sd::data_dir + "/" + strings::four_digits(number) + ".q3d_obs", std::ios::binary);
    double time = std::numeric_limits<double>::quiet_NaN();
    in.seekg(16);
    in.read(reinterpret_cast<char*>(&time), sizeof time);
    return in ? time : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

std::string run_log_name() { return sd::data_dir + "/quor3d.dat"; }
std::string energy_history_name() { return sd::data_dir + "/en.dat"; }
std::string lock_name() { return sd::data_dir + "/quor3d.lock"; }

bool hold_data_dir()
{
    // The descriptor stays open for the process's life: closing it would
    // drop the lock. A second call (tests read several decks) lets go of
    // the first directory.
    static int held = -1;
    if (held >= 0) ::close(held);
    held = -1;
    std::error_code ec;
    // A restart changes nothing before its checks have passed; without its
    // directory it finds no snapshot.
    if (!sd::restart)
        std::filesystem::create_directory(sd::data_dir, ec);  // the move into it reports a failure
    else if (!std::filesystem::is_directory(sd::data_dir, ec))
        return true;  // nothing to guard: the restart names the files it misses
    const std::string name = lock_name();
    bool locked = false;
    // A directory that cannot be used at all (missing, or a file in its
    // place) is no question of locking: the writes into it name the failure.
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        // A POSIX record lock, not flock: it also works on network file systems.
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (::fcntl(fd, F_SETLK, &lock) == 0) {
            held = fd;
            locked = true;
        } else {
            const int error = errno;
            ::close(fd);
            if (error == EACCES || error == EAGAIN) {
                strings::write_line(std::cout, "Cannot start: the data directory", sd::data_dir,
                                    "is in use by another run, which holds", name);
                return false;
            }
            std::string reason = "(";
            reason.append(std::strerror(error)).append("):");
            strings::write_line(std::cout, "Cannot lock the data directory", sd::data_dir, reason,
                                "going on without a guard against a second run in it");
        }
    }
    if (!sd::restart) {
        const std::string earlier = earlier_run_files();
        if (!earlier.empty()) {
            strings::write_line(std::cout, "Cannot start a fresh run: the data directory", sd::data_dir, "holds",
                                earlier, "of an earlier run; remove them or name another data_dir");
            if (locked) ::close(held);
            held = -1;
            return false;
        }
    }
    return true;
}

void open_files()
{
    if (sd::rank != 0) return;
    open_or_stop(run_log, run_log_name(), false);
    open_or_stop(energy_history, energy_history_name(), true);
}

void close_files()
{
    if (sd::rank != 0) return;
    run_log.close();
    if (run_log.fail()) report_write_failure(run_log_name());
    energy_history.close();
    if (energy_history.fail()) report_write_failure(energy_history_name());
}

void log_line(const std::string& line)
{
    run_log << line << '\n';
    run_log.flush();
    if (!run_log) report_write_failure(run_log_name());
}

void write_energy_history(const void* bytes, std::size_t count)
{
    energy_history.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(count));
    energy_history.flush();
    if (!energy_history) report_write_failure(energy_history_name());
}

void continue_energy_history()
{
    // 0: continued, 1: no header
    int verdict = 0;
    const std::string name = energy_history_name();
    if (sd::rank == 0) {
        namespace fs = std::filesystem;
        constexpr std::uintmax_t header_bytes = 8, record_bytes = 64;
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(name, ec);
        std::ifstream in(name, std::ios::binary);
        std::int32_t header[2] = {0, 0};
        in.read(reinterpret_cast<char*>(header), sizeof header);
        if (ec || !in || header[0] != 8 || header[1] != 8) {
            verdict = 1;
        } else {
            // Records after the restart time belong to a run that is being
            // abandoned. A torn record shifts every later one off the
            // 64-byte stride: what is read there is no time of a step, and
            // time never runs backwards from one record to the next.
            std::uintmax_t kept = 0;
            bool torn = false;
            double last_kept = -std::numeric_limits<double>::infinity();
            char record[record_bytes];
            while (header_bytes + (kept + 1) * record_bytes <= size && in.read(record, record_bytes)) {
                double time = 0.0;
                std::memcpy(&time, record, sizeof time);
                if (!std::isfinite(time) || time < last_kept) {
                    torn = true;
                    break;
                }
                if (!(time <= sd::time)) break;
                last_kept = time;
                ++kept;
            }
            in.close();
            const std::uintmax_t keep = header_bytes + kept * record_bytes;
            const std::uintmax_t dropped_bytes = size - keep;
            if (dropped_bytes > 0) {
                energy_history.close();
                fs::resize_file(name, keep, ec);
                if (ec) report_write_failure(name);
                open_or_stop(energy_history, name, true);
            }
            note_restart(strings::free_format("Energy history", name + ":", "kept", kept,
                                              "records up to the restart time", strings::item(sd::time) + ",",
                                              "dropped", dropped_bytes / record_bytes, "records and",
                                              dropped_bytes, "bytes"));
            if (kept > 0 && last_kept < sd::time) {
                std::string cause = torn ? strings::free_format("(the record at byte", keep, "is torn)") : "";
                note_restart(strings::free_format("Energy history", name + ":", "it holds no records between time",
                                                  last_kept, "and the restart time", sd::time) +
                             cause);
            }
        }
    }
    sd::errcode = MPI_Bcast(&verdict, 1, MPI_INT, 0, sd::comm);
    if (verdict != 0) {
        stop_start_up(strings::free_format("Cannot continue", name + ":",
                                           "it does not start with the energy history's header"));
    }
}

namespace {

void note(std::vector<std::string>& notes, const std::string& line)
{
    if (sd::rank != 0) return;
    notes.push_back(line);
    std::cout << line << std::endl;
}

}  // namespace

void note_restart(const std::string& line) { note(restart_notes, line); }
void note_start(const std::string& line) { note(start_notes, line); }

namespace {

[[noreturn]] void leave_start_up(const std::string& console_line, int status)
{
    if (sd::rank == 0) {
        std::cout << console_line << std::endl;
        deck::add_to_report(console_line);
        close_files();
    }
    MPI_Finalize();
    job_stop::stop_process(status);
}

}  // namespace

void stop_start_up(const std::string& console_line) { leave_start_up(console_line, job_stop::failure_status); }

void end_start_up(const std::string& console_line) { leave_start_up(console_line, 0); }

void refuse_later_snapshots(int number, double time)
{
    std::string line;
    if (sd::rank == 0) {
        const NumberedFiles found = numbered_files();
        std::set<int> later(found.snapshots.upper_bound(number), found.snapshots.end());
        if (!later.empty()) {
            // Observables files alone after the snapshot are what a run
            // killed after writing them leaves: the continuation writes
            // them again. Beside later snapshots they belong to that run.
            std::set<int> observables;
            for (int n : found.observables)
                if (!(observables_time(n) <= time)) observables.insert(n);
            line = strings::free_format("Cannot restart from", snapshot::snapshot_name(number).value_or(strings::four_digits(number)) + ":", "the data directory",
                                        sd::data_dir, "holds", describe(later, observables),
                                        "of a run that went on from it; remove them or restart from",
                                        strings::four_digits(*later.rbegin()));
        }
    }
    int refused = line.empty() ? 0 : 1;
    sd::errcode = MPI_Bcast(&refused, 1, MPI_INT, 0, sd::comm);
    if (refused) stop_start_up(line);
}

}  // namespace run_files
