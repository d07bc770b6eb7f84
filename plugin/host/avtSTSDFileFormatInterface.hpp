// Arranges single-time-step, single-domain readers as a table of time steps
// by blocks. It takes over the table (rows and table allocated with new[])
// and every reader in it.
#pragma once

class avtSTSDFileFormat;

class avtSTSDFileFormatInterface {
public:
    avtSTSDFileFormatInterface(avtSTSDFileFormat ***readers, int nTimesteps, int nBlocks);
    ~avtSTSDFileFormatInterface();
    avtSTSDFileFormatInterface(const avtSTSDFileFormatInterface &) = delete;
    avtSTSDFileFormatInterface &operator=(const avtSTSDFileFormatInterface &) = delete;

    int GetNTimesteps() const { return nTimesteps_; }
    int GetNBlocks() const { return nBlocks_; }
    // Throws DatabaseException for an index outside the table.
    avtSTSDFileFormat *GetFormat(int timestep, int block) const;
    void FreeUpResources();

private:
    avtSTSDFileFormat ***readers_;
    int nTimesteps_;
    int nBlocks_;
};
