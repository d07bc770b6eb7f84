/*
 * Supplies the base reader's defaults: a null filename is stored as empty, and vector requests
 * return null.
 */
#include "avtSTSDFileFormat.hpp"

avtSTSDFileFormat::avtSTSDFileFormat(const char *filename) : filename_(filename ? filename : "") {}

avtSTSDFileFormat::~avtSTSDFileFormat() = default;

vtkDataArray *avtSTSDFileFormat::GetVectorVar(const char *)
{
    return nullptr;
}
