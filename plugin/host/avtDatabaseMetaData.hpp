// What a database offers: meshes, scalar variables and expressions, each
// list in the order in which the reader added it.
#pragma once

#include <memory>
#include <vector>

#include "Expression.hpp"
#include "avtMeshMetaData.hpp"
#include "avtScalarMetaData.hpp"

class avtDatabaseMetaData {
public:
    avtDatabaseMetaData();
    ~avtDatabaseMetaData();
    avtDatabaseMetaData(const avtDatabaseMetaData &) = delete;
    avtDatabaseMetaData &operator=(const avtDatabaseMetaData &) = delete;

    // Takes over the description.
    void Add(avtMeshMetaData *mesh);
    void Add(avtScalarMetaData *scalar);
    // Keeps a copy: the caller may reuse its object.
    void AddExpression(Expression *expression);

    int GetNumMeshes() const { return static_cast<int>(meshes_.size()); }
    const avtMeshMetaData &GetMesh(int i) const { return *meshes_.at(i); }
    int GetNumScalars() const { return static_cast<int>(scalars_.size()); }
    const avtScalarMetaData &GetScalar(int i) const { return *scalars_.at(i); }
    int GetNumExpressions() const { return static_cast<int>(expressions_.size()); }
    const Expression &GetExpression(int i) const { return expressions_.at(i); }

private:
    std::vector<std::unique_ptr<avtMeshMetaData>> meshes_;
    std::vector<std::unique_ptr<avtScalarMetaData>> scalars_;
    std::vector<Expression> expressions_;
};
