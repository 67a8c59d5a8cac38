#include "libtavcommon/Zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "libcommon/qx_file.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_path.h"
#include "libcommoncpp/StringUtils.h"

namespace {

constexpr uint64_t kLargeFileSize = 0xFFFFFFFFull;
constexpr size_t kChunk = 2048;

// minizip's stdio layer, with the archive opened close-on-exec and never
// through a link at its last component.
voidpf ZCALLBACK open_archive(voidpf, const void* filename, int mode) {
    if (filename == nullptr) return nullptr;
    int flags = O_CLOEXEC | O_NOFOLLOW;
    const char* how;
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ) {
        flags |= O_RDONLY;
        how = "rb";
    } else if (mode & ZLIB_FILEFUNC_MODE_EXISTING) {
        flags |= O_RDWR;
        how = "r+b";
    } else {
        flags |= O_WRONLY | O_CREAT | O_TRUNC;
        how = "wb";
    }
    int fd = open(static_cast<const char*>(filename), flags, 0666);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, how);
    if (f == nullptr) close(fd);
    return f;
}

// The entry name as stored: relative, without empty, "." or ".." parts.
std::string safe_entry_name(const std::string& name) {
    std::string out;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(start, end - start);
        if (!part.empty() && part != "." && part != "..") {
            if (!out.empty()) out += '/';
            out += part;
        }
        start = end + 1;
    }
    return out;
}

// A file to read for an entry: -1 when it cannot be opened or is not a regular
// file (a FIFO would block, a device never end); it then stays empty.
int open_entry_source(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Bytes of the file in chunks, until its end or the first read error.
template <typename F>
void read_chunks(int fd, F&& consume) {
    if (fd < 0) return;
    char buffer[kChunk];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !consume(buffer, static_cast<size_t>(n))) break;
    }
}

// The zip format's traditional encryption (the header of 12 bytes whose last
// byte is the CRC's high byte, then every byte of the deflated data through
// the three-key stream cipher). Debian's minizip has it wrong on 64-bit
// systems (it reads zlib's 32-bit CRC table as a table of longs), so encrypted
// entries are deflated and enciphered here and handed to minizip raw.
class ZipCrypto {
public:
    explicit ZipCrypto(const std::string& password) {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table_[n] = c;
        }
        for (unsigned char c : password) update(c);
    }
    unsigned char encode(unsigned char plain) {
        uint16_t t = static_cast<uint16_t>(keys_[2] | 2);
        const uint32_t t32 = t;
        unsigned char out = plain ^ static_cast<unsigned char>((t32 * (t32 ^ 1u)) >> 8);
        update(plain);
        return out;
    }

private:
    uint32_t crc(uint32_t c, unsigned char b) const { return table_[(c ^ b) & 0xff] ^ (c >> 8); }
    void update(unsigned char c) {
        keys_[0] = crc(keys_[0], c);
        keys_[1] = (keys_[1] + (keys_[0] & 0xff)) * 134775813u + 1;
        keys_[2] = crc(keys_[2], static_cast<unsigned char>(keys_[1] >> 24));
    }
    uint32_t table_[256];
    uint32_t keys_[3] = {305419896u, 591751049u, 878082192u};
};

// Deflates, enciphers and writes one encrypted entry opened raw. False when
// a write into the archive failed.
bool write_encrypted(zipFile zf, int fd, const std::string& password, uint32_t crc_before, uint32_t* crc,
                     uint64_t* size) {
    ZipCrypto cipher(password);
    unsigned char header[12];
    if (getentropy(header, 11) != 0) {
        for (int i = 0; i < 11; ++i) header[i] = static_cast<unsigned char>(rand());
    }
    header[11] = static_cast<unsigned char>(crc_before >> 24);
    for (unsigned char& b : header) b = cipher.encode(b);
    if (zipWriteInFileInZip(zf, header, sizeof header) < 0) return false;

    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    bool ok = true;
    unsigned char out[kChunk * 2];
    auto drain = [&](int flush) {
        do {
            z.next_out = out;
            z.avail_out = sizeof out;
            deflate(&z, flush);
            size_t n = sizeof out - z.avail_out;
            for (size_t i = 0; i < n; ++i) out[i] = cipher.encode(out[i]);
            if (n > 0 && zipWriteInFileInZip(zf, out, static_cast<unsigned>(n)) < 0) ok = false;
        } while (ok && z.avail_out == 0);
    };
    *crc = 0;
    *size = 0;
    read_chunks(fd, [&](const char* data, size_t n) {
        *crc = static_cast<uint32_t>(crc32(*crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(n)));
        *size += n;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z.avail_in = static_cast<uInt>(n);
        drain(Z_NO_FLUSH);
        return ok;
    });
    if (ok) drain(Z_FINISH);
    deflateEnd(&z);
    return ok;
}

bool has_non_ascii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return true;
    return false;
}

}  // namespace

int ListFilesRecursive(std::vector<std::string>& files, const std::string& path) {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0) return 1;
    if (!S_ISDIR(st.st_mode)) {
        files.push_back(path);
        return 1;
    }
    std::string folder = path;
    if (folder.back() != QX_PATH_SEP) folder += QX_PATH_SEP;
    qx_dir dir{};
    if (qx_directory_open(folder.c_str(), &dir) != 0) return 1;
    int result = 0;
    do {
        std::string name = dir.name;
        if (name == "." || name == "..") continue;
        std::string full = folder + name;
        struct stat entry {};
        if (lstat(full.c_str(), &entry) != 0) {
            result = -1;
            break;
        }
        if (S_ISDIR(entry.st_mode))
            ListFilesRecursive(files, full);
        else
            files.push_back(full);
    } while (qx_directory_read(&dir) == 0);
    qx_directory_close(&dir);
    return result;
}

bool GetFileDosDateTime(const char16_t* path, uint32_t* dosDateTime) {
    if (dosDateTime == nullptr) return false;
    *dosDateTime = 0;
    if (path == nullptr) return false;
    struct stat st {};
    if (stat(WideToUtf8(path).c_str(), &st) != 0) return false;
    struct tm local {};
    if (localtime_r(&st.st_mtime, &local) == nullptr) return false;
    const int year = local.tm_year + 1900;
    if (year < 1980 || year > 2107) return false;
    const uint32_t date = static_cast<uint32_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
    const uint32_t time = static_cast<uint32_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
    *dosDateTime = (date << 16) | time;
    return true;
}

bool IsLargeFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    off_t end = lseek(fd, 0, SEEK_END);
    close(fd);
    return end >= 0 && static_cast<uint64_t>(end) >= kLargeFileSize;
}

int create_zipfile_func(const std::vector<std::string>& files, const std::string& zipPath,
                        const std::vector<std::string>& entryNames, const std::string& password) {
    if (files.size() != entryNames.size() || zipPath.empty()) return 2;
    zlib_filefunc64_def io{};
    fill_fopen64_filefunc(&io);
    io.zopen64_file = open_archive;
    zipFile zf = zipOpen2_64(zipPath.c_str(), APPEND_STATUS_CREATE, nullptr, &io);
    if (zf == nullptr) return 2;

    for (size_t i = 0; i < files.size(); ++i) {
        const std::string& file = files[i];
        const std::string name = safe_entry_name(entryNames[i]);
        if (name.empty()) continue;  // nothing of it can be stored safely

        zip_fileinfo info{};
        uint32_t when = 0;
        GetFileDosDateTime(Utf8ToWide(file).c_str(), &when);
        info.dosDate = when;

        uint32_t crc = 0;
        if (!password.empty() && qx_file_crc32(file.c_str(), &crc) != 0) {
            QX_LOG(QX_LOG_ERROR, "create_zipfile_func", "Checksum computation failed for file: %s", file.c_str());
            crc = 0;
        }
        const int zip64 = IsLargeFile(file) ? 1 : 0;
        // Names are UTF-8: the language-encoding flag says so to extractors.
        const unsigned long flags = (has_non_ascii(name) ? 0x800u : 0u) | (password.empty() ? 0u : 1u);
        const bool encrypted = !password.empty();
        if (zipOpenNewFileInZip4_64(zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9,
                                    encrypted ? 1 : 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, 0, flags,
                                    zip64) != ZIP_OK) {
            zipClose(zf, nullptr);
            return 2;
        }
        int fd = open_entry_source(file);
        int closed;
        if (encrypted) {
            uint32_t actual_crc = 0;
            uint64_t size = 0;
            write_encrypted(zf, fd, password, crc, &actual_crc, &size);
            closed = zipCloseFileInZipRaw64(zf, size, actual_crc);
        } else {
            read_chunks(fd, [&](const char* data, size_t n) {
                return zipWriteInFileInZip(zf, data, static_cast<unsigned>(n)) >= 0;
            });
            closed = zipCloseFileInZip(zf);
        }
        if (fd >= 0) close(fd);
        if (closed < 0) {
            zipClose(zf, nullptr);
            return 2;
        }
    }
    // The central directory is written here; an archive without it is no archive.
    return zipClose(zf, nullptr) == ZIP_OK ? 0 : 2;
}

int create_zipfile(const std::vector<std::string>& files, const std::string& zipPath) {
    return create_zipfile_func(files, zipPath, files, "");
}

int ZipFolder(const std::string& folder, const std::string& zipPath, const std::string& password) {
    std::vector<std::string> files;
    ListFilesRecursive(files, folder);
    // The folder's text and the separator after it go; a folder text that
    // ends in the separator already loses just itself.
    const size_t cut = !folder.empty() && folder.back() == QX_PATH_SEP ? folder.size() : folder.size() + 1;
    std::vector<std::string> names;
    names.reserve(files.size());
    for (const std::string& f : files) names.push_back(f.size() > cut ? f.substr(cut) : f);
    return create_zipfile_func(files, zipPath, names, password);
}
