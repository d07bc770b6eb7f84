/*
 * Collects what a reader offers by appending to one list per kind.
 */
#include "avtDatabaseMetaData.hpp"

avtDatabaseMetaData::avtDatabaseMetaData() = default;
avtDatabaseMetaData::~avtDatabaseMetaData() = default;

void avtDatabaseMetaData::Add(avtMeshMetaData *mesh)
{
    // The list's unique_ptr now owns the mesh, so the caller must not delete it.
    meshes_.emplace_back(mesh);
}

void avtDatabaseMetaData::Add(avtScalarMetaData *scalar)
{
    scalars_.emplace_back(scalar);
}

void avtDatabaseMetaData::AddExpression(Expression *expression)
{
    expressions_.push_back(*expression);
}
