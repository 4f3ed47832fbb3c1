// Runs a program as a subprocess and captures its exit status, standard output and standard error.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

struct ProcessResult
{
    int status = -1; ///< exit status, or 128 + signal number when killed by a signal
    std::string out;
    std::string err;
};

inline std::string ReadWholeFile(const std::string& path)
{
    std::ifstream stream(path, std::ios::binary);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

/// Runs arguments[0] with the given arguments (the first one is the program name as passed).
inline ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& arguments)
{
    char outName[] = "/tmp/valdor-out-XXXXXX", errName[] = "/tmp/valdor-err-XXXXXX";
    const int outFd = mkstemp(outName), errFd = mkstemp(errName);
    if (outFd < 0 || errFd < 0) throw std::runtime_error("cannot create capture files");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);

    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(outFd);
    close(errFd);
    if (spawned != 0) throw std::runtime_error("cannot start " + program);

    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    ProcessResult result;
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    result.out = ReadWholeFile(outName);
    result.err = ReadWholeFile(errName);
    unlink(outName);
    unlink(errName);
    return result;
}

/// Runs the spectrum program with the given options; its name as argv[0] is "Spectrum".
inline ProcessResult RunSpectrum(const std::vector<std::string>& options)
{
    std::vector<std::string> arguments{"Spectrum"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return RunProcess(VALDOR_SPECTRUM_EXE, arguments);
}

/// Paths handed out by TemporaryPath, removed when the test process ends (not when a death-test child
/// ends: it shares them with its parent).
struct TemporaryFiles
{
    const pid_t owner = getpid();
    std::vector<std::string> paths;
    ~TemporaryFiles()
    {
        if (getpid() == owner)
            for (const std::string& path : paths) unlink(path.c_str());
    }
};

/// A fresh path in the temporary directory; the file is not created.
inline std::string TemporaryPath(const std::string& suffix)
{
    static TemporaryFiles files;
    static int counter = 0;
    files.paths.push_back("/tmp/valdor-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++) +
                          suffix);
    return files.paths.back();
}

/// Writes bytes to a file and returns its path.
inline std::string WriteTemporaryFile(const std::string& bytes, const std::string& suffix = ".ply")
{
    const std::string path = TemporaryPath(suffix);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}
