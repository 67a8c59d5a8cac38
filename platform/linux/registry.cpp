// The registry store over SQLite.
//
// Schema (user_version 1):
//   keys(id, parent, name, folded)          parent 0 for the two stored roots
//   vals(key, name, folded, type, data)     data a BLOB, never NULL
// "folded" is the name upper-cased unit by unit; lookups compare it with "=",
// so no caller text ever acts as a pattern. Every name and every datum goes in
// as a bound parameter.
#include "platform/registry.h"

#include "platform/folders.h"
#include "platform/os_version.h"

#include <fcntl.h>
#include <locale.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace plat::reg {
namespace {

// These ids are the rows that kSchema inserts for the two stored roots, so the constants and the
// schema must change together.
constexpr int64_t kMachineId = 1;
constexpr int64_t kUsersId = 2;
constexpr int kSchemaVersion = 1;
constexpr int kBusyTimeoutMs = 2000;
constexpr size_t kMaxValueName = 16383;
// Splits the handle space: values from here up name predefined keys, values below are handles
// issued by new_handle.
constexpr uintptr_t kPredefinedFirst = 0x80000000u;

const char16_t kWow64Node[] = u"WOW6432Node";

// What an open handle stands for. path is counted from root and already holds any inserted
// kWow64Node, so it can be walked or extended as it is. id stays 0 until the key has been found or
// created.
struct KeyObj {
    int64_t id = 0;
    int64_t root = kMachineId;
    std::vector<std::u16string> path;  // components below the root
    uint32_t access = 0;
    bool view32 = true;
};

// The one store of the process. mu guards every field and also the SQLite connection, which is
// opened without a mutex of its own; each interface function that touches the store holds it for
// its whole run.
struct Store {
    std::mutex mu;
    sqlite3* db = nullptr;
    std::string path;
    bool writable = false;
    // Owner of the database file as last opened; open_for_write compares the calling thread with
    // it.
    uid_t owner = 0;
    std::unordered_map<uintptr_t, KeyObj> handles;
    // Starts at 1 so that a handle is never null, the value open_key and create_key leave in *out
    // on failure.
    uintptr_t next_handle = 1;
};

Store& store()
{
    // Never destroyed: threads may still use it while the process exits.
    static Store* s = new Store;
    return *s;
}

// Linux keeps credentials per thread, so the effective uid is asked for at each use. A thread
// acting for another user is then judged, and given its HKEY_CURRENT_USER, by that user.
uid_t thread_euid() { return static_cast<uid_t>(syscall(SYS_geteuid)); }
uid_t process_uid() { return static_cast<uid_t>(syscall(SYS_getuid)); }

bool is_64bit_os()
{
    // Worked out once and kept. If the machine name cannot be read the answer is false, and
    // redirect then changes nothing.
    static const bool answer = [] {
        char machine[65];
        if (plat_os_machine(machine, sizeof machine) != 0)
            return false;
        return strcmp(machine, "x86_64") == 0 || strcmp(machine, "amd64") == 0 ||
               strcmp(machine, "aarch64") == 0 || strcmp(machine, "ia64") == 0;
    }();
    return answer;
}

// ---- names ---------------------------------------------------------------------

locale_t unicode_locale()
{
    // Made once and never freed. It is null when the system has no C.UTF-8 locale; fold_unit then
    // folds ASCII letters alone.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

bool is_surrogate(char16_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Maps one unit to exactly one unit, so folding never changes a length: 'a' (0x61) becomes 0x41.
// Surrogates, and letters whose upper case does not fit one unit, stay as they are. The results
// are stored in the folded columns, so a change here would hide existing names that fold
// differently from then on.
char16_t fold_unit(char16_t c)
{
    if (c < 0x80)
        return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
    if (is_surrogate(c))
        return c;
    locale_t loc = unicode_locale();
    if (loc == static_cast<locale_t>(nullptr))
        return c;
    wint_t up = towupper_l(static_cast<wint_t>(c), loc);
    if (up > 0xFFFF || is_surrogate(static_cast<char16_t>(up)))
        return c;
    return static_cast<char16_t>(up);
}

std::u16string fold(std::u16string_view name)
{
    std::u16string out(name);
    for (auto& c : out)
        c = fold_unit(c);
    return out;
}

// Comparing the sizes first is sound because folding keeps the length.
bool same_name(std::u16string_view a, std::u16string_view b)
{
    return a.size() == b.size() && fold(a) == fold(b);
}

// Well-formed UTF-16 without NUL: SQLite's own conversion to its UTF-8 text is
// then exact.
bool valid_name(std::u16string_view name)
{
    // Surrogates must come as a high unit followed by a low one: D83D DE00 passes, D83D alone or
    // DE00 first fails. An empty name passes; split_path refuses empty components itself.
    for (size_t i = 0; i < name.size(); ++i) {
        char16_t c = name[i];
        if (c == 0)
            return false;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= name.size() || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF)
                return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

// Appends the components to whatever out already holds, which is how a path is continued from its
// parent. "A\B\" gives A and B, as one trailing backslash is dropped; "A\\B" has an empty part and
// gives ERROR_BAD_PATHNAME, as does a lone backslash. An empty sub adds nothing and names the
// parent itself. On an error out may already hold some of the parts.
int32_t split_path(std::u16string_view sub, std::vector<std::u16string>& out)
{
    if (sub.empty())
        return ERROR_SUCCESS;
    if (sub.back() == u'\\')
        sub.remove_suffix(1);
    size_t start = 0;
    for (;;) {
        size_t end = sub.find(u'\\', start);
        std::u16string_view part =
            sub.substr(start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start);
        if (part.empty())
            return ERROR_BAD_PATHNAME;
        if (part.size() > kMaxKeyName || !valid_name(part))
            return ERROR_INVALID_PARAMETER;
        out.emplace_back(part);
        if (end == std::u16string_view::npos)
            break;
        start = end + 1;
    }
    return ERROR_SUCCESS;
}

// An empty name is accepted here, unlike an empty key component.
int32_t check_value_name(std::u16string_view name)
{
    if (name.size() > kMaxValueName || !valid_name(name))
        return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

// The 32-bit view of HKEY_LOCAL_MACHINE\SOFTWARE lies in its WOW6432Node.
void redirect(KeyObj& k)
{
    // {SOFTWARE, Foo} becomes {SOFTWARE, WOW6432Node, Foo}. Nothing changes below the users root,
    // on a 32-bit system or in the 64-bit view.
    if (!k.view32 || !is_64bit_os() || k.root != kMachineId || k.path.empty())
        return;
    if (!same_name(k.path[0], u"SOFTWARE"))
        return;
    // Makes a second call harmless: a path continued from an already redirected parent must not
    // get the node twice.
    if (k.path.size() >= 2 && same_name(k.path[1], kWow64Node))
        return;
    k.path.insert(k.path.begin() + 1, kWow64Node);
}

// ---- statements -------------------------------------------------------------

class Stmt {
public:
    // Errors are held back until step: a failed prepare leaves st_ null, a failed bind sets
    // failed_, and in both cases step returns SQLITE_ERROR. Callers can therefore chain binds and
    // check only the result of step. Parameters count from 1, columns from 0.
    Stmt(sqlite3* db, const char* sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK)
            st_ = nullptr;
    }
    ~Stmt() { sqlite3_finalize(st_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    bool ok() const { return st_ != nullptr; }
    Stmt& bind(int i, int64_t v)
    {
        if (st_ != nullptr && sqlite3_bind_int64(st_, i, v) != SQLITE_OK)
            failed_ = true;
        return *this;
    }
    // The length goes in as bytes, two for each unit. SQLITE_TRANSIENT makes SQLite copy the text
    // at once, so a temporary such as fold(part) may be passed.
    Stmt& bind(int i, std::u16string_view text)
    {
        // SQLite reads the units as they lie in memory: little-endian here.
        if (st_ != nullptr &&
            sqlite3_bind_text16(st_, i, text.data(), static_cast<int>(text.size() * 2), SQLITE_TRANSIENT) !=
                SQLITE_OK)
            failed_ = true;
        return *this;
    }
    Stmt& bind_blob(int i, const uint8_t* data, uint32_t size)
    {
        if (st_ == nullptr)
            return *this;
        // Binding a null pointer would store NULL, which the data column forbids, so an empty
        // value goes in as a blob of length zero.
        int rc = size == 0 ? sqlite3_bind_zeroblob(st_, i, 0)
                           : sqlite3_bind_blob(st_, i, data, static_cast<int>(size), SQLITE_TRANSIENT);
        if (rc != SQLITE_OK)
            failed_ = true;
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int step()
    {
        if (st_ == nullptr || failed_)
            return SQLITE_ERROR;
        return sqlite3_step(st_);
    }
    // The column readers are valid only after step has returned SQLITE_ROW, and until the next
    // step.
    int64_t int_at(int col) { return sqlite3_column_int64(st_, col); }
    std::u16string text_at(int col)
    {
        // The text is fetched before its size, since the fetch may convert it to UTF-16 and the
        // byte count must be that of the converted text. Ten bytes make five units.
        const void* p = sqlite3_column_text16(st_, col);
        int n = sqlite3_column_bytes16(st_, col);
        if (p == nullptr || n <= 0)
            return {};
        return std::u16string(static_cast<const char16_t*>(p), static_cast<size_t>(n) / 2);
    }
    std::vector<uint8_t> blob_at(int col)
    {
        const void* p = sqlite3_column_blob(st_, col);
        int n = sqlite3_column_bytes(st_, col);
        if (p == nullptr || n <= 0)
            return {};
        const uint8_t* b = static_cast<const uint8_t*>(p);
        return std::vector<uint8_t>(b, b + n);
    }

private:
    sqlite3_stmt* st_ = nullptr;
    bool failed_ = false;
};

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

class Transaction {
public:
    // BEGIN IMMEDIATE takes the write lock at once. Waiting for another process then happens here,
    // under the busy timeout, and not halfway through the changes.
    explicit Transaction(sqlite3* db) : db_(db), open_(exec(db, "BEGIN IMMEDIATE")) {}
    // An early return between begin and commit undoes everything done so far.
    ~Transaction()
    {
        if (open_)
            exec(db_, "ROLLBACK");
    }
    bool ok() const { return open_; }
    bool commit()
    {
        if (!open_)
            return false;
        // Cleared first so that the destructor does not roll back again. A failed COMMIT can leave
        // the transaction open, hence the explicit ROLLBACK below.
        open_ = false;
        if (exec(db_, "COMMIT"))
            return true;
        exec(db_, "ROLLBACK");
        return false;
    }

private:
    sqlite3* db_;
    bool open_;
};

// ---- the store file -----------------------------------------------------------

bool trusted_owner(uid_t uid) { return uid == 0 || uid == process_uid(); }

// Root or the process's own real user must own the entry, and neither group nor others may write
// it: 0755 & 022 is 0 and passes, 0775 & 022 is 020 and does not.
bool trusted(const struct stat& st) { return trusted_owner(st.st_uid) && (st.st_mode & 022) == 0; }

// The handles survive this, as they hold ids and paths and nothing of the connection. Statements
// must be finalized before, because sqlite3_close refuses to close while one is left.
void close_db(Store& s)
{
    if (s.db != nullptr)
        sqlite3_close(s.db);
    s.db = nullptr;
    s.writable = false;
}

// UNIQUE(parent, folded) forbids two sibling keys that differ only in case, and the primary key of
// vals does the same for values. The statements can be run again without harm, which matters when
// two processes find a new file at the same time.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL,"
    " name TEXT NOT NULL, folded TEXT NOT NULL, UNIQUE(parent, folded));"
    "CREATE TABLE IF NOT EXISTS vals(key INTEGER NOT NULL, name TEXT NOT NULL,"
    " folded TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, folded));"
    "INSERT OR IGNORE INTO keys VALUES(1, 0, 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE'),"
    " (2, 0, 'HKEY_USERS', 'HKEY_USERS');"
    "PRAGMA user_version = 1;";

// Opens (or, with create, makes) the store; with write, opened for writing.
int32_t open_store(Store& s, bool write, bool create)
{
    std::string path;
    if (!store_path(path))
        return ERROR_BADDB;
    // An open connection is reused while the path is the same. A writable one also serves reads,
    // but a read-only one is closed and reopened when a write is asked for.
    if (s.db != nullptr && s.path == path && (!write || s.writable))
        return ERROR_SUCCESS;
    close_db(s);
    s.path = path;

    std::string dir = path.substr(0, path.rfind('/'));
    struct stat st;
    // lstat does not follow a link, so a symbolic link in place of the directory fails the S_ISDIR
    // test below.
    if (lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT || !create)
            return ERROR_FILE_NOT_FOUND;
        if (!make_dirs(dir, 0755) || lstat(dir.c_str(), &st) != 0)
            return ERROR_CANTWRITE;
    }
    if (!S_ISDIR(st.st_mode) || !trusted(st))
        return ERROR_ACCESS_DENIED;

    // O_NONBLOCK keeps the open from hanging if a FIFO lies at the path; the S_ISREG test then
    // turns it away.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT && create) {
        // O_EXCL makes sure that the file is really new. If another process creates it in between,
        // this call fails and the caller gets ERROR_ACCESS_DENIED. The umask may have removed bits
        // from 0644, so fchmod sets them again and other users can read the store.
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0)
            fchmod(fd, 0644);
    }
    if (fd < 0)
        return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && trusted(st);
    close(fd);
    if (!ok)
        return ERROR_ACCESS_DENIED;
    s.owner = st.st_uid;

    int flags = (write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOFOLLOW |
                SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &s.db, flags, nullptr) != SQLITE_OK) {
        close_db(s);
        return write ? ERROR_ACCESS_DENIED : ERROR_BADDB;
    }
    sqlite3_busy_timeout(s.db, kBusyTimeoutMs);
    // SQLite may fall back to read-only when the file cannot be opened for writing and still
    // report success, so the connection is asked what it became.
    s.writable = write && sqlite3_db_readonly(s.db, "main") == 0;
    if (write && !s.writable) {
        close_db(s);
        return ERROR_ACCESS_DENIED;
    }

    int version = -1;
    {
        // The block finalizes the statement before any close_db further down.
        Stmt q(s.db, "PRAGMA user_version");
        if (q.step() == SQLITE_ROW)
            version = static_cast<int>(q.int_at(0));
    }
    if (version == 0 && s.writable) {
        Transaction t(s.db);
        if (!t.ok() || !exec(s.db, kSchema) || !t.commit()) {
            close_db(s);
            return ERROR_CANTWRITE;
        }
        version = kSchemaVersion;
    }
    if (version == 0) {
        // An empty file that we may not fill is an empty registry.
        close_db(s);
        return ERROR_FILE_NOT_FOUND;
    }
    if (version != kSchemaVersion) {
        close_db(s);
        return ERROR_BADDB;
    }
    return ERROR_SUCCESS;
}

int32_t open_for_read(Store& s) { return open_store(s, false, false); }

// Opens the store for writing and checks that the calling thread may write.
int32_t open_for_write(Store& s)
{
    int32_t rc = open_store(s, true, true);
    // To callers ERROR_FILE_NOT_FOUND means a missing key, so a store that cannot be reached for
    // writing is reported as denied access instead.
    if (rc != ERROR_SUCCESS)
        return rc == ERROR_FILE_NOT_FOUND ? ERROR_ACCESS_DENIED : rc;
    // Needed on each write, not just at opening: the connection is shared by all threads, and
    // SQLite does not look again at who is calling.
    uid_t euid = thread_euid();
    if (euid != 0 && euid != s.owner)
        return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

bool wants_write(uint32_t access)
{
    // One of these bits is enough to open the store for writing, so asking for such access fails
    // when the key is opened and not later at the first write.
    return (access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | KEY_DELETE | 0x00040000u |
                      0x00080000u)) != 0;
}

// ---- keys ----------------------------------------------------------------------

bool is_predefined(HKEY h) { return reinterpret_cast<uintptr_t>(h) >= kPredefinedFirst; }

// The root and path of a predefined key; false for one that does not exist here.
bool predefined(HKEY h, KeyObj& out)
{
    // Fills root and path without touching the database, so success does not mean that the key
    // exists; walk finds that out. Predefined keys carry full access, which is why the per-handle
    // access checks let them through.
    out = KeyObj{};
    out.access = KEY_ALL_ACCESS;
    switch (reinterpret_cast<uintptr_t>(h)) {
    case 0x80000000u:
        out.path = {u"SOFTWARE", u"Classes"};
        return true;
    case 0x80000001u: {
        out.root = kUsersId;
        std::string sid = user_sid(thread_euid());
        // The SID consists of ASCII characters only, so widening it character by character is
        // exact.
        out.path = {std::u16string(sid.begin(), sid.end())};
        return true;
    }
    case 0x80000002u:
        return true;
    case 0x80000003u:
        out.root = kUsersId;
        return true;
    case 0x80000005u:
        out.path = {u"SYSTEM", u"CurrentControlSet", u"Hardware Profiles", u"Current"};
        return true;
    default:
        return false;
    }
}

// The id of the key at the path; 0 when some key of it is missing, -1 on a
// failed read.
int64_t walk(Store& s, const KeyObj& k)
{
    // Goes down one key at a time from the root, the id found becoming the parent of the next
    // lookup. An empty path returns the root's id without a query.
    int64_t id = k.root;
    for (const auto& part : k.path) {
        Stmt q(s.db, "SELECT id FROM keys WHERE parent = ?1 AND folded = ?2");
        q.bind(1, id).bind(2, fold(part));
        int rc = q.step();
        if (rc == SQLITE_DONE)
            return 0;
        if (rc != SQLITE_ROW)
            return -1;
        id = q.int_at(0);
    }
    return id;
}

// A handle keeps its id while another handle or process may delete the row, so the id is checked
// before each use. This tells a deleted key from a failed read.
int32_t alive(Store& s, int64_t id)
{
    Stmt q(s.db, "SELECT 1 FROM keys WHERE id = ?1");
    q.bind(1, id);
    int rc = q.step();
    if (rc == SQLITE_ROW)
        return ERROR_SUCCESS;
    return rc == SQLITE_DONE ? ERROR_KEY_DELETED : ERROR_CANTREAD;
}

// The key a handle stands for, with its id; the store must be open.
int32_t key_of(Store& s, HKEY h, KeyObj& out)
{
    // A predefined key is looked up anew on each call and may be absent, such as HKEY_CURRENT_USER
    // for a user with no key yet; that gives ERROR_FILE_NOT_FOUND. For an issued handle the stored
    // copy is used once its row is known to exist.
    if (is_predefined(h)) {
        if (!predefined(h, out))
            return ERROR_INVALID_HANDLE;
        int64_t id = walk(s, out);
        if (id < 0)
            return ERROR_CANTREAD;
        if (id == 0)
            return ERROR_FILE_NOT_FOUND;
        out.id = id;
        return ERROR_SUCCESS;
    }
    auto it = s.handles.find(reinterpret_cast<uintptr_t>(h));
    if (it == s.handles.end())
        return ERROR_INVALID_HANDLE;
    out = it->second;
    return alive(s, out.id);
}

// The key below parent that sub names, in the view the access asks for.
int32_t target_of(Store& s, HKEY parent, std::u16string_view sub, uint32_t access, KeyObj& out)
{
    // Works out the path only: the parent's components followed by those of sub, then redirected.
    // It leaves id at 0; the caller must walk the path or create it. The walk starts again from
    // the root even when the parent is an open handle.
    if (is_predefined(parent)) {
        if (!predefined(parent, out))
            return ERROR_INVALID_HANDLE;
    } else {
        auto it = s.handles.find(reinterpret_cast<uintptr_t>(parent));
        if (it == s.handles.end())
            return ERROR_INVALID_HANDLE;
        out = it->second;
        int32_t rc = alive(s, out.id);
        if (rc != ERROR_SUCCESS)
            return rc;
    }
    int32_t rc = split_path(sub, out.path);
    if (rc != ERROR_SUCCESS)
        return rc;
    // The 64-bit flag wins if both are given. With neither, the view comes from the parent: the
    // one its handle was opened with, or the 32-bit view for a predefined key.
    if (access & KEY_WOW64_64KEY)
        out.view32 = false;
    else if (access & KEY_WOW64_32KEY)
        out.view32 = true;
    redirect(out);
    // The view flags have done their work in view32 and are not kept as access rights.
    out.access = access & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
    out.id = 0;
    return ERROR_SUCCESS;
}

HKEY new_handle(Store& s, KeyObj k)
{
    // Issued values stay from 1 up to just below kPredefinedFirst, so they can be taken neither
    // for null nor for a predefined key.
    uintptr_t h = s.next_handle++;
    if (s.next_handle >= kPredefinedFirst)
        s.next_handle = 1;
    s.handles[h] = std::move(k);
    return reinterpret_cast<HKEY>(h);
}

// Looks at the access given when the handle was opened. The rights of the calling thread are a
// separate check, made in open_for_write.
bool may_write_key(const KeyObj& k) { return (k.access & KEY_SET_VALUE) != 0; }

// Direct children only. A null pointer skips its query, so callers pay just for the count they
// need.
int32_t count_children(Store& s, int64_t id, uint32_t* subkeys, uint32_t* values)
{
    if (subkeys != nullptr) {
        Stmt q(s.db, "SELECT count(*) FROM keys WHERE parent = ?1");
        q.bind(1, id);
        if (q.step() != SQLITE_ROW)
            return ERROR_CANTREAD;
        *subkeys = static_cast<uint32_t>(q.int_at(0));
    }
    if (values != nullptr) {
        Stmt q(s.db, "SELECT count(*) FROM vals WHERE key = ?1");
        q.bind(1, id);
        if (q.step() != SQLITE_ROW)
            return ERROR_CANTREAD;
        *values = static_cast<uint32_t>(q.int_at(0));
    }
    return ERROR_SUCCESS;
}

// The key below parent for a deletion; refuses a predefined key itself.
int32_t deletion_target(Store& s, HKEY parent, std::u16string_view sub, KeyObj& k)
{
    // Opens the store for writing, resolves the key and leaves its id in k; the three deleting
    // functions build on it and hold the lock meanwhile.
    int32_t rc = open_for_write(s);
    if (rc != ERROR_SUCCESS)
        return rc;
    size_t base = 0;
    if (is_predefined(parent)) {
        KeyObj root;
        if (!predefined(parent, root))
            return ERROR_INVALID_HANDLE;
        // The number of components that belong to the predefined key itself. For HKEY_CURRENT_USER
        // it is 1: an empty sub leaves the path at 1 and is refused, while "Software" makes it 2
        // and goes on.
        base = root.path.size();
    }
    rc = target_of(s, parent, sub, 0, k);
    if (rc != ERROR_SUCCESS)
        return rc;
    int64_t id = walk(s, k);
    if (id < 0)
        return ERROR_CANTREAD;
    if (id == 0)
        return ERROR_FILE_NOT_FOUND;
    // A predefined key itself stays, whatever it stands for.
    if (k.path.size() <= base || id == kMachineId || id == kUsersId)
        return ERROR_ACCESS_DENIED;
    k.id = id;
    return ERROR_SUCCESS;
}

}  // namespace

// ---- interface ------------------------------------------------------------------

bool store_path(std::string& out)
{
    std::string root;
    if (!root_prefix(root))
        return false;
    out = root + "/var/lib/lukova/registry.db";
    return true;
}

std::string user_sid(uid_t uid)
{
    // Uid 1000 gives "S-1-22-1-1000". The result names the user's key below HKEY_USERS, so
    // changing the form would cut users off from the settings they have stored.
    if (uid == 0)
        return "S-1-5-18";
    return "S-1-22-1-" + std::to_string(uid);
}

// Finds an existing key and never creates one. A store file that does not exist yet gives
// ERROR_FILE_NOT_FOUND, the same as a missing key, so a reader need not tell the two apart.
int32_t open_key(HKEY parent, std::u16string_view sub, uint32_t access, HKEY* out)
{
    if (out == nullptr)
        return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mu);
    int32_t rc = wants_write(access) ? open_for_write(s) : open_for_read(s);
    if (rc != ERROR_SUCCESS)
        return rc;
    KeyObj k;
    rc = target_of(s, parent, sub, access, k);
    if (rc != ERROR_SUCCESS)
        return rc;
    int64_t id = walk(s, k);
    if (id < 0)
        return ERROR_CANTREAD;
    if (id == 0)
        return ERROR_FILE_NOT_FOUND;
    k.id = id;
    *out = new_handle(s, std::move(k));
    return ERROR_SUCCESS;
}

int32_t open_current_user(uint32_t access, HKEY* out)
{
    // Resolves to the key of the calling thread's effective user at this moment; the handle stays
    // with that user even if the thread changes identity later.
    return open_key(HKEY_CURRENT_USER, u"", access, out);
}

// Opens the key if it is there and otherwise creates it with all its missing parents. The handle
// gets the access asked for in either case.
int32_t create_key(HKEY parent, std::u16string_view sub, uint32_t access, HKEY* out, bool* created)
{
    if (out == nullptr)
        return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    if (created != nullptr)
        *created = false;
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mu);
    int32_t rc = open_for_write(s);
    if (rc != ERROR_SUCCESS)
        return rc;
    if (!is_predefined(parent)) {
        // An issued handle must have been opened with KEY_CREATE_SUB_KEY. An unknown handle passes
        // through here and is refused by target_of with ERROR_INVALID_HANDLE.
        auto it = s.handles.find(reinterpret_cast<uintptr_t>(parent));
        if (it != s.handles.end() && (it->second.access & KEY_CREATE_SUB_KEY) == 0)
            return ERROR_ACCESS_DENIED;
    }
    KeyObj k;
    rc = target_of(s, parent, sub, access, k);
    if (rc != ERROR_SUCCESS)
        return rc;

    // One transaction covers the whole path, so a failure on the way leaves no half-made chain of
    // parents.
    Transaction t(s.db);
    if (!t.ok())
        return ERROR_CANTWRITE;
    int64_t id = k.root;
    // Tells whether the last component was new. With only A present, "A\B\C" inserts B and C and
    // ends true; when the whole path exists it stays false.
    bool made = false;
    for (const auto& part : k.path) {
        Stmt q(s.db, "SELECT id FROM keys WHERE parent = ?1 AND folded = ?2");
        q.bind(1, id).bind(2, fold(part));
        int r = q.step();
        if (r == SQLITE_ROW) {
            id = q.int_at(0);
            made = false;
            continue;
        }
        if (r != SQLITE_DONE)
            return ERROR_CANTREAD;
        // name keeps the caller's spelling for enumeration, while folded is what lookups compare.
        Stmt ins(s.db, "INSERT INTO keys(parent, name, folded) VALUES(?1, ?2, ?3)");
        ins.bind(1, id).bind(2, part).bind(3, fold(part));
        if (ins.step() != SQLITE_DONE)
            return ERROR_CANTWRITE;
        // The rowid belongs to this connection, and the lock keeps other threads from inserting
        // between the two calls. It becomes the parent of the next component.
        id = sqlite3_last_insert_rowid(s.db);
        made = true;
    }
    if (!t.commit())
        return ERROR_CANTWRITE;
    // The handle is issued after the commit, so none can refer to a key that was rolled back.
    k.id = id;
    if (created != nullptr)
        *created = made;
    *out = new_handle(s, std::move(k));
    return ERROR_SUCCESS;
}

int32_t close_key(HKEY key)
{
    // Predefined keys have no entry to release, so closing one succeeds and does nothing. A second
    // close of an issued handle gives ERROR_INVALID_HANDLE.
    if (is_predefined(key))
        return ERROR_SUCCESS;
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.handles.erase(reinterpret_cast<uintptr_t>(key)) == 1 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

int32_t query_value(HKEY key, std::u16string_view name, uint32_t* type, uint8_t* data, uint32_t* size)
{
    // A buffer without a size could not be bounded. A size without a buffer is fine and asks how
    // much room is needed.
    if (data != nullptr && size == nullptr)
        return ERROR_INVALID_PARAMETER;
    int32_t rc = check_value_name(name);
    if (rc != ERROR_SUCCESS)
        return rc;
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mu);
    if ((rc = open_for_read(s)) != ERROR_SUCCESS)
        return rc;
    KeyObj k;
    if ((rc = key_of(s, key, k)) != ERROR_SUCCESS)
        return rc;
    Stmt q(s.db, "SELECT type, data FROM vals WHERE key = ?1 AND folded = ?2");
    q.bind(1, k.id).bind(2, fold(name));
    int r = q.step();
    if (r == SQLITE_DONE)
        return ERROR_FILE_NOT_FOUND;
    if (r != SQLITE_ROW)
        return ERROR_CANTREAD;
    uint32_t t = static_cast<uint32_t>(q.int_at(0));
    std::vector<uint8_t> bytes = q.blob_at(1);
    // Set before the size check, so the caller learns the type even when the buffer turns out too
    // small.
    if (type != nullptr)
        *type = t;
    uint32_t n = static_cast<uint32_t>(bytes.size());
    if (data == nullptr) {
        if (size != nullptr)
            *size = n;
        return ERROR_SUCCESS;
    }
    // For a value of 10 bytes and *size 4, *size becomes 10, data stays untouched and the caller
    // can retry with a larger buffer.
    if (*size < n) {
        *size = n;
        return ERROR_MORE_DATA;
    }
    // An empty vector may return a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (n > 0)
        memcpy(data, bytes.data(), n);
    *size = n;
    return ERROR_SUCCESS;
}

int32_t set_value(HKEY key, std::u16string_view name, uint32_t type, const uint8_t* data, uint32_t size)
{
    // A null pointer with size 0 is valid and stores an empty value.
    if (data == nullptr && size != 0)
        return ERROR_INVALID_PARAMETER;
    int32_t rc = check_value_name(name);
    if (rc != ERROR_SUCCESS)
        return rc;
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mu);
    if ((rc = open_for_write(s)) != ERROR_SUCCESS)
        return rc;
    KeyObj k;
    if ((rc = key_of(s, key, k)) != ERROR_SUCCESS)
        return rc;
    // The handle must have been opened with KEY_SET_VALUE, whatever rights the thread has on the
    // store.
    if (!may_write_key(k))
        return ERROR_ACCESS_DENIED;
    // A value keeps the spelling of its name from when it was first written.
    Stmt q(s.db,
           "INSERT INTO vals(key, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
           " ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data");
    q.bind(1, k.id).bind(2, name).bind(3, fold(name)).bind(4, static_cast<int64_t>(type)).bind_blob(5, data, size);
    return q.step() == SQLITE_DONE ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

int32_t delete_value(HKEY key, std::u16string_view name)
{
    int32_t rc = check_value_name(name);
    if (rc != ERROR_SUCCESS)
        return rc;
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mu);
    if ((rc = open_for_write(s)) != ERROR_SUCCESS)
        return rc;
    KeyObj k;
    if ((rc = key_of(s, key, k)) != ERROR_SUCCESS)
        return rc;
    if (!may_write_key(k))
        return ERROR_ACCESS_DENIED;
    Stmt q(s.db, "DELETE FROM vals WHERE key = ?1 AND folded = ?2");
    q.bind(1, k.id).bind(2, fold(name));
    if (q.step() != SQLITE_DONE)
        return ERROR_CANTWRITE;
    // The DELETE also succeeds when it matches no row, so the count of changed rows shows whether
    // the value existed.
    return sqlite3_changes(s.db) > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

// Either pointer may be null when that count is not wanted.
int32_t query_info(HKEY key, uint32_t* subkeys, uint32_t* values)
{
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mu);
    int32_t rc = open_for_read(s);
    if (rc != ERROR_SUCCESS)
        return rc;
    KeyObj k;
    if ((rc = key_of(s, key, k)) != ERROR_SUCCESS)
        return rc;
    return count_children(s, k.id, subkeys, values);
}

// Each call runs a fresh query sorted by folded name, so an index holds only while the keys stay
// the same. With A, B and C, deleting A after reading index 0 makes index 1 return C and skips B;
// a caller that deletes should ask for index 0 again.
int32_t enum_key(HKEY key, uint32_t index, std::u16string* name)
{
    if (name == nullptr)
        return ERROR_INVALID_PARAMETER;
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mu);
    int32_t rc = open_for_read(s);
    if (rc != ERROR_SUCCESS)
        return rc;
    KeyObj k;
    if ((rc = key_of(s, key, k)) != ERROR_SUCCESS)
        return rc;
    Stmt q(s.db, "SELECT name FROM keys WHERE parent = ?1 ORDER BY folded LIMIT 1 OFFSET ?2");
    q.bind(1, k.id).bind(2, static_cast<int64_t>(index));
    int r = q.step();
    if (r == SQLITE_DONE)
        return ERROR_NO_MORE_ITEMS;
    if (r != SQLITE_ROW)
        return ERROR_CANTREAD;
    *name = q.text_at(0);
    return ERROR_SUCCESS;
}

// Works like enum_key, but on values. Each output may be null, so a caller can ask for the names
// alone.
int32_t enum_value(HKEY key, uint32_t index, std::u16string* name, uint32_t* type, std::vector<uint8_t>* data)
{
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mu);
    int32_t rc = open_for_read(s);
    if (rc != ERROR_SUCCESS)
        return rc;
    KeyObj k;
    if ((rc = key_of(s, key, k)) != ERROR_SUCCESS)
        return rc;
    Stmt q(s.db, "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY folded LIMIT 1 OFFSET ?2");
    q.bind(1, k.id).bind(2, static_cast<int64_t>(index));
    int r = q.step();
    if (r == SQLITE_DONE)
        return ERROR_NO_MORE_ITEMS;
    if (r != SQLITE_ROW)
        return ERROR_CANTREAD;
    if (name != nullptr)
        *name = q.text_at(0);
    if (type != nullptr)
        *type = static_cast<uint32_t>(q.int_at(1));
    if (data != nullptr)
        *data = q.blob_at(2);
    return ERROR_SUCCESS;
}

// Deletes a key together with its values, but only when it has no subkeys; otherwise the answer is
// ERROR_ACCESS_DENIED and nothing changes.
int32_t delete_key(HKEY parent, std::u16string_view sub)
{
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mu);
    KeyObj k;
    int32_t rc = deletion_target(s, parent, sub, k);
    if (rc != ERROR_SUCCESS)
        return rc;
    uint32_t subkeys = 0;
    if ((rc = count_children(s, k.id, &subkeys, nullptr)) != ERROR_SUCCESS)
        return rc;
    if (subkeys > 0)
        return ERROR_ACCESS_DENIED;
    Transaction t(s.db);
    Stmt dv(s.db, "DELETE FROM vals WHERE key = ?1");
    Stmt dk(s.db, "DELETE FROM keys WHERE id = ?1");
    dv.bind(1, k.id);
    dk.bind(1, k.id);
    // The tests run from left to right and stop at the first failure; t then rolls back, so values
    // are never lost while their key remains.
    if (!t.ok() || dv.step() != SQLITE_DONE || dk.step() != SQLITE_DONE || !t.commit())
        return ERROR_CANTWRITE;
    return ERROR_SUCCESS;
}

// Deletes the key with everything below it. Unlike delete_key, it does not mind subkeys.
int32_t shell_delete_key(HKEY parent, std::u16string_view sub)
{
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mu);
    KeyObj k;
    int32_t rc = deletion_target(s, parent, sub, k);
    if (rc != ERROR_SUCCESS)
        return rc;
    // UNION, not UNION ALL: a store whose parents form a loop still ends.
    Transaction t(s.db);
    // Values must go first: both statements find the tree through the keys table, and once those
    // rows are deleted the ids of the lower keys could no longer be found.
    Stmt dv(s.db,
            "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION SELECT keys.id FROM keys JOIN tree"
            " ON keys.parent = tree.id) DELETE FROM vals WHERE key IN (SELECT id FROM tree)");
    Stmt dk(s.db,
            "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION SELECT keys.id FROM keys JOIN tree"
            " ON keys.parent = tree.id) DELETE FROM keys WHERE id IN (SELECT id FROM tree)");
    dv.bind(1, k.id);
    dk.bind(1, k.id);
    if (!t.ok() || dv.step() != SQLITE_DONE || dk.step() != SQLITE_DONE || !t.commit())
        return ERROR_CANTWRITE;
    return ERROR_SUCCESS;
}

// Refuses a key that has subkeys or values. Nothing but the key's own row is left to remove, so a
// single statement does it without an explicit transaction.
int32_t shell_delete_empty_key(HKEY parent, std::u16string_view sub)
{
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mu);
    KeyObj k;
    int32_t rc = deletion_target(s, parent, sub, k);
    if (rc != ERROR_SUCCESS)
        return rc;
    uint32_t subkeys = 0, values = 0;
    if ((rc = count_children(s, k.id, &subkeys, &values)) != ERROR_SUCCESS)
        return rc;
    if (subkeys > 0 || values > 0)
        return ERROR_ACCESS_DENIED;
    Stmt dk(s.db, "DELETE FROM keys WHERE id = ?1");
    dk.bind(1, k.id);
    return dk.step() == SQLITE_DONE ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

int32_t shell_dll_get_version(DllVersionInfo* info)
{
    constexpr int32_t kInvalidArg = static_cast<int32_t>(0x80070057u);
    // The caller must set cbSize before the call; any other size is refused before a field is
    // written. This function returns 0 or a negative failure value, not one of the ERROR_ codes
    // used above.
    if (info == nullptr || info->cbSize != sizeof(DllVersionInfo))
        return kInvalidArg;
    info->dwMajorVersion = 6;
    info->dwMinorVersion = 0;
    info->dwBuildNumber = 0;
    info->dwPlatformID = 2;  // DLLVER_PLATFORM_NT
    return 0;
}

// Looks the code up in a fixed table and ends the text with a line break: 5 gives "Access is
// denied." followed by "\r\n". For a code not in the table it returns false and leaves out
// unchanged.
bool system_message(uint32_t status, std::u16string& out)
{
    static const struct {
        uint32_t code;
        const char16_t* text;
    } kMessages[] = {
        {0, u"The operation completed successfully."},
        {2, u"The system cannot find the file specified."},
        {5, u"Access is denied."},
        {6, u"The handle is invalid."},
        {8, u"Not enough memory resources are available to process this command."},
        {87, u"The parameter is incorrect."},
        {122, u"The data area passed to a system call is too small."},
        {161, u"The specified path is invalid."},
        {234, u"More data is available."},
        {259, u"No more data is available."},
        {1009, u"The configuration registry database is corrupt."},
        {1010, u"The configuration registry key is invalid."},
        {1011, u"The configuration registry key could not be opened."},
        {1012, u"The configuration registry key could not be read."},
        {1013, u"The configuration registry key could not be written."},
        {1018, u"Illegal operation attempted on a registry key that has been marked for deletion."},
        {1113, u"No mapping for the Unicode character exists in the target multi-byte code page."},
    };
    for (const auto& m : kMessages) {
        if (m.code == status) {
            out = m.text;
            out += u"\r\n";
            return true;
        }
    }
    return false;
}

}  // namespace plat::reg
