// One "cmd" element of a requirement: a program that the launch-program
// remediation may start, with the signature of its file.
#pragma once

#include <cstdint>
#include <string>

class TiXmlNode;

class Command {
public:
    Command() = default;

    // Reads the cmd element's children starting at firstChild; true.
    bool populateData(TiXmlNode* firstChild);

    int id = 0;
    std::string fileroot;
    std::string filepath;
    std::string fileparams;
    std::string sign;           // the decoded bytes of "sign"
    uint32_t launchedPid = 0;   // the program the last launch started
};
