// gzip_file.h - a closed capture file compressed into gzip's format, as dump's --gzip
// and .gz names ask.
#pragma once

#include <string>

namespace kelpo {

// Compresses from into to (zlib, level 6): false with the reason in why.
bool GzipFile(const std::string &from, const std::string &to, std::string &why);

}  // namespace kelpo
