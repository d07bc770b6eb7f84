// Failures of a database or of a reader inside it.
#pragma once

#include "VisItException.hpp"

class DatabaseException : public VisItException {
public:
    using VisItException::VisItException;
    ~DatabaseException() override;
};
