// The bundle tool's stand-in: "ferrocli.exe -dst <zip path>" writes a zip
// there (first under "<zip path>.part", then renamed, so a watcher never sees
// half an archive). The fixture file named by LUKOVA_FERROCLI_FIXTURE says what
// goes in, one setting a line:
//   journal=<path>        a line per start: the arguments, tab-separated
//   text=<entry>=<text>   an entry holding the text
//   file=<entry>=<path>   an entry holding the file's bytes
//   delay_ms=<n>          wait this long before writing
//   exit=<n>              the exit status (after writing)
// Without a fixture the zip holds one entry, "ferrocli.txt".
#include <minizip/zip.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

bool add_entry(zipFile zf, const std::string& name, const std::string& data) {
    zip_fileinfo info{};
    if (zipOpenNewFileInZip(zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                            Z_DEFAULT_COMPRESSION) != ZIP_OK)
        return false;
    bool ok = data.empty() || zipWriteInFileInZip(zf, data.data(), static_cast<unsigned>(data.size())) == ZIP_OK;
    return zipCloseFileInZip(zf) == ZIP_OK && ok;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    std::string dst;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "-dst") == 0) dst = argv[i + 1];

    std::vector<std::pair<std::string, std::string>> entries;
    std::string journal;
    int delay_ms = 0, status = 0;
    const char* fixture = std::getenv("LUKOVA_FERROCLI_FIXTURE");
    if (fixture != nullptr && *fixture != '\0') {
        std::ifstream in(fixture);
        std::string line;
        while (std::getline(in, line)) {
            size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string key = line.substr(0, eq), value = line.substr(eq + 1);
            size_t eq2 = value.find('=');
            if (key == "journal") {
                journal = value;
            } else if (key == "delay_ms") {
                delay_ms = std::atoi(value.c_str());
            } else if (key == "exit") {
                status = std::atoi(value.c_str());
            } else if ((key == "text" || key == "file") && eq2 != std::string::npos) {
                std::string content = value.substr(eq2 + 1);
                entries.emplace_back(value.substr(0, eq2), key == "file" ? read_file(content) : content);
            }
        }
    } else {
        entries.emplace_back("ferrocli.txt", "bundle\n");
    }

    if (!journal.empty()) {
        std::string line;
        for (int i = 0; i < argc; ++i) line += std::string(i ? "\t" : "") + argv[i];
        if (FILE* j = std::fopen(journal.c_str(), "a")) {
            std::fprintf(j, "%s\n", line.c_str());
            std::fclose(j);
        }
    }
    if (dst.empty()) return 2;
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));

    const std::string part = dst + ".part";
    zipFile zf = zipOpen64(part.c_str(), APPEND_STATUS_CREATE);
    if (zf == nullptr) return 3;
    bool ok = true;
    for (const auto& [name, data] : entries) ok = add_entry(zf, name, data) && ok;
    ok = zipClose(zf, nullptr) == ZIP_OK && ok;
    if (!ok || std::rename(part.c_str(), dst.c_str()) != 0) return 4;
    return status;
}
