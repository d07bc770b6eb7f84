/*
 * Gives readers their shared defaults: an empty resource release and a helper that builds scalar
 * descriptions and hands them to the metadata.
 */
#include "avtFileFormat.hpp"

#include "avtDatabaseMetaData.hpp"

avtFileFormat::avtFileFormat() = default;
avtFileFormat::~avtFileFormat() = default;

void avtFileFormat::FreeUpResources() {}

void avtFileFormat::AddScalarVarToMetaData(avtDatabaseMetaData *md, const std::string &name,
                                           const std::string &mesh, avtCentering centering,
                                           const double *extents, bool treatAsASCII)
{
    auto *scalar = new avtScalarMetaData;
    scalar->name = name;
    scalar->meshName = mesh;
    scalar->centering = centering;
    // With null extents the description keeps its default range fields; otherwise two values are
    // read, so {0, 5} gives minimum 0 and maximum 5.
    if (extents != nullptr) {
        scalar->hasDataExtents = true;
        scalar->minDataExtents = extents[0];
        scalar->maxDataExtents = extents[1];
    }
    scalar->treatAsASCII = treatAsASCII;
    // The metadata takes ownership here, so scalar is not deleted in this method.
    md->Add(scalar);
}
