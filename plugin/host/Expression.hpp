// A derived variable that the host evaluates from a definition text.
#pragma once

#include <string>

// Holds a name, a definition text and a type without parsing or checking them. An object reused
// for several expressions keeps its earlier values until each setter is called again.
class Expression {
public:
    enum ExprType {
        Unknown = 0,
        ScalarMeshVar = 1,
        VectorMeshVar = 2
    };

    void SetName(const std::string &name) { name_ = name; }
    void SetDefinition(const std::string &definition) { definition_ = definition; }
    void SetType(ExprType type) { type_ = type; }

    const std::string &GetName() const { return name_; }
    const std::string &GetDefinition() const { return definition_; }
    ExprType GetType() const { return type_; }

private:
    std::string name_;
    std::string definition_;
    ExprType type_ = Unknown;
};
