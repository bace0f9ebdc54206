#pragma once
// Runs a program the way a user's shell would, for the tests of whole programs: in a folder of
// the test's, both streams to files there, and waits for it.
//
//   program_run::Outcome run = program_run::run(TAVRIN_CLI, {"tavrin_cli", "--help"}, dir);
//   EXPECT_EQ(run.status, 255);

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace program_run {

struct Outcome {
    std::string out;
    std::string err;
    int status = -100;  // the exit status; -100 when it could not start or did not exit
};

inline std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// `args` starts with the name the program sees as argv[0].
inline Outcome run(const std::string& program, std::vector<std::string> args, const std::string& dir) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string outPath = dir + "/stdout", errPath = dir + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    Outcome outcome;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    outcome.out = readWhole(outPath);
    outcome.err = readWhole(errPath);
    return outcome;
}

}  // namespace program_run
