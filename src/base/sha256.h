#pragma once

#include <string>
#include <string_view>

namespace tollgate::base {

// SHA-256 of the text's bytes as 64 lower-case hexadecimal digits.
std::string CreateSHA256Hash(std::string_view text);

}  // namespace tollgate::base
