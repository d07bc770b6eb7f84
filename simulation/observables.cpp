/*
 * Keeps running sums, weighted by dt rho^2, for each interior cell, and at fixed times turns them
 * into averages and writes them to a numbered file. Setup fixes the temperature grid, opens the
 * log, allocates the sums and places the schedule. After that, each store call first adds the
 * current step and then tests whether a file is due. When one is due, the sums are divided in
 * place, written collectively, logged by process 0 and set back to zero. Sums, grid, log and
 * schedule are shared at namespace scope, so setup must come before the first store. On a restart
 * the old log must be cut back before setup opens it for appending.
 */
#include "observables.hpp"

#include <mpi.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "equation_of_state.hpp"
#include "job_stop.hpp"
#include "run_files.hpp"
#include "shared_data.hpp"
#include "snapshot.hpp"
#include "strings.hpp"
#include "view.hpp"

namespace observables {
namespace {

using quor3d::Array3;
using Table = std::array<double, response_points>;

// Channel responses at the grid temperatures 10^(4 + (k-1)/20) K, k = 1..81,
// normalised to a peak near 1; values below 1.0e-4 are held as 0.
constexpr Table responce_171{
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0.0002014956431265444, 0.000542912881110306, 0.0012022741207290562, 0.0022639670772717983,
    0.0032022741207290567, 0.003662012522527544, 0.0037434739795254813, 0.0038196774613083627,
    0.003957072255355517, 0.004224857402968991, 0.004779657395537224, 0.006066003381454025,
    0.010105809783921373, 0.020991862215038178, 0.03931061070546049, 0.06503715883544209,
    0.09201614551399959, 0.1161640934173123, 0.1480212920127083, 0.19949649777975959,
    0.268585920517251, 0.3557670512606135, 0.4769364398119763, 0.6456375527190977,
    0.8318469799156494, 0.9849228025193689, 1.0, 0.7931218995596677,
    0.49711275848614905, 0.2574791446036081, 0.10374653958344945, 0.04025100793341137,
    0.023523400776619657, 0.018429574717128364, 0.016243148839715362, 0.010365364249484421,
    0.004645523289300114, 0.0033335841554725677, 0.0028367983947383086, 0.0023045259461568473,
    0.0014839195139624323, 0.001110649722237705, 0.0009460175018114931, 0.0008990533786671126,
    0.0008953644352785983, 0.0008788213217397766, 0.0008340737231295172, 0.0007598619549263326,
    0.0006827146387232225, 0.0006282472177321962, 0.0005882745294762462, 0.0005508295710012448,
    0.0005148979060996228, 0.0004818869256637497, 0.00045216450216450216, 0.00042602511937275887,
    0.0004028723779796741, 0.00038222414209538675, 0.00036353324786801185, 0.00034641045649629336,
    0.000330669973803021, 0.0003162737119818665, 0.0003030312320011891, 0.00029081433587871354,
    0.00027946324062203887, 0.00026889898370585066, 0.0002562064544897163};

constexpr Table responce_195{
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0.00028148127768693387, 0.0008238394587077639, 0.001289659117955079, 0.0017906706161552933,
    0.0019546258150057727, 0.002021579779793281, 0.0021422037842833224, 0.0025539557559303315,
    0.003912644063639421, 0.007603251482359911, 0.017212934844907317, 0.034335777587975465,
    0.046603339499236784, 0.04232377826442425, 0.029209723390778916, 0.016894816526689015,
    0.008506707506099888, 0.00531625415730004, 0.005081293955703491, 0.00571262212590196,
    0.007809270372896678, 0.013190229299062448, 0.040441412528341894, 0.12185248796422332,
    0.31628665258918554, 0.652785002232358, 0.944936912726091, 0.9999999627205096,
    0.8368338464171733, 0.5203272448345321, 0.21578860232517402, 0.06778206653462023,
    0.024377058783157917, 0.012445757875450788, 0.009221752985276353, 0.00723331467246308,
    0.005469249185968154, 0.0043128642462510166, 0.0034861169872907882, 0.0026091418282431235,
    0.0018040166737242956, 0.0012807368932488, 0.001002912733571696, 0.0009393723274566317,
    0.0013475168870810325, 0.002547369712623468, 0.00423841710388985, 0.005999587216629118,
    0.007255334424802255, 0.007519298069942612, 0.007108192276129483, 0.006402218139620963,
    0.005605132928535229, 0.0048449419864647365, 0.004148001913133742, 0.003521072722804385,
    0.0029553813087320508, 0.0024474606783080324, 0.0020004671617209024, 0.0016226022468622257,
    0.0013053910629107182, 0.0010432230465587408, 0.0008277053418639245, 0.0006559003249814725,
    0.00025922790720781923};

constexpr Table responce_284{
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0.0002343467676412548, 0.0006460789869603626, 0.0022278019798694865, 0.006090674908385097,
    0.012908856639818509, 0.02247242875735486, 0.029609960283445716, 0.029825744049078798,
    0.027720071100241852, 0.029082587813782326, 0.0363454418688523, 0.05052622675456343,
    0.06627347963701659, 0.0781672874076012, 0.08581221613731513, 0.08905228062765239,
    0.08589606136228693, 0.07584697577207616, 0.07055353027138969, 0.0830253484472049,
    0.11614128599821259, 0.16987246148880034, 0.23085427685904492, 0.2828853918093089,
    0.310119186050913, 0.3011226824731329, 0.273532641448644, 0.24682176659191718,
    0.22929315256404617, 0.22355376242978423, 0.23557200211239077, 0.291506563955121,
    0.4535250561912504, 0.7679815468237857, 0.9999999872769006, 0.9266029715231208,
    0.6873501767575667, 0.45699591770449943, 0.28061813549823483, 0.1716867754616351,
    0.10768831322631961, 0.06668507190224243, 0.03988780720066609, 0.02343022367933942,
    0.013531906816885248, 0.007570040566711784, 0.004236893881246484, 0.002802822456743721,
    0.002346648451259734, 0.00221350121615654, 0.002184199918264265, 0.0020378715521943334,
    0.0018299888312816638, 0.0016367885670636032, 0.001479696458910795, 0.0013669697983265333,
    0.0012846386221819783, 0.00121884620293285, 0.0011637246471410605, 0.001116506680689558,
    0.0010745408096657285, 0.0010359516492196713, 0.0009998600331836245, 0.0009658104745994708,
    0.0009334200081756093, 0.0009024201765149372, 0.0008725997761676018, 0.000843823942280082,
    0.0008160252424256177};

// Temperature ranges of the channels in kelvin, for the log header.
constexpr double trace171_kelvin[2] = {4.0e5, 1.5e6};
constexpr double trace195_kelvin[2] = {9.0e5, 2.5e6};
constexpr double trace284_kelvin[2] = {1.0e6, 5.0e6};

// Index 40 is row 41. An entry lost or added ahead of a tested value would shift it, and a table
// too short would end in zeros, so these checks catch a damaged table at compile time.
static_assert(responce_171[40] == 1.0 && responce_171[80] == 0.0002562064544897163, "k = 41 and 81 of 171");
static_assert(responce_195[43] == 0.9999999627205096 && responce_195[80] == 0.00025922790720781923, "195");
static_assert(responce_284[46] == 0.9999999872769006 && responce_284[80] == 0.0008160252424256177, "284");

// The seven sums over this process's interior cells, in file order.
struct Accumulators {
    // Between files these hold raw sums: the velocities are still multiplied by their weights.
    // They are averages only from average() until obs_store clears them.
    Array3 trace171, trace195, trace284, vxavg, vyavg, vzavg, rhosq;
    // This order is the block order of the file and must also match the list of names in
    // obs_setup.
    std::array<Array3*, 7> all() { return {&trace171, &trace195, &trace284, &vxavg, &vyavg, &vzavg, &rhosq}; }
};
Accumulators acc;
// Set by obs_setup before accumulate() first runs, because response_index divides by its span.
ResponseGrid grid{};
std::ofstream log_file;  // process 0 only, from obs_setup to obs_close

// Flushes after every line, so a failed write shows up at the record that caused it and a file's
// entry does not linger in the stream buffer while the run goes on.
void log_record(const std::string& line)
{
    log_file << line << '\n';
    log_file.flush();
    if (!log_file) {
        run_files::report_write_failure(log_name());
    }
}

// Runs on a restart as well, so a continued log holds a further header after the entries that were
// kept. None of its lines begins with "Time:", which is how continue_log tells entries from other
// text.
void write_header(double mean_temperature)
{
    using strings::free_format;
    const double gm1 = sd::gamma - 1.0;
    log_record(free_format("Observables"));
    log_record(free_format("-----------"));
    log_record(free_format());
    log_record(free_format("The following shows normalised and SI"));
    log_record(free_format("Normalising temperature (t0) = ", temp0));
    log_record(free_format());
    log_record(free_format("Initial average temp:", mean_temperature, "Kelvin"));
    log_record(free_format());
    const struct {
        const char* name;
        const double* kelvin;
    } channels[3] = {{"171", trace171_kelvin}, {"195", trace195_kelvin}, {"284", trace284_kelvin}};
    for (const auto& c : channels) {
        const std::string from = std::string("Trace ") + c.name + " range from:";
        const char* labels[2] = {from.c_str(), "                  to:"};
        for (int b = 0; b < 2; ++b) {
            // The bound is the channel's energy limit in code units. The kelvin figure printed
            // beside it is that bound converted back, not the constant itself, so the two may
            // differ by rounding.
            const double bound = eos::ionised_energy(gm1, c.kelvin[b]) / temp0;
            log_record(free_format(labels[b], bound, "(", eos::ionised_temperature(gm1, bound * temp0), "K)"));
        }
    }
}

// Mean of (gamma - 1) energy temp0 over this process's interior cells.
double mean_temperature()
{
    double s = 0.0;
    for (int iz = 1; iz <= sd::nz; ++iz)
        for (int iy = 1; iy <= sd::ny; ++iy)
            for (int ix = 1; ix <= sd::nx; ++ix) s += eos::ionised_temperature(sd::gamma - 1.0, sd::energy(ix, iy, iz));
    // Every cell counts equally whatever its volume, so on a stretched grid this is not the volume
    // mean. The cell count is an int product and has to fit in an int.
    return s / (sd::nx * sd::ny * sd::nz) * temp0;
}

void build_obstype()
{
    // MPI_Type_free sets the handle to MPI_DATATYPE_NULL, so this test releases a type left from
    // an earlier setup without freeing one twice.
    if (sd::obstype != MPI_DATATYPE_NULL) MPI_Type_free(&sd::obstype);
    const int sizes[3] = {sd::nx_global, sd::ny_global, sd::nz_global};
    const int subsizes[3] = {sd::nx, sd::ny, sd::nz};
    // Starts count from zero, and the process coordinates run z, y, x, hence the reversed indices.
    // With nx = 64 and x coordinate 2 the block starts at 128. This holds only while all processes
    // along an axis own equally many cells.
    const int starts[3] = {sd::nx * sd::coordinates[2], sd::ny * sd::coordinates[1], sd::nz * sd::coordinates[0]};
    sd::errcode = MPI_Type_create_subarray(3, sizes, subsizes, starts, MPI_ORDER_FORTRAN, sd::mpireal, &sd::obstype);
    sd::errcode = MPI_Type_commit(&sd::obstype);
}

// Adds this step's weights dt rho^2 to the sums.
void accumulate()
{
    // The lambda below captures local variables by value but not namespace-scope ones, so the
    // tables, the grid and dt are first brought into locals.
    const double* r171 = responce_171.data();
    const double* r195 = responce_195.data();
    const double* r284 = responce_284.data();
    const ResponseGrid g = grid;
    const double dt = sd::dt;
    const auto rho = quor3d::cview(sd::rho), energy = quor3d::cview(sd::energy);
    const auto vx = quor3d::cview(sd::vx), vy = quor3d::cview(sd::vy), vz = quor3d::cview(sd::vz);
    const auto t171 = quor3d::view(acc.trace171), t195 = quor3d::view(acc.trace195), t284 = quor3d::view(acc.trace284);
    const auto ux = quor3d::view(acc.vxavg), uy = quor3d::view(acc.vyavg), uz = quor3d::view(acc.vzavg);
    const auto rhosq = quor3d::view(acc.rhosq);
    quor3d::for_block({1, sd::nx, 1, sd::ny, 1, sd::nz}, [=](int i, int j, int k) {
        const double r = rho(i, j, k);
        // For example dt = 0.1 and rho = 2 give w = 0.4. The same w goes into every sum, which
        // lets average() divide it out of the velocities.
        const double w = dt * (r * r);
        // Rows run 1..81, so the index stays within 0..80 for any energy. Index 0 is zero in all
        // three tables: a cell at the bottom of the grid, or with an energy of zero or below, adds
        // nothing to the traces but still counts in rhosq and the velocities.
        const int row = response_index(energy(i, j, k), g) - 1;
        t171(i, j, k) += r171[row] * w;
        t195(i, j, k) += r195[row] * w;
        t284(i, j, k) += r284[row] * w;
        // The velocity is the one stored at the cell's own index, the node at its upper corner; it
        // is not averaged to the cell centre.
        ux(i, j, k) += vx(i, j, k) * w;
        uy(i, j, k) += vy(i, j, k) * w;
        uz(i, j, k) += vz(i, j, k) * w;
        rhosq(i, j, k) += w;
    });
}

// Turns the sums into the averages over an interval of length `interval`.
void average(double interval)
{
    const auto t171 = quor3d::view(acc.trace171), t195 = quor3d::view(acc.trace195), t284 = quor3d::view(acc.trace284);
    const auto ux = quor3d::view(acc.vxavg), uy = quor3d::view(acc.vyavg), uz = quor3d::view(acc.vzavg);
    const auto rhosq = quor3d::view(acc.rhosq);
    quor3d::for_block({1, sd::nx, 1, sd::ny, 1, sd::nz}, [=](int i, int j, int k) {
        // Read before rhosq is overwritten below, since the velocities need the undivided sum. Two
        // steps of dt = 1 with rho 1 and 3 and vx 10 and 20 give a weight of 10 and a sum of 190,
        // so vx averages 19, while rhosq becomes 10 / 2 = 5. The weight must not be zero.
        const double weight = rhosq(i, j, k);
        t171(i, j, k) /= interval;
        t195(i, j, k) /= interval;
        t284(i, j, k) /= interval;
        ux(i, j, k) /= weight;
        uy(i, j, k) /= weight;
        uz(i, j, k) /= weight;
        rhosq(i, j, k) = weight / interval;
    });
}


// Writes the averages to a new file `name` (opened and closed collectively).
// The header comes from process 0 alone and each process's cells through the
// disjoint file view obstype, so every byte has exactly one writer. True
// when every process's part reached the file; the same answer everywhere.
bool write_file(const std::string& name)
{
    // After the open, a failure only clears ok and the function carries on. Setting the view and
    // closing are collective, so a process that returned early would leave the others waiting.
    int ok = 1;
    MPI_File file;
    if (!snapshot::open_new_file(name, file, ok)) return false;
    snapshot::write_header(file, snapshot::grid_header(1), ok);  // upper faces 1..n
    // The subarray type spans a whole global block, so the view repeats from block to block and
    // the seven writes that follow land one after another, each process touching only its own
    // cells.
    sd::errcode = MPI_File_set_view(file, sd::initialdisp, sd::mpireal, sd::obstype, "native", MPI_INFO_NULL);
    if (sd::errcode != MPI_SUCCESS) ok = 0;
    // The sums are allocated without ghost layers, so this count covers a whole array from data()
    // on.
    const int count = sd::nx * sd::ny * sd::nz;
    for (Array3* block : acc.all()) snapshot::write_own_block(file, block->data(), count, ok);
    return snapshot::close_new_file(name, file, ok);
}

}  // namespace

ResponseGrid response_grid(double gamma)
{
    // In code units 1.0e4 K is 1.0e-4 and 1.0e8 K is 1. Holding the grid as log10 of energy lets
    // response_index place a cell without first converting its energy to a temperature.
    const double lowest = std::log10(eos::ionised_energy(gamma - 1.0, 1.0e4 / temp0));
    const double highest = std::log10(eos::ionised_energy(gamma - 1.0, 1.0e8 / temp0));
    return {lowest, highest - lowest};
}

Schedule schedule_from(double start_time)
{
    // Due times are whole multiples of the cadence (exact in doubles), so
    // the count needs no tolerance; the guards keep it in range.
    double passed = start_time >= 0.0 ? std::floor(start_time / cadence) : 0.0;
    // Keeps the cast to int in range. At the limit the number becomes 10000, which
    // observables_name refuses, so the run ends when that file falls due.
    if (passed > max_observables_number) passed = max_observables_number;
    while ((passed + 1.0) * cadence <= start_time && passed < max_observables_number) passed += 1.0;
    while (passed > 0.0 && passed * cadence > start_time) passed -= 1.0;
    Schedule s;
    // A start at 12 has passed the due times 5 and 10, so the next file is number 3, due at 15,
    // and its interval begins at 12. A start at exactly 10 gives the same number and due time, as
    // the file due at 10 counts as done.
    s.number = static_cast<int>(passed) + 1;
    s.next_time = (passed + 1.0) * cadence;
    s.previous_time = start_time;
    return s;
}

// Neither argument is checked; row counts from 1, so row 41 of channel 0 is the 1.0 at index 40.
double response(int channel, int row)
{
    const Table* tables[3] = {&responce_171, &responce_195, &responce_284};
    return (*tables[channel])[row - 1];
}

std::optional<std::string> observables_name(int number)
{
    if (number < 0 || number > max_observables_number) return std::nullopt;
    return sd::data_dir + "/" + strings::four_digits(number) + ".q3d_obs";
}

std::string log_name() { return sd::data_dir + "/observables.log"; }

// These point at the live sums, not at copies, so their contents change with every obs_store and
// are cleared after each file.
std::array<Array3*, 7> sums() { return acc.all(); }

// Needs sd::time to hold the restart time already, and must run before obs_setup appends its new
// header, which would otherwise be cut off along with the dropped entries.
void continue_log()
{
    if (sd::rank != 0) return;
    namespace fs = std::filesystem;
    const std::string name = log_name();
    std::error_code ec;
    if (!fs::is_regular_file(name, ec)) return;  // the earlier run observed nothing
    // Binary mode keeps positions in the text equal to byte offsets in the file, which the resize
    // below depends on.
    std::ifstream in(name, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    // Whole lines only; an entry "Time: t Snapnum: n" after the restart time
    // ends what is kept, as it lists a file of the run being abandoned.
    std::size_t keep = 0, kept = 0, dropped = 0;
    bool after = false;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        // A last line without a newline was cut off in writing; keep has not moved past it, so it
        // is removed.
        if (end == std::string::npos) break;
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const bool entry = line.rfind(" Time: ", 0) == 0;
        if (!after && entry) {
            int err = 0;
            // Skips the seven characters of " Time: ", then takes the text up to the next blank.
            std::string value = line.substr(7);
            value = value.substr(value.find_first_not_of(' '));
            value = value.substr(0, value.find(' '));
            const double time = strings::asreal(value, err);
            // An entry whose time cannot be read, or is not a number, is treated as too late. With
            // a restart time of 12 an entry at 10.2 stays and one at 15.1 goes. Once set, the flag
            // also drops every line that follows, headers included.
            after = err != 0 || !(time <= sd::time);
        }
        if (after) {
            dropped += entry ? 1 : 0;
            continue;
        }
        kept += entry ? 1 : 0;
        // Moves past every complete line kept, not just entries, so the header text before the
        // first dropped entry survives.
        keep = at;
    }
    if (keep < text.size()) {
        fs::resize_file(name, keep, ec);
        if (ec) {
            run_files::report_write_failure(name);
        }
    }
    // The byte count includes a torn last line and dropped header text, so it can be above zero
    // when no entry was dropped.
    run_files::note_restart(strings::free_format("Observables log", name + ":", "kept", kept,
                                                 "entries up to the restart time,", "dropped", dropped, "entries and",
                                                 text.size() - keep, "bytes"));
}

void obs_setup()
{
    grid = response_grid(sd::gamma);
    const double mean = mean_temperature();
    if (sd::rank == 0) {
        // A restart continues the earlier run's log.
        log_file.open(log_name(), sd::restart ? std::ios::out | std::ios::app : std::ios::out | std::ios::trunc);
        if (!log_file.is_open()) {
            std::cout << " Cannot open " << log_name() << std::endl;
            job_stop::abort_job();
        }
        write_header(mean);
    }
    const char* names[7] = {"trace171", "trace195", "trace284", "vxavg", "vyavg", "vzavg", "rhosq"};
    int n = 0;
    // Bounds 1..n leave out ghost layers; write_file relies on this for its element count.
    for (Array3* a : acc.all()) a->allocate(names[n++], {1, 1, 1}, {sd::nx, sd::ny, sd::nz});
    build_obstype();
    schedule = schedule_from(sd::time);
}

void obs_store()
{
    accumulate();
    // All processes must decide alike here, because the write below is collective. The negated
    // test also returns when the time is not a number.
    if (!(sd::time >= schedule.next_time)) return;

    // Divides by the time really elapsed, not by the cadence. If steps reach 4.9 and then 5.2, the
    // first file averages over 5.2 and the next interval starts at 5.2, though the next file is
    // still due at 10.
    average(sd::time - schedule.previous_time);
    const auto name = observables_name(schedule.number);
    if (!name) {
        job_stop::end_run(strings::free_format("Cannot write observables number", schedule.number,
                                                  "- observables file names hold four digits, 0001 to 9999"));
    }
    // write_file gives the same answer on every process, so either all of them end the run here or
    // none does.
    if (!write_file(*name)) job_stop::end_run(strings::free_format("Could not write", *name));
    // Only now: the log lists the files that stand whole.
    if (sd::rank == 0) log_record(strings::free_format("Time: ", sd::time, "Snapnum:", schedule.number));

    schedule.previous_time = sd::time;
    ++schedule.number;
    // One cadence on from the old due time, not from `time`: after a long
    // step the following calls catch up one file each.
    schedule.next_time += cadence;
    // average() has left finished averages in the arrays; without this reset the next interval
    // would add its sums on top of them.
    for (Array3* a : acc.all()) a->fill(0.0);
}

// Sums gathered since the last file are discarded: an interval still open at the end of the run
// produces no file.
void obs_close()
{
    for (Array3* a : acc.all()) a->deallocate();
    if (sd::obstype != MPI_DATATYPE_NULL) MPI_Type_free(&sd::obstype);
    if (sd::rank == 0) {
        log_file.close();
        // Tested after close(), which sets the fail state if the last buffered text cannot be
        // written.
        if (log_file.fail()) {
            run_files::report_write_failure(log_name());
        }
    }
}

}  // namespace observables
