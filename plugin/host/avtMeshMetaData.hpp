// Description of one mesh of a database; the fields are set directly.
#pragma once

#include <string>

#include "avtTypes.hpp"

struct avtMeshMetaData {
    std::string name;
    avtMeshType meshType = AVT_UNKNOWN_MESH;
    int spatialDimension = 0;
    int topologicalDimension = 0;
    int numBlocks = 1;
};
