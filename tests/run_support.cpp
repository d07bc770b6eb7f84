/*
 * Edits the example deck, runs the program under mpiexec in folders below one root per test
 * process, and hands back exit status and output. Foreground runs all pass through run_command,
 * which blocks until the launcher ends, so run_concurrently can put several on threads if each has
 * its own folder. A background run is forked instead and has to be ended by stop or
 * kill_one_process, which reap the launcher and reset its pid. A missing environment setting
 * throws from env.
 */
#include "run_support.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>

namespace quor3d_test {
namespace {

std::string env(const char* name)
{
    const char* v = std::getenv(name);
    if (v == nullptr) throw std::runtime_error(std::string("test environment lacks ") + name);
    return v;
}

// Quotes a path for the one place a shell is used: starting mpiexec with
// its output redirected.
std::string quoted(const std::string& s)
{
    // Nothing is special to the shell inside single quotes except the quote itself, which closes
    // the string, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// Every run folder of this test program lies below this one.
const fs::path& run_root()
{
    static const fs::path root = fs::temp_directory_path() / ("quor3d-test-" + std::to_string(::getpid()));
    return root;
}

// The run folders of one suite run come to more than a gigabyte, so they go
// when the program's tests have run, failed or not; a failed program keeps
// them only when the developer asks, to look into them. Tests share some
// folders (a run made once for a group), so the whole tree goes at the end
// rather than each test's folders after it.
class RemoveRunFolders : public ::testing::Environment {
public:
    void TearDown() override
    {
        // The error_code overloads keep a file system failure from throwing out of the tear-down;
        // a failed removal is only reported.
        std::error_code ec;
        if (!fs::exists(run_root(), ec)) return;
        if (::testing::UnitTest::GetInstance()->Failed()) {
            const char* keep = std::getenv("QUOR3D_KEEP_FAILED_RUNS");
            // Unset, empty and "0" all mean that the folders go.
            if (keep != nullptr && *keep != '\0' && std::string(keep) != "0") {
                std::fprintf(stderr, "run folders of the failed tests kept in %s\n", run_root().c_str());
                return;
            }
            std::fprintf(stderr, "run folders removed; set QUOR3D_KEEP_FAILED_RUNS=1 to keep them\n");
        }
        fs::remove_all(run_root(), ec);
        if (ec) std::fprintf(stderr, "could not remove %s: %s\n", run_root().c_str(), ec.message().c_str());
    }
};

// Runs during static initialisation, so test programs need no call of their own. GoogleTest takes
// ownership of the object.
[[maybe_unused]] const bool removal_registered = (::testing::AddGlobalTestEnvironment(new RemoveRunFolders), true);

}  // namespace

std::string example_deck() { return read_text(fs::path(env("QUOR3D_EXAMPLES")) / "input.deck"); }

std::string deck_with(const std::map<std::string, std::string>& values)
{
    std::istringstream in(example_deck());
    std::string out, line;
    while (std::getline(in, line)) {
        // The key is the text before the first '=', ':' or '#', without blanks: "  nx = 16" gives
        // "nx".
        std::string key;
        for (char c : line) {
            if (c == '=' || c == ':' || c == '#') break;
            if (c != ' ' && c != '\t') key += c;
        }
        auto it = values.find(key);
        // Lines without '=' are copied even if their key matches. A replaced line loses any
        // trailing remark, and a key that the deck lacks adds nothing.
        if (it != values.end() && line.find('=') != std::string::npos) {
            if (!it->second.empty()) out += "  " + key + " = " + it->second + "\n";
            continue;
        }
        out += line + "\n";
    }
    return out;
}

fs::path fresh_dir(const std::string& label)
{
    // Atomic, so that calls from several threads get different numbers.
    static std::atomic<int> counter{0};
    fs::path dir = run_root() / (label + "-" + std::to_string(counter++));
    // An earlier process with the same pid may have left a folder of this name.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

namespace {

void write_deck(const fs::path& dir, const std::string* deck)
{
    if (deck == nullptr) return;
    std::ofstream f(dir / "input.deck", std::ios::binary);
    f << *deck;
}

// `prefix` goes before mpiexec, `program` replaces the bare program path.
RunResult run_command(const fs::path& dir, int nprocs, const std::string& prefix, const std::string& program)
{
    const fs::path out = dir / "stdout.txt";
    const fs::path err = dir / "stderr.txt";
    // The redirections are relative to `dir`, so two runs in one folder at once would overwrite
    // each other's output. `prefix` and `program` are inserted as they are; the caller quotes
    // them.
    const std::string command = "cd " + quoted(dir.string()) + " && " + prefix + quoted(env("QUOR3D_MPIEXEC")) +
                                " --oversubscribe -n " + std::to_string(nprocs) + " " + program +
                                " > stdout.txt 2> stderr.txt < /dev/null";
    RunResult r;
    const int raw = std::system(command.c_str());
    // -1 stands for a shell that did not exit normally.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = read_text(out);
    r.err = read_text(err);
    // Leaves the folder with just the deck and what the program wrote.
    fs::remove(out);
    fs::remove(err);
    return r;
}

}  // namespace

RunResult run_quor3d(const fs::path& dir, int nprocs, const std::string* deck, long memory_limit_kb)
{
    write_deck(dir, deck);
    // Set in the shell before mpiexec starts, so the launcher and the processes it starts inherit
    // it.
    const std::string limit = memory_limit_kb > 0 ? "ulimit -v " + std::to_string(memory_limit_kb) + " && " : "";
    return run_command(dir, nprocs, limit, quoted(env("QUOR3D_EXE")));
}

RunResult run_quor3d(const fs::path& dir, int nprocs, const std::string& deck, const FileSizeLimit& limit)
{
    write_deck(dir, &deck);
    // An ignored signal stays ignored across exec, so the program inherits this.
    const std::string trap = limit.ignore_signal ? "trap '' XFSZ; " : "";
    std::string ulimit = "ulimit -f " + std::to_string(limit.blocks) + " && ";
    // The launcher gives each process its rank in the environment, so each shell decides for
    // itself whether to set the limit.
    if (limit.only_rank >= 0)
        ulimit = "if [ \"$OMPI_COMM_WORLD_RANK\" = " + std::to_string(limit.only_rank) + " ]; then " + ulimit + "true; fi; ";
    const std::string shell = trap + ulimit + "exec " + quoted(env("QUOR3D_EXE"));
    // Over the loopback interface, the one interface every machine has.
    const std::string transport = "OMPI_MCA_btl=self,tcp OMPI_MCA_btl_tcp_if_include=lo ";
    // The script is quoted a second time because two shells read it: the one that starts mpiexec
    // strips the outer quotes, and /bin/sh -c reads the rest.
    return run_command(dir, nprocs, transport, "/bin/sh -c " + quoted(shell));
}

BackgroundRun start_quor3d(const fs::path& dir, int nprocs, const std::string& deck)
{
    write_deck(dir, &deck);
    // With exec the shell becomes mpiexec, so run.pid is the launcher itself; kill_one_process
    // looks for children of that pid. The string is built before the fork, leaving the child
    // nothing to allocate.
    const std::string command = "cd " + quoted(dir.string()) + " && exec " + quoted(env("QUOR3D_MPIEXEC")) +
                                " --oversubscribe -n " + std::to_string(nprocs) + " " + quoted(env("QUOR3D_EXE")) +
                                " > background.txt 2>&1 < /dev/null";
    BackgroundRun run;
    run.dir = dir;
    run.pid = ::fork();
    if (run.pid == 0) {
        ::setpgid(0, 0);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Setting the group here too means it exists before stop can signal it. After a failed fork
    // pid stays -1 and both ending functions do nothing.
    if (run.pid > 0) ::setpgid(run.pid, run.pid);  // either side may win the race
    return run;
}

void stop(BackgroundRun& run)
{
    // Negating -1 would signal process 1, and 0 would signal the test's own group.
    if (run.pid <= 0) return;
    ::kill(-run.pid, SIGTERM);
    int status = 0;
    ::waitpid(run.pid, &status, 0);
    run.pid = -1;
}

namespace {

// The MPI_COMM_WORLD rank the launcher gave process `pid`, -1 when unknown.
int world_rank_of(const fs::path& process)
{
    const std::string environment = read_text(process / "environ"), key = "OMPI_COMM_WORLD_RANK=";
    // Entries are separated by NUL bytes, and comparing only at the start of an entry avoids
    // matching a longer name that ends in the key.
    for (std::size_t at = 0; at < environment.size(); at = environment.find('\0', at) + 1) {
        if (environment.compare(at, key.size(), key) == 0) return std::atoi(environment.c_str() + at + key.size());
        // Without a further NUL, npos + 1 would wrap to 0 and the loop would start over.
        if (environment.find('\0', at) == std::string::npos) break;
    }
    return -1;
}

}  // namespace

bool kill_one_process(BackgroundRun& run, int world_rank)
{
    if (run.pid <= 0) return false;
    // The launcher's children are the program's processes.
    int victim = -1;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The command name stands in parentheses and may itself hold blanks or ')', so the fields
        // are counted from the last one: "4211 (quor3d) S 4200" gives state S and parent 4200. A
        // process that has already gone yields an empty line and is skipped.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        int parent = 0;
        rest >> state >> parent;
        if (parent != run.pid) continue;
        if (world_rank < 0)
            victim = std::max(victim, std::stoi(name));
        else if (world_rank_of(e.path()) == world_rank)
            victim = std::stoi(name);
    }
    // Without a victim nothing is signalled, and the wait below lasts until the launcher ends by
    // itself.
    if (victim > 0) ::kill(victim, SIGKILL);
    int status = 0;
    ::waitpid(run.pid, &status, 0);
    run.pid = -1;
    return victim > 0;
}

RunResult run_quor3d(const fs::path& dir, int nprocs, const std::string& deck, long memory_limit_kb)
{
    return run_quor3d(dir, nprocs, &deck, memory_limit_kb);
}

std::vector<RunResult> run_concurrently(const std::vector<std::function<RunResult()>>& runs, int at_once)
{
    std::vector<RunResult> results(runs.size());
    // A batch finishes before the next starts: 5 runs with at_once = 2 go as 0-1, 2-3, 4. at_once
    // has to be positive, or `first` never advances.
    for (std::size_t first = 0; first < runs.size(); first += static_cast<std::size_t>(at_once)) {
        std::vector<std::future<RunResult>> batch;
        for (std::size_t i = first; i < runs.size() && i < first + static_cast<std::size_t>(at_once); ++i)
            batch.push_back(std::async(std::launch::async, runs[i]));
        // get() rethrows what a run threw; the remaining futures still wait for their runs when
        // destroyed.
        for (std::size_t i = 0; i < batch.size(); ++i) results[first + i] = batch[i].get();
    }
    return results;
}

std::string read_text(const fs::path& file)
{
    // A file that cannot be opened reads as empty text, which run_layouts uses to detect a missing
    // reference.
    std::ifstream f(file, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::uint8_t> read_bytes(const fs::path& file)
{
    std::string s = read_text(file);
    return {s.begin(), s.end()};
}

LayoutRuns run_layouts(const std::string& label, const std::string& reference, const std::vector<int>& counts)
{
    LayoutRuns result;
    auto failed = [&](int n, const RunResult& r) {
        if (r.status == 0) return false;
        result.problems.push_back("the run on " + std::to_string(n) + " processes failed: " + r.out + r.err);
        return true;
    };
    const fs::path one = fresh_dir(label + "-1");
    if (failed(1, run_quor3d(one, 1, nullptr))) return result;
    const std::vector<std::uint8_t> bytes = read_bytes(one / reference);
    if (bytes.empty()) {
        result.problems.push_back("the one-process run wrote no " + reference);
        return result;
    }
    for (int n : counts) {
        const fs::path dir = fresh_dir(label + "-" + std::to_string(n));
        if (failed(n, run_quor3d(dir, n, nullptr))) continue;
        // Creates the entry at 0, so a run that succeeded but wrote no .bin file still shows up; a
        // failed run has no entry.
        int& files = result.files[n];
        for (const auto& e : fs::directory_iterator(dir)) {
            if (e.path().extension() != ".bin") continue;
            ++files;
            if (read_bytes(e.path()) != bytes)
                result.problems.push_back(e.path().filename().string() + " on " + std::to_string(n) + " processes differs");
        }
    }
    return result;
}

void remove_snapshots_after(const fs::path& data, int number)
{
    // Collected first, so that the folder does not change while it is being iterated.
    std::vector<fs::path> later;
    for (const auto& e : fs::directory_iterator(data)) {
        const std::string name = e.path().filename().string(), ext = e.path().extension().string();
        // Four characters plus the extension: "0012.qqqd" has 9 and gives 12, so it goes when
        // `number` is 11. The length is tested before stoi, which throws if the name does not
        // start with a number.
        if ((ext == ".qqqd" || ext == ".resume") && name.size() == 4 + ext.size() && std::stoi(name.substr(0, 4)) > number)
            later.push_back(e.path());
    }
    for (const auto& f : later) fs::remove(f);
}

std::vector<std::string> split_lines(const std::string& text)
{
    // A final newline adds no empty line, and empty text gives no lines.
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::vector<std::string> read_lines(const fs::path& file) { return split_lines(read_text(file)); }

}  // namespace quor3d_test
