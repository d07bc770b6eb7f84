/*
 * Owns a table of readers indexed by time step, then block; callers borrow readers from it and
 * must not delete them.
 */
#include "avtSTSDFileFormatInterface.hpp"

#include <string>

#include "DatabaseException.hpp"
#include "avtSTSDFileFormat.hpp"

avtSTSDFileFormatInterface::avtSTSDFileFormatInterface(avtSTSDFileFormat ***readers,
                                                       int nTimesteps, int nBlocks)
    : readers_(readers), nTimesteps_(nTimesteps), nBlocks_(nBlocks)
{
}

avtSTSDFileFormatInterface::~avtSTSDFileFormatInterface()
{
    if (readers_ == nullptr)
        return;
    for (int t = 0; t < nTimesteps_; ++t) {
        // Readers go before their row, and rows before the table, because each level is reached
        // through the one above.
        for (int b = 0; b < nBlocks_; ++b)
            delete readers_[t][b];
        delete[] readers_[t];
    }
    delete[] readers_;
}

avtSTSDFileFormat *avtSTSDFileFormatInterface::GetFormat(int timestep, int block) const
{
    // Indices start at 0: with 3 time steps, 2 is accepted and 3 throws.
    if (timestep < 0 || timestep >= nTimesteps_ || block < 0 || block >= nBlocks_)
        throw DatabaseException("no reader for time step " + std::to_string(timestep) +
                                ", block " + std::to_string(block));
    return readers_[timestep][block];
}

void avtSTSDFileFormatInterface::FreeUpResources()
{
    // The table and its reader objects stay in place, so GetFormat returns the same pointers
    // afterwards.
    for (int t = 0; t < nTimesteps_; ++t)
        for (int b = 0; b < nBlocks_; ++b)
            readers_[t][b]->FreeUpResources();
}
