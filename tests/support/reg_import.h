// Loads a registry export ("Windows Registry Editor Version 5.00" text, in
// UTF-8 or in UTF-16LE with its byte-order mark) into the registry store, for
// test fixtures. Paths are taken literally (the 64-bit view): a 32-bit value
// is written under its WOW6432Node key, as an export from Windows shows it.
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Vendor]      creates the key
//   [-HKEY_LOCAL_MACHINE\SOFTWARE\Old]        deletes the key and its sub-keys
//   "Name"="text"  @="default"                REG_SZ (\\ and \" escaped)
//   "N"=dword:0000002a                        REG_DWORD
//   "B"=hex:01,02,\                           REG_BINARY, lines joined at "\"
//   "E"=hex(2):41,00,00,00                    any type by number (hex(b) = QWORD)
//   "Gone"=-                                  deletes the value
// Throws std::runtime_error naming the line that it cannot read.
#pragma once

#include "libcommon/qx_string.h"
#include "platform/registry.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace lktest {

inline std::u16string reg_wide(const std::string& utf8)
{
    size_t n = qx_utf8_wide_len(utf8.c_str());
    if (n == 0)
        throw std::runtime_error("not UTF-8: " + utf8);
    std::u16string out(n, u'\0');
    qx_utf8_to_wide(out.data(), utf8.c_str(), n);
    out.resize(n - 1);
    return out;
}

// The UTF-16LE bytes of a text with its terminator, as REG_SZ stores it.
inline std::vector<uint8_t> reg_sz_bytes(const std::string& utf8)
{
    std::u16string w = reg_wide(utf8);
    std::vector<uint8_t> out;
    for (char16_t c : w) {
        out.push_back(static_cast<uint8_t>(c & 0xFF));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

class RegImporter {
public:
    void load_file(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            throw std::runtime_error("cannot read " + path);
        load_text(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }

    void load_text(std::string text)
    {
        if (text.size() >= 2 && static_cast<uint8_t>(text[0]) == 0xFF && static_cast<uint8_t>(text[1]) == 0xFE)
            text = from_utf16le(text.substr(2));
        else if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
            text = text.substr(3);
        std::istringstream in(text);
        std::string line, logical;
        int number = 0;
        bool header = false;
        while (std::getline(in, line)) {
            ++number;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!logical.empty()) {
                size_t s = line.find_first_not_of(" \t");
                line = s == std::string::npos ? "" : line.substr(s);
            }
            logical += line;
            if (!logical.empty() && logical.back() == '\\' && logical.find("=hex") != std::string::npos) {
                logical.pop_back();
                continue;
            }
            std::string l = logical;
            logical.clear();
            if (l.empty() || l[0] == ';')
                continue;
            if (!header) {
                if (l != "Windows Registry Editor Version 5.00")
                    fail(number, "not a registry export");
                header = true;
                continue;
            }
            line_ = number;
            if (l[0] == '[')
                section(l);
            else
                value(l);
        }
        close();
    }

    ~RegImporter() { close(); }

private:
    static std::string from_utf16le(const std::string& bytes)
    {
        std::u16string w;
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
            w.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                              static_cast<uint8_t>(bytes[i + 1]) << 8));
        size_t n = qx_wide_utf8_len(w.c_str());
        std::string out(n, '\0');
        if (n == 0 || qx_wide_to_utf8(out.data(), w.c_str(), n) == nullptr)
            throw std::runtime_error("export is not UTF-16");
        out.resize(n - 1);
        return out;
    }

    [[noreturn]] static void fail(int line, const std::string& why)
    {
        throw std::runtime_error("registry export, line " + std::to_string(line) + ": " + why);
    }

    void close()
    {
        if (key_ != nullptr)
            plat::reg::close_key(key_);
        key_ = nullptr;
    }

    static HKEY root_of(const std::string& name)
    {
        if (name == "HKEY_LOCAL_MACHINE")
            return HKEY_LOCAL_MACHINE;
        if (name == "HKEY_USERS")
            return HKEY_USERS;
        if (name == "HKEY_CURRENT_USER")
            return HKEY_CURRENT_USER;
        if (name == "HKEY_CLASSES_ROOT")
            return HKEY_CLASSES_ROOT;
        if (name == "HKEY_CURRENT_CONFIG")
            return HKEY_CURRENT_CONFIG;
        return nullptr;
    }

    void section(const std::string& l)
    {
        close();
        if (l.back() != ']')
            fail(line_, "unclosed key");
        bool remove = l.size() > 1 && l[1] == '-';
        std::string path = l.substr(remove ? 2 : 1, l.size() - (remove ? 3 : 2));
        size_t cut = path.find('\\');
        HKEY root = root_of(path.substr(0, cut));
        if (root == nullptr)
            fail(line_, "unknown root key");
        std::u16string sub = cut == std::string::npos ? u"" : reg_wide(path.substr(cut + 1));
        if (remove) {
            int32_t rc = plat::reg::shell_delete_key(root, sub);
            if (rc != 0 && rc != plat::reg::ERROR_FILE_NOT_FOUND)
                fail(line_, "delete failed: " + std::to_string(rc));
            return;
        }
        int32_t rc = plat::reg::create_key(root, sub, plat::reg::KEY_ALL_ACCESS | plat::reg::KEY_WOW64_64KEY,
                                           &key_, nullptr);
        if (rc != 0)
            fail(line_, "create failed: " + std::to_string(rc));
    }

    // A quoted text from pos (at the opening quote); pos ends after the closing one.
    std::string quoted(const std::string& l, size_t& pos)
    {
        std::string out;
        for (++pos; pos < l.size(); ++pos) {
            if (l[pos] == '\\' && pos + 1 < l.size()) {
                out += l[++pos];
            } else if (l[pos] == '"') {
                ++pos;
                return out;
            } else {
                out += l[pos];
            }
        }
        fail(line_, "unclosed quote");
    }

    std::vector<uint8_t> hex_bytes(const std::string& text)
    {
        std::vector<uint8_t> out;
        std::string digits;
        for (char c : text + ",") {
            if (c == ',' || c == ' ') {
                if (!digits.empty())
                    out.push_back(static_cast<uint8_t>(std::stoul(digits, nullptr, 16)));
                digits.clear();
            } else {
                digits += c;
            }
        }
        return out;
    }

    void value(const std::string& l)
    {
        if (key_ == nullptr)
            fail(line_, "value outside a key");
        size_t pos = 0;
        std::string name;
        if (l[0] == '@')
            pos = 1;
        else if (l[0] == '"')
            name = quoted(l, pos);
        else
            fail(line_, "bad value name");
        if (pos >= l.size() || l[pos] != '=')
            fail(line_, "missing '='");
        std::string data = l.substr(pos + 1);
        std::u16string wname = reg_wide(name);
        if (data == "-") {
            plat::reg::delete_value(key_, wname);
            return;
        }
        uint32_t type;
        std::vector<uint8_t> bytes;
        if (!data.empty() && data[0] == '"') {
            size_t p = 0;
            type = plat::reg::REG_SZ;
            bytes = reg_sz_bytes(quoted(data, p));
        } else if (data.compare(0, 6, "dword:") == 0) {
            type = plat::reg::REG_DWORD;
            uint32_t n = static_cast<uint32_t>(std::stoul(data.substr(6), nullptr, 16));
            for (int i = 0; i < 4; ++i)
                bytes.push_back(static_cast<uint8_t>(n >> (8 * i)));
        } else if (data.compare(0, 4, "hex:") == 0) {
            type = plat::reg::REG_BINARY;
            bytes = hex_bytes(data.substr(4));
        } else if (data.compare(0, 4, "hex(") == 0) {
            size_t close = data.find("):");
            if (close == std::string::npos)
                fail(line_, "bad hex type");
            type = static_cast<uint32_t>(std::stoul(data.substr(4, close - 4), nullptr, 16));
            bytes = hex_bytes(data.substr(close + 2));
        } else {
            fail(line_, "unknown value form");
        }
        int32_t rc = plat::reg::set_value(key_, wname, type, bytes.data(), static_cast<uint32_t>(bytes.size()));
        if (rc != 0)
            fail(line_, "set failed: " + std::to_string(rc));
    }

    HKEY key_ = nullptr;
    int line_ = 0;
};

inline void import_reg_text(const std::string& text)
{
    RegImporter().load_text(text);
}

inline void import_reg_file(const std::string& path)
{
    RegImporter().load_file(path);
}

}  // namespace lktest
