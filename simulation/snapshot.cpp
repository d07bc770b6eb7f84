#include "snapshot.hpp"

#include <mpi.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "equation_of_state.hpp"
#include "memory.hpp"
#include "shared_data.hpp"
#include "strings.hpp"
#include "view.hpp"

namespace snapshot {
namespace {

// File type of `section` in the global node array, x fastest.
MPI_Datatype section_type(const Section& section)
{
    const int sizes[3] = {sd::nx_global + 1, sd::ny_global + 1, sd::nz_global + 1};
    const int n[3] = {sd::nx, sd::ny, sd::nz};
    const int c[3] = {sd::coordinates[2], sd::coordinates[1], sd::coordinates[0]};
    int subsizes[3], starts[3];
    for (int d = 0; d < 3; ++d) {
        subsizes[d] = section.upper[d] - section.lower[d] + 1;
        starts[d] = n[d] * c[d] + section.lower[d];
    }
    MPI_Datatype type;
    MPI_Type_create_subarray(3, sizes, subsizes, starts, MPI_ORDER_FORTRAN, sd::mpireal, &type);
    MPI_Type_commit(&type);
    return type;
}

void copy_section(const quor3d::Array3& source, quor3d::Array3& block)
{
    const quor3d::View3<const double> s = quor3d::cview(source);
    const quor3d::View3<double> b = quor3d::view(block);
    quor3d::for_block(quor3d::whole(block), [=](int i, int j, int k) { b(i, j, k) = s(i, j, k); });
}

void temperature_section(quor3d::Array3& block)
{
    const double f = sd::ion_mass * (sd::gamma - 1.0);
    const double ip = sd::ionise_pot;
    const quor3d::View3<const double> e = quor3d::cview(sd::energy), xi = quor3d::cview(sd::xi_n);
    const quor3d::View3<double> b = quor3d::view(block);
    quor3d::for_block(quor3d::whole(block), [=](int i, int j, int k) {
        b(i, j, k) = eos::temperature(f, e(i, j, k), xi(i, j, k), ip);
    });
}

}  // namespace

// The part of this process's node block 0..n that it writes. Two
// neighbouring blocks share a plane; only the lower one writes it (its value
// is the one the halo exchange gives both), so every node of the file has a
// single writer: overlapping writes of one collective call have no defined
// result in MPI's default mode, and in practice they corrupted whole blocks.
Section own_section()
{
    const int c[3] = {sd::coordinates[2], sd::coordinates[1], sd::coordinates[0]};
    return {{c[0] == 0 ? 0 : 1, c[1] == 0 ? 0 : 1, c[2] == 0 ? 0 : 1}, {sd::nx, sd::ny, sd::nz}};
}

std::int64_t file_bytes()
{
    const std::int64_t points = static_cast<std::int64_t>(sd::nx_global + 1) * (sd::ny_global + 1) * (sd::nz_global + 1);
    return sd::initialdisp + 8 * block_count * points;
}

bool transferred(int result, const MPI_Status& status, MPI_Datatype type, int expected)
{
    if (result != MPI_SUCCESS) return false;
    int count = 0;
    MPI_Get_count(&status, type, &count);
    return count == expected;
}

std::optional<std::string> snapshot_name(int number)
{
    if (number < 0 || number > max_snapshot_number) return std::nullopt;
    return sd::data_dir + "/" + strings::four_digits(number) + ".qqqd";
}

std::vector<unsigned char> grid_header(int first_node)
{
    const int counts3[3] = {sd::nx_global, sd::ny_global, sd::nz_global};
    std::vector<unsigned char> bytes(24 + 8 * static_cast<std::size_t>(counts3[0] + counts3[1] + counts3[2] +
                                                                       3 * (1 - first_node)));
    unsigned char* at = bytes.data();
    auto put = [&at](const void* value, std::size_t size) {
        std::memcpy(at, value, size);
        at += size;
    };
    const std::int32_t counts[4] = {sd::nx_global, sd::ny_global, sd::nz_global, 8};
    put(counts, sizeof counts);
    put(&sd::time, sizeof(double));
    const quor3d::Array1* nodes[3] = {&sd::xb_global, &sd::yb_global, &sd::zb_global};
    for (int d = 0; d < 3; ++d)
        put(&(*nodes[d])(first_node), sizeof(double) * static_cast<std::size_t>(counts3[d] + 1 - first_node));
    return bytes;
}

std::string partial_name(const std::string& name) { return name + ".part"; }

bool open_new_file(const std::string& name, MPI_File& file, int& ok)
{
    // The file is written under its partial name and renamed when whole, so
    // a cut-short write never stands under the final name. A partial file
    // left by a killed run goes first: a shorter new file would keep its tail.
    const std::string partial = partial_name(name);
    if (sd::rank == 0) {
        sd::errcode = MPI_File_delete(partial.c_str(), MPI_INFO_NULL);  // fails harmlessly when absent
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::symlink_status(partial, ec))) ok = 0;
    }
    sd::errcode = MPI_Barrier(sd::comm);

    const int opened = MPI_File_open(sd::comm, partial.c_str(), MPI_MODE_WRONLY | MPI_MODE_CREATE, MPI_INFO_NULL,
                                     &file) == MPI_SUCCESS;
    int opened_everywhere = 0;
    sd::errcode = MPI_Allreduce(&opened, &opened_everywhere, 1, MPI_INT, MPI_MIN, sd::comm);
    if (!opened_everywhere) {
        if (opened) sd::errcode = MPI_File_close(&file);
        if (sd::rank == 0) {
            std::error_code ec;
            std::filesystem::remove(partial, ec);
        }
        sd::errcode = MPI_Barrier(sd::comm);
    }
    return opened_everywhere != 0;
}

void write_header(MPI_File file, const std::vector<unsigned char>& header, int& ok)
{
    if (sd::rank != 0) return;
    const int size = static_cast<int>(header.size());
    sd::errcode = MPI_File_write_at(file, 0, header.data(), size, MPI_BYTE, &sd::status);
    if (!transferred(sd::errcode, sd::status, MPI_BYTE, size)) ok = 0;
}

void write_own_block(MPI_File file, const double* data, int count, int& ok)
{
    // Independent, not collective: Open MPI 4.1's collective aggregation was
    // seen to lose or garble other processes' cells whenever it used more
    // than one aggregator (8 processes with 2^3 cells each); each process
    // moving only its own bytes through the view cannot do that.
    sd::errcode = MPI_File_write(file, data, count, sd::mpireal, &sd::status);
    if (!transferred(sd::errcode, sd::status, sd::mpireal, count)) ok = 0;
}

namespace {

// Makes a rename in `dir` durable; where the system cannot, the rename
// stands all the same.
void sync_directory(const std::filesystem::path& dir)
{
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

bool finish_new_file(const std::string& name, MPI_File& file, int ok)
{
    sd::errcode = MPI_File_sync(file);
    if (sd::errcode != MPI_SUCCESS) ok = 0;
    sd::errcode = MPI_File_close(&file);
    if (sd::errcode != MPI_SUCCESS) ok = 0;
    int ok_everywhere = 0;
    sd::errcode = MPI_Allreduce(&ok, &ok_everywhere, 1, MPI_INT, MPI_MIN, sd::comm);
    if (!ok_everywhere) discard_partial(name);
    return ok_everywhere != 0;
}

void discard_partial(const std::string& name)
{
    if (sd::rank != 0) return;
    std::error_code ec;
    std::filesystem::remove(partial_name(name), ec);
}

std::string commit_files(const std::vector<std::string>& names)
{
    int failed = -1;
    if (sd::rank == 0) {
        std::error_code ec;
        std::size_t renamed = 0;
        for (; renamed < names.size(); ++renamed) {
            // Replaces an earlier file of the name in one step.
            std::filesystem::rename(partial_name(names[renamed]), names[renamed], ec);
            if (ec) break;
            // Durable before the next rename: a crash of the machine must
            // not keep the later name and lose the earlier one.
            sync_directory(std::filesystem::path(names[renamed]).parent_path());
        }
        if (renamed < names.size()) {
            failed = static_cast<int>(renamed);
            for (std::size_t n = 0; n < names.size(); ++n)
                std::filesystem::remove(n < renamed ? names[n] : partial_name(names[n]), ec);
        }
    }
    sd::errcode = MPI_Bcast(&failed, 1, MPI_INT, 0, sd::comm);
    return failed < 0 ? std::string() : names[static_cast<std::size_t>(failed)];
}

bool close_new_file(const std::string& name, MPI_File& file, int ok)
{
    return finish_new_file(name, file, ok) && commit_files({name}).empty();
}

std::uint64_t mix(std::uint64_t x)
{
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

std::uint64_t file_checksum(const std::string& path, std::int64_t bytes, const std::vector<Word>& extra, bool& read)
{
    const std::int64_t words = bytes / 8 - static_cast<std::int64_t>(extra.size());
    const std::int64_t first = words * sd::rank / sd::nproc, last = words * (sd::rank + 1) / sd::nproc;
    std::uint64_t sum = 0;
    int ok = 1;
    {
        std::ifstream in(path, std::ios::binary);
        in.seekg(8 * first);
        std::vector<std::uint64_t> chunk(1 << 17);
        for (std::int64_t k = first; k < last && ok;) {
            const std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(chunk.size()), last - k);
            if (!in.read(reinterpret_cast<char*>(chunk.data()), 8 * n)) ok = 0;
            for (std::int64_t m = 0; m < n; ++m)
                sum += mix(static_cast<std::uint64_t>(k + m) ^ mix(chunk[static_cast<std::size_t>(m)]));
            k += n;
        }
    }
    if (sd::rank == 0)
        for (const Word& w : extra) sum += mix(w.index ^ mix(w.value));
    std::uint64_t total = 0;
    int ok_everywhere = 0;
    sd::errcode = MPI_Allreduce(&sum, &total, 1, MPI_UINT64_T, MPI_SUM, sd::comm);
    sd::errcode = MPI_Allreduce(&ok, &ok_everywhere, 1, MPI_INT, MPI_MIN, sd::comm);
    read = ok_everywhere != 0;
    return read ? mix(total + static_cast<std::uint64_t>(bytes)) : 0;
}

std::uint64_t fingerprint_part(int block, const Section& section, quor3d::View3<const double> values)
{
    const std::uint64_t sx = sd::nx_global + 1, sy = sd::ny_global + 1, sz = sd::nz_global + 1;
    const std::uint64_t offset[3] = {static_cast<std::uint64_t>(sd::nx) * sd::coordinates[2],
                                     static_cast<std::uint64_t>(sd::ny) * sd::coordinates[1],
                                     static_cast<std::uint64_t>(sd::nz) * sd::coordinates[0]};
    const std::uint64_t first = static_cast<std::uint64_t>(block - 1) * sx * sy * sz;
    std::uint64_t sum = 0;
    for (int k = section.lower[2]; k <= section.upper[2]; ++k)
        for (int j = section.lower[1]; j <= section.upper[1]; ++j)
            for (int i = section.lower[0]; i <= section.upper[0]; ++i) {
                const std::uint64_t place = first + (offset[0] + i) + sx * ((offset[1] + j) + sy * (offset[2] + k));
                std::uint64_t bits = 0;
                const double v = values(i, j, k);
                std::memcpy(&bits, &v, sizeof bits);
                sum += mix(place ^ mix(bits));
            }
    return sum;
}

std::uint64_t fingerprint_total(std::uint64_t part)
{
    std::uint64_t total = 0;
    sd::errcode = MPI_Allreduce(&part, &total, 1, MPI_UINT64_T, MPI_SUM, sd::comm);
    return total;
}

bool write_snapshot(int number, std::uint64_t* fingerprint, bool held)
{
    const std::string name = snapshot_name(number).value();
    int ok = 1;
    MPI_File file;
    if (!open_new_file(name, file, ok)) return false;

    // The header lies below initialdisp and the blocks above it, so process
    // 0's header write needs no ordering against the block writes.
    write_header(file, grid_header(0), ok);  // nodes 0..n

    const Section section = own_section();
    MPI_Datatype filetype = section_type(section);
    sd::errcode = MPI_File_set_view(file, sd::initialdisp, sd::mpireal, filetype, "native", MPI_INFO_NULL);
    if (sd::errcode != MPI_SUCCESS) ok = 0;

    quor3d::Array3 block;
    memory::allocate(block, "snapshot block", {section.lower[0], section.lower[1], section.lower[2]},
                     {section.upper[0], section.upper[1], section.upper[2]});
    const quor3d::Array3* sources[11] = {&sd::rho, nullptr, &sd::vx, &sd::vy, &sd::vz, &sd::bx, &sd::by, &sd::bz,
                                         &sd::parallel_current, &sd::perp_current, &sd::eta_perp};
    std::uint64_t part = 0;
    for (int b = 0; b < block_count; ++b) {
        if (sources[b] == nullptr)
            temperature_section(block);
        else
            copy_section(*sources[b], block);
        if (b < restored_blocks) part += fingerprint_part(b + 1, section, quor3d::cview(block));
        write_own_block(file, block.data(), section.count(), ok);
    }

    const bool complete = held ? finish_new_file(name, file, ok) : close_new_file(name, file, ok);
    MPI_Type_free(&filetype);
    if (fingerprint != nullptr) *fingerprint = fingerprint_total(part);
    return complete;
}

}  // namespace snapshot
