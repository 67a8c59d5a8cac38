// Runs a Python script under Debian's interpreter as a test oracle: the script
// reads its cases from stdin and prints one answer per line.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace py_oracle {

inline std::string scratch_file(const std::string& content)
{
    char name[] = "/tmp/py_oracle_XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    close(fd);
    std::ofstream(name, std::ios::binary) << content;
    return name;
}

// The script's standard output, whole. Throws when python fails.
inline std::string run(const std::string& script, const std::string& input = "")
{
    std::string code = scratch_file(script);
    std::string in = scratch_file(input);
    std::string cmd = "/usr/bin/python3 " + code + " < " + in;
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    if (p) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
    }
    int status = p ? pclose(p) : -1;
    unlink(code.c_str());
    unlink(in.c_str());
    if (status != 0)
        throw std::runtime_error("python oracle failed: " + out);
    return out;
}

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream s(text);
    std::string line;
    while (std::getline(s, line))
        out.push_back(line);
    return out;
}

}  // namespace py_oracle
