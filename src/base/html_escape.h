// Text put inside HTML markup or an attribute value.
#pragma once

#include <string>
#include <string_view>

namespace tollgate::base {

// s with the five characters that could end an attribute value or open markup written as
// entities ("<", ">", "&", the double and the single quote); everything else is kept.
std::string HTMLEscape(std::string_view s);

}  // namespace tollgate::base
