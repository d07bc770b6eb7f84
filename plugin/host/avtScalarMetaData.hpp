// Description of one scalar variable of a database.
#pragma once

#include <string>

#include "avtTypes.hpp"

struct avtScalarMetaData {
    std::string name;
    std::string meshName;
    avtCentering centering = AVT_UNKNOWN_CENT;
    bool hasDataExtents = false;
    double minDataExtents = 0.0;
    double maxDataExtents = 0.0;
    bool treatAsASCII = false;
};
