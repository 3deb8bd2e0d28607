// Path text rules shared by the Path, Directory and Os modules: "\" is read as "/", "/" is
// the separator of every result, a leading "/" is the only root, and the temporary directory
// comes from TMPDIR.
#pragma once

#include <string>
#include <string_view>

namespace tarvik {

// The path with every "\" turned into "/".
std::string path_slashes(std::string_view path);
// Collapses runs of "/" and drops "." components; ".." stays as written.
std::string path_normalize(std::string_view path);
// The absolute form: joined to the working directory when relative, "." and ".." resolved
// component by component. False when the working directory cannot be read.
bool path_resolve(std::string_view path, std::string* out);
// The temporary directory: TMPDIR when set and not empty (one trailing "/" removed), else
// "/tmp".
std::string temp_directory();

}  // namespace tarvik
