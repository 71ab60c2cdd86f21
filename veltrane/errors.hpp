#pragma once
// The library's own error types. Each carries one message text.

#include <stdexcept>
#include <string>

namespace veltrane {

class VeltraneError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Declared for authentication failures; nothing raises it yet.
class AuthenticationError : public VeltraneError {
public:
    using VeltraneError::VeltraneError;
};

class EncryptionError : public VeltraneError {
public:
    using VeltraneError::VeltraneError;
};

class CellNotFoundError : public VeltraneError {
public:
    using VeltraneError::VeltraneError;
};

class NetworkError : public VeltraneError {
public:
    using VeltraneError::VeltraneError;
};

// Text that is not valid base64 or base64url. Deliberately not an EncryptionError.
class DecodeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

}  // namespace veltrane
