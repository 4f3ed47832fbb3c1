// Exact standard-error texts for death tests, and in-memory files for reader tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Valdor/Messages"

/// Runs `body` as the program's entry point does and ends the process with the status it gives: an
/// error that reaches the handler is printed there, and the process exits with status 2.
template<typename Body> [[noreturn]] void Handled(Body body)
{
    std::exit(Valdor::RunReportingExceptions(
        [&]
        {
            body();
            return 0;
        }));
}

/// An anchored regular expression that matches exactly `text`.
inline std::string Exactly(const std::string& text)
{
    std::string pattern = "^";
    for (char c : text)
    {
        if (c != '\0' && std::strchr("\\^$.|?*+()[]{}", c)) pattern += '\\';
        pattern += c;
    }
    return pattern + "$";
}

/// The three lines of an error raised at file, line and function, as standard error shows them.
inline std::string ErrorText(const std::string& file, int line, const std::string& function,
                             const std::string& message)
{
    return "[ERROR] " + file + " (Line " + std::to_string(line) + ")\n        " + function + "\n        " +
           message + "\n";
}

/// A stream over `bytes`, in a real (seekable, sized) temporary file.
inline std::FILE* FileOf(const std::string& bytes)
{
    std::FILE* file = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::rewind(file);
    return file;
}
