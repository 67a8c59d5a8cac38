// Runs a command line without a window and captures its standard output and
// standard error through a pipe. The line is split into an argument vector by
// the platform's command-line rules (blanks separate, double quotes group,
// backslashes escape only before a quote) and the program is looked up on
// PATH; no shell ever sees it.
#pragma once

#include <list>
#include <string>

class CCommandExec {
public:
    CCommandExec() = default;
    explicit CCommandExec(const std::string& commandLine) : m_commandLine(commandLine) {}
    virtual ~CCommandExec() = default;

    // Runs the command (at most its first 1,023 characters) and appends what
    // it writes to the output until it and everything it started have closed
    // it. 0; -8 for a null command line or a failed pipe; -3 when it cannot be
    // started.
    static int Execute(const char* commandLine, std::string& output);
    // Execute, then on success the output's lines appended to the list.
    static int ExecuteLines(const char* commandLine, std::list<std::string>& lines);

    // The same for the object's own command line; Run gives -11 for an empty one.
    int Run(std::string& output) const;
    int RunLines(std::list<std::string>& lines) const;

private:
    std::string m_commandLine;
};

// Appends the text up to each line feed, each cut at its first carriage
// return; text after the last line feed is not taken.
void SplitLines(const std::string& text, std::list<std::string>& lines);
