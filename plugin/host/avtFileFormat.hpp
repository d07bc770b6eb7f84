// Root of the host's file readers: the operations that every reader shares,
// whatever its time-step and domain structure.
#pragma once

#include <string>

#include "avtTypes.hpp"

class avtDatabaseMetaData;

class avtFileFormat {
public:
    avtFileFormat();
    virtual ~avtFileFormat();
    avtFileFormat(const avtFileFormat &) = delete;
    avtFileFormat &operator=(const avtFileFormat &) = delete;

    // Releases what the reader can read again later.
    virtual void FreeUpResources();
    // The name of the file format, for messages.
    virtual const char *GetType() = 0;
    virtual bool ReturnsValidCycle() { return false; }
    virtual bool ReturnsValidTime() { return false; }

protected:
    // Registers one scalar on a mesh; extents, when given, are {min, max}.
    void AddScalarVarToMetaData(avtDatabaseMetaData *md, const std::string &name,
                                const std::string &mesh, avtCentering centering,
                                const double *extents = nullptr, bool treatAsASCII = false);
};
