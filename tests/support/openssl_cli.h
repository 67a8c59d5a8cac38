// The openssl command line as an oracle: runs it over files in a folder and
// reads back what it wrote.
#pragma once

#include <string>

#include "support/testpki.h"

namespace testpki {

class OpensslCli {
public:
    // Writes `input` to a file, runs "openssl <args>" with {in} and {out}
    // replaced by the input's and an output file's paths, and gives what it
    // wrote; `ok` false when openssl failed.
    std::string run_on(const std::string& input, std::string args, bool* ok = nullptr) {
        std::string in = dir_ / "in.bin", out = dir_ / "out.bin";
        write_file(in, input);
        std::remove(out.c_str());
        for (auto [key, value] : {std::pair<std::string, std::string>{"{in}", q(in)}, {"{out}", q(out)}})
            for (size_t at; (at = args.find(key)) != std::string::npos;) args.replace(at, key.size(), value);
        int rc = testpki::run("openssl " + args + " 2>/dev/null");
        if (ok) *ok = rc == 0;
        return read_file(out);
    }
    std::string path(const std::string& name) const { return dir_ / name; }

private:
    TempDir dir_;
};

inline std::string hex(const unsigned char* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
inline std::string hex(const std::string& s) {
    return hex(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

}  // namespace testpki
