// Lexical path rules of both platforms as pure functions, so each is tested everywhere.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace ivra::platform {

// Windows rules: "/" becomes "\", doubled separators collapse, "." and ".." resolve, no
// trailing separator (except a root such as "C:\"); a drive ("C:") or UNC volume
// ("\\host\share") is kept as it is; a relative path stays relative (one whose first element
// would read as a drive, as in "a\..\C:", is kept behind ".\"); "" becomes ".".
std::string windowsClean(std::string_view path);
// Joins the non-empty elements with "\" and cleans the result; "" when all are empty.
std::string windowsJoin(std::initializer_list<std::string_view> elems);

// The same rules with "/" as the only separator and no volumes.
std::string posixClean(std::string_view path);
std::string posixJoin(std::initializer_list<std::string_view> elems);

// The rules of the platform the program was built for.
std::string cleanPath(std::string_view path);
std::string joinPath(std::initializer_list<std::string_view> elems);
inline constexpr char kSeparator =
#ifdef _WIN32
    '\\';
#else
    '/';
#endif

}  // namespace ivra::platform
