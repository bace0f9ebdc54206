#pragma once
// Runs a program the way a user's shell would, for the tests of whole programs: in a folder of
// the test's, both streams to files there.
//
//   program_run::Outcome run = program_run::run(TAVRIN_CLI, {"tavrin_cli", "--help"}, dir);
//   EXPECT_EQ(run.status, 255);
//   pid_t server = program_run::spawn(TAVRIN_STANDIN, {"tavrin_standin"}, dir, dir + "/s.out",
//                                     dir + "/s.err", {"TAVRIN_STANDIN_TOKEN=t"});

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

// The argv form of `args`; it points into them.
inline std::vector<char*> argvOf(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return argv;
}

// Starts `program` in `dir` with `args` (args[0] is the name it sees), its streams to the two
// files, `extraEnv` ("NAME=value") before the inherited environment. The child's pid, or -1.
inline pid_t spawn(const std::string& program, std::vector<std::string> args, const std::string& dir,
                   const std::string& outPath, const std::string& errPath,
                   const std::vector<std::string>& extraEnv = {}) {
    std::vector<char*> argv = argvOf(args);
    std::vector<std::string> envText(extraEnv);
    for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
    std::vector<char*> env = argvOf(envText);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// spawn with the streams to <dir>/<name>.out and <dir>/<name>.err.
inline pid_t spawnIn(const std::string& program, std::vector<std::string> args, const std::string& dir,
                     const std::string& name, const std::vector<std::string>& extraEnv = {}) {
    return spawn(program, std::move(args), dir, dir + "/" + name + ".out", dir + "/" + name + ".err", extraEnv);
}

// Waits for the child: its exit status, or -100 when it did not exit normally.
inline int exitStatusOf(pid_t pid) {
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -100;
    return WEXITSTATUS(status);
}

// Runs `program` in `dir` to its end, its streams to <dir>/stdout and <dir>/stderr.
inline Outcome run(const std::string& program, std::vector<std::string> args, const std::string& dir) {
    const std::string outPath = dir + "/stdout", errPath = dir + "/stderr";
    Outcome outcome;
    outcome.status = exitStatusOf(spawn(program, std::move(args), dir, outPath, errPath));
    outcome.out = readWhole(outPath);
    outcome.err = readWhole(errPath);
    return outcome;
}

// The instance, first and last date of the local back-test a stand-in scripted, read from its
// standard output's "local-backtest <instance> <start> <end>" line; empty when it wrote none.
inline std::vector<std::string> scriptedLocalBackTest(const std::string& standinOut) {
    std::istringstream in(standinOut);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;) fields.push_back(word);
        if (fields.size() == 4 && fields[0] == "local-backtest") return {fields[1], fields[2], fields[3]};
    }
    return {};
}

}  // namespace program_run
