// gzip_file.cpp - a file through zlib's gzip writer.
#include "formats/gzip_file.h"

#include <zlib.h>

#include <cstdio>

namespace kelpo {

bool GzipFile(const std::string &from, const std::string &to, std::string &why) {
    std::FILE *in = std::fopen(from.c_str(), "rb");
    if (in == nullptr) {
        why = "cannot read " + from;
        return false;
    }
    gzFile out = gzopen(to.c_str(), "wb6");
    if (out == nullptr) {
        std::fclose(in);
        why = "cannot create " + to;
        return false;
    }
    char buffer[1 << 16];
    bool ok = true;
    for (size_t got; ok && (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;) {
        ok = gzwrite(out, buffer, static_cast<unsigned>(got)) == static_cast<int>(got);
    }
    ok = ok && !std::ferror(in);
    std::fclose(in);
    if (gzclose(out) != Z_OK) ok = false;
    if (!ok) why = "compressing " + from + " into " + to + " failed (a full disk?)";
    return ok;
}

}  // namespace kelpo
