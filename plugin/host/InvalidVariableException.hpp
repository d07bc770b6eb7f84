// A reader was asked for a variable that it does not offer.
#pragma once

#include <string>

#include "DatabaseException.hpp"

class InvalidVariableException : public DatabaseException {
public:
    explicit InvalidVariableException(const std::string &varname);
    ~InvalidVariableException() override;

    const std::string &GetVarName() const { return varname_; }

private:
    std::string varname_;
};
