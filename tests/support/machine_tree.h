// A described machine for the inventory tests: tests/peers/machine builds it
// under a throw-away root (LUKOVA_ROOT), and its oracle tells what each query
// should answer, read from the tree with python and real tools.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/lukova_root.h"

namespace lktest {

class MachineTree {
public:
    MachineTree() {
        int status = -1;
        run("/usr/bin/python3 " + script("make_machine.py") + " " + shell_quote(root_.path()) + " 2>&1", &status);
        ok_ = status == 0;
        // Let a dropped-privilege child walk the tree (mkdtemp makes it 0700).
        chmod(root_.path().c_str(), 0755);
    }

    bool ok() const { return ok_; }
    const LukovaRoot& root() const { return root_; }
    std::string operator/(const std::string& rel) const { return root_ / rel; }

    // Sections of the oracle's answer: key -> lines.
    std::map<std::string, std::vector<std::string>> oracle() const {
        int status = -1;
        std::string out = run("/usr/bin/python3 " + script("wmi_oracle.py") + " " + shell_quote(root_.path()), &status);
        std::map<std::string, std::vector<std::string>> sections;
        if (status != 0) return sections;
        std::istringstream in(out);
        std::string key;
        for (std::string line; std::getline(in, line);) {
            if (line.compare(0, 3, "## ") == 0) {
                key = line.substr(3);
                sections[key];
            } else {
                sections[key].push_back(line);
            }
        }
        return sections;
    }

private:
    static std::string script(const std::string& name) {
        return shell_quote(std::string(LUKOVA_SOURCE_DIR) + "/tests/peers/machine/" + name);
    }

    LukovaRoot root_;
    bool ok_ = false;
};

}  // namespace lktest
