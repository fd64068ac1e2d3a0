// Given to every C++ unit ahead of its own text (see the top CMakeLists.txt).
//
// Every format call ends in fmt's type-erased formatting engine, detail::vformat_to<char>,
// which writes each argument kind there is (integers, floating point with its shortest-digits
// tables, pointers, strings) behind one switch. The fmt library's shared object already holds
// that engine, but this version of its headers does not say so, and each unit compiled and
// optimised its own copy: some 150 KB of code per unit. Declaring the instantiation external
// makes every unit call the library's copy instead.
#pragma once

#include <fmt/core.h>

// GCC only: the library was built by GCC, and clang mangles the engine's parameter types (a
// std::conditional of the template's own declaration) differently, so a clang unit would not
// find the library's copy at link time.
#if !defined(FMT_HEADER_ONLY) && FMT_VERSION < 100000 && defined(__GNUC__) && !defined(__clang__)
extern template FMT_API void fmt::detail::vformat_to<char>(
    fmt::detail::buffer<char>&, fmt::basic_string_view<char>,
    fmt::basic_format_args<fmt::buffer_context<char>>, fmt::detail::locale_ref);
#endif
