// Downloads over the transport API.
#include "libdownload/qx_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "libcommon/qx_file.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_string.h"
#include "libqxtransport/qx_transport.h"

namespace {

constexpr int kFileRedirects = 10;
constexpr int64_t kUnpackLimit = 50000000;
constexpr size_t kStatusSize = 128;

// The operations of a download, on a caller's handle or on the shared one.
struct Ops {
    qx_transport_handle* h;  // null: the shared handle
    int status_code(char* out, uint32_t size) const
    {
        return h ? qx_transport_get_status_code(h, out, size) : qx_transport_get_status_code_s(out, size);
    }
    int64_t content_length() const
    {
        return h ? qx_transport_get_content_length(h) : qx_transport_get_content_length_s();
    }
    int data_to_file(const char* path) const
    {
        return h ? qx_transport_get_data_to_file(h, path) : qx_transport_get_data_to_file_s(path);
    }
    int data(char* buffer, uint32_t* size) const
    {
        return h ? qx_transport_get_data(h, buffer, size) : qx_transport_get_data_s(buffer, size);
    }
    int setpeer(const char* peer) const { return h ? qx_transport_setpeer(h, peer) : qx_transport_setpeer_s(peer); }
    int setredircount(int count) const
    {
        return h ? qx_transport_setredircount(h, count) : qx_transport_setredircount_s(count);
    }
    int get(const char* resource) const { return h ? qx_transport_get(h, resource) : qx_transport_get_s(resource); }
    int probe(const char* resource) const
    {
        return h ? qx_transport_probe(h, resource) : qx_transport_probe_s(resource);
    }
    int is_success() const { return h ? qx_transport_is_success(h) : qx_transport_is_success_s(); }
    int is_not_found() const { return h ? qx_transport_is_not_found(h) : qx_transport_is_not_found_s(); }
};

int check_response(const Ops& ops, bool shared)
{
    static const char* fn = "verify_file_download";
    char code[kStatusSize];
    if (ops.status_code(code, sizeof code) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "unable to determine http response code.");
        return -1;
    }
    if (code[0] != '2') {
        if (shared)
            QX_LOG(QX_LOG_ERROR, fn, "http response failure.");
        else
            QX_LOG(QX_LOG_ERROR, fn, "http response failure: %s.", code);
        return -1;
    }
    QX_LOG(QX_LOG_DEBUG, fn, "http response: %s.", code);
    if (ops.content_length() <= 0) {
        QX_LOG(QX_LOG_ERROR, fn, "file has zero bytes.");
        return -1;
    }
    return 0;
}

// What stood at a path before a download wrote it.
struct Before {
    bool existed = false;
    bool regular = false;
    struct stat st {};
    explicit Before(const char* path)
    {
        existed = lstat(path, &st) == 0;
        regular = existed && S_ISREG(st.st_mode);
    }
};

// Lets an existing read-only file be replaced: the owner's write bit, set on
// the file itself (never through a link).
void make_writable(const char* path)
{
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR))
        fchmod(fd, (st.st_mode & 07777) | S_IWUSR);
    close(fd);
}

// Removes a file the failed download left half written; anything that was
// not written by it (a link, another kind of file, an untouched file) stays.
void remove_partial(const char* path, const Before& before)
{
    struct stat now {};
    if (lstat(path, &now) != 0 || !S_ISREG(now.st_mode))
        return;
    const bool written = !before.existed || (before.regular && now.st_ino == before.st.st_ino &&
                                             (now.st_size != before.st.st_size ||
                                              now.st_mtim.tv_sec != before.st.st_mtim.tv_sec ||
                                              now.st_mtim.tv_nsec != before.st.st_mtim.tv_nsec));
    if (written)
        unlink(path);
}

int body_to_file(const Ops& ops, const char* path, bool unpack, bool shared)
{
    static const char* fn = "qx_download_file_post";
    if (!path) {
        QX_LOG(QX_LOG_ERROR, fn, "null localpath");
        return -1;
    }
    const int checked = check_response(ops, shared);
    if (checked != 0)
        return checked;
    make_writable(path);
    const Before before(path);
    if (ops.data_to_file(path) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "error downloading to file: %s", path);
        remove_partial(path, before);
        return -1;
    }
    QX_LOG(QX_LOG_DEBUG, fn, "downloaded file: %s", path);
    if (unpack && qx_download_is_compressed(path) == 0) {
        const int rc = qx_download_decompress(path, nullptr);
        if (rc != 0) {
            QX_LOG(QX_LOG_ERROR, fn, "error decompressing: %s", path);
            return rc;
        }
        QX_LOG(QX_LOG_DEBUG, fn, "decompressed: %s", path);
        qx_file_remove(path);
    }
    return 0;
}

bool valid_target(const char* peer, const char* resource, const char* fn, const char* message)
{
    if (!peer || !resource || !peer[0] || !resource[0]) {
        QX_LOG(QX_LOG_ERROR, fn, "%s", message);
        return false;
    }
    return true;
}

// Peer and redirect count for a probe of the resource; false after logging.
bool prepare_probe(const Ops& ops, const char* peer, const char* resource, const char* fn)
{
    if (!valid_target(peer, resource, fn, "invalid peer or remote file name specified."))
        return false;
    QX_LOG(QX_LOG_DEBUG, fn, "attempting to probe file: %s", resource);
    if (ops.setpeer(peer) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "unable to setup transport.");
        return false;
    }
    if (ops.setredircount(0) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "unable to configure transport: redirects");
        return false;
    }
    if (ops.probe(resource) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "unable to contact peer: (%s).", peer);
        return false;
    }
    return true;
}

int exists(const Ops& ops, const char* peer, const char* resource)
{
    static const char* fn = "qx_download_exists";
    if (!prepare_probe(ops, peer, resource, fn))
        return -1;
    if (ops.is_success() == 0)
        return 0;
    QX_LOG(QX_LOG_ERROR, fn, "unable to locate resource on the peer.");
    QX_LOG(QX_LOG_DEBUG, fn, "unable to locate resource (%s) on the peer (%s)", resource, peer);
    return -1;
}

int notfound(const Ops& ops, const char* peer, const char* resource)
{
    static const char* fn = "qx_download_notfound";
    if (!prepare_probe(ops, peer, resource, fn))
        return -1;
    if (ops.is_success() == 0) {
        QX_LOG(QX_LOG_DEBUG, fn, "found remote resource: (%s)", resource);
        return -1;
    }
    if (ops.is_not_found() == 0)
        return 0;
    QX_LOG(QX_LOG_ERROR, fn, "error determining existence of remote resource: (%s)", resource);
    return -1;
}

int64_t size_of(const Ops& ops, const char* peer, const char* resource)
{
    static const char* fn = "qx_download_size";
    if (!prepare_probe(ops, peer, resource, fn))
        return -1;
    const int64_t length = ops.content_length();
    if (length < 0)
        QX_LOG(QX_LOG_ERROR, fn, "error getting file size");
    return length;
}

// Peer, redirect count and GET for a download; false after logging.
bool fetch(const Ops& ops, const char* peer, const char* resource, const char* fn)
{
    QX_LOG(QX_LOG_DEBUG, fn, "attempting to download file: %s", resource);
    if (ops.setpeer(peer) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "unable to setup transport.");
        return false;
    }
    if (ops.setredircount(kFileRedirects) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "unable to configure transport: redirects");
        return false;
    }
    if (ops.get(resource) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "unable to contact peer: (%s).", peer);
        return false;
    }
    return true;
}

int file(const Ops& ops, const char* peer, const char* resource, const char* path, bool unpack, bool shared)
{
    static const char* fn = "qx_download_file";
    if (!peer || !resource || !path || !peer[0] || !resource[0]) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid peer or file name specified.");
        return -1;
    }
    if (!fetch(ops, peer, resource, fn))
        return -1;
    return body_to_file(ops, path, unpack, shared);
}

int to_buffer(const Ops& ops, const char* peer, const char* resource, char* buffer, int32_t size, bool shared)
{
    static const char* fn = "qx_download_file_to_buffer";
    if (!peer || !peer[0]) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid peer specified");
        return -1;
    }
    if (!resource || !resource[0]) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid remote resource specified");
        return -1;
    }
    if (!buffer || size <= 0) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid input");
        return -1;
    }
    if (!fetch(ops, peer, resource, fn))
        return -1;
    if (check_response(ops, shared) != 0)
        return -1;
    uint32_t length = 0;
    if (ops.data(nullptr, &length) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "error downloading file.");
        QX_LOG(QX_LOG_ERROR, fn, "error downloading file: %s", resource);
        return -1;
    }
    if (length > static_cast<uint32_t>(size)) {
        QX_LOG(QX_LOG_ERROR, fn, "download buffer too small.");
        return -1;
    }
    if (ops.data(buffer, &length) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "error downloading file.");
        QX_LOG(QX_LOG_ERROR, fn, "error downloading file: %s", resource);
        return -1;
    }
    QX_LOG(QX_LOG_INFO, fn, "downloaded file: %s (%d bytes)", resource, static_cast<int>(length));
    return 0;
}

}  // namespace

int verify_file_download(qx_transport_handle* h)
{
    if (!h) {
        QX_LOG(QX_LOG_ERROR, "verify_file_download", "null handle");
        return -1;
    }
    return check_response(Ops{h}, false);
}

int verify_file_download_s() { return check_response(Ops{nullptr}, true); }

int qx_download_file_post(qx_transport_handle* h, const char* path, int unpack)
{
    if (!h) {
        QX_LOG(QX_LOG_ERROR, "qx_download_file_post", "null handle");
        return -1;
    }
    return body_to_file(Ops{h}, path, unpack == 1, false);
}

int qx_download_file(qx_transport_handle* h, const char* peer, const char* resource, const char* path, int unpack)
{
    if (!h) {
        QX_LOG(QX_LOG_ERROR, "qx_download_file", "null handle");
        return -1;
    }
    return file(Ops{h}, peer, resource, path, unpack == 1, false);
}

int qx_download_file_s(const char* peer, const char* resource, const char* path)
{
    return file(Ops{nullptr}, peer, resource, path, true, true);
}

int qx_download_file_to_buffer(qx_transport_handle* h, const char* peer, const char* resource, char* buffer,
                               int32_t size)
{
    if (!h) {
        QX_LOG(QX_LOG_ERROR, "qx_download_file_to_buffer", "null handle");
        return -1;
    }
    return to_buffer(Ops{h}, peer, resource, buffer, size, false);
}

int qx_download_file_to_buffer_s(const char* peer, const char* resource, char* buffer, int32_t size)
{
    return to_buffer(Ops{nullptr}, peer, resource, buffer, size, true);
}

int qx_download_exists(qx_transport_handle* h, const char* peer, const char* resource)
{
    if (!h) {
        QX_LOG(QX_LOG_ERROR, "qx_download_exists", "null handle");
        return -1;
    }
    return exists(Ops{h}, peer, resource);
}

int qx_download_exists_s(const char* peer, const char* resource) { return exists(Ops{nullptr}, peer, resource); }

int qx_download_notfound(qx_transport_handle* h, const char* peer, const char* resource)
{
    if (!h) {
        QX_LOG(QX_LOG_ERROR, "qx_download_notfound", "null handle");
        return -1;
    }
    return notfound(Ops{h}, peer, resource);
}

int qx_download_notfound_s(const char* peer, const char* resource) { return notfound(Ops{nullptr}, peer, resource); }

int64_t qx_download_size(qx_transport_handle* h, const char* peer, const char* resource)
{
    if (!h) {
        QX_LOG(QX_LOG_ERROR, "qx_download_size", "null handle");
        return -1;
    }
    return size_of(Ops{h}, peer, resource);
}

int64_t qx_download_size_s(const char* peer, const char* resource) { return size_of(Ops{nullptr}, peer, resource); }

int qx_download_uriencode_s(char* out, const char* in, uint32_t size) { return qx_transport_uriencode_s(out, in, size); }

int qx_download_is_compressed(const char* path)
{
    if (!path)
        return -1;
    return (strstr(path, ".gz") || strstr(path, ".zip")) ? 0 : -1;
}

int qx_download_decompress(const char* input, const char* output)
{
    static const char* fn = "qx_download_decompress";
    if (!input)
        return -1;
    gzFile in = gzopen(input, "rb");
    if (!in)
        return -1;
    std::string out_path;
    if (output) {
        out_path = output;
    } else {
        out_path.assign(input, qx_strnlen(input, QX_PATH_MAX - 1));
        const size_t dot = out_path.rfind('.');
        if (dot == std::string::npos) {
            gzclose(in);
            return -1;
        }
        out_path.resize(dot);
    }
    const int fd = qx_file_open(out_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        gzclose(in);
        return -1;
    }
    int result = 0;
    int64_t total = 0;
    char block[512];
    for (;;) {
        const int n = gzread(in, block, sizeof block);
        if (n == 0)
            break;
        total += n;
        if (n < 0 || total > kUnpackLimit || qx_file_write(fd, block, static_cast<uint32_t>(n)) != n) {
            result = -1;
            break;
        }
    }
    if (qx_file_close(fd) != 0)
        result = -1;
    gzclose(in);
    if (result != 0) {
        // What was unpacked so far is not the file: none is better than a cut one.
        QX_LOG(QX_LOG_DEBUG, fn, "unpacking failed: %s", input);
        unlink(out_path.c_str());
    }
    return result;
}
